// TIFF 6.0 structure decoding: header, directory chain, entries and typed values.
#include "tiff/tiff.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace quorv::tiff {

namespace {

// Byte size of one value of each TIFF type code, indexed by the code; entry 0 and codes past 12
// give 0, which DecodeTag treats as a tag with no value bytes. A rational (code 5) is 8 bytes,
// numerator then denominator.
constexpr std::array<size_t, 13> kTypeSize = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
constexpr std::array<std::string_view, 13> kTypeNames = {
    "",     "byte",         "ascii",       "short",           "long",  "rational", "signed byte",
    "undefined", "signed short", "signed long", "signed rational", "float", "double"};
constexpr std::array<std::string_view, 6> kFormatNames = {"int", "float", "rational", "string", "undefined", "other"};

// Upper bound of the memory one decoded tag takes beyond its fixed size: the value bytes plus the
// widest conversion (one byte into one 64-bit integer).
constexpr size_t kTagCostPerValueByte = 9;
constexpr size_t kDirCost = sizeof(Dir) + 64;  // the directory and its entry in the visited set
// The allocation budget is 1 MiB plus 32 bytes per input byte, the second part capped at 64 MiB: a
// 100 KiB input gets 1048576 + 3276800 bytes, and inputs of 2 MiB or more all get 65 MiB.
constexpr size_t kAllowancePerDataByte = 32;
constexpr size_t kAllowanceBase = size_t{1} << 20;
constexpr size_t kAllowanceCap = size_t{64} << 20;

const Error errByteOrder = Error::New("tiff: could not read tiff byte order");
const Error errMarker = Error::New("tiff: could not find special tiff marker");
const Error errFirstOffset = Error::New("tiff: could not read offset to first IFD");
const Error errSeekIFD = Error::New("tiff: seek to IFD failed");
const Error errSeekAfterEOF = Error::New("tiff: seek offset after EOF");
const Error errRecursive = Error::New("tiff: recursive IFD");
const Error errReadData = Error::New("tiff: could not read data");
const Error errNegativeSeek = Error::New("seek: negative position");
const Error errAllowance = Error::New("tiff: directory data exceeds the size limit");
const Error errCountAllOnes = Error::New("tiff: invalid tag count");
const Error errZeroLength = Error::New("tiff: tag value of zero length");

Error indexError(int i, size_t n) { return Error::New(fmt::format("tiff: tag value index {} out of range ({} values)", i, n)); }

}  // namespace

uint16_t Get16(ByteOrder o, const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  // Bytes 0x12 0x34 give 0x1234 in big-endian order and 0x3412 in little-endian order.
  return o == ByteOrder::BigEndian ? static_cast<uint16_t>(b[0] << 8 | b[1]) : static_cast<uint16_t>(b[1] << 8 | b[0]);
}

uint32_t Get32(ByteOrder o, const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  if (o == ByteOrder::BigEndian) return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  return uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0];
}

uint64_t Get64(ByteOrder o, const char* p) {
  // The high 32-bit half comes first in big-endian data and second in little-endian data; each
  // half is then read in that same order.
  uint64_t hi = Get32(o, o == ByteOrder::BigEndian ? p : p + 4);
  uint64_t lo = Get32(o, o == ByteOrder::BigEndian ? p + 4 : p);
  return hi << 32 | lo;
}

void Put32(ByteOrder o, char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    // Big-endian writes the top byte first (shifts 24, 16, 8, 0); little-endian writes the lowest
    // first.
    int shift = o == ByteOrder::BigEndian ? 24 - 8 * i : 8 * i;
    p[i] = static_cast<char>((v >> shift) & 0xFF);
  }
}

size_t typeSize(uint16_t t) { return t < kTypeSize.size() ? kTypeSize[t] : 0; }
std::string_view typeName(uint16_t t) { return t < kTypeNames.size() ? kTypeNames[t] : std::string_view(); }
// A Format outside the name table gives an empty name rather than reading past it.
std::string_view formatName(Format f) {
  auto i = static_cast<size_t>(f);
  return i < kFormatNames.size() ? kFormatNames[i] : std::string_view();
}

