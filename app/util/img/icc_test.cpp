// Profiles made for CICP code points: saturated colours converted to sRGB through them land where
// the published chromaticities and curves put them, and descriptions that are sRGB in effect, or not
// handled, give no profile.
#include "app/util/img/icc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "app/util/img/testimages.h"
#include "app/util/img/testprofiles.h"

namespace quorv::img {
namespace {

namespace ti = testimages;

using Vec = std::array<double, 3>;
using Matrix = std::array<Vec, 3>;

Vec Mul(const Matrix& m, const Vec& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}
Matrix Mul(const Matrix& a, const Matrix& b) {
  Matrix r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
  return r;
}
Matrix Inverse(const Matrix& m) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  Matrix r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
      r[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
    }
  }
  return r;
}
Vec XYZ(double x, double y) { return {x / y, 1.0, (1 - x - y) / y}; }

// Chromaticities x, y of red, green, blue and white.
struct Gamut {
  double rx, ry, gx, gy, bx, by, wx, wy;
};

// Linear RGB to XYZ, white of Y 1.
Matrix ToXYZ(const Gamut& g) {
  const Vec r = XYZ(g.rx, g.ry), gr = XYZ(g.gx, g.gy), b = XYZ(g.bx, g.by);
  const Matrix p{{{r[0], gr[0], b[0]}, {r[1], gr[1], b[1]}, {r[2], gr[2], b[2]}}};
  const Vec s = Mul(Inverse(p), XYZ(g.wx, g.wy));
  Matrix m = p;
  for (auto& row : m)
    for (int j = 0; j < 3; ++j) row[j] *= s[j];
  return m;
}

constexpr Gamut kSRGB{0.640, 0.330, 0.300, 0.600, 0.150, 0.060, 0.3127, 0.3290};

