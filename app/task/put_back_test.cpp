// What a run does with the files it does not own: a file that took the image's name during the run
// keeps it (the original goes beside it under a name that says so), an input that cannot go back
// at all keeps its journal record for the next start, and a result takes the original's permission
// bits and modification time, which the backup keeps and a Restore brings back. Fake tools stand in
// for the codecs: they do what a sync client or the user does while a real tool runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/task/compress_testutil.h"
#include "app/task/journal.h"
#include "app/task/task_image.h"
#include "app/util/fileio.h"
#include "app/util/img/fake_tool_testutil.h"

namespace quorv::task {
namespace {

using quorv::testutil::FakeToolDir;
using quorv::testutil::PrintfBytes;
using quorv::testutil::ShellQuote;
using quorv::testutil::TinyPicture;
using quorv::testutil::TempDir;
using testimg::ListDir;
using testimg::ReadAll;
namespace fs = std::filesystem;

// Enough of a PNG for format detection; the fake tools never decode it.
const std::string kOriginal = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'o');
const std::string kResult = TinyPicture("png");
const std::string kWebpResult = TinyPicture("webp");

struct Scratch {
  TempDir root;
  std::string images = root.Join("images");
  std::string outDir = root.Join("out");
  std::string cache = root.Join("cache");
  std::string path = images + "/photo.png";
  std::string savedCache = app::CacheDir;

  Scratch() {
    fs::create_directories(images);
    fs::create_directories(outDir);
    app::CacheDir = cache;
    EXPECT_FALSE(util::WriteFile(path, kOriginal));
  }
  ~Scratch() { app::CacheDir = savedCache; }

