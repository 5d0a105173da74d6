// TIFF 6.0 structure as the EXIF decoder needs it: the header, the chain of image file directories
// (IFDs), their 12-byte entries and the typed values of each entry.
//
// Input comes from anywhere (camera files, the internet), so every offset is checked against the
// data, a value is copied only once its bytes are known to be present, and one decode materialises at
// most a bounded multiple of its input (see ByteReader), so overlapping or self-referencing
// directories cannot blow up memory or time.
//
// Decoded values are plain data; decoding keeps no state between calls and may run in several
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error.h"
#include "tiff/stream.h"

namespace quorv::tiff {

enum class ByteOrder { LittleEndian, BigEndian };

uint16_t Get16(ByteOrder o, const char* p);
uint32_t Get32(ByteOrder o, const char* p);
uint64_t Get64(ByteOrder o, const char* p);
void Put32(ByteOrder o, char* p, uint32_t v);

// TIFF field types.
enum DataType : uint16_t {
  DTByte = 1,
  DTAscii = 2,
  DTShort = 3,
  DTLong = 4,
  DTRational = 5,
  DTSByte = 6,
  DTUndefined = 7,
  DTSShort = 8,
  DTSLong = 9,
  DTSRational = 10,
  DTFloat = 11,
  DTDouble = 12,
};

// Which list of a Tag holds its converted values.
enum Format { IntVal = 0, FloatVal = 1, RatVal = 2, StringVal = 3, UndefVal = 4, OtherVal = 5 };

// Size in bytes of one value of type t; 0 for types outside 1..12.
size_t typeSize(uint16_t t);
// "byte", "ascii", ... "double"; empty for unknown types.
std::string_view typeName(uint16_t t);
// "int", "float", "rational", "string", "undefined", "other".
std::string_view formatName(Format f);

inline const Error ErrShortReadTagValue = Error::New("tiff: short read of tag value");

// "cannot convert tag type '<type name>' into '<format name>'".
Error wrongFmtErr(uint16_t from, Format to);

// One directory entry and its converted values.
struct Tag {
  uint16_t Id = 0;
  uint16_t Type = 0;  // DataType
  uint32_t Count = 0;
  std::string Val;         // raw value bytes, typeSize(Type) * Count of them
  uint32_t ValOffset = 0;  // where Val came from when it did not fit in the entry
  ByteOrder order = ByteOrder::LittleEndian;

  std::vector<int64_t> intVals;
  std::vector<double> floatVals;
  std::vector<std::pair<int64_t, int64_t>> ratVals;  // numerator, denominator
  std::string strVal;
  Format format = OtherVal;

  // Fills the value list that matches Type from Val and sets format.
  Error convertVals();

  // Value i of an integer tag; wrongFmtErr (to "int") for other formats.
  Result<int64_t> Int(int i) const;
  Result<int64_t> Int64(int i) const;
  // Value i of a rational tag as (numerator, denominator).
  Result<std::pair<int64_t, int64_t>> Rat2(int i) const;
  // Value i of a float or double tag.
  Result<double> Float(int i) const;
  // The text of an ascii tag.
  Result<std::string> StringVal() const;
};

struct Dir {
  std::vector<Tag> Tags;  // in file order
};

struct Tiff {
  std::vector<Dir> Dirs;  // IFD0, IFD1, ... in chain order
  ByteOrder Order = ByteOrder::LittleEndian;
};

// A random-access reader over TIFF data (offsets count from the data's first byte). It views the
// data, which must outlive it.
//
// It also keeps the decode's allowance: every tag decoded through it is charged an upper bound of
// the memory it takes, and once the allowance (a multiple of the data size, capped) is spent, all
// further charges fail. Well-formed files stay far below it; crafted directories that overlap or
// repeat the same values would otherwise make a few kilobytes decode into gigabytes.
class ByteReader : public Stream {
 public:
  explicit ByteReader(std::string_view data);
  Result<size_t> Read(char* buf, size_t n) override;
  // Moves to an absolute offset. Past the end is allowed (reads there give ErrEOF); negative is not.
  Error Seek(int64_t offset);
  int64_t Pos() const { return pos_; }
  std::string_view Data() const { return d_; }

  // Takes n bytes from the allowance; once it runs out this and every later call fail.
  Error Charge(size_t n);
  // The error of the first failed charge, or success.
  const Error& Exhausted() const { return exhausted_; }

 private:
  std::string_view d_;
  int64_t pos_ = 0;
  size_t allowance_;
  Error exhausted_;
};

// Decodes a whole TIFF structure: header, then every directory of the chain.
Result<Tiff> Decode(std::string_view data);
// Reads the stream to its end ("tiff: could not read data" on a read error), then decodes it.
Result<Tiff> Decode(Stream& s);

// Decodes the directory at the reader's position; gives it with the offset of the next one.
Result<std::pair<Dir, int32_t>> DecodeDir(ByteReader& r, ByteOrder order);

// Decodes the 12-byte entry at the reader's position, leaving the reader just behind it.
Result<Tag> DecodeTag(ByteReader& r, ByteOrder order);

}  // namespace quorv::tiff
