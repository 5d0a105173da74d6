// Tests of the compression pipeline: TaskImage::Compress, doCompress and CompressSync with the real
// tools (results, output names, backups, the undo of a larger result, target sizes) and with fake
// tools (temporary names, failed runs leave everything as it was).
#include "app/task/compress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/task/compress_testutil.h"
#include "app/task/errors.h"
#include "app/task/journal.h"
#include "app/task/run_gate.h"
#include "app/task/score.h"
#include "app/task/task_image.h"
#include "app/util/fileio.h"
#include "app/util/img/fake_tool_testutil.h"
#include "app/util/img/format.h"
#include "app/util/img/testimages.h"
#include "app/util/img/testmodern.h"
#include "app/util/img/testprofiles.h"
#include "app/util/path.h"

namespace quorv::task {
namespace {

using quorv::testutil::FakeToolDir;
using quorv::testutil::ScopedBinDir;
using quorv::testutil::TempDir;
using testimg::ListDir;
using testimg::ReadAll;
using ::testing::HasSubstr;

const std::regex uuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A scratch tree: the image folder, an output folder and the cache directory (set as app::CacheDir).
struct Scratch {
  TempDir root;
  std::string images = root.Join("images");
  std::string outDir = root.Join("out");
  std::string cache = root.Join("cache");
  std::string savedCache = app::CacheDir;

  Scratch() {
    EXPECT_FALSE(util::MkdirAll(images));
    EXPECT_FALSE(util::MkdirAll(outDir));
    app::CacheDir = cache;
  }
  ~Scratch() { app::CacheDir = savedCache; }

