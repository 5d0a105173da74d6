// The thumbnail strategies and the choice between them. Whichever strategy makes the
// picture, it is then turned by the source's EXIF orientation and converted to sRGB from the
// profile of the pixels it took (the source's, or an embedded thumbnail's own), so that it looks as
// the picture does when opened. The picture file is opened once, through OpenImageFile, so a
// special file in its place is refused, never waited on.
#include "app/util/img/thumbnail.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/log.h"
#include "app/util/epegbinding/binding.h"
#include "app/util/epegbinding/jpeg_codec.h"
#include "app/util/epegbinding/resample.h"
#include "app/util/img/decode.h"
#include "app/util/img/format.h"
#include "app/util/img/heif_decode.h"
#include "app/util/img/icc.h"
#include "app/util/img/orientation.h"
#include "app/util/img/thumbnail_match.h"
#include "exif/exif.h"

namespace quorv::img {
namespace {

bool overPixelLimit(int64_t w, int64_t h) { return w * h > maxThumbnailMemorySize / 8; }

const Error errorEmbeddedShape = Error::New("thumbnail: the embedded thumbnail is not the shape of the picture");
const Error errorEmbeddedPicture = Error::New("thumbnail: the embedded thumbnail does not show the picture");

// The picture as it is to be shown: right way up and in sRGB. Both steps work on the small
// thumbnail, never on the source.
Image asShown(Image im, const ImageMeta& meta, int orientation) {
  im = Orient(std::move(im), orientation);
  (void)ConvertToSRGB(im, meta.icc);
  return im;
}
Image asShown(Image im, const ImageMeta& meta) { return asShown(std::move(im), meta, ShownOrientation(meta)); }

// A stream whose file descriptor is read directly in between (the EXIF decoder reads the
// descriptor): fflush before hands the descriptor over with no stale buffer, fseek after takes it
// back, as POSIX asks of a switch between a stream and its descriptor.
Error descriptorAtStart(FILE* f) {
  if (std::fflush(f) != 0 || ::lseek(::fileno(f), 0, SEEK_SET) != 0) {
    return Error::New("thumbnail: cannot rewind the file");
  }
  return {};
}
Error streamAtStart(FILE* f) {
  if (std::fseek(f, 0, SEEK_SET) != 0) return Error::New("thumbnail: cannot rewind the file");
  return {};
}

// Whether an embedded w × h thumbnail shows a W × H picture without bars, stretching or a turn:
// its short side must be the picture's scaled to the thumbnail's long side, within the rounding of
// a 160-pixel box (one pixel at 160, proportionally more for larger thumbnails). Both sizes are as
// stored: the embedded thumbnail is stored the way the main picture is, and one orientation turns
// both, so comparing before the turn is comparing as shown.
bool embeddedFits(int64_t w, int64_t h, int64_t W, int64_t H) {
  if (w <= 0 || h <= 0 || W <= 0 || H <= 0) return false;
  // Deviation of the short side, in thumbnail pixels, times the picture's side it is scaled by.
  const bool wide = w >= h;
  const int64_t off = wide ? std::abs(h * W - w * H) : std::abs(w * H - h * W);
  const int64_t scale = wide ? W : H;
  constexpr int64_t kBox = 160;
  return off * kBox <= scale * std::max(kBox, std::max(w, h));
}

// The strategies on the pixels as stored, reading an open picture file; the public ones add
// asShown.

// An embedded thumbnail decoded, with its own profile: an EXIF thumbnail is a JPEG of its own and
// is sRGB unless it carries a profile in its own APP2 segments. The main picture's profile says
// nothing about it.
struct Embedded {
  Image im;
  std::string icc;
};

Result<Embedded> storedByExif(FILE* f, const DecodeConfig& cfg) {
  if (Error err = descriptorAtStart(f)) return Fail(err);
  auto bytes = exif::GetThumbnail(::fileno(f));
  if (Error err = streamAtStart(f)) return Fail(err);
  if (!bytes) return Fail(bytes.error());
  // The embedded picture is checked against the same pixel limit as the main image: a few bytes
  // of header can claim 65500 × 65500 pixels, and the decoder allocates for the claim.
  auto thumb = DecodeConfigBytes(*bytes);
  if (!thumb) return Fail(thumb.error());
  if (overPixelLimit(thumb->Width, thumb->Height)) return Fail(ErrNoThumbnail);
  // Cameras letterbox 3:2 photos into 4:3 thumbnails, and editors that turn or crop a photo often
  // leave its old thumbnail behind: such a picture is not the photo as shown.
  if (!embeddedFits(thumb->Width, thumb->Height, cfg.Width, cfg.Height)) return Fail(errorEmbeddedShape);
  ImageMeta own;
  auto im = DecodeBytes(*bytes, &own);
  if (!im) return Fail(im.error());
  return Embedded{.im = std::move(*im), .icc = std::move(own.icc)};
}

// A JPEG is shrunk while it is decoded, so what its thumbnail costs is the decoder's memory, not
// its pixels: the scaled rows, and for a progressive file the coefficients of the whole picture,
// which libjpeg keeps at any scale. Both are known from the header, before anything is allocated.
Error jpegWithinMemory(FILE* f) {
  if (Error err = streamAtStart(f)) return err;
  auto h = epegbinding::ReadJpegHeader(epegbinding::JpegSource{.file = f, .bytes = {}});
  if (!h) return h.error();
  // Past the decoders' pixel cap the 1/8 decode alone is megapixels of a picture that no camera
  // makes: an 817-byte header claiming 65405 x 63979 took over 10 s to shrink, most of it made up.
  if (int64_t{h->width} * h->height > maxDecodePixels) return ErrNoThumbnail;
  const int64_t scaledRows = ((int64_t{h->width} + 7) / 8) * ((int64_t{h->height} + 7) / 8) * 3;
  if (h->coefficientBytes + scaledRows > maxJpegThumbnailMemorySize) return ErrNoThumbnail;
  return {};
}

Image fromRaster(epegbinding::Raster r) {
  Image im;
  im.width = r.width, im.height = r.height, im.channels = r.channels;
  im.pix = std::move(r.pix);
  return im;
}

// A CMYK or YCCK JPEG with a CMYK profile: the plain RGB decode has lost the ink values the profile
// describes, so the scaled decode converts them through the profile itself. Empty when the profile
// cannot be used or the decode fails; the caller then takes the plain scaled decode.
std::optional<Image> scaledThroughCmykProfile(FILE* f, const DecodeConfig& cfg, const ImageMeta& meta, int w, int h) {
  if (cfg.ColorModel != "cmyk" && cfg.ColorModel != "ycck") return std::nullopt;
  auto toSRGB = CmykToSRGB(meta.icc);
  if (!toSRGB || streamAtStart(f)) return std::nullopt;
  auto r = epegbinding::DecodeJpegScaled(epegbinding::JpegSource{.file = f, .bytes = {}}, w, h, toSRGB);
  if (!r) return std::nullopt;
  return fromRaster(std::move(*r));
}

// The JPEG by epeg's scaled decoding on the open file: the smallest DCT scale that covers the box,
// resampled to exactly the box (FitThumbnailBox), as stored. epeg itself opens by name, which
// would wait on a FIFO swapped in after the header was read; these are the same steps on the file
// already opened and checked.
Result<Image> scaledJpeg(FILE* f, const DecodeConfig& cfg, const ImageMeta& meta) {
  if (Error err = jpegWithinMemory(f)) return Fail(err.Is(ErrNoThumbnail) ? err : epegbinding::errorEpegEncode);
  const auto [w, h] = FitThumbnailBox(cfg.Width, cfg.Height);
  std::optional<Image> im = scaledThroughCmykProfile(f, cfg, meta, w, h);
  if (!im) {
    if (streamAtStart(f)) return Fail(epegbinding::errorEpegEncode);
    auto r = epegbinding::DecodeJpegScaled(epegbinding::JpegSource{.file = f, .bytes = {}}, w, h);
    if (!r) return Fail(epegbinding::errorEpegEncode);
    im = fromRaster(std::move(*r));
  }
  if (im->width == w && im->height == h) return std::move(*im);
  Image exact = ResampleMitchell(*im, w, h);
  if (exact.pix.empty()) return Fail(epegbinding::errorEpegEncode);
  return exact;
}

// The scaled picture passed through a JPEG at the thumbnail quality, as epeg gives it.
Result<Image> epegPass(Image im) {
  epegbinding::Raster r{.width = im.width, .height = im.height, .channels = im.channels, .pix = std::move(im.pix)};
  auto jpeg = epegbinding::EncodeJpeg(r, epegThumbnailQuality);
  if (!jpeg) return Fail(epegbinding::errorEpegEncode);
  return DecodeBytes(*jpeg);
}

// The EXIF thumbnail as shown when it shows the picture, compared with the picture's scaled decode
// (`scaled`, as stored and before its own profile): it is turned by the picture's orientation (it is
// stored the way the picture is) and converted from its own profile.
Result<Image> exifShowingPicture(FILE* f, const DecodeConfig& cfg, const ImageMeta& meta, const Image& scaled) {
  auto e = storedByExif(f, cfg);
  if (!e) return Fail(e.error());
  if (!ThumbnailShowsPicture(e->im, e->icc, scaled, meta.icc)) return Fail(errorEmbeddedPicture);
  ImageMeta own;
  own.icc = std::move(e->icc);
  return asShown(std::move(e->im), own, ShownOrientation(meta));
}

// A JPEG's thumbnail: its EXIF thumbnail when that shows the picture, else the scaled decode.
Result<Image> jpegThumbnail(FILE* f, const DecodeConfig& cfg, const ImageMeta& meta) {
  auto scaled = scaledJpeg(f, cfg, meta);
  if (!scaled) return Fail(scaled.error());
  if (auto t = exifShowingPicture(f, cfg, meta, *scaled)) return t;
  auto t = epegPass(std::move(*scaled));
  if (!t) return t;
  return asShown(std::move(*t), meta);
}

// The picture shrunk by k × k blocks, each the mean of its pixels (those of a block cut by the right
// or bottom edge too); colours weighted by alpha, as the resampler weights them.
Image shrinkByBlocks(const Image& im, int k) {
  const int w = (im.width + k - 1) / k, h = (im.height + k - 1) / k, c = im.channels;
  const bool alpha = im.HasAlpha();
  Image out;
  out.width = w, out.height = h, out.channels = c;
  out.pix.resize(static_cast<size_t>(w) * h * c);
  std::vector<uint64_t> sum(static_cast<size_t>(w) * c);
  for (int by = 0; by < h; ++by) {
    std::fill(sum.begin(), sum.end(), 0);
    const int y0 = by * k, y1 = std::min(im.height, y0 + k);
    for (int y = y0; y < y1; ++y) {
      const uint8_t* p = im.pix.data() + im.Stride() * y;
      for (int x = 0; x < im.width; ++x, p += c) {
        uint64_t* s = &sum[static_cast<size_t>(x / k) * c];
        const uint32_t a = alpha ? p[c - 1] : 1;
        for (int i = 0; i < c; ++i) s[i] += (alpha && i == c - 1) ? p[i] : uint64_t{p[i]} * a;
      }
    }
    for (int bx = 0; bx < w; ++bx) {
      const uint64_t n = static_cast<uint64_t>(y1 - y0) * (std::min(im.width, (bx + 1) * k) - bx * k);
      const uint64_t* s = &sum[static_cast<size_t>(bx) * c];
      uint8_t* o = &out.pix[(static_cast<size_t>(by) * w + bx) * c];
      const uint64_t weight = alpha ? s[c - 1] : n;
      for (int i = 0; i < c; ++i) {
        const bool isAlpha = alpha && i == c - 1;
        const uint64_t d = isAlpha ? n : weight;
        o[i] = d == 0 ? 0 : static_cast<uint8_t>((s[i] + d / 2) / d);
      }
    }
  }
  return out;
}

// Whether a format's large pictures are shrunk by whole blocks before they are resampled: the
// photo formats that, unlike a JPEG with its DCT scaling, have no scaled decode. PNG and GIF are
// resampled alone.
bool blockShrinks(const std::string& format) { return format == "heic" || format == "avif" || format == "webp"; }

// The whole picture decoded and resampled so that the picture as shown fits the box.
Result<Image> byResize(FILE* f, bool shrinkFirst) {
  ImageMeta meta;
  Error rewound = streamAtStart(f);
  auto im = rewound ? Result<Image>(Fail(rewound)) : decodeFile(f, &meta);
  if (!im) {
    log::Println("decode failed");
    return Fail(im.error());
  }
  // The box applies to the picture as shown: for the orientations that swap the sides, fit the
  // shown size and resample the stored picture to that size with its sides swapped back.
  const int orientation = ShownOrientation(meta);
  const bool swap = OrientationSwapsSides(orientation);
  const int shownW = swap ? im->height : im->width, shownH = swap ? im->width : im->height;
  auto [w, h] = FitThumbnailBox(shownW, shownH);
  if (w == shownW && h == shownH) return asShown(std::move(*im), meta, orientation);
  if (swap) std::swap(w, h);
  // A large picture with no scaled decode is first shrunk by whole blocks to no less than twice
  // the box, so that the resampler's work no longer grows with the picture.
  if (const int k = std::min(im->width / (2 * w), im->height / (2 * h)); shrinkFirst && k >= 2) {
    *im = shrinkByBlocks(*im, k);
  }
  Image out = ResampleMitchell(*im, w, h);
  if (out.pix.empty()) return Fail(Error::New("thumbnail: cannot resample the image"));
  return asShown(std::move(out), meta, orientation);
}

// The largest thumbnail embedded in a HEIC or AVIF that has the shape of the picture (both as shown,
// by the rule for EXIF thumbnails) and whose colours are known (DecodeHeifThumbnail), fitted into
// the box when it is larger; in sRGB. Its pixels are not compared with the picture's: a HEIF has
// no scaled decode, and decoding the picture to compare costs what making the thumbnail from it
// does.
Result<Image> byHeifThumbnail(FILE* f, const DecodeConfig& cfg) {
  if (Error err = streamAtStart(f)) return Fail(err);
  auto usable = [&](int w, int h) { return !overPixelLimit(w, h) && embeddedFits(w, h, cfg.Width, cfg.Height); };
  ImageMeta meta;
  meta.upright = true;
  auto t = DecodeHeifThumbnail(f, usable, &meta.icc);
  if (!t) return t;
  const auto [w, h] = FitThumbnailBox(cfg.Width, cfg.Height);
  if (t->width > w || t->height > h) {
    Image out = ResampleMitchell(*t, w, h);
    if (out.pix.empty()) return Fail(Error::New("thumbnail: cannot resample the image"));
    *t = std::move(out);
  }
  return asShown(std::move(*t), meta);
}

// An open JPEG with its header and metadata, for the strategies called by name.
struct OpenJpeg {
  FilePtr file;
  DecodeConfig cfg;
  ImageMeta meta;
};
Result<OpenJpeg> openJpeg(const std::string& path) {
  auto f = OpenImageFile(path);
  if (!f) return Fail(f.error());
  OpenJpeg j{.file = std::move(*f), .cfg = {}, .meta = {}};
  auto cfg = decodeConfigFile(j.file.get(), &j.meta);
  if (!cfg) return Fail(cfg.error());
  if (cfg->Format != "jpeg") return Fail(Error::New("thumbnail: not a JPEG"));
  j.cfg = std::move(*cfg);
  return j;
}

// epeg's own text for a file it cannot open as a JPEG.
Error epegOpenError(const std::string& path) { return Error::New(fmt::format("Epeg could not open image {}", path)); }

}  // namespace

std::pair<int, int> FitThumbnailBox(int64_t w, int64_t h) {
  constexpr int64_t box = thumbnailBoxSize;
  if (w <= box && h <= box) return {static_cast<int>(w), static_cast<int>(h)};
  // The short side to the nearest pixel (halves up), at least one.
  if (w >= h) return {thumbnailBoxSize, static_cast<int>(std::max<int64_t>((2 * h * box + w) / (2 * w), 1))};
  return {static_cast<int>(std::max<int64_t>((2 * w * box + h) / (2 * h), 1)), thumbnailBoxSize};
}

Result<Image> MakeThumbnail(const std::string& path) {
  // One open for every step: the header, the embedded thumbnail and the decode read the same file.
  auto f = OpenImageFile(path);
  if (!f) return Fail(f.error());
  ImageMeta meta;
  auto cfg = decodeConfigFile(f->get(), &meta);
  if (!cfg) return Fail(cfg.error());
  // A JPEG's limit is its decoder's memory (jpegWithinMemory), every other format's its pixels.
  if (cfg->Format == "jpeg") return jpegThumbnail(f->get(), *cfg, meta);
  if (overPixelLimit(cfg->Width, cfg->Height)) return Fail(ErrNoThumbnail);
  if (cfg->Format == "heic" || cfg->Format == "avif") {
    if (auto t = byHeifThumbnail(f->get(), *cfg)) return t;
  }
  return byResize(f->get(), blockShrinks(cfg->Format));
}

Result<Image> ThumbnailByExif(const std::string& path) {
  auto j = openJpeg(path);
  if (!j) return Fail(j.error());
  auto scaled = scaledJpeg(j->file.get(), j->cfg, j->meta);
  if (!scaled) return Fail(scaled.error());
  return exifShowingPicture(j->file.get(), j->cfg, j->meta, *scaled);
}

Result<Image> ThumbnailByEpeg(const std::string& path) {
  auto j = openJpeg(path);
  if (!j) return Fail(epegOpenError(path));
  auto scaled = scaledJpeg(j->file.get(), j->cfg, j->meta);
  if (!scaled) return Fail(scaled.error());
  auto t = epegPass(std::move(*scaled));
  if (!t) return t;
  return asShown(std::move(*t), j->meta);
}

Result<Image> ThumbnailByResize(const std::string& path) {
  auto f = OpenImageFile(path);
  if (!f) {
    log::Println("decode failed");
    return Fail(f.error());
  }
  auto cfg = decodeConfigFile(f->get());
  if (!cfg) {
    log::Println("decode failed");
    return Fail(cfg.error());
  }
  return byResize(f->get(), blockShrinks(cfg->Format));
}

}  // namespace quorv::img
