// Tests of MakeThumbnail and its strategies: which one is chosen, the sizes they give, the pixel
// limit, and errors.
#include "app/util/img/thumbnail.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/util/epegbinding/binding.h"
#include "app/util/img/scratch_dir_testutil.h"
#include "app/util/img/testimages.h"

namespace quorv::img {
namespace {

namespace fs = std::filesystem;
namespace ti = testimages;

const ti::RGB kRed{230, 20, 20}, kBlue{20, 20, 230}, kGreen{20, 200, 20};

class ThumbnailTest : public ti::ScratchDirTest {};

ti::RGB Centre(const Image& im) {
  const uint8_t* p = &im.pix[(static_cast<size_t>(im.height / 2) * im.width + im.width / 2) * im.channels];
  return {p[0], p[1], p[2]};
}

void ExpectNear(ti::RGB got, ti::RGB want, const std::string& what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 16) << what << " channel " << i;
}

TEST_F(ThumbnailTest, EmbeddedExifThumbnailIsUsedAtItsOwnSize) {
  // A blue 640×480 photo carrying a 160×120 EXIF thumbnail of itself: its size tells it was used.
  std::string photo = Put("photo.jpg", ti::JPEG(ti::Solid(640, 480, kBlue)));
  std::string thumb = Put("thumb.jpg", ti::JPEG(ti::Solid(160, 120, kBlue)));
  std::string cmd = "exiftool -q -overwrite_original '-ThumbnailImage<=" + thumb + "' '" + photo + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  auto t = MakeThumbnail(photo);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(std::pair(t->width, t->height), std::pair(160, 120));
  ExpectNear(Centre(*t), kBlue, "exif thumbnail");

  auto byEpeg = ThumbnailByEpeg(photo);
  ASSERT_TRUE(byEpeg.has_value()) << byEpeg.error().Text();
  EXPECT_EQ(std::pair(byEpeg->width, byEpeg->height), std::pair(120, 90));
  ExpectNear(Centre(*byEpeg), kBlue, "the photo itself");
}

TEST_F(ThumbnailTest, EmbeddedThumbnailOverThePixelLimitIsNotDecoded) {
  // An embedded JPEG of a few hundred bytes whose frame header claims 60000 × 60000 pixels: it
  // must be refused from its header, and the photo itself used instead.
  std::string photo = Put("photo.jpg", ti::JPEG(ti::Solid(640, 480, kBlue)));
  std::string bomb = ti::JPEG(ti::Solid(16, 16, kRed));
  size_t sof = bomb.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  bomb[sof + 5] = bomb[sof + 7] = static_cast<char>(60000 >> 8);
  bomb[sof + 6] = bomb[sof + 8] = static_cast<char>(60000 & 0xff);
  std::string thumb = Put("bomb.jpg", bomb);
  std::string cmd = "exiftool -q -overwrite_original '-ThumbnailImage<=" + thumb + "' '" + photo + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  auto byExif = ThumbnailByExif(photo);
  ASSERT_FALSE(byExif.has_value());
  EXPECT_TRUE(byExif.error().Is(ErrNoThumbnail)) << byExif.error().Text();

  auto t = MakeThumbnail(photo);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(std::pair(t->width, t->height), std::pair(120, 90));
  ExpectNear(Centre(*t), kBlue, "the photo itself");
}

TEST_F(ThumbnailTest, SizesByFormat) {
  auto leftRight = [](int w) { return [w](int x, int) { return x < w / 2 ? kRed : kBlue; }; };
  struct Case {
    std::string name, bytes;
    int w, h;
  } cases[] = {
      {"big.jpg", ti::JPEG(ti::Fill(4000, 3000, 3, leftRight(4000))), 120, 90},  // through epeg
      {"small.jpg", ti::JPEG(ti::Fill(100, 80, 3, leftRight(100))), 100, 80},
      {"portrait.jpg", ti::JPEG(ti::Fill(300, 600, 3, leftRight(300))), 60, 120},
      {"keep.png", ti::PNG(ti::Fill(100, 50, 3, leftRight(100))), 100, 50},
      {"wide.png", ti::PNG(ti::Fill(1000, 10, 3, leftRight(1000))), 120, 1},
      {"tall.png", ti::PNG(ti::Fill(300, 600, 3, leftRight(300))), 60, 120},
      {"square.png", ti::PNG(ti::Fill(121, 121, 4, leftRight(121))), 120, 120},
      {"thin.png", ti::PNG(ti::Fill(10, 1000, 1, leftRight(10))), 1, 120},
  };
  for (const auto& c : cases) {
    auto t = MakeThumbnail(Put(c.name, c.bytes));
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().Text();
    EXPECT_EQ(std::pair(t->width, t->height), std::pair(c.w, c.h)) << c.name;
    ASSERT_EQ(t->pix.size(), t->Stride() * t->height) << c.name;
    if (c.w >= 60) {
      // Colours on the correct sides: not mirrored, not swapped.
      const uint8_t* left = &t->pix[static_cast<size_t>(t->height / 2) * t->Stride()];
      const uint8_t* right = left + t->Stride() - t->channels;
      ExpectNear({left[0], left[1], left[2]}, kRed, c.name + " left");
      ExpectNear({right[0], right[1], right[2]}, kBlue, c.name + " right");
    }
  }
}

TEST_F(ThumbnailTest, AnimatedGIFShowsItsFirstFrame) {
  std::string gif = ti::GIF(300, 150, {kRed, kBlue, kGreen},
                            {ti::Frame(0, 0, 300, 150, 0), ti::Frame(0, 0, 300, 150, 1), ti::Frame(0, 0, 300, 150, 2)});
  auto t = MakeThumbnail(Put("anim.gif", gif));
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(std::pair(t->width, t->height), std::pair(120, 60));
  ExpectNear(Centre(*t), kRed, "first frame");
}

TEST_F(ThumbnailTest, PixelLimitIsTakenFromTheHeader) {
  // 5120 × 5120 = 26,214,400 pixels of screen with a 1×1 frame: allowed, and cheap to decode.
  auto atLimit = MakeThumbnail(Put("limit.gif", ti::GIF(5120, 5120, {kGreen}, {ti::Frame(0, 0, 1, 1, 0)})));
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().Text();
  EXPECT_EQ(std::pair(atLimit->width, atLimit->height), std::pair(1, 1));

  // One pixel more, in a PNG that has nothing but its header: refused before any decoding.
  auto over = MakeThumbnail(Put("over.png", ti::PNGHeaderOnly(1, 26214401)));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrNoThumbnail)) << over.error().Text();
  EXPECT_EQ(over.error().Text(), "image should not produce thumbnail");
}

