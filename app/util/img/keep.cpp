// Putting back what the tools drop: JPEG segments, PNG chunks and WebP chunks (libwebpmux), and the
// upright, sRGB input that cwebp gets for a turned or non-RGB picture.
#include "app/util/img/keep.h"

#include <lcms2.h>
#include <webp/mux.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "app/util/epegbinding/jpeg_codec.h"
#include "app/util/fileio.h"
#include "app/util/img/decode.h"
#include "app/util/img/format.h"
#include "app/util/img/icc.h"
#include "app/util/img/orientation.h"
#include "app/util/img/png.h"
#include "app/util/img/strip.h"

namespace quorv::img {
namespace {

constexpr std::string_view kExifHeader("Exif\0\0", 6);
constexpr std::string_view kIccHeader("ICC_PROFILE\0", 12);
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kTypeShort = 3;

bool isWebp(std::string_view b) { return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP"; }
bool isJpeg(std::string_view b) { return b.size() >= 2 && b.substr(0, 2) == "\xff\xd8"; }
bool isPng(std::string_view b) { return b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }

bool isIccSegment(const JPGChunk& c) { return c.Type() == 0xE2 && c.Data().starts_with(kIccHeader); }

std::string_view bareTiff(std::string_view exif) {
  if (exif.starts_with(kExifHeader)) exif.remove_prefix(kExifHeader.size());
  return exif;
}

// The colour space an ICC profile describes; 0 when it cannot be read.
cmsColorSpaceSignature profileSpace(std::string_view profile) {
  if (profile.empty()) return cmsColorSpaceSignature(0);
  cmsHPROFILE p = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  if (p == nullptr) return cmsColorSpaceSignature(0);
  const cmsColorSpaceSignature s = cmsGetColorSpace(p);
  cmsCloseProfile(p);
  return s;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct MuxDeleter {
  void operator()(WebPMux* m) const { WebPMuxDelete(m); }
};

uint16_t get16(const char* p, tiff::ByteOrder o) {
  auto u = [&](int k) { return static_cast<uint16_t>(static_cast<unsigned char>(p[k])); };
  return o == tiff::ByteOrder::LittleEndian ? u(0) | u(1) << 8 : u(0) << 8 | u(1);
}

void put16(char* p, uint16_t v, tiff::ByteOrder o) {
  const char lo = static_cast<char>(v & 0xFF), hi = static_cast<char>(v >> 8);
  p[0] = o == tiff::ByteOrder::LittleEndian ? lo : hi;
  p[1] = o == tiff::ByteOrder::LittleEndian ? hi : lo;
}

// The original JPEG's leading segments, or nullopt when it cannot be read as a JPEG.
std::optional<JPGChunks> jpegSegments(const std::string& path) {
  File f(std::fopen(path.c_str(), "rbe"));
  if (!f) return std::nullopt;
  auto chunks = ParseJPGChunksFromReader(NewFileReader(fileno(f.get())));
  if (!chunks) return std::nullopt;
  // The remainder is never read here, so the file may close when this returns.
  JPGChunks c;
  c.Chunks = std::move(chunks->Chunks);
  return c;
}

Error putBackJpeg(const std::string& original, const std::string& resultPath, std::string bytes) {
  auto from = jpegSegments(original);
  if (!from) return {};
  auto to = ParseJPGChunks(std::move(bytes));
  if (!to) return to.error();
  bool changed = CopyIccSegments(*from, *to);
  JPGChunkPtr exif = from->GetExif();
  if (exif && !to->GetExif()) {
    if (auto app1 = exif->App1()) {
      to->SetFirstApp1(*app1);
      // A thumbnail that cannot be cut stays, as for every JPEG the encoder writes.
      (void)to->StripThumbnail();
      changed = true;
    }
  }
  if (!changed) return {};
  auto out = to->Bytes();
  if (!out) return out.error();
  return util::WriteFile(resultPath, *out);
}

Error putBackPng(const std::string& original, const std::string& resultPath, const std::string& bytes) {
  auto orig = util::ReadFile(original);
  if (!orig || !isPng(*orig)) return {};
  auto out = PNGPutBackChunks(*orig, bytes);
  if (!out) return out.error();
  if (*out == bytes) return {};
  return util::WriteFile(resultPath, *out);
}

Error putBackWebp(const std::string& original, const std::string& resultPath, const std::string& bytes) {
  ImageMeta meta;
  auto cfg = readDecodeConfig(original, &meta);
  if (!cfg) return {};
  // Grey and CMYK profiles were applied to the pixels before encoding (UprightWebpInput).
  const bool icc = profileSpace(meta.icc) == cmsSigRgbData;
  const std::string exif = ExifForUprightPixels(meta.exif);
  if (!icc && exif.empty()) return {};

  const WebPData in{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  std::unique_ptr<WebPMux, MuxDeleter> mux(WebPMuxCreate(&in, 0));
  if (!mux) return Error::New("webp: the result cannot be read");
  // A tool that copied metadata of its own must not leave a second or a stale copy.
  for (const char* fourcc : {"ICCP", "EXIF", "XMP "}) (void)WebPMuxDeleteChunk(mux.get(), fourcc);
  if (icc) {
    const WebPData d{reinterpret_cast<const uint8_t*>(meta.icc.data()), meta.icc.size()};
    if (WebPMuxSetChunk(mux.get(), "ICCP", &d, 0) != WEBP_MUX_OK) return Error::New("webp: cannot add the profile");
  }
  if (!exif.empty()) {
    const WebPData d{reinterpret_cast<const uint8_t*>(exif.data()), exif.size()};
    if (WebPMuxSetChunk(mux.get(), "EXIF", &d, 0) != WEBP_MUX_OK) return Error::New("webp: cannot add the EXIF block");
  }
  WebPData assembled;
  WebPDataInit(&assembled);
  if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) return Error::New("webp: cannot assemble the result");
  std::unique_ptr<WebPData, void (*)(WebPData*)> guard(&assembled, WebPDataClear);
  return util::WriteFile(resultPath,
                         std::string_view(reinterpret_cast<const char*>(assembled.bytes), assembled.size));
}

// Writes the stored picture as a PAM the way `orientation` says it is shown: RGB or RGB_ALPHA, grey
// expanded (cwebp encodes RGB in any case). The turn is done one shown row at a time straight into
// the file, so that a 12-megapixel photo needs no second full-size buffer.
Error writeUprightPam(const Image& im, int orientation, const std::string& path) {
  const bool alpha = im.HasAlpha();
  const int outChannels = alpha ? 4 : 3;
  const int w = im.width, h = im.height, c = im.channels;
  const bool swap = OrientationSwapsSides(orientation);
  const int shownW = swap ? h : w, shownH = swap ? w : h;
  File f(std::fopen(path.c_str(), "wbe"));
  if (!f) return SysError("open", path, errno);
  const std::string header = "P7\nWIDTH " + std::to_string(shownW) + "\nHEIGHT " + std::to_string(shownH) +
                             "\nDEPTH " + std::to_string(outChannels) + "\nMAXVAL 255\nTUPLTYPE " +
                             (alpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
  bool ok = std::fwrite(header.data(), 1, header.size(), f.get()) == header.size();
  std::vector<uint8_t> row(static_cast<size_t>(shownW) * outChannels);
  for (int Y = 0; ok && Y < shownH; ++Y) {
    // The stored pixel of shown pixel (0, Y), and the step to the next one along the shown row.
    int x0, y0, dx, dy;
    switch (orientation) {
      case 2: x0 = w - 1, y0 = Y, dx = -1, dy = 0; break;
      case 3: x0 = w - 1, y0 = h - 1 - Y, dx = -1, dy = 0; break;
      case 4: x0 = 0, y0 = h - 1 - Y, dx = 1, dy = 0; break;
      case 5: x0 = Y, y0 = 0, dx = 0, dy = 1; break;
      case 6: x0 = Y, y0 = h - 1, dx = 0, dy = -1; break;
      case 7: x0 = w - 1 - Y, y0 = h - 1, dx = 0, dy = -1; break;
      case 8: x0 = w - 1 - Y, y0 = 0, dx = 0, dy = 1; break;
      default: x0 = 0, y0 = Y, dx = 1, dy = 0; break;
    }
    const ptrdiff_t step = (static_cast<ptrdiff_t>(dy) * w + dx) * c;
    const uint8_t* src = im.pix.data() + (static_cast<size_t>(y0) * w + x0) * c;
    uint8_t* d = row.data();
    if (c == 3) {
      for (int X = 0; X < shownW; ++X, src += step, d += 3) d[0] = src[0], d[1] = src[1], d[2] = src[2];
    } else if (c == 4) {
      for (int X = 0; X < shownW; ++X, src += step, d += 4) std::memcpy(d, src, 4);
    } else {
      for (int X = 0; X < shownW; ++X, src += step, d += outChannels) {
        d[0] = d[1] = d[2] = src[0];
        if (alpha) d[3] = src[1];
      }
    }
    ok = std::fwrite(row.data(), 1, row.size(), f.get()) == row.size();
  }
  if (!ok || std::fflush(f.get()) != 0) return SysError("write", path, errno);
  return {};
}

}  // namespace

Error PutBackWhatToolsDrop(const std::string& original, const std::string& result) {
  auto bytes = util::ReadFile(result);
  if (!bytes) return bytes.error();
  if (isJpeg(*bytes)) return putBackJpeg(original, result, std::move(*bytes));
  if (isPng(*bytes)) return putBackPng(original, result, *bytes);
  if (isWebp(*bytes)) return putBackWebp(original, result, *bytes);
  return {};
}

Result<std::string> UprightWebpInput(const std::string& in, const std::string& scratch) {
  ImageMeta meta;
  auto cfg = readDecodeConfig(in, &meta);
  // What cannot be read here is for the encoder to refuse with its own words.
  if (!cfg || (cfg->Format != "jpeg" && cfg->Format != "png")) return in;
  const int orientation = ExifOrientation(meta.exif);
  const cmsColorSpaceSignature space = profileSpace(meta.icc);
  const bool cmyk = cfg->ColorModel == "cmyk" || cfg->ColorModel == "ycck";
  const bool otherSpace = space != 0 && space != cmsSigRgbData;
  if (orientation == 1 && !otherSpace && !cmyk) return in;

  Image im;
  if (cmyk) {
    File f(std::fopen(in.c_str(), "rbe"));
    if (!f) return Fail(SysError("open", in, errno));
    auto r = epegbinding::DecodeJpegScaled({.file = f.get(), .bytes = {}}, cfg->Width, cfg->Height,
                                           CmykToSRGB(meta.icc));
    if (!r) return Fail(r.error());
    im.width = r->width;
    im.height = r->height;
    im.channels = r->channels;
    im.pix = std::move(r->pix);
  } else {
    auto decoded = openImage(in);
    if (!decoded) return Fail(decoded.error());
    im = std::move(*decoded);
    if (otherSpace) (void)ConvertToSRGB(im, meta.icc);
  }
  if (Error e = writeUprightPam(im, orientation, scratch)) return Fail(e);
  return scratch;
}

bool CopyIccSegments(const JPGChunks& from, JPGChunks& to) {
  for (const auto& c : to.Chunks) {
    if (isIccSegment(*c)) return false;
  }
  std::vector<JPGChunkPtr> icc;
  for (const auto& c : from.Chunks) {
    if (isIccSegment(*c)) icc.push_back(std::make_shared<JPGChunk>(*c));
  }
  if (icc.empty()) return false;
  // Behind SOI and the APPn segments that follow it (JFIF, EXIF), where decoders look for them.
  size_t at = to.Chunks.empty() ? 0 : 1;
  while (at < to.Chunks.size() && (to.Chunks[at]->Type() & 0xF0) == 0xE0) ++at;
  to.Chunks.insert(to.Chunks.begin() + static_cast<std::ptrdiff_t>(at), icc.begin(), icc.end());
  return true;
}

bool SetExifOrientation(std::span<char> block, int orientation) {
  auto t = parseTiff(block);
  if (!t || t->Ifds.empty()) return false;
  const IFD& ifd0 = t->Ifds.front();
  for (uint16_t i = 0; i < ifd0.TagCount; ++i) {
    const size_t at = 2 + 12 * static_cast<size_t>(i);
    if (at + 12 > ifd0.raw.size()) return false;
    char* entry = ifd0.raw.data() + at;
    if (get16(entry, t->Order) != kOrientationTag) continue;
    if (get16(entry + 2, t->Order) != kTypeShort) return false;
    put16(entry + 8, static_cast<uint16_t>(orientation), t->Order);
    return true;
  }
  return false;
}

std::string ExifForUprightPixels(std::string_view exif) {
  const std::string_view tiffBlock = bareTiff(exif);
  if (tiffBlock.size() < 8) return {};
  // The thumbnail cut goes through the JPEG segment code, which works on an EXIF APP1 segment.
  JPGChunks segment;
  auto c = std::make_shared<JPGChunk>();
  c->mark = "\xff\xe1";
  c->data = std::string(kExifHeader) + std::string(tiffBlock);
  segment.Chunks.push_back(c);
  if (segment.StripThumbnail()) return {};
  std::string out = c->data.substr(kExifHeader.size());
  if (!parseTiff(std::span<char>(out))) return {};
  (void)SetExifOrientation(std::span<char>(out), 1);
  return out;
}

}  // namespace quorv::img
