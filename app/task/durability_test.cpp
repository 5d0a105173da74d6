// A power cut right after a run must leave the original or the whole result under the image's name,
// never an empty file: the result is flushed before the rename that puts it over the output path,
// and the folder after it. This executable puts its own fsync and rename in front of the C
// library's (the test binary's definitions win over the shared library's) to see their order.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/task/compress_testutil.h"
#include "app/task/task_image.h"
#include "app/util/img/fake_tool_testutil.h"
#include "app/util/path.h"

namespace {

std::mutex callsMu;
std::vector<std::string> calls;  // "fsync <path>" and "rename <from> <to>", in order
std::atomic<bool> recording{false};

void record(std::string call) {
  if (!recording.load()) return;
  std::lock_guard l(callsMu);
  calls.push_back(std::move(call));
}

}  // namespace

extern "C" int fsync(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  record("fsync " + (n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?")));
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) {
  record(std::string("rename ") + from + " " + to);
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

namespace quorv::task {
namespace {

using quorv::testutil::FakeToolDir;
using quorv::testutil::PrintfBytes;
using quorv::testutil::TinyPicture;
using quorv::testutil::TempDir;
namespace fs = std::filesystem;

const std::string kOriginal = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'o');

TEST(Durability, ResultIsFlushedBeforeItReplacesTheOutputAndTheFolderAfter) {
  for (bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "in place" : "into an output folder");
    TempDir root;
    const std::string images = root.Join("images"), outDir = root.Join("out");
    fs::create_directories(images);
    fs::create_directories(outDir);
    const std::string savedCache = std::exchange(app::CacheDir, root.Join("cache"));
    const std::string path = images + "/photo.png";
    quorv::testutil::WriteWholeFile(path, kOriginal);
    FakeToolDir bin;
    bin.Install("pngquant-mod", {.script = PrintfBytes(TinyPicture("png")) + " > \"${2#--output=}\""});
    bin.Install("advpng", {});

    auto ti = NewTaskImage(path, static_cast<int64_t>(kOriginal.size()));
    auto o = std::make_shared<::CompressOptions>();
    if (!inPlace) o->set_output_dir(outDir);
    ti->Option = o;
    {
      std::lock_guard l(callsMu);
      calls.clear();
    }
    recording = true;
    Error err = ti->Compress();
    recording = false;
    app::CacheDir = savedCache;
    ASSERT_FALSE(err) << err.Text();

    const std::string output = ti->CompressedImagePath();
    std::lock_guard l(callsMu);
    // The rename that puts the result in place: the one onto the output path from a ".out" file.
    size_t placed = calls.size();
    std::string tempOutput;
    for (size_t i = 0; i < calls.size(); i++) {
      const std::string suffix = ".out " + output;
      if (calls[i].starts_with("rename ") && calls[i].ends_with(suffix)) {
        placed = i;
        tempOutput = calls[i].substr(7, calls[i].size() - 7 - suffix.size() + 4);
      }
    }
    ASSERT_LT(placed, calls.size()) << ::testing::PrintToString(calls);
    bool flushedBefore = false, folderAfter = false;
    for (size_t i = 0; i < placed; i++) flushedBefore |= calls[i] == "fsync " + tempOutput;
    for (size_t i = placed + 1; i < calls.size(); i++) folderAfter |= calls[i] == "fsync " + util::DirPath(output);
    EXPECT_TRUE(flushedBefore) << ::testing::PrintToString(calls);
    EXPECT_TRUE(folderAfter) << ::testing::PrintToString(calls);
  }
}

}  // namespace
}  // namespace quorv::task
