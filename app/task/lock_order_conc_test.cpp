// The lock order across the task package with the real pipeline and the real tools: includes,
// compressions (in place, into a folder, to WebP), restores, removes, stored-thumbnail requests
// and the image route's reads of an image's flag and paths, all at once for a while. Meant to run
// under ThreadSanitizer; a deadlock is reported by a watchdog instead of hanging the suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "app/settings.h"
#include "app/task/manager.h"
#include "app/task/manager_testutil.h"
#include "app/util/img/fake_tool_testutil.h"
#include "app/util/img/testimages.h"

namespace quorv::task {
namespace {

namespace ti = img::testimages;
using namespace std::chrono_literals;

// Waits for `work` to finish; a hang means a deadlock, which cannot be unwound, so the process
// ends with a message instead of leaving the suite to its global time-out.
void FinishWithin(std::chrono::seconds limit, const char* what, std::function<void()> work) {
  auto done = std::async(std::launch::async, std::move(work));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %s did not finish within %lld s\n", what, static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::abort();
  }
  done.get();
}

TEST(LockOrderConcurrency, PipelineThumbnailsAndManagerTogether) {
  constexpr auto kRunFor = 2s;
  const std::string tools = quorv::testutil::RealToolsDir();
  if (tools.empty()) return;
  quorv::testutil::ScopedBinDir bin(tools);
  testutil::ScratchDir dir;
  app::CacheDir = util::JoinPath(dir.path(), "cache");

  const std::string in = util::JoinPath(dir.path(), "in");
  for (int s = 0; s < 2; ++s) {
    const std::string sub = "in/s" + std::to_string(s) + "/";
    for (int k = 0; k < 2; ++k) {
      const uint8_t v = static_cast<uint8_t>(40 * s + 90 * k);
      auto gradient = ti::Fill(48, 36, 3, [v](int x, int y) {
        return ti::RGB{static_cast<uint8_t>(x * 5 + v), static_cast<uint8_t>(y * 7), static_cast<uint8_t>(v)};
      });
      dir.File(sub + "j" + std::to_string(k) + ".jpg", ti::JPEG(gradient, 95));
      dir.File(sub + "p" + std::to_string(k) + ".png", ti::PNG(gradient));
    }
    dir.File(sub + "g.gif", ti::GIF(16, 16, {{0, 0, 0}, {250, 10, 10}}, {ti::Frame(0, 0, 16, 16, 1)}));
  }
  std::vector<std::shared_ptr<const ::CompressOptions>> options;
  for (int k = 0; k < 3; ++k) {
    auto o = std::make_shared<::CompressOptions>();
    if (k == 1) o->set_output_dir(util::JoinPath(dir.path(), "out"));
    if (k == 2) o->set_format("webp_lossless");
    options.push_back(o);
  }

  std::mutex mu;
  std::map<uint64_t, int> starts, ends;
  std::atomic<int> thumbnails{0}, reads{0};

  auto m = std::make_unique<taskManager>([](TaskImage& im) { return im.Compress(); }, 2);
  m->OnCompressStart = [&](const std::shared_ptr<TaskImage>& im) {
    std::lock_guard l(mu);
    ++starts[im->ID];
  };
  // Like the service front's: the size is read under the image's lock, with no other lock held.
  m->OnCompressSuccess = [&](const std::shared_ptr<TaskImage>& im) {
    std::scoped_lock imageLock(im->Mutex());
    std::lock_guard l(mu);
    ++ends[im->ID];
  };
  m->OnCompressFailed = [&](const std::shared_ptr<TaskImage>& im, const Error&) {
    std::lock_guard l(mu);
    ++ends[im->ID];
  };

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto spawn = [&](int seed, std::function<void(std::mt19937&)> step) {
    threads.emplace_back([&, seed, step = std::move(step)] {
      std::mt19937 rng(seed);
      while (!stop.load()) step(rng);
    });
  };
  auto anyImage = [&](std::mt19937& rng) -> std::shared_ptr<TaskImage> {
    auto all = m->Images();
    if (all.empty()) return nullptr;
    // Through the identifier lookup, as a request does.
    return m->GetImage(all[rng() % all.size()]->ID);
  };

  // Include, with a name collector as the Include handler has: a lock of its own, taken on the
  // walking thread.
  spawn(1, [&](std::mt19937& rng) {
    std::mutex progress;
    std::string latest;
    m->Include(
        [&](const std::string& name) {
          std::scoped_lock lock(progress);
          latest = name;
        },
        {rng() % 2 ? in : util::JoinPath(in, "s" + std::to_string(rng() % 2))});
    std::this_thread::sleep_for(5ms);
  });
  spawn(2, [&](std::mt19937& rng) {
    auto im = anyImage(rng);
    m->Compress(rng() % 4 == 0 || im == nullptr ? std::vector<uint64_t>{} : std::vector<uint64_t>{im->ID},
                options[rng() % options.size()]);
    std::this_thread::sleep_for(20ms);
  });
  spawn(3, [&](std::mt19937& rng) {
    if (auto im = anyImage(rng)) m->Restore({im->ID});
    std::this_thread::sleep_for(15ms);
  });
  spawn(4, [&](std::mt19937& rng) {
    if (auto im = anyImage(rng)) m->Remove({im->ID});
    std::this_thread::sleep_for(60ms);
  });
  for (int seed : {5, 6}) {
    spawn(seed, [&](std::mt19937& rng) {
      auto im = anyImage(rng);
      if (im == nullptr) return std::this_thread::sleep_for(1ms);
      if (im->ThumbnailImagePath()) ++thumbnails;
    });
  }
  // The image route: flag and paths under the image's lock, the file read after it is released.
  spawn(7, [&](std::mt19937& rng) {
    auto im = anyImage(rng);
    if (im == nullptr) return std::this_thread::sleep_for(1ms);
    std::string path;
    {
      std::scoped_lock imageLock(im->Mutex());
      path = rng() % 2 && im->IsCompressed ? im->CompressedImagePath() : im->OriginalImagePath();
    }
    (void)util::ReadFile(path);
    ++reads;
  });

  std::this_thread::sleep_for(kRunFor);
  stop = true;
  FinishWithin(120s, "the request threads", [&] {
    for (auto& t : threads) t.join();
  });
  FinishWithin(300s, "the manager's running workers", [&] { m.reset(); });
  app::CacheDir.clear();

  std::lock_guard l(mu);
  EXPECT_FALSE(starts.empty()) << "no compression ran";
  EXPECT_EQ(starts, ends) << "every run ends with exactly one callback";
  EXPECT_GT(thumbnails.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace quorv::task
