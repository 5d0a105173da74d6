// The task manager: every task image of the running process, found by identifier and by path, the
// waiting queue of images to compress, the dispatcher that hands queued images to a bounded pool of
// workers, and the callbacks through which the service front learns of each compression and of each
// failed restore.
//
// Thread safety: all public operations may be called from any thread. The manager lock guards the
// two maps and is held only for short steps: Include walks the file system without it and takes it
// for each batch of found files it registers; Images and GetImage hold it for a look-up. No call
// waits for a running compression: Compress only tries an image's lock, and Restore and Remove of an
// image whose run has begun and whose outcome is not known yet leave their work to that run's
// worker, which does it when the run ends, before the run's end callback (which then reports a
// failure saying so) and before the image can run again (the dispatcher never starts a second run
// of an image whose run goes on). Compress, Restore and Remove take the order lock for their whole call, so that
// they take effect one after the other in the order they came. The dispatcher and the workers never
// take the manager lock, so running compressions go on meanwhile.
// Lock order: order lock, then register lock, then manager lock, then the run-state lock, then an image lock or the
// queue lock; an image lock and the queue lock are never held together; nothing takes the
// run-state lock while it holds an image lock (under the run-state lock an image lock is only
// tried); the compression callbacks run with no lock held, OnRestoreFailed at most under the
// order lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/error.h"
#include "app/task/admission.h"
#include "app/task/image_queue.h"
#include "app/task/task_image.h"
#include "app/web/rpcpb/rpc.pb.h"

namespace quorv::task {

class taskManager {
 public:
  // Runs the compression of one image; the default is TaskImage::Compress. Tests substitute fakes.
  using CompressFunc = std::function<Error(TaskImage&)>;

  // The real pipeline and a pool of DefaultPoolSize() slots.
  taskManager();
  // compress must be callable from several worker threads at once; poolSize >= 1.
  taskManager(CompressFunc compress, std::ptrdiff_t poolSize);
  // Stops the dispatcher, drops an image it has taken but not started, and waits for the running
  // workers (their callbacks still run). The process-wide manager is never destroyed.
  ~taskManager();
  taskManager(const taskManager&) = delete;
  taskManager& operator=(const taskManager&) = delete;

  // Receives the name of each image file that Include finds, in discovery order, on the thread
  // that calls Include; no lock of the manager is held meanwhile.
  using NameSink = std::function<void(const std::string& name)>;

  // Walks the paths and registers every image file not registered yet. One file is one image,
  // however it is reached: each path is made absolute and clean with its parent folders' links
  // resolved (util::CanonicalPath), a link to a picture stands for the picture under its real path,
  // and a file whose device and inode an image has already (a hard link, a bind mount) is that
  // image. A temporary name of a
  // running compression, or one that a kept journal record names, is passed over (IsRunTemporary).
  // When chName is given, the name (last path element) of every image file found is handed to it,
  // registered or not, and the walk goes on only once it has returned.
  // The walk holds no lock; the files found are registered afterwards in batches of at least
  // kIncludeBatch (and as many as are registered already), each merged without the manager lock
  // and swapped in under it, so that other calls answer during a long walk.
  // Returns the new images in ascending byte order of their paths, with identifiers ascending in
  // that order (consecutive unless another Include made images at the same time).
  static constexpr size_t kIncludeBatch = 16384;
  std::vector<std::shared_ptr<TaskImage>> Include(const NameSink& chName, const std::vector<std::string>& paths);

  // Every registered image, in ascending byte order of their paths.
  std::vector<std::shared_ptr<TaskImage>> Images();

  // What a client that comes later needs to show the images: each with its compressed size, and
  // which ones wait or are being worked on.
  struct ListedImage {
    std::shared_ptr<TaskImage> image;
    // A compression run of the image had started and not ended, or its lock was held by someone
    // else (a restore, the first thumbnail): its compressed state was not read, and
    // compressed/compressedSize are false/0.
    bool busy = false;
    bool compressed = false;
    int64_t compressedSize = 0;
    std::optional<double> score{};  // the compressed image's last measured score
    std::string lastError{};        // the text of the image's last run, when it failed
    int64_t width = 0, height = 0;  // the compressed result's sides as shown; 0 when unknown
    int64_t originalWidth = 0, originalHeight = 0;
  };
  struct ImageList {
    std::vector<ListedImage> images;  // ascending byte order of their paths
    std::vector<uint64_t> waiting;    // queue order
  };
  // Every registered image and the waiting queue, both as of one moment. Never waits for a running
  // compression: the manager lock is let go before the images are read, and an image whose lock is
  // taken is listed as busy.
  ImageList List();

