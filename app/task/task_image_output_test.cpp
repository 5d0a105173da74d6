// What a result may replace. A result goes to a name of its own only when no other file holds that
// name: a picture of the user's, or another image's result, already at the output path is never
// replaced, and the run fails with a sentence naming that file. And a backup that holds an
// original which a result replaced is never replaced by the file's present bytes, also by a
// back-end started afresh. Fake tools stand in for the codecs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/settings.h"
#include "app/task/manager.h"
#include "app/task/manager_testutil.h"
#include "app/task/task_image.h"
#include "app/util/cache_name.h"
#include "app/util/img/fake_tool_testutil.h"

namespace quorv::task {
namespace {

using ::quorv::testutil::FakeToolDir;
using ::quorv::testutil::ReadWholeFile;
using ::quorv::testutil::TempDir;
using ::quorv::testutil::WriteWholeFile;
namespace fs = std::filesystem;

// Enough of a PNG for format detection; the fake tools never decode it.
const std::string kOriginal = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'o');
const std::string kResult = ::quorv::testutil::TinyPicture("png");
const std::string kTheirs = "a picture of the user's";

struct Folders {
  TempDir root;
  std::string savedCache = app::CacheDir;
  FakeToolDir bin;
  Folders() {
    app::CacheDir = root.Join("cache");
    // pngquant-mod writes the --output= file; cwebp writes the file after -o.
    bin.Install("pngquant-mod", {.script = ::quorv::testutil::PrintfBytes(kResult) + " > \"${2#--output=}\""});
    bin.Install("advpng", {});
    bin.Install("cwebp", {.script = ::quorv::testutil::PrintfBytes(::quorv::testutil::TinyPicture("webp")) + " > \"$2\""});
  }
  ~Folders() { app::CacheDir = savedCache; }

