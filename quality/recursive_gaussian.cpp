// See recursive_gaussian.h. Built without reassociation and without contraction (CMakeLists.txt):
// every rounding is the one written here.
#include "quality/recursive_gaussian.h"

#include <cmath>
#include <numbers>

namespace quorv::quality {

RecursiveGaussian::RecursiveGaussian(double sigma) {
  const double n = std::round(3.2795 * sigma + 0.2546);
  radius_ = static_cast<int>(n);
  double w[3], p[3], r[3], rho[3];
  for (int k = 0; k < 3; ++k) {
    w[k] = (2 * k + 1) * std::numbers::pi / (2.0 * n);
    const double sign = k == 1 ? -1.0 : 1.0;
    p[k] = sign / std::tan(0.5 * w[k]);         // the sum of cos(w i) over the window
    r[k] = sign * p[k] * p[k] / std::sin(w[k]);  // the sum of (N^2 - i^2) cos(w i) over the window
    rho[k] = std::exp(-0.5 * sigma * sigma * w[k] * w[k]) / n;
  }
  // Sum 1, variance sigma^2, and along the direction orthogonal to those two conditions the
  // Gaussian's coefficients rho: three equations in beta, solved by Cramer's rule.
  const double z[3] = {p[1] * r[2] - p[2] * r[1], p[2] * r[0] - p[0] * r[2], p[0] * r[1] - p[1] * r[0]};
  const double a[3][3] = {{p[0], p[1], p[2]}, {r[0], r[1], r[2]}, {z[0], z[1], z[2]}};
  const double g[3] = {1.0, n * n - sigma * sigma, z[0] * rho[0] + z[1] * rho[1] + z[2] * rho[2]};
  auto det = [](const double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  const double d = det(a);
  for (int col = 0; col < 3; ++col) {
    double m[3][3];
    for (int row = 0; row < 3; ++row)
      for (int k = 0; k < 3; ++k) m[row][k] = k == col ? g[row] : a[row][k];
    const double beta = det(m) / d;
    n2_[col] = static_cast<float>(-beta * std::cos(w[col] * (n + 1.0)));
    d1_[col] = static_cast<float>(-2.0 * std::cos(w[col]));
  }
}

namespace {

// One step of a recursion with two roundings, as fused multiply-adds compute it:
// n2 * sum + (-d1 * prev - prev2).
inline float step(float n2, float sum, float d1, float prev, float prev2) {
  return std::fma(n2, sum, std::fma(-d1, prev, -prev2));
}

struct Coefficients {
  float n1, n3, n5, d1, d3, d5;
};

[[gnu::always_inline]] inline void along(const Coefficients& c, int n0, const float* in, int w, int count,
                                         float* out) {
  constexpr int kLanes = RecursiveGaussian::kLanes;
  float prev[3][kLanes] = {}, prev2[3][kLanes] = {};
  float o[kLanes];
  const size_t ws = static_cast<size_t>(w);
  for (int n = -n0 + 1; n < w; ++n) {
    const float* left = in + static_cast<size_t>(n + n0 - 1) * kLanes;      // pixel n-N-1
    const float* right = in + static_cast<size_t>(n + 3 * n0 - 1) * kLanes;  // pixel n+N-1
    for (int q = 0; q < kLanes; ++q) {
      const float sum = left[q] + right[q];
      const float o1 = step(c.n1, sum, c.d1, prev[0][q], prev2[0][q]);
      const float o3 = step(c.n3, sum, c.d3, prev[1][q], prev2[1][q]);
      const float o5 = step(c.n5, sum, c.d5, prev[2][q], prev2[2][q]);
      prev2[0][q] = prev[0][q], prev2[1][q] = prev[1][q], prev2[2][q] = prev[2][q];
      prev[0][q] = o1, prev[1][q] = o3, prev[2][q] = o5;
      o[q] = (o1 + o3) + o5;
    }
    if (n >= 0)
      for (int k = 0; k < count; ++k) out[k * ws + static_cast<size_t>(n)] = o[k];
  }
}

[[gnu::always_inline]] inline void down(const Coefficients& c, const float* left, const float* right, size_t w,
                                        float* state, float* out) {
  float* p1 = state;
  float* p3 = state + w;
  float* p5 = state + 2 * w;
  float* q1 = state + 3 * w;
  float* q3 = state + 4 * w;
  float* q5 = state + 5 * w;
  for (size_t i = 0; i < w; ++i) {
    const float sum = (left ? left[i] : 0.0f) + (right ? right[i] : 0.0f);
    const float o1 = step(c.n1, sum, c.d1, p1[i], q1[i]);
    const float o3 = step(c.n3, sum, c.d3, p3[i], q3[i]);
    const float o5 = step(c.n5, sum, c.d5, p5[i], q5[i]);
    q1[i] = p1[i], q3[i] = p3[i], q5[i] = p5[i];
    p1[i] = o1, p3[i] = o3, p5[i] = o5;
    out[i] = (o1 + o3) + o5;
  }
}

// The same code built for processors with AVX2 and FMA, where std::fma is one instruction; the
// plain build computes the same numbers with the library's exact fma, only more slowly.
[[gnu::target("avx2,fma")]] void alongFma(const Coefficients& c, int n0, const float* in, int w, int count,
                                          float* out) {
  along(c, n0, in, w, count, out);
}
[[gnu::target("avx2,fma")]] void downFma(const Coefficients& c, const float* left, const float* right, size_t w,
                                         float* state, float* out) {
  down(c, left, right, w, state, out);
}
void alongPlain(const Coefficients& c, int n0, const float* in, int w, int count, float* out) {
  along(c, n0, in, w, count, out);
}
void downPlain(const Coefficients& c, const float* left, const float* right, size_t w, float* state, float* out) {
  down(c, left, right, w, state, out);
}

bool hasFma() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

}  // namespace

void RecursiveGaussian::BlurAlong(const float* in, int w, int count, float* out) const {
  const Coefficients c{n2_[0], n2_[1], n2_[2], d1_[0], d1_[1], d1_[2]};
  hasFma() ? alongFma(c, radius_, in, w, count, out) : alongPlain(c, radius_, in, w, count, out);
}

void RecursiveGaussian::BlurDown(const float* left, const float* right, size_t w, float* state, float* out) const {
  const Coefficients c{n2_[0], n2_[1], n2_[2], d1_[0], d1_[1], d1_[2]};
  hasFma() ? downFma(c, left, right, w, state, out) : downPlain(c, left, right, w, state, out);
}

}  // namespace quorv::quality
