// Tests of the EXIF decoder: finding the block in JPEG, TIFF and raw form, the sub-IFD stages, the
// thumbnail and its errors, and a JPEG written by exiftool as an independent writer.
#include "exif/exif.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "exif/testing_jpeg.h"
#include "tiff/testing_builder.h"

namespace quorv::exif {
namespace {

using tiff::ByteOrder;
using tiff::testing::Builder;
using tiff::testing::CameraExif;
using tiff::testing::Entry;
using tiff::testing::ExifPayload;
using tiff::testing::Segment;
using testing::InsertAfterSOI;
using testing::MakeJpeg;

// Starts with the JPEG start-of-image marker and ends with end-of-image. The tests compare the
// cut-out thumbnail bytes with it exactly.
const std::string kThumb = "\xFF\xD8 a tiny thumbnail \xFF\xD9";

// A 16x16 JPEG with one APP1 inserted after its start-of-image marker, carrying block behind the
// six-byte "Exif" header.
std::string jpegWith(const std::string& block) {
  return InsertAfterSOI(MakeJpeg(16, 16, false), Segment(0xE1, ExifPayload(block)));
}

// The counts match those noted beside the table declarations. The GPS name is spelled as the table
// stores it.
TEST(ExifFields, TablesHaveTheirSizes) {
  EXPECT_EQ(exifFields.size(), 86u);
  EXPECT_EQ(gpsFields.size(), 31u);
  EXPECT_EQ(interopFields.size(), 1u);
  EXPECT_EQ(thumbnailFields.size(), 2u);
  EXPECT_EQ(exifFields.at(0x8769), ExifIFDPointer);
  EXPECT_EQ(exifFields.at(0x8825), GPSInfoIFDPointer);
  EXPECT_EQ(exifFields.at(0xA005), InteroperabilityIFDPointer);
  EXPECT_EQ(gpsFields.at(8), "GPSSatelites");
  EXPECT_EQ(thumbnailFields.at(0x201), ThumbJPEGInterchangeFormat);
  EXPECT_EQ(thumbnailFields.at(0x202), ThumbJPEGInterchangeFormatLength);
}

// The same EXIF block found in each of the three containers, in both byte orders.
TEST(ExifDecode, FindsBlockInEveryContainer) {
  for (auto o : {ByteOrder::LittleEndian, ByteOrder::BigEndian}) {
    auto l = CameraExif(o, kThumb);
    // In every container Raw must equal the bare block, so the framing and "Exif" header are
    // stripped. The checks draw on IFD0, the EXIF, GPS and Interoperability sub-IFDs, and the IFD1
    // thumbnail.
    std::vector<std::pair<std::string, std::string>> inputs = {
        {"jpeg", jpegWith(l.block)},
        {"tiff", l.block},
        {"raw exif", ExifPayload(l.block)},
        // an empty APP1 in front does not stop the search
        {"empty app1 first", InsertAfterSOI(jpegWith(l.block), std::string("\xFF\xE1\x00\x02", 4))},
    };
    for (const auto& [name, bytes] : inputs) {
      SCOPED_TRACE(name);
      auto [x, err] = Decode(bytes);
      ASSERT_FALSE(err) << err.Text();
      ASSERT_TRUE(x);
      EXPECT_EQ(x->Raw, l.block);
      EXPECT_EQ(x->Get("Make")->StringVal().value(), "QuorvCam");
      EXPECT_EQ(x->Get("ExposureTime")->Rat2(0).value(), (std::pair<int64_t, int64_t>{1, 250}));
      EXPECT_EQ(x->Get("GPSLatitude")->ratVals.size(), 3u);
      EXPECT_EQ(x->Get("InteroperabilityIndex")->StringVal().value(), "R98");
      EXPECT_TRUE(x->Get("MakerNote"));
      EXPECT_EQ(x->JpegThumbnail().value(), kThumb);
    }
  }
}

TEST(ExifDecode, FailuresBeforeTheBlock) {
  std::string xmp = Segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33));
  auto l = CameraExif(ByteOrder::LittleEndian, kThumb);
  struct Case {
    std::string name, bytes, err;
  };
  // Each case must fail with no Exif at all. A JPEG without APP1 runs the byte scan to its end, so
  // only a bare EOF comes back. The XMP case shows the first non-empty APP1 is taken although an
  // EXIF one follows. The trailing space in the last text comes from decodeError's format.
  std::vector<Case> cases = {
      {"empty", "", "exif: error reading 4 byte header, got 0, EOF"},
      {"two bytes", "\xFF\xD8", "exif: error reading 4 byte header, got 2, unexpected EOF"},
      {"jpeg without app1", MakeJpeg(8, 8, false), "EOF"},
      {"xmp before exif", InsertAfterSOI(jpegWith(l.block), xmp), "exif: failed to find exif intro marker"},
      {"app1 length cut", std::string("\xFF\xD8\xFF\xE1\x00", 5), "unexpected EOF"},
      {"raw header short", std::string("Exif\0", 5), "exif: unexpected raw exif header read error"},
      {"raw header wrong", std::string("Exif\0\x01II*\0", 10),
       "exif: unexpected raw exif header; got \"Exif\\x00\\x01\", want \"Exif\\x00\\x00\""},
      {"bad tiff in jpeg", jpegWith(std::string("II*\0\xFF\xFF\xFF\x7F", 8)), "exif: decode failed (tiff: seek offset after EOF) "},
  };
  for (const auto& c : cases) {
    auto [x, err] = Decode(c.bytes);
    EXPECT_FALSE(x) << c.name;
    EXPECT_EQ(err.Text(), c.err) << c.name;
  }
}