// Linear RGB of the gamut to linear sRGB, its white adapted to D65 (Bradford) as a relative
// colorimetric conversion does.
Matrix ToLinearSRGB(const Gamut& g) {
  constexpr Matrix bradford{{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
  const Vec from = Mul(bradford, XYZ(g.wx, g.wy)), to = Mul(bradford, XYZ(kSRGB.wx, kSRGB.wy));
  Matrix scale{};
  for (int i = 0; i < 3; ++i) scale[i][i] = to[i] / from[i];
  const Matrix adapt = Mul(Inverse(bradford), Mul(scale, bradford));
  return Mul(Inverse(ToXYZ(kSRGB)), Mul(adapt, ToXYZ(g)));
}

double SRGBDecode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double SRGBEncode(double v) { return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }

// The colour through the curve, the matrix and sRGB's curve, clipped to sRGB.
ti::RGB Expected(ti::RGB c, const Matrix& m, double (*decode)(double)) {
  const Vec lin = Mul(m, Vec{decode(c[0] / 255.0), decode(c[1] / 255.0), decode(c[2] / 255.0)});
  ti::RGB out;
  for (int i = 0; i < 3; ++i)
    out[i] = static_cast<uint8_t>(std::lround(255 * SRGBEncode(std::clamp(lin[i], 0.0, 1.0))));
  return out;
}

ti::RGB Converted(ti::RGB c, const std::string& profile) {
  Image im = ti::Solid(1, 1, c);
  EXPECT_TRUE(ConvertToSRGB(im, profile));
  return {im.pix[0], im.pix[1], im.pix[2]};
}

// Saturated colours, and softer ones that stay inside sRGB from the wider gamuts too.
const ti::RGB kColours[] = {{255, 0, 0},     {0, 255, 0},     {0, 0, 255},     {230, 60, 40},   {40, 200, 90},
                            {60, 80, 220},   {250, 220, 30},  {120, 40, 160},  {170, 120, 100}, {100, 150, 110},
                            {105, 115, 160}, {255, 255, 255}, {128, 128, 128}, {20, 20, 20}};

TEST(IccFromCicpTest, ProfilesConvertAsTheirCodePointsDescribe) {
  constexpr Gamut p3{0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290};
  constexpr Gamut dciP3{0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.314, 0.351};
  constexpr Gamut bt470m{0.67, 0.33, 0.21, 0.71, 0.14, 0.08, 0.310, 0.316};
  constexpr Gamut pal{0.64, 0.33, 0.29, 0.60, 0.15, 0.06, 0.3127, 0.3290};
  constexpr Gamut smpteC{0.630, 0.340, 0.310, 0.595, 0.155, 0.070, 0.3127, 0.3290};
  constexpr Gamut ebu3213{0.630, 0.340, 0.295, 0.605, 0.155, 0.077, 0.3127, 0.3290};
  // BT.2020 to BT.709 in linear light, as ITU-R BT.2087 publishes it.
  constexpr Matrix bt2020{{{1.6605, -0.5876, -0.0728}, {-0.1246, 1.1329, -0.0083}, {-0.0182, -0.1006, 1.1187}}};
  constexpr Matrix identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const auto linear = [](double v) { return v; };
  const auto gamma22 = [](double v) { return std::pow(v, 2.2); };
  const auto gamma28 = [](double v) { return std::pow(v, 2.8); };
  struct Case {
    const char* name;
    int primaries, transfer;
    Matrix toSRGB;
    double (*decode)(double);
  } cases[] = {
      {"Display P3", 12, 13, ToLinearSRGB(p3), SRGBDecode},
      {"DCI-P3, its own white", 11, 13, ToLinearSRGB(dciP3), SRGBDecode},
      {"BT.2020, BT.709 curve", 9, 1, bt2020, SRGBDecode},
      {"BT.2020, 12-bit BT.2020 curve", 9, 15, bt2020, SRGBDecode},
      {"BT.470 M, illuminant C", 4, 6, ToLinearSRGB(bt470m), SRGBDecode},
      {"BT.601 625-line", 5, 6, ToLinearSRGB(pal), SRGBDecode},
      {"BT.601 525-line", 6, 6, ToLinearSRGB(smpteC), SRGBDecode},
      {"EBU Tech 3213-E, 10-bit BT.2020 curve", 22, 14, ToLinearSRGB(ebu3213), SRGBDecode},
      {"BT.709, linear", 1, 8, identity, linear},
      {"unspecified primaries, gamma 2.2", 2, 4, identity, gamma22},
      {"BT.709, gamma 2.8", 1, 5, identity, gamma28},
      {"Display P3, linear", 12, 8, ToLinearSRGB(p3), linear},
  };
  for (const Case& c : cases) {
    const std::string profile = IccFromCicp(c.primaries, c.transfer);
    ASSERT_EQ(ProfileColorSpace(profile), cmsSigRgbData) << c.name;
    for (const ti::RGB& colour : kColours) {
      const ti::RGB got = Converted(colour, profile), want = Expected(colour, c.toSRGB, c.decode);
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got[i], want[i], 2) << c.name << ": colour " << +colour[0] << "," << +colour[1] << "," << +colour[2]
                                        << ", channel " << i;
      }
    }
  }
  // Display P3 as phones embed it converts the same.
  const std::string phones = testprofiles::DisplayP3(), made = IccFromCicp(12, 13);
  for (const ti::RGB& colour : kColours) EXPECT_EQ(Converted(colour, made), Converted(colour, phones));
}

TEST(IccFromCicpTest, SRGBInEffectAndCodePointsNotHandledGiveNoProfile) {
  const std::pair<int, int> none[] = {// sRGB in effect: BT.709 or unspecified primaries, a curve shown as sRGB's.
                                      {1, 13},
                                      {1, 1},
                                      {1, 2},
                                      {1, 6},
                                      {1, 14},
                                      {1, 15},
                                      {2, 2},
                                      {2, 13},
                                      {2, 1},
                                      // HDR: PQ and HLG are left alone.
                                      {12, 16},
                                      {9, 16},
                                      {9, 18},
                                      {1, 18},
                                      // Unknown or reserved code points, and CIE XYZ as primaries.
                                      {0, 13},
                                      {3, 13},
                                      {10, 13},
                                      {13, 13},
                                      {23, 13},
                                      {255, 13},
                                      {-1, 13},
                                      {12, 0},
                                      {12, 3},
                                      {12, 7},
                                      {12, 17},
                                      {12, 19},
                                      {12, 255},
                                      {12, -1}};
  for (const auto& [primaries, transfer] : none)
    EXPECT_EQ(IccFromCicp(primaries, transfer), "") << primaries << "/" << transfer;
}

}  // namespace
}  // namespace quorv::img
