// The score against a second implementation written here from the published description of
// SSIMULACRA 2.1, on pictures made here: whole planes, one scale after another, the recursive
// Gaussian along every row and then down every column with bounds checks, the pooled values in
// double. It shares no code with the library, only the published constants.
#include "quality/ssimulacra2.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "quality/ssimulacra2_v20.h"
#include "quality/target_clones.h"

namespace quorv::quality {
namespace {

// A picture of 3 (RGB) or 4 (RGBA) channels.
struct Pic {
  int w = 0, h = 0, ch = 3;
  std::vector<uint8_t> px;
  SrgbView view() const { return {px.data(), w, h, static_cast<size_t>(w) * ch, ch}; }
  uint8_t& at(int x, int y, int c) { return px[(static_cast<size_t>(y) * w + x) * ch + c]; }
  uint8_t get(int x, int y, int c) const { return px[(static_cast<size_t>(y) * w + x) * ch + c]; }
};

uint8_t clamp8(double v) { return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); }

// A photo-like test card: smooth gradients, a few hard edges, fine texture and saturated colour.
Pic card(int w, int h) {
  Pic p{w, h, 3, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = ((seed >> 24) & 0xff) / 255.0 * 12 - 6;
      const bool edge = ((x / 23) + (y / 17)) % 3 == 0;
      const double base = 40 + 160.0 * x / w + (edge ? 40 : 0);
      p.at(x, y, 0) = clamp8(base + noise + 30 * std::sin(y * 0.05));
      p.at(x, y, 1) = clamp8(200.0 * y / h + noise + (edge ? -30 : 0));
      p.at(x, y, 2) = clamp8(120 + 100 * std::sin(x * 0.02 + y * 0.03) + noise);
    }
  return p;
}

Pic mapPixels(const Pic& src, const std::function<uint8_t(int x, int y, int c, uint8_t v)>& f) {
  Pic p = src;
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x)
      for (int c = 0; c < p.ch; ++c) p.at(x, y, c) = f(x, y, c, src.get(x, y, c));
  return p;
}

Pic boxBlur(const Pic& src, int r) {
  Pic p = src;
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x)
      for (int c = 0; c < 3; ++c) {
        int sum = 0, n = 0;
        for (int dy = -r; dy <= r; ++dy)
          for (int dx = -r; dx <= r; ++dx) {
            const int xx = x + dx, yy = y + dy;
            if (xx < 0 || yy < 0 || xx >= p.w || yy >= p.h) continue;
            sum += src.get(xx, yy, c);
            ++n;
          }
        p.at(x, y, c) = static_cast<uint8_t>(sum / n);
      }
  return p;
}

Pic posterize(const Pic& src, int levels) {
  const double step = 255.0 / (levels - 1);
  return mapPixels(src, [&](int, int, int c, uint8_t v) { return c == 3 ? v : clamp8(std::round(v / step) * step); });
}

Pic addNoise(const Pic& src, int amplitude) {
  uint32_t seed = 777;
  return mapPixels(src, [&](int, int, int c, uint8_t v) {
    if (c == 3) return v;
    seed = seed * 1103515245u + 12345u;
    return clamp8(v + static_cast<int>((seed >> 16) % (2 * amplitude + 1)) - amplitude);
  });
}

Pic shiftColour(const Pic& src, int delta) {
  return mapPixels(src, [&](int, int, int c, uint8_t v) { return clamp8(c == 2 ? v + delta : v); });
}

Pic negate(const Pic& src) {
  return mapPixels(src, [&](int, int, int c, uint8_t v) { return c == 3 ? v : static_cast<uint8_t>(255 - v); });
}

Pic grey(const Pic& src) {
  return mapPixels(src, [&](int x, int y, int, uint8_t) {
    return clamp8(0.299 * src.get(x, y, 0) + 0.587 * src.get(x, y, 1) + 0.114 * src.get(x, y, 2));
  });
}

// The picture with an alpha channel: opaque on the left, fading to clear on the right.
Pic withAlpha(const Pic& src) {
  Pic p{src.w, src.h, 4, std::vector<uint8_t>(static_cast<size_t>(src.w) * src.h * 4)};
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      for (int c = 0; c < 3; ++c) p.at(x, y, c) = src.get(x, y, c);
      p.at(x, y, 3) = clamp8(255.0 * (1.0 - static_cast<double>(x) / p.w));
    }
  return p;
}

