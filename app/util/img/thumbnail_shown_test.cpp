// Thumbnails show the picture as it is meant to be seen, whichever strategy makes them: turned
// and mirrored by the EXIF orientation (JPEG APP1, PNG eXIf), converted to sRGB from an embedded
// ICC profile (JPEG APP2 chunks, PNG iCCP), CMYK and YCCK JPEGs in their own colours. Orientations
// and profiles that cannot be used leave the picture as stored and never fail it.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "app/util/img/format.h"
#include "app/util/img/scratch_dir_testutil.h"
#include "app/util/img/shown_testutil.h"
#include "app/util/img/testimages.h"
#include "app/util/img/testprofiles.h"
#include "app/util/img/thumbnail.h"
#include "tiff/testing_builder.h"

namespace quorv::img {
namespace {

namespace ti = testimages;
namespace tt = tiff::testing;

class ThumbnailShownTest : public ti::ScratchDirTest {};

using namespace testshown;

// ---- orientation ----

// A TIFF block with the orientation in IFD0 and, when given, a JPEG thumbnail named by IFD1.
std::string ExifBlock(int orientation, const std::string& thumb = "",
                      tiff::ByteOrder order = tiff::ByteOrder::LittleEndian) {
  tt::Builder b(order);
  const uint32_t ifd0 = b.AddIFD({b.Ascii(0x010F, "QuorvCam"), b.Short(0x0112, {static_cast<uint32_t>(orientation)})});
  if (!thumb.empty()) {
    const uint32_t ifd1 = b.AddIFD({b.Long(0x0201, {0}), b.Long(0x0202, {static_cast<uint32_t>(thumb.size())})});
    b.SetNext(ifd0, ifd1);
    b.SetEntryValue(ifd1, 0, b.Append(thumb));
  }
  return b.bytes();
}

std::string WithSegments(const std::string& jpeg, const std::string& segments) {
  return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}

std::string WithExif(const std::string& jpeg, const std::string& block) {
  return WithSegments(jpeg, tt::Segment(0xE1, tt::ExifPayload(block)));
}

TEST_F(ThumbnailShownTest, EveryStrategyTurnsThePictureByItsOrientation) {
  // The shown picture is 480 × 320; the embedded EXIF thumbnail shows the same at 60 × 40, so the
  // thumbnail's size also tells which strategy made it.
  constexpr int W = 480, H = 320;
  struct Kind {
    const char* name;
    std::function<std::string(int)> file;
    int w, h;  // thumbnail as shown
  };
  const Kind kinds[] = {
      {"jpeg, scaled decode",
       [](int o) { return WithExif(ti::JPEG(Stored(W, H, o)), ExifBlock(o, "", tiff::ByteOrder::BigEndian)); }, 120,
       80},
      {"jpeg, embedded thumbnail",
       [](int o) { return WithExif(ti::JPEG(Stored(W, H, o)), ExifBlock(o, ti::JPEG(Stored(60, 40, o)))); }, 60, 40},
      {"png with eXIf, resampled", [](int o) { return ti::PNG(Stored(W, H, o), {.exif = ExifBlock(o)}); }, 120, 80},
  };
  for (const Kind& k : kinds) {
    for (int o : {1, 2, 3, 4, 5, 6, 7, 8, 0, 9}) {
      const std::string what = std::string(k.name) + ", orientation " + std::to_string(o);
      auto t = MakeThumbnail(Put("o" + std::to_string(o), k.file(o)));
      ASSERT_TRUE(t.has_value()) << what << ": " << t.error().Text();
      ASSERT_EQ(std::pair(t->width, t->height), std::pair(k.w, k.h)) << what;
      ExpectNear(At(*t, k.w / 4, k.h / 4), kTopLeft, 40, what + ", top left");
      ExpectNear(At(*t, k.w * 3 / 4, k.h / 4), kTopRight, 40, what + ", top right");
      ExpectNear(At(*t, k.w / 4, k.h * 3 / 4), kBottomLeft, 40, what + ", bottom left");
      ExpectNear(At(*t, k.w * 3 / 4, k.h * 3 / 4), kBottomRight, 40, what + ", bottom right");
    }
  }
}

TEST_F(ThumbnailShownTest, TheStrategiesCalledDirectlyTurnTheirPictureToo) {
  const std::string jpeg =
      Put("six.jpg", WithExif(ti::JPEG(Stored(480, 320, 6)), ExifBlock(6, ti::JPEG(Stored(60, 40, 6)))));
  const std::string png = Put("six.png", ti::PNG(Stored(480, 320, 6), {.exif = ExifBlock(6)}));
  const std::pair<const char*, Result<Image>> results[] = {
      {"ThumbnailByExif", ThumbnailByExif(jpeg)},
      {"ThumbnailByEpeg", ThumbnailByEpeg(jpeg)},
      {"ThumbnailByResize", ThumbnailByResize(png)},
  };
  for (const auto& [name, t] : results) {
    ASSERT_TRUE(t.has_value()) << name << ": " << t.error().Text();
    EXPECT_GT(t->width, t->height) << name;
    ExpectNear(At(*t, t->width / 4, t->height / 4), kTopLeft, 40, name);
    ExpectNear(At(*t, t->width * 3 / 4, t->height * 3 / 4), kBottomRight, 40, name);
  }
}

TEST_F(ThumbnailShownTest, UnreadableOrientationLeavesThePictureAsStored) {
  const Image stored = Stored(480, 320, 1);
  const std::string jpeg = ti::JPEG(stored);
  tt::Builder ascii(tiff::ByteOrder::LittleEndian);
  ascii.AddIFD({ascii.Ascii(0x0112, "6")});
  const std::pair<const char*, std::string> files[] = {
      {"garbage after the EXIF header", WithSegments(jpeg, tt::Segment(0xE1, tt::ExifPayload("not a TIFF block")))},
      {"orientation as text", WithExif(jpeg, ascii.bytes())},
      {"orientation of 65535", WithExif(jpeg, ExifBlock(65535))},
  };
  for (const auto& [what, bytes] : files) {
    auto t = MakeThumbnail(Put("file.jpg", bytes));
    ASSERT_TRUE(t.has_value()) << what << ": " << t.error().Text();
    ASSERT_EQ(std::pair(t->width, t->height), std::pair(120, 80)) << what;
    ExpectNear(At(*t, 30, 20), kTopLeft, 40, what);
    ExpectNear(At(*t, 90, 60), kBottomRight, 40, what);
  }
}

TEST_F(ThumbnailShownTest, ResampledPictureFitsTheBoxAsShown) {
  // Stored 200 × 1000 and turned by 8: shown 1000 × 200, so 120 × 24 (and not 24 × 120).
  auto t = MakeThumbnail(Put("tall.png", ti::PNG(Stored(1000, 200, 8), {.exif = ExifBlock(8)})));
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(std::pair(t->width, t->height), std::pair(120, 24));
  ExpectNear(At(*t, 10, 3), kTopLeft, 40, "top left");
  ExpectNear(At(*t, 110, 20), kBottomRight, 40, "bottom right");
}

// ---- shape ----

TEST_F(ThumbnailShownTest, EmbeddedThumbnailIsUsedOnlyWhenItHasThePicturesShape) {
  // The photo and its embedded thumbnail are of one colour; the size served tells which was used.
  // Sizes are as stored; the orientation turns photo and thumbnail alike.
  const ti::RGB kPhoto{20, 20, 230};
  struct Case {
    const char* name;
    int W, H, orientation;  // the photo as stored
    int w, h;               // the embedded thumbnail as stored
    bool used;
    int shownW, shownH;  // the thumbnail served
  } cases[] = {
      {"3:2 photo, 4:3 letterboxed thumbnail", 600, 400, 1, 160, 120, false, 120, 80},
      {"3:2 photo, 3:2 thumbnail rounded up", 600, 400, 1, 160, 107, true, 160, 107},
      {"3:2 photo, 3:2 thumbnail rounded down", 600, 400, 1, 160, 106, true, 160, 106},
      {"4:3 photo, one pixel short", 640, 480, 1, 160, 119, true, 160, 119},
      {"4:3 photo, two pixels short", 640, 480, 1, 160, 118, false, 120, 90},
      {"4:3 photo, larger thumbnail", 640, 480, 1, 320, 240, true, 320, 240},
      {"portrait photo, stale sideways thumbnail", 384, 512, 1, 160, 120, false, 90, 120},
      {"photo turned by 6, thumbnail stored like it", 512, 384, 6, 160, 120, true, 120, 160},
      {"photo turned by 6, thumbnail turned already", 512, 384, 6, 120, 160, false, 90, 120},
      {"50 x 33 picture, 160 x 120 thumbnail", 50, 33, 1, 160, 120, false, 50, 33},
      {"square photo, 4:3 thumbnail", 500, 500, 1, 160, 120, false, 120, 120},
  };
  for (const Case& c : cases) {
    const std::string thumb = ti::JPEG(ti::Solid(c.w, c.h, kPhoto));
    const std::string file =
        Put("photo.jpg", WithExif(ti::JPEG(ti::Solid(c.W, c.H, kPhoto)), ExifBlock(c.orientation, thumb)));
    auto t = MakeThumbnail(file);
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().Text();
    EXPECT_EQ(std::pair(t->width, t->height), std::pair(c.shownW, c.shownH)) << c.name;

    auto byExif = ThumbnailByExif(file);
    EXPECT_EQ(byExif.has_value(), c.used) << c.name;
  }
}

TEST_F(ThumbnailShownTest, EmbeddedThumbnailIsUsedOnlyWhenItShowsThePicture) {
  // A 640 × 480 photo of four coloured quadrants turned by 6, and 160 × 120 thumbnails of its
  // shape stored as it is: the size served tells which was used (the thumbnail shows 120 × 160, the
  // scaled decode 90 × 120).
  constexpr int W = 480, H = 640;  // as shown
  const Image photo = Stored(W, H, 6);
  // The scene the photo was cropped from: the photo is its middle half each way.
  const Image uncropped = ti::Fill(640, 480, 3, [](int x, int y) {
    return (x < 160 || x >= 480 || y < 120 || y >= 360) ? ti::RGB{128, 128, 128} : ti::RGB{};
  });
  Image stale = uncropped;
  for (int y = 120; y < 360; ++y) {
    for (int x = 160; x < 480; ++x) {
      const size_t i = (static_cast<size_t>(y) * 640 + x) * 3;
      const size_t j = (static_cast<size_t>(y - 120) * 2 * 640 + (x - 160) * 2) * 3;
      for (int k = 0; k < 3; ++k) stale.pix[i + k] = photo.pix[j + k];
    }
  }
  Image darker = photo;
  for (uint8_t& v : darker.pix) v = static_cast<uint8_t>(std::max(0, v - 4));
  struct Case {
    const char* name;
    Image thumb;  // as stored, resampled to 160 × 120
    bool used;
  } cases[] = {
      {"the photo itself", photo, true},
      {"the photo a little darker, as a camera's preview may be", darker, true},
      {"the uncropped scene a crop left behind", stale, false},
      {"another photo of the same shape", Stored(640, 480, 1), false},
      {"a grey picture", ti::Solid(640, 480, {128, 128, 128}), false},
  };
  for (const Case& c : cases) {
    const std::string thumb = ti::JPEG(ResampleMitchell(c.thumb, 160, 120));
    const std::string file = Put("photo.jpg", WithExif(ti::JPEG(photo), ExifBlock(6, thumb)));
    auto t = MakeThumbnail(file);
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().Text();
    EXPECT_EQ(std::pair(t->width, t->height), c.used ? std::pair(120, 160) : std::pair(90, 120)) << c.name;
    ExpectNear(At(*t, t->width / 4, t->height / 4), kTopLeft, 40, c.name);
    ExpectNear(At(*t, t->width * 3 / 4, t->height * 3 / 4), kBottomRight, 40, c.name);
    EXPECT_EQ(ThumbnailByExif(file).has_value(), c.used) << c.name;
  }
}

TEST_F(ThumbnailShownTest, EveryStrategyRoundsTheBoxAlike) {
  // 500 × 668 fits 120 high at 89.8 wide: 90, whichever way the picture comes and is turned.
  const ti::RGB kGrey{128, 128, 128};
  const std::pair<const char*, std::string> files[] = {
      {"jpeg 500 x 668", ti::JPEG(ti::Solid(500, 668, kGrey))},
      {"jpeg 668 x 500 turned by 6", WithExif(ti::JPEG(ti::Solid(668, 500, kGrey)), ExifBlock(6))},
      {"png 500 x 668", ti::PNG(ti::Solid(500, 668, kGrey))},
      {"png 668 x 500 turned by 8", ti::PNG(ti::Solid(668, 500, kGrey), {.exif = ExifBlock(8)})},
  };
  for (const auto& [name, bytes] : files) {
    auto t = MakeThumbnail(Put("file", bytes));
    ASSERT_TRUE(t.has_value()) << name << ": " << t.error().Text();
    EXPECT_EQ(std::pair(t->width, t->height), std::pair(90, 120)) << name;
  }
  const struct {
    int w, h, fitW, fitH;
  } fits[] = {{668, 500, 120, 90}, {500, 668, 90, 120}, {120, 120, 120, 120}, {121, 1, 120, 1},
              {1000, 5, 120, 1},   {1000, 4, 120, 1},   {241, 121, 120, 60},  {100, 80, 100, 80}};
  for (const auto& f : fits) {
    EXPECT_EQ(FitThumbnailBox(f.w, f.h), std::pair(f.fitW, f.fitH)) << f.w << " x " << f.h;
  }
}

// ---- colour ----

// APP2 "ICC_PROFILE" segments carrying the profile in `chunks` pieces, last piece first: the
// pieces must be joined by their sequence numbers, not by their place in the file.
std::string IccSegments(const std::string& profile, int chunks) {
  std::vector<std::string> segs;
  const size_t step = (profile.size() + chunks - 1) / chunks;
  for (int i = 0; i < chunks; ++i) {
    std::string payload = std::string("ICC_PROFILE\0", 12) + static_cast<char>(i + 1) + static_cast<char>(chunks);
    segs.push_back(tt::Segment(0xE2, payload + profile.substr(i * step, step)));
  }
  std::string out;
  for (auto it = segs.rbegin(); it != segs.rend(); ++it) out += *it;
  return out;
}

// A PNG chunk of the given type and data put right behind IHDR.
std::string WithPNGChunk(const std::string& png, const std::string& type, const std::string& data) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const size_t afterIHDR = 8 + 12 + 13;
  std::string body = type + data;
  return png.substr(0, afterIHDR) + be32(static_cast<uint32_t>(data.size())) + body + be32(ti::CRC32(body)) +
         png.substr(afterIHDR);
}

TEST_F(ThumbnailShownTest, EmbeddedProfilesAreConvertedToSRGB) {
  const ti::RGB p3{230, 60, 40};
  const ti::RGB inSRGB = P3ToSRGB(p3);
  // The conversion must matter for the test to mean anything.
  ASSERT_GT(std::abs(inSRGB[1] - p3[1]), 20);

  const std::string profile = testprofiles::DisplayP3();
  const std::string solid = ti::JPEG(ti::Solid(64, 64, p3), 95);
  struct Case {
    const char* name;
    std::string bytes;
    ti::RGB want;
    int w = 0, h = 0;  // when given, the size that tells which strategy made it
  } cases[] = {
      {"JPEG, P3 in three APP2 chunks", WithSegments(solid, IccSegments(profile, 3)), inSRGB},
      {"JPEG, P3 in one chunk, scaled decode",
       WithSegments(ti::JPEG(ti::Solid(800, 600, p3), 95), IccSegments(profile, 1)), inSRGB},
      // An EXIF thumbnail is a JPEG of its own, in sRGB unless it carries a profile: the photo's
      // profile is not its own.
      {"JPEG, P3, embedded sRGB thumbnail",
       WithExif(WithSegments(ti::JPEG(ti::Solid(800, 600, p3), 95), IccSegments(profile, 2)),
                ExifBlock(1, ti::JPEG(ti::Solid(80, 60, inSRGB), 95))),
       inSRGB, 80, 60},
      {"JPEG, P3, embedded thumbnail with a P3 profile of its own",
       WithExif(WithSegments(ti::JPEG(ti::Solid(800, 600, p3), 95), IccSegments(profile, 2)),
                ExifBlock(1, WithSegments(ti::JPEG(ti::Solid(80, 60, p3), 95), IccSegments(profile, 1)))),
       inSRGB, 80, 60},
      {"JPEG, P3, embedded thumbnail of the P3 values without a profile: not the picture",
       WithExif(WithSegments(ti::JPEG(ti::Solid(800, 600, p3), 95), IccSegments(profile, 2)),
                ExifBlock(1, ti::JPEG(ti::Solid(80, 60, p3), 95))),
       inSRGB, 120, 90},
      {"PNG, P3 in iCCP", ti::PNG(ti::Solid(300, 300, p3), {.iccProfile = profile}), inSRGB},
      {"PNG with alpha, P3 in iCCP", ti::PNG(ti::Solid(64, 64, p3, 4), {.iccProfile = profile}), inSRGB},
      {"JPEG, broken profile", WithSegments(solid, IccSegments(std::string(500, '\x5a'), 2)), p3},
      {"JPEG, profile cut short", WithSegments(solid, IccSegments(profile.substr(0, profile.size() / 2), 1)), p3},
      {"JPEG, grey profile on colour pixels", WithSegments(solid, IccSegments(testprofiles::Grey(), 1)), p3},
      {"PNG, iCCP that does not inflate",
       WithPNGChunk(ti::PNG(ti::Solid(64, 64, p3)), "iCCP", std::string("P3\0\0", 4) + std::string(40, '\x33')), p3},
  };
  for (const Case& c : cases) {
    auto t = MakeThumbnail(Put("colour", c.bytes));
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().Text();
    ASSERT_GE(t->channels, 3) << c.name;
    ExpectNear(At(*t, t->width / 2, t->height / 2), c.want, 6, c.name);
    if (c.w != 0) {
      EXPECT_EQ(std::pair(t->width, t->height), std::pair(c.w, c.h)) << c.name;
    }
    if (t->channels == 4) {
      EXPECT_EQ(t->pix[3], 255) << c.name << ": alpha kept";
    }
  }
}

// ---- CMYK ----

using Ink = std::array<uint8_t, 4>;

// A CMYK (or YCCK) JPEG of the given ink amounts (255 = full ink). With the Adobe marker the
// samples are stored inverted, as Adobe's software writes them; without it, as ink amounts.
std::string CmykJpeg(int w, int h, J_COLOR_SPACE space, bool adobe, const std::function<Ink(int, int)>& ink) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, space);
  c.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 4);
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < w; ++x) {
      Ink k = ink(x, static_cast<int>(c.next_scanline));
      for (int i = 0; i < 4; ++i) row[x * 4 + i] = adobe ? 255 - k[i] : k[i];
    }
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&c, &line, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

