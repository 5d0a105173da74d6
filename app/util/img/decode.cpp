// Format sniffing and the JPEG, PNG and GIF decoders; HEIC/AVIF and WebP have files of their own. Every library return code is checked; libjpeg's
// fatal errors are caught inside app/util/epegbinding/jpeg_codec.
#include "app/util/img/decode.h"

#include <gif_lib.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/util/epegbinding/jpeg_codec.h"
#include "app/util/img/heif_decode.h"
#include "app/util/img/png.h"
#include "app/util/img/webp_decode.h"

namespace quorv::img {
namespace {

// Ancillary chunks (ICC profiles, text) are held in memory by libspng; a file may not make it
// allocate more than this for them. Image data is streamed and not subject to these limits.
constexpr size_t kPNGChunkSizeLimit = 64u << 20;
constexpr size_t kPNGChunkCacheLimit = 128u << 20;

const Error errorUnknownFormat = Error::New("image: unknown format");

enum class Kind { Unknown, JPEG, PNG, GIF, HEIC, AVIF, WebP };

// The signatures the decoders are registered under (as opposed to DetectBytesFormat, which also
// names BMP and looks at fewer bytes).
Kind sniff(std::string_view b) {
  if (b.size() >= 2 && b.substr(0, 2) == "\xff\xd8") return Kind::JPEG;
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Kind::PNG;
  if (b.size() >= 6 && b.substr(0, 4) == "GIF8" && b[5] == 'a') return Kind::GIF;
  const std::string named = DetectBytesFormat(b);
  if (named == "heic") return Kind::HEIC;
  if (named == "avif") return Kind::AVIF;
  if (named == "webp") return Kind::WebP;
  return Kind::Unknown;
}

// Where the compressed bytes come from: an open file (read from its current position) or memory.
struct Source {
  FILE* file = nullptr;
  std::string_view bytes;