Pic scaleAlpha(const Pic& src, double factor) {
  return mapPixels(src, [&](int, int, int c, uint8_t v) { return c == 3 ? clamp8(v * factor) : v; });
}

// --- The second implementation ------------------------------------------------------------------
namespace plain {

constexpr double kWeights[108] = {
    0.0, 0.0007376606707406586, 0.0, 0.0, 0.0007793481682867309, 0.0,
    0.0, 0.0004371155730107379, 0.0, 1.1041726426657346, 0.00066284834129271, 0.00015231632783718752,
    0.0, 0.0016406437456599754, 0.0, 1.8422455520539298, 11.441172603757666, 0.0,
    0.0007989109436015163, 0.000176816438078653, 0.0, 1.8787594979546387, 10.94906990605142, 0.0,
    0.0007289346991508072, 0.9677937080626833, 0.0, 0.00014003424285435884, 0.9981766977854967,
    0.00031949755934435053,
    0.0004550992113792063, 0.0, 0.0, 0.0013648766163243398, 0.0, 0.0,
    0.0, 0.0, 0.0, 7.466890328078848, 0.0, 17.445833984131262,
    0.0006235601634041466, 0.0, 0.0, 6.683678146179332, 0.00037724407979611296, 1.027889937768264,
    225.20515300849274, 0.0, 0.0, 19.213238186143016, 0.0011401524586618361, 0.001237755635509985,
    176.39317598450694, 0.0, 0.0, 24.43300999870476, 0.28520802612117757, 0.0004485436923833408,
    0.0, 0.0, 0.0, 34.77906344483772, 44.835625328877896, 0.0,
    0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
    0.0, 0.0008680556573291698, 0.0, 0.0, 0.0, 0.0,
    0.0, 0.0005313191874358747, 0.0, 0.00016533814161379112, 0.0, 0.0,
    0.0, 0.0, 0.0, 0.0004179171803251336, 0.0017290828234722833, 0.0,
    0.0020827005846636437, 0.0, 0.0, 8.826982764996862, 23.19243343998926, 0.0,
    95.1080498811086, 0.9863978034400682, 0.9834382792465353, 0.0012286405048278493,
    171.2667255897307, 0.9807858872435379,
    0.0, 0.0, 0.0, 0.0005130064588990679, 0.0, 0.00010854057858411537,
};

struct Plane {
  int w = 0, h = 0;
  std::vector<float> v;
  Plane(int w_, int h_) : w(w_), h(h_), v(static_cast<size_t>(w_) * h_, 0.0f) {}
  float& operator()(int x, int y) { return v[static_cast<size_t>(y) * w + x]; }
  float operator()(int x, int y) const { return v[static_cast<size_t>(y) * w + x]; }
};
using Rgb = std::array<Plane, 3>;

// The recursive Gaussian of Charalampidis (2016) for sigma 1.5, from the paper's equations: radius
// N, frequencies (2k+1)pi/2N, the 3x3 system for beta solved by elimination, then n2 and d1.
struct Iir {
  int N = 0;
  float n2[3], d1[3];
  Iir() {
    const double sigma = 1.5;
    N = static_cast<int>(std::round(3.2795 * sigma + 0.2546));
    double w[3], p[3], r[3], rho[3];
    for (int k = 0; k < 3; ++k) {
      w[k] = (2 * k + 1) * std::numbers::pi / (2 * N);
      // Written as the sums over the window, not as the paper's closed forms.
      p[k] = r[k] = 0;
      for (int i = -N; i <= N; ++i) {
        p[k] += std::cos(w[k] * i);
        r[k] += (N * N - i * i) * std::cos(w[k] * i);
      }
      rho[k] = std::exp(-0.5 * sigma * sigma * w[k] * w[k]) / N;
    }
    const double z[3] = {p[1] * r[2] - p[2] * r[1], p[2] * r[0] - p[0] * r[2], p[0] * r[1] - p[1] * r[0]};
    double m[3][4] = {{p[0], p[1], p[2], 1.0},
                      {r[0], r[1], r[2], N * N - sigma * sigma},
                      {z[0], z[1], z[2], z[0] * rho[0] + z[1] * rho[1] + z[2] * rho[2]}};
    for (int col = 0; col < 3; ++col) {
      int pivot = col;
      for (int row = col + 1; row < 3; ++row)
        if (std::abs(m[row][col]) > std::abs(m[pivot][col])) pivot = row;
      std::swap(m[col], m[pivot]);
      for (int row = 0; row < 3; ++row) {
        if (row == col) continue;
        const double f = m[row][col] / m[col][col];
        for (int k = col; k < 4; ++k) m[row][k] -= f * m[col][k];
      }
    }
    for (int k = 0; k < 3; ++k) {
      const double beta = m[k][3] / m[k][k];
      n2[k] = static_cast<float>(-beta * std::cos(w[k] * (N + 1)));
      d1[k] = static_cast<float>(-2 * std::cos(w[k]));
    }
  }

