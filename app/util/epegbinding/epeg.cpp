// The epeg-style layer over jpeg_codec: scaled DCT decode, exact resample, encode.
#include "app/util/epegbinding/epeg.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "app/util/epegbinding/jpeg_codec.h"
#include "app/util/epegbinding/resample.h"

namespace quorv::epegbinding {

// The state of one handle: the input file, the image's size, and the output size, quality and
// destination that the epeg_*_set calls record for epeg_encode.
struct Epeg_Image {
  // Opened by epeg_file_open and kept open until the handle is deleted, because encode decodes
  // from it again.
  FILE* in = nullptr;
  int width = 0;  // the image's own size
  int height = 0;
  // Starts at the image's own size, so an encode without epeg_decode_size_set re-encodes at full
  // size.
  int outWidth = 0;  // requested size, clamped
  int outHeight = 0;
  int quality = 75;
  // Memory output is chosen only when both pointers are set; the two output setters clear each
  // other's destination.
  unsigned char** memData = nullptr;
  int* memSize = nullptr;
  std::string outFile;

  ~Epeg_Image() {
    if (in != nullptr) std::fclose(in);
  }
};

namespace {

// Brings the decoded raster to exactly w × h; the scaled decode only gets within a factor of two.
bool fitExactly(Raster& r, int w, int h) {
  // When the scaled decode already has the exact size, as with a full-size request, no resample is
  // done.
  if (r.width == w && r.height == h) return true;
  Raster out;
  out.width = w;
  out.height = h;
  out.channels = r.channels;
  out.pix.resize(static_cast<size_t>(w) * h * r.channels);
  if (!ResampleMitchell(r.pix.data(), r.width, r.height, r.channels, out.pix.data(), w, h)) return false;
  r = std::move(out);
  return true;
}

bool writeFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose is called even after a short write, and its result counts too, since buffered data is
  // written at close.
  ok = (std::fclose(f) == 0) && ok;
  return ok;
}

int encode(Epeg_Image* im) {
  const bool toMemory = im->memData != nullptr && im->memSize != nullptr;
  if (!toMemory && im->outFile.empty()) return 1;
  // The header read in epeg_file_open moved the file position, so decoding must start again from
  // byte 0.
  if (std::fseek(im->in, 0, SEEK_SET) != 0) return 1;
  // The decode is scaled toward the clamped output size; fitExactly then resamples to it.
  auto raster = DecodeJpegScaled(JpegSource{.file = im->in, .bytes = {}}, im->outWidth, im->outHeight);
  if (!raster) return 1;
  if (!fitExactly(*raster, im->outWidth, im->outHeight)) return 1;
  auto jpeg = EncodeJpeg(*raster, im->quality);
  if (!jpeg) return 1;
  if (!toMemory) return writeFile(im->outFile, *jpeg) ? 0 : 1;
  // The length is handed back through an int, so a larger JPEG is a failed encode.
  if (jpeg->size() > static_cast<size_t>(INT_MAX)) return 1;
  // At least one byte is allocated, so a successful encode never stores a null buffer.
  auto* buf = static_cast<unsigned char*>(std::malloc(std::max<size_t>(jpeg->size(), 1)));
  if (buf == nullptr) return 1;
  std::memcpy(buf, jpeg->data(), jpeg->size());
  *im->memData = buf;
  *im->memSize = static_cast<int>(jpeg->size());
  return 0;
}

}  // namespace

Epeg_Image* epeg_file_open(const char* file) {
  if (file == nullptr) return nullptr;
  FILE* f = std::fopen(file, "rb");
  if (f == nullptr) return nullptr;
  // nothrow new lets an allocation failure become nullptr; the file opened above must then be
  // closed here.
  auto* im = new (std::nothrow) Epeg_Image;
  if (im == nullptr) {
    std::fclose(f);
    return nullptr;
  }
  // The file is attached before the header is read, so deleting the handle on a bad header also
  // closes it.
  im->in = f;
  auto header = ReadJpegHeader(JpegSource{.file = f, .bytes = {}});
  if (!header) {
    delete im;
    return nullptr;
  }
  im->width = im->outWidth = header->width;
  im->height = im->outHeight = header->height;
  return im;
}

void epeg_size_get(Epeg_Image* im, int* w, int* h) {
  if (w != nullptr) *w = im->width;
  if (h != nullptr) *h = im->height;
}

void epeg_decode_size_set(Epeg_Image* im, int w, int h) {
  // Each side is clamped separately, so the aspect ratio is not kept: 5000 × 80 on a 1000 × 750
  // image gives 1000 × 80, and 0 × −7 gives 1 × 1.
  im->outWidth = std::clamp(w, 1, im->width);
  im->outHeight = std::clamp(h, 1, im->height);
}

void epeg_quality_set(Epeg_Image* im, int quality) { im->quality = std::clamp(quality, 1, 100); }

void epeg_memory_output_set(Epeg_Image* im, unsigned char** data, int* size) {
  im->memData = data;
  im->memSize = size;
  im->outFile.clear();
}

void epeg_file_output_set(Epeg_Image* im, const char* file) {
  // A null file name stores an empty path, and encode then fails for lack of an output.
  im->outFile = file != nullptr ? file : "";
  im->memData = nullptr;
  im->memSize = nullptr;
}

int epeg_encode(Epeg_Image* im) {
  // Nothing may escape into the C-style callers: a failed allocation is a failed encode.
  try {
    return encode(im);
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

void epeg_close(Epeg_Image* im) { delete im; }

}  // namespace quorv::epegbinding
