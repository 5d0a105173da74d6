// ImageQueue: the waiting queue of task images, first in first out, without duplicates. Records are
// compared by identity (the same TaskImage object), never by path or identifier.
//
// Thread safety: every operation takes the queue's own lock for its duration only, except indexOf,
// which is for callers that already hold it (Lock/Unlock). The lock is never held while another lock
// is taken, so it sits at the bottom of every lock order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <unordered_set>
#include <vector>

#include "app/task/task_image.h"

namespace quorv::task {

class ImageQueue {
 public:
  ImageQueue() = default;
  ImageQueue(const ImageQueue&) = delete;
  ImageQueue& operator=(const ImageQueue&) = delete;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // Adds the image at the end unless it is already waiting; wakes a waiter of WaitTake.
  void Append(std::shared_ptr<TaskImage> image);

  // Removes and returns the first image; nullptr when the queue is empty.
  [[nodiscard]] std::shared_ptr<TaskImage> Pop();

  // Like Pop, but waits for an image; for the one taker that hands images on to their runs (the
  // dispatcher). Returns nullptr only once stop has been requested. The image it returns is still
  // listed as waiting, first, until Handed() says its run has started; from then it is listed as
  // running until Finished(). So a listing never misses an image between the queue and the end of
  // its run. An image whose run has not finished is passed over, and taken once it has: one run of
  // an image at a time, so that what was asked of the image during a run (a restore, say) is done
  // before its next run starts.
  [[nodiscard]] std::shared_ptr<TaskImage> WaitTake(std::stop_token stop);
  // False when the taken image was taken off again (RemoveAll) before its run started: the run
  // does not start.
  [[nodiscard]] bool Handed();
  void Finished(const std::shared_ptr<TaskImage>& image);

  // Removes the image if it is waiting; the others keep their order.
  void Remove(const std::shared_ptr<TaskImage>& image);
  // Removes, in one step, every one of the images that is waiting, and also the one taken by
  // WaitTake and not handed on yet; returns those it removed, in the order given.
  std::vector<std::shared_ptr<TaskImage>> RemoveAll(const std::vector<std::shared_ptr<TaskImage>>& images);

  // Position from 0, or -1 when the image is not waiting.
  int IndexOf(const std::shared_ptr<TaskImage>& image);
  // The same for a caller that holds the lock.
  int indexOf(const std::shared_ptr<TaskImage>& image) const;

  int Length();

  struct Listing {
    // Identifiers of the waiting images, first to be taken first; a taken image not yet handed on
    // comes first.
    std::vector<uint64_t> waiting;
    // Identifiers of the images whose runs have started and not finished.
    std::vector<uint64_t> running;
  };
  // Both lists as of one moment.
  Listing List();

 private:
  std::shared_ptr<TaskImage> popLocked();

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<TaskImage>> list_;
  // Mirror of list_ so that Append's duplicate check does not scan the whole queue: "compress all"
  // appends every registered image in one go.
  std::unordered_set<const TaskImage*> members_;
  std::shared_ptr<TaskImage> taken_;
  std::unordered_multiset<const TaskImage*> running_;
};

// An empty queue.
std::unique_ptr<ImageQueue> NewImageQueue();

}  // namespace quorv::task
