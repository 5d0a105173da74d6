// gRPC-Web translator over the generic gRPC client API.
#include "app/web/grpcweb.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/stub_options.h>
#include <grpcpp/support/byte_buffer.h>
#include <google/protobuf/descriptor.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/util/base64.h"
#include "app/web/conn_queue.h"
#include "app/web/grpcweb_frame.h"

namespace quorv::web {
namespace {

using namespace std::chrono_literals;

// A stream waits for its client's hang-up on the connection's socket. Should that socket not be
// found, it looks whether its client is still there this often instead: a client that has gone is
// seen within this time, and the call is then cancelled, which ends its handler. A client that
// leaves a subscription and takes a new one soon after relies on the old one ending first (any end
// empties the progress holder).
constexpr auto kClientCheckInterval = 100ms;

// How often a stream whose client has half-closed looks again whether the client is still there.
constexpr int kHalfCloseProbeMs = 1000;

enum Op : intptr_t { kFinish = 1 };
void* TagOf(Op op) { return reinterpret_cast<void*>(op); }

// The trailer for a call that the channel could not even start.
std::string PrepareFailedTrailer() {
  return grpcweb::EncodeTrailer(grpc::StatusCode::INTERNAL, "grpc-web: call could not be prepared");
}

// Ends a call's queue once its call is over and takes what is left in it, as a queue must be
// emptied before it is destroyed.
void ShutdownAndDrain(grpc::CompletionQueue& cq) {
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
}

grpc::ByteBuffer ToByteBuffer(const std::string& s) {
  grpc::Slice slice(s);
  return grpc::ByteBuffer(&slice, 1);
}

std::string FromByteBuffer(const grpc::ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!bb.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// What the request asked for, taken apart before the response starts.
struct CallPlan {
  std::string method;
  bool text = false;
  std::vector<std::string> messages;
  Error malformed;  // set: answer INTERNAL without calling the server
  bool ran = false;
  int socket = -1;  // the connection's socket, for a stream to wait for its hang-up; -1: unknown

};

Error PlanMessages(const httplib::Request& req, CallPlan& plan) {
  std::string raw;
  if (plan.text) {
    auto decoded = grpcweb::DecodeText(req.body);
    if (!decoded) return decoded.error();
    raw = std::move(*decoded);
  }
  auto frames = grpcweb::ParseFrames(plan.text ? std::string_view(raw) : std::string_view(req.body));
  if (!frames) return frames.error();
  for (auto& f : *frames) {
    // Requests carry uncompressed messages only; a trailer or compressed frame from a client is a
    // protocol error.
    if (f.flags != grpcweb::kFlagMessage) {
      static const Error errorFrameFlags = Error::New("grpc-web: unexpected frame flags in request");
      return errorFrameFlags;
    }
    plan.messages.push_back(std::move(f.payload));
  }
  return {};
}

// A frame as it goes on the wire: as it is, or in the text form as a base64 run of its own.
std::string WireForm(const std::string& frame, bool text) { return text ? util::Base64StdEncode(frame) : frame; }

class ResponseWriter {
 public:
  ResponseWriter(httplib::DataSink& sink, bool text) : sink_(sink), text_(text) {}

  // Writes one frame as one chunk; false when the client is gone.
  bool Frame(const std::string& frame) {
    const std::string wire = WireForm(frame, text_);
    return sink_.write(wire.data(), wire.size());
  }

 private:
  httplib::DataSink& sink_;
  bool text_;
};

std::vector<std::pair<std::string, std::string>> TrailingMetadata(const grpc::ClientContext& ctx) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : ctx.GetServerTrailingMetadata()) {
    std::string key(k.data(), k.size());
    std::string value(v.data(), v.size());
    if (key.ends_with("-bin")) value = util::Base64StdEncode(value);
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// True when the path names a method of a compiled-in service that takes one message and answers
// one ("/Service/Restore" is the method "Service.Restore").
bool IsUnaryMethod(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::string name(path.substr(1));
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return false;
  name[slash] = '.';
  const auto* method = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
  return method != nullptr && !method->client_streaming() && !method->server_streaming();
}

// A unary method with its one request message: the whole call is one batch (send the request,
// half-close, receive the answer and the status), completing with a single event, and the answer
// goes out as one body of known length (message frame and trailer) instead of chunk by chunk: with
// no delay on the socket every chunk would be a packet and a wake-up of its own for the client.
// Returns the body.
std::string RunUnaryCall(grpc::GenericStub& stub, const CallPlan& plan) {
  std::string body;
  auto frame = [&](const std::string& f) { body += WireForm(f, plan.text); };
  grpc::ClientContext ctx;
  grpc::CompletionQueue cq;
  const grpc::ByteBuffer request = ToByteBuffer(plan.messages.front());
  auto call = stub.PrepareUnaryCall(&ctx, plan.method, request, &cq);
  if (!call) {
    frame(PrepareFailedTrailer());
    return body;
  }
  grpc::ByteBuffer response;
  grpc::Status status;
  call->StartCall();
  call->Finish(&response, &status, TagOf(kFinish));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  ShutdownAndDrain(cq);
  // A unary call answers with its message only when it succeeds.
  if (status.ok()) frame(grpcweb::EncodeFrame(grpcweb::kFlagMessage, FromByteBuffer(response)));
  frame(grpcweb::EncodeTrailer(status.error_code(), status.error_message(), TrailingMetadata(ctx)));
  return body;
}

// A call of any other kind, on the callback form of the generic stub: gRPC reports to this reactor
// on its own threads, and the HTTP thread waits for what it reports. Only one response message is
// read ahead of what the HTTP thread has taken, so a slow client holds the stream back rather than
// piling messages up here.
class StreamCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit StreamCall(const std::vector<std::string>& messages) : wake_(::eventfd(0, EFD_CLOEXEC)) {
    out_.reserve(messages.size());
    for (const auto& m : messages) out_.push_back(ToByteBuffer(m));
  }

  void Start() {
    // Held until reading has ended, so the call stays open while the HTTP thread may still ask
    // for the next message.
    AddHold();
    StartRead(&in_);
    writeNext();
    StartCall();
  }

  enum class Event { kMessage, kDone, kTimeout };
  // Waits until `deadline` for a response message (into `msg`) or the call's end. Taking a message
  // asks for the next one.
  Event Next(std::chrono::steady_clock::time_point deadline, std::string& msg) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [this] { return hasMessage_ || done_; });
    if (take(lock, msg)) return Event::kMessage;
    return done_ ? Event::kDone : Event::kTimeout;
  }