// The three ways a 400x300 CMYK JPEG is written, each of quadrants of cyan, magenta, yellow and
// half black ink, with `segments` put right after SOI.
std::vector<std::pair<const char*, std::string>> CmykQuadrantFiles(const std::string& segments = "") {
  auto ink = [](int x, int y) -> Ink {
    if (y < 150) return x < 200 ? Ink{255, 0, 0, 0} : Ink{0, 255, 0, 0};
    return x < 200 ? Ink{0, 0, 255, 0} : Ink{0, 0, 0, 128};
  };
  return {
      {"CMYK, Adobe (inverted)", WithSegments(CmykJpeg(400, 300, JCS_CMYK, true, ink), segments)},
      {"YCCK, Adobe (inverted)", WithSegments(CmykJpeg(400, 300, JCS_YCCK, true, ink), segments)},
      {"CMYK without Adobe marker", WithSegments(CmykJpeg(400, 300, JCS_CMYK, false, ink), segments)},
  };
}

// The thumbnail of such a file is 120x90 and shows `want` in its four quadrants.
void ExpectQuadrants(const Result<Image>& t, const ti::RGB (&want)[4], const std::string& name) {
  ASSERT_TRUE(t.has_value()) << name << ": " << t.error().Text();
  ASSERT_EQ(std::pair(t->width, t->height), std::pair(120, 90)) << name;
  ExpectNear(At(*t, 30, 22), want[0], 24, name + ", cyan ink");
  ExpectNear(At(*t, 90, 22), want[1], 24, name + ", magenta ink");
  ExpectNear(At(*t, 30, 67), want[2], 24, name + ", yellow ink");
  ExpectNear(At(*t, 90, 67), want[3], 24, name + ", half black ink");
}

