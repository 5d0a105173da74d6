// Test images made in memory: JPEG (libjpeg), PNG (libspng, including palette and header-only
// files), GIF (giflib, several frames, interlace, transparency). For tests and benchmarks only.
#pragma once

#include <gif_lib.h>
#include <spng.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/util/epegbinding/jpeg_codec.h"
#include "app/util/img/image.h"

namespace quorv::img::testimages {

using RGB = std::array<uint8_t, 3>;

// An image filled by f(x, y) -> RGB (or grey: the first value) for 1, 3 or 4 channels; alpha 255.
inline Image Fill(int w, int h, int channels, const std::function<RGB(int, int)>& f) {
  Image im;
  im.width = w, im.height = h, im.channels = channels;
  // The size is widened to size_t before the multiplication, so large w × h × channels products
  // are not computed in int.
  im.pix.resize(static_cast<size_t>(w) * h * channels);
  uint8_t* p = im.pix.data();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      RGB c = f(x, y);
      if (channels == 1) {
        *p++ = c[0];
        continue;
      }
      *p++ = c[0], *p++ = c[1], *p++ = c[2];
      if (channels == 4) *p++ = 255;
    }
  }
  return im;
}

inline Image Solid(int w, int h, RGB c, int channels = 3) {
  return Fill(w, h, channels, [c](int, int) { return c; });
}

// The Image's fields become the encoder's raster; an encoder failure throws with the encoder's own
// text, so a test stops there instead of going on with empty bytes.
inline std::string JPEG(const Image& im, int quality = 90) {
  epegbinding::Raster r{im.width, im.height, im.channels, im.pix};
  auto b = epegbinding::EncodeJpeg(r, quality);
  if (!b) throw std::runtime_error(b.error().Text());
  return *b;
}

struct PNGOptions {
  bool interlace = false;
  // Palette image: indices in pix (1 channel), with these colours and, when not empty, tRNS alphas.
  std::vector<RGB> palette = {};
  std::vector<uint8_t> paletteAlpha = {};
  // When not empty: an iCCP chunk with this profile (compressed by the encoder) and an eXIf chunk
  // with this TIFF block.
  std::string iccProfile = {};
  std::string exif = {};
};

inline std::string PNG(const Image& im, const PNGOptions& o = {}) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(im.width);
  ihdr.height = static_cast<uint32_t>(im.height);
  ihdr.bit_depth = 8;
  ihdr.interlace_method = o.interlace ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  // Indexed by channel count: 1 grey, 2 grey with alpha, 3 RGB, 4 RGBA; entry 0 is never used. A
  // non-empty palette overrides this, and pix then holds one index byte per pixel.
  static constexpr uint8_t kType[5] = {0, SPNG_COLOR_TYPE_GRAYSCALE, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                       SPNG_COLOR_TYPE_TRUECOLOR, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
  ihdr.color_type = o.palette.empty() ? kType[im.channels] : static_cast<uint8_t>(SPNG_COLOR_TYPE_INDEXED);
  // Each later step runs only while rc is still 0, so the first failure skips the rest and is
  // thrown at the end, after the context has been freed.
  int rc = spng_set_ihdr(ctx, &ihdr);
  if (rc == 0 && !o.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<uint32_t>(o.palette.size());
    for (size_t i = 0; i < o.palette.size(); ++i) {
      // Every PLTE entry gets alpha 255; per-index transparency is carried only by the tRNS chunk
      // set below.
      plte.entries[i] = {o.palette[i][0], o.palette[i][1], o.palette[i][2], 255};
    }
    rc = spng_set_plte(ctx, &plte);
    if (rc == 0 && !o.paletteAlpha.empty()) {
      spng_trns trns{};
      trns.n_type3_entries = static_cast<uint32_t>(o.paletteAlpha.size());
      for (size_t i = 0; i < o.paletteAlpha.size(); ++i) trns.type3_alpha[i] = o.paletteAlpha[i];
      rc = spng_set_trns(ctx, &trns);
    }
  }
  if (rc == 0 && !o.iccProfile.empty()) {
    spng_iccp iccp{};
    std::snprintf(iccp.profile_name, sizeof iccp.profile_name, "test profile");
    iccp.profile_len = o.iccProfile.size();
    // The profile and EXIF bytes are pointed to, not copied here; o is a reference that outlives
    // the context, which is freed before return.
    iccp.profile = const_cast<char*>(o.iccProfile.data());
    rc = spng_set_iccp(ctx, &iccp);
  }
  if (rc == 0 && !o.exif.empty()) {
    spng_exif exif{};
    exif.length = o.exif.size();
    exif.data = const_cast<char*>(o.exif.data());
    rc = spng_set_exif(ctx, &exif);
  }
  // SPNG_ENCODE_FINALIZE makes the buffer hold the complete file, so spng_get_png_buffer below can
  // hand it over.
  if (rc == 0) rc = spng_encode_image(ctx, im.pix.data(), im.pix.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::string out;
  if (rc == 0) {
    size_t len = 0;
    int err = 0;
    // The caller owns the returned buffer, hence the free; err replaces rc so a failure to get the
    // buffer is thrown too.
    void* buf = spng_get_png_buffer(ctx, &len, &err);
    if (buf != nullptr) out.assign(static_cast<const char*>(buf), len);
    std::free(buf);
    rc = err;
  }
  spng_ctx_free(ctx);
  if (rc != 0) throw std::runtime_error(std::string("png encode: ") + spng_strerror(rc));
  return out;
}

inline uint32_t CRC32(std::string_view data) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : data) {
    c ^= b;
    // 0u - (c & 1) is all ones when the low bit is set and 0 otherwise, so the reflected
    // polynomial is xored in without a branch. For empty data c stays 0xffffffff and the result is
    // 0.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Signature and IHDR only: enough for a header read, nothing to decode.
inline std::string PNGHeaderOnly(uint32_t w, uint32_t h) {
  // PNG lengths and sizes are big-endian, most significant byte first.
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The chunk's length field is 13, the data only, but the CRC covers the type as well, so body
  // starts with "IHDR". The five bytes are bit depth 8, colour type 2 (truecolour), then
  // compression, filter and interlace 0.
  std::string body = "IHDR" + be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + body + be32(CRC32(body));
}

struct GIFFrame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> index;  // width * height palette indices, rows top to bottom
  int transparent = -1;
  bool interlace = false;
  int delay = 10;  // hundredths of a second; below 0, no graphic control extension
};

