// The gRPC-Web translator: answers a gRPC-Web request by making the same call on the gRPC server
// through a channel (the server's in-process channel) and streaming the result back as gRPC-Web.
//
// Each HTTP request becomes one call, run on the request's own thread: the request's messages are
// sent, every response message is written to the client as one chunk as soon as it arrives, and the
// call's status ends the response as the trailer frame. A unary method called with its one message
// is answered at its end instead, message and trailer in one body of known length. The statuses are
// the server's own; the translator only adds INTERNAL for a request body that is not well-formed
// gRPC-Web. A client that closes or resets its connection cancels its streaming call, so
// long-lived streams end on the server too; one that only half-closes (ends its sending side after
// the request) keeps reading its stream to the trailer.
//
// Thread-safe: one Translator serves every connection at once.
#pragma once

#include <memory>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <httplib.h>

namespace quorv::web {

// True for the base64 text form ("application/grpc-web-text", with or without a suffix).
bool IsGrpcWebText(std::string_view contentType);

class Translator {
 public:
  // `channel` must reach the server for as long as this Translator is used.
  explicit Translator(std::shared_ptr<grpc::Channel> channel);
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // Sets up `res` to stream the call's answer; the call itself runs when httplib pulls the
  // response body, on the same thread, after the status line and headers have gone out.
  void Serve(const httplib::Request& req, httplib::Response& res);

 private:
  grpc::GenericStub stub_;
};

}  // namespace quorv::web