TEST_F(ThumbnailShownTest, CmykAndYcckJpegsKeepTheirColours) {
  const ti::RGB want[4] = {{0, 255, 255}, {255, 0, 255}, {255, 255, 0}, {127, 127, 127}};
  for (const auto& [what, bytes] : CmykQuadrantFiles()) {
    ExpectQuadrants(MakeThumbnail(Put("cmyk.jpg", bytes)), want, what);
  }
}

// A CMYK profile made in code: each ink combination is the colour of the plain ink formula with red
// and blue swapped, so that a thumbnail shows plainly whether the profile was used (cyan ink comes
// out yellow).
std::string SwappingCmykProfile() {
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM toLab = cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  auto sampler = [](const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) -> cmsInt32Number {
    double ink[4];
    for (int i = 0; i < 4; ++i) ink[i] = in[i] / 65535.0;
    const double plain[3] = {(1 - ink[0]) * (1 - ink[3]), (1 - ink[1]) * (1 - ink[3]), (1 - ink[2]) * (1 - ink[3])};
    const double swapped[3] = {plain[2], plain[1], plain[0]};
    cmsCIELab lab;
    cmsDoTransform(cargo, swapped, &lab, 1);
    cmsFloat2LabEncoded(out, &lab);
    return TRUE;
  };
  // An AToB table as ICC v4 stores it: identity curves, the grid, identity curves.
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  cmsStageSampleCLut16bit(clut, sampler, toLab, 0);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  cmsPipelineInsertStage(lut, cmsAT_END, clut);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(p, 4.3);
  cmsSetDeviceClass(p, cmsSigOutputClass);
  cmsSetColorSpace(p, cmsSigCmykData);
  cmsSetPCS(p, cmsSigLabData);
  cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsWriteTag(p, cmsSigAToB0Tag, lut);
  std::string bytes = testprofiles::SaveAndClose(p);
  EXPECT_FALSE(bytes.empty());
  cmsPipelineFree(lut);
  cmsDeleteTransform(toLab);
  return bytes;
}

TEST_F(ThumbnailShownTest, CmykJpegsWithAProfileAreConvertedThroughIt) {
  // Cyan, magenta, yellow and half black, red and blue swapped by the profile.
  const ti::RGB want[4] = {{255, 255, 0}, {255, 0, 255}, {0, 255, 255}, {127, 127, 127}};
  for (const auto& [what, bytes] : CmykQuadrantFiles(IccSegments(SwappingCmykProfile(), 2))) {
    const std::string path = Put("cmyk.jpg", bytes);
    ExpectQuadrants(MakeThumbnail(path), want, std::string(what) + ", MakeThumbnail");
    ExpectQuadrants(ThumbnailByEpeg(path), want, std::string(what) + ", ThumbnailByEpeg");
  }
}

}  // namespace
}  // namespace quorv::img
