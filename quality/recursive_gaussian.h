// The Gaussian blur of SSIMULACRA 2.1: the recursive filter of Charalampidis ("Recursive
// implementation of the Gaussian filter using truncated cosine functions", IEEE TSP 2016).
//
// The kernel is a sum of three cosines of frequencies (2k+1)pi/2N over a window of +-N (N =
// round(3.2795 sigma + 0.2546)), with weights beta that make it sum to 1, give it the variance
// sigma^2 and otherwise stay as close as those two conditions allow to the Gaussian's own cosine
// coefficients. Each cosine is a second-order recursion excited at the two ends of the window:
//   y_k[n] = n2_k (x[n-N-1] + x[n+N-1]) - d1_k y_k[n-1] - y_k[n-2],   out[n] = sum_k y_k[n],
// and values outside the picture count as zero.
//
// The poles lie on the unit circle, so rounding does not die away along a row: in float a row of a
// few thousand pixels carries errors of about 1e-6, which the SSIM term of two nearly equal pictures
// does see (a few points of score on a large near-lossless pair). The metric was fitted with that
// float arithmetic, so it is kept: float state, each step n2 * sum + (-d1 * prev - prev2) rounded
// twice as fused multiply-adds do, and nothing reassociated, so that every machine and compiler
// gives the same numbers.
#pragma once

#include <cstddef>

namespace quorv::quality {

class RecursiveGaussian {
 public:
  // The quantities blurred together along a row: a pixel of an interleaved row is kLanes floats.
  static constexpr int kLanes = 16;

  explicit RecursiveGaussian(double sigma);

  int radius() const { return radius_; }

  // Along a row of interleaved pixels. `in` holds the row with 2N zero pixels before it and N-1
  // after it (and zero in the lanes not used); quantity k of pixel n goes to out[k * w + n] for
  // k < count.
  void BlurAlong(const float* in, int w, int count, float* out) const;

  // One step down the columns of one quantity, for output row n: `left` is row n-N-1 and `right`
  // row n+N-1 of the quantity blurred along (null outside the picture), `state` 6 * w floats that
  // start at zero and carry the recursions from row to row. Every step from n = -N+1 on is made,
  // the output of those before row 0 being discarded.
  void BlurDown(const float* left, const float* right, size_t w, float* state, float* out) const;

 private:
  int radius_ = 0;
  float n2_[3] = {}, d1_[3] = {};
};

}  // namespace quorv::quality
