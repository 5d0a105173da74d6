// Test helpers of the compression tests: small JPEG, PNG and GIF files made on the spot (smooth or
// noisy pictures, a JPEG with an EXIF segment), so that no image file has to be committed, and a
// sorted directory listing to check that no temporary file stayed behind.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>  // before jpeglib.h, which uses FILE

#include <gif_lib.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "app/util/fileio.h"
#include "app/util/img/image.h"
#include "app/util/img/png.h"

namespace quorv::task::testimg {

// Names in a directory (no "." and ".."), sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string ReadAll(const std::string& path) {
  auto r = util::ReadFile(path);
  return r ? *r : std::string();
}

// An RGB picture: smooth gradients with some structure, plus uniform noise of the given amplitude.
inline img::Image MakePicture(int w, int h, int noise, uint32_t seed = 1) {
  img::Image im;
  im.width = w;
  im.height = h;
  im.channels = 3;
  im.pix.resize(static_cast<size_t>(w) * h * 3);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-noise, noise);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &im.pix[(static_cast<size_t>(y) * w + x) * 3];
      const int base[3] = {x * 255 / std::max(1, w - 1), y * 255 / std::max(1, h - 1), ((x / 16 + y / 16) % 2) * 160 + 40};
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::clamp(base[c] + (noise ? d(rng) : 0), 0, 255));
    }
  }
  return im;
}

// Flat coloured blocks, like a chart or a screenshot: a JPEG of it at quality 100 is large, while
// a lossless WebP of the decoded JPEG is tiny.
inline img::Image MakeBlocks(int w, int h) {
  static const uint8_t palette[6][3] = {{250, 250, 250}, {20, 40, 200}, {200, 30, 30},
                                        {30, 160, 60},   {240, 200, 40}, {10, 10, 10}};
  img::Image im;
  im.width = w;
  im.height = h;
  im.channels = 3;
  im.pix.resize(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) im.pix[(static_cast<size_t>(y) * w + x) * 3 + c] = palette[(x / 40 + y / 30 * 3) % 6][c];
  return im;
}

// Encodes an RGB picture as JPEG with libjpeg. exif, when not empty, is the payload of an APP1
// segment ("Exif\0\0" followed by TIFF data) written first.
inline std::string EncodeJPEG(const img::Image& im, int quality, const std::string& exif = "") {
  jpeg_compress_struct c;
  jpeg_error_mgr jerr;
  c.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = im.width;
  c.image_height = im.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  if (!exif.empty()) {
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()),
                      static_cast<unsigned>(exif.size()));
  }
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&im.pix[static_cast<size_t>(c.next_scanline) * im.Stride()]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), len);
  free(buf);
  return out;
}

// A small valid EXIF payload: little-endian TIFF header and one IFD with one ASCII entry.
inline std::string SampleExif() {
  std::string t("Exif\0\0", 6);
  const unsigned char tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0,                  // header, IFD at 8
                                1, 0,                                         // one entry
                                0x0f, 0x01, 2, 0, 6, 0, 0, 0, 26, 0, 0, 0,    // Make, ASCII, 6, at 26
                                0, 0, 0, 0,                                   // no next IFD
                                'q', 'u', 'o', 'r', 'v', 0};
  t.append(reinterpret_cast<const char*>(tiff), sizeof tiff);
  return t;
}

inline std::string EncodePNG(const img::Image& im) {
  auto r = img::PNGImageToBytes(im);
  return r ? *r : std::string();
}

// A single-frame GIF from an RGB picture, with a fixed 3-3-2 bit palette (no dithering).
inline std::string EncodeGIF(const img::Image& im) {
  std::string out;
  auto writeFn = [](GifFileType* g, const GifByteType* data, int n) -> int {
    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), n);
    return n;
  };
  int err = 0;
  GifFileType* g = EGifOpen(&out, writeFn, &err);
  if (!g) return "";
  GifColorType colors[256];
  for (int i = 0; i < 256; ++i) {
    colors[i].Red = static_cast<GifByteType>(((i >> 5) & 7) * 255 / 7);
    colors[i].Green = static_cast<GifByteType>(((i >> 2) & 7) * 255 / 7);
    colors[i].Blue = static_cast<GifByteType>((i & 3) * 255 / 3);
  }
  ColorMapObject* map = GifMakeMapObject(256, colors);
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, im.width, im.height, 8, 0, map);
  EGifPutImageDesc(g, 0, 0, im.width, im.height, false, nullptr);
  std::vector<GifByteType> line(im.width);
  for (int y = 0; y < im.height; ++y) {
    for (int x = 0; x < im.width; ++x) {
      const uint8_t* p = &im.pix[(static_cast<size_t>(y) * im.width + x) * 3];
      line[x] = static_cast<GifByteType>((p[0] >> 5) << 5 | (p[1] >> 5) << 2 | (p[2] >> 6));
    }
    EGifPutLine(g, line.data(), im.width);
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

// A Windows bitmap header followed by pixels; enough for format detection.
inline std::string SampleBMP() {
  std::string b = "BM";
  b.resize(70, '\0');
  return b;
}

}  // namespace quorv::task::testimg
