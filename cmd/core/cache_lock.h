// One back-end per cache directory: two processes that share one would overwrite each other's
// backups (a Restore could then bring back a compressed file and delete the only original), and the
// start-up repair of one would undo the running compressions of the other.
#pragma once

#include <string>

#include "app/error.h"

namespace quorv::core {

// The file in the cache directory whose lock marks it as taken.
std::string CacheLockPath(const std::string& cacheDir);

// Takes an exclusive lock (flock) on CacheLockPath(cacheDir), creating the directory and the file
// when missing, and writes this process's pid into the file. The lock lasts as long as the process
// (the descriptor is kept open and not inherited by the tools). When another process holds it,
// `taken` is set and the error names the directory and, where the file tells it, the holder's pid.
// Any other error (a directory that cannot be made or written) leaves `taken` false.
struct CacheLock {
  Error err;
  bool taken = false;
};
CacheLock LockCacheDir(const std::string& cacheDir);

}  // namespace quorv::core
