// Global settings of the process. Written once during start-up, before the listener opens, and
// read-only afterwards, so readers take no lock.
#pragma once

#include <string>

namespace quorv::app {

inline bool Debug = false;      // from the environment variable zel_debug
inline std::string BinDir;      // directory of the external image-processing executables
inline std::string CacheDir;    // directory of backups and thumbnails

}  // namespace quorv::app
