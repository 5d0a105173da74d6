// Stopping a batch: a Restore of many waiting images takes all of them off the queue before it
// acts on any, so that the dispatcher starts none of them while the request is under way, even
// when restoring one of the request's images takes its time. A fake compression holds the first
// runs until the test opens its gate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/task/manager.h"
#include "app/task/manager_testutil.h"

namespace quorv::task {
namespace {

using testutil::Events;
using testutil::Gate;
using testutil::IDs;
using testutil::kPatience;
using testutil::Locked;
using testutil::ScratchDir;

// Waits until nothing waits and nothing runs.
bool WaitIdle(taskManager& m) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    auto list = m.List();
    bool busy = !list.waiting.empty();
    for (const auto& item : list.images) busy = busy || item.busy;
    if (!busy) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(ManagerStop, RestoreOfABatchTakesEveryWaitingImageOffBeforeActingOnAny) {
  constexpr int kBatch = 100;
  ScratchDir dir;
  Events events;
  Gate release;
  std::atomic<int> runs{0};
  // Two slots: the first two runs hold them until the gate opens; every later run ends at once.
  taskManager m(Locked([&](TaskImage&) -> Error {
                  if (runs.fetch_add(1) < 2) release.Wait();
                  return Error::New("fake tool failed");
                }),
                2);
  events.Install(m);

  dir.File("a/slow.jpg");
  for (int i = 0; i < kBatch; ++i) dir.File("b/" + std::to_string(1000 + i) + ".jpg");
  auto slow = m.Include(nullptr, {dir.path() + "/a"});
  auto batch = m.Include(nullptr, {dir.path() + "/b"});
  ASSERT_EQ(slow.size(), 1u);
  ASSERT_EQ(batch.size(), static_cast<size_t>(kBatch));

  // An image whose restore fails (its backup is gone), so that the request's first restore ends
  // with a callback on the Restore's own thread.
  {
    std::lock_guard l(slow[0]->Mutex());
    slow[0]->Option = std::make_shared<::CompressOptions>();
    slow[0]->IsCompressed = true;
    slow[0]->CompressedSize = 1;
    slow[0]->backupPath = dir.path() + "/gone.jpg";
  }

  const auto batchIDs = IDs(batch);
  m.Compress(batchIDs, std::make_shared<::CompressOptions>());
  // The first two runs hold both slots.
  ASSERT_TRUE(events.WaitStarted(batch[0]->ID));
  ASSERT_TRUE(events.WaitStarted(batch[1]->ID));

  // While the request's first image is being dealt with, both held runs end and their slots come
  // free: any image of the request still queued then would be started.
  std::atomic<bool> failedOnce{false};
  std::vector<size_t> unqueuedBeforeRestore;  // sizes of the kUnqueued changes before the first restore
  m.OnChange = [&](taskManager::Change c, const std::vector<std::shared_ptr<TaskImage>>& images) {
    if (c == taskManager::Change::kUnqueued && !failedOnce.load()) unqueuedBeforeRestore.push_back(images.size());
  };
  m.OnRestoreFailed = [&](const std::shared_ptr<TaskImage>&, const Error&) {
    if (failedOnce.exchange(true)) return;
    release.Open();
    EXPECT_TRUE(events.WaitRunEnded(batch[0]->ID));
    EXPECT_TRUE(events.WaitRunEnded(batch[1]->ID));
  };
  std::vector<uint64_t> request{slow[0]->ID};
  request.insert(request.end(), batchIDs.begin(), batchIDs.end());
  m.Restore(request);
  ASSERT_TRUE(failedOnce.load());
  ASSERT_TRUE(WaitIdle(m));

  // One change for the whole request, before its first image was acted on: the 98 that had not
  // begun.
  EXPECT_EQ(unqueuedBeforeRestore, std::vector<size_t>{kBatch - 2});
  // Only the two runs that had begun ran; the other 98 got no events and stay uncompressed.
  EXPECT_EQ(runs.load(), 2);
  std::set<std::string> started;
  for (const auto& e : events.All()) {
    if (e.starts_with("start ")) started.insert(e);
  }
  EXPECT_EQ(started, (std::set<std::string>{"start " + std::to_string(batch[0]->ID), "start " + std::to_string(batch[1]->ID)}));
  for (const auto& image : batch) {
    std::lock_guard l(image->Mutex());
    EXPECT_FALSE(image->IsCompressed);
  }
}

}  // namespace
}  // namespace quorv::task
