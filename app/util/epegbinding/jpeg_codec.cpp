// libjpeg-turbo behind an error-value interface.
//
// libjpeg reports a fatal error by calling error_exit, whose default ends the process. We replace
// it with a longjmp back to the phase function that started the work. longjmp skips destructors,
// so every function that calls setjmp (the *Phase functions below) holds only trivially
// destructible locals and calls nothing but libjpeg between setjmp and its return; all C++
// objects with destructors (buffers, the RAII owners of the codec structs) live in the callers.
#include "app/util/epegbinding/jpeg_codec.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>

// jpeglib.h needs size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>

namespace quorv::epegbinding {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;  // first, so a j_common_ptr's err can be cast back to ErrorManager
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void onErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorManager*>(c->err);
  c->err->format_message(c, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings are ignored (camera files often carry a few stray bytes that decode fine), except
// premature end of data: libjpeg would pad the image with grey and call it a success, which
// would hand a half-grey picture to the thumbnail and the resize.
void onEmitMessage(j_common_ptr c, int level) {
  if (level >= 0) return;  // trace messages
  if (c->err->msg_code == JWRN_JPEG_EOF) onErrorExit(c);
  c->err->num_warnings++;
}

void onOutputMessage(j_common_ptr) {}  // libjpeg would print to standard error

void installErrorManager(ErrorManager* e, jpeg_error_mgr** slot) {
  *slot = jpeg_std_error(&e->pub);
  e->pub.error_exit = onErrorExit;
  e->pub.emit_message = onEmitMessage;
  e->pub.output_message = onOutputMessage;
  e->message[0] = '\0';
}

Error jpegError(const ErrorManager& e) { return Error::New(std::string("jpeg: ") + e.message); }

struct Decompressor {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  bool created = false;

  Decompressor() { installErrorManager(&err, &cinfo.err); }
  ~Decompressor() {
    // Safe also after a failed create: jpeg_destroy does nothing without a memory manager.
    if (created) jpeg_destroy_decompress(&cinfo);
  }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
};

struct Compressor {
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  bool created = false;
  unsigned char* buf = nullptr;  // malloc'ed by libjpeg's memory destination
  unsigned long size = 0;

  Compressor() { installErrorManager(&err, &cinfo.err); }
  ~Compressor() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(buf);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
};

// saveMarkers: keeps the APP1 and APP2 segments (EXIF, ICC profile) for metadataPhase.
bool readHeaderPhase(Decompressor* d, const JpegSource* src, bool saveMarkers = false) {
  if (setjmp(d->err.jump)) return false;
  d->created = true;
  jpeg_create_decompress(&d->cinfo);
  if (src->file != nullptr) {
    jpeg_stdio_src(&d->cinfo, src->file);
  } else {
    jpeg_mem_src(&d->cinfo, reinterpret_cast<const unsigned char*>(src->bytes.data()), src->bytes.size());
  }
  if (saveMarkers) {
    jpeg_save_markers(&d->cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&d->cinfo, JPEG_APP0 + 2, 0xFFFF);
  }
  jpeg_read_header(&d->cinfo, TRUE);
  return true;
}

// The ICC profile in *icc (malloc'ed by libjpeg, nullptr when there is none or its chunks are
// inconsistent). libjpeg checks the chunks' sequence numbers and count and joins them in order.
bool metadataPhase(Decompressor* d, JOCTET** icc, unsigned int* iccLen) {
  if (setjmp(d->err.jump)) return false;
  if (!jpeg_read_icc_profile(&d->cinfo, icc, iccLen)) *icc = nullptr;
  return true;
}

// full: decode at 8/8; otherwise the smallest N/8 whose output covers minW × minH.
bool chooseScalePhase(Decompressor* d, bool full, int minW, int minH) {
  if (setjmp(d->err.jump)) return false;
  j_decompress_ptr c = &d->cinfo;
  switch (c->jpeg_color_space) {
    case JCS_GRAYSCALE:
      c->out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      c->out_color_space = JCS_CMYK;  // libjpeg turns YCCK into CMYK; we go on to RGB
      break;
    default:
      c->out_color_space = JCS_RGB;
      break;
  }
  c->scale_num = 8;
  c->scale_denom = 8;
  if (!full) {
    for (unsigned n = 1; n <= 8; ++n) {
      c->scale_num = n;
      jpeg_calc_output_dimensions(c);
      if (c->output_width >= static_cast<JDIMENSION>(minW) && c->output_height >= static_cast<JDIMENSION>(minH)) break;
    }
  }
  jpeg_calc_output_dimensions(c);
  return true;
}

// Adobe writes CMYK inverted (0 = full ink); other writers store ink amounts directly.
void cmykRowToRgb(const uint8_t* src, uint8_t* dst, size_t width, bool inverted) {
  for (size_t x = 0; x < width; ++x, src += 4, dst += 3) {
    unsigned k = inverted ? src[3] : 255u - src[3];
    for (int i = 0; i < 3; ++i) {
      unsigned v = inverted ? src[i] : 255u - src[i];
      dst[i] = static_cast<uint8_t>((v * k + 127) / 255);
    }
  }
}

// The rows of a Raster whose buffer is already sized.
class RasterSink final : public RowSink {
 public:
  explicit RasterSink(Raster* r) : r_(r) {}
  bool Begin(int, int, int) override { return true; }
  uint8_t* Row(int y) override { return r_->pix.data() + static_cast<size_t>(y) * r_->width * r_->channels; }
  bool RowDone(int) override { return true; }

 private:
  Raster* r_;
};

// row: a width × 4 scratch line for CMYK output, or nullptr to read straight into the sink's rows.
// CMYK rows go to RGB through cmyk when it is set (it must not call libjpeg), else by cmykRowToRgb.
// The sink is called between libjpeg calls only, and calls no libjpeg itself.
bool decodePhase(Decompressor* d, RowSink* sink, uint8_t* row, JDIMENSION width, JDIMENSION height,
                 const CmykToRgb* cmyk) {
  if (setjmp(d->err.jump)) return false;
  j_decompress_ptr c = &d->cinfo;
  jpeg_start_decompress(c);
  if (c->output_width != width || c->output_height != height) {
    std::strcpy(d->err.message, "output size changed while decoding");
    return false;
  }
  const bool inverted = c->saw_Adobe_marker;
  while (c->output_scanline < c->output_height) {
    const int y = static_cast<int>(c->output_scanline);
    uint8_t* dst = sink->Row(y);
    if (dst == nullptr) {
      std::strcpy(d->err.message, "no place for a row");
      return false;
    }
    JSAMPROW line = row != nullptr ? row : dst;
    if (jpeg_read_scanlines(c, &line, 1) != 1) {
      std::strcpy(d->err.message, "no scanline could be read");
      return false;
    }
    if (row != nullptr) {
      if (cmyk != nullptr) {
        (*cmyk)(row, dst, width, inverted);
      } else {
        cmykRowToRgb(row, dst, width, inverted);
      }
    }
    if (!sink->RowDone(y)) {
      std::strcpy(d->err.message, "the decode was stopped");
      return false;
    }
  }
  jpeg_finish_decompress(c);
  return true;
}

// The output size of a decode whose scale is chosen, checked; channels as in a Raster.
Error outputShape(const Decompressor& d, int* channels) {
  const int components = d.cinfo.output_components;
  if (components != 1 && components != 3 && components != 4) {
    return Error::New("jpeg: unsupported number of components " + std::to_string(components));
  }
  *channels = components == 4 ? 3 : components;
  return {};
}

bool encodePhase(Compressor* e, const uint8_t* pix, int width, int height, int channels, int quality) {
  if (setjmp(e->err.jump)) return false;
  e->created = true;
  j_compress_ptr c = &e->cinfo;
  jpeg_create_compress(c);
  jpeg_mem_dest(c, &e->buf, &e->size);
  c->image_width = static_cast<JDIMENSION>(width);
  c->image_height = static_cast<JDIMENSION>(height);
  c->input_components = channels;
  c->in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, quality, TRUE);
  jpeg_start_compress(c, TRUE);
  const size_t stride = static_cast<size_t>(width) * channels;
  while (c->next_scanline < c->image_height) {
    JSAMPROW line = const_cast<uint8_t*>(pix + static_cast<size_t>(c->next_scanline) * stride);
    jpeg_write_scanlines(c, &line, 1);
  }
  jpeg_finish_compress(c);
  return true;
}

const char* colorModelName(J_COLOR_SPACE cs) {
  switch (cs) {
    case JCS_GRAYSCALE: return "gray";
    case JCS_YCbCr: return "ycbcr";
    case JCS_RGB: return "rgb";
    case JCS_CMYK: return "cmyk";
    case JCS_YCCK: return "ycck";
    default: return "unknown";
  }
}

Result<Raster> decode(JpegSource src, bool full, int minW, int minH, const CmykToRgb& cmyk) {
  Decompressor d;
  if (!readHeaderPhase(&d, &src) || !chooseScalePhase(&d, full, minW, minH)) return Fail(jpegError(d.err));
  const JDIMENSION w = d.cinfo.output_width, h = d.cinfo.output_height;
  Raster r;
  if (Error e = outputShape(d, &r.channels)) return Fail(e);
  r.width = static_cast<int>(w);
  r.height = static_cast<int>(h);
  std::vector<uint8_t> row;
  try {
    r.pix.resize(static_cast<size_t>(w) * h * r.channels);
    if (d.cinfo.output_components == 4) row.resize(static_cast<size_t>(w) * 4);
  } catch (const std::bad_alloc&) {
    return Fail(Error::New("jpeg: not enough memory for a " + std::to_string(w) + "x" + std::to_string(h) + " image"));
  }
  RasterSink sink(&r);
  if (!decodePhase(&d, &sink, row.empty() ? nullptr : row.data(), w, h, cmyk ? &cmyk : nullptr)) {
    return Fail(jpegError(d.err));
  }
  return r;
}

}  // namespace

