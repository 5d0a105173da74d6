// The task manager, its dispatcher and its workers.
#include "app/task/manager.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "app/log.h"
#include "app/settings.h"
#include "app/task/errors.h"
#include "app/task/journal.h"
#include "app/task/result_record.h"
#include "app/task/shown_sides.h"
#include "app/util/cache_name.h"
#include "app/util/fileio.h"
#include "app/util/files.h"
#include "app/util/path.h"

namespace quorv::task {

// Ends the acting mark of a Restore or Remove that works on an image, on every way out.
struct taskManager::Acting {
  taskManager& m;
  const TaskImage& image;
  ~Acting() { m.endActing(image); }
};

std::ptrdiff_t taskManager::PoolSizeFor(unsigned logicalProcessors) {
  return static_cast<std::ptrdiff_t>(std::max(static_cast<double>(logicalProcessors) - 1.0, 1.0));
}

std::ptrdiff_t taskManager::DefaultPoolSize() { return PoolSizeFor(std::thread::hardware_concurrency()); }

taskManager::taskManager() : taskManager([](TaskImage& image) { return image.Compress(); }, DefaultPoolSize()) {}

taskManager::taskManager(CompressFunc compress, std::ptrdiff_t poolSize)
    : waitingQueue(NewImageQueue()),
      compress_(std::move(compress)),
      parallelChan(std::max<std::ptrdiff_t>(poolSize, 1)),
      dispatcher_([this](std::stop_token stop) { ForeverDoCompress(stop); }) {}

taskManager::~taskManager() {
  dispatcher_.request_stop();
  // The dispatcher may be waiting for a slot rather than for the queue; one extra slot wakes it.
  parallelChan.release();
  dispatcher_.join();
  workers_.clear();  // joins
}

std::vector<std::shared_ptr<TaskImage>> taskManager::Include(const NameSink& chName,
                                                             const std::vector<std::string>& paths) {
  // One spelling per file: /d/photo.jpg, /d/./photo.jpg, //d/photo.jpg, ../d/photo.jpg from /d/x
  // and /link/photo.jpg through a linked folder all name one file, and two images of one file
  // would back it up under one name and restore each other's result over it.
  std::vector<std::string> roots;
  roots.reserve(paths.size());
  for (const auto& p : paths) roots.push_back(util::CanonicalPath(p));

  // The walk runs on this thread, holding no lock of the manager (a folder on a slow disk may take
  // minutes), and hands each file straight to the code below, which takes it before the walk goes
  // on: the same one-at-a-time hand-over as a queue without buffer between two threads, without two
  // thread wake-ups per file.
  std::vector<Found> found;
  util::GrepImagesChan(
      [&](util::PathFileInfo file) {
        // A running compression's temporary (its input under a random name, a search trial) is
        // not an image of the user's.
        if (IsRunTemporary(file.Path)) return true;
        if (S_ISLNK(file.Info.Mode)) {
          // A link stands for the picture it names: that file is the image, under its own path, so
          // that an in-place result replaces the picture (the link keeps naming it) rather than the
          // link, and the link and the picture are one image.
          auto real = util::RealPath(file.Path);
          if (!real || IsRunTemporary(*real)) return true;
          file.Path = std::move(*real);
        }
        if (chName) chName(file.Info.Name);
        // A first look, so that a folder included again keeps no list of what is known already;
        // registerFound decides.
        if (!isRegistered(file.Path, file.Info.Dev, file.Info.Ino)) {
          found.push_back(Found{std::move(file.Path), file.Info.Size, file.Info.Dev, file.Info.Ino});
        }
        return true;
      },
      roots);

  // Ascending byte order of path; a path found twice (overlapping roots) is kept once, as found
  // first. The walk yields a folder's files in byte order already, so one root of plain folders
  // needs no sorting.
  auto byPath = [](const Found& a, const Found& b) { return a.path < b.path; };
  if (!std::is_sorted(found.begin(), found.end(), byPath)) std::stable_sort(found.begin(), found.end(), byPath);
  found.erase(std::unique(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.path == b.path; }),
              found.end());
  // One file under two paths (hard links): the first path in byte order is its image.
  {
    std::vector<size_t> byFile(found.size());
    for (size_t i = 0; i < byFile.size(); ++i) byFile[i] = i;
    auto key = [&](size_t i) { return std::tie(found[i].dev, found[i].ino); };
    std::sort(byFile.begin(), byFile.end(), [&](size_t a, size_t b) { return std::pair(key(a), a) < std::pair(key(b), b); });
    std::vector<bool> twin(found.size(), false);
    for (size_t k = 1; k < byFile.size(); ++k) {
      if (found[byFile[k]].ino != 0 && key(byFile[k]) == key(byFile[k - 1])) twin[byFile[k]] = true;
    }
    size_t i = 0;
    std::erase_if(found, [&](const Found&) { return twin[i++]; });
  }

