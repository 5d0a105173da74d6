// PNG chunk walk and libspng-based encoding into memory.
#include "app/util/img/png.h"

#include <spng.h>

#include <memory>
#include <vector>

#include "app/util/files.h"

namespace quorv::img {
namespace {

const Error errLen = Error::New("LEN ERROR");

const std::vector<std::string> colorProfileFields = {"sRGB", "gAMA", "iCCP"};

// cICP, mDCV and cLLI describe an HDR or wide-gamut picture's colours; without them it shows as sRGB.
const std::vector<std::string> keptChunkTypes = {"iCCP", "sRGB", "gAMA", "cHRM", "cICP", "mDCV", "cLLI",
                                                 "tEXt", "zTXt", "iTXt", "eXIf"};

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);

const Error errorPNGResult = Error::New("png: the result's chunks cannot be read");

constexpr size_t kChunkFraming = 12;  // length, type and CRC

uint32_t readBE32(std::string_view b) {
  auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(b[k])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

int appendToString(spng_ctx*, void* user, void* src, size_t length) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(src), length);
  return 0;
}

Error spngError(int code) { return Error::New(spng_strerror(code)); }

}  // namespace

uint32_t PNGChunk::Length() const { return static_cast<uint32_t>(data.size()); }

std::string PNGChunk::TypeName() const { return std::string(typ); }

Result<PNGChunk> ParsePNGChunk(std::string_view buf) {
  // A buffer too short for the length field itself cannot hold the chunk either.
  if (buf.size() < kChunkFraming) return Fail(errLen);
  const uint64_t len = readBE32(buf);
  if (buf.size() - kChunkFraming < len) return Fail(errLen);
  PNGChunk c;
  c.dataLength = buf.substr(0, 4);
  c.typ = buf.substr(4, 4);
  c.data = buf.substr(8, len);
  c.crc = buf.substr(8 + len, 4);
  return c;
}

bool PNGExistColorProfile(std::string_view fileBytes) {
  // Every chunk is stepped over until a colour chunk turns up, whatever its type: these chunks
  // belong before the first IDAT, but bytes after IEND are read as chunks too.
  size_t pos = 8;
  while (fileBytes.size() > 0 && pos < fileBytes.size() - 1) {
    auto chunk = ParsePNGChunk(fileBytes.substr(pos));
    if (!chunk) return false;
    if (util::StringInSlice(chunk->typ, colorProfileFields)) return true;
    pos += chunk->Length() + kChunkFraming;
  }
  return false;
}

uint32_t PNGGamma(std::string_view fileBytes) {
  for (size_t pos = kSignature.size(); pos + kChunkFraming <= fileBytes.size();) {
    auto chunk = ParsePNGChunk(fileBytes.substr(pos));
    if (!chunk || chunk->typ == "IDAT") return 0;
    if (chunk->typ == "gAMA") return chunk->Length() == 4 ? readBE32(chunk->data) : 0;
    pos += chunk->Length() + kChunkFraming;
  }
  return 0;
}

bool PNGHasChunkBeforeData(std::string_view fileBytes, std::string_view type) {
  for (size_t pos = kSignature.size(); pos + kChunkFraming <= fileBytes.size();) {
    auto chunk = ParsePNGChunk(fileBytes.substr(pos));
    if (!chunk || chunk->typ == "IDAT") return false;
    if (chunk->typ == type) return true;
    pos += chunk->Length() + kChunkFraming;
  }
  return false;
}

std::string PNGWithoutChunks(std::string_view fileBytes, std::string_view type) {
  if (!fileBytes.starts_with(kSignature)) return std::string(fileBytes);
  std::string out(kSignature);
  size_t pos = kSignature.size();
  while (pos < fileBytes.size()) {
    auto chunk = ParsePNGChunk(fileBytes.substr(pos));
    if (!chunk) return std::string(fileBytes);
    const size_t size = chunk->Length() + kChunkFraming;
    if (chunk->typ != type) out.append(fileBytes.substr(pos, size));
    pos += size;
    if (chunk->typ == "IEND") break;
  }
  // Whatever follows IEND stays as it was.
  out.append(fileBytes.substr(pos));
  return out;
}

int PNGColorType(std::string_view fileBytes) {
  if (!fileBytes.starts_with(kSignature)) return -1;
  auto chunk = ParsePNGChunk(fileBytes.substr(kSignature.size()));
  if (!chunk || chunk->typ != "IHDR" || chunk->Length() != 13) return -1;
  return static_cast<unsigned char>(chunk->data[9]);
}