  // One line of `len` values `stride` apart; zero outside. (Built for FMA too, where std::fma is an
  // instruction rather than a call: the same numbers, sooner.)
  QUORV_TARGET_CLONES("fma", "default") void line(const float* in, float* out, int len,
                                                             size_t stride) const {
    float y1[3] = {}, y2[3] = {};
    for (int n = -N + 1; n < len; ++n) {
      const int l = n - N - 1, r = n + N - 1;
      const float sum = (l >= 0 ? in[l * stride] : 0.0f) + (r < len ? in[r * stride] : 0.0f);
      float o[3];
      for (int k = 0; k < 3; ++k) {
        o[k] = std::fma(n2[k], sum, std::fma(-d1[k], y1[k], -y2[k]));
        y2[k] = y1[k];
        y1[k] = o[k];
      }
      if (n >= 0) out[n * stride] = (o[0] + o[1]) + o[2];
    }
  }

  Plane blur(const Plane& in) const {
    Plane t(in.w, in.h), out(in.w, in.h);
    for (int y = 0; y < in.h; ++y) line(&in.v[static_cast<size_t>(y) * in.w], &t.v[static_cast<size_t>(y) * in.w], in.w, 1);
    // Down the columns as rows of the transposed plane, which keeps the walk in the cache.
    Plane tt(in.h, in.w), o(in.h, in.w);
    transpose(t, tt);
    for (int x = 0; x < in.w; ++x) line(&tt.v[static_cast<size_t>(x) * in.h], &o.v[static_cast<size_t>(x) * in.h], in.h, 1);
    transpose(o, out);
    return out;
  }

  static void transpose(const Plane& in, Plane& out) {
    constexpr int kTile = 32;
    for (int y0 = 0; y0 < in.h; y0 += kTile)
      for (int x0 = 0; x0 < in.w; x0 += kTile)
        for (int y = y0; y < std::min(in.h, y0 + kTile); ++y)
          for (int x = x0; x < std::min(in.w, x0 + kTile); ++x) out(y, x) = in(x, y);
  }
};

double srgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// Linear R, G or B at a pixel of one scale.
using Source = std::function<float(int x, int y, int c)>;

// The full-size picture as linear RGB, put over `bg` (an sRGB value) where it has alpha.
Source linear(const Pic& p, float bg) {
  std::array<float, 256> opaque;
  for (int i = 0; i < 256; ++i) opaque[i] = static_cast<float>(srgbToLinear(i / 255.0f));
  return [&p, bg, opaque](int x, int y, int c) {
    if (p.ch == 3 || p.get(x, y, 3) == 255) return opaque[p.get(x, y, c)];
    const float a = p.get(x, y, 3) / 255.0f;
    return static_cast<float>(srgbToLinear(a * (p.get(x, y, c) / 255.0f) + (1.0f - a) * bg));
  };
}

Source planes(const Rgb& rgb) {
  return [&rgb](int x, int y, int c) { return rgb[c](x, y); };
}

Rgb downsample(const Source& in, int inW, int inH) {
  const int w = (inW + 1) / 2, h = (inH + 1) / 2;
  Rgb out{Plane(w, h), Plane(w, h), Plane(w, h)};
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float sum = 0;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) sum += in(std::min(2 * x + dx, inW - 1), std::min(2 * y + dy, inH - 1), c);
        out[c](x, y) = sum * 0.25f;
      }
  return out;
}

