// The cache directory's lock: flock on a small file that also tells the holder's pid.
#include "cmd/core/cache_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "app/util/fileio.h"
#include "app/util/path.h"

namespace quorv::core {
namespace {

// The pid written by the holder; empty when the file does not tell one.
std::string holderPid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string s(buf, static_cast<size_t>(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return "";
  return s;
}

}  // namespace

std::string CacheLockPath(const std::string& cacheDir) { return util::JoinPath(cacheDir, "lock"); }

CacheLock LockCacheDir(const std::string& cacheDir) {
  if (!cacheDir.empty()) {
    if (Error e = util::MkdirAll(cacheDir)) return {e};
  }
  const std::string path = CacheLockPath(cacheDir);
  // Deliberately never closed: closing would let the lock go.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return {SysError("open", path, errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return {SysError("lock", path, e)};
    }
    const std::string pid = holderPid(fd);
    ::close(fd);
    const std::string dir = util::AbsolutePath(cacheDir.empty() ? "." : cacheDir);
    return {Error::New(pid.empty() ? fmt::format("cache directory {} is in use by another back-end", dir)
                                   : fmt::format("cache directory {} is in use by another back-end (pid {})", dir, pid)),
            true};
  }
  // Only the holder writes, so a reader sees a whole pid or, for a moment, none.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the pid in a second process's message is lost.
  }
  return {};
}

}  // namespace quorv::core
