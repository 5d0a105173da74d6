// Resize and Thumbnail: fixed sequences of epeg calls, with the handle and the library's output
// buffer owned by RAII so that every way out releases them.
#include "app/util/epegbinding/binding.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "app/util/epegbinding/epeg.h"

namespace quorv::epegbinding {
namespace {

// Deleter that lets a unique_ptr close an epeg handle on every return path.
struct EpegCloser {
  void operator()(Epeg_Image* im) const { epeg_close(im); }
};
using EpegHandle = std::unique_ptr<Epeg_Image, EpegCloser>;

// Frees the output buffer with free(), the release that epeg_memory_output_set's contract
// requires.
struct FreeDeleter {
  void operator()(unsigned char* p) const { std::free(p); }
};
using OutputBuffer = std::unique_ptr<unsigned char, FreeDeleter>;

Error openError(const std::string& in) { return Error::New(fmt::format("Epeg could not open image {}", in)); }

}  // namespace

Result<std::string> Resize(const std::string& in, const std::string& out, int w, int h) {
  EpegHandle im(epeg_file_open(in.c_str()));
  if (!im) return Fail(openError(in));
  epeg_decode_size_set(im.get(), w, h);
  epeg_quality_set(im.get(), 100);
  unsigned char* data = nullptr;
  int size = 0;
  // The two outputs exclude each other: a file path sends the JPEG to disk and leaves data null;
  // an empty path asks for the bytes in memory.
  if (!out.empty()) {
    epeg_file_output_set(im.get(), out.c_str());
  } else {
    epeg_memory_output_set(im.get(), &data, &size);
  }
  int rc = epeg_encode(im.get());
  // Ownership is taken before any check of rc, so a buffer is released on failure too; data stays
  // null for file output and failed encodes.
  OutputBuffer owned(data);
  // The handle is closed, together with its input file, before the result is built.
  im.reset();
  if (rc != 0) return Fail(errorEpegEncode);
  // With file output the success value is an empty string; callers tell the two modes apart by the
  // path they passed.
  if (!out.empty()) return std::string();
  return std::string(reinterpret_cast<const char*>(owned.get()), static_cast<size_t>(size));
}

Result<std::string> Thumbnail(const std::string& in, int size, int quality, ScaleType t) {
  EpegHandle im(epeg_file_open(in.c_str()));
  if (!im) return Fail(openError(in));
  int w = 0, h = 0;
  epeg_size_get(im.get(), &w, &h);
  // The image's own size goes through calcThumbnailSize; epeg then clamps each side to 1..the
  // image's side.
  auto [thumbWidth, thumbHeight] = calcThumbnailSize(w, h, size, t);
  epeg_decode_size_set(im.get(), thumbWidth, thumbHeight);
  epeg_quality_set(im.get(), quality);
  unsigned char* data = nullptr;
  int length = 0;
  epeg_memory_output_set(im.get(), &data, &length);
  int rc = epeg_encode(im.get());
  OutputBuffer owned(data);
  im.reset();
  if (rc != 0) return Fail(errorEpegEncode);
  return std::string(reinterpret_cast<const char*>(owned.get()), static_cast<size_t>(length));
}

std::pair<int, int> calcThumbnailSize(int w, int h, int size, ScaleType t) {
  // 64-bit products: the system's integers are 64-bit, and w × size may pass 2^31.
  const int64_t W = w, H = h, S = size;
  // FitMax bounds the longer side: 4000 × 3000 at size 120 gives {120, 3000·120/4000} = {120, 90}.
  if (t == ScaleTypeFitMax) {
    if (w > h) {
      if (w > size) return {size, static_cast<int>(H * S / W)};
    } else if (h > size) {
      return {static_cast<int>(W * S / H), size};
    }
  } else if (t == ScaleTypeFitMin) {
    // FitMin sets the shorter side to size once the longer side exceeds it: 4000 × 3000 at 120
    // gives {4000·120/3000, 120} = {160, 120}, which can be larger than size.
    if (w > h) {
      if (w > size) return {static_cast<int>(W * S / H), size};
    } else if (h > size) {
      return {size, static_cast<int>(H * S / W)};
    }
  }
  // When no side exceeds size, or the type is neither value, the image keeps its own size.
  return {w, h};
}

}  // namespace quorv::epegbinding
