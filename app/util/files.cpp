// Image discovery, file copying and text cleaning over POSIX calls.
#include "app/util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "app/util/fileio.h"
#include "app/util/path.h"

namespace quorv::util {
namespace {

bool isImageName(std::string_view path) {
  std::string ext = ExtPath(path);
  // ASCII lowering is enough: no other letter can lower-case into one of the four extensions.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif";
}

FileInfo infoOf(const std::string& path, const struct stat& st) {
  FileInfo fi;
  fi.Name = BasePath(path);
  fi.Size = static_cast<int64_t>(st.st_size);
  fi.Mode = static_cast<uint32_t>(st.st_mode);
  fi.ModTime = static_cast<int64_t>(st.st_mtim.tv_sec);
  fi.IsDir = S_ISDIR(st.st_mode);
  return fi;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The entry names of a directory (without "." and ".."), sorted by bytes. False when it cannot be
// read completely.
bool readDirNames(const std::string& dir, std::vector<std::string>& names) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return false;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return false;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // std::string compares as unsigned bytes, so upper-case names sort before lower-case ones.
  std::sort(names.begin(), names.end());
  return true;
}

struct Walker {
  Handoff<PathFileInfo>& out;
  bool closed = false;  // the receiver closed the queue: nothing more can be handed over

  // Visits one entry whose status is st. False when the walk of the current root must end: an
  // error anywhere below, or a closed queue.
  bool walk(const std::string& path, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) {
      if (!isImageName(path)) return true;
      if (!out.Send(PathFileInfo{path, infoOf(path, st)})) closed = true;
      return !closed;
    }
    std::vector<std::string> names;
    if (!readDirNames(path, names)) return false;
    for (const std::string& name : names) {
      std::string child = JoinPath(path, name);
      struct stat cst;
      if (::lstat(child.c_str(), &cst) != 0) return false;
      if (!walk(child, cst)) return false;
    }
    return true;
  }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void GrepImagesChan(Handoff<PathFileInfo>& out, const std::vector<std::string>& paths) {
  Walker w{out};
  for (const std::string& root : paths) {
    struct stat st;
    // The root is used exactly as given; an error ends only its own walk.
    if (::lstat(root.c_str(), &st) != 0) continue;
    w.walk(root, st);
    if (w.closed) return;
  }
}

Error CopyFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return SysError("open", src, errno);

  const std::string dir = DirPath(dst);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto err = MkdirAll(dir)) return err;
  }

  // An existing destination keeps its permission bits: O_CREAT's mode applies only to a new file.
  Fd outFd(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (outFd.get() < 0) return SysError("open", dst, errno);

  constexpr size_t kBuf = 1 << 16;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.get(), kBuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", src, errno);
    }
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(outFd.get(), buf.get() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return SysError("write", dst, errno);
      }
      off += w;
    }
  }
  return {};
}

Error SyncPath(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return SysError("open", path, errno);
  if (::fsync(fd.get()) != 0) return SysError("sync", path, errno);
  return {};
}

bool StringInSlice(std::string_view s, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return e == s; });
}

std::string MakeUtf8Valid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const size_t n = s.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  size_t i = 0;
  while (i < n) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte, which is where overlong
    // forms, surrogates (ED A0..BF) and values beyond U+10FFFF are told apart.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    bool ok = len != 0 && i + len <= n;
    if (ok) {
      ok = byte(i + 1) >= lo && byte(i + 1) <= hi;
      for (size_t k = 2; ok && k < len; ++k) ok = byte(i + k) >= 0x80 && byte(i + k) <= 0xBF;
    }
    if (!ok) {
      out += '?';
      ++i;
      continue;
    }
    if (len == 3 && c == 0xEF && byte(i + 1) == 0xBF && byte(i + 2) == 0xBD) {
      out += '?';  // U+FFFD: the text already lost something here; say so the same way
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace quorv::util
