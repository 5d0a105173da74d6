// SSIMULACRA 2.1: a perceptual score of a distorted picture against its original, 100 for identical
// pictures, about 90 for visually lossless, 70 for high and 50 for medium quality, and falling below
// 0 for very strong distortion.
//
// Works at full resolution in bands of rows, so that a 12-megapixel pair needs about a quarter of a
// picture's float planes rather than dozens of them. Stateless; safe to call from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorv::quality {

// An 8-bit sRGB picture, 3 interleaved channels, rows `stride` bytes apart.
struct RgbView {
  const uint8_t* pix = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;
};

// The score of `distorted` against `original`. Empty when the two differ in size or are empty.
std::optional<double> Ssimulacra2(const RgbView& original, const RgbView& distorted);

}  // namespace quorv::quality