  std::string Image(const std::string& name, const std::string& bytes) {
    const std::string p = images + "/" + name;
    EXPECT_FALSE(util::WriteFile(p, bytes));
    return p;
  }
};

std::shared_ptr<TaskImage> Managed(const std::string& path, const std::string& outputDir, const std::string& format,
                                   uint64_t targetSize = 0) {
  auto ti = NewTaskImage(path, *util::FileSize(path));
  auto o = std::make_shared<::CompressOptions>();
  o->set_output_dir(outputDir);
  o->set_format(format);
  o->set_targetsize(targetSize);
  ti->Option = o;
  return ti;
}

std::string Detect(const std::string& path) {
  auto f = img::DetectFileFormat(path);
  return f ? *f : "error";
}

bool IsWebp(const std::string& bytes) { return bytes.size() > 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP"; }

// Sample files whose compressed forms (and lossless WebP forms) are smaller than themselves. The
// JPEG shows flat blocks at quality 100: a lossless WebP of a photo-like JPEG is larger.
std::string SampleFile(const std::string& format) {
  const img::Image pic = testimg::MakePicture(320, 240, 2);
  if (format == "jpg") return testimg::EncodeJPEG(testimg::MakeBlocks(320, 240), 100);
  if (format == "png") return testimg::EncodePNG(pic);
  return testimg::EncodeGIF(pic);
}

class RealTools : public testing::Test {
 protected:
  void SetUp() override {
    tools_ = quorv::testutil::RealToolsDir();
    if (tools_.empty()) GTEST_SKIP();
    bin_.emplace(tools_);
  }
  std::string tools_;
  std::optional<ScopedBinDir> bin_;
};

// ---------------------------------------------------------------------------------------------
// TaskImage::Compress with the real tools

TEST_F(RealTools, CompressesEveryFormatInEveryLayout) {
  struct Layout {
    const char* name;
    bool otherFolder;
    const char* format;
  };
  const Layout layouts[] = {
      {"in place", false, ""},
      {"other folder", true, ""},
      {"webp lossy beside", false, "webp_lossy"},
      {"webp lossless elsewhere", true, "webp_lossless"},
  };
  for (const std::string fmt : {"jpg", "png", "gif"}) {
    for (const auto& l : layouts) {
      SCOPED_TRACE(fmt + " " + l.name);
      Scratch s;
      const std::string original = SampleFile(fmt);
      const std::string path = s.Image("photo." + fmt, original);
      auto ti = Managed(path, l.otherFolder ? s.outDir : "", l.format);

      ASSERT_FALSE(ti->Compress()) << ti->String();
      const bool webp = *l.format != '\0';
      const std::string wantOut = (l.otherFolder ? s.outDir + "/photo." + fmt : path) + (webp ? ".webp" : "");
      EXPECT_EQ(ti->OutputPath(), wantOut);
      EXPECT_TRUE(ti->IsCompressed);

      const std::string result = ReadAll(wantOut);
      EXPECT_EQ(static_cast<int64_t>(result.size()), ti->CompressedSize);
      EXPECT_LT(ti->CompressedSize, ti->OriginalSize);
      if (webp) {
        EXPECT_TRUE(IsWebp(result));
      } else {
        EXPECT_EQ(Detect(wantOut), fmt);
      }

      if (l.otherFolder) {
        EXPECT_TRUE(ti->backupPath.empty());
        EXPECT_EQ(ReadAll(path), original);  // untouched
        EXPECT_EQ(ListDir(s.images), std::vector<std::string>{"photo." + fmt});
        EXPECT_EQ(ListDir(s.outDir), std::vector<std::string>{util::BasePath(wantOut)});
      } else {
        ASSERT_FALSE(ti->backupPath.empty());
        EXPECT_EQ(ReadAll(ti->backupPath), original);
        EXPECT_EQ(ti->OriginalImagePath(), ti->backupPath);
        // An in-place conversion leaves only the WebP file; the original lives in the backup.
        EXPECT_EQ(ListDir(s.images), std::vector<std::string>{util::BasePath(wantOut)});
      }
    }
  }
}

TEST_F(RealTools, LargerResultIsUndone) {
  // A noisy JPEG at quality 10: re-encoding at 67, or losslessly as WebP, makes it larger.
  const std::string original = testimg::EncodeJPEG(testimg::MakePicture(200, 150, 120), 10);
  for (const std::string format : {"", "webp_lossless"}) {
    SCOPED_TRACE("format " + format);
    Scratch s;
    const std::string path = s.Image("noise.jpg", original);
    auto ti = Managed(path, "", format);
    struct stat before {}, after {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    Error err = ti->Compress();
    EXPECT_TRUE(err.Is(ErrorCompressLarger)) << err.Text();
    EXPECT_FALSE(ti->IsCompressed);
    EXPECT_GE(ti->CompressedSize, ti->OriginalSize);
    EXPECT_EQ(ReadAll(path), original);
    // Under its own name the original never left its path: the larger result was turned down
    // before it could replace it, not put there and undone from the backup (a crash in between
    // would leave it there).
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    if (format.empty()) {
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    EXPECT_TRUE(ti->backupPath.empty());
    EXPECT_EQ(ListDir(s.images), std::vector<std::string>{"noise.jpg"});
    EXPECT_EQ(ListDir(s.cache + "/backup"), std::vector<std::string>{});
  }
  {
    // Written to another folder there is no backup: the rejected output stays there.
    Scratch s;
    const std::string path = s.Image("noise.jpg", original);
    auto ti = Managed(path, s.outDir, "");
    EXPECT_TRUE(ti->Compress().Is(ErrorCompressLarger));
    EXPECT_EQ(ReadAll(path), original);
    EXPECT_EQ(util::FileSize(s.outDir + "/noise.jpg").value_or(-1), ti->CompressedSize);
  }
}

TEST_F(RealTools, RefusalsBeforeAnyFileIsMoved) {
  Scratch s;
  {
    const std::string path = s.Image("x.bmp", testimg::SampleBMP());
    auto ti = Managed(path, "", "");
    EXPECT_TRUE(ti->Compress().Is(errorFormatNotSupported));
    EXPECT_TRUE(ti->backupPath.empty());
    EXPECT_FALSE(util::FileSize(s.cache + "/backup"));  // no backup was even attempted
  }
  {
    // A conversion target the pipeline does not know: the input goes to its temporary name and
    // comes back.
    const std::string original = SampleFile("png");
    const std::string path = s.Image("y.png", original);
    auto ti = Managed(path, "", "tiff");
    EXPECT_TRUE(ti->Compress().Is(errorFormatNotSupported));
    EXPECT_EQ(ReadAll(path), original);
    EXPECT_FALSE(ti->IsCompressed);
  }
  {
    const std::string path = s.Image("z.gif", SampleFile("gif"));
    auto ti = Managed(path, s.outDir, "");
    ASSERT_FALSE(ti->Compress());
    EXPECT_TRUE(ti->Compress().Is(errorAlreadyCompressed));
  }
  {
    // An output folder that does not exist is named as the cause, and is not made.
    const std::string original = SampleFile("jpg");
    const std::string path = s.Image("w.jpg", original);
    const std::string missing = s.root.Join("no-such-folder");
    const std::string want = "the output folder " + missing + " does not exist";
    auto ti = Managed(path, missing, "");
    EXPECT_EQ(ti->Compress().Text(), want);
    ::CompressOptions o;
    o.set_output_dir(missing);
    EXPECT_EQ(CompressSync(path, o).err.Text(), want);
    EXPECT_EQ(ReadAll(path), original);
    EXPECT_FALSE(util::FileSize(missing));
  }
  EXPECT_EQ(ListDir(s.images), (std::vector<std::string>{"w.jpg", "x.bmp", "y.png", "z.gif"}));
}

// A JPEG asked to become a JPEG is compressed as one; a tool's output that is no picture of its
// kind (gifsicle writes an empty file for a GIF without frames when shrinking it) never takes the
// original's place, in place or beside it.
TEST_F(RealTools, ResultsAreThePicturesTheyClaimToBe) {
  {
    Scratch s;
    const std::string original = SampleFile("jpg");
    const std::string path = s.Image("photo.jpg", original);
    auto ti = Managed(path, "", "jpg");
    ASSERT_FALSE(ti->Compress()) << ti->String();
    EXPECT_EQ(ti->OutputPath(), path);
    EXPECT_EQ(Detect(path), "jpg");
    EXPECT_LT(ti->CompressedSize, ti->OriginalSize);
  }
  const std::string noFrames("GIF89a\x01\0\x01\0\x81\0\0\x11\x11\x11\x22\x22\x22\x33\x33\x33\x44\x44\x44;", 26);
  for (const uint64_t targetSize : {uint64_t{0}, uint64_t{13}}) {
    for (const bool inPlace : {true, false}) {
      SCOPED_TRACE(std::string(inPlace ? "in place" : "into an output folder") + ", target size " +
                   std::to_string(targetSize));
      Scratch s;
      const std::string path = s.Image("empty.gif", noFrames);
      auto ti = Managed(path, inPlace ? "" : s.outDir, "", targetSize);
      Error err = ti->Compress();
      EXPECT_THAT(err.Text(), testing::AnyOf(HasSubstr("not a readable GIF picture"), HasSubstr("no GIF was written")));
      EXPECT_FALSE(ti->IsCompressed);
      EXPECT_EQ(ReadAll(path), noFrames);
      EXPECT_EQ(ListDir(s.images), std::vector<std::string>{"empty.gif"});
      EXPECT_EQ(ListDir(s.outDir), std::vector<std::string>{});
    }
  }
}

// A target size is a promise: a run either fails or writes at most that many bytes, also where
// the search takes its first trial for found (tiny pictures, whose bytes are mostly headers).
TEST_F(RealTools, ATargetSizeIsMetOrTheRunFails) {
  namespace ti = img::testimages;
  const std::pair<const char*, std::string> pictures[] = {
      {"tiny.gif", ti::GIF(4, 4, {{200, 40, 40}, {0, 0, 0}}, {ti::Frame(0, 0, 4, 4, 0)})},
      {"tiny.png", ti::PNG(ti::Solid(6, 6, {10, 200, 30}))},
      {"tiny.jpg", ti::JPEG(ti::Solid(16, 16, {10, 200, 30}), 95)},
  };
  for (const auto& [name, bytes] : pictures) {
    SCOPED_TRACE(name);
    Scratch s;
    const std::string path = s.Image(name, bytes);
    const uint64_t target = bytes.size() / 2;
    auto image = Managed(path, s.outDir, "", target);
    Error err = image->Compress();
    if (err) {
      EXPECT_THAT(err.Text(), testing::AnyOf(testing::StartsWith("TARGET_SIZE"), testing::StartsWith("NO_QUALITY")));
      EXPECT_EQ(ListDir(s.outDir), std::vector<std::string>{});
    } else {
      EXPECT_LE(static_cast<uint64_t>(*util::FileSize(s.outDir + "/" + name)), target);
    }
    EXPECT_EQ(ReadAll(path), bytes);
  }
}

// A target score is a promise too where no setting reaches it: the run is refused with the best
// score reached.
TEST_F(RealTools, ATargetScoreIsMetOrTheRunFails) {
  Scratch s;
  const std::string original = img::testmodern::Webp(testimg::MakePicture(320, 240, 2), {.quality = 90});
  const std::string path = s.Image("photo.webp", original);
  auto image = NewTaskImage(path, *util::FileSize(path));
  auto o = std::make_shared<::CompressOptions>();
  o->set_output_dir(s.outDir);
  o->set_targetscore(99.5);
  image->Option = o;
  Error err = image->Compress();
  if (err) {
    EXPECT_THAT(err.Text(), testing::StartsWith("no setting reaches the target score 99.5: the best result scores "));
    EXPECT_EQ(ListDir(s.outDir), std::vector<std::string>{});
  } else {
    ASSERT_TRUE(image->Score.has_value());
    EXPECT_GE(*image->Score, 99.5);
  }
  EXPECT_EQ(ReadAll(path), original);
}

// An APP2 segment with `icc` put right after the JPEG's SOI.
std::string WithJpegIcc(const std::string& jpeg, const std::string& icc) {
  std::string seg("ICC_PROFILE\0\1\1", 14);
  seg += icc;
  const size_t len = seg.size() + 2;
  std::string marker = "\xFF\xE2";
  marker.push_back(static_cast<char>(len >> 8));
  marker.push_back(static_cast<char>(len & 0xff));
  return jpeg.substr(0, 2) + marker + seg + jpeg.substr(2);
}

// An EXIF payload whose only entry is the orientation.
std::string OrientationExif(uint16_t orientation) {
  std::string t("Exif\0\0", 6);
  const unsigned char tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0,  // header, IFD at 8
                                1, 0,                         // one entry
                                0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<unsigned char>(orientation), 0, 0, 0,
                                0, 0, 0, 0};  // no next IFD
  t.append(reinterpret_cast<const char*>(tiff), sizeof tiff);
  return t;
}

// A score is that of the file as it is finally written: what the tools drop and the pipeline puts
// back (a colour profile, the EXIF orientation) is part of what the result shows. A target score is
// reached by that file, or the run fails naming the best score. A GIF gets no search (either
// outcome, but never a false claim); a WebP kept as WebP is searched, and its score alone (one
// re-encode, measured) is asked for too.
TEST_F(RealTools, TheScoreIsThatOfTheFileAsWritten) {
  Scratch s;
  const std::string adobe = img::testprofiles::AdobeRGB();
  const img::Image pic = testimg::MakePicture(320, 240, 2);
  const std::string profiledWebp = img::testmodern::Webp(pic, {.quality = 95, .icc = adobe});
  struct Case {
    const char* name;
    std::string bytes;
    std::string format, toFormat, outName;
    double target;  // 0: the score alone
    bool searched;
  };
  const Case cases[] = {
      {"profiled.jpg", WithJpegIcc(testimg::EncodeJPEG(pic, 95), adobe), "jpg", "", "profiled.jpg", 75, true},
      {"turned.jpg", testimg::EncodeJPEG(pic, 95, OrientationExif(6)), "jpg", "", "turned.jpg", 75, true},
      {"profiled.png", img::testimages::PNG(pic, {.iccProfile = adobe}), "png", "", "profiled.png", 75, true},
      {"photo.gif", testimg::EncodeGIF(pic), "gif", "", "photo.gif", 75, false},
      {"profiled.webp", profiledWebp, "webp", "", "profiled.webp", 75, true},
      {"profiled.webp, score only", profiledWebp, "webp", "", "scored.webp", 0, false},
      {"to-webp.jpg", WithJpegIcc(testimg::EncodeJPEG(pic, 95, OrientationExif(6)), adobe), "jpg", "webp_lossy",
       "to-webp.jpg", 75, true},
      {"to-avif.png", img::testimages::PNG(pic, {.iccProfile = adobe}), "png", "avif", "to-avif.avif", 75, true},
  };
  for (const auto& c : cases) {
    const std::string in = s.Image(c.outName, c.bytes);
    const std::string out = s.outDir + "/" + c.outName;
    ::CompressOptions o;
    o.set_targetscore(c.target);
    o.set_score(c.target == 0);
    std::optional<double> score;
    Error e = doCompress(c.format, c.toFormat, in, out, &o, {}, &score);
    if (e) {
      EXPECT_FALSE(c.searched || c.target == 0) << c.name << ": " << e.Text();
      EXPECT_THAT(e.Text(), testing::StartsWith("no setting reaches the target score 75: the best result scores "))
          << c.name;
      EXPECT_FALSE(util::FileSize(out)) << c.name;
      continue;
    }
    ASSERT_TRUE(score.has_value()) << c.name;
    auto measured = ScoreFiles(in, out);
    ASSERT_TRUE(measured) << c.name << ": " << measured.error().Text();
    EXPECT_NEAR(*score, *measured, 1e-9) << c.name;
    EXPECT_GE(*measured, c.target) << c.name;
    std::printf("%s: reported %.3f, final file %.3f\n", c.name, *score, *measured);
  }
}

// The size of a GIF's first frame.
std::pair<int, int> firstGifFrame(const std::string& path) {
  int err = 0;
  GifFileType* g = DGifOpenFileName(path.c_str(), &err);
  if (g == nullptr) return {-1, -1};
  std::pair<int, int> r{-1, -1};
  if (DGifSlurp(g) == GIF_OK && g->ImageCount > 0) r = {g->SavedImages[0].ImageDesc.Width, g->SavedImages[0].ImageDesc.Height};
  DGifCloseFile(g, &err);
  return r;
}

// gifsicle widens the screen of a GIF to hold every frame, while viewers grow it to hold the first
// frame only: the result shows the viewers' screen, also when the target-size search shrinks it.
TEST_F(RealTools, GifResultKeepsTheShownScreen) {
  namespace ti = img::testimages;
  // Noise, so that gifsicle cannot make half the size without shrinking the picture.
  auto noise = [](int left, int top, int w, int h) {
    ti::GIFFrame f = ti::Frame(left, top, w, h, 0);
    uint32_t x = 12345;
    for (auto& i : f.index) {
      x = x * 1103515245u + 12345u;
      i = static_cast<uint8_t>((x >> 16) % 4);
    }
    return f;
  };
  const std::vector<ti::RGB> palette{{0, 0, 0}, {255, 255, 255}, {200, 30, 30}, {30, 30, 200}};
  struct Case {
    const char* name;
    int screenW, screenH;
    std::vector<ti::GIFFrame> frames;
    bool targetSize;
    int wantW, wantH;  // the result's screen; with a target size, its shape
    double firstShare = 1;  // with a target size: the first frame's width over the screen's
  };
  const Case cases[] = {
      // A second frame, noise, half outside a 100 × 100 screen that the first frame fills.
      {"second frame past", 100, 100, {ti::Frame(0, 0, 100, 100, 2), noise(50, 0, 100, 100)}, false, 100, 100},
      {"second frame past, target size", 100, 100, {ti::Frame(0, 0, 100, 100, 2), noise(50, 0, 100, 100)}, true, 100, 100},
      // The search shrinks the screen, not the first frame: a first frame of half the screen.
      {"first frame smaller, target size", 100, 60, {noise(0, 0, 50, 60), noise(50, 0, 50, 60)}, true, 100, 60, 0.5},
      // A first frame at 24,24 of 16 × 16 on a 32 × 32 screen is shown on 40 × 40.
      {"first frame past", 32, 32, {ti::Frame(24, 24, 16, 16, 2)}, false, 40, 40},
      // A first frame larger than its 10 × 10 screen.
      {"first frame larger", 10, 10, {ti::Frame(0, 0, 16, 16, 2), ti::Frame(0, 0, 4, 4, 1)}, false, 16, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const std::string path = s.Image("extents.gif", ti::GIF(c.screenW, c.screenH, palette, c.frames));
    auto image = Managed(path, s.outDir, "", c.targetSize ? *util::FileSize(path) / 2 : 0);
    Error err = image->Compress();
    ASSERT_TRUE(!err || err.Is(ErrorCompressLarger)) << err.Text();
    auto cfg = img::readDecodeConfig(s.outDir + "/extents.gif");
    ASSERT_TRUE(cfg) << cfg.error().Text();
    if (c.targetSize) {
      EXPECT_LE(cfg->Width, c.wantW);
      EXPECT_NEAR(static_cast<double>(cfg->Width) / cfg->Height, static_cast<double>(c.wantW) / c.wantH, 0.03)
          << cfg->Width << "x" << cfg->Height;
      // The first frame keeps its share of the screen (a widened screen squeezed into the size
      // leaves a first frame that filled it two thirds of the width).
      auto first = firstGifFrame(s.outDir + "/extents.gif");
      EXPECT_NEAR(static_cast<double>(first.first) / cfg->Width, c.firstShare, 0.05) << first.first;
      EXPECT_EQ(first.second, cfg->Height);
    } else {
      EXPECT_EQ(std::pair(cfg->Width, cfg->Height), std::pair(c.wantW, c.wantH));
    }
    // Every frame of the result lies on its screen: its first frame decodes.
    EXPECT_TRUE(img::openImage(s.outDir + "/extents.gif")) << c.name;
  }
}

TEST_F(RealTools, TargetSizeIsMetWithoutLeftovers) {
  struct Case {
    const char* format;
    const char* to;
    bool otherFolder;
  };
  const Case cases[] = {
      {"jpg", "", false},
      {"png", "", true},
      {"gif", "", false},
      {"jpg", "webp_lossy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " to '" + c.to + "'");
    Scratch s;
    // Large enough that the normal compression misses half the size.
    const img::Image pic = testimg::MakePicture(240, 180, 40);
    const std::string original = std::string(c.format) == "jpg"   ? testimg::EncodeJPEG(pic, 80)
                                 : std::string(c.format) == "png" ? testimg::EncodePNG(pic)
                                                                  : testimg::EncodeGIF(pic);
    const std::string path = s.Image(std::string("t.") + c.format, original);
    const uint64_t target = original.size() / 2;
    auto ti = Managed(path, c.otherFolder ? s.outDir : "", c.to, target);
    Error err = ti->Compress();
    ASSERT_FALSE(err) << err.Text();
    const std::string result = ReadAll(ti->OutputPath());
    EXPECT_LE(result.size(), target);
    if (*c.to) {
      EXPECT_TRUE(IsWebp(result));
    } else {
      EXPECT_EQ(Detect(ti->OutputPath()), c.format);
    }
    // No trial, search or .out file anywhere.
    const std::string base = util::BasePath(ti->OutputPath());
    EXPECT_EQ(ListDir(s.images), std::vector<std::string>{c.otherFolder ? util::BasePath(path) : base});
    EXPECT_EQ(ListDir(s.outDir), c.otherFolder ? std::vector<std::string>{base} : std::vector<std::string>{});
  }
}

// The search aims at the picture; the metadata put back after it must still fit in the size asked
// for. A PNG whose eXIf chunk is a sixth of the file: the searched picture alone meets the target,
// with the chunk back it would not.
TEST_F(RealTools, TargetSizeHoldsWithTheMetadataPutBack) {
  Scratch s;
  const img::Image pic = testimg::MakePicture(240, 180, 40);
  std::string exif("II*\0\x08\0\0\0", 8);
  uint32_t x = 7;
  const size_t sixth = testimg::EncodePNG(pic).size() / 5;
  while (exif.size() < sixth) {
    x = x * 1103515245u + 12345u;
    exif.push_back(static_cast<char>(x >> 24));
  }
  const std::string original = img::testimages::PNG(pic, {.exif = exif});
  ASSERT_NE(original.find("eXIf"), std::string::npos);
  const std::string path = s.Image("t.png", original);
  const uint64_t target = original.size() / 2;
  auto ti = Managed(path, s.outDir, "", target);
  Error err = ti->Compress();
  ASSERT_FALSE(err) << err.Text();
  const std::string result = ReadAll(ti->OutputPath());
  EXPECT_LE(result.size(), target);
  EXPECT_NE(result.find(exif), std::string::npos) << "the eXIf chunk went missing";
  EXPECT_EQ(ListDir(s.outDir), std::vector<std::string>{"t.png"});
}

TEST_F(RealTools, TargetSizeOfOneNeedsATarget) {
  Scratch s;
  const std::string original = SampleFile("jpg");
  const std::string path = s.Image("a.jpg", original);
  ::CompressOptions o;
  o.set_targetsize(1);  // 0.95 bytes: a target of 0
  Error err = doCompress("jpg", "", path, path, &o);
  EXPECT_TRUE(err.Is(errorTargetSizeRequired)) << err.Text();
  EXPECT_EQ(ReadAll(path), original);
  EXPECT_EQ(ListDir(s.images), std::vector<std::string>{"a.jpg"});
}

// ---------------------------------------------------------------------------------------------
// CompressSync

TEST_F(RealTools, CompressSyncReturnsSizePathAndFormat) {
  Scratch s;
  ::CompressOptions o;
  o.set_output_dir(s.outDir);
  {
    const std::string path = s.Image("a.jpg", SampleFile("jpg"));
    auto r = CompressSync(path, o);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.outputPath, s.outDir + "/a.jpg");
    EXPECT_EQ(r.format, "jpg");
    EXPECT_EQ(r.size, *util::FileSize(r.outputPath));
  }
  {
    // A PNG under a JPEG name is compressed as PNG and keeps its name.
    const std::string path = s.Image("b.jpg", SampleFile("png"));
    auto r = CompressSync(path, o);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.format, "png");
    EXPECT_EQ(r.outputPath, s.outDir + "/b.jpg");
    EXPECT_EQ(Detect(r.outputPath), "png");
  }
  {
    const std::string bmp = testimg::SampleBMP();
    const std::string path = s.Image("c.bmp", bmp);
    auto r = CompressSync(path, o);
    EXPECT_TRUE(r.err.Is(errorFormatNotSupported));
    EXPECT_EQ(r.format, "bmp");
    EXPECT_EQ(r.outputPath, "");
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(ReadAll(path), bmp);
  }
  {
    auto r = CompressSync(s.images + "/missing.png", o);
    EXPECT_EQ(r.err.Text(), "open " + s.images + "/missing.png: no such file or directory");
    EXPECT_EQ(r.format, "");
  }
  EXPECT_EQ(ListDir(s.images), (std::vector<std::string>{"a.jpg", "b.jpg", "c.bmp"}));
  EXPECT_EQ(ListDir(s.outDir), (std::vector<std::string>{"a.jpg", "b.jpg"}));
}

// ---------------------------------------------------------------------------------------------
// Fake tools: temporary names and failed runs

// pngquant-mod stand-in: copies its input to the --output= file; advpng succeeds.
void InstallCopyingPngTools(FakeToolDir& bin) {
  bin.Install("pngquant-mod", {.script = "cp \"$1\" \"${2#--output=}\""});
  bin.Install("advpng", {});
}

TEST(FakeTools, TemporaryNamesShareOneUUIDAndKeepTheExtension) {
  struct Case {
    const char* name;
    const char* ext;  // what the temporary names carry
  };
  for (const bool inPlace : {true, false}) {
    for (const Case c : {Case{"x.PNG", ".PNG"}, Case{"noext", ""}, Case{"a.b.png", ".png"}}) {
      SCOPED_TRACE(std::string(c.name) + (inPlace ? " in place" : " into an output folder"));
      FakeToolDir bin;
      // In place the tool sees the input under its temporary name only; into an output folder it
      // reads the input where it is, and the input never leaves its name.
      InstallCopyingPngTools(bin);
      Scratch s;
      const std::string original = SampleFile("png");
      const std::string path = s.Image(c.name, original);
      const std::string outDir = inPlace ? s.images : s.outDir;
      const std::string out = outDir + "/" + c.name;
      ASSERT_FALSE(doCompress("png", "", path, out, nullptr));

      const auto args = bin.LastCall("pngquant-mod").args;
      ASSERT_EQ(args.size(), 4u);
      const std::string outPrefix = "--output=" + outDir + "/";
      ASSERT_TRUE(args[1].starts_with(outPrefix));
      const std::string id = args[1].substr(outPrefix.size(), 36);
      EXPECT_TRUE(std::regex_match(id, uuidV4)) << id;
      EXPECT_EQ(args[1], outPrefix + id + c.ext + ".out");
      EXPECT_EQ(args[0], inPlace ? s.images + "/" + id + c.ext : path);
      // Input back under its name (or never away from it), result under the output name, nothing else.
      EXPECT_EQ(ReadAll(path), original);
      EXPECT_EQ(ReadAll(out), original);
      EXPECT_EQ(ListDir(s.images), std::vector<std::string>{c.name});
      if (!inPlace) {
        EXPECT_EQ(ListDir(s.outDir), std::vector<std::string>{c.name});
      }
    }
  }
}

TEST(FakeTools, EachRunUsesItsOwnUUID) {
  FakeToolDir bin;
  InstallCopyingPngTools(bin);
  Scratch s;
  const std::string path = s.Image("x.png", SampleFile("png"));
  ASSERT_FALSE(doCompress("png", "", path, path, nullptr));
  ASSERT_FALSE(doCompress("png", "", path, path, nullptr));
  const auto calls = bin.Calls("pngquant-mod");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].args[0], calls[1].args[0]);
}

// The tools run in BinDir; a relative output (CompressSync with no output folder names a file in
// our working directory) must still reach our working directory.
TEST(FakeTools, RelativeOutputLandsInTheWorkingDirectory) {
  FakeToolDir bin;
  InstallCopyingPngTools(bin);
  Scratch s;
  const std::string original = SampleFile("png");
  const std::string path = s.Image("rel.png", original);
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(s.outDir.c_str()), 0);
  auto r = CompressSync(path, ::CompressOptions());
  ASSERT_EQ(::chdir(saved), 0);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.outputPath, "rel.png");
  EXPECT_EQ(r.size, static_cast<int64_t>(original.size()));
  EXPECT_EQ(ReadAll(s.outDir + "/rel.png"), original);
  for (const auto& a : bin.LastCall("pngquant-mod").args) {
    if (a.starts_with("--output=")) {
      EXPECT_EQ(a.substr(9, s.outDir.size()), s.outDir);
    }
  }
  for (const auto& n : ListDir(bin.path())) EXPECT_FALSE(std::regex_search(n, uuidV4)) << n;
}

