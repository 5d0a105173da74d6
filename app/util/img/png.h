// PNG chunk inspection and in-memory PNG encoding.
//
// The chunk walk tells whether a PNG carries colour information (sRGB, gAMA or iCCP), which picks
// the deflate optimiser for it; the encoder writes resized images and thumbnails. The re-compressors
// drop ancillary chunks, so the chunks that change how a picture looks or what it says about itself
// can be copied from the original into a result.
// Thread safety: stateless; every operation works on its own inputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/error.h"
#include "app/util/img/image.h"

namespace quorv::img {

// A view on one chunk inside a byte buffer: length field, type, data and CRC. The views point into
// the buffer given to ParsePNGChunk, which must outlive the chunk.
struct PNGChunk {
  std::string_view dataLength;  // 4 bytes, big-endian data length
  std::string_view data;
  std::string_view crc;  // 4 bytes, not checked
  std::string_view typ;  // 4 bytes
  bool dirty = false;

  uint32_t Length() const;  // number of data bytes
  std::string TypeName() const;
};

// Reads the chunk at the start of buf. Fails with "LEN ERROR" when the chunk (12 bytes of framing
// plus its data) does not fit in buf. Neither the CRC nor the type letters are checked.
Result<PNGChunk> ParsePNGChunk(std::string_view buf);

// True when a chunk of type sRGB, gAMA or iCCP is found walking the chunks behind the 8-byte
// signature (which is not checked). A chunk that does not fit ends the walk with false.
bool PNGExistColorProfile(std::string_view fileBytes);

// The chunks a result keeps from its original: the colour description (iCCP, sRGB, gAMA, cHRM, and
// the HDR description cICP, mDCV, cLLI), the
// text chunks (tEXt, zTXt, iTXt) and the EXIF block (eXIf).
bool PNGIsKeptChunk(std::string_view type);

// `result` with the kept chunks of `original` in it, each copied whole (CRC included) in the
// original's order right behind IHDR, where every one of them is allowed; kept chunks the result
// already had are dropped first so that none is doubled. The result must be a PNG whose chunks all
// fit; `original` is walked as far as its chunks fit. An original without kept chunks leaves the
// result's own ones in place.
Result<std::string> PNGPutBackChunks(std::string_view original, std::string_view result);

// The EXIF block (bare TIFF, from its byte-order mark on) of a text chunk's "Raw profile type exif"
// or "Raw profile type APP1" text, the form ImageMagick and exiv2 write for PNG: a line with the
// profile's name, one with its length, then the bytes in hexadecimal over many lines. Empty when
// the text holds no TIFF block.
std::string PNGRawProfileExif(std::string_view text);

// The PNG's gamma as its gAMA chunk stores it (100000 times the gamma: 45455 for 1/2.2); 0 when no
// gAMA chunk comes before the first IDAT or the chunks cannot be walked that far.
uint32_t PNGGamma(std::string_view fileBytes);

// Whether a chunk of `type` comes before the first IDAT.
bool PNGHasChunkBeforeData(std::string_view fileBytes, std::string_view type);

// The PNG without its chunks of `type`, every other chunk copied whole. Unchanged when its chunks
// cannot be walked.
std::string PNGWithoutChunks(std::string_view fileBytes, std::string_view type);

// The colour type of the IHDR chunk (0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA); -1 when the
// bytes do not begin with a PNG signature and an IHDR chunk.
int PNGColorType(std::string_view fileBytes);

// How hard the encoder works: its defaults (kSmall), or quick for a picture that is sent once
// over the loopback and never stored (kFast).
enum class PNGSpeed { kSmall, kFast };

// Encodes the image as PNG, 8-bit grey, grey with alpha, RGB or RGBA by the image's channel count;
// with the encoder's default compression and filters unless `speed` asks for haste. The error is
// the encoder's.
Result<std::string> PNGImageToBytes(const Image& im, PNGSpeed speed = PNGSpeed::kSmall);

}  // namespace quorv::img