  // As Next, without a time limit but also ending (with kHangUp) when the peer of `sock` has closed
  // or reset the connection: a wait for the hang-up itself, with no looking now and then.
  // A client that only half-closes (sends its end and keeps reading) still gets its stream. The
  // end it sends looks the same as a full close, so the peer is then probed: one byte of urgent
  // data, which a receiving TCP takes out of the byte stream (no client reads it), and which a
  // closed peer answers with a reset. The probe is repeated every kHalfCloseProbe, as a
  // half-closed client may close later without sending anything more.
  // `sock` < 0: no socket to watch. Needs the wake-up descriptor (HasWakeFd).
  enum class Wait { kMessage, kDone, kHangUp };
  Wait WaitOrHangUp(int sock, std::string& msg) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (take(lock, msg)) return Wait::kMessage;
        if (done_) return Wait::kDone;
      }
      // A report that comes after the look above has already counted up the descriptor. Once the
      // peer's end has been seen, its flag stays up: only errors and hang-ups are watched.
      pollfd fds[2] = {{wake_, POLLIN, 0}, {sock, static_cast<short>(peerEnded_ ? 0 : POLLRDHUP), 0}};
      const int n = ::poll(fds, sock >= 0 ? 2 : 1, peerEnded_ ? kHalfCloseProbeMs : -1);
      if (n < 0) continue;
      if (fds[0].revents & POLLIN) {
        eventfd_t v;
        (void)::eventfd_read(wake_, &v);
      }
      if (sock < 0) continue;
      if (fds[1].revents & (POLLHUP | POLLERR)) return Wait::kHangUp;
      if ((fds[1].revents & POLLRDHUP) || (n == 0 && peerEnded_)) {
        peerEnded_ = true;
        if (!probe(sock)) return Wait::kHangUp;
      }
    }
  }
  bool HasWakeFd() const { return wake_ >= 0; }

  ~StreamCall() override {
    if (wake_ >= 0) ::close(wake_);
  }

  // Valid once Next has returned kDone.
  const grpc::Status& status() const { return status_; }

 private:
  // Moves a waiting response message into `msg` and asks for the next one (with `lock` released);
  // false, with the lock still held, when none is waiting.
  bool take(std::unique_lock<std::mutex>& lock, std::string& msg) {
    if (!hasMessage_) return false;
    msg = std::move(message_);
    hasMessage_ = false;
    lock.unlock();
    StartRead(&in_);
    return true;
  }
  void writeNext() {
    if (next_ < out_.size()) {
      StartWrite(&out_[next_++]);
    } else {
      StartWritesDone();
    }
  }
  void OnWriteDone(bool ok) override {
    if (ok) writeNext();  // else the call has ended and its status is on the way
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      RemoveHold();  // no more messages: the call may end
      return;
    }
    std::string m = FromByteBuffer(in_);
    std::scoped_lock lock(mu_);
    message_ = std::move(m);
    hasMessage_ = true;
    cv_.notify_one();
    wake();
  }
  void OnDone(const grpc::Status& s) override {
    std::scoped_lock lock(mu_);
    status_ = s;
    done_ = true;
    cv_.notify_one();
    wake();  // under the lock: the waiting thread may destroy this reactor as soon as it is let go
  }
  void wake() {
    if (wake_ >= 0) (void)::eventfd_write(wake_, 1);
  }
  // Sends the urgent byte; false when the connection is already known to be gone.
  static bool probe(int sock) {
    const char b = 0;
    return ::send(sock, &b, 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT) == 1 || errno == EAGAIN || errno == EINTR;
  }

  const int wake_;  // counted up with each report, for WaitOrHangUp
  bool peerEnded_ = false;  // WaitOrHangUp has seen the peer's end of sending
  std::vector<grpc::ByteBuffer> out_;
  size_t next_ = 0;
  grpc::ByteBuffer in_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string message_;  // guarded by mu_, as are the three below
  bool hasMessage_ = false;
  bool done_ = false;
  grpc::Status status_;
};