// A failed tool leaves the image byte for byte under its own name, no .out and no trial file, and
// keeps the backup for the next attempt.
TEST(FakeTools, FailedRunLeavesEverythingAsItWas) {
  const std::string bigJpeg = testimg::EncodeJPEG(testimg::MakePicture(300, 200, 60), 100);
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
    uint64_t targetSize;
    std::function<void(FakeToolDir&, const std::string& scratch)> install;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"png tool fails", "p.png", SampleFile("png"), 0,
       [](FakeToolDir& b, const std::string&) {
         // Writes part of its output, and the temporaries pngquant and advdef write beside it,
         // before failing.
         b.Install("pngquant-mod", {.stderrText = "pngquant: broken\n", .exitCode = 1,
                                    .script = "o=\"${2#--output=}\"; echo partial > \"$o\"; echo t > \"$o.tmp\"; "
                                              "echo t > \"$o.tmp1797330605\""});
       },
       "exit status 1|pngquant: broken\n"},
      {"gif tool killed", "g.gif", SampleFile("gif"), 0,
       [](FakeToolDir& b, const std::string&) { b.Install("gifsicle", {.killSignal = 9}); }, "signal: killed"},
      {"jpeg encoder fails in a dimension trial", "j.jpg", bigJpeg, 2000,
       [&](FakeToolDir& b, const std::string& scratch) {
         // The normal attempt succeeds with a too-large JPEG; the trial's encode then fails.
         quorv::testutil::WriteWholeFile(scratch + "/big.jpg", bigJpeg);
         b.Install("cjpeg-mod", {.script = "if [ -e " + scratch + "/ran ]; then echo 'cjpeg: bad' >&2; exit 1; fi; touch " +
                                           scratch + "/ran; cat " + scratch + "/big.jpg"});
       },
       "exit status 1|cjpeg: bad\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToolDir bin;
    Scratch s;
    c.install(bin, s.root.path());
    const std::string path = s.Image(c.file, c.bytes);
    auto ti = Managed(path, "", "", c.targetSize);
    Error err = ti->Compress();
    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_EQ(ReadAll(path), c.bytes);
    EXPECT_EQ(ListDir(s.images), std::vector<std::string>{c.file});
    EXPECT_TRUE(ListDir(s.cache + "/journal").empty());
    EXPECT_FALSE(ti->IsCompressed);
    ASSERT_FALSE(ti->backupPath.empty());
    EXPECT_EQ(ReadAll(ti->backupPath), c.bytes);
  }
}

