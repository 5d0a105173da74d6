// The JPEG shrinking entry points the rest of the system uses: Resize for the target-size search
// and Thumbnail for the thumbnails. Each call opens its own epeg handle (epeg.h), so calls from
// several threads are independent.
#pragma once

#include <string>
#include <utility>

#include "app/error.h"

namespace quorv::epegbinding {

enum ScaleType {
  ScaleTypeFitMax = 0,  // the longer side is brought down to the size
  ScaleTypeFitMin = 1,  // the shorter side is set to the size when the longer side exceeds it
};

inline const Error errorEpegEncode = Error::New("Epeg encode error");

// Shrinks the JPEG at `in` to w × h (each side clamped to 1..the image's own) and encodes it at
// quality 100. With an output path the JPEG goes to that file and no bytes come back; with ""
// the JPEG bytes are returned. Errors: "Epeg could not open image <in>", errorEpegEncode.
[[nodiscard]] Result<std::string> Resize(const std::string& in, const std::string& out, int w, int h);

// A JPEG of the image at `in` fitted by calcThumbnailSize, at the given quality.
[[nodiscard]] Result<std::string> Thumbnail(const std::string& in, int size, int quality, ScaleType t);

// The thumbnail size of a w × h image. Products are formed before the truncating division.
std::pair<int, int> calcThumbnailSize(int w, int h, int size, ScaleType t);

}  // namespace quorv::epegbinding
