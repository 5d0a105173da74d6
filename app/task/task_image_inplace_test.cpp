// In-place compression through an output folder that names the image's own folder by another path
// (a symbolic link to it). The result lands on the image itself, so the run must take the backup,
// undo a larger result from it, and restore from it; neither the pipeline nor Restore may delete
// the image as if it were a separate output file. Fake tools stand in for the codecs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/settings.h"
#include "app/task/errors.h"
#include "app/task/manager.h"
#include "app/task/manager_testutil.h"
#include "app/task/task_image.h"
#include "app/util/img/fake_tool_testutil.h"

namespace quorv::task {
namespace {

using ::quorv::testutil::FakeToolDir;
using ::quorv::testutil::PrintfBytes;
using ::quorv::testutil::ReadWholeFile;
using ::quorv::testutil::TempDir;
using ::quorv::testutil::TinyPicture;
namespace fs = std::filesystem;

// Enough of a PNG for format detection; the fake tools never decode it.
const std::string kOriginal = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'o');

struct LinkedFolder {
  TempDir root;
  std::string images = root.Join("images");
  std::string link = root.Join("link");  // -> images
  std::string path = images + "/photo.png";
  std::string savedCache = app::CacheDir;

  LinkedFolder() {
    fs::create_directories(images);
    fs::create_directory_symlink(images, link);
    ::quorv::testutil::WriteWholeFile(path, kOriginal);
    app::CacheDir = root.Join("cache");
  }
  ~LinkedFolder() { app::CacheDir = savedCache; }

  std::shared_ptr<TaskImage> Image(const std::string& outputDir, const std::string& format) {
    auto ti = NewTaskImage(path, static_cast<int64_t>(kOriginal.size()));
    auto o = std::make_shared<::CompressOptions>();
    o->set_output_dir(outputDir);
    o->set_format(format);
    ti->Option = o;
    return ti;
  }
};

TEST(InPlaceThroughALink, BackupUndoAndRestoreKeepTheOriginal) {
  const struct {
    const char* name;
    std::string format;
    size_t resultSize;
    bool dropLinkBeforeRestore;
  } cases[] = {
      {"same format", "", 20, false},
      {"same format, link gone before restore", "", 20, true},
      {"webp", "webp_lossy", 20, false},
      {"larger result is undone", "", 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedFolder f;
    FakeToolDir bin;
    const std::string result = TinyPicture(c.format.empty() ? "png" : "webp", c.resultSize);
    // pngquant-mod writes the --output= file; cwebp writes the file after -o.
    bin.Install("pngquant-mod", {.script = PrintfBytes(result) + " > \"${2#--output=}\""});
    bin.Install("advpng", {});
    bin.Install("cwebp", {.script = PrintfBytes(result) + " > \"$2\""});

    auto ti = f.Image(f.link, c.format);
    EXPECT_TRUE(ti->isReplacing());
    Error err = ti->Compress();
    if (c.resultSize >= kOriginal.size()) {
      EXPECT_TRUE(err.Is(ErrorCompressLarger)) << err.Text();
      EXPECT_FALSE(ti->IsCompressed);
      EXPECT_EQ(ReadWholeFile(f.path), kOriginal);
      EXPECT_TRUE(ti->backupPath.empty());
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(ti->IsCompressed);
    ASSERT_FALSE(ti->backupPath.empty());
    EXPECT_EQ(ReadWholeFile(ti->backupPath), kOriginal);
    EXPECT_EQ(ti->OriginalImagePath(), ti->backupPath);
    EXPECT_EQ(ReadWholeFile(ti->CompressedImagePath()), result);
    if (c.format.empty()) {
      EXPECT_EQ(ReadWholeFile(f.path), result);  // the result replaced the image; it was not deleted
    } else {
      EXPECT_FALSE(fs::exists(f.path));  // converted: the original's bytes live in the backup
      EXPECT_EQ(ReadWholeFile(f.images + "/photo.png.webp"), result);
    }

    if (c.dropLinkBeforeRestore) fs::remove(f.link);
    ASSERT_FALSE(ti->Restore()) << "restore";
    EXPECT_EQ(ReadWholeFile(f.path), kOriginal);
    EXPECT_FALSE(fs::exists(f.images + "/photo.png.webp"));
    EXPECT_TRUE(ti->backupPath.empty());
  }
}

// The path rules see the link as the image's folder without any compression having run, and a
// folder that merely resembles it (a sibling, a missing folder) is not taken for it.
TEST(InPlaceThroughALink, PathRules) {
  LinkedFolder f;
  fs::create_directories(f.root.Join("other"));
  const struct {
    std::string outputDir, format;
    bool replacing, differentFormat;
  } cases[] = {
      {f.link, "", true, false},
      {f.link + "/", "webp_lossless", true, true},
      {f.root.Join("other"), "", false, false},
      {f.root.Join("missing"), "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outputDir + " | " + c.format);
    auto ti = f.Image(c.outputDir, c.format);
    EXPECT_EQ(ti->isReplacing(), c.replacing);
    EXPECT_EQ(ti->isReplacingWithDifferentFormat(), c.differentFormat);
  }
}

// A picture included through a link to it: the image is the picture. In place its result
// replaces the picture, which the link goes on naming; into an output folder the result is judged
// against the picture's size, not the link's length.
TEST(LinkedPicture, CompressedAndRestoredThroughTheLink) {
  for (const std::string outputDir : {"", "out"}) {
    SCOPED_TRACE("output folder: " + outputDir);
    LinkedFolder f;
    const std::string alias = f.root.Join("alias.png");
    fs::create_symlink(f.path, alias);
    FakeToolDir bin;
    const std::string result = TinyPicture("png");
    bin.Install("pngquant-mod", {.script = PrintfBytes(result) + " > \"${2#--output=}\""});
    bin.Install("advpng", {});
    const std::string out = outputDir.empty() ? "" : f.root.Join(outputDir);
    if (!out.empty()) fs::create_directories(out);

    taskManager m([](TaskImage& im) { return im.Compress(); }, 1);
    task::testutil::Events events;
    events.Install(m);
    auto added = m.Include(nullptr, {alias});
    ASSERT_EQ(added.size(), 1u);
    auto ti = added[0];
    EXPECT_EQ(ti->OriginalSize, static_cast<int64_t>(kOriginal.size()));
    auto o = std::make_shared<::CompressOptions>();
    o->set_output_dir(out);
    m.Compress({ti->ID}, o);
    ASSERT_TRUE(events.WaitRunEnded(ti->ID));
    EXPECT_EQ(events.Of(ti->ID),
              (std::vector<std::string>{"start " + std::to_string(ti->ID), "ok " + std::to_string(ti->ID)}));

    EXPECT_TRUE(fs::is_symlink(alias));
    if (out.empty()) {
      EXPECT_EQ(ReadWholeFile(alias), result);
      EXPECT_EQ(ReadWholeFile(ti->OriginalImagePath()), kOriginal);
    } else {
      EXPECT_EQ(ReadWholeFile(alias), kOriginal);
      EXPECT_EQ(ReadWholeFile(out + "/photo.png"), result);
    }
    m.Restore({ti->ID});
    EXPECT_TRUE(fs::is_symlink(alias));
    EXPECT_EQ(ReadWholeFile(f.path), kOriginal);
    EXPECT_FALSE(fs::exists(out + "/photo.png"));
  }
}

}  // namespace
}  // namespace quorv::task
