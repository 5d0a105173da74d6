// HEIC, AVIF and WebP inputs: detection by their bytes, header and dimensions as shown, decoding
// with their metadata, thumbnails upright and in sRGB, and corrupt, truncated or oversized files
// refused with an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/util/img/fake_tool_testutil.h"
#include "app/util/img/format.h"
#include "app/util/img/icc.h"
#include "app/util/img/orientation.h"
#include "app/util/img/scratch_dir_testutil.h"
#include "app/util/img/shown_testutil.h"
#include "app/util/img/testimages.h"
#include "app/util/img/testmodern.h"
#include "app/util/img/testprofiles.h"
#include "app/util/img/thumbnail.h"
#include "tiff/testing_builder.h"

namespace quorv::img {
namespace {

namespace ti = testimages;
namespace tm = testmodern;
namespace tt = tiff::testing;
using namespace testshown;

class HeifWebpTest : public ti::ScratchDirTest {};

std::string ExifBlock(int orientation) {
  tt::Builder b(tiff::ByteOrder::BigEndian);
  b.AddIFD({b.Ascii(0x010F, "QuorvPhone"), b.Short(0x0112, {static_cast<uint32_t>(orientation)})});
  return b.bytes();
}

// ---- ISO-BMFF boxes made by hand, for the brands and items that no encoder here writes ----

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string Box(const std::string& type, const std::string& payload) {
  return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}
std::string Full(const std::string& type, int version, const std::string& payload) {
  return Box(type, std::string{static_cast<char>(version), 0, 0, 0} + payload);
}
std::string Ftyp(const std::string& major, const std::vector<std::string>& compatible) {
  std::string p = major + be32(0);
  for (const auto& c : compatible) p += c;
  return Box("ftyp", p);
}
// A meta box naming items (id, type) and the primary item, with infe of version 2.
std::string Meta(uint16_t primary, const std::vector<std::pair<uint16_t, std::string>>& items) {
  std::string infes;
  for (const auto& [id, type] : items) infes += Full("infe", 2, be16(id) + be16(0) + type + std::string(1, '\0'));
  return Full("meta", 0,
              Full("hdlr", 0, be32(0) + "pict" + std::string(13, '\0')) + Full("pitm", 0, be16(primary)) +
                  Full("iinf", 0, be16(static_cast<uint16_t>(items.size())) + infes));
}

TEST_F(HeifWebpTest, FormatsAreNamedByTheirBytes) {
  const Image pic = ti::Solid(64, 48, {200, 120, 40});
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"HEIC from x265", tm::Heif(pic), "heic"},
      {"AVIF from aom", tm::Heif(pic, {.avif = true}), "avif"},
      {"lossy WebP", tm::Webp(pic), "webp"},
      {"lossless WebP with EXIF", tm::Webp(pic, {.lossless = true, .exif = ExifBlock(6)}), "webp"},
      {"major heix", Ftyp("heix", {"mif1"}), "heic"},
      {"major mif1, compatible hevc", Ftyp("mif1", {"miaf", "hevc"}), "heic"},
      {"major msf1, compatible hevs", Ftyp("msf1", {"iso8", "hevs"}), "heic"},
      {"major mif1, compatible avif", Ftyp("mif1", {"miaf", "avif"}), "avif"},
      {"avis sequence", Ftyp("avis", {"msf1", "miaf"}), "avif"},
      {"mif1, primary hvc1", Ftyp("mif1", {"miaf"}) + Meta(1, {{1, "hvc1"}}), "heic"},
      {"mif1, primary av01", Ftyp("mif1", {}) + Meta(2, {{1, "Exif"}, {2, "av01"}}), "avif"},
      {"mif1, primary grid of hvc1 tiles", Ftyp("mif1", {}) + Meta(9, {{1, "hvc1"}, {2, "hvc1"}, {9, "grid"}}), "heic"},
      {"mif1, primary JPEG item", Ftyp("mif1", {}) + Meta(1, {{1, "jpeg"}}), ""},
      {"mif1 without a meta box", Ftyp("mif1", {"miaf"}), ""},
      {"mif1, meta cut short", (Ftyp("mif1", {}) + Meta(1, {{1, "hvc1"}})).substr(0, 60), ""},
      {"MP4 video", Ftyp("isom", {"iso2", "mp41"}), ""},
      {"JPEG 2000", Ftyp("jp2 ", {"jp2 "}), ""},
      {"RIFF WAVE", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), ""},
      {"RIFF cut before its form type", std::string("RIFF\x24\0\0\0WE", 10), ""},
      {"ftyp with a size past the end", be32(0xFFFFFF) + "ftypheic", "heic"},
      {"ftyp of size 0 (to the end)", be32(0) + "ftypavif" + be32(0), "avif"},
      {"ftyp with a size below its header", be32(4) + "ftypheic" + be32(0), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectBytesFormat(c.bytes), c.want) << c.name;
    auto file = DetectFileFormat(Put("file", c.bytes));
    ASSERT_TRUE(file.has_value()) << c.name;
    EXPECT_EQ(*file, c.want) << c.name << ", from the file";
  }
}