  std::string File(const std::string& rel, const std::string& bytes) {
    const std::string p = root.Join(rel);
    fs::create_directories(fs::path(p).parent_path());
    WriteWholeFile(p, bytes);
    return p;
  }
};

std::shared_ptr<const ::CompressOptions> Options(const std::string& outputDir, const std::string& format = "") {
  auto o = std::make_shared<::CompressOptions>();
  o->set_output_dir(outputDir);
  o->set_format(format);
  return o;
}

TEST(ResultName, AFileAlreadyThereIsNeverReplaced) {
  const struct {
    const char* name;
    std::string image, outputDir, format, taken;
  } cases[] = {
      {"in-place conversion beside the image", "img/photo.png", "", "webp_lossy", "img/photo.png.webp"},
      {"output folder", "img/photo.png", "out", "", "out/photo.png"},
      {"output folder, converted", "img/photo.png", "out", "webp_lossless", "out/photo.png.webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    const std::string path = f.File(c.image, kOriginal);
    const std::string taken = f.File(c.taken, kTheirs);
    fs::create_directories(f.root.Join("out"));
    auto ti = NewTaskImage(path, static_cast<int64_t>(kOriginal.size()));
    ti->Option = Options(c.outputDir.empty() ? "" : f.root.Join(c.outputDir), c.format);

    Error err = ti->Compress();
    EXPECT_EQ(err.Text(), taken + " already exists and is not a result of " + path + "; it was left as it is");
    EXPECT_FALSE(ti->IsCompressed);
    EXPECT_EQ(ReadWholeFile(taken), kTheirs);
    EXPECT_EQ(ReadWholeFile(path), kOriginal);
    // Nothing was run: no tool, no backup.
    EXPECT_TRUE(f.bin.Calls("pngquant-mod").empty() && f.bin.Calls("cwebp").empty());
    EXPECT_TRUE(ti->backupPath.empty());
  }
}

// Two images named a.png from two folders into one output folder: the first one's result takes
// the name, the second fails and leaves it; restoring the second deletes nothing of the first.
// An image's own earlier result (turned down as larger, left in the output folder) may be replaced
// by its next run.
TEST(ResultName, TwoImagesOfOneNameIntoOneFolder) {
  Folders f;
  const std::string one = f.File("one/a.png", kOriginal);
  const std::string two = f.File("two/a.png", kOriginal);
  const std::string out = f.root.Join("out");
  fs::create_directories(out);
  taskManager m([](TaskImage& im) { return im.Compress(); }, 1);
  testutil::Events events;
  events.Install(m);
  auto images = m.Include(nullptr, {one, two});
  ASSERT_EQ(images.size(), 2u);
  m.Compress({images[0]->ID, images[1]->ID}, Options(out));
  ASSERT_TRUE(events.WaitEnded(2));
  const std::string id1 = std::to_string(images[0]->ID), id2 = std::to_string(images[1]->ID);
  EXPECT_EQ(events.Of(images[0]->ID), (std::vector<std::string>{"start " + id1, "ok " + id1}));
  EXPECT_EQ(events.Of(images[1]->ID),
            (std::vector<std::string>{"start " + id2, "fail " + id2 + " " + out +
                                                          "/a.png already exists and is not a result of " + two +
                                                          "; it was left as it is"}));
  m.Restore({images[1]->ID});
  EXPECT_EQ(ReadWholeFile(out + "/a.png"), kResult);

  // The first image's result, restored and made again larger than the original, stays in the
  // output folder; its next run may replace that file, as it is its own.
  m.Restore({images[0]->ID});
  EXPECT_FALSE(fs::exists(out + "/a.png"));
  f.bin.Install("pngquant-mod", {.script = ::quorv::testutil::PrintfBytes(::quorv::testutil::TinyPicture("png", 300)) + " > \"${2#--output=}\""});
  m.Compress({images[0]->ID}, Options(out));
  ASSERT_TRUE(events.WaitEnded(3));
  EXPECT_EQ(events.Of(images[0]->ID).back(), "fail " + id1 + " COMPRESS_LARGER");
  f.bin.Install("pngquant-mod", {.script = ::quorv::testutil::PrintfBytes(kResult) + " > \"${2#--output=}\""});
  m.Compress({images[0]->ID}, Options(out));
  ASSERT_TRUE(events.WaitEnded(4));
  EXPECT_EQ(events.Of(images[0]->ID).back(), "ok " + id1);
  EXPECT_EQ(ReadWholeFile(out + "/a.png"), kResult);
}

// A back-end started afresh (a new manager over the same cache) includes a file that an earlier
// one compressed in place: the file is known for that result, its original size is the backup's,
// compressing it again is refused and Restore brings the original back. A result edited since is
// not that result; its compression is refused with a sentence, and the backup stays whole.
TEST(ResultName, AResultIncludedAgainIsKnownAsCompressed) {
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited since" : "as compressed");
    Folders f;
    const std::string path = f.File("img/photo.png", kOriginal);
    {
      taskManager first([](TaskImage& im) { return im.Compress(); }, 1);
      testutil::Events events;
      events.Install(first);
      auto image = first.Include(nullptr, {path}).at(0);
      first.Compress({image->ID}, Options(""));
      ASSERT_TRUE(events.WaitEnded(1));
      ASSERT_EQ(events.All().back(), "ok " + std::to_string(image->ID));
    }
    ASSERT_EQ(ReadWholeFile(path), kResult);
    // Touched up in a picture editor: a picture again, of other bytes.
    if (edited) WriteWholeFile(path, kOriginal + "touched up");

    taskManager again([](TaskImage& im) { return im.Compress(); }, 1);
    testutil::Events events;
    events.Install(again);
    auto image = again.Include(nullptr, {path}).at(0);
    const std::string id = std::to_string(image->ID);
    {
      std::lock_guard l(image->Mutex());
      EXPECT_EQ(image->IsCompressed, !edited);
      EXPECT_EQ(image->OriginalSize, static_cast<int64_t>(kOriginal.size() + (edited ? 10 : 0)));
    }
    again.Compress({image->ID}, Options(""));
    ASSERT_TRUE(events.WaitEnded(1));
    const std::string backup = f.root.Join("cache/backup/") + util::CacheName(path);
    if (edited) {
      EXPECT_EQ(events.All().back(), "fail " + id + " " + path + " was compressed before and its original is kept in " +
                                         backup + "; that backup is not replaced, so it is not compressed again");
      EXPECT_EQ(ReadWholeFile(backup), kOriginal);
      continue;
    }
    EXPECT_EQ(events.All().back(), "fail " + id + " ALREADY_COMPRESSED");
    again.Restore({image->ID});
    EXPECT_EQ(ReadWholeFile(path), kOriginal);
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(f.root.Join("cache/results/") + util::CacheName(path)));
  }
}

}  // namespace
}  // namespace quorv::task
