// Tests of the TIFF structure decoder: header and chain errors, entry decoding and value conversion,
// and the bounds that keep corrupt files from reading outside the data or allocating without limit.
#include "tiff/tiff.h"

#include <gtest/gtest.h>

#include "tiff/testing_builder.h"

namespace quorv::tiff {
namespace {

using testing::Builder;
using testing::Entry;

std::string le16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

TEST(TiffDecode, CameraLayoutInBothByteOrders) {
  for (auto o : {ByteOrder::LittleEndian, ByteOrder::BigEndian}) {
    auto l = testing::CameraExif(o, "THUMBNAIL-BYTES");
    auto t = Decode(std::string_view(l.block));
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->Order, o);
    ASSERT_EQ(t->Dirs.size(), 2u);  // sub-IFDs are not part of the chain
    const auto& ifd0 = t->Dirs[0].Tags;
    ASSERT_EQ(ifd0.size(), 6u);
    EXPECT_EQ(ifd0[0].Id, 0x010F);
    EXPECT_EQ(ifd0[0].StringVal().value(), "QuorvCam");
    EXPECT_EQ(ifd0[2].Int(0).value(), 6);
    EXPECT_EQ(ifd0[3].Rat2(0).value(), (std::pair<int64_t, int64_t>{72, 1}));
    EXPECT_EQ(ifd0[4].Int64(0).value(), l.exif);
    const auto& ifd1 = t->Dirs[1].Tags;
    ASSERT_EQ(ifd1.size(), 3u);
    EXPECT_EQ(ifd1[1].Int(0).value(), l.thumb);
    EXPECT_EQ(ifd1[2].Int(0).value(), 15);
  }
}

// Every field type converts into its list and format, read in the block's byte order.
TEST(TiffTag, ConvertsEveryFieldType) {
  struct Case {
    uint16_t type;
    std::string le, be;  // the same values in both orders
    Format format;
    std::vector<int64_t> ints;
    std::vector<std::pair<int64_t, int64_t>> rats;
    std::vector<double> floats;
    std::string str;
  };
  std::vector<Case> cases = {
      {DTByte, "\x01\xFF", "\x01\xFF", IntVal, {1, 255}, {}, {}, ""},
      {DTAscii, std::string("ab\0cd", 5), std::string("ab\0cd", 5), StringVal, {}, {}, {}, "ab"},
      {DTAscii, "abc", "abc", StringVal, {}, {}, {}, "abc"},  // no zero byte: all of it
      {DTShort, "\x34\x12\xFF\xFF", "\x12\x34\xFF\xFF", IntVal, {0x1234, 65535}, {}, {}, ""},
      {DTLong, "\x78\x56\x34\x12\xFF\xFF\xFF\xFF", "\x12\x34\x56\x78\xFF\xFF\xFF\xFF", IntVal, {0x12345678, 4294967295},
       {}, {}, ""},
      {DTRational, std::string("\x01\0\0\0\xFF\xFF\xFF\xFF", 8), std::string("\0\0\0\x01\xFF\xFF\xFF\xFF", 8), RatVal,
       {}, {{1, 4294967295}}, {}, ""},
      {DTSByte, "\x01\xFF", "\x01\xFF", IntVal, {1, -1}, {}, {}, ""},
      {DTUndefined, "xyz", "xyz", UndefVal, {}, {}, {}, ""},
      {DTSShort, "\xFE\xFF", "\xFF\xFE", IntVal, {-2}, {}, {}, ""},
      {DTSLong, "\xFD\xFF\xFF\xFF", "\xFF\xFF\xFF\xFD", IntVal, {-3}, {}, {}, ""},
      {DTSRational, std::string("\xFF\xFF\xFF\xFF\x02\0\0\0", 8), std::string("\xFF\xFF\xFF\xFF\0\0\0\x02", 8), RatVal,
       {}, {{-1, 2}}, {}, ""},
      {DTFloat, std::string("\0\0\xC0\x3F", 4), std::string("\x3F\xC0\0\0", 4), FloatVal, {}, {}, {1.5}, ""},
      {DTDouble, std::string("\0\0\0\0\0\0\x04\xC0", 8), std::string("\xC0\x04\0\0\0\0\0\0", 8), FloatVal, {}, {},
       {-2.5}, ""},
  };
  for (const auto& c : cases) {
    for (auto o : {ByteOrder::LittleEndian, ByteOrder::BigEndian}) {
      Tag t;
      t.Type = c.type;
      t.order = o;
      t.Val = o == ByteOrder::BigEndian ? c.be : c.le;
      t.Count = static_cast<uint32_t>(t.Val.size() / typeSize(c.type));
      SCOPED_TRACE(std::string(typeName(c.type)) + (o == ByteOrder::BigEndian ? " MM" : " II"));
      ASSERT_FALSE(t.convertVals());
      EXPECT_EQ(t.format, c.format);
      EXPECT_EQ(t.intVals, c.ints);
      EXPECT_EQ(t.ratVals, c.rats);
      EXPECT_EQ(t.floatVals, c.floats);
      EXPECT_EQ(t.strVal, c.str);
    }
  }
}

TEST(TiffTag, AccessorsRefuseOtherFormatsAndIndexes) {
  Tag t;
  t.Type = DTRational;
  t.Count = 1;
  t.Val = std::string("\1\0\0\0\2\0\0\0", 8);
  ASSERT_FALSE(t.convertVals());
  auto i = t.Int(0);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().Text(), "cannot convert tag type 'rational' into 'int'");
  EXPECT_EQ(t.StringVal().error().Text(), "cannot convert tag type 'rational' into 'string'");
  EXPECT_FALSE(t.Rat2(1));
  EXPECT_FALSE(t.Rat2(-1));
  EXPECT_EQ(t.Rat2(0).value(), (std::pair<int64_t, int64_t>{1, 2}));
}

