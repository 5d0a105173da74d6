// Concurrency of the journal's registry and of the gate of runs: records written and dropped by
// several threads while Include-like readers ask about names, and a stop that closes the gate while
// runs come and go, then waits for the last of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/task/journal.h"
#include "app/task/run_gate.h"
#include "app/task/uuid.h"
#include "app/util/img/fake_tool_testutil.h"

namespace quorv::task {
namespace {

TEST(JournalConc, RecordsComeAndGoWhileReadersAsk) {
  testutil::TempDir dir;
  const std::string journal = dir.Join("journal");
  constexpr int kWriters = 3, kRecords = 40;
  std::atomic<bool> done{false};
  std::atomic<int> wrongAnswers{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRecords; i++) {
        JournalRecord r;
        r.id = NewUUID();
        r.imagePath = dir.Join("x.jpg");
        r.tempInput = dir.Join(r.id + ".jpg");
        auto entry = WriteJournal(r, journal);
        ASSERT_TRUE(entry) << entry.error().Text();
        if (!IsRunTemporary(r.tempInput)) wrongAnswers++;
        entry->Drop();
        if (IsRunTemporary(r.tempInput)) wrongAnswers++;
      }
    });
  }
  threads.emplace_back([&] {
    const std::string stranger = dir.Join(NewUUID() + ".jpg");
    while (!done) {
      if (IsRunTemporary(stranger)) wrongAnswers++;
    }
  });
  for (int w = 0; w < kWriters; w++) threads[w].join();
  done = true;
  threads.back().join();
  EXPECT_EQ(wrongAnswers, 0);
}

TEST(RunGateConc, StopWaitsForTheRunsInAndRefusesLaterOnes) {
  std::atomic<int> inside{0}, refused{0};
  std::atomic<bool> closed{false};
  std::vector<std::thread> runs;
  for (int t = 0; t < 4; t++) {
    runs.emplace_back([&] {
      while (!closed) {
        auto pass = EnterRun();
        if (!pass) {
          refused++;
          return;
        }
        inside++;
        std::this_thread::yield();
        inside--;
      }
    });
  }
  CloseRuns();
  closed = true;
  EXPECT_TRUE(WaitRuns(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(inside, 0);
  EXPECT_FALSE(EnterRun());
  for (auto& t : runs) t.join();
  ReopenRunsForTest();
  EXPECT_TRUE(EnterRun());
}

}  // namespace
}  // namespace quorv::task
