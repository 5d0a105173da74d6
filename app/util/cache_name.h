// Names of the per-image files in the cache directory (backups, stored thumbnails).
#pragma once

#include <string>
#include <string_view>

namespace quorv::util {

// The cache-file name of an image path: the URL-safe Base64 of the path's bytes, which earlier runs
// used and whose files must still be found. When that name would pass the 255-byte limit of a file
// name (paths of 190 bytes and more), the name is "sha256-" and the 64 hexadecimal digits of the
// path's SHA-256 instead: 71 characters, which no Base64 name can be (those are multiples of 4).
std::string CacheName(std::string_view path);

}  // namespace quorv::util
