// Embedded ICC profile to sRGB, on Little CMS.
#include "app/util/img/icc.h"

#include <lcms2.h>

#include <memory>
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
  Transform t(cmsCreateTransform(in.get(), inFormat, srgb.get(), outFormat, INTENT_RELATIVE_COLORIMETRIC,
                                 alpha ? cmsFLAGS_COPY_ALPHA : 0));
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

}  // namespace quorv::img
