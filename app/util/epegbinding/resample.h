// Mitchell–Netravali resampling (cubic, B = C = 1/3, support radius 2) of 8-bit pixels, on
// stb_image_resize. Kept in this lowest module that needs it so that the stb implementation is
// compiled exactly once; app/util/img wraps it for its Image type.
#pragma once

#include <cstdint>

namespace quorv::epegbinding {

// Resamples src (sw × sh, rows without padding) into dst (dw × dh, rows without padding, already
// allocated). With 2 or 4 channels the last one is alpha and colours are filtered premultiplied,
// so transparent pixels do not bleed their colour. Values are filtered as stored (no gamma
// conversion). Returns false for sizes below 1 or when stb cannot allocate its work memory.
bool ResampleMitchell(const uint8_t* src, int sw, int sh, int channels, uint8_t* dst, int dw, int dh);

}  // namespace quorv::epegbinding