// A progressive JPEG of w × h written by libjpeg, its frame header then made to claim the size
// given (the scan data stays that of the small picture).
std::string ProgressiveJpeg(int w, int h, int claimW, int claimH) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3, 128);
  while (c.next_scanline < c.image_height) {
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&c, &line, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  const size_t sof = bytes.find("\xff\xc2");
  if (sof == std::string::npos) return {};
  bytes[sof + 5] = static_cast<char>(claimH >> 8), bytes[sof + 6] = static_cast<char>(claimH & 0xff);
  bytes[sof + 7] = static_cast<char>(claimW >> 8), bytes[sof + 8] = static_cast<char>(claimW & 0xff);
  return bytes;
}

TEST_F(ThumbnailTest, AJpegIsLimitedByItsScaledDecodeNotItsPixels) {
  // Over 26,214,400 pixels, as phones and cameras of 30 to 100 megapixels write them: a scaled
  // decode costs little, so the picture gets its thumbnail.
  auto large = MakeThumbnail(Put("large.jpg", ti::JPEG(ti::Solid(5200, 5100, kBlue))));
  ASSERT_TRUE(large.has_value()) << large.error().Text();
  EXPECT_EQ(std::pair(large->width, large->height), std::pair(120, 118));
  ExpectNear(Centre(*large), kBlue, "26.5-megapixel JPEG");

  // A progressive file keeps the coefficients of the whole picture while it is decoded: a header
  // claiming 65500 × 65500 (some 25 GB of them) is refused before anything is allocated.
  const std::string bomb = ProgressiveJpeg(64, 64, 65500, 65500);
  ASSERT_FALSE(bomb.empty());
  const std::string path = Put("bomb.jpg", bomb);
  for (const auto& t : {MakeThumbnail(path), ThumbnailByEpeg(path)}) {
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().Is(ErrNoThumbnail)) << t.error().Text();
  }
  // A single-scan header past the decoders' pixel cap (the fuzzer's 817 bytes claiming 65405 x
  // 63979, which took over 10 s to shrink from made-up rows) is refused too.
  std::string baseline = ti::JPEG(ti::Solid(16, 16, kBlue));
  const size_t sof = baseline.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  baseline[sof + 5] = '\xff', baseline[sof + 6] = '\x7d', baseline[sof + 7] = '\xf9', baseline[sof + 8] = '\xeb';
  auto huge = MakeThumbnail(Put("huge.jpg", baseline));
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().Is(ErrNoThumbnail)) << huge.error().Text();
  // A tenth as long each way (43 megapixels, 130 MB of coefficients) is within the limit: the file
  // is decoded, whatever its truncated data then gives.
  auto within = MakeThumbnail(Put("within.jpg", ProgressiveJpeg(64, 64, 6550, 6550)));
  EXPECT_TRUE(within.has_value() || !within.error().Is(ErrNoThumbnail)) << within.error().Text();
}

