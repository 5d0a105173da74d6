// Thumbnails for the front-end: the picture embedded in a JPEG's EXIF data when it shows the
// picture, a scaled decode of a JPEG, the largest thumbnail embedded in a HEIC or AVIF that has the
// picture's shape and known colours, or a full decode and Mitchell resample of anything else (PNG,
// GIF, HEIC, AVIF, WebP) into a 120 × 120 box. Every strategy gives the picture as it is shown:
// turned and mirrored by the source's EXIF orientation (a JPEG's APP1, a PNG's eXIf, a WebP's EXIF
// chunk; sides swapped for 5 to 8) or, for HEIC and AVIF, by their own transforms, and converted to
// sRGB: a picture from its ICC profile, an embedded thumbnail from its own colour description
// (none: sRGB). A missing or unusable orientation or profile leaves the pixels as stored.
//
// No shared state: safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "app/error.h"
#include "app/util/img/image.h"

namespace quorv::img {

inline const Error ErrNoThumbnail = Error::New("image should not produce thumbnail");

inline constexpr int thumbnailBoxSize = 120;
inline constexpr int epegThumbnailQuality = 75;
// Images above maxThumbnailMemorySize / 8 pixels get no thumbnail: decoding them costs too much.
// Not JPEGs, which are shrunk while they are decoded (see maxJpegThumbnailMemorySize).
inline constexpr int64_t maxThumbnailMemorySize = 209715200;
// A JPEG gets no thumbnail when its scaled decode would need more than this, as its header tells:
// the rows at 1/8 of its sides and, for a progressive file, the coefficients of the whole picture
// (2 bytes for each of them, 3 to 6 bytes a pixel). About 100 megapixels of a progressive file
// without chroma subsampling and 200 with the usual 4:2:0; a single-scan file up to the decoders'
// pixel cap (maxDecodePixels, about 268 megapixels).
inline constexpr int64_t maxJpegThumbnailMemorySize = int64_t{640} << 20;

// The size of a w × h picture (as shown) fitted into the thumbnail box: unchanged when it fits,
// else the longer side becomes 120 and the shorter keeps the proportion, rounded to the nearest
// pixel and at least 1. The scaled decode and the resample both fit by this one rule.
std::pair<int, int> FitThumbnailBox(int64_t w, int64_t h);

// Chooses the strategy from the header: JPEG → ThumbnailByExif, falling back to ThumbnailByEpeg
// on any failure (one scaled decode serves both); HEIC and AVIF → an embedded thumbnail of the
// picture's shape (the largest; fitted into the box when larger), falling back to
// ThumbnailByResize; anything else → ThumbnailByResize. ErrNoThumbnail above the pixel limit, or
// for a JPEG above the memory limit.
[[nodiscard]] Result<Image> MakeThumbnail(const std::string& path);

// The JPEG thumbnail embedded in the file's EXIF data, decoded at its own size. Refused when its
// header claims more pixels than the limit (ErrNoThumbnail), when its shape is not the picture's
// within the rounding of a 160-pixel box (letterboxed or turned thumbnails), and when it does not
// look like the picture's scaled decode (thumbnail_match.h: a stale thumbnail of an edited photo).
[[nodiscard]] Result<Image> ThumbnailByExif(const std::string& path);

// A JPEG shrunk by scaled decoding into the box (FitThumbnailBox).
[[nodiscard]] Result<Image> ThumbnailByEpeg(const std::string& path);

// The whole image decoded (a GIF's first frame) and resampled so that the picture as shown fits
// the 120 × 120 box; images that already fit keep their size.
[[nodiscard]] Result<Image> ThumbnailByResize(const std::string& path);

}  // namespace quorv::img
