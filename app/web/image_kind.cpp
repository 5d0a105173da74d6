// The content check of the image route, over the format detection of the pipeline.
#include "app/web/image_kind.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/util/img/format.h"
#include "app/util/img/jxl_decode.h"

namespace quorv::web {
namespace {

// Up to n bytes from the start of the file; fewer at its end or on a read error.
std::string head(int fd, size_t n) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t k = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  buf.resize(got);
  return buf;
}

}  // namespace

bool IsKnownImage(int fd) {
  std::string h = head(fd, img::formatHeadMinBytes);
  if (h.size() >= 8 && img::FormatHeadSize(h) > h.size()) h = head(fd, img::FormatHeadSize(h));
  if (img::IsJxl(h)) return true;
  // "bmp" is detected too, by two letters only, but the service takes no BMP file.
  const std::string f = img::DetectBytesFormat(h);
  return f == "jpg" || f == "png" || f == "gif" || f == "webp" || f == "heic" || f == "avif";
}

}  // namespace quorv::web