TEST_F(HeifWebpTest, FileDetectionReadsAsFarAsTheMetaBox) {
  // Many compatible brands push the meta box past the first bytes read; the file is read further.
  std::vector<std::string> brands(40, "miaf");
  const std::string bytes = Ftyp("mif1", brands) + Meta(1, {{1, "av01"}});
  ASSERT_GT(Ftyp("mif1", brands).size(), formatHeadMinBytes);
  EXPECT_EQ(*DetectFileFormat(Put("long-ftyp", bytes)), "avif");
  // Three bytes are too few to name anything, even a JPEG's start.
  EXPECT_EQ(*DetectFileFormat(Put("short", "\xff\xd8\xff")), "");
}

// ---- header, dimensions and metadata ----

Image HalfTransparent(int w, int h) {
  Image im = ti::Solid(w, h, {10, 20, 30}, 4);
  for (size_t i = 3; i < im.pix.size(); i += 4) im.pix[i] = 128;
  return im;
}

TEST_F(HeifWebpTest, HeaderAndDimensionsAreThePictureAsShown) {
  const std::string p3 = testprofiles::DisplayP3();
  const std::string exif = ExifBlock(6);
  struct Case {
    const char* name;
    std::string bytes;
    const char* format;
    int w, h;  // as shown
    bool icc, exif;
    int channels;
  } cases[] = {
      // irot/imir of orientation 6 swap the sides of the 300 × 200 stored picture.
      {"HEIC turned by 6, P3, Exif", tm::Heif(Stored(200, 300, 6), {.orientation = 6, .icc = p3, .exif = exif}), "heic",
       200, 300, true, true, 3},
      {"HEIC mirrored (2)", tm::Heif(Stored(300, 200, 2), {.orientation = 2}), "heic", 300, 200, false, false, 3},
      {"AVIF turned by 8", tm::Heif(Stored(64, 40, 8), {.avif = true, .orientation = 8}), "avif", 64, 40, false, false,
       3},
      {"AVIF with alpha", tm::Heif(HalfTransparent(50, 30), {.avif = true}), "avif", 50, 30, false, false, 4},
      {"lossy WebP, ICCP and EXIF", tm::Webp(ti::Solid(90, 40, {1, 2, 3}), {.icc = p3, .exif = exif}), "webp", 90, 40,
       true, true, 3},
      {"lossless WebP with alpha", tm::Webp(HalfTransparent(33, 17), {.lossless = true}), "webp", 33, 17, false, false,
       4},
  };
  for (const Case& c : cases) {
    const std::string path = Put("pic", c.bytes);
    ImageMeta meta;
    auto cfg = readDecodeConfig(path, &meta);
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Format, c.format) << c.name;
    EXPECT_EQ(std::pair(cfg->Width, cfg->Height), std::pair(c.w, c.h)) << c.name;
    // HEIF's transforms are applied by its decoder; a WebP is turned by its EXIF orientation.
    const bool upright = std::string(c.format) != "webp";
    EXPECT_EQ(meta.upright, upright) << c.name;
    EXPECT_EQ(meta.icc, c.icc ? p3 : "") << c.name;
    // The orientation is still readable (for the EXIF that travels into results), but not applied.
    EXPECT_EQ(ExifOrientation(meta.exif), c.exif ? 6 : 1) << c.name;

    auto dims = GetDimensions(path);
    ASSERT_TRUE(dims.has_value()) << c.name << ": " << dims.error().Text();
    EXPECT_EQ(*dims, std::pair(c.w, c.h)) << c.name;

    ImageMeta decodedMeta;
    auto im = openImage(path, &decodedMeta);
    ASSERT_TRUE(im.has_value()) << c.name;
    EXPECT_EQ(im->channels, c.channels) << c.name;
    EXPECT_EQ(decodedMeta.icc, meta.icc) << c.name;
    EXPECT_EQ(decodedMeta.exif, meta.exif) << c.name;
    EXPECT_EQ(decodedMeta.upright, upright) << c.name;
  }
  // JPEG and PNG pixels stay as stored.
  ImageMeta jpegMeta;
  ASSERT_TRUE(readDecodeConfig(Put("a.jpg", ti::JPEG(ti::Solid(8, 8, {1, 2, 3}))), &jpegMeta).has_value());
  EXPECT_FALSE(jpegMeta.upright);
}

