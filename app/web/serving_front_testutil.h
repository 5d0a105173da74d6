// A whole service front bound to a free loopback port and serving on a thread of its own, for tests
// that talk to it over real HTTP. Stopped and joined when destroyed.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "app/web/server.h"

namespace quorv::web {

class ServingFront {
 public:
  explicit ServingFront(ServeLimits limits = {}) : front_(false, limits) {
    bound_ = !front_.Bind(0);
    if (bound_) thread_ = std::thread([this] { (void)front_.Serve(); });
  }
  ~ServingFront() {
    if (!bound_) return;
    front_.Stop();
    thread_.join();
  }
  ServingFront(const ServingFront&) = delete;
  ServingFront& operator=(const ServingFront&) = delete;

  bool Bound() const { return bound_; }
  int Port() const { return front_.Port(); }

 private:
  Front front_;
  bool bound_ = false;
  std::thread thread_;
};

}  // namespace quorv::web
