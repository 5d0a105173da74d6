// The gRPC-Web dispatcher: answers a gRPC-Web request from a table of the service's methods
// (rpc.h), on the thread that serves the request.
//
// A request is taken apart first (Plan): its body decoded from either payload form, its method
// looked up. A unary method called with its one message is answered at its end, message and
// trailer in one body of known length (AnswerWhole). Every other call streams (AnswerStreamed):
// each message goes to the client as one chunk as soon as it is written, the trailer last; a
// streaming handler waits on its Transport, which tells it when the client has gone. Statuses the
// dispatcher answers by itself: UNIMPLEMENTED for a path that names no method, INTERNAL for a body
// that is not well-formed gRPC-Web or a message that does not decode, RESOURCE_EXHAUSTED for a
// message over 4 MiB, UNKNOWN for a handler that threw.
//
// Knows nothing of HTTP: the HTTP server (server.h) sets the headers and provides the Transport.
// Thread-safe: one Dispatcher serves every connection at once.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/rpc.h"

namespace quorv::web {

// True for the base64 text form ("application/grpc-web-text", with or without a suffix).
bool IsGrpcWebText(std::string_view contentType);

namespace grpcweb {

// The largest request message a method takes.
inline constexpr size_t kMaxMessage = 4u * 1024 * 1024;

// Where a streamed answer goes, written and waited on by the call's thread only.
class Transport {
 public:
  enum class Event { kWoken, kTimeout, kGone };
  virtual ~Transport() = default;
  // Writes `parts` back to back as one chunk of the answer; false once the client is gone.
  virtual bool WriteChunk(std::initializer_list<std::string_view> parts) = 0;
  // Waits up to `ms` (-1: no limit) for `wakeFd` to become readable. kGone as soon as the client
  // has gone or the server stops; kTimeout may also come early (the caller looks at its clock).
  virtual Event Wait(int wakeFd, int ms) = 0;
};

}  // namespace grpcweb

class Dispatcher {
 public:
  // `methods` must outlive the dispatcher.
  explicit Dispatcher(const rpc::MethodTable& methods) : methods_(methods) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  struct Call {
    bool text = false;
    const rpc::Method* method = nullptr;
    std::vector<std::string> messages;
    std::optional<rpc::Status> refused;  // answered with this status, no handler run
    rpc::Status status;  // how the call ended, once answered
  };

  Call Plan(std::string_view path, std::string_view contentType, std::string_view body) const;
  // The whole answer (frames in the call's payload form) of a call answered in one body; nullopt
  // for a call that streams.
  std::optional<std::string> AnswerWhole(Call& call) const;
  // Runs the call, writing its answer as it goes; false when the client went away before the
  // trailer.
  bool AnswerStreamed(Call& call, grpcweb::Transport& transport) const;

 private:
  const rpc::MethodTable& methods_;
};

}  // namespace quorv::web
