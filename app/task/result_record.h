// What replaced an original: beside each backup whose original a compression replaced (in place,
// or converted beside it), a small record of that result, its size, modification time and SHA-256.
// It is how a back-end that started afresh knows a file to be a result and its backup to hold the
// original: such an image is compressed, and the backup is never overwritten by the file's present
// bytes. The record has the backup's name in the folder "results" beside "backup" (a suffix could
// take a name past the 255 bytes a file name may have), is written durably before the result
// takes the original's place, and is deleted with the backup.
//
// Thread safety: every operation works on its own arguments; callers hold the image's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "app/error.h"

namespace quorv::task {

struct ResultRecord {
  int64_t size = 0;
  int64_t mtimeNs = 0;  // nanoseconds since 1970
  std::string sha256;   // 64 lower-case hexadecimal digits

  friend bool operator==(const ResultRecord&, const ResultRecord&) = default;
};

std::string ResultRecordPath(const std::string& backupPath);

// The record of the file at `path` as a result, with the modification time `mtimeNs` (the result
// takes the original's when it replaces it).
Result<ResultRecord> DescribeResult(const std::string& path, int64_t mtimeNs);

// Writes the record beside the backup in one rename, flushed with its folder.
Error WriteResultRecord(const std::string& backupPath, const ResultRecord& record);

// The record beside the backup; empty when there is none or it cannot be read.
std::optional<ResultRecord> ReadResultRecord(const std::string& backupPath);

// Whether a record file of any content is beside the backup.
bool HasResultRecord(const std::string& backupPath);

void RemoveResultRecord(const std::string& backupPath);

// Whether the file at `path` has the recorded size and content (its date may have changed).
bool IsRecordedResult(const std::string& path, const ResultRecord& record);

// The cache names (util::CacheName) of the images whose backups in `backupDir` have a record: the
// names in the folder "results" beside it.
std::unordered_set<std::string> RecordedBackupNames(const std::string& backupDir);

}  // namespace quorv::task
