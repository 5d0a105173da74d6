// The two subscription streams: the compression-progress subscription and the once-a-second tick.
#include <chrono>
#include <thread>

#include "app/web/progress.h"
#include "app/web/service.h"
#include "app/web/stream_reactor.h"

namespace quorv::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A CompressProgress call: holds the progress-stream holder from its start until the call is
// cancelled. It has no thread: events are queued by the compression workers, and the end comes
// from gRPC.
class ProgressSubscription final : public StreamReactor<::CompressProgressResponse>, public ProgressStream {
 public:
  ProgressSubscription() { HoldProgressStream(this); }

  void Deliver(const ::CompressProgressResponse& ev) override { (void)Send(ev); }  // a failed send is ignored

 private:
  void Cancelled() override {
    // Emptied whichever stream the holder has by now; after this no event reaches this call.
    ReleaseProgressStream();
    FinishWith();
  }
};

// A SubscribeTick call: its own thread sends a tick one second after the previous one has gone out,
// until the call is cancelled.
class TickStream final : public StreamReactor<::Tick> {
 public:
  TickStream() : ticker_([this] { run(); }) {}
  ~TickStream() override { JoinUnlessSelf(ticker_); }

 private:
  void run() {
    // Measured from the end of the previous send, so the period is one second plus the send.
    while (!WaitUntilCancelled(Clock::now() + 1s)) {
      ::Tick tick;
      tick.set_timestamp(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
      (void)Send(tick);  // a failed send ends nothing; cancellation does
      WaitWritten();
    }
    FinishWith();
  }

  std::thread ticker_;
};

}  // namespace

QuorvRPC::Stream* QuorvRPC::CompressProgress(grpc::CallbackServerContext*, const Bytes* in) {
  ::EmptyRequest req;
  if (grpc::Status status = Decode(*in, req); !status.ok()) return RefusedStream<::CompressProgressResponse>(status);
  return new ProgressSubscription();
}

QuorvRPC::Stream* QuorvRPC::SubscribeTick(grpc::CallbackServerContext*, const Bytes* in) {
  ::EmptyRequest req;
  if (grpc::Status status = Decode(*in, req); !status.ok()) return RefusedStream<::Tick>(status);
  return new TickStream();
}

}  // namespace quorv::web
