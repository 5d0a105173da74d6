// Concurrency test of the task manager: includes, compressions, restores, removes and look-ups from
// several threads at once for a while, with a fake compression that touches the image's files and
// fields under its lock. Meant to run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "app/task/errors.h"
#include "app/task/manager.h"
#include "app/task/manager_testutil.h"

namespace quorv::task {
namespace {

using testutil::Locked;
using testutil::ScratchDir;

TEST(ManagerConcurrency, EverythingAtOnce) {
  // The manager is given this many slots, and the check at the end expects no more compressions
  // than this running at once.
  constexpr int kSlots = 2;
  constexpr auto kRunFor = std::chrono::seconds(2);
  ScratchDir dir;
  // Fifteen files in three subfolders of five, so including "in" covers all fifteen and including
  // "in/sN" covers five.
  for (int s = 0; s < 3; ++s) {
    for (int f = 0; f < 5; ++f) dir.File("in/s" + std::to_string(s) + "/" + std::to_string(f) + ".jpg");
  }
  const std::string in = util::JoinPath(dir.path(), "in");
  const std::string cache = util::JoinPath(dir.path(), "cache");
  ASSERT_TRUE(util::MkdirAll(cache).ok());
  std::vector<std::shared_ptr<const ::CompressOptions>> options;
  // Three option sets with separate output folders, the third also with the webp_lossy format, so
  // concurrent compressions mix targets.
  for (int k = 0; k < 3; ++k) {
    auto o = std::make_shared<::CompressOptions>();
    o->set_output_dir(util::JoinPath(dir.path(), "out" + std::to_string(k)));
    if (k == 2) o->set_format("webp_lossy");
    options.push_back(o);
  }

  // What the callbacks saw, per identifier; declared before the manager so that it outlives the workers.
  std::mutex mu;
  std::map<uint64_t, int> starts, ends;
  // running counts the callbacks in progress right now; maxRunning keeps the highest count any
  // callback observed.
  std::atomic<int> running{0}, maxRunning{0};
  std::atomic<int> problems{0};

  auto m = std::make_unique<taskManager>(
      Locked([&](TaskImage& im) -> Error {
        int now = ++running;
        // Raises maxRunning to now unless it already holds a value at least as high; a failed
        // compare_exchange_weak reloads seen, so with seen 1 and now 2 it stores 2, while with
        // seen 2 and now 1 it exits at once.
        for (int seen = maxRunning.load(); now > seen && !maxRunning.compare_exchange_weak(seen, now);) {
        }
        // The destructor decrements running on every return path, including the early error
        // returns below.
        struct Leave {
          std::atomic<int>& r;
          ~Leave() { --r; }
        } leave{running};
        if (im.IsCompressed) return errorAlreadyCompressed;
        // Run length varies with the ID so runs overlap unevenly: ID 10 sleeps 200 + 3 * 100 = 500
        // microseconds.
        std::this_thread::sleep_for(std::chrono::microseconds(200 + im.ID % 7 * 100));
        auto backup = util::JoinPath(cache, std::to_string(im.ID));
        if (auto err = util::WriteFile(backup, "orig")) return err;
        im.backupPath = backup;
        // IDs divisible by five fail after their backup is written and backupPath is set, so
        // failed records still carry a backup for concurrent restores to meet.
        if (im.ID % 5 == 0) return errorFormatNotSupported;
        auto out = im.OutputPath();
        if (auto err = util::MkdirAll(util::DirPath(out))) return err;
        if (auto err = util::WriteFile(out, "x")) return err;
        im.IsCompressed = true;
        im.CompressedSize = 1;
        return Error();
      }),
      kSlots);
  m->OnCompressStart = [&](const std::shared_ptr<TaskImage>& im) {
    std::lock_guard l(mu);
    ++starts[im->ID];
  };
  auto end = [&](const std::shared_ptr<TaskImage>& im) {
    std::lock_guard l(mu);
    // An ID that has more ends than starts counts as a problem; both maps are read under the same
    // mutex.
    if (++ends[im->ID] > starts[im->ID]) ++problems;
  };
  m->OnCompressSuccess = end;
  m->OnCompressFailed = [&](const std::shared_ptr<TaskImage>& im, const Error&) { end(im); };

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Each thread owns a generator seeded with its own number, so its choices repeat from run to run
  // even though the interleaving does not.
  auto spawn = [&](int seed, std::function<void(std::mt19937&)> step) {
    threads.emplace_back([&, seed, step = std::move(step)] {
      std::mt19937 rng(seed);
      while (!stop.load()) step(rng);
    });
  };
  // Keeps each current image with a chance of about one in three; the result may be empty.
  auto someIds = [&](std::mt19937& rng) {
    auto images = m->Images();
    std::vector<uint64_t> ids;
    for (const auto& im : images) {
      if (rng() % 3 == 0) ids.push_back(im->ID);
    }
    return ids;
  };

  spawn(1, [&](std::mt19937& rng) {
    // One time in four the whole "in" folder, otherwise one random subfolder.
    std::string path = rng() % 4 == 0 ? in : util::JoinPath(in, "s" + std::to_string(rng() % 3));
    if (rng() % 2 == 0) {
      m->Include(nullptr, {path});
      return;
    }
    size_t names = 0;
    // The same path twice in one call, with a name sink that counts.
    m->Include([&names](const std::string&) { ++names; }, {path, path});
  });
  // A second inclusion of the same folders at the same time: each file still gets one record.
  spawn(7, [&](std::mt19937& rng) { m->Include(nullptr, {rng() % 2 ? in : util::JoinPath(in, "s0")}); });
  for (int seed : {2, 3}) {
    spawn(seed, [&](std::mt19937& rng) {
      // One step in ten passes an empty list instead of chosen IDs.
      auto ids = rng() % 10 == 0 ? std::vector<uint64_t>{} : someIds(rng);
      m->Compress(ids, options[rng() % options.size()]);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  }
  spawn(4, [&](std::mt19937& rng) {
    m->Restore(someIds(rng));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  });
  spawn(5, [&](std::mt19937& rng) {
    auto ids = someIds(rng);
    // At most one image is removed per step.
    if (!ids.empty()) m->Remove({ids.front()});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  spawn(6, [&](std::mt19937& rng) {
    auto images = m->Images();
    // Images must come back strictly sorted by Path, so a duplicate path counts as a problem too.
    for (size_t i = 1; i < images.size(); ++i) {
      if (!(images[i - 1]->Path < images[i]->Path)) ++problems;
    }
    for (const auto& im : images) {
      auto found = m->GetImage(im->ID);
      // It may have been removed in between, but never replaced by another record.
      if (found != nullptr && found != im) ++problems;
    }
  });

  std::this_thread::sleep_for(kRunFor);
  stop = true;
  for (auto& t : threads) t.join();
  // The manager is destroyed before the maps are checked, so every callback has finished writing
  // to them.
  m.reset();  // waits for the running workers

  std::lock_guard l(mu);
  EXPECT_EQ(problems.load(), 0);
  EXPECT_LE(maxRunning.load(), kSlots);
  EXPECT_FALSE(starts.empty());
  // Equal maps mean each started run reported exactly one end.
  EXPECT_EQ(starts, ends);
}

}  // namespace
}  // namespace quorv::task
