// What a file really is and how large, whatever its name says; decoding to an Image; resizing.
// Format names: "jpg", "bmp", "png", "gif", "heic", "avif", "webp" (detection) and "jpeg", "png",
// "gif", "heic", "avif", "webp" (decoders).
//
// Orientation. A JPEG, PNG or WebP is shown turned by its EXIF orientation, and its decoded pixels
// are as stored (ImageMeta::upright false); photo tools and libraries (libvips, ImageMagick,
// Pillow) turn a WebP by its EXIF orientation as they do a JPEG, so a result made from one shows
// its pixels turned. A HEIC or AVIF is shown turned by its irot/imir transforms, which the decoder
// applies; an EXIF orientation inside one only repeats them (phones write both), and viewers
// ignore it: its decoded pixels are the picture as shown (ImageMeta::upright true) and the EXIF
// orientation must not be applied again. A result made from turned pixels carries the EXIF with
// orientation 1 (ExifForUprightPixels, keep.h), or a viewer would turn it once more.
//
// Every function is free of shared state and safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/error.h"
#include "app/util/img/image.h"

namespace quorv::img {

// The format named by the leading bytes: "jpg", "bmp", "png", "gif", "webp" (RIFF....WEBP),
// "heic" or "avif" (an ISO-BMFF file whose brands say HEIF with HEVC or AV1 images: heic, heix,
// hevc, heim, heis, hevm, hevs; avif, avis; or mif1/msf1 whose primary item is HEVC or AV1), or ""
// for anything else. For mif1/msf1 the meta box is read as far as `b` holds it.
std::string DetectBytesFormat(std::string_view b);

// How many leading bytes DetectBytesFormat needs: formatHeadMinBytes names every format but one
// whose codec is named only inside its meta box, which needs up to formatHeadMaxBytes.
inline constexpr size_t formatHeadMinBytes = 64;
inline constexpr size_t formatHeadMaxBytes = 64 * 1024;
// The bytes to read for a file that starts with `start` (at least its first 8 bytes).
size_t FormatHeadSize(std::string_view start);

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A picture file opened for reading as a stream, through util::OpenRegularFile: a FIFO or device
// with an image's name is refused, never waited on. Every reader of a picture file opens it here.
[[nodiscard]] Result<FilePtr> OpenImageFile(const std::string& path);

// DetectBytesFormat of the file's first bytes (64, or up to 64 KiB for an ISO-BMFF file). A file
// shorter than 4 bytes gives "" without error; a file that cannot be opened, or is no regular file,
// gives the error and a warning log entry.
[[nodiscard]] Result<std::string> DetectFileFormat(const std::string& path);

// The largest picture any full decode makes: as many pixels as the largest WebP holds (16383 ×
// 16383, 268 MP, 1 GiB as RGBA), twice a 130-MP stitched panorama. A conversion holds up to three
// copies of it at once (the decoded RGBA, an RGB copy, the PNG for the tool), so the largest
// picture costs about 3 GiB; a dimension bomb of a few bytes claiming 30000 × 30000 (900 MP) is
// refused from its header. libheif also refuses a side over 65500, the JPEG decoder's limit.
inline constexpr int64_t maxDecodePixels = int64_t{16383} * 16383;

// Nothing when a w × h picture may be decoded in full; otherwise "<codec>: a WxH image is too
// large to decode". Every decoder asks this from the header, before it allocates the pixels.
[[nodiscard]] Error CheckDecodeSize(std::string_view codec, int64_t w, int64_t h);

// The error of an allocation that failed while `what` was being done ("decode", "convert" ...).
[[nodiscard]] Error OutOfMemory(std::string_view what);

struct DecodeConfig {
  int Width = 0, Height = 0;
  std::string ColorModel;  // e.g. "ycbcr", "gray", "rgba", "paletted"
  std::string Format;      // "jpeg" "png" "gif" "heic" "avif" "webp"
};

// What a picture carries besides its pixels that changes how it is shown.
struct ImageMeta {
  // A TIFF block, bare or behind "Exif", 0, 0 (a JPEG's APP1 payload, a PNG's eXIf chunk).
  std::string exif;
  // An ICC profile (a JPEG's APP2 chunks joined, a PNG's iCCP decompressed, a HEIF colour profile
  // of type prof or rICC, a WebP's ICCP chunk). Empty means sRGB; so does a HEIF nclx description.
  std::string icc;
  // The decoded pixels are the picture as shown already (HEIC, AVIF; see the top of this file): the
  // EXIF orientation in `exif` must not be applied to them.
  bool upright = false;
};

// The image header only (for a GIF: the logical screen; for a HEIC or AVIF: the primary image as
// shown, after its transforms). Formats other than JPEG, PNG, GIF, HEIC, AVIF and WebP, BMP among
// them, are an error. With meta, the metadata found before the image data is stored
// there (GIF: none).
[[nodiscard]] Result<DecodeConfig> readDecodeConfig(const std::string& path, ImageMeta* meta = nullptr);

// Decodes the whole image. A GIF gives its first frame, with the frame's position in minX/minY;
// the later frames are not decoded. A HEIC or AVIF gives its primary image as shown, an animated
// WebP its first frame on the canvas. Images of more than maxDecodePixels are refused before their
// pixels are decoded. With meta, the image's metadata is stored there too.
[[nodiscard]] Result<Image> openImage(const std::string& path, ImageMeta* meta = nullptr);

// Whether the file at `path` is a picture of `format` ("jpg", "png", "gif", "webp", "avif", "heic",
// "jxl") that a viewer can show: its leading bytes name that format, its header reads, and a GIF
// holds a frame (its first frame decodes). A JPEG XL is checked by its signature only. The error
// says what is wrong in a few words ("empty file", "not a gif", the decoder's text).
[[nodiscard]] Error CheckPicture(const std::string& path, const std::string& format);

// Right and bottom edges of the decoded image's bounds (for a GIF, of its first frame).
[[nodiscard]] Result<std::pair<int, int>> GetDimensions(const std::string& path);

// src resampled to w × h with the Mitchell–Netravali filter (B = C = 1/3), same channels, origin
// at 0,0. An empty image when a size is below 1 or the resampler cannot get memory.
Image ResampleMitchell(const Image& src, int w, int h);

// Decodes `in` (any supported format), resamples it to w × h and, when `out` is not empty, writes
// it there as PNG (permission bits 0666 under the umask). Returns the resized image.
[[nodiscard]] Result<Image> ResizePNG(const std::string& in, const std::string& out, int w, int h);

}  // namespace quorv::img
