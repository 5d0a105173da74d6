// The three thumbnail strategies and the choice between them.
#include "app/util/img/thumbnail.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/log.h"
#include "app/util/epegbinding/binding.h"
#include "app/util/img/decode.h"
#include "app/util/img/format.h"
#include "exif/exif.h"

namespace quorv::img {

Result<Image> MakeThumbnail(const std::string& path) {
  auto cfg = readDecodeConfig(path);
  if (!cfg) return Fail(cfg.error());
  if (static_cast<int64_t>(cfg->Width) * cfg->Height > maxThumbnailMemorySize / 8) return Fail(ErrNoThumbnail);
  if (cfg->Format == "jpeg") {
    if (auto t = ThumbnailByExif(path)) return t;
    return ThumbnailByEpeg(path);
  }
  return ThumbnailByResize(path);
}

Result<Image> ThumbnailByExif(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto bytes = exif::GetThumbnail(fd);
  if (!bytes) return Fail(bytes.error());
  // The embedded picture is checked against the same pixel limit as the main image: a few bytes
  // of header can claim 65500 × 65500 pixels, and the decoder allocates for the claim.
  auto cfg = DecodeConfigBytes(*bytes);
  if (!cfg) return Fail(cfg.error());
  if (static_cast<int64_t>(cfg->Width) * cfg->Height > maxThumbnailMemorySize / 8) return Fail(ErrNoThumbnail);
  return DecodeBytes(*bytes);
}

Result<Image> ThumbnailByEpeg(const std::string& path) {
  auto jpeg = epegbinding::Thumbnail(path, thumbnailBoxSize, epegThumbnailQuality, epegbinding::ScaleTypeFitMax);
  if (!jpeg) return Fail(jpeg.error());
  return DecodeBytes(*jpeg);
}

Result<Image> ThumbnailByResize(const std::string& path) {
  auto im = openImage(path);
  if (!im) {
    log::Println("decode failed");
    return Fail(im.error());
  }
  int64_t w = im->width, h = im->height;
  if (w <= thumbnailBoxSize && h <= thumbnailBoxSize) return im;
  if (w > thumbnailBoxSize) {
    h = std::max<int64_t>(h * thumbnailBoxSize / w, 1);
    w = thumbnailBoxSize;
  }
  if (h > thumbnailBoxSize) {
    w = std::max<int64_t>(thumbnailBoxSize * w / h, 1);
    h = thumbnailBoxSize;
  }
  Image out = ResampleMitchell(*im, static_cast<int>(w), static_cast<int>(h));
  if (out.pix.empty()) return Fail(Error::New("thumbnail: cannot resample the image"));
  return out;
}

}  // namespace quorv::img
