// Tests of the stored thumbnail of a task image: where it goes, that it is made once, retried
// after a failure, and made from the backup of an image compressed in place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/settings.h"
#include "app/task/task_image.h"
#include "app/util/base64.h"
#include "app/util/cache_name.h"
#include "app/util/img/format.h"
#include "app/util/img/testimages.h"
#include "app/util/img/thumbnail.h"

namespace quorv::task {
namespace {

namespace fs = std::filesystem;
namespace ti = img::testimages;

const ti::RGB kRed{230, 20, 20}, kBlue{20, 20, 230};

class TaskThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("task_thumbnail_test_" + std::to_string(getpid()));
    fs::create_directories(dir_ / "images");
    app::CacheDir = (dir_ / "cache").string();
  }
  void TearDown() override {
    app::CacheDir.clear();
    fs::remove_all(dir_);
  }

  std::string Image(const std::string& name, ti::RGB c, int w = 300, int h = 200) {
    std::string p = (dir_ / "images" / name).string();
    ti::WriteFile(p, ti::PNG(ti::Solid(w, h, c)));
    return p;
  }

  static ti::RGB Colour(const std::string& png) {
    auto im = img::openImage(png);
    EXPECT_TRUE(im.has_value());
    if (!im) return {};
    const uint8_t* p = &im->pix[(static_cast<size_t>(im->height / 2) * im->width + im->width / 2) * im->channels];
    return {p[0], p[1], p[2]};
  }

  fs::path dir_;
};

TEST_F(TaskThumbnailTest, MadeOnceAsAPNGNamedAfterThePath) {
  std::string path = Image("a.png", kBlue);
  auto im = NewTaskImage(path, 1);

  auto got = im->ThumbnailImagePath();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, app::CacheDir + "/thumbnail/" + util::Base64URLEncode(path));
  EXPECT_EQ(im->thumbnailPath(), *got);
  auto cfg = img::readDecodeConfig(*got);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Format, "png");
  EXPECT_EQ(std::pair(cfg->Width, cfg->Height), std::pair(120, 80));
  EXPECT_EQ(Colour(*got), kBlue);

  // Later requests do not look at the image or the stored file again.
  fs::remove(path);
  fs::remove(*got);
  auto again = im->ThumbnailImagePath();
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(*again, *got);
}

TEST_F(TaskThumbnailTest, StartClearsThumbnailsOfAnOlderVersion) {
  // Red pictures where earlier back-ends stored this path's thumbnail (in the folder itself and in
  // the "v2" sub-folder of version 2); the image itself is blue. What is not a thumbnail stays.
  const std::string path = Image("old.png", kBlue);
  const fs::path dir = fs::path(app::CacheDir) / "thumbnail";
  const std::string name = util::CacheName(path);
  const std::string stale = ti::PNG(ti::Solid(120, 80, kRed));
  struct Case {
    const char* name;
    const char* version;  // content of the version file; nullptr: none
    bool cleared;
  } cases[] = {
      {"no version file", nullptr, true},
      {"version 2", "2\n", true},
      {"version 3", "3\n", true},
      {"unreadable version", "three\n", true},
      {"current version", "4\n", false},
      {"newer version", "5\n", false},
  };
  for (const Case& c : cases) {
    fs::remove_all(app::CacheDir);
    fs::create_directories(dir / "v2");
    fs::create_directories(dir / "other");
    ti::WriteFile((dir / name).string(), stale);
    ti::WriteFile((dir / "v2" / name).string(), stale);
    ti::WriteFile((dir / "notes.txt").string(), "kept");
    if (c.version != nullptr) ti::WriteFile((dir / ".version").string(), c.version);

    ASSERT_TRUE(CleanStaleThumbnails().ok()) << c.name;
    EXPECT_EQ(fs::exists(dir / name), !c.cleared) << c.name;
    EXPECT_EQ(fs::exists(dir / "v2"), !c.cleared) << c.name;
    EXPECT_TRUE(fs::exists(dir / "notes.txt") && fs::exists(dir / "other")) << c.name;
    EXPECT_EQ(ti::ReadFile((dir / ".version").string()), c.cleared ? "4\n" : c.version) << c.name;
    if (!c.cleared) continue;

    // Made again from the image, at its place, and kept by the next start.
    auto got = NewTaskImage(path, 1)->ThumbnailImagePath();
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, (dir / name).string()) << c.name;
    EXPECT_EQ(Colour(*got), kBlue) << c.name;
    ASSERT_TRUE(CleanStaleThumbnails().ok()) << c.name;
    EXPECT_TRUE(fs::exists(dir / name)) << c.name;
  }
}

TEST_F(TaskThumbnailTest, StartMakesTheFolderAndLongPathsGetTheirDigestName) {
  ASSERT_TRUE(CleanStaleThumbnails().ok());
  EXPECT_EQ(ti::ReadFile(app::CacheDir + "/thumbnail/.version"), "4\n");

  // Base64 of this path would pass the 255-byte limit of a file name.
  const std::string deep = std::string(200, 'd');
  fs::create_directories(dir_ / "images" / deep);
  const std::string path = Image(deep + "/long.png", kBlue);
  auto got = NewTaskImage(path, 1)->ThumbnailImagePath();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, app::CacheDir + "/thumbnail/" + util::CacheName(path));
  EXPECT_EQ(util::CacheName(path).rfind("sha256-", 0), 0u);
}

TEST_F(TaskThumbnailTest, AFailureIsRetriedOnTheNextRequest) {
  std::string path = (dir_ / "images" / "later.png").string();
  auto im = NewTaskImage(path, 1);
  auto missing = im->ThumbnailImagePath();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + path + ": no such file or directory");
  EXPECT_TRUE(im->thumbnailPath().empty());

  Image("later.png", kRed);
  auto made = im->ThumbnailImagePath();
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_EQ(Colour(*made), kRed);
}

TEST_F(TaskThumbnailTest, ImageOverThePixelLimitGetsNone) {
  std::string path = (dir_ / "images" / "huge.png").string();
  ti::WriteFile(path, ti::PNGHeaderOnly(6000, 6000));
  auto im = NewTaskImage(path, 1);
  auto got = im->ThumbnailImagePath();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(img::ErrNoThumbnail));
  EXPECT_TRUE(im->thumbnailPath().empty());
}

TEST_F(TaskThumbnailTest, CacheDirectoryThatCannotBeMadeIsAnError) {
  ti::WriteFile((dir_ / "cache").string(), "a file where the directory should be");
  auto im = NewTaskImage(Image("a.png", kBlue), 1);
  auto got = im->ThumbnailImagePath();
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find(app::CacheDir), std::string::npos) << got.error().Text();
  EXPECT_TRUE(im->thumbnailPath().empty());
}

TEST_F(TaskThumbnailTest, ImageCompressedInPlaceShowsItsBackup) {
  // The image file holds the (blue) result; the red original lives in the backup.
  std::string path = Image("c.png", kBlue);
  std::string backup = Image("backup-of-c", kRed);
  auto im = NewTaskImage(path, 1);
  auto opts = std::make_shared<::CompressOptions>();
  im->Option = opts;  // no output directory: in place
  im->IsCompressed = true;
  im->backupPath = backup;

  auto got = im->ThumbnailImagePath();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, app::CacheDir + "/thumbnail/" + util::Base64URLEncode(path));  // named after Path
  EXPECT_EQ(Colour(*got), kRed);
}

}  // namespace
}  // namespace quorv::task