::CompressOptions IntoFolder(const std::string& dir) {
  ::CompressOptions o;
  o.set_output_dir(dir);
  return o;
}

// While the tool runs, the journal holds the run's record: every name it may leave, on disk before
// the input was renamed. Afterwards the record is gone.
TEST(FakeTools, JournalRecordCoversTheRunWhileItRuns) {
  FakeToolDir bin;
  Scratch s;
  const std::string seen = s.root.Join("seen");
  bin.Install("pngquant-mod", {.script = "cat " + quorv::testutil::ShellQuote(s.cache) + "/journal/*.rec > " +
                                         quorv::testutil::ShellQuote(seen) + "; cp \"$1\" \"${2#--output=}\""});
  bin.Install("advpng", {});
  const std::string path = s.Image("x.png", SampleFile("png"));
  auto r = CompressSync(path, IntoFolder(s.outDir));
  ASSERT_FALSE(r.err) << r.err.Text();
  auto record = DecodeJournalRecord(ReadAll(seen));
  ASSERT_TRUE(record) << record.error().Text();
  const auto args = bin.LastCall("pngquant-mod").args;
  EXPECT_EQ(record->imagePath, path);
  // Into an output folder the input is read where it is: it has no temporary name.
  EXPECT_EQ(record->tempInput, "");
  EXPECT_EQ(args[0], path);
  EXPECT_EQ("--output=" + record->tempOutput, args[1]);
  EXPECT_EQ(record->outputPath, s.outDir + "/x.png");
  EXPECT_TRUE(ListDir(s.cache + "/journal").empty());
}

