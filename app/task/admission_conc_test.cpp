// The memory budget of the compression pool: a run that does not fit waits for the running ones,
// in the order they came; one that can never fit fails at once; the manager holds a run's share
// for the whole run.
#include "app/task/admission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/task/manager_testutil.h"
#include "app/util/img/testimages.h"

namespace quorv::task {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::kPatience;

constexpr int64_t kMiB = int64_t{1} << 20;

// Waits until cond holds; false on running out of patience.
template <class F>
bool eventually(F&& cond) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Callers of Admit on threads of their own, recording the order in which they got their share.
class Callers {
 public:
  explicit Callers(MemoryBudget& b) : budget_(b) {}
  ~Callers() {
    for (auto& t : threads_) t.join();
  }
  void Start(const std::string& name, int64_t need, std::stop_token stop = {}) {
    threads_.emplace_back([this, name, need, stop] {
      auto share = budget_.Admit(need, stop);
      std::lock_guard l(mu_);
      order_.push_back(share ? name : name + ": " + share.error().Text());
      if (share) shares_.push_back(std::move(*share));
    });
  }
  std::vector<std::string> Order() {
    std::lock_guard l(mu_);
    return order_;
  }
  void ReleaseAll() {
    std::lock_guard l(mu_);
    shares_.clear();
  }

 private:
  MemoryBudget& budget_;
  std::mutex mu_;
  std::vector<std::string> order_;
  std::vector<MemoryBudget::Share> shares_;
  std::vector<std::thread> threads_;
};

TEST(MemoryBudget, WaitersGoInTheirOrderOnceEnoughIsGivenBack) {
  MemoryBudget budget(100 * kMiB);
  auto first = budget.Admit(50 * kMiB, {});
  ASSERT_TRUE(first);
  {
    Callers callers(budget);
    callers.Start("b", 60 * kMiB);
    ASSERT_TRUE(eventually([&] { return budget.Waiting() == 1; }));
    // c would fit beside the first share, but b came before it.
    callers.Start("c", 45 * kMiB);
    ASSERT_TRUE(eventually([&] { return budget.Waiting() == 2; }));
    EXPECT_THAT(callers.Order(), ElementsAre());
    EXPECT_EQ(budget.InUse(), 50 * kMiB);

    *first = MemoryBudget::Share();  // the first run ends: b fits, c does not fit beside b
    ASSERT_TRUE(eventually([&] { return callers.Order().size() == 1 && budget.Waiting() == 1; }));
    EXPECT_THAT(callers.Order(), ElementsAre("b"));
    EXPECT_EQ(budget.InUse(), 60 * kMiB);

    callers.ReleaseAll();  // b ends
    ASSERT_TRUE(eventually([&] { return callers.Order().size() == 2; }));
    EXPECT_THAT(callers.Order(), ElementsAre("b", "c"));
    EXPECT_EQ(budget.InUse(), 45 * kMiB);
    callers.ReleaseAll();
  }
  EXPECT_EQ(budget.InUse(), 0);
}

TEST(MemoryBudget, ANeedPastTheBudgetFailsAtOnceAndOneWithinItIsNeverRefused) {
  MemoryBudget budget(100 * kMiB);
  auto tooMuch = budget.Admit(150 * kMiB, {});
  ASSERT_FALSE(tooMuch);
  EXPECT_EQ(tooMuch.error().Text(), "the image needs about 150 MB of memory, more than the 100 MB that compressions may use");
  auto all = budget.Admit(100 * kMiB, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(budget.InUse(), 100 * kMiB);
}

TEST(MemoryBudget, ACallerThatStopsWaitingDoesNotHoldUpTheNext) {
  MemoryBudget budget(100 * kMiB);
  auto first = budget.Admit(60 * kMiB, {});
  ASSERT_TRUE(first);
  std::stop_source stopB;
  {
    Callers callers(budget);
    callers.Start("b", 60 * kMiB, stopB.get_token());
    ASSERT_TRUE(eventually([&] { return budget.Waiting() == 1; }));
    callers.Start("c", 60 * kMiB);
    ASSERT_TRUE(eventually([&] { return budget.Waiting() == 2; }));
    stopB.request_stop();
    ASSERT_TRUE(eventually([&] { return callers.Order().size() == 1; }));
    *first = MemoryBudget::Share();
    ASSERT_TRUE(eventually([&] { return callers.Order().size() == 2; }));
    EXPECT_THAT(callers.Order(), ElementsAre("b: stopped", "c"));
    callers.ReleaseAll();
  }
}

// Header-only PNGs: their size is all the estimate reads.
class ManagerBudgetTest : public ::testing::Test {
 protected:
  std::string Picture(const std::string& name, uint32_t side) {
    return dir.File(name, img::testimages::PNGHeaderOnly(side, side));
  }
  testutil::ScratchDir dir;
  testutil::Events events;
};

TEST_F(ManagerBudgetTest, ARunThatCanNeverFitFailsWithoutStarting) {
  std::atomic<int> runs{0};
  taskManager m(testutil::Locked([&](TaskImage&) {
                  ++runs;
                  return Error();
                }),
                2);
  events.Install(m);
  m.SetMemoryBudget(64 * kMiB);
  const std::string big = Picture("big.png", 10000);
  auto added = m.Include({}, {big});
  ASSERT_EQ(added.size(), 1u);
  m.Compress(testutil::IDs(added), nullptr);
  ASSERT_TRUE(events.WaitEnded(1));
  const std::string id = std::to_string(added[0]->ID);
  ASSERT_THAT(events.All(), ElementsAre("start " + id, HasSubstr("fail " + id + " the image needs about")));
  EXPECT_THAT(events.All()[1], HasSubstr("MB of memory, more than the 64 MB that compressions may use"));
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(ManagerBudgetTest, TwoRunsThatDoNotFitTogetherRunOneAfterTheOther) {
  testutil::Gate gate;
  std::atomic<int> running{0}, most{0};
  taskManager m(testutil::Locked([&](TaskImage&) {
                  most = std::max(most.load(), ++running);
                  const bool opened = gate.Wait();
                  --running;
                  return Error::New(opened ? "ran" : "the gate never opened");
                }),
                2);
  events.Install(m);
  const std::string a = Picture("a.png", 2000), b = Picture("b.png", 2000);
  const int64_t need = EstimateRunMemory(a, nullptr);
  m.SetMemoryBudget(need + need / 2);
  auto added = m.Include({}, {a, b});
  ASSERT_EQ(added.size(), 2u);
  m.Compress(testutil::IDs(added), nullptr);
  // The second waits for memory while the first holds its share, though a pool slot is free.
  ASSERT_TRUE(eventually([&] { return m.Budget().Waiting() == 1 && events.All().size() == 1; }));
  EXPECT_EQ(m.Budget().InUse(), need);
  gate.Open();
  ASSERT_TRUE(events.WaitEnded(2));
  EXPECT_EQ(most.load(), 1);
  // The two workers reach the budget in either order; the second starts once the first has ended.
  std::string first = std::to_string(added[0]->ID), second = std::to_string(added[1]->ID);
  if (!events.All().empty() && events.All()[0] != "start " + first) std::swap(first, second);
  EXPECT_THAT(events.All(), ElementsAre("start " + first, "fail " + first + " ran", "start " + second, "fail " + second + " ran"));
  EXPECT_TRUE(eventually([&] { return m.Budget().InUse() == 0; }));
}

}  // namespace
}  // namespace quorv::task
