// Content digests of files.
#pragma once

#include <string>

#include "app/error.h"

namespace quorv::util {

// The SHA-256 of the file's bytes as 64 lower-case hexadecimal digits. Only a regular file is read
// (OpenRegularFile); the error is the file system's.
Result<std::string> FileSHA256(const std::string& path);

}  // namespace quorv::util
