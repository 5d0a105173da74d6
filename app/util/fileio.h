// Whole-file helpers used across the system. Errors carry the file system's own text (SysError).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "app/error.h"

namespace quorv::util {

// Reads the whole file. Only a regular file is read (OpenRegularFile).
Result<std::string> ReadFile(const std::string& path);

// Creates or truncates the file (permission bits 0666 under the umask) and writes the bytes.
Error WriteFile(const std::string& path, std::string_view data);

// Size in bytes of the file (following links), or the "stat" error.
Result<int64_t> FileSize(const std::string& path);

// Deletes a file; the error of unlink, if any.
Error RemoveFile(const std::string& path);

// Renames (atomically replacing an existing destination on the same file system).
Error RenameFile(const std::string& from, const std::string& to);

// Renames only when `to` names no file yet: the error's errno is EEXIST when it does. Never
// replaces a file, also not when another process creates `to` at the same moment (on file systems
// without an atomic no-replace rename, a test just before the rename stands in for it).
Error RenameNoReplace(const std::string& from, const std::string& to);

// Gives `to` the permission bits and the modification time of `from` (links followed), so that a
// file written in another's stead keeps who may read it and where it sorts by date.
Error CopyAttributes(const std::string& from, const std::string& to);

// `p` made absolute against the working directory (lexically, links are not resolved); `p` itself
// when the working directory cannot be read.
std::string AbsolutePath(const std::string& p);

// The path as the file system sees it: absolute, with every link and every "." and ".." resolved
// (realpath), or the "realpath" error.
Result<std::string> RealPath(const std::string& p);

// One spelling for every way of naming a file or folder that the user gives: `p` made absolute
// and cleaned lexically, then with the links of its parent folders resolved. The last element is
// kept as it is (a link named as an image stays that link), unless `p` ends in a slash, which
// asks for the folder a link names. `p`, cleaned and absolute, when its parent cannot be resolved.
std::string CanonicalPath(const std::string& p);

// Creates a directory and its missing parents with permission bits 0777 under the umask.
Error MkdirAll(const std::string& path);

// MkdirAll, then flushes the parent of every directory it had to create, so that the new entries
// survive a crash together with the files later written into them.
Error MkdirAllDurable(const std::string& path);

// An open file descriptor, closed when its holder goes. Movable, not copyable.
// Deletes a file when the scope ends, whatever way it ends (scratch files, trials).
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    if (!path_.empty()) (void)RemoveFile(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // Hands the descriptor over to the caller, who closes it from then on.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a file that a user named (an image, its backup) for reading. Nothing here can wait on the
// file: it is opened without blocking, and anything but a regular file (a FIFO, a socket, a
// device, a directory; a symbolic link is followed) is refused with "open <path>: not a regular
// file", so a special file with an image's name can never hold a request or a worker. The
// descriptor returned reads blocking, as usual, and is closed on exec.
[[nodiscard]] Result<UniqueFd> OpenRegularFile(const std::string& path);

}  // namespace quorv::util
