// Embedded ICC profile to sRGB, on Little CMS.
#include "app/util/img/icc.h"

#include <lcms2.h>

#include <memory>
#include <string>
#include <vector>

namespace quorv::img {
namespace {

struct ProfileCloser {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

struct TransformDeleter {
  void operator()(void* t) const { cmsDeleteTransform(t); }
};
using Transform = std::unique_ptr<void, TransformDeleter>;

struct CurveFree {
  void operator()(cmsToneCurve* c) const { cmsFreeToneCurve(c); }
};
using Curve = std::unique_ptr<cmsToneCurve, CurveFree>;

struct MluFree {
  void operator()(cmsMLU* m) const { cmsMLUfree(m); }
};

// Chromaticities of the red, green and blue primaries and of the white point, by colour primaries
// code point (ITU-T H.273, table 2), with the name written into the profile's description.
struct Primaries {
  cmsCIExyYTRIPLE rgb;
  cmsCIExyY white;
  const char* name;
};

bool primariesOf(int code, Primaries* out) {
  constexpr cmsCIExyY d65{0.3127, 0.3290, 1.0}, illuminantC{0.310, 0.316, 1.0}, dci{0.314, 0.351, 1.0};
  const auto set = [out](double rx, double ry, double gx, double gy, double bx, double by, cmsCIExyY white,
                         const char* name) {
    *out = Primaries{{{rx, ry, 1.0}, {gx, gy, 1.0}, {bx, by, 1.0}}, white, name};
    return true;
  };
  switch (code) {
    case 1:  // BT.709 (and sRGB); 2, unspecified, is taken as BT.709
    case 2: return set(0.640, 0.330, 0.300, 0.600, 0.150, 0.060, d65, "BT.709");
    case 4: return set(0.670, 0.330, 0.210, 0.710, 0.140, 0.080, illuminantC, "BT.470 System M");
    case 5: return set(0.640, 0.330, 0.290, 0.600, 0.150, 0.060, d65, "BT.601 625-line");
    case 6:  // BT.601 525-line, SMPTE 170M; 7 (SMPTE 240M) has the same primaries
    case 7: return set(0.630, 0.340, 0.310, 0.595, 0.155, 0.070, d65, "BT.601 525-line");
    case 8: return set(0.681, 0.319, 0.243, 0.692, 0.145, 0.049, illuminantC, "Generic film");
    case 9: return set(0.708, 0.292, 0.170, 0.797, 0.131, 0.046, d65, "BT.2020");
    case 11: return set(0.680, 0.320, 0.265, 0.690, 0.150, 0.060, dci, "DCI-P3");
    case 12: return set(0.680, 0.320, 0.265, 0.690, 0.150, 0.060, d65, "Display P3");
    case 22: return set(0.630, 0.340, 0.295, 0.605, 0.155, 0.077, d65, "EBU Tech 3213-E");
    default: return false;  // reserved, and 10 (CIE XYZ itself)
  }
}

// The transfer characteristics shown on screen as the sRGB curve: sRGB itself (13), the BT.709 family
// (1, 6, 14, 15: their camera curve is meant to be shown through a display's gamma, as sRGB is) and
// unspecified (2).
bool srgbLikeTransfer(int code) {
  switch (code) {
    case 1:
    case 2:
    case 6:
    case 13:
    case 14:
    case 15: return true;
    default: return false;
  }
}

// The decoding curve of a transfer characteristics code point, with a suffix for the description;
// null for the code points not handled. PQ (16) and HLG (18) are among those: they describe HDR
// pictures, which need tone mapping to come down to sRGB, and a profile of their curve would only
// clip them. They stay untouched, as pictures without any description are.
Curve transferCurve(int code, const char** suffix) {
  if (srgbLikeTransfer(code)) {
    *suffix = "";
    const cmsFloat64Number srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    return Curve(cmsBuildParametricToneCurve(nullptr, 4, srgb));
  }
  double gamma = 0;
  switch (code) {
    case 4: gamma = 2.2, *suffix = ", gamma 2.2"; break;
    case 5: gamma = 2.8, *suffix = ", gamma 2.8"; break;
    case 8: gamma = 1.0, *suffix = ", linear"; break;
    default: return nullptr;
  }
  return Curve(cmsBuildGamma(nullptr, gamma));
}

Transform makeTransform(void* in, cmsUInt32Number inFormat, void* out, cmsUInt32Number outFormat, cmsUInt32Number flags) {
  return Transform(cmsCreateTransform(in, inFormat, out, outFormat, INTENT_RELATIVE_COLORIMETRIC, flags));
}

}  // namespace

bool ConvertToSRGB(Image& im, std::string_view profile) {
  if (profile.empty() || im.width < 1 || im.height < 1) return false;
  if (im.pix.size() != im.Stride() * static_cast<size_t>(im.height)) return false;
  Profile in(cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
  if (!in) return false;
  const cmsColorSpaceSignature space = cmsGetColorSpace(in.get());
  const bool grey = im.channels <= 2;
  if (space != (grey ? cmsSigGrayData : cmsSigRgbData)) return false;

  cmsUInt32Number inFormat = 0;
  switch (im.channels) {
    case 1: inFormat = TYPE_GRAY_8; break;
    case 2: inFormat = TYPE_GRAYA_8; break;
    case 3: inFormat = TYPE_RGB_8; break;
    default: inFormat = TYPE_RGBA_8; break;
  }
  const bool alpha = im.HasAlpha();
  const cmsUInt32Number outFormat = alpha ? TYPE_RGBA_8 : TYPE_RGB_8;
  Profile srgb(cmsCreate_sRGBProfile());
  if (!srgb) return false;
  Transform t = makeTransform(in.get(), inFormat, srgb.get(), outFormat, alpha ? cmsFLAGS_COPY_ALPHA : 0);
  if (!t) return false;

  const int outChannels = alpha ? 4 : 3;
  const size_t pixels = static_cast<size_t>(im.width) * im.height;
  if (outChannels == im.channels) {
    // lcms may work in place when input and output layouts are the same.
    cmsDoTransform(t.get(), im.pix.data(), im.pix.data(), static_cast<cmsUInt32Number>(pixels));
    return true;
  }
  std::vector<uint8_t> out(pixels * outChannels);
  cmsDoTransform(t.get(), im.pix.data(), out.data(), static_cast<cmsUInt32Number>(pixels));
  im.pix = std::move(out);
  im.channels = outChannels;
  return true;
}

epegbinding::CmykToRgb CmykToSRGB(std::string_view profile) {
  if (profile.empty()) return {};
  Profile in(cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
  if (!in || cmsGetColorSpace(in.get()) != cmsSigCmykData) return {};
  Profile srgb(cmsCreate_sRGBProfile());
  if (!srgb) return {};
  // Both flavours now: the decoder knows only when it reads the rows whether the samples are
  // stored inverted (Adobe) or as ink amounts. The transforms do not need the profiles any more.
  std::shared_ptr<void> asInk(makeTransform(in.get(), TYPE_CMYK_8, srgb.get(), TYPE_RGB_8, 0).release(),
                              TransformDeleter());
  std::shared_ptr<void> inverted(makeTransform(in.get(), TYPE_CMYK_8_REV, srgb.get(), TYPE_RGB_8, 0).release(),
                                 TransformDeleter());
  if (!asInk || !inverted) return {};
  return [asInk, inverted](const uint8_t* cmyk, uint8_t* rgb, size_t n, bool isInverted) {
    cmsDoTransform(isInverted ? inverted.get() : asInk.get(), cmyk, rgb, static_cast<cmsUInt32Number>(n));
  };
}

namespace {

// The profile's bytes; empty when lcms cannot write it.
std::string savedProfile(cmsHPROFILE profile) {
  cmsUInt32Number n = 0;
  if (!cmsSaveProfileToMem(profile, nullptr, &n) || n == 0) return {};
  std::string bytes(n, '\0');
  if (!cmsSaveProfileToMem(profile, bytes.data(), &n)) return {};
  bytes.resize(n);
  return bytes;
}

}  // namespace

std::string IccFromCicp(int primaries, int transfer) {
  if ((primaries == 1 || primaries == 2) && srgbLikeTransfer(transfer)) return {};
  Primaries p;
  if (!primariesOf(primaries, &p)) return {};
  const char* suffix = "";
  Curve curve = transferCurve(transfer, &suffix);
  if (!curve) return {};
  cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
  // lcms adapts the primaries from the white point given to the profile connection space's D50 and
  // records the adaptation, so a relative colorimetric conversion maps this white to sRGB's.
  Profile profile(cmsCreateRGBProfile(&p.white, &p.rgb, curves));
  if (!profile) return {};
  // A description that names the colour space, for the viewers of the results that carry it.
  std::unique_ptr<cmsMLU, MluFree> desc(cmsMLUalloc(nullptr, 1));
  const std::string name = std::string(p.name) + suffix;
  if (!desc || !cmsMLUsetASCII(desc.get(), "en", "US", name.c_str()) ||
      !cmsWriteTag(profile.get(), cmsSigProfileDescriptionTag, desc.get())) {
    return {};
  }
  return savedProfile(profile.get());
}

std::string IccForGamma(double exponent, bool grey) {
  if (!(exponent > 0.05 && exponent < 20)) return {};
  Curve curve(cmsBuildGamma(nullptr, exponent));
  if (!curve) return {};
  cmsCIExyY d65;
  cmsWhitePointFromTemp(&d65, 6504);
  Profile profile(nullptr);
  if (grey) {
    profile.reset(cmsCreateGrayProfile(&d65, curve.get()));
  } else {
    const cmsCIExyYTRIPLE srgb{{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
    cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
    profile.reset(cmsCreateRGBProfile(&d65, &srgb, curves));
  }
  if (!profile) return {};
  return savedProfile(profile.get());
}

cmsColorSpaceSignature ProfileColorSpace(std::string_view profile) {
  if (profile.empty()) return cmsColorSpaceSignature(0);
  cmsHPROFILE p = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  if (p == nullptr) return cmsColorSpaceSignature(0);
  const cmsColorSpaceSignature s = cmsGetColorSpace(p);
  cmsCloseProfile(p);
  return s;
}

}  // namespace quorv::img
