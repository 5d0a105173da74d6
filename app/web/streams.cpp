// The two subscription streams: the compression-progress subscription and the once-a-second tick.
#include <chrono>
#include <thread>

#include "app/web/progress.h"
#include "app/web/service.h"

namespace quorv::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The step in which a waiting handler looks whether its client has gone; a disconnect ends the
// handler within about this long after the translator has cancelled the call. Each look costs a
// wake-up and a poll of the call's completion queue: at 50 ms, the two streams a front-end keeps
// open used most of a percent of a core on an idle back-end; at 250 ms a fifth of that.
constexpr auto kCancelCheckStep = 250ms;

// Waits until `until` or until the call is cancelled; true when it was cancelled.
bool WaitUntilOrCancelled(grpc::ServerContext* ctx, Clock::time_point until) {
  for (;;) {
    if (ctx->IsCancelled()) return true;
    const auto now = Clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(kCancelCheckStep, until - now));
  }
}

}  // namespace

grpc::Status QuorvRPC::CompressProgress(grpc::ServerContext* ctx, const ::EmptyRequest*,
                                        grpc::ServerWriter<::CompressProgressResponse>* stream) {
  HoldProgressStream(stream);
  // Emptied on every way out, whichever stream the holder has by then.
  struct Release {
    ~Release() { ReleaseProgressStream(); }
  } release;
  while (!WaitUntilOrCancelled(ctx, Clock::now() + 1s)) {
  }
  return grpc::Status::OK;
}

grpc::Status QuorvRPC::SubscribeTick(grpc::ServerContext* ctx, const ::EmptyRequest*, grpc::ServerWriter<::Tick>* stream) {
  for (;;) {
    // Measured from the end of the previous send, so the period is one second plus the send.
    if (WaitUntilOrCancelled(ctx, Clock::now() + 1s)) return grpc::Status::OK;
    ::Tick tick;
    tick.set_timestamp(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    (void)stream->Write(tick);  // a failed send ends nothing; cancellation does
  }
}

}  // namespace quorv::web
