// Tests of the EXIF edits for WebP results and of the upright input that cwebp gets, on blocks and
// pictures made here; the whole pipeline with the real tools is tested in app/task/fidelity_test.
#include "app/util/img/keep.h"

#include <gtest/gtest.h>

#include <string>

#include "app/util/fileio.h"
#include "app/util/img/orientation.h"
#include "app/util/img/scratch_dir_testutil.h"
#include "app/util/img/testimages.h"
#include "app/util/img/testprofiles.h"
#include "exif/exif.h"
#include "tiff/testing_builder.h"

namespace quorv::img {
namespace {

namespace tb = tiff::testing;
namespace ti = testimages;

TEST(ExifForUprightPixels, CutsTheThumbnailAndSaysUprightInBothByteOrders) {
  for (auto order : {tiff::ByteOrder::LittleEndian, tiff::ByteOrder::BigEndian}) {
    SCOPED_TRACE(order == tiff::ByteOrder::LittleEndian ? "II" : "MM");
    const auto camera = tb::CameraExif(order, ti::JPEG(ti::Solid(16, 12, {1, 2, 3})));
    ASSERT_EQ(ExifOrientation(camera.block), 6);
    for (const std::string& given : {camera.block, tb::ExifPayload(camera.block)}) {
      const std::string out = ExifForUprightPixels(given);
      ASSERT_FALSE(out.empty());
      EXPECT_TRUE(out.starts_with(order == tiff::ByteOrder::LittleEndian ? "II" : "MM"));  // bare TIFF
      EXPECT_EQ(ExifOrientation(out), 1);
      // Everything from IFD1 on is gone; what camera, date and GPS say stays byte for byte.
      EXPECT_EQ(out.size(), camera.ifd1);
      EXPECT_EQ(out.substr(camera.exif, camera.ifd1 - camera.exif), camera.block.substr(camera.exif, camera.ifd1 - camera.exif));
      auto decoded = exif::Decode(out);
      ASSERT_TRUE(decoded.x);
      EXPECT_EQ(decoded.x->Tiff.Dirs.size(), 1u);
    }
  }
  EXPECT_EQ(ExifForUprightPixels(""), "");
  EXPECT_EQ(ExifForUprightPixels("not a tiff block"), "");
}

TEST(SetExifOrientation, WritesOnlyAShortOrientationOfIFD0) {
  tb::Builder b(tiff::ByteOrder::BigEndian);
  b.AddIFD({b.Ascii(0x010F, "Cam"), b.Short(0x0112, {8})});
  std::string block = b.bytes();
  EXPECT_TRUE(SetExifOrientation(std::span<char>(block), 3));
  EXPECT_EQ(ExifOrientation(block), 3);

  tb::Builder noTag(tiff::ByteOrder::LittleEndian);
  noTag.AddIFD({noTag.Ascii(0x010F, "Cam")});
  std::string without = noTag.bytes();
  EXPECT_FALSE(SetExifOrientation(std::span<char>(without), 1));
  EXPECT_EQ(without, noTag.bytes());

  // A LONG where a SHORT belongs is not guessed at.
  tb::Builder wrongType(tiff::ByteOrder::LittleEndian);
  wrongType.AddIFD({wrongType.Long(0x0112, {6})});
  std::string odd = wrongType.bytes();
  EXPECT_FALSE(SetExifOrientation(std::span<char>(odd), 1));
  EXPECT_EQ(odd, wrongType.bytes());
}

// The PAM's header fields and pixel bytes.
struct Pam {
  int width = 0, height = 0, depth = 0;
  std::string pix;
};

Pam ReadPam(const std::string& bytes) {
  Pam p;
  const size_t end = bytes.find("ENDHDR\n");
  if (!bytes.starts_with("P7\n") || end == std::string::npos) return p;
  std::sscanf(bytes.c_str(), "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d", &p.width, &p.height, &p.depth);
  p.pix = bytes.substr(end + 7);
  return p;
}

using UprightWebpInput = ti::ScratchDirTest;

TEST_F(UprightWebpInput, TurnsAndConvertsOnlyWhatNeedsIt) {
  // Left half red, right half blue, stored 8 wide and 4 high.
  const Image stored = ti::Fill(8, 4, 3, [](int x, int) { return x < 4 ? ti::RGB{255, 0, 0} : ti::RGB{0, 0, 255}; });
  const auto exif6 = tb::CameraExif(tiff::ByteOrder::LittleEndian, "").block;
  const std::string scratch = (dir_ / "upright.pam").string();

  // Upright already, or nothing that says otherwise: cwebp reads the original.
  const std::string plain = Put("plain.png", ti::PNG(stored, {.iccProfile = testprofiles::DisplayP3()}));
  EXPECT_EQ(img::UprightWebpInput(plain, scratch).value_or(""), plain);
  EXPECT_FALSE(util::ReadFile(scratch).has_value());

  // Orientation 6: turned a quarter clockwise, so red is on top.
  const std::string turned = Put("turned.png", ti::PNG(stored, {.exif = exif6}));
  ASSERT_EQ(img::UprightWebpInput(turned, scratch).value_or(""), scratch);
  Pam p = ReadPam(util::ReadFile(scratch).value_or(""));
  EXPECT_EQ(p.width, 4);
  EXPECT_EQ(p.height, 8);
  ASSERT_EQ(p.depth, 3);
  ASSERT_EQ(p.pix.size(), 4u * 8 * 3);
  EXPECT_EQ(p.pix.substr(0, 3), std::string("\xff\0\0", 3));                   // top left
  EXPECT_EQ(p.pix.substr(p.pix.size() - 3), std::string("\0\0\xff", 3));        // bottom right

  // A grey profile cannot go into a WebP: the pixels go to sRGB (RGB in the PAM) instead.
  const std::string grey = Put("grey.png", ti::PNG(ti::Solid(3, 2, {128, 0, 0}, 1), {.iccProfile = testprofiles::Grey()}));
  ASSERT_EQ(img::UprightWebpInput(grey, scratch).value_or(""), scratch);
  p = ReadPam(util::ReadFile(scratch).value_or(""));
  EXPECT_EQ(p.width, 3);
  ASSERT_EQ(p.depth, 3);
  // Gamma 2.2 against the sRGB curve: a mid grey comes out a little different, still grey.
  const auto v = static_cast<unsigned char>(p.pix[0]);
  EXPECT_NE(v, 128);
  EXPECT_EQ(p.pix[1], p.pix[0]);
  EXPECT_EQ(p.pix[2], p.pix[0]);
}

}  // namespace
}  // namespace quorv::img