TEST(ExifDecode, RecursiveChainIsAnError) {
  Builder b(ByteOrder::BigEndian);
  auto ifd0 = b.AddIFD({b.Short(0x0112, {1})});
  // IFD0's next-directory pointer names IFD0 itself.
  b.SetNext(ifd0, ifd0);
  auto [x, err] = Decode(jpegWith(b.bytes()));
  EXPECT_FALSE(x);
  EXPECT_EQ(err.Text(), "exif: decode failed (tiff: recursive IFD) ");
}

TEST(ExifDecode, NoDirectoryFailsTheParser) {
  // The block holds no directory, yet it decodes as TIFF. x is therefore set, while the parser's
  // errInvalidData comes back wrapped with the parser's index.
  Builder b(ByteOrder::LittleEndian, 0);
  auto [x, err] = Decode(b.bytes());
  EXPECT_TRUE(x);
  EXPECT_EQ(err.Text(), "exif: parser 0 failed (Invalid exif data)");
}

// A failed sub-IFD comes back with a usable Exif; GetThumbnail still refuses it.
TEST(ExifDecode, FailedSubDirectoryKeepsTheRest) {
  Builder b(ByteOrder::LittleEndian);
  // The GPS pointer aims past the end of the block and fails its stage. The EXIF pointer is a
  // rational, which loadSubDir skips silently, so exactly one stage line appears.
  auto ifd0 = b.AddIFD({b.Ascii(0x010F, "Cam"), b.Long(0x8825, {0x7000}), b.Rational(0x8769, 26, 1)});
  auto ifd1 = b.AddIFD({b.Long(0x0201, {0}), b.Long(0x0202, {static_cast<uint32_t>(kThumb.size())})});
  b.SetNext(ifd0, ifd1);
  // The offset entry, written as 0 above, is set to where kThumb is appended.
  b.SetEntryValue(ifd1, 0, b.Append(kThumb));
  std::string jpeg = jpegWith(b.bytes());
  auto [x, err] = Decode(jpeg);
  ASSERT_TRUE(x);
  EXPECT_EQ(err.Text(),
            "loading GPS sub-IFD: exif: sub-IFD GPSInfoIFDPointer decode failed: tiff: failed to read IFD tag count: "
            "EOF\n");
  EXPECT_TRUE(isTiffErrors(err));
  EXPECT_EQ(x->Get("Make")->StringVal().value(), "Cam");
  EXPECT_EQ(x->JpegThumbnail().value(), kThumb);  // the rational EXIF pointer was not followed

  // The same JPEG read through a temporary file. GetThumbnail refuses it with Decode's error text,
  // even though JpegThumbnail succeeded above.
  char path[] = "/tmp/exif_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, jpeg.data(), jpeg.size()), static_cast<ssize_t>(jpeg.size()));
  // Rewinds, because GetThumbnail reads from the current position and the write left it at the
  // end.
  lseek(fd, 0, SEEK_SET);
  auto thumb = GetThumbnail(fd);
  close(fd);
  unlink(path);
  ASSERT_FALSE(thumb);
  EXPECT_EQ(thumb.error().Text(), err.Text());
}