// Channel c (0 X, 1 Y, 2 B) of the positive XYB.
Plane xyb(const Source& lin, int w, int h, int c) {
  Plane out(w, h);
  const float bias = 0.0037930732552754493f;
  const float m[3][3] = {{0.30f, 0.622f, 0.078f}, {0.23f, 0.692f, 0.078f},
                         {0.24342268924547819f, 0.20476744424496821f, 0.55180987f}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float rgb[3] = {lin(x, y, 0), lin(x, y, 1), lin(x, y, 2)};
      float lms[3];
      for (int k = 0; k < 3; ++k) {
        const float mixed = m[k][0] * rgb[0] + m[k][1] * rgb[1] + m[k][2] * rgb[2] + bias;
        lms[k] = std::cbrt(std::max(mixed, 0.0f)) - std::cbrt(bias);
      }
      const float xx = 0.5f * (lms[0] - lms[1]), yy = 0.5f * (lms[0] + lms[1]);
      out(x, y) = c == 0 ? xx * 14.0f + 0.42f : c == 1 ? yy + 0.01f : (lms[2] - yy) + 0.55f;
    }
  return out;
}

// The 18 pooled values of one scale, in the order the weights are read.
std::vector<double> pooled(const Source& lin1, const Source& lin2, int w, int h, const Iir& iir) {
  std::vector<double> out;
  for (int c = 0; c < 3; ++c) {
    const Plane a = xyb(lin1, w, h, c), b = xyb(lin2, w, h, c);
    auto product = [&](const Plane& p, const Plane& q) {
      Plane r(w, h);
      for (size_t i = 0; i < r.v.size(); ++i) r.v[i] = p.v[i] * q.v[i];
      return iir.blur(r);
    };
    const Plane mu1 = iir.blur(a), mu2 = iir.blur(b), s11 = product(a, a), s22 = product(b, b), s12 = product(a, b);
    double ssim = 0, ssim4 = 0, ring = 0, ring4 = 0, lost = 0, lost4 = 0;
    for (size_t i = 0; i < a.v.size(); ++i) {
      const float m1 = mu1.v[i], m2 = mu2.v[i];
      const float numM = 1.0f - (m1 - m2) * (m1 - m2);
      const float numS = 2 * (s12.v[i] - m1 * m2) + 0.0009f;
      const float denS = (s11.v[i] - m1 * m1) + (s22.v[i] - m2 * m2) + 0.0009f;
      const double d = std::max(1.0 - numM * numS / denS, 0.0);
      ssim += d, ssim4 += d * d * d * d;
      const double e = (1.0 + std::abs(b.v[i] - m2)) / (1.0 + std::abs(a.v[i] - m1)) - 1.0;
      const double art = std::max(e, 0.0), gone = std::max(-e, 0.0);
      ring += art, ring4 += art * art * art * art;
      lost += gone, lost4 += gone * gone * gone * gone;
    }
    const double n = static_cast<double>(a.v.size());
    const double sums[2][3] = {{ssim / n, ring / n, lost / n},
                               {std::pow(ssim4 / n, 0.25), std::pow(ring4 / n, 0.25), std::pow(lost4 / n, 0.25)}};
    for (const auto& norm : sums) out.insert(out.end(), std::begin(norm), std::end(norm));
  }
  return out;
}

double over(const Pic& a, const Pic& b, float bg) {
  const Iir iir;
  Rgb l1{Plane(0, 0), Plane(0, 0), Plane(0, 0)}, l2 = l1;
  Source s1 = linear(a, bg), s2 = linear(b, bg);
  int w = a.w, h = a.h;
  std::vector<std::vector<double>> scales;
  for (int s = 0; s < 6; ++s) {
    if (w < 8 || h < 8) break;
    if (s > 0) {
      Rgb d1 = downsample(s1, w, h), d2 = downsample(s2, w, h);
      l1 = std::move(d1), l2 = std::move(d2);
      s1 = planes(l1), s2 = planes(l2);
      w = l1[0].w, h = l1[0].h;
    }
    scales.push_back(pooled(s1, s2, w, h, iir));
  }
  // Weights one after another: channel, then scale, then norm and map.
  double sum = 0;
  size_t i = 0;
  for (int c = 0; c < 3; ++c)
    for (const auto& p : scales)
      for (int k = 0; k < 6; ++k) sum += kWeights[i++] * std::abs(p[6 * c + k]);
  sum *= 0.9562382616834844;
  sum = 2.326765642916932 * sum - 0.020884521182843837 * sum * sum + 6.248496625763138e-05 * sum * sum * sum;
  return sum > 0 ? 100.0 - 10.0 * std::pow(sum, 0.6276336467831387) : 100.0;
}

