// Tests of the JPEG segment model: byte-exact reassembly on real JPEGs (from memory and from a file),
// where the parse stops, how it fails, and the APP1 search and insertion rules.
#include "app/util/img/jpg_chunk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "exif/testing_jpeg.h"
#include "tiff/testing_builder.h"

namespace quorv::img {
namespace {

using exif::testing::InsertAfterSOI;
using exif::testing::MakeJpeg;
using tiff::testing::Segment;

std::string seg(uint8_t type, const std::string& payload) { return Segment(type, payload); }
const std::string kSOI = "\xFF\xD8";
const std::string kEOI = "\xFF\xD9";

// Position of the first SOS segment's end: where the scan data begins.
size_t scanStart(const std::string& jpeg) {
  size_t i = 2;
  while (i + 4 <= jpeg.size()) {
    auto type = static_cast<uint8_t>(jpeg[i + 1]);
    size_t len = static_cast<uint8_t>(jpeg[i + 2]) << 8 | static_cast<uint8_t>(jpeg[i + 3]);
    i += 2 + len;
    if (type == 0xDA) return i;
  }
  return std::string::npos;
}

Result<JPGChunks> parseFile(const std::string& bytes) {
  char path[] = "/tmp/jpg_chunk_test_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  lseek(fd, 0, SEEK_SET);
  unlink(path);
  auto c = ParseJPGChunksFromReader(NewFileReader(fd));
  if (c) {
    // Read the remainder while the file is open, as callers must.
    auto b = c->Bytes();
    EXPECT_TRUE(b);
  }
  close(fd);
  return c;
}

// Every stream whose parse succeeds comes back byte for byte, from memory and from a file.
TEST(JPGChunks, RoundTripOnRealJpegs) {
  std::string base = MakeJpeg(40, 30, false);
  std::string prog = MakeJpeg(40, 30, true);
  std::string exifBlock = tiff::testing::CameraExif(tiff::ByteOrder::BigEndian, MakeJpeg(8, 8, false)).block;
  std::string withMeta =
      InsertAfterSOI(base, seg(0xE1, tiff::testing::ExifPayload(exifBlock)) +
                               seg(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41)));
  // Fill bytes in front of the DQT marker.
  size_t dqt = base.find("\xFF\xDB");
  std::string fill = base.substr(0, dqt) + "\xFF\xFF" + base.substr(dqt);
  std::string cutInApp = withMeta.substr(0, 2 + 4 + 100);  // inside the EXIF segment's data
  std::string cutInScan = prog.substr(0, scanStart(prog) + 10);

  struct Case {
    std::string name, bytes;
    size_t segments;
    uint8_t lastType;
  };
  std::vector<Case> cases = {
      {"baseline", base, 0, 0xDA},
      {"progressive", prog, 0, 0xDA},
      {"exif and xmp", withMeta, 0, 0xDA},
      {"fill bytes", fill, 2, 0xE0},  // SOI, APP0, then the fill ends the parse
      {"cut in app1", cutInApp, 1, 0xD8},
      {"cut in scan", cutInScan, 0, 0xDA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool fromFile : {false, true}) {
      testing::internal::CaptureStdout();
      auto parsed = fromFile ? parseFile(c.bytes) : ParseJPGChunks(c.bytes);
      testing::internal::GetCapturedStdout();
      ASSERT_TRUE(parsed) << parsed.error().Text();
      if (c.segments) {
        EXPECT_EQ(parsed->Chunks.size(), c.segments);
      }
      EXPECT_EQ(parsed->Chunks.back()->Type(), c.lastType);
      auto out = parsed->Bytes();
      ASSERT_TRUE(out);
      EXPECT_TRUE(*out == c.bytes) << (fromFile ? "file" : "memory");
    }
  }
}

TEST(JPGChunks, StopsAtTheScanData) {
  std::string head = kSOI + seg(0xE0, "JFIF") + seg(0xDB, "q") + seg(0xC0, "f") + seg(0xC4, "h") + seg(0xDA, "s");
  for (std::string scan : {std::string("\x12\x34\xFF\xD9"), std::string("\xFF\x00\x34\xFF\xD9", 5)}) {
    auto c = ParseJPGChunks(head + scan);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->Chunks.size(), 6u);
    EXPECT_EQ(c->Chunks[5]->Type(), 0xDA);
    EXPECT_EQ(c->Data(), head);
    EXPECT_EQ(c->Bytes().value(), head + scan);
  }
}

