// TaskImage: identifiers, the rules that derive file locations from the record and its options,
// the backup of the original in the cache directory, and the undo of a compression.
#include "app/task/task_image.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/log.h"
#include "app/settings.h"
#include "app/task/convert.h"
#include "app/task/errors.h"
#include "app/task/journal.h"
#include "app/task/result_record.h"
#include "app/task/uuid.h"
#include "app/util/cache_name.h"
#include "app/util/digest.h"
#include "app/util/fileio.h"
#include "app/util/files.h"
#include "app/util/path.h"

namespace quorv::task {
namespace {

std::atomic<uint64_t> lastID{0};

// The rules are only meant for an image that has options; an absent message reads as the empty
// one (in place, no conversion) rather than a null dereference.
const ::CompressOptions& optionsOf(const TaskImage& ti) {
  return ti.Option ? *ti.Option : ::CompressOptions::default_instance();
}

bool isWebp(const std::string& format) { return format == "webp_lossy" || format == "webp_lossless"; }

// Both name one directory on disk (links followed). A folder that cannot be examined is taken
// as different: the tool cannot write into it either.
bool sameDirectory(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

struct UnbackupResult {
  Error err;
  bool putBack = false;  // the original is at Path again; err can only be the backup's deletion
};

// Copies `from` to `to` whole or not at all: into a temporary named after a fresh id in `tmpDir`
// (recorded in the journal first, so that a crash leaves nothing behind), private until it has the
// original's permission bits and date, flushed, then renamed over `to`. A copy that fails part-way
// (a full disk) is deleted and `to` stays as it was.
Error copyWhole(const std::string& from, const std::string& tmpDir, const std::string& suffix, const std::string& to) {
  const std::string id = NewUUID();
  const std::string tmp = util::JoinPath(tmpDir, "." + id + suffix);
  JournalRecord record;
  record.id = id;
  record.temporaries = {tmp};
  auto entry = WriteJournal(record);
  if (!entry) return entry.error();
  Error err = util::CopyFile(from, tmp, 0600);
  if (!err) err = util::CopyAttributes(from, tmp);
  if (!err) err = util::SyncPath(tmp);
  if (!err) err = util::RenameFile(tmp, to);
  if (err) {
    (void)util::RemoveFile(tmp);
    return err;
  }
  // What follows (the backup's deletion, the original's replacement) needs the new entry on disk.
  return util::SyncPath(util::DirPath(to));
}

// Puts the backup's bytes at Path in one step: they are copied beside it under a temporary name,
// made durable and renamed over Path, so that a crash at any moment leaves at Path either what was
// there or the whole original, never a partial copy. The file gets back the original's permission
// bits and modification time, which the backup kept.
Error copyBackAtomically(const std::string& backupPath, const std::string& path) {
  // The copy is a temporary in the user's folder: a crash before the rename must not leave it.
  return copyWhole(backupPath, util::DirPath(util::AbsolutePath(path)), ".restore", path);
}

// "photo (changed).jpg", "photo (changed 2).jpg", ...: where a result the user changed is kept.
std::string changedBesideName(const std::string& path, int n) {
  const std::string ext = util::ExtPath(path);
  const std::string stem = path.substr(0, path.size() - ext.size());
  return n <= 1 ? fmt::format("{} (changed){}", stem, ext) : fmt::format("{} (changed {}){}", stem, n, ext);
}

// A result that is no longer what the compression wrote (the user edited it in another program)
// is the user's work: it moves to a name of its own beside the original before the original comes
// back, instead of being replaced or deleted. Results without a record (backups of an earlier
// version) are taken as unchanged.
Error keepChangedResult(TaskImage& ti) {
  if (!ti.IsCompressed) return {};
  auto record = ReadResultRecord(ti.backupPath);
  const std::string result = ti.OutputPath();
  if (!record || !util::FileSize(result) || IsRecordedResult(result, *record)) return {};
  for (int n = 1; n <= 100; n++) {
    const std::string beside = changedBesideName(result, n);
    if (Error e = util::RenameNoReplace(result, beside); !e) {
      log::Info("[task] restore kept a changed result beside the original", {{"path", result}, {"kept", beside}});
      return {};
    }
    if (!util::FileSize(beside)) break;
  }
  return Error::New(fmt::format("{} was changed since it was compressed and could not be kept beside the original",
                                result));
}

UnbackupResult unbackupImpl(TaskImage& ti) {
  if (ti.backupPath.empty()) return {errorNoBackup, false};
  if (Error e = keepChangedResult(ti)) return {e, false};
  // Someone deleted the backup (a cache cleaner): say so, rather than the open error of a cache
  // file the user never heard of.
  struct stat st;
  Error err = ::stat(ti.backupPath.c_str(), &st) != 0 && errno == ENOENT
                  ? Error::New(fmt::format("its backup {} is missing", ti.backupPath))
                  : copyBackAtomically(ti.backupPath, ti.Path);
  if (err) {
    // Path may hold a rejected result: the backup is the only original left, and a later
    // backup() must not replace it with what Path holds.
    ti.backupPinned = true;
    return {err, false};
  }
  Error delErr = util::RemoveFile(ti.backupPath);
  RemoveResultRecord(ti.backupPath);
  ti.backupPath.clear();
  ti.backupPinned = false;
  if (ti.isReplacingWithDifferentFormat()) (void)util::RemoveFile(ti.OutputPath());
  return {delErr, true};
}

}  // namespace

std::mutex& TaskImage::thumbMu() const {
  static std::mutex locks[64];
  // Images are allocated at least 16 bytes apart; the bits above that spread them over the set.
  return locks[(reinterpret_cast<uintptr_t>(this) >> 8) % std::size(locks)];
}

std::shared_ptr<TaskImage> NewTaskImage(std::string path, int64_t size) {
  const uint64_t id = lastID.fetch_add(1, std::memory_order_relaxed) + 1;
  return std::make_shared<TaskImage>(id, std::move(path), size);
}

std::shared_ptr<TaskImage> NewCompressedTaskImage(const std::string& path, int64_t size) {
  const std::string backupPath = util::JoinPath({app::CacheDir, "backup", util::CacheName(path)});
  auto record = ReadResultRecord(backupPath);
  if (!record || record->size != size || !IsRecordedResult(path, *record)) return nullptr;
  auto original = util::FileSize(backupPath);
  if (!original) return nullptr;
  static const auto inPlace = std::make_shared<const ::CompressOptions>();
  auto ti = NewTaskImage(path, *original);
  ti->IsCompressed = true;
  ti->CompressedSize = size;
  ti->backupPath = backupPath;
  ti->Option = inPlace;
  return ti;
}

void TaskImage::dropBackup() {
  if (backupPath.empty()) return;
  (void)util::RemoveFile(backupPath);
  RemoveResultRecord(backupPath);
  backupPath.clear();
}

bool TaskImage::isReplacing() const {
  if (inPlaceDecision_) return *inPlaceDecision_;
  const std::string& dir = optionsOf(*this).output_dir();
  if (dir.empty() || util::CleanPath(dir) == util::DirPath(Path)) return true;
  // A link to the image's folder, or a spelling that cleaning cannot match (a relative path, a
  // link in a parent): the result would land on the image itself, so this is in place too and
  // needs its backup.
  return sameDirectory(dir, util::DirPath(Path));
}

std::string TaskImage::OutputPath() const {
  const ::CompressOptions& o = optionsOf(*this);
  std::string out = o.output_dir().empty() ? Path : util::JoinPath(o.output_dir(), util::BasePath(Path));
  // The image's own extension stays: photo.jpg becomes photo.jpg.webp, photo.heic photo.heic.avif.
  if (isWebp(o.format())) out += ".webp";
  out += ConvertExtension(o.format(), Path);
  return out;
}

bool TaskImage::isReplacingWithDifferentFormat() const {
  // In place the output lies in the image's own folder, however that folder is spelled, so it is
  // another file exactly when its name differs. Comparing whole paths would take /link/x.jpg and
  // /real/x.jpg for two files, and the pipeline and unbackup would delete the image itself.
  return isReplacing() && util::BasePath(OutputPath()) != util::BasePath(Path);
}

std::string TaskImage::OriginalImagePath() const {
  if (!IsCompressed) return Path;
  // In place the image file now holds the result and the original lives in the backup.
  return isReplacing() ? backupPath : Path;
}

std::string TaskImage::CompressedImagePath() const { return IsCompressed ? OutputPath() : std::string(); }

Error TaskImage::backup() {
  // A pinned backup holds the only original (an undo failed, Path may hold a rejected result).
  if (backupPinned && !backupPath.empty()) return {};
  const std::string dir = util::JoinPath(app::CacheDir, "backup");
  if (auto err = util::MkdirAllDurable(dir)) return err;
  const std::string dst = util::JoinPath(dir, util::CacheName(Path));
  if (HasResultRecord(dst)) {
    // An earlier compression replaced the original this backup holds, and no Restore or Remove
    // has ended that: the backup is the only copy of that original. It gives way only when the
    // original is back at Path (that result never took its place), or when it is gone itself.
    struct stat st;
    bool stale = ::stat(dst.c_str(), &st) != 0;
    if (!stale) {
      auto here = util::FileSHA256(Path);
      auto kept = util::FileSHA256(dst);
      stale = here && kept && *here == *kept;
    }
    if (!stale) {
      return Error::New(fmt::format(
          "{} was compressed before and its original is kept in {}; that backup is not replaced, so it is not "
          "compressed again",
          Path, dst));
    }
    RemoveResultRecord(dst);
  }
  // Whole or not at all: a copy that fails part-way (a full cache disk) never passes for a backup
  // and leaves a backup taken earlier as it was. It keeps the original's bits and date for the
  // Restore, and is on stable storage before the pipeline replaces the original.
  if (Error e = copyWhole(Path, dir, ".backup", dst)) return e;
  backupPath = dst;
  return {};
}

Error TaskImage::unbackup() { return unbackupImpl(*this).err; }

Error TaskImage::Restore() {
  std::lock_guard lock(Mutex());
  if (!IsCompressed) return errorNotCompressed;
  if (isReplacing()) {
    UnbackupResult r = unbackupImpl(*this);
    // Only a failure to delete the backup after the original is back does not stop the restore.
    if (r.err && !r.putBack) return r.err;
  } else {
    (void)util::RemoveFile(CompressedImagePath());
  }
  IsCompressed = false;
  CompressedSize = 0;
  ResultWidth = ResultHeight = 0;
  inPlaceDecision_.reset();
  return {};
}

std::string TaskImage::String() const {
  return fmt::format(
      "TaskImage{{ID: {}, Path: {:?}, OriginalSize: {}, CompressedSize: {}, IsCompressed: {}, backupPath: {:?}, "
      "backupPinned: {}, thumbnailPath: {:?}, Option: {}}}",
      ID, Path, OriginalSize, CompressedSize, IsCompressed, backupPath, backupPinned, thumbnailPath(),
      Option ? "{" + Option->ShortDebugString() + "}" : std::string("<nil>"));
}

}  // namespace quorv::task