  epegbinding::JpegSource Jpeg() const { return {.file = file, .bytes = bytes}; }
};

Result<Kind> sniffSource(const Source& src) {
  if (src.file == nullptr) return sniff(src.bytes);
  std::string head(formatHeadMinBytes, '\0');
  size_t n = std::fread(head.data(), 1, head.size(), src.file);
  if (const size_t more = FormatHeadSize(std::string_view(head.data(), n)); n == head.size() && more > n) {
    head.resize(more);
    n += std::fread(head.data() + n, 1, more - n, src.file);
  }
  head.resize(n);
  if (std::fseek(src.file, 0, SEEK_SET) != 0) return Fail(Error::New("image: cannot rewind the file"));
  return sniff(head);
}

Error outOfMemory(const char* codec, int w, int h) {
  return Error::New(std::string(codec) + ": not enough memory for a " + std::to_string(w) + "x" + std::to_string(h) +
                    " image");
}

// ---- JPEG ----

Image fromRaster(epegbinding::Raster&& r) {
  Image im;
  im.width = r.width;
  im.height = r.height;
  im.channels = r.channels;
  im.pix = std::move(r.pix);
  return im;
}

Result<DecodeConfig> configJPEG(const Source& src, ImageMeta* meta) {
  auto h = epegbinding::ReadJpegHeader(src.Jpeg(), meta != nullptr);
  if (!h) return Fail(h.error());
  if (meta != nullptr) {
    meta->exif = std::move(h->exif);
    meta->icc = std::move(h->icc);
  }
  return DecodeConfig{.Width = h->width, .Height = h->height, .ColorModel = h->colorModel, .Format = "jpeg"};
}

Result<Image> decodeJPEG(const Source& src, ImageMeta* meta) {
  // The header (and the markers, for meta) is read in a pass of its own, so that a size bomb is
  // refused before its pixels are allocated; the decode then starts again from the top.
  auto cfg = configJPEG(src, meta);
  if (!cfg) return Fail(cfg.error());
  if (Error e = CheckDecodeSize("jpeg", cfg->Width, cfg->Height)) return Fail(e);
  if (src.file != nullptr && std::fseek(src.file, 0, SEEK_SET) != 0) {
    return Fail(Error::New("image: cannot rewind the file"));
  }
  auto r = epegbinding::DecodeJpeg(src.Jpeg());
  if (!r) return Fail(r.error());
  return fromRaster(std::move(*r));
}

// ---- PNG ----

struct SpngFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngFree>;

Error pngError(int rc) { return Error::New(std::string("png: ") + spng_strerror(rc)); }

// A decoder context positioned after the header.
Result<SpngCtx> pngOpen(const Source& src, spng_ihdr* ihdr) {
  SpngCtx ctx(spng_ctx_new(0));
  if (!ctx) return Fail(Error::New("png: cannot create a decoder"));
  int rc = spng_set_chunk_limits(ctx.get(), kPNGChunkSizeLimit, kPNGChunkCacheLimit);
  if (rc == 0) {
    rc = src.file != nullptr ? spng_set_png_file(ctx.get(), src.file)
                             : spng_set_png_buffer(ctx.get(), src.bytes.data(), src.bytes.size());
  }
  if (rc == 0) rc = spng_get_ihdr(ctx.get(), ihdr);
  if (rc != 0) return Fail(pngError(rc));
  return ctx;
}

std::string pngColorModel(const spng_ihdr& h) {
  const char* base = "unknown";
  switch (h.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: base = "gray"; break;
    case SPNG_COLOR_TYPE_TRUECOLOR: base = "rgb"; break;
    case SPNG_COLOR_TYPE_INDEXED: base = "paletted"; break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: base = "gray+alpha"; break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: base = "rgba"; break;
  }
  return h.bit_depth == 16 ? std::string(base) + "16" : std::string(base);
}

// The ICC profile (libspng inflates iCCP) and the eXIf block, as far as the decoder has read the
// file. A chunk that is missing or cannot be read leaves its field empty.
void pngMeta(spng_ctx* ctx, ImageMeta* meta) {
  if (meta == nullptr) return;
  spng_iccp iccp{};
  if (spng_get_iccp(ctx, &iccp) == 0 && iccp.profile != nullptr) meta->icc.assign(iccp.profile, iccp.profile_len);
  spng_exif exif{};
  if (spng_get_exif(ctx, &exif) == 0 && exif.data != nullptr) meta->exif.assign(exif.data, exif.length);
  // Without an eXIf chunk, the EXIF may be in a text chunk as ImageMagick and exiv2 write it.
  uint32_t n = 0;
  if (!meta->exif.empty() || spng_get_text(ctx, nullptr, &n) != 0 || n == 0) return;
  std::vector<spng_text> texts(n);
  if (spng_get_text(ctx, texts.data(), &n) != 0) return;
  for (const spng_text& t : texts) {
    const std::string_view key(t.keyword);
    if (t.text == nullptr || (key != "Raw profile type exif" && key != "Raw profile type APP1")) continue;
    meta->exif = PNGRawProfileExif(std::string_view(t.text, t.length));
    if (!meta->exif.empty()) return;
  }
}

// Reads n bytes at offset of the source (fewer at its end); a file's position is its own business.
std::string readAt(const Source& src, uint64_t offset, size_t n) {
  if (src.file == nullptr) {
    if (offset >= src.bytes.size()) return {};
    return std::string(src.bytes.substr(offset, n));
  }
  std::string out(n, '\0');
  if (fseeko(src.file, static_cast<off_t>(offset), SEEK_SET) != 0) return {};
  out.resize(std::fread(out.data(), 1, n, src.file));
  return out;
}

// zlib data inflated, up to a limit; empty when it does not inflate.
std::string inflated(std::string_view z, size_t limit) {
  z_stream st{};
  if (inflateInit(&st) != Z_OK) return {};
  std::string out;
  st.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  st.avail_in = static_cast<uInt>(z.size());
  int rc = Z_OK;
  while (rc == Z_OK && out.size() < limit) {
    const size_t at = out.size();
    out.resize(std::min(limit, at + 65536));
    st.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    st.avail_out = static_cast<uInt>(out.size() - at);
    rc = inflate(&st, Z_NO_FLUSH);
    out.resize(out.size() - st.avail_out);
  }
  inflateEnd(&st);
  return rc == Z_STREAM_END ? out : std::string();
}

// The EXIF of the chunks behind the image data, which a header read by libspng does not reach:
// an eXIf chunk, or a raw profile in a text chunk. Only the chunk headers are read on the way.
std::string exifBehindData(const Source& src) {
  bool behind = false;
  for (uint64_t pos = 8;;) {
    const std::string head = readAt(src, pos, 8);
    if (head.size() < 8) return {};
    const uint32_t len = static_cast<uint32_t>(static_cast<unsigned char>(head[0])) << 24 |
                         static_cast<uint32_t>(static_cast<unsigned char>(head[1])) << 16 |
                         static_cast<uint32_t>(static_cast<unsigned char>(head[2])) << 8 |
                         static_cast<uint32_t>(static_cast<unsigned char>(head[3]));
    const std::string_view type = std::string_view(head).substr(4, 4);
    if (type == "IEND" || len > kPNGChunkSizeLimit) return {};
    if (type == "IDAT") behind = true;
    const bool text = type == "tEXt" || type == "zTXt" || type == "iTXt";
    if (behind && (type == "eXIf" || text)) {
      const std::string data = readAt(src, pos + 8, len);
      if (data.size() < len) return {};
      if (type == "eXIf") return data;
      const size_t nul = data.find('\0');
      const std::string_view key = std::string_view(data).substr(0, nul);
      if (nul != std::string::npos && (key == "Raw profile type exif" || key == "Raw profile type APP1")) {
        std::string value;
        if (type == "tEXt") {
          value = data.substr(nul + 1);
        } else if (type == "zTXt") {
          value = inflated(std::string_view(data).substr(std::min(data.size(), nul + 2)), kPNGChunkSizeLimit);
        } else if (nul + 3 <= data.size()) {
          // iTXt: compression flag and method, then a language tag and a translated keyword.
          const bool compressed = data[nul + 1] != 0;
          size_t at = data.find('\0', nul + 3);
          if (at != std::string::npos) at = data.find('\0', at + 1);
          if (at != std::string::npos) {
            const std::string_view rest = std::string_view(data).substr(at + 1);
            value = compressed ? inflated(rest, kPNGChunkSizeLimit) : std::string(rest);
          }
        }
        if (std::string exif = PNGRawProfileExif(value); !exif.empty()) return exif;
      }
    }
    pos += uint64_t{len} + 12;
  }
}

Result<DecodeConfig> configPNG(const Source& src, ImageMeta* meta) {
  const off_t start = src.file != nullptr ? ftello(src.file) : 0;
  spng_ihdr ihdr{};
  auto ctx = pngOpen(src, &ihdr);
  if (!ctx) return Fail(ctx.error());
  pngMeta(ctx->get(), meta);
  if (meta != nullptr && meta->exif.empty()) {
    meta->exif = exifBehindData(src);
    if (src.file != nullptr) (void)fseeko(src.file, start, SEEK_SET);
  }
  return DecodeConfig{.Width = static_cast<int>(ihdr.width),
                      .Height = static_cast<int>(ihdr.height),
                      .ColorModel = pngColorModel(ihdr),
                      .Format = "png"};
}

Result<Image> decodePNG(const Source& src, ImageMeta* meta) {
  spng_ihdr ihdr{};
  auto ctx = pngOpen(src, &ihdr);
  if (!ctx) return Fail(ctx.error());
  if (Error e = CheckDecodeSize("png", ihdr.width, ihdr.height)) return Fail(e);

  bool hasTrns = false;
  spng_trns trns{};
  if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE || ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR ||
      ihdr.color_type == SPNG_COLOR_TYPE_INDEXED) {
    int rc = spng_get_trns(ctx->get(), &trns);
    if (rc != 0 && rc != SPNG_ECHUNKAVAIL) return Fail(pngError(rc));
    hasTrns = rc == 0;
  }
  int channels = 0;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: channels = hasTrns ? 2 : 1; break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: channels = 2; break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: channels = 4; break;
    default: channels = hasTrns ? 4 : 3; break;  // truecolour, indexed
  }

