// Pictures whose headers ask for more memory than any real photo, and decodes and conversions that
// run out of memory: each is an error for that picture, never the end of the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/util/img/capped_child_testutil.h"
#include "app/util/img/decode.h"
#include "app/util/img/fake_tool_testutil.h"
#include "app/util/img/format.h"
#include "app/util/img/modern.h"
#include "app/util/img/testimages.h"

namespace quorv::img {
namespace {

using ::testing::HasSubstr;
using testutil::RunCapped;

std::string le16(int v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

// A 8×8 baseline JPEG whose frame header is made to claim w × h.
std::string JpegClaiming(int w, int h) {
  std::string jpeg = testimages::JPEG(testimages::Solid(8, 8, {90, 120, 150}));
  const size_t sof = jpeg.find("\xff\xc0");
  if (sof == std::string::npos) throw std::runtime_error("no SOF0");
  jpeg[sof + 5] = static_cast<char>(h >> 8), jpeg[sof + 6] = static_cast<char>(h);
  jpeg[sof + 7] = static_cast<char>(w >> 8), jpeg[sof + 8] = static_cast<char>(w);
  return jpeg;
}

// 35 bytes: a w × h screen with a two-colour table and one frame covering it, two bytes of LZW.
std::string GifClaiming(int w, int h) {
  return "GIF89a" + le16(w) + le16(h) + std::string("\x80\x00\x00", 3) + std::string("\x00\x00\x00\xff\xff\xff", 6) +
         "," + le16(0) + le16(0) + le16(w) + le16(h) + std::string(1, '\0') + std::string("\x02\x02\x4c\x01\x00;", 6);
}

// A header read costs kilobytes; a decode that believed these headers would take gigabytes. The
// child is capped so that a decoder that tries cannot take the machine's memory.
TEST(DecodeLimitsTest, DimensionBombsAreRefusedFromTheirHeader) {
  if (!testutil::kCappedChildWorks) GTEST_SKIP() << "no capped address space under AddressSanitizer";
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"png 30000x30000", testimages::PNGHeaderOnly(30000, 30000), "png: a 30000x30000 image is too large to decode"},
      {"png 100000x100000", testimages::PNGHeaderOnly(100000, 100000), "too large to decode"},
      {"jpeg 30000x30000", JpegClaiming(30000, 30000), "jpeg: a 30000x30000 image is too large to decode"},
      {"gif 30000x30000", GifClaiming(30000, 30000), "gif: a 30000x30000 image is too large to decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(DecodeConfigBytes(c.bytes)) << "the header itself must read";
    const testutil::ChildEnd end = RunCapped(uint64_t{256} << 20, [&] {
      auto im = DecodeBytes(c.bytes);
      return im ? std::string("decoded") : im.error().Text();
    });
    ASSERT_TRUE(end.returned) << "signal " << end.signal;
    EXPECT_THAT(end.text, HasSubstr(c.error));
  }
  EXPECT_EQ(GifClaiming(30000, 30000).size(), 35u);
}

// The target-size search resamples to the size in the user's options: it is held to the limit too.
TEST(DecodeLimitsTest, AResizeToMoreThanTheLimitIsRefused) {
  if (!testutil::kCappedChildWorks) GTEST_SKIP() << "no capped address space under AddressSanitizer";
  quorv::testutil::TempDir dir;
  const std::string in = dir.Join("in.png");
  testimages::WriteFile(in, testimages::PNG(testimages::Solid(64, 48, {10, 20, 30})));
  const testutil::ChildEnd end = RunCapped(uint64_t{256} << 20, [&] {
    auto r = ResizePNG(in, "", 30000, 22500);
    return r ? std::string("resized") : r.error().Text();
  });
  ASSERT_TRUE(end.returned) << "signal " << end.signal;
  EXPECT_EQ(end.text, "resize: a 30000x22500 image is too large to decode");
}

// A picture as large as the limit allows is decoded; one pixel more is not.
TEST(DecodeLimitsTest, TheLimitLetsLargePanoramasThrough) {
  EXPECT_FALSE(CheckDecodeSize("png", 24000, 5500));  // a 132-MP stitched panorama
  EXPECT_FALSE(CheckDecodeSize("png", 16383, 16383));
  EXPECT_EQ(CheckDecodeSize("png", 16383 * 16383 + 1, 1).Text(), "png: a 268402690x1 image is too large to decode");
  // Sides of an overlay's 32-bit fields: refused, not overflowed.
  EXPECT_TRUE(CheckDecodeSize("heif", int64_t{1} << 32, int64_t{1} << 32));
}

// A conversion makes several copies of the picture (decoded, without alpha, as PNG). Wherever the
// memory runs out, the conversion answers with an error or a result: the process goes on.
TEST(DecodeLimitsTest, ConversionWithTooLittleMemoryFailsAlone) {
  if (!testutil::kCappedChildWorks) GTEST_SKIP() << "no capped address space under AddressSanitizer";
  quorv::testutil::TempDir dir;
  const std::string in = dir.Join("in.png"), out = dir.Join("out.jpg");
  // Opaque RGBA: the JPEG conversion decodes it, drops the alpha channel and writes a PNG for cjpeg.
  testimages::WriteFile(in, testimages::PNG(testimages::Fill(1600, 1200, 4, [](int x, int y) {
                          return testimages::RGB{static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 3),
                                                 static_cast<uint8_t>(x ^ y)};
                        })));
  for (uint64_t mb = 2; mb <= 48; mb += 2) {
    SCOPED_TRACE(std::to_string(mb) + " MB");
    const testutil::ChildEnd end = RunCapped(mb << 20, [&] {
      ToolResult r = ConvertToJpg(in, out);
      return r.err ? r.err.Text() : std::string("converted");
    });
    ASSERT_TRUE(end.returned) << "signal " << end.signal;
  }
}

}  // namespace
}  // namespace quorv::img
