// Tests of the cache directory's lock: a second holder is refused with the directory and the first
// holder's pid, in this process (flock locks belong to an open file, so a second open conflicts) and
// in another one; the lock goes with its holder.
#include "cmd/core/cache_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorv::core {
namespace {

namespace fs = std::filesystem;

struct TempCache {
  std::string root;
  TempCache() {
    char tmpl[] = "/tmp/quorv-cache-lock-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~TempCache() { fs::remove_all(root); }
};

TEST(CacheLock, SecondHolderIsRefusedWithTheDirectoryAndPid) {
  TempCache t;
  const std::string dir = t.root + "/cache/made";  // made on the way
  const CacheLock first = LockCacheDir(dir);
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_TRUE(fs::is_directory(dir));

  const CacheLock second = LockCacheDir(dir);
  ASSERT_TRUE(second.err);
  EXPECT_TRUE(second.taken);
  EXPECT_EQ(second.err.Text(),
            "cache directory " + dir + " is in use by another back-end (pid " + std::to_string(::getpid()) + ")");

  // Another process is refused too, and another directory is free.
  const pid_t child = ::fork();
  if (child == 0) {
    const CacheLock again = LockCacheDir(dir);
    const CacheLock other = LockCacheDir(t.root + "/other");
    ::_exit(again.taken && !other.err ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A holder that ends (killed, crashed) lets the lock go with its descriptors: no stale lock file
// can keep the next start out.
TEST(CacheLock, GoesWithItsHolder) {
  TempCache t;
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const bool ok = !LockCacheDir(t.root).err;
    char c = ok ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  const CacheLock whileHeld = LockCacheDir(t.root);
  EXPECT_TRUE(whileHeld.taken);
  EXPECT_NE(whileHeld.err.Text().find("(pid " + std::to_string(child) + ")"), std::string::npos) << whileHeld.err.Text();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const CacheLock after = LockCacheDir(t.root);
  EXPECT_FALSE(after.err) << after.err.Text();
}

}  // namespace
}  // namespace quorv::core