  auto added = registerFound(std::move(found));
  if (!added.empty() && OnChange) OnChange(Change::kIncluded, added);
  return added;
}

bool taskManager::isRegistered(const std::string& path, uint64_t dev, uint64_t ino) {
  std::lock_guard lock(mu_);
  return has(maps(), path) || hasFile(maps(), dev, ino);
}

std::shared_ptr<const taskManager::Maps> taskManager::snapshot() {
  std::lock_guard lock(mu_);
  return maps_;
}

taskManager::ImageRefs taskManager::registerFound(std::vector<Found> found) {
  // A file that an earlier back-end compressed in place, its original still in the backup, is
  // known as compressed: its backup must never be taken again from the result.
  const auto recorded = RecordedBackupNames(util::JoinPath(app::CacheDir, "backup"));
  ImageRefs added;
  added.reserve(found.size());
  for (size_t at = 0, end = 0; at < found.size(); at = end) {
    // Each batch merges into a copy of every image registered: batches that grow with what is
    // registered keep the copying of a large folder's Include within about twice its images.
    end = std::min(found.size(), at + std::max(kIncludeBatch, snapshot()->byPath.size()));
    // Made before the lock is taken: the lock is held only to look up and merge, and a call that
    // waits for it gets it between two batches rather than after the last.
    ImageRefs batch;
    batch.reserve(end - at);
    for (size_t i = at; i < end; ++i) {
      Found& file = found[i];
      std::shared_ptr<TaskImage> image;
      if (!recorded.empty() && recorded.contains(util::CacheName(file.path))) {
        image = NewCompressedTaskImage(file.path, file.size);
      }
      if (!image) image = NewTaskImage(std::move(file.path), file.size);
      image->FileDev = file.dev;
      image->FileIno = file.ino;
      batch.push_back(std::move(image));
    }
    // Only this batch is merged meanwhile; a Remove may still take images out of the maps.
    std::lock_guard one(registerMu_);
    std::shared_ptr<const Maps> base = snapshot();
    std::set<std::string> removing;
    {
      std::lock_guard state(stateMu_);
      removing = removing_;
    }
    // Another Include may have registered some meanwhile, under this path or another of the same
    // file (their identifiers are then never used), or a removed image's run still has its file.
    std::erase_if(batch, [&](const std::shared_ptr<TaskImage>& im) {
      return has(*base, im->Path) || hasFile(*base, im->FileDev, im->FileIno) || removing.contains(im->Path);
    });
    std::shared_ptr<const Maps> next = withImages(*base, batch);
    {
      std::lock_guard lock(mu_);
      // A Remove replaced the maps meanwhile: merged again, into what it left. It only took images
      // out, and a removed image's path went into removing_ before, so the batch stays as chosen
      // but for paths removed since.
      if (maps_ != base) {
        std::lock_guard state(stateMu_);
        std::erase_if(batch, [&](const std::shared_ptr<TaskImage>& im) { return removing_.contains(im->Path); });
        next = withImages(maps(), batch);
      }
      // The maps before stay alive in `base` until after the lock is let go: freeing a million
      // references is not done under it.
      maps_.swap(next);
    }
    added.insert(added.end(), batch.begin(), batch.end());
  }
  return added;
}

std::vector<std::shared_ptr<TaskImage>> taskManager::Images() { return snapshot()->byPath; }