// Produces messages such as "cannot convert tag type 'short' into 'float'".
Error wrongFmtErr(uint16_t from, Format to) {
  return Error::New(fmt::format("cannot convert tag type '{}' into '{}'", typeName(from), formatName(to)));
}

// ---- Tag ----

Error Tag::convertVals() {
  // All decoded forms are cleared first, so a tag converted again keeps none of the values of an
  // earlier conversion.
  intVals.clear();
  floatVals.clear();
  ratVals.clear();
  strVal.clear();
  size_t size = typeSize(Type);
  if (size == 0) {
    format = OtherVal;
    return Error::New(fmt::format("tiff: unknown tag type {}", Type));
  }
  // Never trust Count beyond the bytes that are actually there.
  size_t n = std::min<size_t>(Count, Val.size() / size);
  const char* p = Val.data();
  switch (Type) {
    case DTByte:
    case DTSByte:
      format = IntVal;
      intVals.resize(n);
      for (size_t i = 0; i < n; i++) {
        auto b = static_cast<unsigned char>(p[i]);
        // Signed types are widened with their sign: the byte 0xFF is 255 as DTByte and -1 as
        // DTSByte.
        intVals[i] = Type == DTByte ? int64_t{b} : int64_t{static_cast<int8_t>(b)};
      }
      break;
    case DTShort:
    case DTSShort:
      format = IntVal;
      intVals.resize(n);
      for (size_t i = 0; i < n; i++) {
        uint16_t v = Get16(order, p + 2 * i);
        intVals[i] = Type == DTShort ? int64_t{v} : int64_t{static_cast<int16_t>(v)};
      }
      break;
    case DTLong:
    case DTSLong:
      format = IntVal;
      intVals.resize(n);
      for (size_t i = 0; i < n; i++) {
        uint32_t v = Get32(order, p + 4 * i);
        intVals[i] = Type == DTLong ? int64_t{v} : int64_t{static_cast<int32_t>(v)};
      }
      break;
    case DTRational:
    case DTSRational:
      format = RatVal;
      ratVals.resize(n);
      for (size_t i = 0; i < n; i++) {
        uint32_t a = Get32(order, p + 8 * i), b = Get32(order, p + 8 * i + 4);
        if (Type == DTRational) {
          // The pair is kept as numerator and denominator without dividing, so a zero denominator
          // is not an error here.
          ratVals[i] = {int64_t{a}, int64_t{b}};
        } else {
          ratVals[i] = {int64_t{static_cast<int32_t>(a)}, int64_t{static_cast<int32_t>(b)}};
        }
      }
      break;
    case DTFloat:
      format = FloatVal;
      floatVals.resize(n);
      // The 32 bits are reinterpreted as an IEEE float, then widened to double.
      for (size_t i = 0; i < n; i++) floatVals[i] = std::bit_cast<float>(Get32(order, p + 4 * i));
      break;
    case DTDouble:
      format = FloatVal;
      floatVals.resize(n);
      for (size_t i = 0; i < n; i++) floatVals[i] = std::bit_cast<double>(Get64(order, p + 8 * i));
      break;
    case DTAscii: {
      format = tiff::StringVal;
      // The string ends at the first NUL; with none, find gives npos and substr keeps all of Val.
      auto z = Val.find('\0');
      strVal = Val.substr(0, z);
      break;
    }
    case DTUndefined:
      // Undefined data stays only as raw bytes in Val; every typed accessor refuses it.
      format = UndefVal;
      break;
  }
  return {};
}

Result<int64_t> Tag::Int(int i) const { return Int64(i); }

