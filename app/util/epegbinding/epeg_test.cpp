// Tests of the libjpeg codec wrapper and the epeg-style layer: exact output sizes with clamping,
// the choice of DCT scale, colour handling, and failures that must come back as errors.
#include "app/util/epegbinding/epeg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/util/epegbinding/jpeg_codec.h"

namespace quorv::epegbinding {
namespace {

namespace fs = std::filesystem;

// Left half red, right half blue: colours and their placement survive scaling.
Raster TwoTone(int w, int h) {
  // Builds a w × h RGB raster with the columns x < w/2 red and the rest blue.
  Raster r{w, h, 3, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &r.pix[(static_cast<size_t>(y) * w + x) * 3];
      if (x < w / 2) {
        p[0] = 220, p[1] = 20, p[2] = 20;
      } else {
        p[0] = 20, p[1] = 20, p[2] = 220;
      }
    }
  }
  return r;
}

std::string Encode(const Raster& r, int quality = 90) {
  auto b = EncodeJpeg(r, quality);
  EXPECT_TRUE(b.has_value()) << b.error().Text();
  // On failure the EXPECT records the error and an empty string comes back, so the calling test
  // goes on and fails at its own checks.
  return b.value_or("");
}

void Write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Lets a unique_ptr close an epeg handle when a test leaves early through ASSERT.
struct Closer {
  void operator()(Epeg_Image* im) const { epeg_close(im); }
};
using Handle = std::unique_ptr<Epeg_Image, Closer>;

class EpegTest : public ::testing::Test {
 protected:
  // A directory per process id keeps parallel test processes apart; TearDown deletes it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("epeg_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string File(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    Write(p, bytes);
    return p.string();
  }

  // Runs the epeg sequence to memory and decodes the result.
  Raster Shrink(const std::string& path, int w, int h, int quality = 90) {
    Handle im(epeg_file_open(path.c_str()));
    // A failed open is recorded and an empty Raster returned, so the caller's size and pixel
    // checks also fail instead of crashing.
    EXPECT_NE(im, nullptr);
    if (!im) return {};
    epeg_decode_size_set(im.get(), w, h);
    epeg_quality_set(im.get(), quality);
    unsigned char* data = nullptr;
    int size = 0;
    epeg_memory_output_set(im.get(), &data, &size);
    EXPECT_EQ(epeg_encode(im.get()), 0);
    // The bytes are copied out and the buffer is released with free(), as the memory-output
    // contract requires.
    std::string bytes(reinterpret_cast<char*>(data), size);
    std::free(data);
    auto r = DecodeJpeg(JpegSource{.file = nullptr, .bytes = bytes});
    EXPECT_TRUE(r.has_value());
    return r.value_or(Raster{});
  }

  fs::path dir_;
};

