// Image discovery, file copying and text cleaning over POSIX calls.
#include "app/util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "app/util/fileio.h"
#include "app/util/path.h"

namespace quorv::util {
namespace {

bool isImageName(std::string_view path) {
  std::string ext = ExtPath(path);
  // ASCII lowering is enough: no other letter can lower-case into one of the extensions.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".heic" || ext == ".heif" ||
         ext == ".avif" || ext == ".webp";
}

// `st` is the entry's own status, `opened` that of the file its name opens (the same for anything
// but a link).
FileInfo infoOf(std::string name, const struct stat& st, const struct stat& opened) {
  FileInfo fi;
  fi.Name = std::move(name);
  fi.Size = static_cast<int64_t>(opened.st_size);
  fi.Mode = static_cast<uint32_t>(st.st_mode);
  fi.ModTime = static_cast<int64_t>(st.st_mtim.tv_sec);
  fi.IsDir = S_ISDIR(st.st_mode);
  fi.Dev = static_cast<uint64_t>(opened.st_dev);
  fi.Ino = static_cast<uint64_t>(opened.st_ino);
  return fi;
}

// Whether a file whose status (read without following a link) is `st` opens as a regular file:
// a regular file, or a symbolic link whose target is one. FIFOs, sockets, devices and links to
// anything else are no pictures; a request that opened one could wait on it forever. `opened`
// gets the status of the file the name opens.
bool opensAsRegularFile(int dirFd, const char* name, const struct stat& st, struct stat& opened) {
  opened = st;
  if (S_ISREG(st.st_mode)) return true;
  if (!S_ISLNK(st.st_mode)) return false;
  return ::fstatat(dirFd, name, &opened, 0) == 0 && S_ISREG(opened.st_mode);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// One directory entry: its name and its type as the listing gives it (DT_UNKNOWN when the file
// system does not say).
struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

struct Walker {
  const ImageSink& yield;
  bool stopped = false;  // the sink asked to stop: the whole walk ends

  // Visits the root of one walk. False when its walk ended early.
  bool root(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return dir(path);
    if (!isImageName(path)) return true;
    struct stat opened;
    if (!opensAsRegularFile(AT_FDCWD, path.c_str(), st, opened)) return true;
    return file(path, BasePath(path), st, opened);
  }

  bool file(std::string path, std::string name, const struct stat& st, const struct stat& opened) {
    if (!yield(PathFileInfo{std::move(path), infoOf(std::move(name), st, opened)})) stopped = true;
    return !stopped;
  }

  // Visits a directory's entries in byte order of name, each completely before the next. The
  // listing gives each entry's type, so only the entries that need their status have it read
  // (image files, and entries of unknown type), relative to the open directory rather than by
  // their whole path. The directory is closed while a subdirectory is walked (so a deep tree
  // holds one descriptor, not one per level) and opened again when a status is next needed.
  // False when the walk of the current root must end.
  bool dir(const std::string& path) {
    // Each entry's path is the directory's joined with its name; a name from the listing is one
    // plain element, so cleaning the directory's part once gives the same paths as cleaning each.
    std::string base = CleanPath(path);
    if (base == ".") {
      base.clear();
    } else if (base != "/") {
      base += '/';
    }
    std::unique_ptr<DIR, DirCloser> d(::opendir(path.c_str()));
    if (!d) return false;
    std::vector<Entry> entries;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        if (errno != 0) return false;
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back(Entry{std::string(name), e->d_type});
    }
    // std::string compares as unsigned bytes, so upper-case names sort before lower-case ones.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    for (Entry& e : entries) {
      bool isDir = e.type == DT_DIR;
      struct stat st;
      if (!isDir) {
        if (e.type != DT_UNKNOWN && !isImageName(e.name)) continue;
        if (!d) d.reset(::opendir(path.c_str()));
        if (!d || ::fstatat(::dirfd(d.get()), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        isDir = S_ISDIR(st.st_mode);
      }
      if (isDir) {
        d.reset();
        if (!dir(base + e.name)) return false;
        continue;
      }
      if (!isImageName(e.name)) continue;
      // d is open here: only a subdirectory's walk closes it, and that entry went on above.
      struct stat opened;
      if (!opensAsRegularFile(::dirfd(d.get()), e.name.c_str(), st, opened)) continue;
      // Sized exactly: the path lives on as the image's own (`base + name` would reserve twice
      // the directory's length).
      std::string child;
      child.reserve(base.size() + e.name.size());
      child.append(base).append(e.name);
      if (!file(std::move(child), std::move(e.name), st, opened)) return false;
    }
    return true;
  }
};

}  // namespace

void GrepImagesChan(const ImageSink& out, const std::vector<std::string>& paths) {
  Walker w{out};
  for (const std::string& root : paths) {
    // The root is used exactly as given; an error ends only its own walk.
    w.root(root);
    if (w.stopped) return;
  }
}

Error CopyFile(const std::string& src, const std::string& dst, mode_t newFileMode) {
  // The source is a user's file (or its backup): a special file in its place must not hold the copy.
  auto opened = OpenRegularFile(src);
  if (!opened) return opened.error();
  UniqueFd in = std::move(*opened);

  const std::string dir = DirPath(dst);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto err = MkdirAll(dir)) return err;
  }

  // An existing destination keeps its permission bits: O_CREAT's mode applies only to a new file.
  UniqueFd outFd(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, newFileMode));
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
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
