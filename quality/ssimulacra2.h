// SSIMULACRA 2.1: a perceptual score of a distorted picture against its original, 100 for identical
// pictures, about 90 for visually lossless, 70 for high and 50 for medium quality, and falling below
// 0 for very strong distortion.
//
// Works at full resolution in bands of rows, so that a 12-megapixel pair needs a few rows of float
// planes at full size rather than dozens of whole planes. Stateless; safe to call from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace quorv::quality {

// An 8-bit sRGB picture: 3 interleaved channels (RGB), or 4 (RGB and straight alpha); rows `stride`
// bytes apart.
struct SrgbView {
  const uint8_t* pix = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;
  int channels = 3;
};

// The smallest side the score is defined for: the metric's first scale compares 8x8 neighbourhoods.
inline constexpr int kMinScoredSide = 8;

// The score of `distorted` against `original`, or a sentence saying why there is none (the two
// differ in size, one is empty, or a side is under kMinScoredSide). When the original has alpha,
// both pictures are put over a dark and over a light background and the worse score is kept.
std::expected<double, std::string> Ssimulacra2(const SrgbView& original, const SrgbView& distorted);

}  // namespace quorv::quality
