// The gRPC-Web dispatcher and the stream it hands to server-streaming handlers.
#include "app/web/grpcweb.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "app/util/base64.h"
#include "app/web/grpcweb_frame.h"

namespace quorv::web {
namespace {

// gRPC's own texts for these statuses, which clients have seen from the start.
constexpr std::string_view kNoMessage = "Couldn't initialize byte buffer reader";
constexpr std::string_view kHandlerThrew = "Unexpected error in RPC handling";

Error PlanMessages(std::string_view body, bool text, std::vector<std::string>& messages) {
  std::string raw;
  if (text) {
    auto decoded = grpcweb::DecodeText(body);
    if (!decoded) return decoded.error();
    raw = std::move(*decoded);
    body = raw;
  }
  auto frames = grpcweb::ParseFrames(body);
  if (!frames) return frames.error();
  for (auto& f : *frames) {
    // Requests carry uncompressed messages only; a trailer or compressed frame from a client is a
    // protocol error.
    if (f.flags != grpcweb::kFlagMessage) {
      static const Error errorFrameFlags = Error::New("grpc-web: unexpected frame flags in request");
      return errorFrameFlags;
    }
    messages.push_back(std::move(f.payload));
  }
  return {};
}

// A frame as it goes on the wire: as it is, or in the text form as a base64 run of its own.
std::string WireForm(const std::string& frame, bool text) { return text ? util::Base64StdEncode(frame) : frame; }

std::string FrameHeader(uint8_t flags, size_t n) {
  const auto len = static_cast<uint32_t>(n);
  return {static_cast<char>(flags), static_cast<char>(len >> 24 & 0xff), static_cast<char>(len >> 16 & 0xff),
          static_cast<char>(len >> 8 & 0xff), static_cast<char>(len & 0xff)};
}

template <class F>
rpc::Status Guarded(F run) {
  try {
    return run();
  } catch (...) {
    return {rpc::kUnknown, std::string(kHandlerThrew)};
  }
}

// The stream a server-streaming handler writes to: each message one chunk on the transport.
// Messages posted from other threads wait in a queue until the call's thread writes them in its
// Wait; the eventfd wakes that wait.
class CallStream final : public rpc::Stream {
 public:
  CallStream(grpcweb::Transport& transport, bool text)
      : transport_(transport), text_(text), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~CallStream() override {
    if (wake_ >= 0) ::close(wake_);
  }

  bool Write(std::string_view message) override {
    if (gone_) return false;
    const std::string header = FrameHeader(grpcweb::kFlagMessage, message.size());
    bool ok = false;
    if (text_) {
      std::string frame = header;
      frame += message;
      ok = transport_.WriteChunk({util::Base64StdEncode(frame)});
    } else {
      ok = transport_.WriteChunk({header, message});
    }
    gone_ = !ok;
    return ok;
  }

  void Post(std::string message) override {
    {
      std::scoped_lock lock(mu_);
      backlog_ += message.size();
      posted_.push_back(std::move(message));
    }
    if (wake_ >= 0) (void)::eventfd_write(wake_, 1);
  }

  size_t Backlog() const override {
    std::scoped_lock lock(mu_);
    return backlog_;
  }

  bool Wait(std::optional<rpc::Clock::time_point> deadline) override {
    for (;;) {
      writePosted();
      if (gone_) return false;
      int ms = -1;
      if (deadline) {
        const auto left = *deadline - rpc::Clock::now();
        if (left <= rpc::Clock::duration::zero()) return true;
        ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      // Without a wake-up descriptor posts are looked for now and then.
      if (wake_ < 0 && (ms < 0 || ms > 100)) ms = 100;
      switch (transport_.Wait(wake_, ms)) {
        case grpcweb::Transport::Event::kGone:
          gone_ = true;
          return false;
        case grpcweb::Transport::Event::kWoken: {
          eventfd_t v;
          (void)::eventfd_read(wake_, &v);
          break;
        }
        case grpcweb::Transport::Event::kTimeout:
          break;
      }
    }
  }

  bool Trailer(const rpc::Status& status) {
    if (gone_) return false;
    gone_ = !transport_.WriteChunk({WireForm(grpcweb::EncodeTrailer(status.code, status.message), text_)});
    return !gone_;
  }

 private:
  void writePosted() {
    std::deque<std::string> batch;
    {
      std::scoped_lock lock(mu_);
      batch.swap(posted_);
    }
    // A message counts until it is written (or the client is gone): a client that reads slowly
    // shows in the backlog while its batch is being written.
    for (const auto& m : batch) {
      const bool ok = Write(m);
      {
        std::scoped_lock lock(mu_);
        backlog_ -= m.size();
      }
      if (!ok) return;
    }
  }

  grpcweb::Transport& transport_;
  const bool text_;
  const int wake_;
  bool gone_ = false;
  mutable std::mutex mu_;
  std::deque<std::string> posted_;  // guarded by mu_
  size_t backlog_ = 0;              // guarded by mu_
};

}  // namespace

bool IsGrpcWebText(std::string_view contentType) { return contentType.starts_with("application/grpc-web-text"); }

Dispatcher::Call Dispatcher::Plan(std::string_view path, std::string_view contentType, std::string_view body) const {
  Call call;
  call.text = IsGrpcWebText(contentType);
  if (Error err = PlanMessages(body, call.text, call.messages)) {
    call.refused = rpc::Status{rpc::kInternal, err.Text()};
    return call;
  }
  const auto it = methods_.find(path);
  if (it == methods_.end()) {
    call.refused = rpc::Status{rpc::kUnimplemented, ""};
    return call;
  }
  call.method = &it->second;
  if (call.messages.empty()) {
    call.refused = rpc::Status{rpc::kInternal, std::string(kNoMessage)};
    return call;
  }
  for (const auto& m : call.messages) {
    if (m.size() > grpcweb::kMaxMessage) {
      call.refused = rpc::Status{rpc::kResourceExhausted,
                                 fmt::format("Received message larger than max ({} vs. {})", m.size(), grpcweb::kMaxMessage)};
      return call;
    }
  }
  return call;
}

std::optional<std::string> Dispatcher::AnswerWhole(Call& call) const {
  // A unary method called with its one message; with no delay on the socket every chunk would be a
  // packet and a wake-up of its own for the client.
  if (call.method == nullptr || !call.method->unary || call.messages.size() != 1) return std::nullopt;
  std::string body;
  std::string response;
  if (call.refused) {
    call.status = *call.refused;
  } else {
    call.status = Guarded([&] { return call.method->unary(call.messages.front(), response); });
    // A unary call answers with its message only when it succeeds.
    if (call.status.ok()) body += WireForm(grpcweb::EncodeFrame(grpcweb::kFlagMessage, response), call.text);
  }
  body += WireForm(grpcweb::EncodeTrailer(call.status.code, call.status.message), call.text);
  return body;
}

bool Dispatcher::AnswerStreamed(Call& call, grpcweb::Transport& transport) const {
  CallStream stream(transport, call.text);
  if (call.refused) {
    call.status = *call.refused;
  } else if (call.method->unary) {
    // A unary method called with more than one message answers the first.
    std::string response;
    call.status = Guarded([&] { return call.method->unary(call.messages.front(), response); });
    if (call.status.ok() && !stream.Write(response)) return false;
  } else {
    call.status = Guarded([&] { return call.method->stream(call.messages.front(), stream); });
  }
  return stream.Trailer(call.status);
}

}  // namespace quorv::web