TEST(ExifDecode, StageErrorsJoinOneLinePerStage) {
  // Each line ends with a newline and another newline separates the two, hence the blank line in
  // the expected text.
  auto e = tiffErrors({{0, Error::New("a")}, {1, Error::New("b")}});
  EXPECT_EQ(e.Text(), "loading EXIF sub-IFD: a\n\nloading GPS sub-IFD: b\n");
}

// The block has IFD0 only, with no IFD1, so Decode succeeds but the thumbnail offset tag is
// missing.
TEST(ExifThumbnail, MissingOrOutsideTheBlock) {
  Builder only0(ByteOrder::LittleEndian);
  only0.AddIFD({only0.Short(0x0112, {1})});
  auto [x, err] = Decode(only0.bytes());
  ASSERT_FALSE(err);
  auto t = x->JpegThumbnail();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "exif: tag \"ThumbJPEGInterchangeFormat\" is not present");

  struct Case {
    std::string name;
    uint32_t off, len;
  };
  // Each pair falls outside the block the builder writes. In the wrapping pair, offset plus length
  // would overflow 32 bits, which the subtraction form of the bounds check avoids.
  for (const auto& c : std::vector<Case>{{"length past end", 40, 1000}, {"offset past end", 5000, 1},
                                         {"wrapping sum", 0xFFFFFFF0, 0x20}}) {
    Builder b(ByteOrder::LittleEndian);
    auto ifd0 = b.AddIFD({b.Short(0x0112, {1})});
    auto ifd1 = b.AddIFD({b.Long(0x0201, {c.off}), b.Long(0x0202, {c.len})});
    b.SetNext(ifd0, ifd1);
    auto [y, e] = Decode(b.bytes());
    ASSERT_FALSE(e) << c.name;
    auto r = y->JpegThumbnail();
    EXPECT_FALSE(r) << c.name;
  }

  Builder rat(ByteOrder::LittleEndian);
  auto ifd0 = rat.AddIFD({rat.Short(0x0112, {1})});
  // A rational offset makes Int fail, and its conversion error passes up unchanged.
  auto ifd1 = rat.AddIFD({rat.Rational(0x0201, 1, 2), rat.Long(0x0202, {1})});
  rat.SetNext(ifd0, ifd1);
  auto [z, e2] = Decode(rat.bytes());
  ASSERT_FALSE(e2);
  EXPECT_EQ(z->JpegThumbnail().error().Text(), "cannot convert tag type 'rational' into 'int'");
}

TEST(ExifQuote, EscapesLikeALiteral) {
  // A lone 0xFF is not valid UTF-8 and is escaped, while the two-byte é is kept as it stands.
  EXPECT_EQ(quote(std::string("Exif\0\x01", 6)), "\"Exif\\x00\\x01\"");
  EXPECT_EQ(quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(quote("\xC3\xA9\xFF"), "\"\xC3\xA9\\xff\"");
}

// A JPEG whose EXIF thumbnail was written by exiftool: GetThumbnail gives exactly those bytes.
TEST(ExifGetThumbnail, ReadsThumbnailWrittenByExiftool) {
  // A directory named after the process id keeps concurrent runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("exif_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  std::string thumb = MakeJpeg(32, 24, false, 60);
  auto thumbPath = write("thumb.jpg", thumb);
  auto imgPath = write("img.jpg", MakeJpeg(64, 48, true));
  std::string cmd = "exiftool -q -overwrite_original -Make=Quorv -Model=M1 -GPSLatitude=10 -GPSLatitudeRef=N "
                    "'-ThumbnailImage<=" + thumbPath + "' '" + imgPath + "' 2>&1";
  // Needs exiftool on the PATH; without it the test fails rather than being skipped.
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;

  int fd = open(imgPath.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto got = GetThumbnail(fd);
  close(fd);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, thumb);
}

}  // namespace
}  // namespace quorv::exif
