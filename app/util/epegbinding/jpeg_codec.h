// JPEG decoding (full size or at a reduced DCT scale) and encoding on libjpeg-turbo, with every
// libjpeg failure turned into an Error instead of the library's default exit(). This is the one
// place that talks to libjpeg; the epeg-style layer and the image decoders of app/util/img use it.
//
// All functions are safe to call from several threads at once: each call owns its codec state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace quorv::epegbinding {

// 8-bit pixels, rows top to bottom without padding. channels is 1 (grey) or 3 (RGB): CMYK and
// YCCK sources come out as RGB.
struct Raster {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<uint8_t> pix;
};

// Where compressed data comes from: an open file read from its current position (not closed
// here), or bytes in memory that must stay alive for the call.
struct JpegSource {
  FILE* file = nullptr;
  std::string_view bytes;
};

struct JpegHeader {
  int width = 0;
  int height = 0;
  int components = 0;
  std::string colorModel;  // "gray", "ycbcr", "rgb", "cmyk", "ycck" or "unknown"
  // The bytes of the whole-image coefficient buffer libjpeg allocates to decode a progressive or
  // otherwise multi-scan file, at any scale; 0 for a single-scan file, which is decoded one row of
  // blocks at a time.
  int64_t coefficientBytes = 0;
  // Only with withMetadata: the payload of the first APP1 segment that starts with "Exif", 0, 0
  // (that header included), and the ICC profile put together from its APP2 "ICC_PROFILE" chunks
  // in their sequence order. Empty when absent or when the chunks do not form one profile.
  std::string exif;
  std::string icc;
};

// Reads the markers up to the first scan; no image data is decoded.
[[nodiscard]] Result<JpegHeader> ReadJpegHeader(JpegSource src, bool withMetadata = false);

// Decodes the whole image at full size.
[[nodiscard]] Result<Raster> DecodeJpeg(JpegSource src);

// Turns n CMYK pixels (4 samples each, as the file stores them: inverted, 255 = no ink, when
// `inverted`) into n RGB pixels.
using CmykToRgb = std::function<void(const uint8_t* cmyk, uint8_t* rgb, size_t n, bool inverted)>;

// Decodes at the smallest scale N/8 (N = 1..8) whose output is at least minWidth × minHeight, or
// at full size when no smaller scale is. The result is usually somewhat larger than asked. CMYK
// and YCCK images go to RGB through cmykToRgb when it is given, else by the plain ink formula.
[[nodiscard]] Result<Raster> DecodeJpegScaled(JpegSource src, int minWidth, int minHeight,
                                              const CmykToRgb& cmykToRgb = {});

// Where a streaming decode puts its rows. The decoder calls Begin once with the output size
// (channels 1 or 3, as for a Raster), then for each row y from the top Row(y), the place to write
// its width × channels bytes, and RowDone(y) once they are there. A false from Begin or RowDone, or
// a nullptr from Row, stops the decode with an error. None of them may call libjpeg.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual bool Begin(int width, int height, int channels) = 0;
  virtual uint8_t* Row(int y) = 0;
  virtual bool RowDone(int y) = 0;
};

// Decodes the whole image at full size, row by row into `sink`, so that the caller decides where
// the pixels live (a buffer it keeps, one row at a time). The pixels are those of DecodeJpeg; CMYK
// and YCCK as in DecodeJpegScaled.
[[nodiscard]] Error DecodeJpegRows(JpegSource src, RowSink& sink, const CmykToRgb& cmykToRgb = {});

// Encodes a grey or RGB raster as a baseline JFIF JPEG at the given quality (clamped to 1..100).
[[nodiscard]] Result<std::string> EncodeJpeg(const Raster& r, int quality);

}  // namespace quorv::epegbinding