Result<JpegHeader> ReadJpegHeader(JpegSource src, bool withMetadata) {
  Decompressor d;
  if (!readHeaderPhase(&d, &src, withMetadata)) return Fail(jpegError(d.err));
  JpegHeader h;
  h.width = static_cast<int>(d.cinfo.image_width);
  h.height = static_cast<int>(d.cinfo.image_height);
  h.components = d.cinfo.num_components;
  h.colorModel = colorModelName(d.cinfo.jpeg_color_space);
  if (jpeg_has_multiple_scans(&d.cinfo)) {
    for (int c = 0; c < d.cinfo.num_components; ++c) {
      const jpeg_component_info& comp = d.cinfo.comp_info[c];
      h.coefficientBytes += int64_t{comp.width_in_blocks} * comp.height_in_blocks * DCTSIZE2 * sizeof(JCOEF);
    }
  }
  if (!withMetadata) return h;

  static constexpr std::string_view kExifHeader("Exif\0\0", 6);
  for (jpeg_saved_marker_ptr m = d.cinfo.marker_list; m != nullptr; m = m->next) {
    std::string_view data(reinterpret_cast<const char*>(m->data), m->data_length);
    // A segment longer than libjpeg kept is cut short; an EXIF block cut short is no use.
    if (m->marker == JPEG_APP0 + 1 && m->data_length == m->original_length && data.starts_with(kExifHeader)) {
      h.exif.assign(data);
      break;
    }
  }
  JOCTET* icc = nullptr;
  unsigned int iccLen = 0;
  // A malformed profile is only a missing profile: the picture itself is fine.
  if (metadataPhase(&d, &icc, &iccLen) && icc != nullptr) h.icc.assign(reinterpret_cast<const char*>(icc), iccLen);
  std::free(icc);
  return h;
}