TEST_F(HeifWebpTest, DecodedPicturesAreUprightWithTheirColours) {
  constexpr int W = 96, H = 64;
  const std::pair<const char*, std::string> files[] = {
      {"HEIC turned by 5", tm::Heif(Stored(W, H, 5), {.orientation = 5})},
      {"AVIF turned by 3", tm::Heif(Stored(W, H, 3), {.avif = true, .orientation = 3})},
      {"10-bit HEIC turned by 6", tm::Heif(Stored(W, H, 6), {.orientation = 6, .tenBit = true})},
      {"lossless WebP", tm::Webp(Stored(W, H, 1), {.lossless = true})},
      {"animated WebP: its first frame",
       tm::AnimatedWebp(
           {ti::Fill(W, H, 4, [](int x, int y) { return Shown(x, y, W, H); }), ti::Solid(W, H, {0, 0, 0}, 4)})},
  };
  for (const auto& [name, bytes] : files) {
    auto im = openImage(Put("pic", bytes));
    ASSERT_TRUE(im.has_value()) << name << ": " << im.error().Text();
    ASSERT_EQ(std::pair(im->width, im->height), std::pair(W, H)) << name;
    ExpectNear(At(*im, W / 4, H / 4), kTopLeft, 24, std::string(name) + ", top left");
    ExpectNear(At(*im, W * 3 / 4, H / 4), kTopRight, 24, std::string(name) + ", top right");
    ExpectNear(At(*im, W / 4, H * 3 / 4), kBottomLeft, 24, std::string(name) + ", bottom left");
    ExpectNear(At(*im, W * 3 / 4, H * 3 / 4), kBottomRight, 24, std::string(name) + ", bottom right");
  }
}

// ---- thumbnails ----

void ExpectQuadrants(const Result<Image>& t, int w, int h, const std::string& what) {
  ASSERT_TRUE(t.has_value()) << what << ": " << t.error().Text();
  ASSERT_EQ(std::pair(t->width, t->height), std::pair(w, h)) << what;
  ExpectNear(At(*t, w / 4, h / 4), kTopLeft, 40, what + ", top left");
  ExpectNear(At(*t, w * 3 / 4, h / 4), kTopRight, 40, what + ", top right");
  ExpectNear(At(*t, w / 4, h * 3 / 4), kBottomLeft, 40, what + ", bottom left");
  ExpectNear(At(*t, w * 3 / 4, h * 3 / 4), kBottomRight, 40, what + ", bottom right");
}

TEST_F(HeifWebpTest, ThumbnailsAreTurnedByTheHeifTransformsOrTheWebpExifOrientation) {
  constexpr int W = 480, H = 320;
  for (int o = 1; o <= 8; ++o) {
    // Phones write the turn twice, as irot/imir and as EXIF orientation; it is made once.
    const tm::HeifOptions opts{.orientation = o, .exif = ExifBlock(o)};
    ExpectQuadrants(MakeThumbnail(Put("o.heic", tm::Heif(Stored(W, H, o), opts))), 120, 80,
                    "HEIC, scaled decode, orientation " + std::to_string(o));
    tm::HeifOptions withThumb = opts;
    withThumb.thumbnails = {{Stored(W, H, o), 160}};
    ExpectQuadrants(MakeThumbnail(Put("t.heic", tm::Heif(Stored(W, H, o), withThumb))), 120, 80,
                    "HEIC, embedded thumbnail, orientation " + std::to_string(o));
  }
  ExpectQuadrants(MakeThumbnail(Put("o.avif", tm::Heif(Stored(W, H, 7), {.avif = true, .orientation = 7}))), 120, 80,
                  "AVIF, orientation 7");
  // A WebP is turned by its EXIF orientation, as a JPEG is.
  for (int o = 1; o <= 8; ++o) {
    ExpectQuadrants(MakeThumbnail(Put("o.webp", tm::Webp(Stored(W, H, o), {.exif = ExifBlock(o)}))), 120, 80,
                    "WebP with EXIF orientation " + std::to_string(o));
  }
  ExpectQuadrants(MakeThumbnail(Put("small.webp", tm::Webp(Stored(100, 60, 1), {.lossless = true}))), 100, 60,
                  "WebP inside the box");
}

