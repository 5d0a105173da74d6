// The one in-memory raster type shared by the decoders, the resampler, the thumbnails and the PNG
// encoder: 8-bit channels, rows top to bottom, no padding between rows.
//
// An image without alpha stays opaque (1 or 3 channels) so that its PNG stays small.
#pragma once

#include <cstdint>
#include <vector>

namespace quorv::img {

struct Image {
  // Origin of the bounds. Zero except for a GIF frame that starts inside its logical screen.
  int minX = 0;
  int minY = 0;
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
  std::vector<uint8_t> pix;  // width * height * channels bytes

  int MaxX() const { return minX + width; }   // right edge of the bounds
  int MaxY() const { return minY + height; }  // bottom edge of the bounds
  bool HasAlpha() const { return channels == 2 || channels == 4; }
  size_t Stride() const { return static_cast<size_t>(width) * channels; }
};

}  // namespace quorv::img