taskManager::ImageList taskManager::List() {
  ImageList list;
  std::unordered_set<uint64_t> running;
  std::shared_ptr<const Maps> maps;
  {
    std::lock_guard lock(mu_);
    maps = maps_;
    auto queued = waitingQueue->List();
    list.waiting = std::move(queued.waiting);
    running.insert(queued.running.begin(), queued.running.end());
  }
  list.images.reserve(maps->byPath.size());
  for (const auto& image : maps->byPath) list.images.push_back(ListedImage{.image = image});
  // A compression holds its image's lock for its whole run, seconds at times; waiting for it here
  // would hold up the client that asks, so a run or a taken lock is reported instead.
  for (auto& item : list.images) {
    std::unique_lock imageLock(item.image->Mutex(), std::defer_lock);
    if (running.contains(item.image->ID) || !imageLock.try_lock()) {
      item.busy = true;
      continue;
    }
    item.compressed = item.image->IsCompressed;
    item.compressedSize = item.image->IsCompressed ? item.image->CompressedSize : 0;
    item.lastError = item.image->LastError;
    item.originalWidth = item.image->OriginalWidth;
    item.originalHeight = item.image->OriginalHeight;
    if (item.image->IsCompressed) {
      item.score = item.image->Score;
      item.width = item.image->ResultWidth;
      item.height = item.image->ResultHeight;
    }
  }
  return list;
}

std::shared_ptr<TaskImage> taskManager::GetImage(uint64_t id) {
  std::lock_guard lock(mu_);
  return byID(maps(), id);
}

void taskManager::Compress(const std::vector<uint64_t>& ids, std::shared_ptr<const ::CompressOptions> options) {
  std::lock_guard order(orderMu_);
  std::lock_guard lock(mu_);
  ImageRefs images;
  if (ids.empty()) {
    images = maps().byID;
  } else {
    for (uint64_t id : ids) {
      if (auto image = byID(maps(), id)) images.push_back(std::move(image));
    }
  }
  // Told before the first can start, so that a client never sees an image start before it is queued.
  if (!images.empty() && OnChange) OnChange(Change::kQueued, images);
  for (const auto& image : images) {
    {
      // A compressed image keeps the options it was compressed with: its path rules must keep naming
      // the files that compression wrote. A running compression holds the image for the whole tool
      // run, and waiting for it here would hold every other call up; the options then wait beside
      // the image until its next run starts, which decides as this would have once the run ended.
      std::lock_guard state(stateMu_);
      auto it = states_.find(image.get());
      const bool running = it != states_.end() && (it->second.running || it->second.acting);
      std::unique_lock imageLock(image->Mutex(), std::defer_lock);
      if (!running && imageLock.try_lock()) {
        if (!image->IsCompressed) image->Option = options;
        if (it != states_.end()) {
          it->second.option = nullptr;
          dropIfEmpty(*image);
        }
      } else {
        states_[image.get()].option = options;
      }
    }
    waitingQueue->Append(image);
  }
}

void taskManager::Restore(const std::vector<uint64_t>& ids) {
  std::lock_guard order(orderMu_);
  ImageRefs images;
  {
    std::lock_guard lock(mu_);
    for (uint64_t id : ids) {
      if (auto image = byID(maps(), id)) images.push_back(std::move(image));
    }
  }
  // First and all at once, so that no compression of the request that has not started runs while
  // the others are restored (a restore of a compressed image copies its original back).
  ImageRefs unqueued = waitingQueue->RemoveAll(images);
  {
    std::lock_guard state(stateMu_);
    auto held = takeBackAdmissions(images);
    unqueued.insert(unqueued.end(), held.begin(), held.end());
  }
  if (!unqueued.empty() && OnChange) OnChange(Change::kUnqueued, unqueued);
  for (const auto& image : images) {
    // Without the manager lock, and never for a run: an image whose run has begun is restored by
    // its worker once the run has ended.
    if (!beginActing(*image, &RunState::restoreAfterRun)) continue;
    Acting acting{*this, *image};
    (void)restoreImage(image);
  }
}

