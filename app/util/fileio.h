// Whole-file helpers used across the system. Errors carry the file system's own text (SysError).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/error.h"

namespace quorv::util {

// Reads the whole file.
Result<std::string> ReadFile(const std::string& path);

// Creates or truncates the file (permission bits 0666 under the umask) and writes the bytes.
Error WriteFile(const std::string& path, std::string_view data);

// Size in bytes of the file (following links), or the "stat" error.
Result<int64_t> FileSize(const std::string& path);

// Deletes a file; the error of unlink, if any.
Error RemoveFile(const std::string& path);

// Renames (atomically replacing an existing destination on the same file system).
Error RenameFile(const std::string& from, const std::string& to);

// Creates a directory and its missing parents with permission bits 0777 under the umask.
Error MkdirAll(const std::string& path);

}  // namespace quorv::util
