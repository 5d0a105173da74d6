// ICC profiles made in code with Little CMS, for tests and benchmarks only.
#pragma once

#include <lcms2.h>

#include <string>

#include "tiff/testing_builder.h"

namespace quorv::img::testprofiles {

// The profile's bytes (empty when it cannot be written); the profile is closed.
inline std::string SaveAndClose(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  std::string bytes;
  if (cmsSaveProfileToMem(p, nullptr, &n)) {
    bytes.resize(n);
    if (!cmsSaveProfileToMem(p, bytes.data(), &n)) bytes.clear();
  }
  cmsCloseProfile(p);
  return bytes;
}

// Display P3 as phones write it: the P3 primaries, D65 white, the sRGB tone curve.
inline std::string DisplayP3() {
  cmsCIExyY d65{0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  const cmsFloat64Number srgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  std::string bytes = SaveAndClose(cmsCreateRGBProfile(&d65, &primaries, curves));
  cmsFreeToneCurve(curve);
  return bytes;
}

// Adobe RGB (1998): its primaries, D65 white, a pure gamma of 563/256.
inline std::string AdobeRGB() {
  cmsCIExyY d65{0.3127, 0.3290, 1.0};
  cmsCIExyYTRIPLE primaries{{0.640, 0.330, 1.0}, {0.210, 0.710, 1.0}, {0.150, 0.060, 1.0}};
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 563.0 / 256.0);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  std::string bytes = SaveAndClose(cmsCreateRGBProfile(&d65, &primaries, curves));
  cmsFreeToneCurve(curve);
  return bytes;
}

// A grey profile with a gamma of 2.2.
inline std::string Grey() {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
  std::string bytes = SaveAndClose(cmsCreateGrayProfile(cmsD50_xyY(), curve));
  cmsFreeToneCurve(curve);
  return bytes;
}

// The whole profile in one APP2 "ICC_PROFILE" segment (sequence 1 of 1).
inline std::string IccSegment(const std::string& profile) {
  return tiff::testing::Segment(0xE2, std::string("ICC_PROFILE\0\1\1", 14) + profile);
}

}  // namespace quorv::img::testprofiles