Error taskManager::restoreImage(const std::shared_ptr<TaskImage>& image) {
  Error err = image->Restore();
  // An image that is not compressed has nothing to undo: restoring a waiting one cancels it.
  if (err.Is(errorNotCompressed)) return {};
  if (!err) {
    if (OnChange) OnChange(Change::kRestored, {image});
    return {};
  }
  // The image stays compressed, and the user must learn that the original is not back.
  Error failure = Error::New(fmt::format("{} was not restored: {}", image->Path, err.Text()));
  log::Error(fmt::format("[task] restore !!! {}", failure.Text()));
  if (OnRestoreFailed) OnRestoreFailed(image, failure);
  return failure;
}

void taskManager::Remove(const std::vector<uint64_t>& ids) {
  std::lock_guard order(orderMu_);
  ImageRefs removed, now, unqueued;
  std::shared_ptr<const Maps> before;  // freed once the lock is let go
  {
    std::lock_guard lock(mu_);
    std::lock_guard state(stateMu_);
    std::unordered_set<uint64_t> removedIDs;
    for (uint64_t id : ids) {
      auto image = byID(maps(), id);
      if (image == nullptr || !removedIDs.insert(id).second) continue;
      removed.push_back(image);
    }
    unqueued = waitingQueue->RemoveAll(removed);
    auto held = takeBackAdmissions(removed);
    unqueued.insert(unqueued.end(), held.begin(), held.end());
    for (const auto& image : removed) {
      image->removedByManager = true;
      // Until its files are dealt with, the file is this image's: an Include meanwhile must not
      // make a second image of it, whose backup and thumbnail would have the same names.
      removing_.insert(image->Path);
      RunState& st = states_[image.get()];
      st.option = nullptr;
      if (st.running) {
        // Its worker puts the original back and deletes the files once the run has ended.
        st.removeAfterRun = true;
      } else {
        st.acting = true;
        now.push_back(image);
      }
    }
    if (!removed.empty()) {
      before = withoutImages(maps(), removed);
      maps_.swap(before);
    }
  }
  if (!unqueued.empty() && OnChange) OnChange(Change::kUnqueued, unqueued);
  for (const auto& image : now) {
    Acting acting{*this, *image};
    (void)forget(image, false);
  }
}

Error taskManager::forget(const std::shared_ptr<TaskImage>& image, bool undoRun) {
  // A result the user has not seen (the run ended after the removal) is undone as by Restore; one
  // that was there when the image was removed stays, as the user has taken it.
  // When that undo fails, the backup is still the only copy of the original and stays.
  Error undo = undoRun ? restoreImage(image) : Error{};
  const bool undoFailed = static_cast<bool>(undo);
  {
    std::lock_guard imageLock(image->Mutex());
    log::Println("remove " + image->String());
    // A backup pinned by a failed undo is kept: the image file may hold a rejected result, and the
    // backup is then the only copy of the original. The backup of an accepted in-place result goes
    // with the image, as the user has taken that result.
    if (!image->backupPinned && !undoFailed) image->dropBackup();
    if (auto thumb = image->thumbnailPath(); !thumb.empty()) {
      (void)util::RemoveFile(thumb);
      image->setThumbnailPath("");
    }
  }
  {
    std::lock_guard state(stateMu_);
    removing_.erase(image->Path);
  }
  if (OnChange) OnChange(Change::kRemoved, {image});
  return undo;
}

bool taskManager::beginActing(const TaskImage& image, bool RunState::*afterRun) {
  std::lock_guard state(stateMu_);
  RunState& st = states_[&image];
  if (st.running) {
    st.*afterRun = true;
    return false;
  }
  st.acting = true;
  return true;
}

taskManager::ImageRefs taskManager::takeBackAdmissions(const ImageRefs& images) {
  ImageRefs held;
  for (const auto& image : images) {
    auto it = states_.find(image.get());
    if (it == states_.end() || !it->second.running || it->second.admission == nullptr) continue;
    // Once: the run's worker clears the mark when its admission ends.
    if (it->second.admission->stop_requested()) continue;
    it->second.admission->request_stop();
    held.push_back(image);
  }
  return held;
}

void taskManager::endActing(const TaskImage& image) {
  {
    std::lock_guard state(stateMu_);
    states_[&image].acting = false;
    dropIfEmpty(image);
  }
  stateCv_.notify_all();
}

void taskManager::dropIfEmpty(const TaskImage& image) {
  auto it = states_.find(&image);
  if (it != states_.end() && it->second.empty()) states_.erase(it);
}

