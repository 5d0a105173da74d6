#include "app/util/handoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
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

// Once a send to a waiting receiver has returned true, closing right after must not take the
// value away from that receiver.
TEST(Handoff, ValueForWaitingReceiverSurvivesClose) {
  for (int round = 0; round < 20; ++round) {
    Handoff<int> h;
    std::optional<int> got;
    std::thread receiver([&] { got = h.Receive(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the receiver is waiting by now
    ASSERT_TRUE(h.Send(round));
    h.Close();
    receiver.join();
    ASSERT_TRUE(got.has_value()) << "round " << round;
    EXPECT_EQ(*got, round);
  }
}

// Whatever interleaving of senders, receivers and a close: every send that returned true is
// received exactly once, and nothing else is.
TEST(Handoff, EverySuccessfulSendIsReceivedOnceAcrossClose) {
  for (int round = 0; round < 10; ++round) {
    Handoff<int> h;
    std::mutex mu;
    std::vector<int> delivered, received;
    std::atomic<int> receivedCount{0};
    std::vector<std::thread> senders, receivers;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0;; ++i) {
          const int v = s * 1000000 + i;
          if (!h.Send(v)) return;
          std::scoped_lock lock(mu);
          delivered.push_back(v);
        }
      });
    }
    for (int r = 0; r < 3; ++r) {
      receivers.emplace_back([&] {
        while (auto v = h.Receive()) {
          receivedCount.fetch_add(1);
          std::scoped_lock lock(mu);
          received.push_back(*v);
        }
      });
    }
    while (receivedCount.load() < 200 + round * 50) std::this_thread::yield();
    h.Close();
    for (auto& t : senders) t.join();
    for (auto& t : receivers) t.join();
    std::sort(delivered.begin(), delivered.end());
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, delivered) << "round " << round;
  }
}

}  // namespace
}  // namespace quorv::util
