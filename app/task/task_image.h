// TaskImage: one image file that the user included, with the rules that derive every file location
// from the record and its options, its backup and restore, its compression and its thumbnail.
//
// Thread safety: the record's lock (Lock/Unlock) guards IsCompressed, CompressedSize, Option and
// backupPath. Compress, Restore and the first thumbnail creation hold it for their whole run; the
// path rules, backup and unbackup take no lock and run under the lock of their caller.
// thumbnailPath has a small lock of its own so that a reader never waits for a running compression.
// The first thumbnail request of an image marks it (later requests of that image wait for the mark,
// holding no lock), then takes the image lock, then one of the thumbnail slots (one per logical
// processor): taken last, so that no slot is held while a request waits for a compression.
// Requests of different images wait neither for each other's compressions nor for their marks.
// Lock order: manager lock, then an image's thumbnail mark, then its image lock, then a thumbnail slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/error.h"
#include "app/web/rpcpb/rpc.pb.h"

namespace quorv::task {

class TaskImage {
 public:
  TaskImage(uint64_t id, std::string path, int64_t size) : ID(id), Path(std::move(path)), OriginalSize(size) {}
  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  std::mutex& Mutex() { return mu_; }

  const uint64_t ID;
  const std::string Path;
  const int64_t OriginalSize;
  int64_t CompressedSize = 0;
  // Device and inode of the image file when it was included (0 when unknown): the manager knows
  // one file by them, whatever the path it is reached by. Set before the record is shared.
  uint64_t FileDev = 0;
  uint64_t FileIno = 0;
  // Perceptual score of the last compression that measured one; empty when the last did not.
  std::optional<double> Score;
  // The text of the last run's failure; empty when the last run succeeded or none ran.
  std::string LastError;
  // The sides, as shown, of the compressed result and of the original, read from their headers when
  // a run succeeds; 0 when unknown. The result's go when it is undone.
  int64_t ResultWidth = 0, ResultHeight = 0;
  int64_t OriginalWidth = 0, OriginalHeight = 0;
  std::string backupPath;
  // Options of the last compression request attached to this image; shared, never modified.
  std::shared_ptr<const ::CompressOptions> Option;

  // --- path rules (no lock taken) ---
  std::string OutputPath() const;
  std::string OriginalImagePath() const;
  std::string CompressedImagePath() const;
  bool isReplacing() const;
  bool isReplacingWithDifferentFormat() const;

  // --- backup and restore ---
  Error backup();    // no lock taken
  Error unbackup();  // no lock taken
  Error Restore();   // takes the record's lock
  // Deletes the backup and the record of the result that replaced its original; clears
  // backupPath. No lock taken.
  void dropBackup();

  // --- compression pipeline: takes the record's lock ---
  Error Compress();

  // --- thumbnail ---
  // The stored thumbnail's path, made on first use. Empty with an error when making failed.
  Result<std::string> ThumbnailImagePath();
  Error initThumbnailPath();

  // The stored thumbnail path, read and written under its own small lock.
  std::string thumbnailPath() const {
    std::lock_guard l(thumbMu());
    return thumbnailPath_;
  }
  void setThumbnailPath(std::string p) {
    std::lock_guard l(thumbMu());
    thumbnailPath_ = std::move(p);
  }

  // Set when a rejected result could not be undone (the copy back failed): the file at Path may
  // hold the rejected result, so the kept backup holds the only original and must not be
  // overwritten by a later backup(). Cleared when the backup is put back or discarded.
  bool backupPinned = false;
  // Beside backupPinned, where it takes no room of its own.
  bool IsCompressed = false;
  // The task manager has forgotten the image (Remove); a run of it that had not begun then does not.
  // Read and written by the manager under its run-state lock only.
  bool removedByManager = false;

  // One-line rendering of every member, for diagnostics.
  std::string String() const;

 private:
  // Whether the output folder is the image's own folder, as decided when the running or last
  // successful compression started; empty otherwise. That answer asks the file system (a link or
  // another spelling of the folder), so it is taken once and kept while the result stands: Restore,
  // OriginalImagePath and Remove must keep naming the files the compression wrote even if the link
  // changes meanwhile. Guarded by the record's lock.
  std::optional<bool> inPlaceDecision_;

  // The result file this image's last run placed beside or away from the image (not over the image
  // itself), by path and by device and inode; empty when there is none. A later run may replace
  // that file and no other: a file already at the output path that is not this (a picture of the
  // user's, another image's result) stops the run. Guarded by the record's lock.
  std::string lastResultPath_;
  uint64_t lastResultDev_ = 0;
  uint64_t lastResultIno_ = 0;
  // Success when nothing is at `out`, or only this image's last result; otherwise the sentence
  // that stops the run.
  Error outputIsFree(const std::string& out) const;
  void rememberResult(const std::string& out);

  // The small lock of thumbnailPath_: one of a fixed set shared by all images, picked by address.
  // It is held only to copy a path, so sharing it costs nothing measurable, while a lock of each
  // image's own would be 40 bytes of every image (a hundred thousand of them are common).
  std::mutex& thumbMu() const;

  std::mutex mu_;
  std::string thumbnailPath_;
};

// The folder of stored thumbnails: CacheDir joined with "thumbnail". A task image's thumbnail is
// the file named by util::CacheName of its path there.
std::string ThumbnailDir();

// Clears the stored thumbnails made by an earlier back-end whose pictures differ: when the
// folder's version file is missing or older than the pictures this back-end makes, every
// thumbnail file in the folder (and the sub-folder "v2" of the back-ends that kept them there) is
// deleted, and the current version is written. A newer version is left alone. Call at start,
// before any thumbnail is requested.
Error CleanStaleThumbnails();

// A new record with the next identifier of the process-wide counter (first is 1).
std::shared_ptr<TaskImage> NewTaskImage(std::string path, int64_t size);

// When the file at `path` (of `size` bytes) is the recorded result of an earlier in-place
// compression whose backup is still in the cache, a new record of it as compressed: its original
// size the backup's, its backup that file, its options in place and in its own format. nullptr
// otherwise, without drawing an identifier.
std::shared_ptr<TaskImage> NewCompressedTaskImage(const std::string& path, int64_t size);

}  // namespace quorv::task