// The header and the directory chain: each broken form gives its own error and no Tiff.
TEST(TiffDecode, HeaderAndChainErrors) {
  std::string good0 = le16(0) + le32(0);  // an empty directory that ends the chain
  struct Case {
    std::string name, data, err;
  };
  std::vector<Case> cases = {
      {"empty", "", "tiff: could not read tiff byte order"},
      {"one byte", "I", "tiff: could not read tiff byte order"},
      {"unknown order", std::string("XX*\0", 4) + le32(8), "tiff: could not read tiff byte order"},
      {"no marker", "II", "tiff: could not find special tiff marker"},
      {"marker in the other order", std::string("MM\x2A\0", 4) + std::string("\0\0\0\x08", 4),
       "tiff: could not find special tiff marker"},
      {"short first offset", std::string("II*\0\x08\0", 6), "tiff: could not read offset to first IFD"},
      {"negative offset", std::string("II*\0", 4) + le32(0x80000000), "tiff: seek to IFD failed"},
      {"offset at the end", std::string("II*\0", 4) + le32(8), "tiff: seek offset after EOF"},
      {"IFD0 names itself", std::string("II*\0", 4) + le32(8) + le16(0) + le32(8), "tiff: recursive IFD"},
      {"IFD1 names IFD0", std::string("II*\0", 4) + le32(8) + le16(0) + le32(14) + le16(0) + le32(8),
       "tiff: recursive IFD"},
      {"IFD1 at the block length", std::string("II*\0", 4) + le32(8) + le16(0) + le32(14),
       "tiff: seek offset after EOF"},
      {"count cut short", std::string("II*\0", 4) + le32(8) + "\x01", "tiff: failed to read IFD tag count: unexpected EOF"},
      {"next offset cut short", std::string("II*\0", 4) + le32(8) + le16(0) + "\x01\x02",
       "tiff: falied to read offset to next IFD: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto t = Decode(std::string_view(c.data));
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().Text(), c.err) << c.name;
  }
  auto ok = Decode(std::string_view(std::string("II*\0", 4) + le32(8) + good0));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Dirs.size(), 1u);
}

// A bad entry ends its directory: the entries before it stay, and the next offset is then read from
// the bad entry's own bytes.
TEST(TiffDecodeDir, BadEntryEndsTheDirectory) {
  Builder b(ByteOrder::LittleEndian);
  auto ifd0 = b.AddIFD({b.Short(0x0112, {3}), Entry{0x0110, DTAscii, 0, {}, 0xABCD}, b.Short(0x0113, {4})});
  ByteReader r(b.bytes());
  ASSERT_FALSE(r.Seek(ifd0));
  auto d = DecodeDir(r, ByteOrder::LittleEndian);
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->first.Tags.size(), 1u);
  EXPECT_EQ(d->first.Tags[0].Id, 0x0112);
  EXPECT_EQ(d->second, 0xABCD);  // the value field of the entry with Count 0
}

TEST(TiffDecodeDir, NegativeCountReadsNoEntries) {
  std::string dir = le16(0x8000) + le32(0x1234);
  ByteReader r(dir);
  auto d = DecodeDir(r, ByteOrder::LittleEndian);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->first.Tags.empty());
  EXPECT_EQ(d->second, 0x1234);
}

TEST(TiffDecodeTag, RejectsEntriesThatCannotHoldValues) {
  struct Case {
    std::string name;
    uint16_t type;
    uint32_t count, offset;
    std::string err;  // empty: any error
  };
  std::vector<Case> cases = {
      {"value past the end", DTLong, 4, 100, "tiff: short read of tag value"},
      {"offset past the end", DTByte, 5, 0xFFFFFFF0, "tiff: short read of tag value"},
      // A corrupt count must not allocate what it claims (16 GiB here).
      {"huge count", DTDouble, 0x7FFFFFFF, 0, "tiff: short read of tag value"},
      {"count with all bits set", DTByte, 0xFFFFFFFF, 0, ""},
      {"count 0", DTLong, 0, 0, ""},
      {"unknown type", 13, 1, 0, ""},
  };
  for (const auto& c : cases) {
    std::string data = le16(1) + le16(c.type) + le32(c.count) + le32(c.offset) + std::string(20, 'x');
    ByteReader r(data);
    auto t = DecodeTag(r, ByteOrder::LittleEndian);
    ASSERT_FALSE(t) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(t.error().Text(), c.err) << c.name;
    }
  }
}

TEST(TiffDecodeTag, ShortValueStaysInTheEntryAndReaderMovesPastIt) {
  std::string data = le16(7) + le16(DTByte) + le32(2) + "\x05\x06zz" + "rest";
  ByteReader r(data);
  auto t = DecodeTag(r, ByteOrder::LittleEndian);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->intVals, (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(r.Pos(), 12);
}

// Thousands of entries in overlapping directories all naming the same large value would make a
// small file decode into gigabytes; the decode must stop with an error instead.
TEST(TiffDecode, RepeatedLargeValuesHitTheLimit) {
  Builder b(ByteOrder::LittleEndian);
  std::vector<Entry> entries(4000, Entry{0x927C, DTUndefined, 40000, {}, 0});
  b.AddIFD(entries);
  b.PadTo(b.size() + 40000, 'v');
  auto t = Decode(std::string_view(b.bytes()));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "tiff: directory data exceeds the size limit");
}

TEST(TiffDecode, FromStream) {
  auto l = testing::CameraExif(ByteOrder::BigEndian, "T");
  BytesStream s(l.block);
  auto t = Decode(s);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Dirs.size(), 2u);
}

}  // namespace
}  // namespace quorv::tiff
