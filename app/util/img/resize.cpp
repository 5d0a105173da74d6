// Mitchell–Netravali resampling of an Image and ResizePNG, used by the target-size search and the
// thumbnails.
#include <cstdint>
#include <new>

#include "app/util/epegbinding/resample.h"
#include "app/util/fileio.h"
#include "app/util/img/format.h"
#include "app/util/img/png.h"

namespace quorv::img {

Image ResampleMitchell(const Image& src, int w, int h) {
  Image out;
  if (w < 1 || h < 1 || src.width < 1 || src.height < 1) return out;
  if (int64_t{w} * h > maxDecodePixels) return out;
  if (src.pix.size() < src.Stride() * src.height) return out;
  try {
    out.pix.resize(static_cast<size_t>(w) * h * src.channels);
  } catch (const std::bad_alloc&) {
    return Image{};
  }
  if (!epegbinding::ResampleMitchell(src.pix.data(), src.width, src.height, src.channels, out.pix.data(), w, h)) {
    return Image{};
  }
  out.width = w;
  out.height = h;
  out.channels = src.channels;
  return out;
}

namespace {

Result<Image> resizePNG(const std::string& in, const std::string& out, int w, int h) {
  // The size asked for comes from the user's options: it is held to the decoders' limit as well.
  if (Error e = CheckDecodeSize("resize", w, h)) return Fail(e);
  auto src = openImage(in);
  if (!src) return Fail(src.error());
  Image resized = ResampleMitchell(*src, w, h);
  if (resized.pix.empty()) {
    return Fail(Error::New("resize: cannot resample " + std::to_string(src->width) + "x" + std::to_string(src->height) +
                           " to " + std::to_string(w) + "x" + std::to_string(h)));
  }
  if (out.empty()) return resized;
  auto png = PNGImageToBytes(resized);
  if (!png) return Fail(png.error());
  if (Error err = util::WriteFile(out, *png)) return Fail(err);
  return resized;
}

}  // namespace

Result<Image> ResizePNG(const std::string& in, const std::string& out, int w, int h) {
  try {
    return resizePNG(in, out, w, h);
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory("resize"));
  }
}

}  // namespace quorv::img
