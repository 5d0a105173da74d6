// A JPEG as its leading marker segments plus the raw bytes from the first scan on, put back together
// byte for byte. Metadata segments (APP1: EXIF, XMP) can then be found, removed, shortened or
// inserted without decoding or re-encoding the image.
//
//   auto chunks = img::ParseJPGChunks(std::move(bytes));
//   if (!chunks) return Fail(chunks.error());
//   chunks->StripXMP();
//   if (auto err = chunks->StripThumbnail()) ...;
//   auto out = chunks->Bytes();
//
// Parsing stops at the first place where no segment starts (in a conforming JPEG: right after the
// first SOS segment), so the scan data is never examined. Nothing here is safe for concurrent use: a
// JPGChunks and its segments belong to the task that parsed them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error.h"
#include "tiff/stream.h"

namespace quorv::img {

// End of input ("EOF") and an end in the middle of a fixed-size read ("unexpected EOF").
using tiff::ErrEOF;
using tiff::ErrUnexpectedEOF;

// A byte source that can also move its position relative to the current one. Read gives at least one
// byte, or an error: ErrEOF (and no bytes) at the end of the input.
class Reader : public tiff::Stream {
 public:
  ~Reader() override;
  Result<size_t> Read(char* buf, size_t n) override = 0;
  virtual Error SeekCurrent(int64_t delta) = 0;
};

// A reader over bytes it owns.
std::unique_ptr<Reader> NewBytesReader(std::string bytes);
// A reader over an open file from its current position. Does not own or close fd; the file must
// stay open as long as the reader (or a JPGChunks parsed from it) is used.
std::unique_ptr<Reader> NewFileReader(int fd);

// No segment starts at the current position. ParseJPGChunksFromReader turns it into success.
inline const Error ErrInvalidChunkStart = Error::New("invalid chunk start");

class JPGChunk;
using JPGChunkPtr = std::shared_ptr<JPGChunk>;

// Key/value view of an APP1 segment: the data before the first zero byte, and the data after it.
struct APP1 {
  std::string Key;
  std::string_view Value;  // a view into the segment's data: valid while that segment lives unchanged

  // A new APP1 segment holding Key, a zero byte and Value (copied). Key and Value together must stay
  // within 65532 bytes.
  JPGChunkPtr chunk() const;
};

// One marker segment. Holds its own copies of the bytes read.
class JPGChunk {
 public:
  JPGChunk() = default;
  JPGChunk(std::string mark, std::string length, std::string data)
      : mark(std::move(mark)), length(std::move(length)), data(std::move(data)) {}

  // The marker type byte, or 0 when the marker is shorter than 2 bytes.
  uint8_t Type() const;
  void SetType(uint8_t t);
  const std::string& Data() const { return data; }
  // Replaces the payload and rewrites the length field; empty data drops the length field, the form
  // of SOI and EOI. At most 65533 bytes.
  void SetData(std::string d);
  // Serialised size: marker, length field and data.
  uint32_t Length() const;
  std::string Bytes() const;
  // "<FFE1 18 [69 120 ...]>": marker in hexadecimal, Length, and the first 20 data bytes.
  std::string String() const;
  std::optional<APP1> App1() const;
  bool isApp1() const { return Type() == 0xE1; }

  // The bytes as stored. Edit data through SetData unless the length field is rewritten afterwards.
  std::string mark;    // 0xFF and the type byte
  std::string length;  // 2 bytes big-endian (data length + 2), or empty for SOI and EOI
  std::string data;
};

class JPGChunks {
 public:
  // The segments in stream order. Shared references: an edit to a segment shows in every list that
  // holds it.
  std::vector<JPGChunkPtr> Chunks;

  // The first segment that pred accepts and its index, or (nullptr, -1).
  std::pair<JPGChunkPtr, int> Next(const std::function<bool(const JPGChunk&)>& pred) const;
  // The APP1 view of the first segment that has one and its index, or (nullopt, -1).
  std::pair<std::optional<APP1>, int> GetFirstApp1() const;
  // The first segment whose APP1 key is exactly "Exif"; nullptr when none.
  JPGChunkPtr GetExif() const;
  // Inserts a copy of a as the new first APP1: in front of the current first APP1, but never in front
  // of the first segment. No existing segment is replaced.
  void SetFirstApp1(const APP1& a);
  // The serialised segments, in list order.
  std::string Data() const;
  // Data followed by every byte after the parsed segments (read from the source on the first call).
  Result<std::string> Bytes();

  // Drops every XMP APP1 segment (standard and extended).
  void StripXMP();
  // Cuts IFD1 and the thumbnail from each EXIF segment (defined in strip.cpp).
  Error StripThumbnail();

 private:
  // The unparsed remainder: the reader, left at the first byte that did not start a segment, until
  // it has been read. Shared so that copies of a JPGChunks read it once and agree on it.
  struct remainder {
    std::unique_ptr<Reader> r;
    std::optional<std::string> left;
  };
  std::shared_ptr<remainder> rest_;

  friend Result<JPGChunks> ParseJPGChunksFromReader(std::unique_ptr<Reader> r);
};

// Reads one segment. ErrInvalidChunkStart (with the reader moved back to where it started) when no
// segment starts here or the segment is cut short by the end of the input.
Result<JPGChunk> ParserJPGChunkFromReader(Reader& r);

Result<JPGChunks> ParseJPGChunks(std::string bytes);
Result<JPGChunks> ParseJPGChunksFromReader(std::unique_ptr<Reader> r);

}  // namespace quorv::img