Result<int64_t> Tag::Int64(int i) const {
  if (format != IntVal) return Fail(wrongFmtErr(Type, IntVal));
  // Negative and too-large indexes give the same out-of-range error.
  if (i < 0 || static_cast<size_t>(i) >= intVals.size()) return Fail(indexError(i, intVals.size()));
  return intVals[i];
}

Result<std::pair<int64_t, int64_t>> Tag::Rat2(int i) const {
  if (format != RatVal) return Fail(wrongFmtErr(Type, RatVal));
  if (i < 0 || static_cast<size_t>(i) >= ratVals.size()) return Fail(indexError(i, ratVals.size()));
  return ratVals[i];
}

Result<double> Tag::Float(int i) const {
  if (format != FloatVal) return Fail(wrongFmtErr(Type, FloatVal));
  if (i < 0 || static_cast<size_t>(i) >= floatVals.size()) return Fail(indexError(i, floatVals.size()));
  return floatVals[i];
}

Result<std::string> Tag::StringVal() const {
  if (format != tiff::StringVal) return Fail(wrongFmtErr(Type, tiff::StringVal));
  return strVal;
}

// ---- ByteReader ----

ByteReader::ByteReader(std::string_view data)
    : d_(data), allowance_(kAllowanceBase + std::min(kAllowanceCap, data.size() * kAllowancePerDataByte)) {}

Result<size_t> ByteReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  // A position past the end, reachable through Seek, reads as end of input.
  if (pos_ >= static_cast<int64_t>(d_.size())) return Fail(ErrEOF);
  size_t k = std::min(n, d_.size() - static_cast<size_t>(pos_));
  std::memcpy(buf, d_.data() + pos_, k);
  pos_ += static_cast<int64_t>(k);
  return k;
}

Error ByteReader::Seek(int64_t offset) {
  // Positions past the end are accepted; only the next Read notices them.
  if (offset < 0) return errNegativeSeek;
  pos_ = offset;
  return {};
}

Error ByteReader::Charge(size_t n) {
  // Exhaustion is sticky: once the budget is refused, every later charge fails too, which lets
  // DecodeDir detect it after its loop.
  if (exhausted_) return exhausted_;
  if (n > allowance_) {
    exhausted_ = errAllowance;
    return exhausted_;
  }
  allowance_ -= n;
  return {};
}

// ---- decoding ----

Result<Tag> DecodeTag(ByteReader& r, ByteOrder order) {
  char h[8];
  if (auto k = ReadFull(r, h, sizeof h); !k) return Fail(k.error());
  Tag t;
  t.order = order;
  t.Id = Get16(order, h);
  t.Type = Get16(order, h + 2);
  t.Count = Get32(order, h + 4);
  if (t.Count == std::numeric_limits<uint32_t>::max()) return Fail(errCountAllOnes);
  // At most 8 * (2^32 - 2): no overflow in 64 bits.
  uint64_t valLen = uint64_t{typeSize(t.Type)} * t.Count;
  // Zero length means an unknown type (size 0) or a count of 0.
  if (valLen == 0) return Fail(errZeroLength);

  // Values of up to 4 bytes sit in the entry's own 4-byte field; after reading them the reader
  // skips the rest of the field, e.g. 2 of 4 bytes for one SHORT, so it stands at the next entry.
  if (valLen <= 4) {
    // The cost is charged before anything is allocated, so a failed charge never allocates.
    if (auto e = r.Charge(sizeof(Tag) + kTagCostPerValueByte * valLen)) return Fail(e);
    t.Val.resize(valLen);
    if (auto k = ReadFull(r, t.Val.data(), valLen); !k) return Fail(k.error());
    (void)r.Seek(r.Pos() + static_cast<int64_t>(4 - valLen));
  } else {
    char o[4];
    if (auto k = ReadFull(r, o, sizeof o); !k) return Fail(k.error());
    t.ValOffset = Get32(order, o);
    // The value must lie wholly inside the data before anything is allocated for it.
    auto data = r.Data();
    // Written as a subtraction so that offset plus length cannot overflow; the offset counts from
    // the start of the data, i.e. the TIFF header.
    if (t.ValOffset > data.size() || valLen > data.size() - t.ValOffset) return Fail(ErrShortReadTagValue);
    if (auto e = r.Charge(sizeof(Tag) + kTagCostPerValueByte * valLen)) return Fail(e);
    t.Val.assign(data.substr(t.ValOffset, valLen));
  }
  if (auto e = t.convertVals()) return Fail(e);
  return t;
}

