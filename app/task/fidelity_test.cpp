// What a result keeps, through every output path of the pipeline with the real tools: orientation,
// colour (ICC profile), the EXIF a photographer cares about, PNG text chunks; XMP and the EXIF
// thumbnail gone from JPEG and WebP results. Each result is read back by readers of its own:
// exiftool for the metadata, libjpeg/libspng/libwebp for the pixels, Little CMS for the colours.
#include <gtest/gtest.h>
#include <webp/decode.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/task/compress.h"
#include "app/task/compress_testutil.h"
#include "app/util/fileio.h"
#include "app/util/img/decode.h"
#include "app/util/img/fake_tool_testutil.h"
#include "app/util/img/format.h"
#include "app/util/img/icc.h"
#include "app/util/img/testimages.h"
#include "app/util/img/testprofiles.h"
#include "app/util/path.h"
#include "tiff/testing_builder.h"

namespace quorv::task {
namespace {

namespace ti = img::testimages;
namespace tp = img::testprofiles;
using testimg::ReadAll;
using testutil::ScopedBinDir;
using testutil::TempDir;
using RGB = std::array<int, 3>;

// The stored picture: four flat quadrants of mid-saturated colours (where a lost profile shows) with
// a little noise, so that the JPEG is large enough for a target-size search to shrink it.
constexpr int kW = 256, kH = 192;
const RGB kQuadrant[4] = {{200, 60, 40}, {60, 170, 80}, {50, 80, 190}, {225, 215, 90}};  // TL TR BL BR

img::Image StoredPicture() {
  uint32_t seed = 7;
  return ti::Fill(kW, kH, 3, [&](int x, int y) {
    const RGB& c = kQuadrant[(y >= kH / 2) * 2 + (x >= kW / 2)];
    ti::RGB out;
    for (int k = 0; k < 3; ++k) {
      seed = seed * 1103515245 + 12345;
      out[k] = static_cast<uint8_t>(std::clamp(c[k] + static_cast<int>((seed >> 16) % 13) - 6, 0, 255));
    }
    return out;
  });
}

// Which stored quadrant (0 TL, 1 TR, 2 BL, 3 BR) is shown at TL, TR, BL, BR for each orientation,
// worked out by hand from the EXIF definitions.
const int kShown[9][4] = {{}, {0, 1, 2, 3}, {1, 0, 3, 2}, {3, 2, 1, 0}, {2, 3, 0, 1},
                          {0, 2, 1, 3}, {2, 0, 3, 1}, {3, 1, 2, 0}, {1, 3, 0, 2}};

const std::string kXmp =
    std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
    "<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='quorv-test'></x:xmpmeta>";

// A camera's EXIF block (make, model, date, GPS, a JPEG thumbnail) with the given orientation.
std::string CameraExif(int orientation) {
  auto l = tiff::testing::CameraExif(tiff::ByteOrder::LittleEndian, ti::JPEG(ti::Solid(16, 12, {9, 9, 9})));
  // Entry 2 of IFD0 is the Orientation; its SHORT value is the first two bytes of the value field.
  l.block[l.ifd0 + 2 + 12 * 2 + 8] = static_cast<char>(orientation);
  return l.block;
}

std::string PngChunk(const std::string& type, const std::string& data) {
  std::string c(4, '\0');
  for (int k = 0; k < 4; ++k) c[k] = static_cast<char>(data.size() >> (24 - 8 * k));
  c += type + data;
  const uint32_t crc = ti::CRC32(type + data);
  for (int k = 0; k < 4; ++k) c += static_cast<char>(crc >> (24 - 8 * k));
  return c;
}

struct Case {
  std::string name;
  int orientation;
  std::string profile;  // empty: none
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (int o = 1; o <= 8; ++o) cases.push_back({"orientation " + std::to_string(o), o, ""});
  cases.push_back({"Display P3, orientation 6", 6, tp::DisplayP3()});
  cases.push_back({"Adobe RGB", 1, tp::AdobeRGB()});
  return cases;
}

// JPEG: EXIF, the profile and an XMP packet behind SOI. PNG: eXIf, iCCP, a tEXt and an iTXt chunk.
std::string Original(const std::string& format, const Case& c) {
  const std::string exif = CameraExif(c.orientation);
  if (format == "jpg") {
    std::string jpeg = ti::JPEG(StoredPicture(), 95);
    std::string segs = tiff::testing::Segment(0xE1, tiff::testing::ExifPayload(exif)) +
                       tiff::testing::Segment(0xE1, kXmp);
    if (!c.profile.empty()) segs += tp::IccSegment(c.profile);
    return jpeg.insert(2, segs);
  }
  std::string png = ti::PNG(StoredPicture(), {.iccProfile = c.profile, .exif = exif});
  const size_t afterIHDR = 8 + 25;
  return png.insert(afterIHDR, PngChunk("tEXt", std::string("Author\0Quorv Tester", 19)) +
                                   PngChunk("iTXt", std::string("Description\0\0\0\0\0A portrait", 27)));
}

// exiftool's reading of the tags, "-" for a tag it does not find.
std::map<std::string, std::string> ExifTool(const std::string& path, const std::vector<std::string>& tags) {
  std::string cmd = "exiftool -f -n -S";
  for (const auto& t : tags) cmd += " -" + t;
  cmd += " '" + path + "' 2>&1";
  std::map<std::string, std::string> out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  if (!p) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p.get())) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    const size_t colon = l.find(": ");
    if (colon != std::string::npos) out[l.substr(0, colon)] = l.substr(colon + 2);
  }
  return out;
}

