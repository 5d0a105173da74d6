// The gRPC server's own threads under bursts of unary calls: once a burst has brought up enough
// threads, later bursts of the same width run on them instead of starting and ending a thread for
// nearly every call.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/web/rpcpb/rpc.grpc.pb.h"
#include "app/web/server.h"

namespace quorv::web {
namespace {

std::set<int> ThreadIds() {
  std::set<int> ids;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return ids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
  }
  ::closedir(d);
  return ids;
}

TEST(RpcThreads, BurstsOfUnaryCallsReuseServerThreads) {
  constexpr int kClients = 8;
  constexpr int kCallsPerClient = 150;
  Front front(false);
  auto stub = ::ServiceGrpc::NewStub(front.Channel());

  // The clients' threads live for the whole test, so that only the server's threads can be new.
  std::barrier sync(kClients + 1);
  std::atomic<int> failures{0};
  std::vector<std::jthread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int burst = 0; burst < 3; ++burst) {
        sync.arrive_and_wait();
        for (int i = 0; i < kCallsPerClient; ++i) {
          grpc::ClientContext ctx;
          ::IdsRequest req;
          req.add_ids(900000001);  // no such image
          ::SuccessResponse res;
          if (!stub->Restore(&ctx, req, &res).ok()) failures.fetch_add(1);
        }
        sync.arrive_and_wait();
      }
    });
  }

  for (int warmUp = 0; warmUp < 2; ++warmUp) {  // the server starts what it needs
    sync.arrive_and_wait();
    sync.arrive_and_wait();
  }
  const std::set<int> before = ThreadIds();

  // Last burst, watched: a thread that starts and ends within it is caught by frequent looks.
  std::atomic<bool> done{false};
  std::set<int> started;
  std::jthread watcher([&] {
    while (!done.load()) {
      for (int id : ThreadIds()) {
        if (!before.contains(id)) started.insert(id);
      }
    }
  });
  sync.arrive_and_wait();
  sync.arrive_and_wait();
  done = true;
  watcher.join();

  EXPECT_EQ(failures.load(), 0);
  // A few threads of gRPC's own (timers, an executor) may come and go; not one per call or two.
  EXPECT_LT(started.size(), 8u) << started.size() << " threads started during "
                                << kClients * kCallsPerClient << " calls";
}

}  // namespace
}  // namespace quorv::web
