// The task manager's waiting queue.
#include "app/task/image_queue.h"

#include <algorithm>

namespace quorv::task {

void ImageQueue::Append(std::shared_ptr<TaskImage> image) {
  {
    std::lock_guard lock(mu_);
    // members_ mirrors list_, so a failed insert means the image is already waiting and the call
    // returns without queueing it twice or waking anyone.
    if (!members_.insert(image.get()).second) return;
    list_.push_back(std::move(image));
  }
  // The notify comes after the lock is released, so the woken taker does not block straight away
  // on mu_.
  cv_.notify_one();
}

std::shared_ptr<TaskImage> ImageQueue::popLocked() {
  if (list_.empty()) return nullptr;
  auto image = std::move(list_.front());
  list_.pop_front();
  members_.erase(image.get());
  return image;
}

std::shared_ptr<TaskImage> ImageQueue::Pop() {
  std::lock_guard lock(mu_);
  return popLocked();
}

std::shared_ptr<TaskImage> ImageQueue::WaitTake(std::stop_token stop) {
  std::unique_lock lock(mu_);
  auto next = list_.end();
  // The running images are at most the pool's size, and seldom at the front.
  auto ready = [&] {
    next = std::find_if(list_.begin(), list_.end(), [&](const auto& image) { return !running_.contains(image.get()); });
    return next != list_.end();
  };
  // The predicate runs under the lock and leaves next at the first waiting image that is not
  // running. The wait returns false only when stop is requested with no such image.
  if (!cv_.wait(lock, stop, ready)) return nullptr;
  // The image is held in taken_, not returned bare, so List keeps showing it as waiting until
  // Handed moves it into running_.
  taken_ = std::move(*next);
  list_.erase(next);
  members_.erase(taken_.get());
  return taken_;
}

bool ImageQueue::Handed() {
  std::lock_guard lock(mu_);
  if (!taken_) return false;
  // running_ is a multiset, so each Handed adds one entry and each Finished removes one.
  running_.insert(taken_.get());
  taken_ = nullptr;
  return true;
}

void ImageQueue::Finished(const std::shared_ptr<TaskImage>& image) {
  {
    std::lock_guard lock(mu_);
    // Erasing through the iterator removes a single entry; erase by key would remove every entry
    // for the image.
    if (auto it = running_.find(image.get()); it != running_.end()) running_.erase(it);
  }
  // The image may be waiting again, passed over while it ran.
  cv_.notify_one();
}

void ImageQueue::Remove(const std::shared_ptr<TaskImage>& image) {
  std::lock_guard lock(mu_);
  if (members_.erase(image.get()) == 0) return;
  // members_ held the image, so it is in list_ and find does not return end.
  list_.erase(std::find(list_.begin(), list_.end(), image));
}

std::vector<std::shared_ptr<TaskImage>> ImageQueue::RemoveAll(const std::vector<std::shared_ptr<TaskImage>>& images) {
  std::vector<std::shared_ptr<TaskImage>> removed;
  std::lock_guard lock(mu_);
  std::unordered_set<const TaskImage*> gone;
  for (const auto& image : images) {
    // taken_ is compared as a shared_ptr, so a match means the same object; clearing it makes the
    // pending Handed return false.
    if (taken_ == image) {
      taken_ = nullptr;
      removed.push_back(image);
    } else if (members_.erase(image.get()) != 0) {
      gone.insert(image.get());
      removed.push_back(image);
    }
  }
  // One pass over the queue, however many are removed.
  if (!gone.empty()) std::erase_if(list_, [&](const auto& image) { return gone.contains(image.get()); });
  return removed;
}

int ImageQueue::IndexOf(const std::shared_ptr<TaskImage>& image) {
  std::lock_guard lock(mu_);
  return indexOf(image);
}

int ImageQueue::indexOf(const std::shared_ptr<TaskImage>& image) const {
  auto it = std::find(list_.begin(), list_.end(), image);
  // For the queue [A, B, C], B gives 1 and an image not in it gives -1.
  return it == list_.end() ? -1 : static_cast<int>(it - list_.begin());
}

int ImageQueue::Length() {
  std::lock_guard lock(mu_);
  return static_cast<int>(list_.size());
}

ImageQueue::Listing ImageQueue::List() {
  std::lock_guard lock(mu_);
  Listing l;
  l.waiting.reserve(list_.size() + 1);
  // This extra entry is why the reserve above adds 1.
  if (taken_) l.waiting.push_back(taken_->ID);
  for (const auto& image : list_) l.waiting.push_back(image->ID);
  for (const TaskImage* image : running_) l.running.push_back(image->ID);
  return l;
}

std::unique_ptr<ImageQueue> NewImageQueue() { return std::make_unique<ImageQueue>(); }

}  // namespace quorv::task