TEST_F(HeifWebpTest, EmbeddedHeifThumbnailIsUsedOnlyWhenItHasThePicturesShape) {
  // The picture is blue and its thumbnails red or green, so the colour tells which one was used.
  const ti::RGB kPhoto{20, 20, 230}, kRed{230, 20, 20}, kGreen{20, 200, 20};
  struct Case {
    const char* name;
    int W, H;
    std::vector<std::pair<Image, int>> thumbs;
    ti::RGB want;
    int w, h;
  } cases[] = {
      {"3:2 thumbnail of a 3:2 picture, fitted into the box",
       600,
       400,
       {{ti::Solid(600, 400, kRed), 240}},
       kRed,
       120,
       80},
      {"4:3 letterboxed thumbnail of a 3:2 picture", 600, 400, {{ti::Solid(640, 480, kRed), 160}}, kPhoto, 120, 80},
      {"thumbnail smaller than the box, at its own size", 600, 400, {{ti::Solid(600, 400, kRed), 96}}, kRed, 96, 64},
      {"the largest of two that fit",
       600,
       400,
       {{ti::Solid(600, 400, kRed), 96}, {ti::Solid(600, 400, kGreen), 300}},
       kGreen,
       120,
       80},
      {"only the one of the right shape",
       600,
       400,
       {{ti::Solid(640, 480, kRed), 320}, {ti::Solid(600, 400, kGreen), 150}},
       kGreen,
       120,
       80},
  };
  for (const Case& c : cases) {
    auto t = MakeThumbnail(Put("t.heic", tm::Heif(ti::Solid(c.W, c.H, kPhoto), {.thumbnails = c.thumbs})));
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().Text();
    EXPECT_EQ(std::pair(t->width, t->height), std::pair(c.w, c.h)) << c.name;
    ExpectNear(At(*t, t->width / 2, t->height / 2), c.want, 24, c.name);
  }
}

TEST_F(HeifWebpTest, ThumbnailsAreConvertedToSRGBFromTheProfile) {
  const ti::RGB p3{230, 60, 40};
  const ti::RGB inSRGB = P3ToSRGB(p3);
  ASSERT_GT(std::abs(inSRGB[1] - p3[1]), 20);
  const std::string profile = testprofiles::DisplayP3();
  const Image solid = ti::Solid(400, 300, p3);
  const std::pair<const char*, std::string> files[] = {
      {"HEIC, P3", tm::Heif(solid, {.icc = profile})},
      {"HEIC, P3, embedded thumbnail", tm::Heif(solid, {.icc = profile, .thumbnails = {{solid, 200}}})},
      // A thumbnail that does not say its colours may be in sRGB or in the picture's: the picture
      // is decoded instead.
      {"HEIC, P3, embedded sRGB thumbnail without a description",
       tm::Heif(solid,
                {.icc = profile, .thumbnails = {{ti::Solid(400, 300, inSRGB), 200}}, .untaggedThumbnails = true})},
      {"HEIC, P3, embedded P3 thumbnail without a description",
       tm::Heif(solid, {.icc = profile, .thumbnails = {{solid, 200}}, .untaggedThumbnails = true})},
      {"AVIF, P3", tm::Heif(solid, {.avif = true, .icc = profile})},
      {"AVIF, P3, embedded thumbnail", tm::Heif(solid, {.avif = true, .icc = profile, .thumbnails = {{solid, 200}}})},
      {"lossy WebP, P3", tm::Webp(solid, {.icc = profile})},
      {"lossless WebP with alpha, P3", tm::Webp(ti::Solid(64, 64, p3, 4), {.lossless = true, .icc = profile})},
  };
  for (const auto& [name, bytes] : files) {
    auto t = MakeThumbnail(Put("colour", bytes));
    ASSERT_TRUE(t.has_value()) << name << ": " << t.error().Text();
    ExpectNear(At(*t, t->width / 2, t->height / 2), inSRGB, 6, name);
  }
  // Transparent pixels lend no colour to their neighbours, also where a large picture is shrunk by
  // blocks before it is resampled: every other column is transparent black.
  Image striped = ti::Fill(1200, 800, 4, [](int, int) { return ti::RGB{220, 40, 40}; });
  for (size_t i = 0; i < striped.pix.size(); i += 8)
    striped.pix[i] = striped.pix[i + 1] = striped.pix[i + 2] = striped.pix[i + 3] = 0;
  auto t = MakeThumbnail(Put("striped.webp", tm::Webp(striped, {.lossless = true})));
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  ASSERT_EQ(t->channels, 4);
  ExpectNear(At(*t, 60, 40), {220, 40, 40}, 6, "half-transparent stripes");
  EXPECT_NEAR(t->pix[(40 * t->width + 60) * 4 + 3], 128, 6);

  // Without a profile (HEIF: an nclx description) the colours stay: sRGB.
  auto plain = MakeThumbnail(Put("plain.heic", tm::Heif(solid)));
  ASSERT_TRUE(plain.has_value());
  ExpectNear(At(*plain, 60, 45), p3, 6, "HEIC without a profile");
}