// The ICC profile exactly as exiftool extracts it from the file; empty when there is none.
std::string ExtractedProfile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(("exiftool -b -ICC_Profile '" + path + "' 2>/dev/null").c_str(), "r"),
                                          ::pclose);
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// The result's pixels as RGB, as stored (no orientation applied).
std::optional<img::Image> Decoded(const std::string& path) {
  const std::string bytes = ReadAll(path);
  if (bytes.starts_with("RIFF")) {
    int w = 0, h = 0;
    uint8_t* rgb = WebPDecodeRGB(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h);
    if (rgb == nullptr) return std::nullopt;
    img::Image im{.width = w, .height = h, .channels = 3, .pix = std::vector<uint8_t>(rgb, rgb + 3 * w * h)};
    WebPFree(rgb);
    return im;
  }
  auto im = img::openImage(path);
  if (!im || im->channels != 3) return std::nullopt;
  return *im;
}

// Mean colour of the inner part of quadrant q (0 TL, 1 TR, 2 BL, 3 BR) of im.
RGB QuadrantMean(const img::Image& im, int q) {
  const int qw = im.width / 2, qh = im.height / 2, mx = qw / 4, my = qh / 4;
  const int x0 = (q % 2) * qw + mx, y0 = (q / 2) * qh + my;
  long sum[3] = {};
  long n = 0;
  for (int y = y0; y < y0 + qh - 2 * my; ++y) {
    for (int x = x0; x < x0 + qw - 2 * mx; ++x, ++n) {
      for (int k = 0; k < 3; ++k) sum[k] += im.pix[(static_cast<size_t>(y) * im.width + x) * 3 + k];
    }
  }
  return {static_cast<int>(sum[0] / n), static_cast<int>(sum[1] / n), static_cast<int>(sum[2] / n)};
}

// The quadrant colours as an sRGB viewer shows them, through the profile when there is one.
RGB Managed(RGB c, const std::string& profile) {
  img::Image px{.width = 1, .height = 1, .channels = 3,
                .pix = {static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1]), static_cast<uint8_t>(c[2])}};
  if (img::ProfileColorSpace(profile) == cmsSigGrayData) px = {.width = 1, .height = 1, .channels = 1, .pix = {px.pix[0]}};
  if (!profile.empty()) {
    EXPECT_TRUE(img::ConvertToSRGB(px, profile));
  }
  return {px.pix[0], px.pix[1], px.pix[2]};
}

int MaxDiff(RGB a, RGB b) {
  int d = 0;
  for (int k = 0; k < 3; ++k) d = std::max(d, std::abs(a[k] - b[k]));
  return d;
}

std::string Str(RGB c) {
  return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}

struct OutputPath {
  const char* name;
  const char* input;     // "jpg" or "png"
  const char* toFormat;  // "" or a WebP target
  bool targetSize;
  double targetScore = 0;  // the quality search against the perceptual score
};