// An output folder that is away when the run ends (moved, unmounted) may come back with the run's
// files in it: the record stays for the next start, which clears them.
TEST(FakeTools, RecordStaysWhenTheOutputFolderIsAwayAtTheEnd) {
  FakeToolDir bin;
  Scratch s;
  const std::string away = s.outDir + ".away";
  bin.Install("pngquant-mod", {.script = "cp \"$1\" \"${2#--output=}\"; mv " + quorv::testutil::ShellQuote(s.outDir) + " " +
                                         quorv::testutil::ShellQuote(away)});
  bin.Install("advpng", {});
  const std::string path = s.Image("x.png", SampleFile("png"));
  auto r = CompressSync(path, IntoFolder(s.outDir));
  EXPECT_TRUE(r.err);
  ASSERT_EQ(::rename(away.c_str(), s.outDir.c_str()), 0);
  ASSERT_EQ(ListDir(s.outDir).size(), 1u);  // the tool's output, under the run's name
  EXPECT_EQ(ListDir(s.cache + "/journal").size(), 1u);
  EXPECT_EQ(PutBackRunning(s.cache + "/journal"), 1);
  EXPECT_TRUE(ListDir(s.outDir).empty());
  EXPECT_EQ(ReadAll(path), SampleFile("png"));
}

// A stopping process refuses new runs before any file is moved.
TEST(FakeTools, NoRunStartsOnceRunsAreClosed) {
  FakeToolDir bin;
  InstallCopyingPngTools(bin);
  Scratch s;
  const std::string path = s.Image("x.png", SampleFile("png"));
  CloseRuns();
  auto r = CompressSync(path, ::CompressOptions());
  auto ti = Managed(path, "", "");
  Error err = ti->Compress();
  ReopenRunsForTest();
  EXPECT_TRUE(r.err.Is(errorStopping));
  EXPECT_TRUE(err.Is(errorStopping));
  EXPECT_TRUE(bin.Calls("pngquant-mod").empty());
  EXPECT_EQ(ListDir(s.images), std::vector<std::string>{"x.png"});
  EXPECT_TRUE(WaitRuns(std::chrono::steady_clock::now()));
}

TEST(FakeTools, FailedRenameOfTheInput) {
  FakeToolDir bin;
  Scratch s;
  Error err = doCompress("png", "", s.images + "/gone.png", s.images + "/gone.png", nullptr);
  EXPECT_TRUE(err.Is(errorRenameFilename));
  EXPECT_TRUE(ListDir(s.images).empty());
}

}  // namespace
}  // namespace quorv::task