// Colours described by CICP code points (an nclx colr box) instead of a profile, as many AVIF files
// give them: a P3 picture's thumbnail matches the one of the same picture carrying the Display P3
// profile, and not the one of the untagged picture.
TEST_F(HeifWebpTest, ColoursDescribedByCodePointsAreConvertedAsByTheirProfile) {
  constexpr int W = 320, H = 240;
  const ti::RGB quadrants[4] = {{230, 40, 40}, {40, 210, 60}, {50, 60, 220}, {240, 200, 30}};
  const auto quadrant = [](int x, int y) { return (x < W / 2 ? 0 : 1) + (y < H / 2 ? 0 : 2); };
  const Image pic = ti::Fill(W, H, 3, [&](int x, int y) { return quadrants[quadrant(x, y)]; });
  const std::string png = Put("in.png", ti::PNG(pic));
  const std::string p3 = Put("p3.icc", testprofiles::DisplayP3());
  const auto avifenc = [&](const std::string& name, const std::string& args) {
    const std::string out = (dir_ / name).string();
    const std::string cmd = "avifenc -s 10 --min 0 --max 8 " + args + " " + testutil::ShellQuote(png) + " " +
                            testutil::ShellQuote(out);
    const testutil::Shell run = testutil::RunShell(cmd);
    EXPECT_EQ(run.status, 0) << cmd << "\n" << run.out;
    return out;
  };
  const std::string profiled = avifenc("icc.avif", "--icc " + testutil::ShellQuote(p3));
  const std::string untagged = avifenc("srgb.avif", "--cicp 1/13/6");

  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"AVIF from avifenc, CICP 12/13/1", avifenc("nclx.avif", "--cicp 12/13/1")},
      {"HEIC, nclx 12/13/6", Put("nclx.heic", tm::Heif(pic, {.cicp = {12, 13, 6}}))},
      // libheif gives the thumbnail it scales an nclx box of its own, of unspecified primaries.
      {"HEIC, nclx 12/13/6, embedded thumbnail",
       Put("thumb.heic", tm::Heif(pic, {.cicp = {12, 13, 6}, .thumbnails = {{pic, 160}}}))},
  };
  auto want = MakeThumbnail(profiled), plain = MakeThumbnail(untagged);
  ASSERT_TRUE(want.has_value()) << want.error().Text();
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  ImageMeta plainMeta;
  ASSERT_TRUE(readDecodeConfig(untagged, &plainMeta).has_value());
  EXPECT_EQ(plainMeta.icc, "");
  for (const Case& c : cases) {
    ImageMeta meta;
    ASSERT_TRUE(readDecodeConfig(c.path, &meta).has_value()) << c.name;
    EXPECT_EQ(meta.icc, IccFromCicp(12, 13)) << c.name << ": the profile that travels into results";
    auto t = MakeThumbnail(c.path);
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().Text();
    ASSERT_EQ(std::pair(t->width, t->height), std::pair(want->width, want->height)) << c.name;
    int apart = 0;  // from the untagged picture's thumbnail, in the channel most apart
    for (int q = 0; q < 4; ++q) {
      const int x = (q % 2 * 2 + 1) * t->width / 4, y = (q / 2 * 2 + 1) * t->height / 4;
      const ti::RGB got = At(*t, x, y), untaggedColour = At(*plain, x, y);
      ExpectNear(got, At(*want, x, y), 4, std::string(c.name) + ", quadrant " + std::to_string(q));
      for (int i = 0; i < 3; ++i) apart = std::max(apart, std::abs(got[i] - untaggedColour[i]));
    }
    EXPECT_GT(apart, 25) << c.name;
  }
}