// Each request comes back at exactly the requested size, clamped side by side: 333 × 10 is kept
// though not proportional, 5000 × 80 becomes 1000 × 80, and 0 × −7 becomes 1 × 1.
TEST_F(EpegTest, OutputHasExactlyTheRequestedSizeClampedToTheImage) {
  std::string path = File("a.jpg", Encode(TwoTone(1000, 750)));
  struct Case {
    int w, h, wantW, wantH;
  } cases[] = {
      {120, 90, 120, 90},     {333, 10, 333, 10},  // not proportional: taken as asked
      {999, 749, 999, 749},   {1000, 750, 1000, 750}, {5000, 80, 1000, 80}, {80, 5000, 80, 750},
      {0, -7, 1, 1},          {1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    Raster r = Shrink(path, c.w, c.h);
    EXPECT_EQ(r.width, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(r.height, c.wantH) << c.w << "x" << c.h;
  }
}

TEST_F(EpegTest, SizeGetReportsTheImagesOwnSize) {
  std::string path = File("a.jpg", Encode(TwoTone(37, 21)));
  Handle im(epeg_file_open(path.c_str()));
  ASSERT_NE(im, nullptr);
  int w = 0, h = 0;
  epeg_size_get(im.get(), &w, &h);
  EXPECT_EQ(w, 37);
  EXPECT_EQ(h, 21);
}

// Checks the scale choice alone: 1000 × 750 at 1/8 gives 125 × 94 (750/8 = 93.75, rounded up),
// which covers 120 × 90; a request of 126 needs 2/8, which gives 250 × 188; 1001 × 751 is covered
// by no scale, and the loop ends at 8/8.
TEST_F(EpegTest, ScaledDecodeUsesTheSmallestScaleThatCoversTheRequest) {
  std::string bytes = Encode(TwoTone(1000, 750));
  struct Case {
    int w, h, wantW, wantH;
  } cases[] = {
      {120, 90, 125, 94},     // 1/8
      {126, 10, 250, 188},    // 2/8: 1/8 gives 125 < 126
      {10, 95, 250, 188},     // 2/8 for the height alone
      {1000, 750, 1000, 750}, // 8/8
      {1001, 751, 1000, 750}, // nothing covers it: full size
  };
  for (const auto& c : cases) {
    auto r = DecodeJpegScaled(JpegSource{.file = nullptr, .bytes = bytes}, c.w, c.h);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->width, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(r->height, c.wantH) << c.w << "x" << c.h;
  }
}

TEST_F(EpegTest, ColoursAndOrientationSurviveTheShrink) {
  std::string path = File("a.jpg", Encode(TwoTone(800, 600)));
  Raster r = Shrink(path, 80, 60);
  ASSERT_EQ(r.channels, 3);
  // Pixel pointer into the 80 × 60 result: column 5 lies in the red half and column 75 in the blue
  // half.
  auto at = [&](int x, int y) { return &r.pix[(static_cast<size_t>(y) * r.width + x) * 3]; };
  EXPECT_GT(at(5, 30)[0], 180);   // red on the left
  EXPECT_LT(at(5, 30)[2], 60);
  EXPECT_GT(at(75, 30)[2], 180);  // blue on the right
  EXPECT_LT(at(75, 30)[0], 60);
}

TEST_F(EpegTest, GreyStaysGrey) {
  // A one-channel raster with every pixel at 77: the grey output must keep one channel, and its
  // values stay within 2 of 77.
  Raster g{64, 48, 1, std::vector<uint8_t>(64 * 48, 77)};
  std::string path = File("g.jpg", Encode(g));
  Raster r = Shrink(path, 16, 12);
  EXPECT_EQ(r.channels, 1);
  EXPECT_EQ(r.width, 16);
  EXPECT_NEAR(r.pix[100], 77, 2);
}

TEST_F(EpegTest, QualityIsApplied) {
  Raster noise{256, 256, 3, std::vector<uint8_t>(256 * 256 * 3)};
  uint32_t s = 1;
  // Pseudo-random bytes barely compress, so the output size depends strongly on quality; quality
  // 20 must give less than half the bytes of quality 95.
  for (auto& v : noise.pix) v = static_cast<uint8_t>((s = s * 1103515245 + 12345) >> 24);
  std::string path = File("n.jpg", Encode(noise, 95));
  auto sizeAt = [&](int q) {
    Handle im(epeg_file_open(path.c_str()));
    // No output size is set, so both encodes keep the full 256 × 256 and only quality differs.
    epeg_quality_set(im.get(), q);
    unsigned char* data = nullptr;
    int size = 0;
    epeg_memory_output_set(im.get(), &data, &size);
    EXPECT_EQ(epeg_encode(im.get()), 0);
    std::free(data);
    return size;
  };
  EXPECT_LT(sizeAt(20), sizeAt(95) / 2);
}

TEST_F(EpegTest, FileOutputWritesAJpeg) {
  std::string path = File("a.jpg", Encode(TwoTone(300, 200)));
  std::string out = (dir_ / "out.jpg").string();
  Handle im(epeg_file_open(path.c_str()));
  // The file destination is checked by reading the header of the written file, which must be 30 ×
  // 20.
  epeg_decode_size_set(im.get(), 30, 20);
  epeg_file_output_set(im.get(), out.c_str());
  ASSERT_EQ(epeg_encode(im.get()), 0);
  auto h = ReadJpegHeader(JpegSource{.file = nullptr, .bytes = Read(out)});
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->width, 30);
  EXPECT_EQ(h->height, 20);
}

TEST_F(EpegTest, OpenFailsForMissingAndNonJpegFiles) {
  // Each input must be refused at open: a missing file, a PNG signature, an empty file, and a JPEG
  // start-of-image marker with nothing after it.
  EXPECT_EQ(epeg_file_open((dir_ / "missing.jpg").c_str()), nullptr);
  EXPECT_EQ(epeg_file_open(File("p.jpg", "\x89PNG\r\n\x1a\n0000000000000").c_str()), nullptr);
  EXPECT_EQ(epeg_file_open(File("empty.jpg", "").c_str()), nullptr);
  EXPECT_EQ(epeg_file_open(File("soi.jpg", "\xff\xd8").c_str()), nullptr);
}

TEST_F(EpegTest, EncodeFailsWithoutOutputOrOnDamagedData) {
  std::string good = Encode(TwoTone(400, 300));
  {
    Handle im(epeg_file_open(File("a.jpg", good).c_str()));
    ASSERT_NE(im, nullptr);
    // No output was chosen, so encode returns before decoding anything.
    EXPECT_NE(epeg_encode(im.get()), 0) << "no output chosen";
  }
  // The header survives, the entropy-coded data does not: libjpeg's own handler would exit or
  // pad with grey; both must be a failed encode here.
  for (size_t keep : {good.size() / 2, good.size() - 2}) {
    // Half the file, and the file without its final two bytes (the end-of-image marker), still
    // open because the header is intact.
    Handle im(epeg_file_open(File("t.jpg", good.substr(0, keep)).c_str()));
    ASSERT_NE(im, nullptr) << keep;
    unsigned char* data = nullptr;
    int size = 0;
    epeg_memory_output_set(im.get(), &data, &size);
    EXPECT_NE(epeg_encode(im.get()), 0) << "truncated to " << keep;
    // The buffer pointer stays null, since epeg writes it only after a successful encode.
    EXPECT_EQ(data, nullptr);
  }
  {
    Handle im(epeg_file_open(File("a.jpg", good).c_str()));
    // fopen fails for a path in a directory that does not exist, so the write step reports
    // failure.
    epeg_file_output_set(im.get(), (dir_ / "no-such-dir" / "x.jpg").c_str());
    EXPECT_NE(epeg_encode(im.get()), 0) << "unwritable output";
  }
}

// Corrupt input must come back from DecodeJpeg as an error whose text starts with "jpeg: ", with
// no exit of the process: trailing garbage after an APP0 marker, a zero height, and an empty
// buffer.
TEST(JpegCodecTest, CorruptDataIsAnErrorNotAnExit) {
  std::string good = EncodeJpeg(TwoTone(64, 64), 90).value();
  std::string sof = good;
  // Zero the image height in the SOF0 segment: libjpeg rejects it as an empty image.
  size_t p = sof.find("\xff\xc0");
  ASSERT_NE(p, std::string::npos);
  // In SOF0 the marker is followed by a two-byte length and a one-byte precision, so bytes p+5 and
  // p+6 hold the image height.
  sof[p + 5] = 0, sof[p + 6] = 0;
  for (const std::string& bytes : {std::string("\xff\xd8\xff\xe0garbage"), sof, std::string()}) {
    auto r = DecodeJpeg(JpegSource{.file = nullptr, .bytes = bytes});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text().rfind("jpeg: ", 0), 0u) << r.error().Text();
  }
}

TEST_F(EpegTest, CmykComesOutAsRgb) {
  // ImageMagick writes Adobe (inverted) CMYK; a wrong inversion would turn red into cyan.
  fs::path p = dir_ / "cmyk.jpg";
  // The CMYK file is made by ImageMagick's convert command; without it the command fails and the
  // ASSERT stops the test.
  std::string cmd = "convert -size 40x20 xc:'#d01010' -colorspace CMYK -quality 95 '" + p.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto h = ReadJpegHeader(JpegSource{.file = nullptr, .bytes = Read(p)});
  ASSERT_TRUE(h.has_value());
  // Before the shrink is judged, the file must really have four components.
  ASSERT_EQ(h->components, 4) << "not a CMYK file: " << h->colorModel;
  Raster r = Shrink(p.string(), 10, 5);
  ASSERT_EQ(r.channels, 3);
  // The decoded RGB must come back near the requested colour #d01010, within 12 on each channel.
  EXPECT_NEAR(r.pix[0], 0xd0, 12);
  EXPECT_NEAR(r.pix[1], 0x10, 12);
  EXPECT_NEAR(r.pix[2], 0x10, 12);
}

}  // namespace
}  // namespace quorv::epegbinding
