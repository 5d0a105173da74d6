// PNG renderings for the image route. The file is opened once: the answer's errors and
// Last-Modified come from that open file, and a JPEG XL picture is decoded from its bytes.
#include "app/web/render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <semaphore>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/log.h"
#include "app/util/img/format.h"
#include "app/util/img/icc.h"
#include "app/util/img/jxl_decode.h"
#include "app/util/img/orientation.h"
#include "app/util/img/png.h"
#include "app/web/static_file.h"

namespace quorv::web {
namespace {

// Enough for every signature IsJxl knows.
constexpr size_t kHeadLen = 16;

// Renderings made at once. A large picture costs several times its pixel count in memory while it
// is decoded (libjxl works in floats); two at a time is a before and an after.
std::counting_semaphore<2> renderSlots(2);

// Holds one of the slots for its scope.
struct RenderSlot {
  RenderSlot() { renderSlots.acquire(); }
  ~RenderSlot() { renderSlots.release(); }
  RenderSlot(const RenderSlot&) = delete;
  RenderSlot& operator=(const RenderSlot&) = delete;
};

struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  const int fd;
};

// Up to n bytes from the start of the file (n unbounded: the whole file), or errno on failure.
Result<std::string> readFromStart(int fd, size_t n, const std::string& path) {
  std::string buf;
  char chunk[64 * 1024];
  while (buf.size() < n) {
    const ssize_t k = ::pread(fd, chunk, std::min(sizeof chunk, n - buf.size()), static_cast<off_t>(buf.size()));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return Fail(Error::New(fmt::format("read {}: {}", path, std::strerror(errno))));
    if (k == 0) break;
    buf.append(chunk, static_cast<size_t>(k));
  }
  return buf;
}

// The picture in the open file, upright and in sRGB.
Result<img::Image> decodeShown(int fd, const std::string& path, int64_t maxPixels) {
  RenderSlot slot;
  auto head = readFromStart(fd, kHeadLen, path);
  if (!head) return Fail(head.error());
  if (img::IsJxl(*head)) {
    auto bytes = readFromStart(fd, SIZE_MAX, path);
    if (!bytes) return Fail(bytes.error());
    return img::DecodeJxl(*bytes, maxPixels);
  }
  // Every other format through the common decoders, the header first so that a dimension bomb is
  // refused before its pixels are allocated.
  auto cfg = img::readDecodeConfig(path);
  if (!cfg) return Fail(cfg.error());
  if (int64_t{cfg->Width} * cfg->Height > maxPixels) {
    return Fail(Error::New(
        fmt::format("render: {}×{} pixels are more than the {} allowed", cfg->Width, cfg->Height, maxPixels)));
  }
  img::ImageMeta meta;
  auto im = img::openImage(path, &meta);
  if (!im) return Fail(im.error());
  (void)img::ConvertToSRGB(*im, meta.icc);
  // HEIF's own transforms are applied by its decoder already (meta.upright).
  return img::Orient(std::move(*im), img::ShownOrientation(meta));
}

}  // namespace

void ServeRendering(Context& c, const std::string& path) {
  httplib::Response& res = c.Res;
  // Opened as the static-file answer opens a file, so that the same files get the same refusals.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) return AnswerOpenError(res, errno);
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return AnswerOpenError(res, errno);
  if (!S_ISREG(st.st_mode)) return AnswerOpenError(res, ENOENT);

  const int64_t mtime = st.st_mtim.tv_sec;
  if (NotModified(c.Req, mtime)) {
    res.set_header("Last-Modified", HTTPDate(mtime));
    res.status = 304;
    return;
  }
  Result<img::Image> im = Fail(img::OutOfMemory("render"));
  try {
    im = decodeShown(f.fd, path, kMaxRenderPixels);
  } catch (const std::bad_alloc&) {
    // im keeps the sentence; the rendering fails alone
  }
  if (!im) return c.NotFoundWithError(fmt::format("cannot render {}: {}", log::Quote(path), im.error().Text()));
  auto png = img::PNGImageToBytes(*im, img::PNGSpeed::kFast);
  if (!png) return c.NotFoundWithError(fmt::format("cannot render {}: {}", log::Quote(path), png.error().Text()));
  if (mtime > 0) res.set_header("Last-Modified", HTTPDate(mtime));
  res.status = 200;
  res.set_content(std::move(*png), "image/png");
}

}  // namespace quorv::web