std::shared_ptr<const ::CompressOptions> taskManager::takePendingOption(const TaskImage& image) {
  std::lock_guard state(stateMu_);
  auto it = states_.find(&image);
  if (it == states_.end()) return nullptr;
  auto options = std::move(it->second.option);
  dropIfEmpty(image);
  return options;
}

bool taskManager::beginRun(const std::shared_ptr<TaskImage>& image) {
  std::unique_lock state(stateMu_);
  // A Restore or Remove working on the image from its caller's thread came before this run began,
  // and it is quick (it never waits for a run): the run waits for it.
  stateCv_.wait(state, [&] {
    auto it = states_.find(image.get());
    return it == states_.end() || !it->second.acting;
  });
  // Removed while it waited for its slot: the user no longer has it in the list.
  if (image->removedByManager) return false;
  states_[image.get()].running = true;
  return true;
}

taskManager::Settled taskManager::settleRun(const std::shared_ptr<TaskImage>& image) {
  std::lock_guard state(stateMu_);
  RunState& st = states_[image.get()];
  // What is taken here is this worker's to do before the end callback; the running mark stays until
  // it is done, so that what is asked meanwhile is left to endRun.
  const Settled settled{.restored = std::exchange(st.restoreAfterRun, false), .removed = std::exchange(st.removeAfterRun, false)};
  if (!settled.restored && !settled.removed) {
    st.running = false;
    dropIfEmpty(*image);
  }
  return settled;
}

bool taskManager::endOfRun(const std::shared_ptr<TaskImage>& image, Error err, bool report) {
  const Settled settled = settleRun(image);
  // Restored or removed while it ran: the result is one no one was shown, so it is undone before
  // the end event goes out, and that event says what is on disk: a client that saw the image start
  // must not be told of a result that is no longer there.
  if (settled.removed) {
    const Error undo = forget(image, !err);
    if (!err) err = undo ? undo : ErrorRemovedDuringRun;
  } else if (settled.restored) {
    const Error undo = restoreImage(image);
    if (!err) err = undo ? undo : ErrorRestoredDuringRun;
  }
  if (report) {
    recordOutcome(*image, err);
    if (err) {
      if (OnCompressFailed) OnCompressFailed(image, err);
    } else if (OnCompressSuccess) {
      OnCompressSuccess(image);
    }
  }
  return settled.restored || settled.removed;
}

void taskManager::endRun(const std::shared_ptr<TaskImage>& image) {
  // Restores and removals asked for while the run's end was being dealt with and reported, in a
  // loop: more may come while one is done, and until the running mark goes they are left to this
  // worker.
  for (;;) {
    bool restore = false, remove = false;
    {
      std::lock_guard state(stateMu_);
      RunState& st = states_[image.get()];
      restore = std::exchange(st.restoreAfterRun, false);
      remove = std::exchange(st.removeAfterRun, false);
      if (!restore && !remove) {
        st.running = false;
        dropIfEmpty(*image);
        return;
      }
    }
    if (remove) {
      (void)forget(image, true);
    } else {
      (void)restoreImage(image);
    }
  }
}

void taskManager::recordOutcome(TaskImage& image, const Error& err) {
  if (err) {
    std::lock_guard imageLock(image.Mutex());
    image.LastError = err.Text();
    return;
  }
  // Read from the files' headers without the image lock; a restore meanwhile makes them unknown.
  std::string result, original;
  {
    std::lock_guard imageLock(image.Mutex());
    image.LastError.clear();
    result = image.CompressedImagePath();
    original = image.OriginalImagePath();
  }
  const auto resultSides = ShownSides(result);
  const auto originalSides = ShownSides(original);
  std::lock_guard imageLock(image.Mutex());
  if (!image.IsCompressed) return;
  image.ResultWidth = resultSides.first;
  image.ResultHeight = resultSides.second;
  image.OriginalWidth = originalSides.first;
  image.OriginalHeight = originalSides.second;
}

void taskManager::SetMemoryBudget(int64_t bytes) { budget_.SetLimit(bytes); }

void taskManager::Stop() {
  dispatcher_.request_stop();
  // The dispatcher may be waiting for a slot rather than for the queue; one extra slot wakes it.
  parallelChan.release();
}

