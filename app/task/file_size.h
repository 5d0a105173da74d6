// The file-size helper that the pipeline and the target-size search share. It sits below both, so
// that the search never reaches up into the pipeline.
#pragma once

#include <cstdint>
#include <string>

#include "app/error.h"
#include "app/util/fileio.h"

namespace quorv::task {

// Size of the file in bytes, or the file system's error.
inline Result<int64_t> getFileSize(const std::string& path) { return util::FileSize(path); }

}  // namespace quorv::task