  // Opaque colour images decode straight to RGB8. Every other flavour goes through RGBA8 (libspng
  // expands palettes, scales 16-bit samples and applies tRNS), and the unused channels are then
  // squeezed out in place.
  const int fmt = channels == 3 ? SPNG_FMT_RGB8 : SPNG_FMT_RGBA8;
  const size_t decodedChannels = channels == 3 ? 3 : 4;
  size_t len = 0;
  int rc = spng_decoded_image_size(ctx->get(), fmt, &len);
  if (rc != 0) return Fail(pngError(rc));
  Image im;
  im.width = static_cast<int>(ihdr.width);
  im.height = static_cast<int>(ihdr.height);
  im.channels = channels;
  try {
    im.pix.resize(len);
  } catch (const std::bad_alloc&) {
    return Fail(outOfMemory("png", im.width, im.height));
  }
  rc = spng_decode_image(ctx->get(), im.pix.data(), len, fmt, SPNG_DECODE_TRNS);
  if (rc != 0) return Fail(pngError(rc));
  if (meta != nullptr) {
    // eXIf may also stand after the image data; a fault in those last chunks costs only them.
    (void)spng_decode_chunks(ctx->get());
    pngMeta(ctx->get(), meta);
  }

  // A transparent colour beyond the bit depth (a 1-bit picture's tRNS of 255) matches no sample
  // for libspng; libpng, and so the browsers, keep its low bits, and that colour is transparent.
  if (hasTrns && ihdr.bit_depth <= 8 && ihdr.color_type != SPNG_COLOR_TYPE_INDEXED) {
    const unsigned top = (1u << ihdr.bit_depth) - 1;
    const bool grey = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE;
    const uint16_t key[3] = {grey ? trns.gray : trns.red, grey ? trns.gray : trns.green, grey ? trns.gray : trns.blue};
    if (key[0] > top || key[1] > top || key[2] > top) {
      uint8_t want[3];
      for (int c = 0; c < 3; ++c) want[c] = static_cast<uint8_t>((key[c] & top) * 255 / top);
      for (size_t i = 0; i + 3 < len; i += 4) {
        if (im.pix[i] == want[0] && im.pix[i + 1] == want[1] && im.pix[i + 2] == want[2]) im.pix[i + 3] = 0;
      }
    }
  }

