// Compress of TaskImage: the pipeline core plus what a managed image adds to it — the backup when
// compressing in place, the size comparison that rejects a result which is not smaller, and the
// record's state.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "app/log.h"
#include "app/task/compress.h"
#include "app/task/convert.h"
#include "app/task/errors.h"
#include "app/task/result_record.h"
#include "app/task/run_gate.h"
#include "app/task/task_image.h"
#include "app/util/fileio.h"
#include "app/util/img/format.h"

namespace quorv::task {

Error TaskImage::outputIsFree(const std::string& out) const {
  struct stat st;
  // Nothing there, or a folder that cannot be examined: the run meets that itself.
  if (::lstat(out.c_str(), &st) != 0) return {};
  if (out == lastResultPath_ && static_cast<uint64_t>(st.st_dev) == lastResultDev_ &&
      static_cast<uint64_t>(st.st_ino) == lastResultIno_) {
    return {};
  }
  return Error::New(fmt::format("{} already exists and is not a result of {}; it was left as it is", out, Path));
}

void TaskImage::rememberResult(const std::string& out) {
  struct stat st;
  if (::lstat(out.c_str(), &st) != 0) return;
  lastResultPath_ = out;
  lastResultDev_ = static_cast<uint64_t>(st.st_dev);
  lastResultIno_ = static_cast<uint64_t>(st.st_ino);
}

Error TaskImage::Compress() {
  auto pass = EnterRun();
  if (!pass) return pass.error();
  std::scoped_lock lock(Mutex());
  if (IsCompressed) return errorAlreadyCompressed;

  // Decide once whether this run is in place and keep the answer while its result stands.
  inPlaceDecision_.reset();
  inPlaceDecision_ = isReplacing();
  struct KeepDecision {
    TaskImage& ti;
    ~KeepDecision() {
      if (!ti.IsCompressed) ti.inPlaceDecision_.reset();
    }
  } keepDecision{*this};

  auto detected = img::DetectFileFormat(OriginalImagePath());
  if (!detected) return detected.error();
  const std::string& format = *detected;
  if (format != "jpg" && format != "png" && format != "gif" && !IsModernInput(format)) return errorFormatNotSupported;
  if (Error e = CheckConversion(format, Option ? Option->format() : std::string())) return e;

  // A result replaces the image itself only in place under its own name (its backup taken below).
  // Anywhere else it goes to a name of its own, which a file of the user's, or another image's
  // result, may hold already: that file is never replaced. It is looked at before the run, and
  // again just before the result would take its name, as another run may have put a result there
  // meanwhile.
  const std::string outputPath = OutputPath();
  const bool overItself = isReplacing() && !isReplacingWithDifferentFormat();
  if (!overItself) {
    if (Error e = outputIsFree(outputPath)) return e;
  }

  if (isReplacing()) {
    if (Error e = backup()) return e;
  }

  const std::string toFormat = Option ? Option->format() : std::string();
  // In place under its own name, the pipeline's last rename puts the result over the original. A
  // result that is not smaller is turned down before that rename, so the original never leaves
  // its path for a result that is undone afterwards: a crash in between would leave the larger
  // result at the path and the original only in the backup. (A pinned backup holds the only
  // original already; that run keeps the undo below.) Elsewhere, the output name is looked at
  // again just before the result takes it.
  bool turnedDown = false;
  // With a backup, the record of the result that replaces its original is written before the
  // result takes the original's place: a back-end started later knows that file for a result and
  // the backup for the only original, whenever this run is cut short.
  bool recorded = false;
  const bool pinned = backupPinned;
  AcceptResult accept = [&, this](const std::string& result) -> Error {
    if (overItself && !pinned) {
      auto size = getFileSize(result);
      if (!size || *size >= OriginalSize) {
        turnedDown = true;
        if (!size) return size.error();
        CompressedSize = *size;
        return ErrorCompressLarger;
      }
    }
    if (!overItself) {
      if (Error e = outputIsFree(outputPath)) return e;
    }
    if (isReplacing() && !backupPath.empty()) {
      // The result takes the original's modification time when it replaces it.
      struct stat st;
      if (::stat(Path.c_str(), &st) != 0) return SysError("stat", Path, errno);
      auto record = DescribeResult(result, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
      if (!record) return record.error();
      if (Error e = WriteResultRecord(backupPath, *record)) return e;
      recorded = true;
    }
    return {};
  };
  std::optional<double> score;
  if (Error e = doCompress(format, toFormat, Path, outputPath, Option.get(), accept, &score)) {
    if (turnedDown) {
      // The original is still at Path: the backup taken for this run is not needed.
      dropBackup();
    } else if (!backupPath.empty() && !util::FileSize(Path)) {
      // The input could not be put back (its folder moved or made read-only): until the next
      // start's repair brings it back, the backup is the only copy of the original at hand.
      backupPinned = true;
    } else if (recorded) {
      // The result did not take the original's place.
      RemoveResultRecord(backupPath);
    }
    return e;
  }

  log::Println("ti.OutputPath()) " + outputPath);
  if (!overItself) rememberResult(outputPath);

  Error err;
  auto size = getFileSize(outputPath);
  if (!size) {
    err = size.error();
  } else {
    CompressedSize = *size;
    if (CompressedSize >= OriginalSize) err = ErrorCompressLarger;
  }
  if (err) {
    // In place this puts the original back; elsewhere there is no backup and Path was never touched.
    (void)unbackup();
    return err;
  }

  IsCompressed = true;
  Score = score;
  // An in-place WebP conversion leaves the original's bytes in the backup only.
  if (isReplacingWithDifferentFormat()) (void)util::RemoveFile(Path);
  return Error();
}

}  // namespace quorv::task
