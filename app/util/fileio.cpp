// Whole-file helpers over POSIX calls, with conventional error texts.
#include "app/util/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/util/files.h"
#include "app/util/path.h"

namespace quorv::util {

Result<std::string> ReadFile(const std::string& path) {
  auto opened = OpenRegularFile(path);
  if (!opened) return Fail(opened.error());
  // Released, so each exit below closes the descriptor by hand.
  const int fd = opened->release();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return Fail(SysError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error WriteFile(const std::string& path, std::string_view data) {
  // An existing file is truncated; the mode applies only to a file this creates.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return SysError("open", path, errno);
  size_t off = 0;
  while (off < data.size()) {
    // A short write just advances off; EINTR retries the same remainder.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return SysError("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  // close can report a deferred write error, so its result counts.
  if (::close(fd) != 0) return SysError("close", path, errno);
  return {};
}

Result<int64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SysError("remove", path, errno);
  return {};
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename " + from, to, errno);
  return {};
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL (file system) or ENOSYS (kernel) means no atomic no-replace rename, so a check then a
  // plain rename stands in.
  if (errno != EINVAL && errno != ENOSYS) return SysError("rename " + from, to, errno);
  struct stat st;
  // lstat, so a dangling link at `to` also counts as existing.
  if (::lstat(to.c_str(), &st) == 0) return SysError("rename " + from, to, EEXIST);
  return RenameFile(from, to);
}

Error CopyAttributes(const std::string& from, const std::string& to) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return SysError("stat", from, errno);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return SysError("chmod", to, errno);
  // The access time is left as it is: only the modification time says anything to the user.
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) return SysError("utimes", to, errno);
  return {};
}

std::string AbsolutePath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return p;
  std::vector<char> buf(4096);
  // ERANGE means the buffer is too short: 4096, then 8192 and so on until the path fits; any other
  // error returns `p` unchanged.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return p;
    buf.resize(buf.size() * 2);
  }
  return JoinPath(buf.data(), p);
}

Result<std::string> RealPath(const std::string& p) {
  // With nullptr, realpath allocates the result with malloc; it is freed below.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return Fail(SysError("realpath", p, errno));
  std::string out(resolved);
  ::free(resolved);
  return out;
}

std::string CanonicalPath(const std::string& p) {
  const std::string clean = CleanPath(AbsolutePath(p));
  // The root has no parent to resolve.
  if (clean == "/") return clean;
  if (!p.empty() && p.back() == '/') {
    if (auto real = RealPath(clean)) return *real;
    return clean;
  }
  // Only the parent is resolved: /a/x.jpg with /a a link to /b gives /b/x.jpg, even when x.jpg is
  // itself a link.
  auto dir = RealPath(DirPath(clean));
  if (!dir) return clean;
  return JoinPath(*dir, BasePath(clean));
}

Error MkdirAll(const std::string& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  // slash > 0 stops at a path like "/x", whose parent is the root; "a/b" recurses to "a".
  if (slash != std::string::npos && slash > 0) {
    if (auto e = MkdirAll(path.substr(0, slash))) return e;
  }
  // EEXIST is accepted: another process may create the directory between the stat and this mkdir.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return SysError("mkdir", path, errno);
  return {};
}

Error MkdirAllDurable(const std::string& dir) {
  std::vector<std::string> created;
  // Collects each missing level from the bottom up: for /x/y/z with only /x existing, /x/y/z then
  // /x/y.
  for (std::string p = dir; !p.empty();) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) break;
    created.push_back(p);
    std::string parent = DirPath(p);
    if (parent == p) break;
    p = std::move(parent);
  }
  if (Error err = MkdirAll(dir)) return err;
  for (const std::string& p : created) {
    // For that example, /x/y and /x are flushed, so both new entries are recorded.
    if (Error err = SyncPath(DirPath(p))) return err;
  }
  return {};
}

void UniqueFd::reset(int fd) {
  // The held descriptor is closed before the new one is taken.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> OpenRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, and a device's open
  // may wait for the device. Refused before the first read, which could wait as well.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  struct stat st;
  // An early return here closes fd through its destructor.
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("open " + path + ": not a regular file"));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // O_NONBLOCK is cleared so that later reads block as usual.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(SysError("fcntl", path, errno));
  return fd;
}

}  // namespace quorv::util