void taskManager::ForeverDoCompress(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto image = waitingQueue->WaitTake(stop);
    if (image == nullptr) continue;
    parallelChan.acquire();
    if (stop.stop_requested()) {
      parallelChan.release();
      return;
    }
    reapWorkers();
    // Before the run starts, so that its Finished comes after. A Restore or Remove may have taken
    // the image back meanwhile: it does not run.
    if (!waitingQueue->Handed()) {
      parallelChan.release();
      continue;
    }
    auto& worker = workers_.emplace_back();
    worker.thread = std::jthread([this, image = std::move(image), &done = worker.done] {
      if (beginRun(image)) {
        if (doCompress(image)) endRun(image);
      } else {
        parallelChan.release();
      }
      waitingQueue->Finished(image);
      done.store(true, std::memory_order_release);
    });
  }
}

void taskManager::reapWorkers() {
  workers_.remove_if([](const Worker& w) { return w.done.load(std::memory_order_acquire); });
}

bool taskManager::doCompress(const std::shared_ptr<TaskImage>& image) {
  struct ReleaseSlot {
    std::counting_semaphore<>& slots;
    ~ReleaseSlot() { slots.release(); }
  } releaseSlot{parallelChan};

  std::shared_ptr<const ::CompressOptions> options = takePendingOption(*image);
  {
    std::lock_guard imageLock(image->Mutex());
    if (options && !image->IsCompressed) image->Option = std::move(options);
    options = image->Option;
  }

  // Its share of the memory budget, held until the run ends; waits while the running images hold
  // too much of it. A Restore or Remove meanwhile takes the run back (takeBackAdmissions), as the
  // dispatcher's stop does.
  const std::stop_token stop = dispatcher_.get_stop_token();
  auto admission = std::make_shared<std::stop_source>();
  {
    std::lock_guard state(stateMu_);
    states_[image.get()].admission = admission;
  }
  Result<MemoryBudget::Share> share = [&] {
    std::stop_callback chained(stop, [&admission] { admission->request_stop(); });
    return budget_.Admit(EstimateRunMemory(image->Path, options.get()), admission->get_token());
  }();
  // Read where takeBackAdmissions asks, so that a run it took back (and reported as such) never
  // starts, even one that got its share meanwhile: a wait that begins after the stop answers
  // whether the share fits then.
  const bool takenBack = [&] {
    std::lock_guard state(stateMu_);
    states_[image.get()].admission = nullptr;
    return admission->stop_requested();
  }();
  // Never started: the journal still has it.
  if (!share && stop.stop_requested()) return endOfRun(image, Error::New("stopped"), false);
  // Taken back before it started: like a waiting image, it gets no events. What was asked (the
  // restore, the removal) is done as at any run's end, with nothing to undo; its share goes back
  // on the way out.
  if (takenBack) return endOfRun(image, Error::New("taken back before it started"), false);

  log::Info(fmt::format("[task] compress ... {}", image->Path));
  if (OnCompressStart) OnCompressStart(image);
  if (!share) {
    log::Info(fmt::format("[task] compress !!! {} {}", image->Path, share.error().Text()));
    return endOfRun(image, share.error());
  }

  Error err;
  try {
    err = compress_(*image);
  } catch (const std::bad_alloc&) {
    // The decoders and converters answer a failed allocation themselves; this is the last stop.
    err = Error::New("not enough memory to compress the image");
  }
  if (err) {
    log::Info(fmt::format("[task] compress !!! {} {}", image->Path, err.Text()));
    return endOfRun(image, err);
  }

  std::string output;
  {
    std::lock_guard imageLock(image->Mutex());
    output = image->CompressedImagePath();
  }
  auto size = util::FileSize(output);
  if (!size) {
    log::Info(fmt::format("[task] compress !!!! {} {}", image->Path, size.error().Text()));
    return endOfRun(image, ErrorCompressFileFailed);
  }
  log::Info(fmt::format("[task] compress >>> {} {}", image->Path, *size));
  return endOfRun(image, {});
}

