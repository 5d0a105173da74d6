// The subscription streams: the compression-progress subscription, the events stream and the
// once-a-second tick. Each holds its connection's thread until its client goes.
#include <chrono>

#include "app/web/events.h"
#include "app/web/progress.h"
#include "app/web/service.h"

namespace quorv::web {
namespace {

using namespace std::chrono_literals;

// What the progress-stream holder holds for one CompressProgress call: events come from the
// compression workers under the holder lock and are posted to the call's thread, never waited for.
class ProgressSubscription final : public ProgressStream {
 public:
  explicit ProgressSubscription(rpc::StreamWriter<::CompressProgressResponse>& out) : out_(out) {}
  void Deliver(const ::CompressProgressResponse& ev) override { out_.Post(ev); }

 private:
  rpc::StreamWriter<::CompressProgressResponse>& out_;
};

}  // namespace

rpc::Status QuorvRPC::CompressProgress(const ::EmptyRequest&, rpc::StreamWriter<::CompressProgressResponse>& out) {
  ProgressSubscription subscription(out);
  HoldProgressStream(&subscription);
  while (out.Wait(std::nullopt)) {
  }
  // Empties whichever stream the holder has by now; after this no event reaches this call.
  ReleaseProgressStream();
  return {};
}

// How often an Events call looks whether its subscriber fell behind; the events themselves are
// written as they come.
constexpr auto kBehindCheckPeriod = 500ms;

rpc::Status QuorvRPC::Events(const ::EmptyRequest&, rpc::StreamWriter<::Event>& out) {
  EventSubscription subscription(out.Raw());
  while (out.Wait(std::chrono::steady_clock::now() + kBehindCheckPeriod)) {
    if (subscription.Behind()) {
      return {rpc::kResourceExhausted, "events: this subscriber fell too far behind and missed events; reload with Images"};
    }
  }
  return {};
}

rpc::Status QuorvRPC::SubscribeTick(const ::EmptyRequest&, rpc::StreamWriter<::Tick>& out) {
  // Measured from the end of the previous send, so the period is one second plus the send. A failed
  // send ends nothing by itself; the client's going does.
  while (out.Wait(std::chrono::steady_clock::now() + 1s)) {
    ::Tick tick;
    tick.set_timestamp(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    (void)out.Send(tick);
  }
  return {};
}

}  // namespace quorv::web
