// The service's methods as plain functions: a unary method maps its typed request to its typed
// response or a status; a server-streaming one gets its request and a StreamWriter, sends any
// number of messages and returns the status that ends the call. The gRPC-Web dispatcher
// (grpcweb.h) holds them in a MethodTable keyed by path ("/Service/Compress") and does the
// decoding, encoding and framing around them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorv::web::rpc {

// The gRPC status codes this service answers with.
enum Code : int {
  kOk = 0,
  kUnknown = 2,
  kResourceExhausted = 8,
  kUnimplemented = 12,
  kInternal = 13,
};

struct Status {
  int code = kOk;
  std::string message;
  bool ok() const { return code == kOk; }
};

using Clock = std::chrono::steady_clock;

// The response side of one server-streaming call. Write and Wait belong to the thread that runs the
// call (the connection's); Post may come from any thread.
class Stream {
 public:
  virtual ~Stream() = default;
  // Writes one encoded message to the client at once; false when the client is gone (and from then
  // on).
  virtual bool Write(std::string_view message) = 0;
  // Queues one encoded message for the call's thread, which writes it in its next Wait. Never waits
  // for the client.
  virtual void Post(std::string message) = 0;
  // Bytes of posted messages not written yet; from any thread.
  virtual size_t Backlog() const = 0;
  // Writes what has been posted as it comes and returns true at `deadline` (none: only when the
  // call ends); false as soon as the client is gone or the server stops.
  virtual bool Wait(std::optional<Clock::time_point> deadline) = 0;
};

// A Stream for messages of type M.
template <class M>
class StreamWriter {
 public:
  explicit StreamWriter(Stream& s) : s_(s) {}
  // A message that cannot be encoded is dropped (false).
  bool Send(const M& msg) {
    std::string bytes;
    return msg.SerializeToString(&bytes) && s_.Write(bytes);
  }
  // An encoded message, for one built by hand.
  bool SendEncoded(std::string_view bytes) { return s_.Write(bytes); }
  void Post(const M& msg) {
    std::string bytes;
    if (msg.SerializeToString(&bytes)) s_.Post(std::move(bytes));
  }
  bool Wait(std::optional<Clock::time_point> deadline) { return s_.Wait(deadline); }
  size_t Backlog() const { return s_.Backlog(); }
  Stream& Raw() { return s_; }

 private:
  Stream& s_;
};

// One method: decodes its request from bytes and runs its handler.
struct Method {
  // Unary: the encoded response goes to `out` when the status is OK.
  std::function<Status(std::string_view in, std::string& out)> unary;
  // Server streaming.
  std::function<Status(std::string_view in, Stream& out)> stream;
};

using MethodTable = std::map<std::string, Method, std::less<>>;

// Answer for a request message that does not decode.
inline Status Undecodable() { return {kInternal, ""}; }

template <class Req, class Res>
Method Unary(Status (*handler)(const Req&, Res&)) {
  Method m;
  m.unary = [handler](std::string_view in, std::string& out) {
    Req req;
    if (!req.ParseFromArray(in.data(), static_cast<int>(in.size()))) return Undecodable();
    Res res;
    Status s = handler(req, res);
    if (s.ok() && !res.SerializeToString(&out)) return Status{kInternal, "grpc: error while marshaling response"};
    return s;
  };
  return m;
}

template <class Req, class Res>
Method ServerStreaming(Status (*handler)(const Req&, StreamWriter<Res>&)) {
  Method m;
  m.stream = [handler](std::string_view in, Stream& out) {
    Req req;
    if (!req.ParseFromArray(in.data(), static_cast<int>(in.size()))) return Undecodable();
    StreamWriter<Res> writer(out);
    return handler(req, writer);
  };
  return m;
}

}  // namespace quorv::web::rpc
