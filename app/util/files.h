// Discovery of image files under the paths the user includes, and the small file and text helpers
// around it: copying files (backups and their restore), a list membership test, and the cleaning of
// texts that must travel as valid UTF-8.
//
// Thread safety: every operation works on its own arguments and keeps no state.
#pragma once

#include <cstdint>
#include <functional>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace quorv::util {

// A file's status. Mode, ModTime and IsDir are read without following a symbolic link; Size, Dev
// and Ino are those of the file the name opens, so a link to a picture has the picture's size and
// identity, not the length of the link.
struct FileInfo {
  std::string Name;  // last element of the path
  int64_t Size = 0;  // bytes of the file the name opens (a link's target)
  uint32_t Mode = 0;  // st_mode: type and permission bits
  int64_t ModTime = 0;  // seconds since 1970-01-01 00:00:00 UTC
  bool IsDir = false;
  uint64_t Dev = 0;  // device and inode of the file the name opens: one file, however it is named
  uint64_t Ino = 0;
};

// One discovered file: its path as the walk formed it and its status.
struct PathFileInfo {
  std::string Path;
  FileInfo Info;
};

// Receives each discovered file on the walking thread; returning false ends the whole walk.
using ImageSink = std::function<bool(PathFileInfo)>;

// Walks each path in order and hands every file named .png, .jpg, .jpeg, .gif, .heic, .heif, .avif
// or .webp (any letter case) to `out`, in discovery order, each call returning before the walk goes on: a hand-over without a
// buffer, without a second thread. Directories are walked depth first with their entries in byte
// order of name; symbolic links are never descended. Only what opens as a regular file is handed
// on: a regular file, or a link to one (with the link's own mode, the target's size); FIFOs, sockets, devices and
// links to anything else are passed over. An error inside one root ends the walk of that root
// only; nothing is reported. Returns when every path is walked, or early once `out` returns
// false.
void GrepImagesChan(const ImageSink& out, const std::vector<std::string>& paths);

// Copies the bytes of src to dst. dst's directory is created (0777 under the umask) when missing;
// dst is created with permission bits `newFileMode` under the umask, or truncated and overwritten
// keeping its own bits. A failed copy may leave dst partly written. The error is the file system's,
// or OpenRegularFile's when src is no regular file.
Error CopyFile(const std::string& src, const std::string& dst, mode_t newFileMode = 0666);

// Flushes a file's or a directory's content and metadata to stable storage (fsync).
Error SyncPath(const std::string& path);

// True when some element equals s byte for byte.
bool StringInSlice(std::string_view s, const std::vector<std::string>& list);

// s with every byte that does not start a valid UTF-8 character (stray continuation byte,
// truncated sequence, overlong form, encoded surrogate, beyond U+10FFFF) replaced by "?", and every
// encoded U+FFFD replaced by "?" as well.
std::string MakeUtf8Valid(std::string_view s);

}  // namespace quorv::util