bool PNGIsKeptChunk(std::string_view type) { return util::StringInSlice(type, keptChunkTypes); }

std::string PNGRawProfileExif(std::string_view text) {
  // "\nexif\n    1126\n4578696600..." : the name and the length are skipped; the length is not
  // trusted (writers disagree on whether it counts the "Exif\0\0" header), the digits are.
  size_t pos = 0;
  for (int line = 0; line < 2; ++line) {
    while (pos < text.size() && text[pos] == '\n') ++pos;
    const size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) return {};
    pos = end + 1;
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  int high = -1;
  for (; pos < text.size(); ++pos) {
    const int v = nibble(text[pos]);
    if (v < 0) {
      if (text[pos] == '\n' || text[pos] == '\r' || text[pos] == ' ') continue;
      break;
    }
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  std::string_view tiff(bytes);
  if (tiff.starts_with(std::string_view("Exif\0\0", 6))) tiff.remove_prefix(6);
  if (!tiff.starts_with(std::string_view("II*\0", 4)) && !tiff.starts_with(std::string_view("MM\0*", 4))) return {};
  return std::string(tiff);
}

Result<std::string> PNGPutBackChunks(std::string_view original, std::string_view result) {
  std::string kept;
  for (size_t pos = kSignature.size(); pos + kChunkFraming <= original.size();) {
    auto chunk = ParsePNGChunk(original.substr(pos));
    if (!chunk) break;
    const size_t size = chunk->Length() + kChunkFraming;
    if (PNGIsKeptChunk(chunk->typ)) kept.append(original.substr(pos, size));
    if (chunk->typ == "IEND") break;
    pos += size;
  }
  if (kept.empty()) return std::string(result);

  if (result.substr(0, kSignature.size()) != kSignature) return Fail(errorPNGResult);
  std::string out(kSignature);
  bool sawIHDR = false, sawIEND = false;
  for (size_t pos = kSignature.size(); pos < result.size() && !sawIEND;) {
    auto chunk = ParsePNGChunk(result.substr(pos));
    if (!chunk) return Fail(errorPNGResult);
    const size_t size = chunk->Length() + kChunkFraming;
    if (!sawIHDR) {
      // IHDR must come first; everything kept goes right behind it.
      if (chunk->typ != "IHDR") return Fail(errorPNGResult);
      sawIHDR = true;
      out.append(result.substr(pos, size));
      out.append(kept);
    } else if (!PNGIsKeptChunk(chunk->typ)) {
      out.append(result.substr(pos, size));
    }
    sawIEND = chunk->typ == "IEND";
    pos += size;
  }
  if (!sawIEND) return Fail(errorPNGResult);
  return out;
}

Result<std::string> PNGImageToBytes(const Image& im, PNGSpeed speed) {
  uint8_t colorType;
  switch (im.channels) {
    case 1: colorType = SPNG_COLOR_TYPE_GRAYSCALE; break;
    case 2: colorType = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA; break;
    case 3: colorType = SPNG_COLOR_TYPE_TRUECOLOR; break;
    case 4: colorType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA; break;
    default: return Fail(Error::New("png: unsupported number of channels " + std::to_string(im.channels)));
  }
  if (im.width <= 0) return Fail(spngError(SPNG_EWIDTH));
  if (im.height <= 0) return Fail(spngError(SPNG_EHEIGHT));
  // The encoder reads Stride() * height bytes; a shorter pixel buffer would be read past its end.
  const size_t need = im.Stride() * static_cast<size_t>(im.height);
  if (im.pix.size() != need) return Fail(spngError(SPNG_EBUFSIZ));

  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return Fail(spngError(SPNG_EMEM));
  std::string out;
  if (int rc = spng_set_png_stream(ctx.get(), appendToString, &out)) return Fail(spngError(rc));

  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(im.width);
  ihdr.height = static_cast<uint32_t>(im.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = colorType;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr)) return Fail(spngError(rc));
  if (speed == PNGSpeed::kFast) {
    // One filter for every row and zlib's fastest level: several times quicker on a photo, for a
    // file a third or so larger.
    if (int rc = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB)) return Fail(spngError(rc));
    if (int rc = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1)) return Fail(spngError(rc));
  }
  if (int rc = spng_encode_image(ctx.get(), im.pix.data(), need, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) {
    return Fail(spngError(rc));
  }
  return out;
}

}  // namespace quorv::img
