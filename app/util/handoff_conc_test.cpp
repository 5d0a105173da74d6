#include "app/util/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quorv::util {
namespace {

TEST(Handoff, SendWaitsForReceiverAndOrderIsKept) {
  Handoff<int> h;
  std::atomic<int> sentCount{0};
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(h.Send(i));
      sentCount.fetch_add(1);
    }
    h.Close();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Nothing received yet, so the first send cannot have completed.
  EXPECT_EQ(sentCount.load(), 0);
  std::vector<int> got;
  while (auto v = h.Receive()) got.push_back(*v);
  sender.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(Handoff, CloseReleasesPendingSenderAndReceivers) {
  Handoff<int> h;
  std::thread sender([&] { EXPECT_FALSE(h.Send(1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  h.Close();
  sender.join();
  EXPECT_FALSE(h.Receive().has_value());
  EXPECT_FALSE(h.Send(2));
}

TEST(Handoff, ManySendersOneReceiver) {
  Handoff<int> h;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 250; ++i) h.Send(1);
    });
  std::thread closer([&] {
    for (auto& t : ts) t.join();
    h.Close();
  });
  int sum = 0;
  while (auto v = h.Receive()) sum += *v;
  closer.join();
  EXPECT_EQ(sum, 1000);
}

}  // namespace
}  // namespace quorv::util