std::optional<double> score(const Pic& a, const Pic& b) {
  if (a.w < 8 || a.h < 8) return std::nullopt;
  if (a.ch == 4) return std::min(over(a, b, 0.1f), over(a, b, 0.9f));
  return over(a, b, 0.5f);
}

}  // namespace plain

double fast(const Pic& a, const Pic& b) {
  auto s = Ssimulacra2(a.view(), b.view());
  EXPECT_TRUE(s.has_value()) << s.error();
  return s.value_or(-1000);
}

// Pairs across the sizes where the metric changes behaviour: 8 px (two scales, the second at
// 4 px), 64 and 100 (five scales, the last under 8 px; the weights read in order reach into Y's
// and B's tuned for X), 128 and 225 (six), 1000 and 4000 (long rows and columns, where the
// recursive blur's rounding shows in near-lossless pairs); transparency and grey.
struct Case {
  std::string name;
  Pic a, b;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (auto [w, h] : {std::pair{10, 8}, {64, 97}, {150, 100}, {128, 128}, {225, 300}, {1000, 1003}}) {
    const Pic ref = card(w, h);
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    out.push_back({size + " blur", ref, boxBlur(ref, 1)});
    out.push_back({size + " noise 3", ref, addNoise(ref, 3)});
    out.push_back({size + " posterize 16", ref, posterize(ref, 16)});
    out.push_back({size + " blue +12", ref, shiftColour(ref, 12)});
  }
  for (auto [w, h] : {std::pair{64, 64}, {225, 240}}) {
    const Pic ref = withAlpha(card(w, h));
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    out.push_back({size + " alpha x0.8", ref, scaleAlpha(ref, 0.8)});
    out.push_back({size + " alpha, colours posterized", ref, posterize(ref, 16)});
    out.push_back({size + " alpha dropped", ref, mapPixels(ref, [](int, int, int c, uint8_t v) {
                     return c == 3 ? uint8_t{255} : v;
                   })});
    const Pic g = grey(card(w, h));
    out.push_back({size + " grey noise 3", g, addNoise(g, 3)});
  }
  return out;
}

TEST(Ssimulacra2, AgreesWithTheImplementationFromTheDescription) {
  for (const Case& c : cases()) {
    const double ours = fast(c.a, c.b);
    const auto theirs = plain::score(c.a, c.b);
    ASSERT_TRUE(theirs.has_value()) << c.name;
    // The two take the cube root differently (Newton steps to about 1e-7 against the library's
    // cbrt) and pool in float blocks against double: a few hundredths of a point apart.
    EXPECT_NEAR(ours, *theirs, 0.05) << c.name;
  }
}

// A 4000 x 4000 pair of nearly equal pictures: the case where the recursive blur's float rounding
// moves the score most (an exact kernel scores it several points higher).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORV_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORV_UNDER_SANITIZER 1
#endif
#endif
TEST(Ssimulacra2, AgreesOnALargeNearlyLosslessPair) {
#ifdef QUORV_UNDER_SANITIZER
  // The plain implementation takes minutes over 4000 x 4000 under the sanitizers, and a smaller
  // pair is not this case (its rounding moves the score otherwise); the usual build checks it.
  GTEST_SKIP() << "4000 x 4000 is checked in the build without sanitizers";
#endif
  const Pic ref = card(4000, 4000);
  const Pic near = addNoise(ref, 1);
  EXPECT_NEAR(fast(ref, near), plain::score(ref, near).value(), 0.05);
}

TEST(Ssimulacra2, IdenticalPicturesScore100) {
  for (auto [w, h] : {std::pair{8, 8}, {64, 48}, {333, 97}}) {
    const Pic p = card(w, h);
    EXPECT_DOUBLE_EQ(fast(p, p), 100.0) << w << "x" << h;
    const Pic a = withAlpha(p);
    EXPECT_DOUBLE_EQ(fast(a, a), 100.0) << w << "x" << h << " with alpha";
  }
}