  if (channels == 1 || channels == 2) {
    static constexpr int kPick[3][2] = {{}, {0}, {0, 3}};
    const size_t pixels = len / decodedChannels;
    uint8_t* p = im.pix.data();
    for (size_t i = 0; i < pixels; ++i) {  // the write position never passes the read position
      for (int c = 0; c < channels; ++c) p[i * channels + c] = p[i * 4 + kPick[channels][c]];
    }
    im.pix.resize(pixels * channels);
  }
  return im;
}

// ---- GIF ----

struct GifInput {
  FILE* file = nullptr;
  const uint8_t* p = nullptr;
  size_t left = 0;
};

int gifRead(GifFileType* g, GifByteType* buf, int n) {
  auto* in = static_cast<GifInput*>(g->UserData);
  if (n <= 0) return 0;
  if (in->file != nullptr) return static_cast<int>(std::fread(buf, 1, static_cast<size_t>(n), in->file));
  size_t k = std::min(in->left, static_cast<size_t>(n));
  if (k > 0) std::memcpy(buf, in->p, k);
  in->p += k;
  in->left -= k;
  return static_cast<int>(k);
}

struct GifClose {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifClose>;

Error gifError(int code) {
  const char* s = GifErrorString(code);
  return Error::New(std::string("gif: ") + (s != nullptr ? s : "error " + std::to_string(code)));
}

GifInput gifInput(const Source& src) {
  return GifInput{.file = src.file,
                  .p = reinterpret_cast<const uint8_t*>(src.bytes.data()),
                  .left = src.bytes.size()};
}

Result<DecodeConfig> configGIF(const Source& src) {
  GifInput in = gifInput(src);
  int err = 0;
  GifPtr g(DGifOpen(&in, gifRead, &err));
  if (!g) return Fail(gifError(err));
  return DecodeConfig{.Width = g->SWidth, .Height = g->SHeight, .ColorModel = "paletted", .Format = "gif"};
}

// Reads records up to the first image descriptor, keeping the transparent index of the graphic
// control extension that precedes it. Nothing after the first frame is read.
Result<Image> decodeGIF(const Source& src) {
  GifInput in = gifInput(src);
  int err = 0;
  GifPtr g(DGifOpen(&in, gifRead, &err));
  if (!g) return Fail(gifError(err));
  // The frame lies inside the screen, and a score puts the frame on a canvas of the screen's size.
  if (Error e = CheckDecodeSize("gif", g->SWidth, g->SHeight)) return Fail(e);

  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType rt = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(g.get(), &rt) == GIF_ERROR) return Fail(gifError(g->Error));
    if (rt == IMAGE_DESC_RECORD_TYPE) break;
    if (rt == TERMINATE_RECORD_TYPE) return Fail(Error::New("gif: no image"));
    if (rt != EXTENSION_RECORD_TYPE) return Fail(Error::New("gif: unexpected record"));
    int code = 0;
    GifByteType* ext = nullptr;
    if (DGifGetExtension(g.get(), &code, &ext) == GIF_ERROR) return Fail(gifError(g->Error));
    // ext[0] is the block length: flags, delay (2 bytes), transparent index.
    if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
      transparent = (ext[1] & 0x01) != 0 ? ext[4] : NO_TRANSPARENT_COLOR;
    }
    while (ext != nullptr) {
      if (DGifGetExtensionNext(g.get(), &ext) == GIF_ERROR) return Fail(gifError(g->Error));
    }
  }
  if (DGifGetImageDesc(g.get()) == GIF_ERROR) return Fail(gifError(g->Error));

  const GifImageDesc& d = g->Image;
  if (d.Width <= 0 || d.Height <= 0) return Fail(Error::New("gif: empty frame"));
  if (d.Left < 0 || d.Top < 0 || d.Left + d.Width > g->SWidth || d.Top + d.Height > g->SHeight) {
    return Fail(Error::New("gif: frame bounds larger than image bounds"));
  }
  const ColorMapObject* cm = d.ColorMap != nullptr ? d.ColorMap : g->SColorMap;
  if (cm == nullptr || cm->Colors == nullptr) return Fail(Error::New("gif: no color table"));

  Image im;
  im.minX = d.Left;
  im.minY = d.Top;
  im.width = d.Width;
  im.height = d.Height;
  im.channels = transparent != NO_TRANSPARENT_COLOR ? 4 : 3;
  std::vector<GifPixelType> line;
  try {
    im.pix.resize(im.Stride() * im.height);
    line.resize(static_cast<size_t>(d.Width));
  } catch (const std::bad_alloc&) {
    return Fail(outOfMemory("gif", im.width, im.height));
  }

  auto putRow = [&](int y) {
    uint8_t* out = im.pix.data() + im.Stride() * y;
    for (int x = 0; x < im.width; ++x, out += im.channels) {
      int idx = line[x];
      if (idx == transparent) {
        std::memset(out, 0, im.channels);
        continue;
      }
      GifColorType c{0, 0, 0};  // an index past the table shows black
      if (idx < cm->ColorCount) c = cm->Colors[idx];
      out[0] = c.Red, out[1] = c.Green, out[2] = c.Blue;
      if (im.channels == 4) out[3] = 255;
    }
  };
  auto readRow = [&](int y) -> bool {
    if (DGifGetLine(g.get(), line.data(), d.Width) == GIF_ERROR) return false;
    putRow(y);
    return true;
  };
  if (d.Interlace) {
    static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = kStart[pass]; y < im.height; y += kStep[pass]) {
        if (!readRow(y)) return Fail(gifError(g->Error));
      }
    }
  } else {
    for (int y = 0; y < im.height; ++y) {
      if (!readRow(y)) return Fail(gifError(g->Error));
    }
  }
  return im;
}

