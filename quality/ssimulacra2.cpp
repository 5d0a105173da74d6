// SSIMULACRA 2.1 on 8-bit sRGB pairs.
//
// The pipeline per scale: linear RGB -> XYB (the opsin absorbance, cube root and the shift that puts
// X, Y and B-Y into about 0..1) -> local means and (co)variances by a recursive Gaussian of sigma 1.5
// -> three error maps per channel (SSIM without the luminance gamma term, "ringing" where the
// distorted picture has edges the original lacks, "blurring" where it lost them), each pooled by its
// mean and its 4-norm. Up to six scales, each half the size of the one before, averaged in linear
// light; a further scale is made while the one before it is at least 8 pixels on both sides. The
// pooled values are weighted, summed and mapped onto 0..100.
//
// Memory: no scale is held as float planes of XYB or of blurred values. Rows are converted on the
// fly and blurred along the row, then down the columns through a ring of 2N+1 blurred rows (N the
// filter's radius); only the half-size scale and the ones below it are stored, as planar linear RGB.
#include "quality/ssimulacra2.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "quality/recursive_gaussian.h"
#include "quality/ssimulacra2_v20.h"
#include "quality/target_clones.h"

namespace quorv::quality {
namespace {

constexpr int kScales = 6;
constexpr float kC2 = 0.0009f;
constexpr size_t kBlock = 64;  // pixels summed in float before the double total

// Pooling weights, read one after another: for each channel (X, Y, B), each scale there is and each
// norm (mean, 4-norm), the SSIM, ringing and blurring terms. A picture with fewer than six scales
// reads only the first ones, so that its Y and B terms take weights tuned for X's smaller scales:
// that is how the metric was published and fitted, and it is kept.
constexpr double kWeights21[108] = {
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

// The weights of the metric's first published version (2.0, autumn 2022), in the same order. Only
// for comparisons with tools that still compute 2.0.
constexpr double kWeights20[108] = {
    0.0, 0.0, 0.0, 1.0035479352512353, 0.00011322061110474735, 0.00040442991823685936,
    0.0018953834105783773, 0.0, 0.0, 8.982542997575905, 0.9899785796045556, 0.0,
    0.9748315131207942, 0.9581575169937973, 0.0, 0.5133611777952946, 1.0423189317331243, 0.000308010928520841,
    12.149584966240063, 0.9565577248115467, 0.0, 1.0406668123136824, 81.51139046057362, 0.30593391895330946,
    1.0752214433626779, 1.1039042369464611, 0.0, 1.021911638819618, 1.1141823296855722, 0.9730845751441705,
    0.0, 0.0, 0.0, 0.9833918426095505, 0.7920385137059867, 0.9710740411514053,
    0.0, 0.0, 0.0, 0.5387077903152638, 0.0, 3.4036945601155804,
    0.0, 0.0, 0.0, 2.337569295661117, 0.0, 5.707946510901609,
    37.83086423878157, 0.0, 0.0, 3.8258200594305185, 0.0, 0.0,
    24.073659674271497, 0.0, 0.0, 13.181871265286068, 0.0, 0.0,
    0.0, 0.0, 0.0, 10.00750121262895, 0.0, 0.0,
    0.0, 0.0, 0.0, 52.51428385603891, 0.0, 0.0,
    0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
    0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
    0.9946464267894417, 0.0, 0.0, 0.0006040447715934816, 0.0, 0.0,
    0.9945171491374072, 0.0, 2.8260043809454376, 1.0052642766534516, 8.201441997546244e-05, 12.154041855876695,
    32.292928706201266, 0.992837130387521, 0.0, 30.71925517844603, 0.00012309907022278743, 0.0,
    0.9826260237051734, 0.0, 0.0, 0.9980928367837651, 0.012142430067163312, 0.0,
};

// What differs between the versions: the weights, the scaling of X (2.1 stretches it by 14 so that
// all three channels span about 0..1; 2.0 left it about 30 times narrower than Y), the shifts that
// make the channels positive (which the maps do not see: every map is unchanged by an offset), and
// the mapping of the weighted sum onto the score.
struct Version {
  const double* weights;
  float xScale, xShift, yShift, bShift;
  bool v20;
};
constexpr Version kV21{kWeights21, 14.0f, 0.42f, 0.01f, 0.55f, false};
constexpr Version kV20{kWeights20, 1.0f, 0.5f, 0.05f, 1.1f, true};


const std::array<float, 256>& srgbToLinear() {
  static const std::array<float, 256> lut = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const double v = i / 255.0;
      t[i] = static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    return t;
  }();
  return lut;
}

float srgbToLinearF(float v) {
  return v <= 0.04045f ? v / 12.92f : static_cast<float>(std::pow((v + 0.055) / 1.055, 2.4));
}

// Cube root of a non-negative float: a bit-level first guess refined by Newton steps, good to
// about 1e-7 relative, and a loop the compiler can vectorise (std::cbrt is a library call per
// value, which made the colour conversion the slowest step at full resolution).
inline float cbrtFast(float x) {
  const float v = std::max(x, 1e-30f);  // no branch, so that the loop vectorises
  // A third of the bits, taken in float: exact enough for a first guess, and a vector operation.
  const int32_t bits = std::bit_cast<int32_t>(v);
  float y = std::bit_cast<float>(static_cast<int32_t>(static_cast<float>(bits) * (1.0f / 3.0f)) + 0x2a508c2d);
  y = y - (y - v / (y * y)) * (1.0f / 3.0f);
  y = y - (y - v / (y * y)) * (1.0f / 3.0f);
  y = y - (y - v / (y * y)) * (1.0f / 3.0f);
  return x > 0.0f ? y : 0.0f;
}

// Linear RGB -> the positive XYB in which the maps are taken.
QUORV_TARGET_CLONES("avx2", "default")
void toXyb(const Version& v, const float* __restrict r, const float* __restrict g, const float* __restrict b, int w,
           float* __restrict x, float* __restrict y, float* __restrict bo) {
  constexpr float kBias = 0.0037930732552754493f;
  static const float cbrtBias = std::cbrt(kBias);
  constexpr float m00 = 0.30f, m02 = 0.078f, m01 = 1.0f - m02 - m00;
  constexpr float m10 = 0.23f, m12 = 0.078f, m11 = 1.0f - m12 - m10;
  constexpr float m20 = 0.24342268924547819f, m21 = 0.20476744424496821f, m22 = 1.0f - m20 - m21;
  const float xScale = v.xScale, xShift = v.xShift, yShift = v.yShift, bShift = v.bShift, cb = cbrtBias;
  for (int i = 0; i < w; ++i) {
    const float l = std::max(m00 * r[i] + m01 * g[i] + m02 * b[i] + kBias, 0.0f);
    const float m = std::max(m10 * r[i] + m11 * g[i] + m12 * b[i] + kBias, 0.0f);
    const float s = std::max(m20 * r[i] + m21 * g[i] + m22 * b[i] + kBias, 0.0f);
    const float lc = cbrtFast(l) - cb, mc = cbrtFast(m) - cb, sc = cbrtFast(s) - cb;
    const float xx = 0.5f * (lc - mc), yy = 0.5f * (lc + mc);
    bo[i] = (sc - yy) + bShift;
    x[i] = xx * xScale + xShift;
    y[i] = yy + yShift;
  }
}

// Planar linear RGB of one picture at a scale below the first.
struct Planes {
  int w = 0, h = 0;
  std::vector<float> c[3];
  const float* row(int ch, int y) const { return c[ch].data() + static_cast<size_t>(y) * w; }
};

// Half size, each pixel the mean of its 2x2 block; the last row or column repeats at odd sizes.
// rows(y, r, g, b) writes row y of the larger picture as linear R, G, B.
template <class Rows>
Planes halve(int w, int h, Rows&& rows) {
  Planes out;
  out.w = (w + 1) / 2;
  out.h = (h + 1) / 2;
  for (auto& p : out.c) p.resize(static_cast<size_t>(out.w) * out.h);
  const size_t ws = static_cast<size_t>(w);
  std::vector<float> top(3 * ws), bottom(3 * ws);
  for (int oy = 0; oy < out.h; ++oy) {
    rows(2 * oy, top.data(), top.data() + ws, top.data() + 2 * ws);
    rows(std::min(2 * oy + 1, h - 1), bottom.data(), bottom.data() + ws, bottom.data() + 2 * ws);
    for (int ch = 0; ch < 3; ++ch) {
      const float* t = top.data() + ch * ws;
      const float* b = bottom.data() + ch * ws;
      float* o = out.c[ch].data() + static_cast<size_t>(oy) * out.w;
      for (int ox = 0; ox < out.w; ++ox) {
        const int x0 = 2 * ox, x1 = std::min(2 * ox + 1, w - 1);
        o[ox] = 0.25f * (t[x0] + t[x1] + b[x0] + b[x1]);
      }
    }
  }
  return out;
}

// Pooled values of one scale: per channel, the SSIM map's mean and 4-norm, then the ringing map's
// mean and 4-norm and the blurring map's mean and 4-norm.
struct ScalePool {
  double ssim[3][2] = {};
  double edge[3][4] = {};
};

// Which maps of a channel carry any weight at a scale; the others are neither blurred nor pooled.
// `first` is the index of the channel's first weight at that scale (weights are read in order).
struct Needs {
  bool ssim = false, edge = false;
  int quantities() const { return ssim ? 5 : edge ? 2 : 0; }
};

Needs needsOf(const double* weights, int first) {
  Needs n;
  for (int norm = 0; norm < 2; ++norm) {
    n.ssim |= weights[first + 3 * norm] != 0;
    n.edge |= weights[first + 3 * norm + 1] != 0 || weights[first + 3 * norm + 2] != 0;
  }
  return n;
}

// The quantities blurred at a scale: for each channel that needs them, picture 1 and picture 2,
// and for the SSIM map also their squares and their product. Along a row they are interleaved, a
// pixel being kLanes floats, so that one step of the recursion serves all of them at once; down
// the columns and in the maps each is a plane of its own.
constexpr int kLanes = RecursiveGaussian::kLanes;

// Blurs and pools one scale of `scales`. rows(y, r1, g1, b1, r2, g2, b2) writes row y of both
// pictures as linear R, G, B.
template <class Rows>
ScalePool poolScale(const Version& version, int scale, int scales, int w, int h, Rows&& rows) {
  static const RecursiveGaussian f(1.5);
  const int n0 = f.radius();
  const int lag = n0 - 1;       // the column step for row n needs blurred row n+N-1
  const int span = 2 * n0 + 1;  // blurred rows n-N-1 .. n+N-1
  const size_t ws = static_cast<size_t>(w);

  Needs needs[3];
  int firstLane[3];
  int count = 0;
  for (int c = 0; c < 3; ++c) {
    needs[c] = needsOf(version.weights, (c * scales + scale) * 6);
    firstLane[c] = count;
    count += needs[c].quantities();
  }
  const size_t rowFloats = ws * static_cast<size_t>(count);

  // Per row: the XYB of both pictures (6 planar rows) kept until the row's maps are taken, and the
  // row blurred along, kept while a column step still needs it.
  std::vector<float> xyb(static_cast<size_t>(lag + 1) * 6 * ws);
  auto xybRow = [&](int y, int k) { return xyb.data() + ((y % (lag + 1)) * 6 + k) * ws; };
  std::vector<float> along(static_cast<size_t>(span) * rowFloats);
  auto alongRow = [&](int y, int k) {
    return along.data() + static_cast<size_t>(y % span) * rowFloats + static_cast<size_t>(k) * ws;
  };
  std::vector<float> lin(6 * ws);
  std::vector<float> padded((ws + 3 * n0) * kLanes, 0.0f);
  std::vector<float> state(6 * rowFloats, 0.0f), down(rowFloats);

  double sums[3][6] = {};  // per channel: ssim, ssim^4, ringing, ringing^4, blurring, blurring^4
  for (int y = 0; y < h + lag; ++y) {
    if (y < h) {
      float* l1 = lin.data();
      float* l2 = lin.data() + 3 * ws;
      rows(y, l1, l1 + ws, l1 + 2 * ws, l2, l2 + ws, l2 + 2 * ws);
      toXyb(version, l1, l1 + ws, l1 + 2 * ws, w, xybRow(y, 0), xybRow(y, 1), xybRow(y, 2));
      toXyb(version, l2, l2 + ws, l2 + 2 * ws, w, xybRow(y, 3), xybRow(y, 4), xybRow(y, 5));
      float* px = padded.data() + static_cast<size_t>(2 * n0) * kLanes;
      for (int c = 0; c < 3; ++c) {
        const int k = firstLane[c];
        const float* a = xybRow(y, c);
        const float* b = xybRow(y, 3 + c);
        if (needs[c].quantities() == 0) continue;
        for (size_t i = 0; i < ws; ++i) {
          float* p = px + i * kLanes + k;
          p[0] = a[i];
          p[1] = b[i];
        }
        if (!needs[c].ssim) continue;
        for (size_t i = 0; i < ws; ++i) {
          float* p = px + i * kLanes + k;
          p[2] = a[i] * a[i];
          p[3] = b[i] * b[i];
          p[4] = a[i] * b[i];
        }
      }
      f.BlurAlong(padded.data(), w, count, alongRow(y, 0));
    }
    // The column step of row n = y - (N-1): rows outside the picture count as zero.
    const int n = y - lag;
    const int leftRow = n - n0 - 1;
    for (int k = 0; k < count; ++k) {
      f.BlurDown(leftRow >= 0 ? alongRow(leftRow, k) : nullptr, y < h ? alongRow(y, k) : nullptr, ws,
               state.data() + 6 * static_cast<size_t>(k) * ws, down.data() + static_cast<size_t>(k) * ws);
    }
    if (n < 0) continue;

    for (int c = 0; c < 3; ++c) {
      if (needs[c].quantities() == 0) continue;
      const float* a = xybRow(n, c);
      const float* b = xybRow(n, 3 + c);
      const float* mu1 = down.data() + static_cast<size_t>(firstLane[c]) * ws;
      const float* mu2 = mu1 + ws;
      double* s = sums[c];
      // Float per pixel (vectorised), summed in blocks so that a float sum never grows long.
      if (needs[c].ssim) {
        const float* s11 = mu1 + 2 * ws;
        const float* s22 = mu1 + 3 * ws;
        const float* s12 = mu1 + 4 * ws;
        for (size_t i0 = 0; i0 < ws; i0 += kBlock) {
          const size_t i1 = std::min(ws, i0 + kBlock);
          float rs = 0, rs4 = 0;
          for (size_t i = i0; i < i1; ++i) {
            const float m1 = mu1[i], m2 = mu2[i];
            const float md = m1 - m2;
            const float numM = 1.0f - md * md;
            const float numS = 2 * (s12[i] - m1 * m2) + kC2;
            const float denS = (s11[i] - m1 * m1) + (s22[i] - m2 * m2) + kC2;
            const float d = std::max(1.0f - numM * numS / denS, 0.0f);
            const float d2 = d * d;
            rs += d;
            rs4 += d2 * d2;
          }
          s[0] += rs;
          s[1] += rs4;
        }
      }
      for (size_t i0 = 0; i0 < ws; i0 += kBlock) {
        const size_t i1 = std::min(ws, i0 + kBlock);
        float r = 0, r4 = 0, bl = 0, bl4 = 0;
        for (size_t i = i0; i < i1; ++i) {
          const float e = (1.0f + std::abs(b[i] - mu2[i])) / (1.0f + std::abs(a[i] - mu1[i])) - 1.0f;
          const float art = std::max(e, 0.0f), lost = std::max(-e, 0.0f);
          const float a2 = art * art, l2 = lost * lost;
          r += art;
          r4 += a2 * a2;
          bl += lost;
          bl4 += l2 * l2;
        }
        s[2] += r;
        s[3] += r4;
        s[4] += bl;
        s[5] += bl4;
      }
    }
  }
  ScalePool pool;
  const double perPixel = 1.0 / (static_cast<double>(w) * h);
  for (int c = 0; c < 3; ++c) {
    pool.ssim[c][0] = sums[c][0] * perPixel;
    pool.ssim[c][1] = std::sqrt(std::sqrt(sums[c][1] * perPixel));
    pool.edge[c][0] = sums[c][2] * perPixel;
    pool.edge[c][1] = std::sqrt(std::sqrt(sums[c][3] * perPixel));
    pool.edge[c][2] = sums[c][4] * perPixel;
    pool.edge[c][3] = std::sqrt(std::sqrt(sums[c][5] * perPixel));
  }
  return pool;
}

// How many scales a w x h picture has: a further one while the one before is at least 8 on both sides.
int scaleCount(int w, int h) {
  int n = 1;
  while (n < kScales && w >= kMinScoredSide && h >= kMinScoredSide) {
    w = (w + 1) / 2, h = (h + 1) / 2;
    ++n;
  }
  return n;
}

double finalScore(const Version& version, const std::vector<ScalePool>& pools) {
  const double* weights = version.weights;
  double sum = 0;
  int i = 0;
  for (int c = 0; c < 3; ++c)
    for (const ScalePool& p : pools)
      for (int n = 0; n < 2; ++n) {
        sum += weights[i++] * std::abs(p.ssim[c][n]);
        sum += weights[i++] * std::abs(p.edge[c][n]);
        sum += weights[i++] * std::abs(p.edge[c][n + 2]);
      }
  if (version.v20) {
    sum = 17.829717797575952 * sum - 1.634169143917183;
    return sum > 0 ? 100.0 - 10.0 * std::pow(sum, 0.5453261009510213) : 100.0;
  }
  sum *= 0.9562382616834844;
  sum = 2.326765642916932 * sum - 0.020884521182843837 * sum * sum + 6.248496625763138e-05 * sum * sum * sum;
  return sum > 0 ? 100.0 - 10.0 * std::pow(sum, 0.6276336467831387) : 100.0;
}

// Row y of an 8-bit picture as linear R, G, B; a picture with alpha over the grey `background` (a
// value of the sRGB curve, 0..1), mixed in sRGB values as the metric does.
void linearRow(const SrgbView& v, int y, float background, float* r, float* g, float* b) {
  const auto& lut = srgbToLinear();
  const uint8_t* p = v.pix + static_cast<size_t>(y) * v.stride;
  if (v.channels == 3) {
    for (int i = 0; i < v.width; ++i) r[i] = lut[p[3 * i]], g[i] = lut[p[3 * i + 1]], b[i] = lut[p[3 * i + 2]];
    return;
  }
  float* out[3] = {r, g, b};
  for (int i = 0; i < v.width; ++i) {
    const uint8_t* s = p + 4 * i;
    if (s[3] == 255) {
      r[i] = lut[s[0]], g[i] = lut[s[1]], b[i] = lut[s[2]];
      continue;
    }
    const float a = s[3] / 255.0f;
    for (int c = 0; c < 3; ++c) out[c][i] = srgbToLinearF(a * (s[c] / 255.0f) + (1.0f - a) * background);
  }
}

double scoreOver(const Version& version, const SrgbView& original, const SrgbView& distorted, float background) {
  const int w = original.width, h = original.height;
  const int scales = scaleCount(w, h);
  std::vector<ScalePool> pools;
  pools.push_back(poolScale(version, 0, scales, w, h, [&](int y, float* r1, float* g1, float* b1, float* r2, float* g2, float* b2) {
    linearRow(original, y, background, r1, g1, b1);
    linearRow(distorted, y, background, r2, g2, b2);
  }));
  // Each further scale is made from the one before while that one is at least 8 pixels on both sides.
  Planes a, b;
  for (int scale = 1; scale < scales; ++scale) {
    if (scale == 1) {
      a = halve(w, h, [&](int y, float* r, float* g, float* bl) { linearRow(original, y, background, r, g, bl); });
      b = halve(w, h, [&](int y, float* r, float* g, float* bl) { linearRow(distorted, y, background, r, g, bl); });
    } else {
      auto fromPlanes = [](const Planes& p) {
        return [&p](int y, float* r, float* g, float* bl) {
          const size_t n = static_cast<size_t>(p.w);
          std::copy_n(p.row(0, y), n, r), std::copy_n(p.row(1, y), n, g), std::copy_n(p.row(2, y), n, bl);
        };
      };
      Planes na = halve(a.w, a.h, fromPlanes(a));
      Planes nb = halve(b.w, b.h, fromPlanes(b));
      a = std::move(na);
      b = std::move(nb);
    }
    pools.push_back(poolScale(version, scale, scales, a.w, a.h, [&](int y, float* r1, float* g1, float* b1, float* r2, float* g2, float* b2) {
      const size_t n = static_cast<size_t>(a.w);
      std::copy_n(a.row(0, y), n, r1), std::copy_n(a.row(1, y), n, g1), std::copy_n(a.row(2, y), n, b1);
      std::copy_n(b.row(0, y), n, r2), std::copy_n(b.row(1, y), n, g2), std::copy_n(b.row(2, y), n, b2);
    }));
  }
  return finalScore(version, pools);
}

std::string sizeText(const SrgbView& v) { return std::to_string(v.width) + "x" + std::to_string(v.height); }

std::expected<double, std::string> Score(const Version& version, const SrgbView& original, const SrgbView& distorted) {
  for (const SrgbView* v : {&original, &distorted}) {
    if (v->width <= 0 || v->height <= 0 || !v->pix) return std::unexpected("there is no picture to score");
    if (v->channels != 3 && v->channels != 4) return std::unexpected("a picture to score has 3 or 4 channels");
  }
  if (original.width != distorted.width || original.height != distorted.height) {
    return std::unexpected("the pictures differ in size (" + sizeText(original) + " and " + sizeText(distorted) + ")");
  }
  if (original.width < kMinScoredSide || original.height < kMinScoredSide) {
    return std::unexpected("a picture under " + std::to_string(kMinScoredSide) + " pixels on a side cannot be scored (" +
                           sizeText(original) + ")");
  }
  // Transparency is judged over a dark and over a light background, and the worse score counts:
  // a result may hide its faults in the pixels a mid grey would show least.
  if (original.channels == 4) {
    return std::min(scoreOver(version, original, distorted, 0.1f), scoreOver(version, original, distorted, 0.9f));
  }
  return scoreOver(version, original, distorted, 0.5f);
}

}  // namespace

std::expected<double, std::string> Ssimulacra2(const SrgbView& original, const SrgbView& distorted) {
  return Score(kV21, original, distorted);
}

std::expected<double, std::string> Ssimulacra2Version20(const SrgbView& original, const SrgbView& distorted) {
  return Score(kV20, original, distorted);
}

}  // namespace quorv::quality