namespace {

bool pathLess(const std::shared_ptr<TaskImage>& a, const std::shared_ptr<TaskImage>& b) { return a->Path < b->Path; }

bool fileLess(const std::shared_ptr<TaskImage>& a, const std::shared_ptr<TaskImage>& b) {
  return std::tie(a->FileDev, a->FileIno) < std::tie(b->FileDev, b->FileIno);
}

}  // namespace

std::shared_ptr<const taskManager::Maps> taskManager::withImages(const Maps& maps, const ImageRefs& images) {
  auto next = std::make_shared<Maps>();
  // Identifiers only grow: the new ones belong at the end, unless another Include's images, made
  // later, were registered first.
  next->byID.reserve(maps.byID.size() + images.size());
  next->byID = maps.byID;
  next->byID.insert(next->byID.end(), images.begin(), images.end());
  if (!maps.byID.empty() && !images.empty() && maps.byID.back()->ID > images.front()->ID) {
    auto idLess = [](const std::shared_ptr<TaskImage>& a, const std::shared_ptr<TaskImage>& b) { return a->ID < b->ID; };
    std::inplace_merge(next->byID.begin(), next->byID.begin() + static_cast<std::ptrdiff_t>(maps.byID.size()),
                       next->byID.end(), idLess);
  }
  // Both lists are in path order: one merge, into an array of exactly the size needed.
  next->byPath.reserve(maps.byPath.size() + images.size());
  std::merge(maps.byPath.begin(), maps.byPath.end(), images.begin(), images.end(), std::back_inserter(next->byPath),
             pathLess);

  ImageRefs known;
  for (const auto& image : images) {
    if (image->FileIno != 0) known.push_back(image);
  }
  std::sort(known.begin(), known.end(), fileLess);
  next->byFile.reserve(maps.byFile.size() + known.size());
  std::merge(maps.byFile.begin(), maps.byFile.end(), known.begin(), known.end(), std::back_inserter(next->byFile),
             fileLess);
  return next;
}

std::shared_ptr<const taskManager::Maps> taskManager::withoutImages(const Maps& maps, const ImageRefs& images) {
  std::unordered_set<const TaskImage*> gone;
  for (const auto& image : images) gone.insert(image.get());
  auto next = std::make_shared<Maps>();
  auto keep = [&](const ImageRefs& from, ImageRefs& to) {
    to.reserve(from.size());
    std::copy_if(from.begin(), from.end(), std::back_inserter(to),
                 [&](const std::shared_ptr<TaskImage>& image) { return !gone.contains(image.get()); });
  };
  keep(maps.byID, next->byID);
  keep(maps.byPath, next->byPath);
  keep(maps.byFile, next->byFile);
  return next;
}

bool taskManager::has(const Maps& maps, const std::string& path) {
  auto it = std::lower_bound(maps.byPath.begin(), maps.byPath.end(), path,
                             [](const std::shared_ptr<TaskImage>& image, const std::string& p) { return image->Path < p; });
  return it != maps.byPath.end() && (*it)->Path == path;
}

bool taskManager::hasFile(const Maps& maps, uint64_t dev, uint64_t ino) {
  if (ino == 0) return false;
  auto it = std::lower_bound(maps.byFile.begin(), maps.byFile.end(), std::tie(dev, ino),
                             [](const std::shared_ptr<TaskImage>& image, const std::tuple<uint64_t&, uint64_t&>& k) {
                               return std::tie(image->FileDev, image->FileIno) < k;
                             });
  for (; it != maps.byFile.end() && (*it)->FileDev == dev && (*it)->FileIno == ino; ++it) {
    // The inode of a file that an in-place result has replaced is free for another file.
    struct stat st;
    if (::stat((*it)->Path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) return true;
  }
  return false;
}

std::shared_ptr<TaskImage> taskManager::byID(const Maps& maps, uint64_t id) {
  auto it = std::lower_bound(maps.byID.begin(), maps.byID.end(), id,
                             [](const std::shared_ptr<TaskImage>& image, uint64_t i) { return image->ID < i; });
  return it != maps.byID.end() && (*it)->ID == id ? *it : nullptr;
}

taskManager& Manager() {
  // Deliberately leaked: there is no orderly shutdown, and destroying it at exit would wait for
  // running compressions.
  static taskManager* const manager = new taskManager();
  return *manager;
}

}  // namespace quorv::task