Result<DecodeConfig> configOf(const Source& src, ImageMeta* meta) {
  auto kind = sniffSource(src);
  if (!kind) return Fail(kind.error());
  switch (*kind) {
    case Kind::JPEG: return configJPEG(src, meta);
    case Kind::PNG: return configPNG(src, meta);
    case Kind::GIF: return configGIF(src);
    case Kind::HEIC: return DecodeHeifConfig(src.file, src.bytes, "heic", meta);
    case Kind::AVIF: return DecodeHeifConfig(src.file, src.bytes, "avif", meta);
    case Kind::WebP: return DecodeWebpConfig(src.file, src.bytes, meta);
    case Kind::Unknown: break;
  }
  return Fail(errorUnknownFormat);
}

Result<Image> imageOfKind(const Source& src, ImageMeta* meta) {
  auto kind = sniffSource(src);
  if (!kind) return Fail(kind.error());
  switch (*kind) {
    case Kind::JPEG: return decodeJPEG(src, meta);
    case Kind::PNG: return decodePNG(src, meta);
    case Kind::GIF: return decodeGIF(src);
    case Kind::HEIC:
    case Kind::AVIF: return DecodeHeif(src.file, src.bytes, meta);
    case Kind::WebP: return DecodeWebp(src.file, src.bytes, meta);
    case Kind::Unknown: break;
  }
  return Fail(errorUnknownFormat);
}

// An allocation the decoders do not check themselves (inside a library, a metadata copy) fails
// the decode rather than the process.
Result<Image> imageOf(const Source& src, ImageMeta* meta) {
  try {
    return imageOfKind(src, meta);
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory("decode"));
  }
}

}  // namespace

Result<DecodeConfig> decodeConfigFile(FILE* f, ImageMeta* meta) {
  return configOf(Source{.file = f, .bytes = {}}, meta);
}

Result<Image> decodeFile(FILE* f, ImageMeta* meta) { return imageOf(Source{.file = f, .bytes = {}}, meta); }

Result<DecodeConfig> DecodeConfigBytes(std::string_view bytes, ImageMeta* meta) {
  return configOf(Source{.file = nullptr, .bytes = bytes}, meta);
}

Result<Image> DecodeBytes(std::string_view bytes, ImageMeta* meta) {
  return imageOf(Source{.file = nullptr, .bytes = bytes}, meta);
}

}  // namespace quorv::img
