// Tests of the task image's identifiers, path rules, backup and restore, on files in a temporary
// directory that also serves as the cache directory. A compression is simulated here the way the
// pipeline leaves the files, so that restore is tested on its own.
#include "app/task/task_image.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "app/settings.h"
#include "app/task/errors.h"
#include "app/util/base64.h"
#include "app/util/cache_name.h"
#include "app/util/fileio.h"
#include "app/util/path.h"

namespace quorv::task {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<const ::CompressOptions> Opts(const std::string& outputDir, const std::string& format) {
  auto o = std::make_shared<::CompressOptions>();
  o->set_output_dir(outputDir);
  o->set_format(format);
  return o;
}

// Kept first in this file: identifiers start at 1 in a fresh process.
TEST(NewTaskImage, IdentifiersStartAtOneAndAreNeverReused) {
  auto first = NewTaskImage("/p/a.jpg", 10);
  EXPECT_EQ(first->ID, 1u);
  EXPECT_EQ(first->Path, "/p/a.jpg");
  EXPECT_EQ(first->OriginalSize, 10);
  EXPECT_FALSE(first->IsCompressed);
  EXPECT_EQ(first->CompressedSize, 0);
  EXPECT_TRUE(first->backupPath.empty());
  EXPECT_TRUE(first->thumbnailPath().empty());
  EXPECT_EQ(first->Option, nullptr);
  EXPECT_EQ(NewTaskImage("/p/a.jpg", 10)->ID, 2u);  // same path, new record, new identifier

  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) ids[t].push_back(NewTaskImage("/x.png", 1)->ID);
      });
  }
  std::set<uint64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 3u);
  EXPECT_EQ(*all.rbegin(), static_cast<uint64_t>(2 + kThreads * kEach));
}

TEST(TaskImagePaths, OutputRules) {
  const struct {
    std::string outputDir, format, path, output;
    bool replacing, differentFormat;
  } cases[] = {
      {"", "", "/p/x.jpg", "/p/x.jpg", true, false},
      {"/a/b/", "", "/a/b/x.jpg", "/a/b/x.jpg", true, false},
      {"/a/c/../b/.", "", "/a//b/x.jpg", "/a/b/x.jpg", true, false},
      {"p", "", "p/x.jpg", "p/x.jpg", true, false},
      {"", "webp_lossy", "/p/x.png", "/p/x.png.webp", true, true},
      {"/p", "webp_lossless", "/p/x.gif", "/p/x.gif.webp", true, true},
      {"/out", "webp_lossless", "/p/x.jpg", "/out/x.jpg.webp", false, false},
      {"/out/", "png", "/p/x.jpg", "/out/x.jpg", false, false},
      {"", "WEBP_LOSSY", "/p/x.jpg", "/p/x.jpg", true, false},
      {"", "webp", "/p/x.jpg", "/p/x.jpg", true, false},
      {"/p/sub", "", "/p/x.jpg", "/p/sub/x.jpg", false, false},
      {"/P", "", "/p/x.jpg", "/P/x.jpg", false, false},
      {"", "avif", "/p/x.heic", "/p/x.heic.avif", true, true},
      {"/out", "jxl", "/p/x.jpg", "/out/x.jpg.jxl", false, false},
      {"", "jpg", "/p/x.HEIC", "/p/x.HEIC.jpg", true, true},
      // A JPEG asked to become a JPEG keeps its name, as a plain compression does.
      {"", "jpg", "/p/x.JPEG", "/p/x.JPEG", true, false},
      {"", "AVIF", "/p/x.png", "/p/x.png", true, false},
  };
  for (const auto& c : cases) {
    TaskImage ti(1, c.path, 100);
    ti.Option = Opts(c.outputDir, c.format);
    SCOPED_TRACE(c.outputDir + " | " + c.format + " | " + c.path);
    EXPECT_EQ(ti.OutputPath(), c.output);
    EXPECT_EQ(ti.isReplacing(), c.replacing);
    EXPECT_EQ(ti.isReplacingWithDifferentFormat(), c.differentFormat);

    EXPECT_EQ(ti.OriginalImagePath(), c.path);
    EXPECT_EQ(ti.CompressedImagePath(), "");
    ti.backupPath = "/cache/backup/name";
    ti.IsCompressed = true;
    EXPECT_EQ(ti.OriginalImagePath(), c.replacing ? "/cache/backup/name" : c.path);
    EXPECT_EQ(ti.CompressedImagePath(), c.output);
  }
  // Without options the rules read as in place, no conversion.
  TaskImage bare(1, "/p/x.jpg", 1);
  EXPECT_EQ(bare.OutputPath(), "/p/x.jpg");
  EXPECT_TRUE(bare.isReplacing());
}

class TaskImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorv-task-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/img");
    fs::create_directories(dir_ + "/out");
    oldCache_ = app::CacheDir;
    app::CacheDir = dir_ + "/cache";
  }
  void TearDown() override {
    app::CacheDir = oldCache_;
    fs::permissions(dir_, fs::perms::all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  std::shared_ptr<TaskImage> Image(const std::string& name, const std::string& outputDir, const std::string& format) {
    const std::string path = dir_ + "/img/" + name;
    EXPECT_TRUE(util::WriteFile(path, kOriginal).ok());
    auto ti = NewTaskImage(path, static_cast<int64_t>(kOriginal.size()));
    ti->Option = Opts(outputDir, format);
    return ti;
  }

  // What a successful compression leaves behind (backup taken by the caller when in place).
  void SimulateCompressed(TaskImage& ti) {
    ASSERT_TRUE(util::WriteFile(ti.OutputPath(), kCompressed).ok());
    if (ti.isReplacingWithDifferentFormat()) {
      ASSERT_TRUE(util::RemoveFile(ti.Path).ok());
    }
    ti.CompressedSize = static_cast<int64_t>(kCompressed.size());
    ti.IsCompressed = true;
  }

  static std::string Read(const std::string& p) { return util::ReadFile(p).value_or("<missing>"); }

  const std::string kOriginal = "original image bytes, longer than the result";
  const std::string kCompressed = "small result";
  std::string dir_;
  std::string oldCache_;
};

TEST_F(TaskImageFiles, FourLayoutsCompressAndRestore) {
  const struct {
    const char* name;
    std::string outputDir, format;
    bool inPlace;
  } layouts[] = {
      {"in place", "", "", true},
      {"in place, webp", "", "webp_lossy", true},
      {"other folder", "out", "", false},
      {"other folder, webp", "out", "webp_lossless", false},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    auto ti = Image("photo.jpg", l.outputDir.empty() ? "" : dir_ + "/" + l.outputDir, l.format);
    ASSERT_EQ(ti->isReplacing(), l.inPlace);
    const std::string output = ti->OutputPath();
    if (l.inPlace) {
      ASSERT_TRUE(ti->backup().ok());
      EXPECT_EQ(ti->backupPath, dir_ + "/cache/backup/" + util::CacheName(ti->Path));
      EXPECT_EQ(Read(ti->backupPath), kOriginal);
    }
    SimulateCompressed(*ti);
    EXPECT_EQ(Read(ti->OriginalImagePath()), kOriginal);
    EXPECT_EQ(Read(ti->CompressedImagePath()), kCompressed);

    ASSERT_TRUE(ti->Restore().ok());
    EXPECT_FALSE(ti->IsCompressed);
    EXPECT_EQ(ti->CompressedSize, 0);
    EXPECT_EQ(Read(ti->Path), kOriginal);
    EXPECT_TRUE(ti->backupPath.empty());
    if (output != ti->Path) {
      EXPECT_FALSE(fs::exists(output));
    }
    EXPECT_TRUE(!fs::exists(dir_ + "/cache/backup") || fs::is_empty(dir_ + "/cache/backup"));

    EXPECT_TRUE(ti->Restore().Is(errorNotCompressed));
    EXPECT_EQ(Read(ti->Path), kOriginal);
  }
}

// A path included in an unclean form, compressed into its own folder named cleanly: output and
// image are one file, and restoring must not delete it as if it were a separate WebP result.
TEST_F(TaskImageFiles, UncleanPathInPlaceIsOneFile) {
  const std::string path = dir_ + "//img/./u.jpg";
  ASSERT_TRUE(util::WriteFile(path, kOriginal).ok());
  auto ti = NewTaskImage(path, static_cast<int64_t>(kOriginal.size()));
  ti->Option = Opts(dir_ + "/img", "");
  ASSERT_TRUE(ti->isReplacing());
  EXPECT_FALSE(ti->isReplacingWithDifferentFormat());
  ASSERT_TRUE(ti->backup().ok());
  SimulateCompressed(*ti);
  ASSERT_TRUE(ti->Restore().ok());
  EXPECT_EQ(Read(path), kOriginal);
}

TEST_F(TaskImageFiles, FailedCopyBackKeepsTheBackupUntilARestoreSucceeds) {
  for (const std::string format : {"", "webp_lossy"}) {
    SCOPED_TRACE(format);
    auto ti = Image("x.png", "", format);
    ASSERT_TRUE(ti->backup().ok());
    const std::string backupPath = ti->backupPath;
    SimulateCompressed(*ti);
    // A directory where the image file belongs makes the copy back fail.
    if (fs::exists(ti->Path)) {
      ASSERT_TRUE(util::RemoveFile(ti->Path).ok());
    }
    fs::create_directory(ti->Path);

    Error err = ti->Restore();
    // The bytes go to a temporary name beside the image first; renaming it over Path fails.
    EXPECT_TRUE(err.Text().starts_with("rename " + dir_ + "/img/.")) << err.Text();
    EXPECT_TRUE(err.Text().ends_with(" " + ti->Path + ": is a directory")) << err.Text();
    EXPECT_EQ(fs::directory_iterator(dir_ + "/img")->path(), ti->Path);  // no temporary file left
    EXPECT_TRUE(ti->IsCompressed);
    EXPECT_EQ(ti->backupPath, backupPath);
    EXPECT_EQ(Read(backupPath), kOriginal);
    EXPECT_EQ(Read(ti->OutputPath()), format.empty() ? "<missing>" : kCompressed);

    fs::remove(ti->Path);
    ASSERT_TRUE(ti->Restore().ok());
    EXPECT_FALSE(ti->IsCompressed);
    EXPECT_FALSE(ti->backupPinned);
    EXPECT_EQ(Read(ti->Path), kOriginal);
    EXPECT_FALSE(fs::exists(backupPath));
    if (!format.empty()) {
      EXPECT_FALSE(fs::exists(ti->OutputPath()));
    }
  }
}

// The copy back replaces the image file in one rename and gives it back the original's permission
// bits (kept by the backup), whatever the result had meanwhile.
TEST_F(TaskImageFiles, CopyBackReplacesTheFileWhole) {
  auto ti = Image("m.png", "", "");
  fs::permissions(ti->Path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(ti->backup().ok());
  SimulateCompressed(*ti);
  fs::permissions(ti->Path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  struct stat before, after;
  ASSERT_EQ(::stat(ti->Path.c_str(), &before), 0);
  ASSERT_TRUE(ti->Restore().ok());
  ASSERT_EQ(::stat(ti->Path.c_str(), &after), 0);
  EXPECT_EQ(Read(ti->Path), kOriginal);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed into place, not a rewrite
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/img"), fs::directory_iterator()), 1);
}

// A rejected result whose undo failed leaves Path holding the rejected bytes; the next backup must
// keep the old one. A backup left by a run whose tool failed (Path unchanged) is refreshed.
TEST_F(TaskImageFiles, PinnedBackupSurvivesALaterBackup) {
  auto ti = Image("y.jpg", "", "");
  ASSERT_TRUE(ti->backup().ok());
  const std::string backupPath = ti->backupPath;

  // Tool failed: no pin, and a new backup copies what Path holds now.
  ASSERT_TRUE(util::WriteFile(ti->Path, "edited meanwhile").ok());
  ASSERT_TRUE(ti->backup().ok());
  EXPECT_EQ(Read(backupPath), "edited meanwhile");
  ASSERT_TRUE(util::WriteFile(ti->Path, kOriginal).ok());
  ASSERT_TRUE(ti->backup().ok());

  // Rejected result in place, and the copy back cannot read the backup.
  ASSERT_TRUE(util::WriteFile(ti->Path, "rejected larger result ......................................").ok());
  ASSERT_TRUE(util::RenameFile(backupPath, backupPath + ".away").ok());
  EXPECT_FALSE(ti->unbackup().ok());
  ASSERT_TRUE(util::RenameFile(backupPath + ".away", backupPath).ok());
  EXPECT_TRUE(ti->backupPinned);
  EXPECT_EQ(ti->backupPath, backupPath);

  // The next compression's backup succeeds without touching the kept original.
  ASSERT_TRUE(ti->backup().ok());
  EXPECT_EQ(ti->backupPath, backupPath);
  EXPECT_EQ(Read(backupPath), kOriginal);

  // Putting it back clears the pin; the backup after that is an ordinary one again.
  ASSERT_TRUE(ti->unbackup().ok());
  EXPECT_FALSE(ti->backupPinned);
  EXPECT_TRUE(ti->backupPath.empty());
  EXPECT_EQ(Read(ti->Path), kOriginal);
  ASSERT_TRUE(util::WriteFile(ti->Path, "new content").ok());
  ASSERT_TRUE(ti->backup().ok());
  EXPECT_EQ(Read(ti->backupPath), "new content");
}

// A cache disk that fills up during the copy: the part written is deleted, and a backup of the
// same name taken earlier stays whole. The child process runs the backup with its file size capped
// (the write fails with EFBIG), as a full disk makes it fail with ENOSPC.
TEST_F(TaskImageFiles, ABackupThatFailsPartWayLeavesNoPartialCopy) {
  const std::string big(256 * 1024, 'b');
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier backup" : "first backup");
    auto ti = Image(earlier ? "big2.jpg" : "big1.jpg", "", "");
    if (earlier) {
      ASSERT_TRUE(ti->backup().ok());
    }
    ASSERT_TRUE(util::WriteFile(ti->Path, big).ok());
    // Name and size of every file in the folder; sizes, as a picture in a failure message is long.
    const auto listBackups = [&] {
      std::map<std::string, uintmax_t> files;
      for (const auto& e : fs::directory_iterator(dir_ + "/cache/backup")) files[e.path().string()] = e.file_size();
      return files;
    };
    ASSERT_TRUE(util::MkdirAll(dir_ + "/cache/backup").ok());
    const auto before = listBackups();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit cap = {64 * 1024, 64 * 1024};
      ::setrlimit(RLIMIT_FSIZE, &cap);
      Error err = ti->backup();
      const bool tooLarge = err && err.Text().find("file too large") != std::string::npos;
      if (!tooLarge) std::fprintf(stderr, "backup: %s\n", err ? err.Text().c_str() : "success");
      ::_exit(tooLarge ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the backup did not fail for the size of the file";
    EXPECT_EQ(listBackups(), before);
    if (earlier) {
      EXPECT_EQ(Read(ti->backupPath), kOriginal);
    }
    EXPECT_TRUE(!fs::exists(dir_ + "/cache/journal") || fs::is_empty(dir_ + "/cache/journal"));
  }
}

TEST_F(TaskImageFiles, BackupFailuresLeaveTheRecordAsItWas) {
  auto ti = Image("z.jpg", "", "");
  EXPECT_TRUE(ti->unbackup().Is(errorNoBackup));

  // Base64 of 190 path bytes is 256 characters, one more than a file name may have: from there
  // on the backup is named by the path's digest, and a path of 4000 bytes is backed up too.
  for (size_t len : {189u, 190u, 4000u}) {
    std::string path = dir_ + "/img/";
    std::string base(len - path.size() - 4, 'n');
    for (size_t at = 200; at < base.size(); at += 200) base[at] = '/';  // keep each element short
    path += base + ".jpg";
    ASSERT_EQ(path.size(), len);
    ASSERT_TRUE(util::MkdirAll(util::DirPath(path)).ok());
    ASSERT_TRUE(util::WriteFile(path, kOriginal).ok());
    auto longName = NewTaskImage(path, 1);
    Error err = longName->backup();
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(util::BasePath(longName->backupPath).size(), len == 189 ? 252u : 71u);
    EXPECT_EQ(Read(longName->backupPath), kOriginal);
  }

  ASSERT_TRUE(ti->backup().ok());
  const std::string kept = ti->backupPath;
  ASSERT_TRUE(util::RemoveFile(ti->Path).ok());
  EXPECT_EQ(ti->backup().Text(), "open " + ti->Path + ": no such file or directory");
  EXPECT_EQ(ti->backupPath, kept);

  // The cache directory cannot be made.
  app::CacheDir = dir_ + "/img/z.jpg.blocker";
  ASSERT_TRUE(util::WriteFile(app::CacheDir, "a file").ok());
  auto other = Image("w.jpg", "", "");
  EXPECT_FALSE(other->backup().ok());
  EXPECT_TRUE(other->backupPath.empty());
}

// The backup keeps the original's permission bits (a private photo's backup is private too); its
// folder is made 0777 under the umask.
TEST_F(TaskImageFiles, BackupKeepsTheOriginalsBitsInAFolderMade0777UnderTheUmask) {
  const mode_t old = ::umask(027);
  auto ti = Image("m.gif", "", "");
  fs::permissions(ti->Path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  Error err = ti->backup();
  ::umask(old);
  ASSERT_TRUE(err.ok()) << err.Text();
  struct stat st;
  ASSERT_EQ(::stat(ti->backupPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((dir_ + "/cache/backup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

}  // namespace
}  // namespace quorv::task