Result<std::pair<Dir, int32_t>> DecodeDir(ByteReader& r, ByteOrder order) {
  char c[2];
  if (auto k = ReadFull(r, c, sizeof c); !k) {
    return Fail(Error::New("tiff: failed to read IFD tag count: " + k.error().Text()));
  }
  auto count = static_cast<int16_t>(Get16(order, c));
  Dir d;
  // Each entry is 12 bytes: DecodeTag reads the 8-byte id/type/count header and the 4-byte value
  // or offset field.
  for (int i = 0; i < count; i++) {
    auto t = DecodeTag(r, order);
    // A bad entry ends the directory; the entries before it are kept.
    if (!t) break;
    d.Tags.push_back(std::move(*t));
  }
  // Running out of the allowance is not a bad entry but a bad file: stop the whole decode.
  if (r.Exhausted()) return Fail(r.Exhausted());
  char n[4];
  if (auto k = ReadFull(r, n, sizeof n); !k) {
    return Fail(Error::New("tiff: falied to read offset to next IFD: " + k.error().Text()));
  }
  // The 4 bytes after the last entry give the next directory's offset; 0 ends the chain in Decode.
  return std::pair<Dir, int32_t>{std::move(d), static_cast<int32_t>(Get32(order, n))};
}

Result<Tiff> Decode(std::string_view data) {
  Tiff t;
  // The header is "II" or "MM", the 16-bit number 42 in that byte order, then the 32-bit offset of
  // the first directory.
  if (data.size() < 2) return Fail(errByteOrder);
  if (data.substr(0, 2) == "II") {
    t.Order = ByteOrder::LittleEndian;
  } else if (data.substr(0, 2) == "MM") {
    t.Order = ByteOrder::BigEndian;
  } else {
    return Fail(errByteOrder);
  }
  ByteReader r(data);
  (void)r.Seek(2);
  char m[2];
  if (auto k = ReadFull(r, m, sizeof m); !k || static_cast<int16_t>(Get16(t.Order, m)) != 42) return Fail(errMarker);
  char o[4];
  if (auto k = ReadFull(r, o, sizeof o); !k) return Fail(errFirstOffset);
  auto offset = static_cast<int32_t>(Get32(t.Order, o));

  std::unordered_set<int32_t> visited;
  while (offset != 0) {
    // Offsets are held as int32, so those of 2^31 or more come out negative and are refused here.
    if (offset < 0) return Fail(errSeekIFD);
    if (static_cast<uint64_t>(offset) >= data.size()) return Fail(errSeekAfterEOF);
    // A long chain of tiny (even overlapping) directories costs memory too.
    if (auto e = r.Charge(kDirCost)) return Fail(e);
    (void)r.Seek(offset);
    auto d = DecodeDir(r, t.Order);
    if (!d) return Fail(d.error());
    // The next offset is checked against every directory decoded so far, this one included: a
    // directory at 8 whose next offset is 8 fails as recursive.
    visited.insert(offset);
    if (visited.contains(d->second)) return Fail(errRecursive);
    t.Dirs.push_back(std::move(d->first));
    offset = d->second;
  }
  return t;
}

Result<Tiff> Decode(Stream& s) {
  // The whole stream is read into memory and decoded from there; any read error becomes
  // errReadData, losing the stream's own text.
  auto data = ReadAll(s);
  if (!data) return Fail(errReadData);
  return Decode(std::string_view(*data));
}

}  // namespace quorv::tiff