// Runs one call to its end. Returns false when the client went away before the trailer was written.
bool RunCall(grpc::GenericStub& stub, const CallPlan& plan, httplib::DataSink& sink) {
  ResponseWriter writer(sink, plan.text);
  grpc::ClientContext ctx;
  StreamCall call(plan.messages);
  stub.PrepareBidiStreamingCall(&ctx, plan.method, grpc::StubOptions(), &call);
  call.Start();

  bool clientGone = false;
  auto leave = [&] {
    if (!clientGone) ctx.TryCancel();
    clientGone = true;
  };
  auto forward = [&](const std::string& msg) {
    if (!clientGone && !writer.Frame(grpcweb::EncodeFrame(grpcweb::kFlagMessage, msg))) leave();
  };
  std::string msg;
  if (plan.socket >= 0 && call.HasWakeFd()) {
    for (;;) {
      const auto event = call.WaitOrHangUp(clientGone ? -1 : plan.socket, msg);
      if (event == StreamCall::Wait::kDone) break;
      if (event == StreamCall::Wait::kHangUp) {
        leave();
      } else {
        forward(msg);
      }
    }
  } else {
    auto nextCheck = std::chrono::steady_clock::now() + kClientCheckInterval;
    for (;;) {
      const auto event = call.Next(nextCheck, msg);
      if (event == StreamCall::Event::kDone) break;
      if (event == StreamCall::Event::kMessage) {
        forward(msg);
        continue;
      }
      // The peer's closing is seen only by looking; an idle stream looks now and then.
      nextCheck = std::chrono::steady_clock::now() + kClientCheckInterval;
      if (!clientGone && !sink.is_writable()) leave();
    }
  }
  if (clientGone) return false;
  const grpc::Status& status = call.status();
  return writer.Frame(grpcweb::EncodeTrailer(status.error_code(), status.error_message(), TrailingMetadata(ctx)));
}

}  // namespace

bool IsGrpcWebText(std::string_view contentType) { return contentType.starts_with("application/grpc-web-text"); }

Translator::Translator(std::shared_ptr<grpc::Channel> channel) : stub_(std::move(channel)) {}

void Translator::Serve(const httplib::Request& req, httplib::Response& res) {
  auto plan = std::make_shared<CallPlan>();
  plan->method = req.path;
  plan->text = IsGrpcWebText(req.get_header_value("Content-Type"));
  plan->malformed = PlanMessages(req, *plan);

  res.status = 200;
  res.set_header("Vary", "Origin");
  const auto contentType = plan->text ? grpcweb::kContentTypeText : grpcweb::kContentTypeBinary;
  if (!plan->malformed && plan->messages.size() == 1 && IsUnaryMethod(plan->method)) {
    res.set_content(RunUnaryCall(stub_, *plan), std::string(contentType));
    return;
  }
  plan->socket = CurrentConnectionSocket();
  res.set_chunked_content_provider(std::string(contentType), [this, plan](size_t, httplib::DataSink& sink) {
    // httplib pulls until done(); the whole call happens in the first pull.
    if (!plan->ran) {
      plan->ran = true;
      if (plan->malformed) {
        ResponseWriter(sink, plan->text)
            .Frame(grpcweb::EncodeTrailer(grpc::StatusCode::INTERNAL, plan->malformed.Text()));
      } else if (!RunCall(stub_, *plan, sink)) {
        return false;  // the client is gone: nothing more to write
      }
    }
    sink.done();
    return true;
  });
}

}  // namespace quorv::web
