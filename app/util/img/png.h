// PNG chunk inspection and in-memory PNG encoding.
//
// The chunk walk tells whether a PNG carries colour information (sRGB, gAMA or iCCP), which picks
// the deflate optimiser for it; the encoder writes resized images and thumbnails.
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

// Encodes the image as PNG with the encoder's default compression and filters: 8-bit grey, grey
// with alpha, RGB or RGBA by the image's channel count. The error is the encoder's.
Result<std::string> PNGImageToBytes(const Image& im);

}  // namespace quorv::img
