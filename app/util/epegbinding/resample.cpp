// The single compilation of stb_image_resize in the program (see resample.h).
#include "app/util/epegbinding/resample.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb/stb_image_resize.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace quorv::epegbinding {

// Returns false without calling stb when any size is below 1 or the channel count is outside 1..4.
bool ResampleMitchell(const uint8_t* src, int sw, int sh, int channels, uint8_t* dst, int dw, int dh) {
  if (sw < 1 || sh < 1 || dw < 1 || dh < 1 || channels < 1 || channels > 4) return false;
  // With 2 or 4 channels the last channel (index 1 or 3) is alpha, and stb premultiplies colours
  // by it; 1 or 3 channels have no alpha.
  int alpha = (channels == 2 || channels == 4) ? channels - 1 : STBIR_ALPHA_CHANNEL_NONE;
  // Strides of 0 mean packed rows; flags 0 lets stb premultiply; edges clamp; the linear colour
  // space skips gamma conversion.
  return stbir_resize_uint8_generic(src, sw, sh, 0, dst, dw, dh, 0, channels, alpha, 0, STBIR_EDGE_CLAMP,
                                    STBIR_FILTER_MITCHELL, STBIR_COLORSPACE_LINEAR, nullptr) != 0;
}

}  // namespace quorv::epegbinding