  std::shared_ptr<TaskImage> Image(const std::string& outputDir, const std::string& format = "") {
    auto ti = NewTaskImage(path, static_cast<int64_t>(kOriginal.size()));
    auto o = std::make_shared<::CompressOptions>();
    o->set_output_dir(outputDir);
    o->set_format(format);
    ti->Option = o;
    return ti;
  }
  std::vector<std::string> Journal() const { return ListDir(cache + "/journal"); }
};

// pngquant-mod runs `script` and then writes the small result; advpng and cwebp likewise.
void InstallTools(FakeToolDir& bin, const std::string& script) {
  bin.Install("pngquant-mod", {.script = script + "\n" + PrintfBytes(kResult) + " > \"${2#--output=}\""});
  bin.Install("advpng", {});
  bin.Install("cwebp", {.script = script + "\n" + PrintfBytes(kWebpResult) + " > \"$2\""});
}

TEST(PutBack, NameTakenDuringTheRunKeepsTheNewFileAndPutsTheOriginalBeside) {
  const struct {
    const char* name;
    bool inPlace;
    bool firstBesideNameTaken;
  } cases[] = {
      {"in place", true, false},
      {"in place, first name beside taken", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    FakeToolDir bin;
    InstallTools(bin, "printf %s 'the user s new file' > " + ShellQuote(s.path));
    std::vector<std::string> want = {"photo (original).png", "photo.png"};
    std::string beside = s.images + "/photo (original).png";
    if (c.firstBesideNameTaken) {
      ASSERT_FALSE(util::WriteFile(beside, "older"));
      beside = s.images + "/photo (original 2).png";
      want = {"photo (original 2).png", "photo (original).png", "photo.png"};
    }

    auto ti = s.Image(c.inPlace ? "" : s.outDir);
    Error err = ti->Compress();
    EXPECT_EQ(err.Text(), s.path + " was replaced by another file during compression; that file keeps the name and "
                                   "the original is now " + beside);
    EXPECT_FALSE(ti->IsCompressed);
    EXPECT_EQ(ReadAll(s.path), "the user s new file");
    EXPECT_EQ(ReadAll(beside), kOriginal);
    EXPECT_EQ(ListDir(s.images), want);
    EXPECT_TRUE(ListDir(s.outDir).empty());
    EXPECT_TRUE(s.Journal().empty());
    if (c.inPlace) {
      EXPECT_EQ(ReadAll(ti->backupPath), kOriginal);
    }
  }
}

// Into an output folder the original never leaves its name: a file the user writes there during
// the run is the user's own change of it, and the result lands in the output folder.
TEST(PutBack, IntoAnOutputFolderTheOriginalNeverLeavesItsName) {
  Scratch s;
  FakeToolDir bin;
  const std::string seen = s.root.Join("seen");
  InstallTools(bin, "ls " + ShellQuote(s.images) + " > " + ShellQuote(seen));
  auto ti = s.Image(s.outDir);
  ASSERT_FALSE(ti->Compress());
  EXPECT_EQ(ReadAll(seen), "photo.png\n");
  EXPECT_EQ(ReadAll(s.path), kOriginal);
  EXPECT_EQ(ListDir(s.images), std::vector<std::string>{"photo.png"});
  EXPECT_EQ(ReadAll(s.outDir + "/photo.png"), kResult);
  EXPECT_TRUE(s.Journal().empty());
}

// Restore over a result the user changed since (edited in another program) keeps that change
// beside the original; an unchanged result simply goes.
TEST(PutBack, RestoreKeepsAChangedResultBesideTheOriginal) {
  const struct {
    const char* name;
    std::string format;
    bool edited;
    const char* result;  // the result's name in the image's folder
    const char* kept;    // where an edited result goes; "" when nothing is kept
  } cases[] = {
      {"same format, edited", "", true, "photo.png", "photo (changed).png"},
      {"same format, untouched", "", false, "photo.png", ""},
      {"converted, edited", "webp_lossy", true, "photo.png.webp", "photo.png (changed).webp"},
      {"converted, untouched", "webp_lossy", false, "photo.png.webp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    FakeToolDir bin;
    InstallTools(bin, ":");
    auto ti = s.Image("", c.format);
    ASSERT_FALSE(ti->Compress());
    const std::string result = s.images + "/" + c.result;
    if (c.edited) {
      ASSERT_FALSE(util::WriteFile(result, "the user's edit"));
    }
    ASSERT_FALSE(ti->Restore());
    EXPECT_FALSE(ti->IsCompressed);
    EXPECT_EQ(ReadAll(s.path), kOriginal);
    std::vector<std::string> want{"photo.png"};
    if (*c.kept != '\0') {
      EXPECT_EQ(ReadAll(s.images + "/" + c.kept), "the user's edit");
      want.insert(want.begin(), c.kept);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ListDir(s.images), want);
  }
}

// The image's folder is moved away while the tool runs: the input cannot go back. The run fails
// with the file system's text, the journal keeps its record, a backup stays pinned, and the next
// start (the folder back in place) finishes the job. (Into an output folder the input is never
// moved, so there is nothing to put back.)
TEST(PutBack, InputThatCannotGoBackKeepsTheRecordForTheNextStart) {
  for (bool inPlace : {true}) {
    Scratch s;
    FakeToolDir bin;
    const std::string moved = s.root.Join("moved");
    // The result is written first (in place it goes into the folder that is then moved).
    bin.Install("pngquant-mod", {.script = PrintfBytes(kResult) + " > \"${2#--output=}\"; mv " +
                                           ShellQuote(s.images) + " " + ShellQuote(moved)});
    bin.Install("advpng", {});

    auto ti = s.Image(inPlace ? "" : s.outDir);
    Error err = ti->Compress();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("rename " + s.images + "/")) << err.Text();
    EXPECT_NE(err.Text().find("no such file or directory"), std::string::npos) << err.Text();
    EXPECT_FALSE(ti->IsCompressed);
    EXPECT_TRUE(ListDir(s.outDir).empty());
    ASSERT_EQ(s.Journal().size(), 1u);
    auto record = DecodeJournalRecord(ReadAll(s.cache + "/journal/" + s.Journal()[0]));
    ASSERT_TRUE(record) << record.error().Text();
    EXPECT_TRUE(IsRunTemporary(record->tempInput));
    if (inPlace) {
      EXPECT_TRUE(ti->backupPinned);
      EXPECT_EQ(ReadAll(ti->backupPath), kOriginal);
    }

    fs::rename(moved, s.images);
    RepairCounts counts = RepairJournal(s.cache + "/journal");
    EXPECT_EQ(counts.repaired, 1);
    EXPECT_EQ(ReadAll(s.path), kOriginal);
    EXPECT_EQ(ListDir(s.images), std::vector<std::string>{"photo.png"});
    EXPECT_TRUE(s.Journal().empty());
  }
}

struct Attrs {
  mode_t mode = 0;
  timespec mtime{};
};

Attrs attrsOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {static_cast<mode_t>(st.st_mode & 07777), st.st_mtim};
}

void expectAttrs(const std::string& what, const std::string& path, const Attrs& want) {
  const Attrs got = attrsOf(path);
  EXPECT_EQ(got.mode, want.mode) << what;
  EXPECT_EQ(got.mtime.tv_sec, want.mtime.tv_sec) << what;
  EXPECT_EQ(got.mtime.tv_nsec, want.mtime.tv_nsec) << what;
}

// A result keeps who may read the original and its date, in every layout; the backup keeps both
// and a Restore brings both back.
TEST(FileAttributes, ResultBackupAndRestoreKeepModeAndModificationTime) {
  const mode_t savedMask = ::umask(022);
  struct Layout {
    const char* name;
    bool inPlace;
    std::string format;
  };
  const Layout layouts[] = {{"in place", true, ""}, {"into an output folder", false, ""}, {"in place to webp", true, "webp_lossy"}};
  for (mode_t mode : {0600, 0644, 0755}) {
    for (const auto& l : layouts) {
      SCOPED_TRACE(std::string(l.name) + " mode " + std::to_string(mode));
      Scratch s;
      FakeToolDir bin;
      InstallTools(bin, ":");
      const Attrs original{mode, {978350400, 123456789}};  // 2001-01-01 12:00:00.123456789
      ASSERT_EQ(::chmod(s.path.c_str(), mode), 0);
      const timespec times[2] = {{0, UTIME_OMIT}, original.mtime};
      ASSERT_EQ(::utimensat(AT_FDCWD, s.path.c_str(), times, 0), 0);

      auto ti = s.Image(l.inPlace ? "" : s.outDir, l.format);
      Error err = ti->Compress();
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(ReadAll(ti->CompressedImagePath()), l.format.empty() ? kResult : kWebpResult);
      expectAttrs("result", ti->CompressedImagePath(), original);
      if (!l.inPlace) {
        expectAttrs("original beside an output folder", s.path, original);
        continue;
      }
      expectAttrs("backup", ti->backupPath, original);
      ASSERT_FALSE(ti->Restore());
      EXPECT_EQ(ReadAll(s.path), kOriginal);
      expectAttrs("restored", s.path, original);
    }
  }
  ::umask(savedMask);
}

}  // namespace
}  // namespace quorv::task