// Under 8 px on a side there is nothing the first scale can compare: refused with a sentence,
// however different the pictures are, rather than scored 100.
TEST(Ssimulacra2, RefusesWhatItCannotScore) {
  const Pic thin = card(400, 7), a = card(64, 48), b = card(48, 64);
  struct Refusal {
    const char* name;
    const Pic& original;
    const Pic& distorted;
    const char* says;
  };
  const Pic empty;
  const Refusal refusals[] = {
      {"400x7 negated", thin, negate(thin), "a picture under 8 pixels on a side cannot be scored (400x7)"},
      {"7x400", card(7, 400), card(7, 400), "a picture under 8 pixels on a side cannot be scored (7x400)"},
      {"sizes differ", a, b, "the pictures differ in size (64x48 and 48x64)"},
      {"empty", empty, empty, "there is no picture to score"},
  };
  for (const auto& r : refusals) {
    auto s = Ssimulacra2(r.original.view(), r.distorted.view());
    ASSERT_FALSE(s.has_value()) << r.name << " scored " << *s;
    EXPECT_EQ(s.error(), r.says) << r.name;
  }
}

// Each family from mild to strong: the score falls with the strength, and every distortion scores
// below identity.
TEST(Ssimulacra2, StrongerDistortionsScoreLower) {
  const Pic ref = card(256, 192);
  struct Family {
    const char* name;
    std::vector<Pic> steps;
  };
  const Family families[] = {
      {"blur", {boxBlur(ref, 1), boxBlur(ref, 2), boxBlur(ref, 4)}},
      {"noise", {addNoise(ref, 3), addNoise(ref, 10), addNoise(ref, 30)}},
      {"posterize", {posterize(ref, 64), posterize(ref, 16), posterize(ref, 6)}},
      {"colour shift", {shiftColour(ref, 3), shiftColour(ref, 12), shiftColour(ref, 40)}},
  };
  for (const auto& f : families) {
    double previous = 100.0;
    for (size_t i = 0; i < f.steps.size(); ++i) {
      const double s = fast(ref, f.steps[i]);
      EXPECT_LT(s, previous) << f.name << " step " << i;
      previous = s;
    }
  }
}

// Transparency is judged over dark and light, the worse counting: a result that only changed its
// alpha scores well below 100, and lower than the same pair over mid grey would.
TEST(Ssimulacra2, TransparencyCountsOverDarkAndLight) {
  const Pic ref = withAlpha(card(200, 150));
  const Pic faded = scaleAlpha(ref, 0.8);
  auto overGrey = [](const Pic& p) {
    Pic out{p.w, p.h, 3, std::vector<uint8_t>(static_cast<size_t>(p.w) * p.h * 3)};
    for (int y = 0; y < p.h; ++y)
      for (int x = 0; x < p.w; ++x)
        for (int c = 0; c < 3; ++c) out.at(x, y, c) = clamp8((p.get(x, y, c) * p.get(x, y, 3) + 128.0 * (255 - p.get(x, y, 3))) / 255);
    return out;
  };
  const double both = fast(ref, faded);
  EXPECT_LT(both, 70.0);
  EXPECT_LT(both, fast(overGrey(ref), overGrey(faded)) - 5.0);
}

// Scores of an independent WebAssembly build (calc-s2-rust, bench/score_oracle.mjs) on the same
// pixels. That build computes the metric's first version, 2.0, which the variant here follows
// with the same pipeline; the uniform blue shift is the exception, a departure of that build that
// bench/README.md describes, and its bound records the measured gap.
TEST(Ssimulacra2, Version20AgreesWithItsOracle) {
  const Pic ref = card(256, 192);
  struct Oracle {
    const char* name;
    Pic distorted;
    double oracle;
    double tolerance;
  };
  const Oracle cases[] = {
      {"blur1", boxBlur(ref, 1), 80.87184801470102, 1.0},
      {"noise10", addNoise(ref, 10), 69.68133747609848, 1.0},
      {"posterize16", posterize(ref, 16), 67.69879889253527, 1.0},
      {"shift12", shiftColour(ref, 12), 79.22824540247764, 11.5},
  };
  for (const auto& c : cases) {
    const double s20 = Ssimulacra2Version20(ref.view(), c.distorted.view()).value_or(-1000);
    EXPECT_NEAR(s20, c.oracle, c.tolerance) << c.name;
  }
  EXPECT_DOUBLE_EQ(Ssimulacra2Version20(ref.view(), ref.view()).value_or(-1000), 100.0);
}

}  // namespace
}  // namespace quorv::quality