TEST(JPGChunks, EndOfInputAndMalformedStarts) {
  struct Case {
    std::string name, bytes, err;  // err empty: success with `segments` segments and a byte-exact round trip
    size_t segments;
  };
  std::vector<Case> cases = {
      {"empty", "", "EOF", 0},
      {"SOI and EOI only", kSOI + kEOI, "EOF", 0},
      {"ends after a whole segment", kSOI + seg(0xE0, "abc"), "EOF", 0},
      {"length field cut", kSOI + std::string("\xFF\xE0\x00", 3), "unexpected EOF", 0},
      {"ends right after the length field", kSOI + std::string("\xFF\xE0\x00\x10", 4), "EOF", 0},
      {"not a marker", "GIF89a", "", 0},
      {"lone 0xFF at the end", kSOI + "\xFF", "", 1},
      {"length field 0", kSOI + std::string("\xFF\xE1\x00\x00rest", 8), "", 1},
      {"length field 1", kSOI + std::string("\xFF\xE1\x00\x01rest", 8), "", 1},
      {"stuffing after SOI", kSOI + std::string("\xFF\x00", 2), "", 1},
      {"empty segment", kSOI + seg(0xFE, "") + "x", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseJPGChunks(c.bytes);
    if (!c.err.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->Chunks.size(), c.segments);
    EXPECT_EQ(p->Bytes().value(), c.bytes);
  }
}

TEST(JPGChunks, TruncatedSegmentReportsAndKeepsItsBytes) {
  std::string bytes = kSOI + seg(0xE0, "JFIF") + std::string("\xFF\xE1\x00\x40", 4) + "only ten b";
  testing::internal::CaptureStdout();
  auto p = ParseJPGChunks(bytes);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(p);
  EXPECT_EQ(out, "data short, total 10, needed 62\n");
  EXPECT_EQ(p->Chunks.size(), 2u);
  EXPECT_EQ(p->Bytes().value(), bytes);
}

TEST(JPGChunks, GetExifMatchesTheExactKeyBeforeAnyFill) {
  std::string exifSeg = seg(0xE1, std::string("Exif\0\0II*\0", 10));
  std::string lower = seg(0xE1, std::string("exif\0\0MM", 8));
  std::string xmp = seg(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0x", 30));
  auto p = ParseJPGChunks(kSOI + lower + xmp + exifSeg + seg(0xDA, "s") + "\x01");
  ASSERT_TRUE(p);
  auto e = p->GetExif();
  ASSERT_TRUE(e);
  EXPECT_EQ(e, p->Chunks[3]);

  auto behindFill = ParseJPGChunks(kSOI + lower + "\xFF\xFF" + exifSeg + seg(0xDA, "s") + "\x01");
  ASSERT_TRUE(behindFill);
  EXPECT_EQ(behindFill->GetExif(), nullptr);
}

// Where SetFirstApp1 puts the new segment, by the segments already there.
TEST(JPGChunks, SetFirstApp1Positions) {
  std::string app0 = seg(0xE0, "JFIF");
  std::string dqt = seg(0xDB, "q");
  std::string keyless = seg(0xE1, "no zero byte");
  std::string xmp = seg(0xE1, std::string("XMP\0x", 5));
  std::string exif = seg(0xE1, std::string("Exif\0\0", 6));
  struct Case {
    std::string name, head;
    int at;
  };
  std::vector<Case> cases = {
      {"first APP1 at 3", kSOI + app0 + dqt + xmp + exif, 3},
      {"no APP1", kSOI + app0 + dqt, 1},
      {"APP1 first of all", exif + app0, 1},
      {"keyless APP1 skipped", kSOI + keyless + app0 + xmp, 3},
      {"single segment", kSOI, 1},
  };
  APP1 a{"Exif", std::string_view("\0MM\0*payload", 12)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseJPGChunks(c.head + seg(0xDA, "s") + "\x01");
    ASSERT_TRUE(p);
    auto before = p->Chunks;
    p->SetFirstApp1(a);
    ASSERT_EQ(p->Chunks.size(), before.size() + 1);
    auto [view, i] = p->GetFirstApp1();
    EXPECT_EQ(p->Chunks[c.at]->Bytes(), seg(0xE1, std::string("Exif\0\0MM\0*payload", 17)));
    for (int k = 0; k < static_cast<int>(before.size()); k++) {
      EXPECT_EQ(p->Chunks[k < c.at ? k : k + 1], before[k]);
    }
  }
  JPGChunks empty;
  empty.SetFirstApp1(a);
  ASSERT_EQ(empty.Chunks.size(), 1u);
  EXPECT_EQ(empty.Bytes().value(), seg(0xE1, std::string("Exif\0\0MM\0*payload", 17)));
}

// Carrying EXIF from one JPEG into another, as the resize step does: the copy equals the source
// segment, and later edits of either do not reach the other.
TEST(JPGChunks, CarriedExifIsACopy) {
  std::string exif = seg(0xE1, std::string("Exif\0\0II*\0\x08\0\0\0", 14));
  auto src = ParseJPGChunks(InsertAfterSOI(MakeJpeg(8, 8, false), exif));
  auto dst = ParseJPGChunks(MakeJpeg(16, 16, false));
  ASSERT_TRUE(src && dst);
  auto view = src->GetExif()->App1();
  ASSERT_TRUE(view);
  dst->SetFirstApp1(*view);
  auto carried = dst->GetExif();
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->Bytes(), exif);
  src->GetExif()->SetData("changed");
  EXPECT_EQ(carried->Bytes(), exif);
  auto out = dst->Bytes();
  ASSERT_TRUE(out);
  EXPECT_TRUE(exif::testing::DecodesJpeg(*out));
}

TEST(JPGChunk, LengthDataAndDebugForm) {
  JPGChunk soi("\xFF\xD8", "", "");
  EXPECT_EQ(soi.Length(), 2u);
  EXPECT_EQ(soi.Type(), 0xD8);
  JPGChunk app1("\xFF\xE1", std::string("\x00\x10", 2), std::string(14, 'a'));
  EXPECT_EQ(app1.Length(), 18u);
  EXPECT_EQ(JPGChunk("\xFF", "", "").Type(), 0);

  JPGChunk c;
  c.SetType(0xE2);
  c.SetData("abc");
  EXPECT_EQ(c.Bytes(), std::string("\xFF\xE2\x00\x05" "abc", 7));
  c.SetData("");
  EXPECT_EQ(c.Bytes(), "\xFF\xE2");
  EXPECT_EQ(c.Length(), 2u);

  JPGChunk exif("\xFF\xE1", std::string("\x00\x1C", 2), std::string("Exif\0\0MM\0*\0\0\0\x08\1\2\3\4\5\6\7\x08\x09\x0A\x0B\x0C", 26));
  EXPECT_EQ(exif.String(), "<FFE1 30 [69 120 105 102 0 0 77 77 0 42 0 0 0 8 1 2 3 4 5 6]>");
  EXPECT_EQ(soi.String(), "<FFD8 2 []>");
}

// Copies of a parsed stream read the remainder once and agree on it.
TEST(JPGChunks, CopiesShareTheRemainder) {
  std::string bytes = MakeJpeg(8, 8, false);
  auto p = ParseJPGChunks(bytes);
  ASSERT_TRUE(p);
  JPGChunks copy = *p;
  EXPECT_EQ(copy.Bytes().value(), bytes);
  EXPECT_EQ(p->Bytes().value(), bytes);
  EXPECT_EQ(p->Bytes().value(), bytes);
}

}  // namespace
}  // namespace quorv::img
