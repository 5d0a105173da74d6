// The TIFF view that EXIF-thumbnail stripping uses (JPGChunks::StripXMP and StripThumbnail, declared
// in jpg_chunk.h): the directory chain of an EXIF block, read just far enough to find IFD1 and to
// clear IFD0's link to it. Distinct from the EXIF decoder's tiff::Tiff.
//
// Views write through to the segment data they were parsed from, which must outlive them and must not
// be resized while they are in use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/error.h"
#include "tiff/tiff.h"

namespace quorv::img {

// One image file directory as far as stripping needs it.
struct IFD {
  uint16_t TagCount = 0;
  uint16_t EndPosition = 0;    // where the next-IFD field sits, from the directory's start: 2 + 12 * TagCount
  uint32_t NextIfdOffset = 0;  // from the block's start; 0 for none
  std::span<char> raw;         // from the directory's start to the end of the block
  tiff::ByteOrder order = tiff::ByteOrder::LittleEndian;

  // Writes v in the block's byte order into the next-IFD field.
  void SetNextIfdOffset(uint32_t v);
};

struct Tiff {
  std::vector<IFD> Ifds;  // IFD0, IFD1, ... in chain order
  tiff::ByteOrder Order = tiff::ByteOrder::LittleEndian;
  std::span<char> raw;  // the whole TIFF block
};

// Reads the header and the directory chain of a TIFF block. A chain that comes back to a directory
// already read ends there without error.
Result<Tiff> parseTiff(std::span<char> block);
// Reads the directory at the start of buf (which runs to the end of the block).
Result<IFD> parseIFD(std::span<char> buf, tiff::ByteOrder order);
// The directory that ifd's NextIfdOffset names, or nullopt when that offset is 0.
Result<std::optional<IFD>> nextIFD(std::span<char> block, const IFD& ifd, tiff::ByteOrder order);

}  // namespace quorv::img
