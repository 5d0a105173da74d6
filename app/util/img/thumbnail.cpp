// The three thumbnail strategies and the choice between them. Whichever strategy makes the
// picture, it is then turned by the source's EXIF orientation and converted from the source's ICC
// profile to sRGB, so that it looks as the picture does when opened.
#include "app/util/img/thumbnail.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "app/log.h"
#include "app/util/epegbinding/binding.h"
#include "app/util/img/decode.h"
#include "app/util/img/format.h"
#include "app/util/img/icc.h"
#include "app/util/img/orientation.h"
#include "exif/exif.h"

namespace quorv::img {
namespace {

bool overPixelLimit(int64_t w, int64_t h) { return w * h > maxThumbnailMemorySize / 8; }

// The picture as it is to be shown: right way up and in sRGB. Both steps work on the small
// thumbnail, never on the source.
Image asShown(Image im, const ImageMeta& meta, int orientation) {
  im = Orient(std::move(im), orientation);
  (void)ConvertToSRGB(im, meta.icc);
  return im;
}
Image asShown(Image im, const ImageMeta& meta) { return asShown(std::move(im), meta, ExifOrientation(meta.exif)); }

// The strategies on the pixels as stored; the public ones add asShown.

Result<Image> storedByExif(const std::string& path) {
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
  if (overPixelLimit(cfg->Width, cfg->Height)) return Fail(ErrNoThumbnail);
  return DecodeBytes(*bytes);
}

// A CMYK or YCCK JPEG with a CMYK profile: epeg's RGB output has lost the ink values the profile
// describes, so the scaled decode converts them through the profile itself, then the picture is
// resampled to the size epeg would give. Empty when the profile cannot be used or the decode
// fails; the caller then goes through epeg.
std::optional<Image> storedThroughCmykProfile(const std::string& path, const DecodeConfig& cfg, const ImageMeta& meta) {
  if (cfg.ColorModel != "cmyk" && cfg.ColorModel != "ycck") return std::nullopt;
  auto toSRGB = CmykToSRGB(meta.icc);
  if (!toSRGB) return std::nullopt;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!f) return std::nullopt;
  auto [w, h] = epegbinding::calcThumbnailSize(cfg.Width, cfg.Height, thumbnailBoxSize, epegbinding::ScaleTypeFitMax);
  w = std::clamp(w, 1, cfg.Width);
  h = std::clamp(h, 1, cfg.Height);
  auto r = epegbinding::DecodeJpegScaled(epegbinding::JpegSource{.file = f.get(), .bytes = {}}, w, h, toSRGB);
  if (!r) return std::nullopt;
  Image im;
  im.width = r->width, im.height = r->height, im.channels = r->channels;
  im.pix = std::move(r->pix);
  if (im.width == w && im.height == h) return im;
  Image out = ResampleMitchell(im, w, h);
  if (out.pix.empty()) return std::nullopt;
  return out;
}

Result<Image> storedByEpeg(const std::string& path, const std::optional<DecodeConfig>& cfg, const ImageMeta& meta) {
  if (cfg) {
    if (auto im = storedThroughCmykProfile(path, *cfg, meta)) return std::move(*im);
  }
  // The fitted size is the same for the stored and the shown picture: calcThumbnailSize treats
  // width and height alike, so turning before or after gives one result.
  auto jpeg = epegbinding::Thumbnail(path, thumbnailBoxSize, epegThumbnailQuality, epegbinding::ScaleTypeFitMax);
  if (!jpeg) return Fail(jpeg.error());
  return DecodeBytes(*jpeg);
}

// The JPEG's header and metadata. A file whose header cannot be read has neither: the strategy
// that then reads the file reports the failure.
struct JpegInfo {
  std::optional<DecodeConfig> cfg;
  ImageMeta meta;
};
JpegInfo jpegInfo(const std::string& path) {
  JpegInfo info;
  if (auto cfg = readDecodeConfig(path, &info.meta)) info.cfg = std::move(*cfg);
  return info;
}

}  // namespace

Result<Image> MakeThumbnail(const std::string& path) {
  ImageMeta meta;
  auto cfg = readDecodeConfig(path, &meta);
  if (!cfg) return Fail(cfg.error());
  if (overPixelLimit(cfg->Width, cfg->Height)) return Fail(ErrNoThumbnail);
  if (cfg->Format == "jpeg") {
    auto t = storedByExif(path);
    if (!t) t = storedByEpeg(path, *cfg, meta);
    if (!t) return t;
    return asShown(std::move(*t), meta);
  }
  return ThumbnailByResize(path);
}

Result<Image> ThumbnailByExif(const std::string& path) {
  auto t = storedByExif(path);
  if (!t) return t;
  // The embedded thumbnail is stored as the main picture is, so the main picture's orientation
  // and profile apply to it.
  return asShown(std::move(*t), jpegInfo(path).meta);
}

Result<Image> ThumbnailByEpeg(const std::string& path) {
  const JpegInfo info = jpegInfo(path);
  auto t = storedByEpeg(path, info.cfg, info.meta);
  if (!t) return t;
  return asShown(std::move(*t), info.meta);
}

Result<Image> ThumbnailByResize(const std::string& path) {
  ImageMeta meta;
  auto im = openImage(path, &meta);
  if (!im) {
    log::Println("decode failed");
    return Fail(im.error());
  }
  // The box applies to the picture as shown: for the orientations that swap the sides, fit the
  // shown size and resample the stored picture to that size with its sides swapped back.
  const int orientation = ExifOrientation(meta.exif);
  const bool swap = OrientationSwapsSides(orientation);
  int64_t w = swap ? im->height : im->width, h = swap ? im->width : im->height;
  if (w <= thumbnailBoxSize && h <= thumbnailBoxSize) return asShown(std::move(*im), meta, orientation);
  if (w > thumbnailBoxSize) {
    h = std::max<int64_t>(h * thumbnailBoxSize / w, 1);
    w = thumbnailBoxSize;
  }
  if (h > thumbnailBoxSize) {
    w = std::max<int64_t>(thumbnailBoxSize * w / h, 1);
    h = thumbnailBoxSize;
  }
  if (swap) std::swap(w, h);
  Image out = ResampleMitchell(*im, static_cast<int>(w), static_cast<int>(h));
  if (out.pix.empty()) return Fail(Error::New("thumbnail: cannot resample the image"));
  return asShown(std::move(out), meta, orientation);
}

}  // namespace quorv::img
