// Test support (header only, not part of the library; link libjpeg): makes small real JPEGs with
// libjpeg-turbo and checks that bytes decode, for the metadata tests and the fuzzing seeds.
#pragma once

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE declared first
#include <cstdlib>
#include <string>

#include <jpeglib.h>

namespace quorv::exif::testing {

namespace detail {
struct errorJump {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};
inline void onError(j_common_ptr c) { std::longjmp(reinterpret_cast<errorJump*>(c->err)->jump, 1); }
inline void quiet(j_common_ptr c, int level) {
  if (level < 0) c->err->num_warnings++;
}
}  // namespace detail

// A w×h colour gradient, baseline or progressive.
inline std::string MakeJpeg(int w, int h, bool progressive, int quality = 80) {
  jpeg_compress_struct c{};
  detail::errorJump err{};
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = detail::onError;
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(out);
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out, &outSize);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::string row(static_cast<size_t>(w) * 3, '\0');
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < w; x++) {
      row[3 * x] = static_cast<char>(x * 255 / (w > 1 ? w - 1 : 1));
      row[3 * x + 1] = static_cast<char>(c.next_scanline * 255 / (h > 1 ? h - 1 : 1));
      row[3 * x + 2] = static_cast<char>((x + c.next_scanline) * 7);
    }
    JSAMPROW rows[1] = {reinterpret_cast<JSAMPROW>(row.data())};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<char*>(out), outSize);
  std::free(out);
  return bytes;
}

// True when libjpeg decodes every scanline of the bytes without error; sets w and h.
inline bool DecodesJpeg(const std::string& bytes, int* w = nullptr, int* h = nullptr) {
  jpeg_decompress_struct d{};
  detail::errorJump err{};
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = detail::onError;
  err.pub.emit_message = detail::quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  std::string row(static_cast<size_t>(d.output_width) * d.output_components, '\0');
  while (d.output_scanline < d.output_height) {
    JSAMPROW rows[1] = {reinterpret_cast<JSAMPROW>(row.data())};
    jpeg_read_scanlines(&d, rows, 1);
  }
  if (w) *w = static_cast<int>(d.output_width);
  if (h) *h = static_cast<int>(d.output_height);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  // libjpeg only warns about a truncated stream (and fills the rest); count that as a failure.
  return err.pub.num_warnings == 0;
}

// Inserts a whole segment right after SOI.
inline std::string InsertAfterSOI(const std::string& jpeg, const std::string& segment) {
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

}  // namespace quorv::exif::testing
