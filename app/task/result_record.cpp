// Result records beside the backups: a four-line text file each.
#include "app/task/result_record.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <memory>
#include <string_view>

#include "app/task/uuid.h"
#include "app/util/digest.h"
#include "app/util/fileio.h"
#include "app/util/files.h"
#include "app/util/path.h"

namespace quorv::task {
namespace {

// ReadResultRecord rejects a file whose first line differs from this header.
constexpr std::string_view kHeader = "quorv result 1";

// The folder of the records beside the backup folder `backupDir`.
std::string recordDir(const std::string& backupDir) { return util::JoinPath(util::DirPath(backupDir), "results"); }

// True only when from_chars consumes the whole view without error. "12x", an empty view and a
// value past int64 all give false.
bool parseInt(std::string_view s, int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// DirPath is applied twice, climbing from the backup file to the parent of its folder. For
// example, "<root>/backup/abc" maps to "<root>/results/abc".
std::string ResultRecordPath(const std::string& backupPath) {
  return util::JoinPath(recordDir(util::DirPath(backupPath)), util::BasePath(backupPath));
}

// The modification time comes from the caller, not the file. The size and digest come from the
// file at `path`.
Result<ResultRecord> DescribeResult(const std::string& path, int64_t mtimeNs) {
  auto size = util::FileSize(path);
  if (!size) return Fail(size.error());
  auto digest = util::FileSHA256(path);
  if (!digest) return Fail(digest.error());
  return ResultRecord{.size = *size, .mtimeNs = mtimeNs, .sha256 = std::move(*digest)};
}

Error WriteResultRecord(const std::string& backupPath, const ResultRecord& r) {
  const std::string dst = ResultRecordPath(backupPath);
  const std::string dir = util::DirPath(dst);
  if (Error e = util::MkdirAllDurable(dir)) return e;
  // The leading "." makes RecordedBackupNames skip this file while it is being written. The UUID
  // keeps concurrent temporaries apart.
  const std::string tmp = util::JoinPath(dir, "." + NewUUID() + ".result");
  Error err = util::WriteFile(tmp, fmt::format("{}\n{}\n{}\n{}\n", kHeader, r.size, r.mtimeNs, r.sha256));
  // The content is flushed before the rename, so `dst` names only synced bytes. The folder sync at
  // the end makes the rename itself persist.
  if (!err) err = util::SyncPath(tmp);
  if (!err) err = util::RenameFile(tmp, dst);
  // On any failure the temporary is removed. A failure of that removal is ignored, so the first
  // error is what returns.
  if (err) {
    (void)util::RemoveFile(tmp);
    return err;
  }
  return util::SyncPath(dir);
}

std::optional<ResultRecord> ReadResultRecord(const std::string& backupPath) {
  auto text = util::ReadFile(ResultRecordPath(backupPath));
  if (!text) return std::nullopt;
  std::string_view s = *text;
  // The file must hold exactly four newline-terminated lines. A missing final newline, or text
  // after the fourth line, rejects it.
  std::string_view lines[4];
  for (auto& line : lines) {
    const size_t nl = s.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    line = s.substr(0, nl);
    s.remove_prefix(nl + 1);
  }
  ResultRecord r;
  // The digest line is checked only for its length of 64.
  if (lines[0] != kHeader || !s.empty() || !parseInt(lines[1], r.size) || !parseInt(lines[2], r.mtimeNs) ||
      lines[3].size() != 64) {
    return std::nullopt;
  }
  r.sha256 = std::string(lines[3]);
  return r;
}

// lstat counts a symbolic link, even a dangling one. The content is never read.
bool HasResultRecord(const std::string& backupPath) {
  struct stat st;
  return ::lstat(ResultRecordPath(backupPath).c_str(), &st) == 0;
}

void RemoveResultRecord(const std::string& backupPath) { (void)util::RemoveFile(ResultRecordPath(backupPath)); }

// The size is compared first, so a file of another size is never hashed. The modification time is
// not compared.
bool IsRecordedResult(const std::string& path, const ResultRecord& record) {
  auto size = util::FileSize(path);
  if (!size || *size != record.size) return false;
  auto digest = util::FileSHA256(path);
  return digest && *digest == record.sha256;
}

std::unordered_set<std::string> RecordedBackupNames(const std::string& backupDir) {
  std::unordered_set<std::string> names;
  // A missing or unreadable "results" folder gives an empty set.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(recordDir(backupDir).c_str()), &::closedir);
  if (!d) return names;
  while (struct dirent* e = ::readdir(d.get())) {
    // Names starting with "." are records being written.
    if (e->d_name[0] != '.') names.emplace(e->d_name);
  }
  return names;
}

}  // namespace quorv::task
