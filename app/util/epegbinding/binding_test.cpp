// Tests of Resize, Thumbnail and calcThumbnailSize: sizes, outputs and the error texts.
#include "app/util/epegbinding/binding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/util/epegbinding/jpeg_codec.h"

namespace quorv::epegbinding {
namespace {

namespace fs = std::filesystem;

// Checks calcThumbnailSize directly: both types, both orientations, images already small, squares,
// truncation to zero and products beyond 32 bits.
TEST(CalcThumbnailSizeTest, Table) {
  struct Case {
    int w, h, size;
    ScaleType t;
    int wantW, wantH;
  } cases[] = {
      {4000, 3000, 120, ScaleTypeFitMax, 120, 90},
      {3000, 4000, 120, ScaleTypeFitMax, 90, 120},
      {100, 80, 120, ScaleTypeFitMax, 100, 80},
      {100, 80, 120, ScaleTypeFitMin, 100, 80},
      {4000, 3000, 120, ScaleTypeFitMin, 160, 120},
      {3000, 4000, 120, ScaleTypeFitMin, 120, 160},
      {121, 121, 120, ScaleTypeFitMax, 120, 120},  // square takes the w <= h row
      {1000, 10, 120, ScaleTypeFitMax, 120, 1},
      {1000, 7, 120, ScaleTypeFitMax, 120, 0},       // truncation, as written; epeg clamps to 1
      {65500, 65500, 65000, ScaleTypeFitMax, 65000, 65000},  // product past 2^31
  };
  // Every case runs even after a failure, and the message names the input that failed.
  for (const auto& c : cases) {
    auto [w, h] = calcThumbnailSize(c.w, c.h, c.size, c.t);
    EXPECT_EQ(w, c.wantW) << c.w << "x" << c.h << " size " << c.size << " type " << c.t;
    EXPECT_EQ(h, c.wantH) << c.w << "x" << c.h << " size " << c.size << " type " << c.t;
  }
}

// Each test process works in its own temporary directory named by its pid, so concurrent test runs
// do not share files; TearDown removes it with everything in it.
class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("binding_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds a w × h RGB JPEG at quality 85 from a repeating byte pattern and stores it under name
  // in the test directory; its path is returned.
  std::string Jpeg(const std::string& name, int w, int h) {
    Raster r{w, h, 3, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
    for (size_t i = 0; i < r.pix.size(); ++i) r.pix[i] = static_cast<uint8_t>(i * 7 % 251);
    return Put(name, EncodeJpeg(r, 85).value());
  }
  std::string Put(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  static std::pair<int, int> SizeOf(const std::string& jpeg) {
    // A null file makes the header reader use the bytes in memory.
    auto h = ReadJpegHeader(JpegSource{.file = nullptr, .bytes = jpeg});
    EXPECT_TRUE(h.has_value());
    // A failed header read is reported by the EXPECT above, and the pair {0, 0} then fails the
    // size comparison as well.
    return h ? std::pair{h->width, h->height} : std::pair{0, 0};
  }

  fs::path dir_;
};

// Shows the two output modes of Resize: without a path the JPEG bytes come back; with a path the
// result is empty and the file holds the JPEG.
TEST_F(BindingTest, ResizeReturnsBytesOnlyWithoutAnOutputPath) {
  std::string in = Jpeg("in.jpg", 640, 480);
  auto mem = Resize(in, "", 64, 48);
  ASSERT_TRUE(mem.has_value()) << mem.error().Text();
  EXPECT_EQ(SizeOf(*mem), std::pair(64, 48));

  std::string out = (dir_ / "out.jpg").string();
  auto file = Resize(in, out, 320, 240);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  EXPECT_TRUE(file->empty());
  std::ifstream f(out, std::ios::binary);
  EXPECT_EQ(SizeOf(std::string(std::istreambuf_iterator<char>(f), {})), std::pair(320, 240));
}

// Runs whole thumbnails at size 120 and quality 75 and decodes their headers: 300 × 600 with
// FitMax gives 600 > 120, so {300·120/600, 120} = {60, 120}.
TEST_F(BindingTest, ThumbnailSizes) {
  struct Case {
    int w, h;
    ScaleType t;
    int wantW, wantH;
  } cases[] = {
      {4000, 3000, ScaleTypeFitMax, 120, 90},
      {300, 600, ScaleTypeFitMax, 60, 120},
      {100, 80, ScaleTypeFitMax, 100, 80},
      {4000, 3000, ScaleTypeFitMin, 160, 120},
      {130, 100, ScaleTypeFitMin, 130, 100},  // 156 × 120 asked, each side clamped to the image
  };
  for (const auto& c : cases) {
    // The same file name is rewritten for each case.
    std::string in = Jpeg("t.jpg", c.w, c.h);
    auto t = Thumbnail(in, 120, 75, c.t);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(SizeOf(*t), std::pair(c.wantW, c.wantH)) << c.w << "x" << c.h << " type " << c.t;
  }
}

// A missing file and a non-JPEG both fail at open; a truncated JPEG opens, because its header is
// intact, but fails at encode; so does an output into a directory that does not exist.
TEST_F(BindingTest, ErrorTexts) {
  std::string missing = (dir_ / "missing.jpg").string();
  for (auto r : {Resize(missing, "", 10, 10), Thumbnail(missing, 120, 75, ScaleTypeFitMax)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "Epeg could not open image " + missing);
  }
  std::string png = Put("p.jpg", "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(Thumbnail(png, 120, 75, ScaleTypeFitMax).error().Text(), "Epeg could not open image " + png);

  std::string good = Jpeg("g.jpg", 400, 300);
  std::ifstream f(good, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(f), {});
  // Only the first two thirds of a valid JPEG are kept, which leaves its header whole and cuts off
  // the image data.
  std::string cut = Put("cut.jpg", bytes.substr(0, bytes.size() * 2 / 3));
  for (auto r : {Resize(cut, "", 10, 10), Thumbnail(cut, 120, 75, ScaleTypeFitMax),
                 Resize(good, (dir_ / "nodir" / "o.jpg").string(), 10, 10)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(errorEpegEncode)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "Epeg encode error");
  }
}

}  // namespace
}  // namespace quorv::epegbinding