  // The image with that identifier, or nullptr.
  std::shared_ptr<TaskImage> GetImage(uint64_t id);

  // Attaches options to each image that is not compressed and queues the images (empty ids: every
  // registered image). Unknown identifiers are skipped. options is shared by the images, never
  // modified, and must not be null. An image whose lock is taken (a running compression) gets its
  // options when its next run starts, if it is not compressed by then. Never waits for a run.
  void Compress(const std::vector<uint64_t>& ids, std::shared_ptr<const ::CompressOptions> options);

  // Takes every image of the request that waits off the queue first, in one step (an image the
  // dispatcher has taken and not started included, and one whose run waits for its share of the
  // memory budget, before its start callback), so that none of them starts while the others
  // are dealt with: a Restore of a batch's waiting images stops the batch. Then undoes the
  // compression of each image. Returns without waiting for a running
  // compression: the restore of that image is done when its run ends, before its end callback,
  // which then reports ErrorRestoredDuringRun (or the restore's failure) rather than the result.
  // A compressed image that could not be restored (its backup gone, its folder full or
  // unwritable) stays compressed; the failure, a sentence naming the image, is logged and handed
  // to OnRestoreFailed.
  void Restore(const std::vector<uint64_t>& ids);

  // Forgets each image at once and deletes its thumbnail and its backup, unless a failed undo pinned
  // the backup (it then holds the only copy of the original). Returns without waiting for a running
  // compression: once that run ends, its result is undone as by Restore (the original goes back; a
  // failure is reported as Restore's, and the backup is then kept) and the files are deleted, and
  // then the run's end callback reports a failure (ErrorRemovedDuringRun, or the undo's failure), never
  // a result that is gone; until then Include passes over the image's path.
  // An image that the dispatcher had taken but not started is not compressed. The request's waiting
  // images leave the queue in one step before any is dealt with, as in Restore.
  void Remove(const std::vector<uint64_t>& ids);

  // Takes no more work from the waiting queue; running workers go on to their end. For a stopping
  // process: returns at once.
  void Stop();

  // Installed by the service front before any request; called from worker threads, with no lock held.
  // For each run OnCompressStart comes first, then exactly one of the other two.
  std::function<void(const std::shared_ptr<TaskImage>&)> OnCompressStart = [](const std::shared_ptr<TaskImage>&) {};
  std::function<void(const std::shared_ptr<TaskImage>&)> OnCompressSuccess = [](const std::shared_ptr<TaskImage>&) {};
  std::function<void(const std::shared_ptr<TaskImage>&, const Error&)> OnCompressFailed =
      [](const std::shared_ptr<TaskImage>&, const Error&) {};
  // A restore of the image failed. Called on the thread of Restore, which holds the order lock
  // meanwhile (the callback must not call Compress, Restore or Remove), or, for a restore left to
  // the end of a run or for the undo of a removed image's run, on that run's worker with no lock
  // held.
  std::function<void(const std::shared_ptr<TaskImage>&, const Error&)> OnRestoreFailed =
      [](const std::shared_ptr<TaskImage>&, const Error&) {};

  // What else happened to images, for clients that show the manager's state as it changes:
  // kIncluded, the images an Include registered (on its thread, no lock held; it may wait); kQueued, the images
  // a Compress queued; kUnqueued, the waiting images a Restore or Remove took off the queue, all of
  // the request's at once, before any of them is acted on; kRestored, an image whose result was
  // undone; kRemoved, an image whose removal is done (its files dealt with). Compress, Restore and
  // Remove call it on their own thread under the order lock (it must not call them), a restore or
  // removal left to the end of a run calls it on that run's worker with no lock held, before the
  // run's end callback.
  enum class Change { kIncluded, kQueued, kUnqueued, kRestored, kRemoved };
  std::function<void(Change, const std::vector<std::shared_ptr<TaskImage>>&)> OnChange =
      [](Change, const std::vector<std::shared_ptr<TaskImage>>&) {};