// A GIF89a with a global palette (padded to a power of two) and the given frames.
inline std::string GIF(int screenW, int screenH, std::vector<RGB> palette, const std::vector<GIFFrame>& frames) {
  // A GIF colour table holds a power of two entries, at least 2; for example 5 colours become 8,
  // the extra 3 black.
  int count = 2;
  while (count < static_cast<int>(palette.size())) count *= 2;
  palette.resize(count, RGB{0, 0, 0});
  std::vector<GifColorType> colors;
  for (const RGB& c : palette) colors.push_back({c[0], c[1], c[2]});
  ColorMapObject* cm = GifMakeMapObject(count, colors.data());

  std::string out;
  // Each write appends to the string passed to EGifOpen as user data, and returns n so that giflib
  // sees every byte as written.
  auto write = [](GifFileType* g, const GifByteType* b, int n) {
    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(b), n);
    return n;
  };
  int err = 0;
  GifFileType* g = EGifOpen(&out, write, &err);
  // GIF89 is needed for the graphic control extensions written per frame.
  EGifSetGifVersion(g, true);
  bool ok = EGifPutScreenDesc(g, screenW, screenH, 8, 0, cm) != GIF_ERROR;
  for (const GIFFrame& f : frames) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.DelayTime = f.delay;
    gcb.TransparentColor = f.transparent;
    GifByteType ext[4];
    // The extension is always built but written only when delay is 0 or more.
    size_t n = EGifGCBToExtension(&gcb, ext);
    if (f.delay >= 0) ok = ok && EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext) != GIF_ERROR;
    ok = ok && EGifPutImageDesc(g, f.left, f.top, f.width, f.height, f.interlace, nullptr) != GIF_ERROR;
    std::vector<int> rows;
    if (f.interlace) {
      for (int start : {0, 4, 2, 1}) {
        // Interlaced rows go in GIF pass order, step 8 from 0, step 8 from 4, step 4 from 2, step
        // 2 from 1; for height 10 this gives 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
        for (int y = start; y < f.height; y += (start == 0 || start == 4) ? 8 : start * 2) rows.push_back(y);
      }
    } else {
      for (int y = 0; y < f.height; ++y) rows.push_back(y);
    }
    for (int y : rows) {
      auto* line = const_cast<GifPixelType*>(f.index.data() + static_cast<size_t>(y) * f.width);
      ok = ok && EGifPutLine(g, line, f.width) != GIF_ERROR;
    }
  }
  // The close is evaluated before ok, so the file is closed and freed even after an earlier
  // failure.
  ok = EGifCloseFile(g, &err) != GIF_ERROR && ok;
  GifFreeMapObject(cm);
  if (!ok) throw std::runtime_error("gif encode failed");
  return out;
}

// Every pixel is the one index; the other fields keep their defaults, so there is no transparency
// or interlace, and the delay is 10.
inline GIFFrame Frame(int left, int top, int w, int h, uint8_t index) {
  return GIFFrame{left, top, w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h, index)};
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  // Checked after writing, so a failure to open or to write both throw.
  if (!f) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, not an exception.
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace quorv::img::testimages
