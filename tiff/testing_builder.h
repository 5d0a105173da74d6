// Test support (header only, not part of the library): builds TIFF/EXIF blocks byte by byte in
// either byte order, including deliberately broken ones, for the unit tests and the fuzzing seeds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tiff/tiff.h"

namespace quorv::tiff::testing {

struct Entry {
  uint16_t id = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::string value;                  // encoded value bytes; placed after the directory when > 4 bytes
  std::optional<uint32_t> rawOffset;  // when set, written as the value field instead of placing value
};

class Builder {
 public:
  explicit Builder(ByteOrder o, uint32_t ifd0 = 8) : o_(o) {
    b_ = o == ByteOrder::BigEndian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    b_.append(4, '\0');
    Put32(o_, b_.data() + 4, ifd0);
  }
  ByteOrder order() const { return o_; }

  std::string u16(uint32_t v) const {
    std::string s(4, '\0');
    Put32(o_, s.data(), o_ == ByteOrder::BigEndian ? v << 16 : v);
    return s.substr(0, 2);
  }
  std::string u32(uint32_t v) const {
    std::string s(4, '\0');
    Put32(o_, s.data(), v);
    return s;
  }

  Entry Short(uint16_t id, std::initializer_list<uint32_t> vals) const {
    Entry e{id, DTShort, static_cast<uint32_t>(vals.size()), {}, {}};
    for (auto v : vals) e.value += u16(v);
    return e;
  }
  Entry Long(uint16_t id, std::initializer_list<uint32_t> vals) const {
    Entry e{id, DTLong, static_cast<uint32_t>(vals.size()), {}, {}};
    for (auto v : vals) e.value += u32(v);
    return e;
  }
  Entry Rational(uint16_t id, uint32_t num, uint32_t den) const {
    return Entry{id, DTRational, 1, u32(num) + u32(den), {}};
  }
  Entry Ascii(uint16_t id, const std::string& s) const {
    std::string v = s + '\0';
    return Entry{id, DTAscii, static_cast<uint32_t>(v.size()), v, {}};
  }
  Entry Undefined(uint16_t id, const std::string& bytes) const {
    return Entry{id, DTUndefined, static_cast<uint32_t>(bytes.size()), bytes, {}};
  }

  size_t size() const { return b_.size(); }
  void SetIFD0(uint32_t off) { Put32(o_, b_.data() + 4, off); }

  // Appends raw bytes; gives their offset.
  uint32_t Append(const std::string& bytes) {
    auto at = static_cast<uint32_t>(b_.size());
    b_ += bytes;
    return at;
  }
  void PadTo(size_t n, char fill = '\0') {
    if (b_.size() < n) b_.append(n - b_.size(), fill);
  }

  // Appends a directory with the given entries and next-IFD offset, followed by the values that do
  // not fit in their entries. Gives the directory's offset.
  uint32_t AddIFD(const std::vector<Entry>& entries, uint32_t next = 0) {
    auto at = static_cast<uint32_t>(b_.size());
    b_ += u16(static_cast<uint32_t>(entries.size()));
    size_t valuesAt = b_.size() + 12 * entries.size() + 4;
    std::string values;
    for (const auto& e : entries) {
      b_ += u16(e.id) + u16(e.type) + u32(e.count);
      if (e.rawOffset) {
        b_ += u32(*e.rawOffset);
      } else if (e.value.size() <= 4) {
        b_ += e.value + std::string(4 - e.value.size(), '\0');
      } else {
        b_ += u32(static_cast<uint32_t>(valuesAt + values.size()));
        values += e.value;
        if (values.size() % 2) values += '\0';
      }
    }
    b_ += u32(next);
    b_ += values;
    return at;
  }

  // Rewrites the value field of entry i of the directory at dir (e.g. a sub-IFD pointer).
  void SetEntryValue(uint32_t dir, int i, uint32_t v) { Put32(o_, b_.data() + dir + 2 + 12 * i + 8, v); }
  // Rewrites the next-IFD field of the directory at dir.
  void SetNext(uint32_t dir, uint32_t next) {
    uint16_t n = Get16(o_, b_.data() + dir);
    Put32(o_, b_.data() + dir + 2 + 12 * n, next);
  }

  const std::string& bytes() const { return b_; }

 private:
  ByteOrder o_;
  std::string b_;
};

// Offsets inside a block made by CameraExif.
struct CameraLayout {
  std::string block;
  uint32_t ifd0 = 0, exif = 0, gps = 0, interop = 0, ifd1 = 0, thumb = 0;
};

// An EXIF block laid out as cameras do: IFD0 (with the EXIF and GPS pointers), the EXIF sub-IFD (with
// a maker note and the Interoperability pointer), the GPS and Interoperability sub-IFDs, then IFD1 and
// its JPEG thumbnail last. padBeforeIfd1 adds filler so that IFD1 starts at that offset at least.
inline CameraLayout CameraExif(ByteOrder o, const std::string& thumb, size_t padBeforeIfd1 = 0) {
  Builder b(o);
  CameraLayout l;
  l.ifd0 = b.AddIFD({b.Ascii(0x010F, "QuorvCam"), b.Ascii(0x0110, "Model 7"), b.Short(0x0112, {6}),
                     b.Rational(0x011A, 72, 1), b.Long(0x8769, {0}), b.Long(0x8825, {0})});
  l.exif = b.AddIFD({b.Rational(0x829A, 1, 250), b.Ascii(0x9003, "2024:05:06 07:08:09"),
                     b.Undefined(0x927C, std::string(40, 'M')), b.Long(0xA005, {0})});
  l.gps = b.AddIFD({Entry{0, DTByte, 4, std::string("\2\3\0\0", 4), {}}, b.Ascii(1, "N"),
                    Entry{2, DTRational, 3, b.u32(48) + b.u32(1) + b.u32(51) + b.u32(1) + b.u32(30) + b.u32(1), {}}});
  l.interop = b.AddIFD({b.Ascii(1, "R98")});
  b.SetEntryValue(l.ifd0, 4, l.exif);
  b.SetEntryValue(l.ifd0, 5, l.gps);
  b.SetEntryValue(l.exif, 3, l.interop);
  b.PadTo(padBeforeIfd1);
  l.ifd1 = b.AddIFD({b.Short(0x0103, {6}), b.Long(0x0201, {0}), b.Long(0x0202, {static_cast<uint32_t>(thumb.size())})});
  b.SetNext(l.ifd0, l.ifd1);
  l.thumb = b.Append(thumb);
  b.SetEntryValue(l.ifd1, 1, l.thumb);
  l.block = b.bytes();
  return l;
}

// The APP1 payload of an EXIF block: "Exif", 0, 0, then the block.
inline std::string ExifPayload(const std::string& block) { return std::string("Exif\0\0", 6) + block; }

// A whole marker segment: 0xFF, type, big-endian length, payload.
inline std::string Segment(uint8_t type, const std::string& payload) {
  size_t n = payload.size() + 2;
  std::string s = {'\xFF', static_cast<char>(type), static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
  return s + payload;
}

}  // namespace quorv::tiff::testing