  // How much memory the running compressions may use together (DefaultMemoryBudget() until set).
  // Each run holds its estimated need from before its decodes start to its end; one that does not
  // fit beside the running ones waits for them, one that alone exceeds the budget fails with a
  // sentence (see admission.h).
  void SetMemoryBudget(int64_t bytes);
  const MemoryBudget& Budget() const { return budget_; }

  // max(L - 1, 1) for L logical processors (0 when unknown).
  static std::ptrdiff_t PoolSizeFor(unsigned logicalProcessors);
  static std::ptrdiff_t DefaultPoolSize();

 private:
  struct Worker {
    std::atomic<bool> done{false};
    std::jthread thread;
  };

  // Dispatcher loop: takes the first waiting image, then a pool slot, then starts its worker.
  void ForeverDoCompress(std::stop_token stop);
  // One worker's run for one image; gives its pool slot back on every way out. Returns whether
  // restores asked for during the run wait for endRun (see endOfRun).
  bool doCompress(const std::shared_ptr<TaskImage>& image);
  // The start and the end of a worker's run, around doCompress. beginRun waits while a Restore or
  // Remove works on the image and returns false for an image removed before its run began (it is
  // not run). endOfRun comes once the run's outcome (err) is known: settleRun takes what was asked
  // during the run, and an image restored or removed meanwhile has its result undone (and, removed,
  // its files deleted) before the end callback (when report), which is then a failure:
  // ErrorRestoredDuringRun, ErrorRemovedDuringRun or the undo's. With nothing asked for, the run is
  // over when the callback runs (a Restore or Remove from then on acts at once, so that one made in
  // answer to the callback is done when it returns) and it returns false; otherwise it returns true
  // and endRun, after the callback, does what was asked in the meantime and ends the run.
  bool beginRun(const std::shared_ptr<TaskImage>& image);
  struct Settled {
    bool restored = false;  // a restore was asked for during the run
    bool removed = false;   // removed during the run: the removal is the worker's to do now
  };
  Settled settleRun(const std::shared_ptr<TaskImage>& image);
  bool endOfRun(const std::shared_ptr<TaskImage>& image, Error err, bool report = true);
  void endRun(const std::shared_ptr<TaskImage>& image);
  // Keeps what a client that comes later shows of the run's end: its failure text, or the sides
  // of the result and of the original.
  void recordOutcome(TaskImage& image, const Error& err);
  // What Remove does to an image once no run of it goes on: a compressed result is undone when
  // undoRun (a run that ended after the removal), then the files go, the path is free for Include
  // again and the removal is reported (OnChange). Returns the undo's failure.
  Error forget(const std::shared_ptr<TaskImage>& image, bool undoRun);
  // The restore of one image, for Restore, for the end of a run that a Restore came during, and
  // for the removal of an image whose run ended after it. A failure is logged and handed to
  // OnRestoreFailed, and returned; an image that is not compressed has nothing to undo (no error).
  Error restoreImage(const std::shared_ptr<TaskImage>& image);
  void reapWorkers();

  using ImageRefs = std::vector<std::shared_ptr<TaskImage>>;
  struct Maps;
  // The maps with the images added, which are new, in ascending byte order of path and of identifier.
  static std::shared_ptr<const Maps> withImages(const Maps& maps, const ImageRefs& images);
  // The maps without the images.
  static std::shared_ptr<const Maps> withoutImages(const Maps& maps, const ImageRefs& images);
  static bool has(const Maps& maps, const std::string& path);
  // Whether a registered image is the file with this device and inode. An image's file that has
  // been replaced since (an in-place result) no longer counts for its old inode.
  static bool hasFile(const Maps& maps, uint64_t dev, uint64_t ino);
  static std::shared_ptr<TaskImage> byID(const Maps& maps, uint64_t id);
  // The current maps; the caller holds mu_.
  const Maps& maps() const { return *maps_; }
  std::shared_ptr<const Maps> snapshot();  // takes mu_