TEST_F(ThumbnailTest, JpegFailuresComeFromEpegWithoutAFallBackToResampling) {
  std::string good = ti::JPEG(ti::Fill(400, 300, 3, [](int x, int y) { return ti::RGB{uint8_t(x), uint8_t(y), 7}; }));
  auto t = MakeThumbnail(Put("cut.jpg", good.substr(0, good.size() * 2 / 3)));
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Is(epegbinding::errorEpegEncode)) << t.error().Text();
}

TEST_F(ThumbnailTest, HeaderAndDecodeErrors) {
  std::string missing = (dir_ / "missing.png").string();
  EXPECT_EQ(MakeThumbnail(missing).error().Text(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(MakeThumbnail(Put("x.bmp", std::string("BM") + std::string(60, '\0'))).error().Text(),
            "image: unknown format");

  // A FIFO with no writer: a blocking open would never return.
  std::string fifo = (dir_ / "fifo.jpg").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  testing::internal::CaptureStdout();
  for (const auto& [name, t] : {std::pair("MakeThumbnail", MakeThumbnail(fifo)),
                                {"ThumbnailByExif", ThumbnailByExif(fifo)},
                                {"ThumbnailByEpeg", ThumbnailByEpeg(fifo)},
                                {"ThumbnailByResize", ThumbnailByResize(fifo)}}) {
    ASSERT_FALSE(t.has_value()) << name;
    EXPECT_NE(t.error().Text().find(fifo), std::string::npos) << name << ": " << t.error().Text();
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(MakeThumbnail(fifo).error().Text(), "open " + fifo + ": not a regular file");

  std::string png = ti::PNG(ti::Fill(300, 200, 3, [](int x, int y) { return ti::RGB{uint8_t(x), uint8_t(y), 7}; }));
  std::string cut = Put("cut.png", png.substr(0, png.size() / 2));
  testing::internal::CaptureStdout();
  auto t = MakeThumbnail(cut);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text().rfind("png: ", 0), 0u) << t.error().Text();
  EXPECT_EQ(out, "decode failed\n");
}

}  // namespace
}  // namespace quorv::img
