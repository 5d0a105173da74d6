// Format detection by leading bytes, header reading, whole-image decoding and dimensions.
#include "app/util/img/format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "app/log.h"
#include "app/util/fileio.h"
#include "app/util/img/decode.h"

namespace quorv::img {

Result<FilePtr> OpenImageFile(const std::string& path) {
  auto fd = util::OpenRegularFile(path);
  if (!fd) return Fail(fd.error());
  FilePtr f(::fdopen(fd->get(), "rb"));
  if (!f) return Fail(SysError("open", path, errno));
  fd->release();  // the stream owns it now
  return f;
}

std::string DetectBytesFormat(std::string_view b) {
  if (b.size() >= 2 && b.substr(0, 2) == "\xff\xd8") return "jpg";
  if (b.size() >= 2 && b.substr(0, 2) == "BM") return "bmp";
  if (b.size() >= 4 && b.substr(0, 4) == "\x89PNG") return "png";
  if (b.size() >= 4 && b.substr(0, 4) == "GIF8") return "gif";
  return "";
}

Result<std::string> DetectFileFormat(const std::string& path) {
  auto opened = util::OpenRegularFile(path);
  if (!opened) {
    log::Warn("!!!DetectFileFormat " + opened.error().Text());
    return Fail(opened.error());
  }
  const int fd = opened->get();
  char head[4];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file or a read failure: too short to tell
    got += static_cast<size_t>(n);
  }
  if (got < sizeof head) return std::string();
  return DetectBytesFormat(std::string_view(head, sizeof head));
}

Result<DecodeConfig> readDecodeConfig(const std::string& path, ImageMeta* meta) {
  auto f = OpenImageFile(path);
  if (!f) return Fail(f.error());
  return decodeConfigFile(f->get(), meta);
}

Result<Image> openImage(const std::string& path, ImageMeta* meta) {
  auto f = OpenImageFile(path);
  if (!f) return Fail(f.error());
  return decodeFile(f->get(), meta);
}

Result<std::pair<int, int>> GetDimensions(const std::string& path) {
  auto im = openImage(path);
  if (!im) return Fail(im.error());
  return std::pair{im->MaxX(), im->MaxY()};
}

}  // namespace quorv::img