  struct Found {
    std::string path;
    int64_t size;
    uint64_t dev, ino;  // 0 when unknown
  };
  // Registers found files, in ascending byte order of path and without repeats of a path or of a
  // file, that are not registered yet (by path or by device and inode); a recorded result of an
  // earlier run is made a compressed image. For each batch: takes the register
  // lock, merges the batch into a copy of the maps without the manager lock, and takes that lock
  // only to swap the copy in (and the run-state lock under it when a Remove came meanwhile).
  // Returns the new images.
  ImageRefs registerFound(std::vector<Found> found);
  // has(path) || hasFile(dev, ino), under the manager lock.
  bool isRegistered(const std::string& path, uint64_t dev, uint64_t ino);

  // What calls asked of an image while no lock of it could be waited for. Guarded by stateMu_;
  // an entry goes once it holds nothing.
  struct RunState {
    // A worker's run of the image has begun and not ended (at most one: see ImageQueue::WaitTake).
    bool running = false;
    // A Restore or Remove works on the image from the calling thread; a run does not begin meanwhile.
    bool acting = false;
    // Asked for during the run, done when it ends.
    bool restoreAfterRun = false;
    bool removeAfterRun = false;
    // Options of a Compress call made while the image's lock was taken; applied by its next run.
    std::shared_ptr<const ::CompressOptions> option;
    // While the run waits for its share of the memory budget (it has not started for anyone
    // watching): stopping it takes the run back, as a waiting image is.
    std::shared_ptr<std::stop_source> admission;
    bool empty() const { return !running && !acting && !restoreAfterRun && !removeAfterRun && option == nullptr; }
  };
  // Erases the image's entry once it holds nothing; the caller holds stateMu_.
  void dropIfEmpty(const TaskImage& image);
  // These take stateMu_ themselves.
  std::shared_ptr<const ::CompressOptions> takePendingOption(const TaskImage& image);
  // Marks the image as worked on by the calling Restore or Remove, unless its run has begun; then
  // it sets afterRun, for the run's worker, and returns false. Ends with endActing.
  bool beginActing(const TaskImage& image, bool RunState::*afterRun);
  void endActing(const TaskImage& image);
  // Takes back the runs of these images that wait for memory (stops their admission); the caller
  // holds stateMu_. Returns them.
  ImageRefs takeBackAdmissions(const ImageRefs& images);
  struct Acting;

  std::mutex orderMu_;
  std::mutex mu_;
  std::mutex stateMu_;
  std::condition_variable stateCv_;  // an image's acting mark was cleared
  std::unordered_map<const TaskImage*, RunState> states_;
  // Paths of images that Remove has forgotten and whose files are not dealt with yet (their run goes
  // on, or the removal is under way); guarded by stateMu_.
  std::set<std::string> removing_;
  std::unique_ptr<ImageQueue> waitingQueue;
  // The identifier map and the path map: every registered image once in each, in ascending order
  // of its identifier and in ascending byte order of its path, found by binary search. Each takes
  // its key from the image itself, so a path is held once, by its image. Sorted arrays rather than
  // trees: a tree node costs 50 to 100 bytes beside each image, while the arrays cost one pointer
  // each, and Include adds its images in bulk, already in key order. Beside them the images with a
  // known device and inode, in ascending order of the two.
  struct Maps {
    ImageRefs byID, byPath, byFile;
  };
  // Never changed once made: a change makes new maps and swaps the pointer under the manager lock,
  // so that a reader copies the pointer under the lock and reads the maps without it, and the
  // merge of a batch into a million images (tens of milliseconds) is made before the lock is taken.
  std::shared_ptr<const Maps> maps_ = std::make_shared<Maps>();
  // One batch of an Include is merged at a time (taken before the manager lock).
  std::mutex registerMu_;
  CompressFunc compress_;
  std::counting_semaphore<> parallelChan;
  MemoryBudget budget_{DefaultMemoryBudget()};
  // Touched only by the dispatcher thread, and by the destructor after the dispatcher has ended.
  std::list<Worker> workers_;
  // Last member: starts once everything above exists.
  std::jthread dispatcher_;
};

// The single manager of the process, made (and its dispatcher started) on first use; never destroyed.
taskManager& Manager();

}  // namespace quorv::task