const OutputPath kPaths[] = {
    {"JPEG in place", "jpg", "", false},
    {"JPEG with a target size", "jpg", "", true},
    {"PNG in place", "png", "", false},
    {"JPEG to WebP lossy", "jpg", "webp_lossy", false},
    {"PNG to WebP lossless", "png", "webp_lossless", false},
    {"PNG with a target score", "png", "", false, 70},
    {"JPEG to WebP lossy with a target score", "jpg", "webp_lossy", false, 70},
};

class Fidelity : public testing::Test {
 protected:
  void SetUp() override {
    tools_ = testutil::RealToolsDir();
    if (tools_.empty()) GTEST_SKIP();
    if (std::system("exiftool -ver > /dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool is not installed";
    bin_.emplace(tools_);
    saved_ = app::CacheDir;
    app::CacheDir = root_.Join("cache");
  }
  void TearDown() override { app::CacheDir = saved_; }

  TempDir root_;
  std::string tools_, saved_;
  std::optional<ScopedBinDir> bin_;
};

TEST_F(Fidelity, EveryOutputPathKeepsOrientationColourAndMetadata) {
  int n = 0;
  for (const OutputPath& path : kPaths) {
    for (const Case& c : Cases()) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      const std::string original = Original(path.input, c);
      const std::string in = root_.Join("photo" + std::to_string(n++) + "." + path.input);
      ASSERT_FALSE(util::WriteFile(in, original));
      const bool webp = *path.toFormat != '\0';
      const std::string out = webp ? in + ".webp" : in;
      ::CompressOptions options;
      // An eighth of the original is below what the encoder makes of it at full size: the search
      // shrinks the picture.
      if (path.targetSize) options.set_targetsize(original.size() / 8);
      options.set_targetscore(path.targetScore);
      ASSERT_FALSE(doCompress(path.input, path.toFormat, in, out, &options));

      auto tags = ExifTool(out, {"Orientation", "Make", "Model", "DateTimeOriginal", "GPSLatitude",
                                 "ThumbnailLength", "XMPToolkit", "Author", "Description"});
      // EXIF a photographer cares about.
      EXPECT_EQ(tags["Make"], "QuorvCam");
      EXPECT_EQ(tags["Model"], "Model 7");
      EXPECT_EQ(tags["DateTimeOriginal"], "2024:05:06 07:08:09");
      EXPECT_NE(tags["GPSLatitude"].find("48.8"), std::string::npos) << tags["GPSLatitude"];
      if (std::string(path.input) == "png" && !webp) {
        EXPECT_EQ(tags["Author"], "Quorv Tester");
        EXPECT_EQ(tags["Description"], "A portrait");
      } else {
        // XMP and the stale thumbnail go from JPEG and WebP results.
        EXPECT_EQ(tags["ThumbnailLength"], "-");
        EXPECT_EQ(tags["XMPToolkit"], "-");
      }

      // Orientation: kept as a tag with the pixels as stored, or (WebP) the pixels turned upright
      // and the tag 1, because many viewers ignore the tag in WebP.
      const int shownAs = webp ? 1 : c.orientation;
      EXPECT_EQ(tags["Orientation"], std::to_string(shownAs));
      auto im = Decoded(out);
      ASSERT_TRUE(im);
      if (path.targetSize) {
        EXPECT_LT(im->width, kW) << "the search did not shrink the picture";
        EXPECT_NEAR(static_cast<double>(im->width) / im->height, 4.0 / 3.0, 0.05);
      } else {
        const bool turned = webp && c.orientation >= 5;
        EXPECT_EQ(im->width, turned ? kH : kW);
        EXPECT_EQ(im->height, turned ? kW : kH);
      }

      // Colour: the profile travels byte for byte, and the pixels read through it look as the
      // original read through its own.
      const std::string profile = ExtractedProfile(out);
      EXPECT_EQ(profile, c.profile);
      const int(&shown)[4] = kShown[webp ? c.orientation : 1];
      for (int q = 0; q < 4; ++q) {
        const RGB want = Managed(kQuadrant[shown[q]], c.profile);
        const RGB got = Managed(QuadrantMean(*im, q), profile);
        EXPECT_LE(MaxDiff(got, want), 6) << "quadrant " << q << ": " << Str(got) << " against " << Str(want);
      }
    }
  }
}

img::Image GreyToRGB(const img::Image& grey) {
  img::Image rgb{.width = grey.width, .height = grey.height, .channels = 3, .pix = {}};
  for (uint8_t v : grey.pix) rgb.pix.insert(rgb.pix.end(), {v, v, v});
  return rgb;
}

// The quantiser works on gamma-encoded samples: a PNG whose gAMA is not 1/2.2, or whose profile is
// grey, must come back showing what it showed, whatever the quantiser made of its samples. Read back
// through the result's own colour description, every quadrant is the original's.
TEST_F(Fidelity, QuantisedPngShowsItsOriginalTones) {
  struct ToneCase {
    const char* name;
    uint32_t gamma;       // gAMA value (100000 = 1.0); 0: no gAMA chunk
    bool greyProfile;
  };
  const ToneCase cases[] = {
      {"linear gAMA", 100000, false},
      {"gAMA 0.35", 35000, false},
      {"gAMA 1/2.2", 45455, false},
      {"grey with a grey profile", 0, true},
  };
  const uint8_t tones[4] = {40, 90, 160, 220};
  int n = 0;
  for (const ToneCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int channels = c.greyProfile ? 1 : 3;
    uint32_t seed = 11;
    img::Image stored = ti::Fill(kW, kH, channels, [&](int x, int y) {
      seed = seed * 1103515245 + 12345;
      const int base = c.greyProfile ? tones[(y >= kH / 2) * 2 + (x >= kW / 2)]
                                     : kQuadrant[(y >= kH / 2) * 2 + (x >= kW / 2)][0];
      const uint8_t v = static_cast<uint8_t>(std::clamp(base + static_cast<int>((seed >> 16) % 9) - 4, 0, 255));
      if (c.greyProfile) return ti::RGB{v, v, v};
      const RGB& q = kQuadrant[(y >= kH / 2) * 2 + (x >= kW / 2)];
      return ti::RGB{v, static_cast<uint8_t>(q[1]), static_cast<uint8_t>(q[2])};
    });
    std::string original = ti::PNG(stored, {.iccProfile = c.greyProfile ? tp::Grey() : ""});
    if (c.gamma != 0) {
      std::string data(4, '\0');
      for (int k = 0; k < 4; ++k) data[k] = static_cast<char>(c.gamma >> (24 - 8 * k));
      original.insert(8 + 25, PngChunk("gAMA", data));
    }
    const std::string in = root_.Join("tones" + std::to_string(n) + ".png");
    const std::string kept = root_.Join("tones-original" + std::to_string(n++) + ".png");
    ASSERT_FALSE(util::WriteFile(in, original));
    ASSERT_FALSE(util::WriteFile(kept, original));
    ::CompressOptions options;
    ASSERT_FALSE(doCompress("png", "", in, in, &options));

    auto im = img::openImage(in);
    ASSERT_TRUE(im) << im.error().Text();
    // The result's samples are the original's, so its gAMA is the original's too.
    EXPECT_EQ(ExifTool(in, {"Gamma"})["Gamma"], ExifTool(kept, {"Gamma"})["Gamma"]);
    const std::string profile = ExtractedProfile(in);
    for (int q = 0; q < 4; ++q) {
      RGB want = c.greyProfile ? RGB{tones[q], tones[q], tones[q]}
                               : RGB{kQuadrant[q][0], kQuadrant[q][1], kQuadrant[q][2]};
      if (c.greyProfile) want = Managed(want, tp::Grey());
      RGB got = QuadrantMean(im->channels == 1 ? GreyToRGB(*im) : *im, q);
      if (!profile.empty()) got = Managed(got, profile);
      EXPECT_LE(MaxDiff(got, want), 6) << "quadrant " << q << ": " << Str(got) << " against " << Str(want);
    }
  }
}

// A profile that loses its way shifts these colours far beyond the tolerance above, so the
// comparison can tell a kept profile from a dropped one.
TEST(FidelityFixture, ProfilesMoveTheQuadrantColours) {
  for (const std::string& profile : {tp::DisplayP3(), tp::AdobeRGB()}) {
    int worst = 0;
    for (const RGB& c : kQuadrant) worst = std::max(worst, MaxDiff(Managed(c, profile), c));
    EXPECT_GT(worst, 15);
  }
}

}  // namespace
}  // namespace quorv::task
