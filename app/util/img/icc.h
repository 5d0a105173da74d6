// Colour management of thumbnails: pixels described by an embedded ICC profile are converted to
// sRGB with Little CMS, so that a Display P3 or Adobe RGB photo looks in its thumbnail as it does
// when opened.
//
// Stateless; safe to call from several threads at once.
#pragma once

#include <string>
#include <string_view>

#include <lcms2.h>

#include "app/util/epegbinding/jpeg_codec.h"
#include "app/util/img/image.h"

namespace quorv::img {

// Converts im in place from the colour space of `profile` to sRGB (relative colorimetric). RGB
// images need an RGB profile, grey ones a grey profile (they become RGB); alpha is kept. Returns
// false and leaves im as it was when there is nothing to do or the profile cannot be used (empty,
// malformed, of another colour space): a picture is never refused for its profile.
bool ConvertToSRGB(Image& im, std::string_view profile);

// A converter of a CMYK JPEG's samples to sRGB through its CMYK profile, for the decoder (CMYK
// pixels never reach an Image). Empty when the profile is not a usable CMYK profile; the decoder
// then falls back to the plain ink formula.
epegbinding::CmykToRgb CmykToSRGB(std::string_view profile);

// The colour space an ICC profile describes (cmsSigRgbData, cmsSigGrayData, ...); 0 when the
// profile is empty or cannot be read.
cmsColorSpaceSignature ProfileColorSpace(std::string_view profile);

// An RGB profile for a colour description by code points (ITU-T H.273 colour primaries and transfer
// characteristics), as HEIF and AVIF files give it in an nclx colr box instead of a profile, so
// that such a picture is converted and tagged like one that embeds its profile. Empty when the
// description is sRGB in effect (BT.709 or unspecified primaries with an sRGB-like curve), and for
// code points not handled: unknown ones, and the HDR curves PQ (16) and HLG (18), which would need
// tone mapping rather than a profile. The matrix coefficients do not matter here: they are applied
// when the YCbCr samples become RGB.
std::string IccFromCicp(int primaries, int transfer);

// A profile for samples described by a gamma alone (a PNG's gAMA without sRGB or iCCP): linear
// light is the sample to the power `exponent` (100000 / the gAMA value), sRGB primaries and white.
// A grey profile for grey pictures, an RGB one otherwise; empty when it cannot be made.
std::string IccForGamma(double exponent, bool grey);

}  // namespace quorv::img