Result<Raster> DecodeJpeg(JpegSource src) { return decode(src, true, 0, 0, {}); }

Result<Raster> DecodeJpegScaled(JpegSource src, int minWidth, int minHeight, const CmykToRgb& cmykToRgb) {
  return decode(src, false, minWidth, minHeight, cmykToRgb);
}

Error DecodeJpegRows(JpegSource src, RowSink& sink, const CmykToRgb& cmykToRgb) {
  Decompressor d;
  if (!readHeaderPhase(&d, &src) || !chooseScalePhase(&d, true, 0, 0)) return jpegError(d.err);
  const JDIMENSION w = d.cinfo.output_width, h = d.cinfo.output_height;
  int channels = 0;
  if (Error e = outputShape(d, &channels)) return e;
  std::vector<uint8_t> row;
  try {
    if (d.cinfo.output_components == 4) row.resize(static_cast<size_t>(w) * 4);
  } catch (const std::bad_alloc&) {
    return Error::New("jpeg: not enough memory for a row of " + std::to_string(w) + " pixels");
  }
  if (!sink.Begin(static_cast<int>(w), static_cast<int>(h), channels)) {
    return Error::New("jpeg: the decode was stopped");
  }
  if (!decodePhase(&d, &sink, row.empty() ? nullptr : row.data(), w, h, cmykToRgb ? &cmykToRgb : nullptr)) {
    return jpegError(d.err);
  }
  return {};
}

Result<std::string> EncodeJpeg(const Raster& r, int quality) {
  if (r.channels != 1 && r.channels != 3) return Fail(Error::New("jpeg: cannot encode " + std::to_string(r.channels) + " channels"));
  if (r.pix.size() != static_cast<size_t>(r.width) * r.height * r.channels) return Fail(Error::New("jpeg: pixel buffer does not match the size"));
  Compressor e;
  if (!encodePhase(&e, r.pix.data(), r.width, r.height, r.channels, quality)) return Fail(jpegError(e.err));
  return std::string(reinterpret_cast<const char*>(e.buf), e.size);
}

}  // namespace quorv::epegbinding
