/*
 * Compares a thumbnail with its picture by resampling both onto one small grid of the picture's
 * shape, converting each to sRGB from its own profile, and averaging the absolute red, green and
 * blue differences; ThumbnailShowsPicture turns that mean into a yes or no.
 */
#include "app/util/img/thumbnail_match.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "app/util/img/format.h"
#include "app/util/img/icc.h"

namespace quorv::img {
namespace {

// im resampled to w × h and in sRGB; empty when it cannot be resampled.
Image onGrid(const Image& im, std::string_view icc, int w, int h) {
  Image g = ResampleMitchell(im, w, h);
  // The conversion result is ignored, so an unusable profile leaves the resampled grid as it is.
  if (!g.pix.empty()) (void)ConvertToSRGB(g, icc);
  return g;
}

// Red, green and blue of pixel i.
void rgbAt(const Image& im, size_t i, int out[3]) {
  const uint8_t* p = &im.pix[i * im.channels];
  if (im.channels < 3) {
    // Grey gives its one level to all three channels.
    out[0] = out[1] = out[2] = p[0];
  } else {
    out[0] = p[0], out[1] = p[1], out[2] = p[2];
  }
}

}  // namespace

double ThumbnailDifference(const Image& thumb, std::string_view thumbIcc, const Image& picture,
                           std::string_view pictureIcc) {
  if (picture.width <= 0 || picture.height <= 0) return -1;
  const int64_t W = picture.width, H = picture.height, n = thumbnailMatchGrid;
  // The long side becomes the grid, or stays smaller when the picture is: 640 × 480 gives w = 24
  // and h = (480·24 + 320) / 640 = 18.
  const int w = static_cast<int>(W >= H ? std::min(n, W) : std::max<int64_t>(1, (W * n + H / 2) / H));
  const int h = static_cast<int>(W >= H ? std::max<int64_t>(1, (H * n + W / 2) / W) : std::min(n, H));
  const Image a = onGrid(thumb, thumbIcc, w, h), b = onGrid(picture, pictureIcc, w, h);
  if (a.pix.empty() || b.pix.empty()) return -1;
  int64_t sum = 0;
  const size_t pixels = static_cast<size_t>(w) * h;
  for (size_t i = 0; i < pixels; ++i) {
    int x[3], y[3];
    rgbAt(a, i, x);
    rgbAt(b, i, y);
    for (int c = 0; c < 3; ++c) sum += std::abs(x[c] - y[c]);
  }
  // Dividing by three times the pixel count gives the mean per channel.
  return static_cast<double>(sum) / (3.0 * static_cast<double>(pixels));
}

bool ThumbnailShowsPicture(const Image& thumb, std::string_view thumbIcc, const Image& picture,
                           std::string_view pictureIcc) {
  const double d = ThumbnailDifference(thumb, thumbIcc, picture, pictureIcc);
  // A negative difference means resampling failed, so the thumbnail is refused.
  return d >= 0 && d <= maxThumbnailDifference;
}

}  // namespace quorv::img
