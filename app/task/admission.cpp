// The memory budget of the compression pool and the estimate of one run's need. See admission.h.
#include "app/task/admission.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "app/util/epegbinding/jpeg_codec.h"
#include "app/util/img/format.h"

namespace quorv::task {

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

int64_t atLeastOneMiB(int64_t v) { return std::max(v, kMiB); }

}  // namespace

MemoryBudget::MemoryBudget(int64_t limitBytes) : limit_(atLeastOneMiB(limitBytes)) {}

MemoryBudget::Share& MemoryBudget::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    o.budget_ = nullptr;
  }
  return *this;
}

void MemoryBudget::Share::release() {
  if (budget_ != nullptr) budget_->giveBack(bytes_);
  budget_ = nullptr;
}

Result<MemoryBudget::Share> MemoryBudget::Admit(int64_t need, std::stop_token stop) {
  need = std::max<int64_t>(need, 0);
  std::unique_lock lock(mu_);
  if (need > limit_) {
    return Fail(Error::New(fmt::format("the image needs about {} MB of memory, more than the {} MB that compressions may use",
                                       (need + kMiB - 1) / kMiB, limit_ / kMiB)));
  }
  const uint64_t ticket = nextTicket_++;
  ++waiting_;
  const bool admitted = changed_.wait(lock, stop, [&] {
    return ticket == servedTicket_ && (inUse_ + need <= limit_ || need > limit_);
  });
  --waiting_;
  if (!admitted) {
    // The turn passes on; a later caller must not wait for one that gave up.
    if (ticket == servedTicket_) ++servedTicket_;
    else abandoned_.push_back(ticket);
    skipAbandoned();
    changed_.notify_all();
    return Fail(Error::New("stopped"));
  }
  ++servedTicket_;
  skipAbandoned();
  if (need > limit_) {  // the limit was lowered while it waited
    changed_.notify_all();
    return Fail(Error::New(fmt::format("the image needs about {} MB of memory, more than the {} MB that compressions may use",
                                       (need + kMiB - 1) / kMiB, limit_ / kMiB)));
  }
  inUse_ += need;
  changed_.notify_all();
  return Share(this, need);
}

void MemoryBudget::skipAbandoned() {
  for (auto it = std::find(abandoned_.begin(), abandoned_.end(), servedTicket_); it != abandoned_.end();
       it = std::find(abandoned_.begin(), abandoned_.end(), servedTicket_)) {
    abandoned_.erase(it);
    ++servedTicket_;
  }
}

void MemoryBudget::giveBack(int64_t bytes) {
  {
    std::lock_guard lock(mu_);
    inUse_ -= bytes;
  }
  changed_.notify_all();
}

void MemoryBudget::SetLimit(int64_t limitBytes) {
  {
    std::lock_guard lock(mu_);
    limit_ = atLeastOneMiB(limitBytes);
  }
  changed_.notify_all();
}

int64_t MemoryBudget::Limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

int64_t MemoryBudget::InUse() const {
  std::lock_guard lock(mu_);
  return inUse_;
}

int MemoryBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

int64_t DefaultMemoryBudget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  int64_t total = pages > 0 && pageSize > 0 ? int64_t{pages} * pageSize : int64_t{4} << 30;
  // A control group's limit ("max" when there is none), as a container or a systemd unit sets it.
  std::ifstream cgroup("/sys/fs/cgroup/memory.max");
  int64_t limited = 0;
  if (cgroup >> limited && limited > 0) total = std::min(total, limited);
  return std::max<int64_t>(total / 2, int64_t{1} << 30);
}

int64_t EstimateRunMemory(const std::string& path, const ::CompressOptions* options) {
  // Allocator slack, libraries, the tool's own executable and buffers.
  constexpr int64_t kFixed = 32 * kMiB;
  auto cfg = img::readDecodeConfig(path);
  if (!cfg || cfg->Width <= 0 || cfg->Height <= 0) return kFixed;
  const int64_t pixels = int64_t{cfg->Width} * cfg->Height;

  // Bytes per pixel, measured on 12-MP pictures (peak resident size): the back-end's decode for a
  // conversion (decoded RGBA, the copy without alpha, the PNG for the tool) 8; a score (both
  // pictures as RGB and the metric's planes) 14, a target score's search a trial more; the tools:
  // cjpeg 6.5, pngquant 8, cwebp 6.5, advdef 5.5, avifenc 29, cjxl 49.
  const std::string to = options != nullptr ? options->format() : std::string();
  double perPixel = 8;
  if (to == "avif") {
    perPixel += 30;
  } else if (to == "jxl") {
    perPixel += 50;
  } else {
    perPixel += 8;  // jpg, png, webp, gif
  }
  if (options != nullptr && options->targetscore() != 0) {
    perPixel += 17;
  } else if (options != nullptr && options->score()) {
    perPixel += 14;
  }
  int64_t need = kFixed + static_cast<int64_t>(perPixel * static_cast<double>(pixels));
  // A progressive JPEG is decoded through a coefficient buffer of the whole picture (up to 6 bytes
  // a pixel), by the back-end and by cjpeg alike.
  if (cfg->Format == "jpeg") {
    if (auto f = img::OpenImageFile(path)) {
      if (auto h = epegbinding::ReadJpegHeader({.file = f->get(), .bytes = {}}, false)) need += h->coefficientBytes;
    }
  }
  // The target-size search resamples to the size asked for and writes it as a PNG.
  if (options != nullptr && options->targetwidth() > 0 && options->targetheight() > 0) {
    const double target = std::min<double>(static_cast<double>(options->targetwidth()) *
                                               static_cast<double>(options->targetheight()),
                                           static_cast<double>(img::maxDecodePixels));
    need += static_cast<int64_t>(8 * target);
  }
  return need;
}

}  // namespace quorv::task
