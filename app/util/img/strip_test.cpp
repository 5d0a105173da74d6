// Tests of XMP and EXIF-thumbnail stripping: the cut itself in both byte orders, the cases that must
// leave a segment untouched, and a JPEG written by exiftool checked afterwards by exiftool itself.
#include "app/util/img/strip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/util/img/jpg_chunk.h"
#include "exif/exif.h"
#include "exif/testing_jpeg.h"
#include "tiff/testing_builder.h"

namespace quorv::img {
namespace {

using exif::testing::DecodesJpeg;
using exif::testing::InsertAfterSOI;
using exif::testing::MakeJpeg;
using tiff::ByteOrder;
using tiff::testing::Builder;
using tiff::testing::CameraExif;
using tiff::testing::ExifPayload;
using tiff::testing::Segment;

const std::string kXMPId("http://ns.adobe.com/xap/1.0/\0", 29);
const std::string kXMPExtId("http://ns.adobe.com/xmp/extension/\0", 35);

JPGChunks parseWith(const std::string& segments) {
  auto p = ParseJPGChunks(InsertAfterSOI(MakeJpeg(8, 8, false), segments));
  EXPECT_TRUE(p);
  return std::move(*p);
}

struct StripRun {
  Error err;
  std::string out;  // what was printed
};
StripRun strip(JPGChunks& c) {
  testing::internal::CaptureStdout();
  Error e = c.StripThumbnail();
  return {e, testing::internal::GetCapturedStdout()};
}

// IFD0 at 8, IFD1 at 2000 in a segment of 6000 data bytes: the data becomes 2006 bytes, the length
// field 2008, and IFD0's next-IFD field 0, in either byte order.
TEST(StripThumbnail, CutsAtIFD1) {
  for (auto o : {ByteOrder::LittleEndian, ByteOrder::BigEndian}) {
    Builder b(o);
    auto ifd0 = b.AddIFD({b.Ascii(0x010F, "Cam"), b.Short(0x0112, {1})});
    b.PadTo(2000);
    auto ifd1 = b.AddIFD({b.Long(0x0201, {3000}), b.Long(0x0202, {100})});
    ASSERT_EQ(ifd1, 2000u);
    b.SetNext(ifd0, ifd1);
    b.PadTo(5994, 'T');
    std::string block = b.bytes();
    auto c = parseWith(Segment(0xE1, ExifPayload(block)));
    auto run = strip(c);
    ASSERT_FALSE(run.err) << run.err.Text();
    EXPECT_EQ(run.out, "get exif 6004\nget exif after 2010\n");
    auto seg = c.GetExif();
    ASSERT_EQ(seg->data.size(), 2006u);
    EXPECT_EQ(seg->length, std::string("\x07\xD8", 2));
    // Everything in front of IFD1 is kept, except the next-IFD field, which now reads 0.
    std::string want = ExifPayload(block).substr(0, 2006);
    size_t nextField = 6 + ifd0 + 2 + 2 * 12;
    want.replace(nextField, 4, std::string(4, '\0'));
    EXPECT_TRUE(seg->data == want);
    EXPECT_TRUE(DecodesJpeg(c.Bytes().value()));

    // A second run finds no IFD1 and changes nothing.
    auto again = strip(c);
    EXPECT_FALSE(again.err);
    EXPECT_EQ(again.out, "get exif 2010\n");
    EXPECT_EQ(seg->data.size(), 2006u);
  }
}

// Segments that must come out byte for byte as they went in, with or without an error.
TEST(StripThumbnail, LeavesSegmentUnchanged) {
  std::string thumb(300, 'T');
  Builder selfLoop(ByteOrder::LittleEndian);
  auto d = selfLoop.AddIFD({selfLoop.Short(0x0112, {1})});
  selfLoop.SetNext(d, d);

  Builder farNext(ByteOrder::BigEndian);
  auto f = farNext.AddIFD({farNext.Short(0x0112, {1})});
  farNext.SetNext(f, 60000);

  // IFD0 whose next field names a spot in the last 8 bytes of the block: beyond what is left after IFD0.
  Builder lateNext(ByteOrder::LittleEndian);
  auto g = lateNext.AddIFD({lateNext.Short(0x0112, {1})});
  lateNext.PadTo(lateNext.size() + 40);
  lateNext.SetNext(g, static_cast<uint32_t>(lateNext.size() - 4));

  // EXIF sub-IFD stored behind IFD1.
  Builder exifAfter(ByteOrder::LittleEndian);
  auto e0 = exifAfter.AddIFD({exifAfter.Ascii(0x010F, "Cam"), exifAfter.Long(0x8769, {0})});
  auto e1 = exifAfter.AddIFD({exifAfter.Long(0x0201, {0}), exifAfter.Long(0x0202, {1})});
  auto sub = exifAfter.AddIFD({exifAfter.Rational(0x829A, 1, 60)});
  exifAfter.SetNext(e0, e1);
  exifAfter.SetEntryValue(e0, 1, sub);

  // IFD0 value (a long text) stored behind IFD1.
  Builder valueAfter(ByteOrder::BigEndian);
  auto v0 = valueAfter.AddIFD({tiff::testing::Entry{0x010E, tiff::DTAscii, 20, {}, 0}});
  auto v1 = valueAfter.AddIFD({valueAfter.Long(0x0201, {0})});
  valueAfter.SetNext(v0, v1);
  valueAfter.SetEntryValue(v0, 0, valueAfter.Append(std::string(20, 'd')));

  // IFD1 placed in front of IFD0.
  Builder ifd1First(ByteOrder::LittleEndian);
  auto a1 = ifd1First.AddIFD({ifd1First.Long(0x0201, {0})});
  auto a0 = ifd1First.AddIFD({ifd1First.Short(0x0112, {1})}, a1);
  ifd1First.SetIFD0(a0);

  auto makerNoteAfter = CameraExif(ByteOrder::LittleEndian, thumb);
  // Move the maker note's value (entry 2 of the EXIF sub-IFD) behind IFD1, into the thumbnail bytes.
  tiff::Put32(ByteOrder::LittleEndian, makerNoteAfter.block.data() + makerNoteAfter.exif + 2 + 2 * 12 + 8,
              makerNoteAfter.thumb);

  struct Case {
    std::string name, data, err;
  };
  std::vector<Case> cases = {
      {"7-byte block", ExifPayload(std::string("II*\0\x08\0\0", 7)), "tiff length < 8"},
      {"header only", std::string("Exif\0\0", 6), "tiff length < 8"},
      {"shorter than the header", std::string("Exif\0", 5), "tiff length < 8"},
      {"not 42", ExifPayload(std::string("XX\0*\x08\0\0\0\0\0\0\0\0\0", 14)), "not tiffBuf"},
      {"IFD0 past the end", ExifPayload(std::string("MM\0*\0\0\x10\0\0\0", 10)), "*"},
      {"IFD0 count past the end", ExifPayload(std::string("II*\0\x08\0\0\0\x05\0\0\0", 12)), "*"},
      {"IFD0 names itself", ExifPayload(selfLoop.bytes()), ""},
      {"next beyond the block", ExifPayload(farNext.bytes()), ""},
      {"next in the last bytes", ExifPayload(lateNext.bytes()), ""},
      {"EXIF sub-IFD behind IFD1", ExifPayload(exifAfter.bytes()), ""},
      {"IFD0 value behind IFD1", ExifPayload(valueAfter.bytes()), ""},
      {"IFD1 in front of IFD0", ExifPayload(ifd1First.bytes()), ""},
      {"maker note behind IFD1", ExifPayload(makerNoteAfter.block), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string jpeg = InsertAfterSOI(MakeJpeg(8, 8, false), Segment(0xE1, c.data));
    auto p = ParseJPGChunks(jpeg);
    ASSERT_TRUE(p);
    auto run = strip(*p);
    if (c.err.empty()) {
      EXPECT_FALSE(run.err) << run.err.Text();
    } else if (c.err == "*") {
      EXPECT_TRUE(run.err);  // an out-of-range access, in words of its own
    } else {
      EXPECT_EQ(run.err.Text(), c.err);
    }
    EXPECT_EQ(run.out, "get exif " + std::to_string(c.data.size() + 4) + "\n");
    EXPECT_TRUE(p->Bytes().value() == jpeg);
  }
}

// The cut block keeps every directory before IFD1 readable: the EXIF decoder still finds all of
// IFD0, EXIF, GPS and Interoperability, and no thumbnail.
TEST(StripThumbnail, CameraLayoutKeepsSubDirectories) {
  for (auto o : {ByteOrder::LittleEndian, ByteOrder::BigEndian}) {
    auto l = CameraExif(o, MakeJpeg(16, 16, false));
    auto c = parseWith(Segment(0xE1, ExifPayload(l.block)));
    auto run = strip(c);
    ASSERT_FALSE(run.err);
    EXPECT_EQ(c.GetExif()->data.size(), 6 + l.ifd1);
    auto [x, err] = exif::Decode(c.Bytes().value());
    ASSERT_FALSE(err) << err.Text();
    for (auto name : {"Make", "Model", "Orientation", "XResolution", "ExposureTime", "DateTimeOriginal", "MakerNote",
                      "GPSVersionID", "GPSLatitudeRef", "GPSLatitude", "InteroperabilityIndex"}) {
      EXPECT_TRUE(x->Get(name)) << name;
    }
    EXPECT_EQ(x->Tiff.Dirs.size(), 1u);
    EXPECT_EQ(x->JpegThumbnail().error().Text(), "exif: tag \"ThumbJPEGInterchangeFormat\" is not present");
  }
}

// The first EXIF segment without IFD1 ends the work: a later one is not looked at.
TEST(StripThumbnail, StopsAtFirstSegmentWithoutIFD1) {
  Builder only0(ByteOrder::LittleEndian);
  only0.AddIFD({only0.Short(0x0112, {1})});
  auto full = CameraExif(ByteOrder::LittleEndian, "thumb");
  auto c = parseWith(Segment(0xE1, ExifPayload(only0.bytes())) + Segment(0xE1, ExifPayload(full.block)));
  auto second = c.Chunks[2]->Bytes();
  auto run = strip(c);
  EXPECT_FALSE(run.err);
  EXPECT_EQ(run.out, "get exif " + std::to_string(only0.size() + 10) + "\n");
  EXPECT_EQ(c.Chunks[2]->Bytes(), second);
}

TEST(StripXMP, RemovesStandardAndExtendedPacketsOnly) {
  std::string exifSeg = Segment(0xE1, ExifPayload(CameraExif(ByteOrder::LittleEndian, "t").block));
  struct Case {
    std::string name, payload;
    bool removed;
  };
  std::vector<Case> cases = {
      {"standard", kXMPId + "<x:xmpmeta/>", true},
      {"extended", kXMPExtId + std::string(40, 'e'), true},
      {"exactly the 20-byte prefix", kXMPId.substr(0, 20), true},
      {"19 bytes of the prefix", kXMPId.substr(0, 19), false},
      {"other APP1", std::string("Other\0data", 10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parseWith(exifSeg + Segment(0xE1, c.payload));
    auto before = p.Chunks;
    p.StripXMP();
    if (c.removed) {
      ASSERT_EQ(p.Chunks.size(), before.size() - 1);
      EXPECT_EQ(p.Chunks[1], before[1]);
      EXPECT_EQ(p.Chunks[2], before[3]);
    } else {
      EXPECT_EQ(p.Chunks, before);
    }
  }
  // Only segments of type APP1 are XMP.
  auto app2 = parseWith(Segment(0xE2, kXMPId + "x"));
  auto n = app2.Chunks.size();
  app2.StripXMP();
  EXPECT_EQ(app2.Chunks.size(), n);
}

// ---- end to end with exiftool as the independent writer and reader ----

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  pclose(f);
  return out;
}

// exiftool's "[Group] Tag : value" lines, by group.
std::map<std::string, std::set<std::string>> tagsByGroup(const std::string& path) {
  std::map<std::string, std::set<std::string>> g;
  std::istringstream in(run("exiftool -a -G1 -s -n '" + path + "'"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 3 || line[0] != '[') continue;
    auto close = line.find(']');
    std::string group = line.substr(1, close - 1);
    auto start = line.find_first_not_of(' ', close + 1);
    g[group].insert(line.substr(start));
  }
  return g;
}

TEST(StripEndToEnd, ExiftoolSeesNoXmpNoThumbnailAndEveryOtherTag) {
  auto dir = std::filesystem::temp_directory_path() / ("strip_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = [&](const char* n) { return (dir / n).string(); };
  std::ofstream(path("thumb.jpg"), std::ios::binary) << MakeJpeg(40, 30, false, 50);
  std::ofstream(path("in.jpg"), std::ios::binary) << MakeJpeg(160, 120, true);
  std::string cmd = "exiftool -q -overwrite_original -Make=Quorv -Model='M 1' -Artist=Someone -Orientation#=6 "
                    "-DateTimeOriginal='2024:01:02 03:04:05' -ExposureTime=0.004 -FNumber=2.8 -ISO=200 "
                    "-GPSLatitude=48.85 -GPSLatitudeRef=N -GPSLongitude=2.35 -GPSLongitudeRef=E -GPSAltitude=35 "
                    "-XMP-dc:Title='A title' -XMP-dc:Creator=Someone '-ThumbnailImage<=" +
                    path("thumb.jpg") + "' '" + path("in.jpg") + "' 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::ifstream in(path("in.jpg"), std::ios::binary);
  std::string original((std::istreambuf_iterator<char>(in)), {});

  auto p = ParseJPGChunks(original);
  ASSERT_TRUE(p);
  p->StripXMP();
  testing::internal::CaptureStdout();
  auto err = p->StripThumbnail();
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.Text();
  auto out = p->Bytes();
  ASSERT_TRUE(out);
  EXPECT_TRUE(DecodesJpeg(*out));
  EXPECT_LT(out->size(), original.size());
  std::ofstream(path("out.jpg"), std::ios::binary) << *out;

  auto before = tagsByGroup(path("in.jpg"));
  auto after = tagsByGroup(path("out.jpg"));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(before.contains("IFD1"));
  ASSERT_TRUE(before.contains("XMP-dc"));
  for (auto group : {"IFD0", "ExifIFD", "GPS", "InteropIFD"}) {
    EXPECT_EQ(after[group], before[group]) << group;
  }
  EXPECT_FALSE(after.contains("IFD1"));
  for (const auto& [group, tags] : after) {
    EXPECT_FALSE(group.starts_with("XMP")) << group;
    for (const auto& t : tags) EXPECT_EQ(t.find("Warning"), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace quorv::img