// ---- faults ----

// The bytes with the 32-bit value behind the first `tag` (a box type or chunk name) at `skip`
// bytes past it replaced.
std::string Patched(std::string bytes, const std::string& tag, size_t skip, const std::string& value) {
  const size_t at = bytes.find(tag);
  if (at == std::string::npos) throw std::runtime_error("no " + tag);
  bytes.replace(at + tag.size() + skip, value.size(), value);
  return bytes;
}

// An nclx box with a code point libheif refuses (matrix coefficients 2310) counts as no colour
// description: the picture reads as sRGB, and the description libheif made before refusing it is
// freed (the ASan run finds it otherwise).
TEST_F(HeifWebpTest, ColourCodePointsLibheifRefusesCountAsNone) {
  const ti::RGB colour{200, 120, 60};
  const Image pic = ti::Solid(320, 240, colour);
  for (const bool avif : {false, true}) {
    const std::string refused =
        Patched(tm::Heif(pic, {.avif = avif, .cicp = {12, 13, 6}}), "nclx", 4, std::string("\x09\x06", 2));
    const std::string path = Put(avif ? "refused.avif" : "refused.heic", refused);
    ImageMeta meta;
    ASSERT_TRUE(readDecodeConfig(path, &meta).has_value()) << avif;
    EXPECT_EQ(meta.icc, "") << avif;
    auto t = MakeThumbnail(path);
    ASSERT_TRUE(t.has_value()) << avif << ": " << t.error().Text();
    ExpectNear(At(*t, t->width / 2, t->height / 2), colour, 6, "refused nclx, as sRGB");
  }
}

TEST_F(HeifWebpTest, CorruptTruncatedAndOversizedFilesAreErrors) {
  const Image pic = Stored(320, 240, 1);
  const std::string heic = tm::Heif(pic);
  const std::string avif = tm::Heif(pic, {.avif = true});
  const std::string webp = tm::Webp(pic);
  const std::string lossless = tm::Webp(pic, {.lossless = true});
  struct Case {
    const char* name;
    std::string bytes;
    bool headerReads;  // the header is intact; decoding fails
  } cases[] = {
      // libheif checks every item's extent against the file's size as it reads the boxes.
      {"HEIC cut in half", heic.substr(0, heic.size() / 2), false},
      {"HEIC cut in its boxes", heic.substr(0, 200), false},
      {"AVIF cut short", avif.substr(0, avif.size() - 100), false},
      {"heic brand and nothing else", Ftyp("heic", {"mif1"}), false},
      // ispe claims 40000 × 40000: within libheif's limits but past the decoder's own.
      {"HEIC claiming 40000 x 40000", Patched(heic, "ispe", 4, be32(40000) + be32(40000)), true},
      {"HEIC claiming 70000 x 70000", Patched(heic, "ispe", 4, be32(70000) + be32(70000)), false},
      {"lossy WebP cut short", webp.substr(0, webp.size() - 40), true},
      {"lossless WebP cut short", lossless.substr(0, lossless.size() / 2), true},
      {"WebP header and garbage", webp.substr(0, 12) + std::string(200, '\x7f'), false},
  };
  for (const Case& c : cases) {
    const std::string path = Put("bad", c.bytes);
    EXPECT_EQ(readDecodeConfig(path).has_value(), c.headerReads) << c.name;
    EXPECT_FALSE(openImage(path).has_value()) << c.name;
    EXPECT_FALSE(GetDimensions(path).has_value()) << c.name;
    EXPECT_FALSE(ResizePNG(path, "", 10, 10).has_value()) << c.name;
    auto t = MakeThumbnail(path);
    EXPECT_FALSE(t.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace quorv::img
