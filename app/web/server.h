// The service front: the gRPC server with QuorvRPC (no listening port, reached only through its
// in-process channel), the gRPC-Web translator, the HTTP router, and the HTTP/1.1 server on
// 127.0.0.1 whose handler is the request switch.
//
// A Front is made, bound, then served; Stop() (from another thread) ends Serve(). The process
// entry uses ListenAndServe(); tests use the parts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <grpcpp/channel.h>
#include <grpcpp/server.h>
#include <httplib.h>
#include <sys/socket.h>

#include "app/error.h"
#include "app/web/grpcweb.h"
#include "app/web/router.h"
#include "app/web/service.h"

namespace quorv::web {

// The request switch's test: method exactly "POST" and the first Content-Type value beginning with
// "application/grpc-web" (byte-exact, so the text form and suffixed forms pass too).
bool IsGrpcWebRequest(const httplib::Request& req);

// Adds the routes of the HTTP router (routes.cpp).
void AddRoutes(Router& r);

class Front {
 public:
  // `debug`: the router prints its route table as it is made.
  explicit Front(bool debug);
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Binds 127.0.0.1:`port` (0: any free port). The error text is the listener's, as logged.
  Error Bind(int64_t port);
  // The bound port, once Bind has succeeded.
  int Port() const { return port_; }
  // Serves until Stop(); returns the reason it stopped.
  Error Serve();
  void Stop();

  // A channel to the gRPC server that bypasses HTTP.
  std::shared_ptr<grpc::Channel> Channel();

 private:
  QuorvRPC service_;
  std::unique_ptr<grpc::Server> grpc_;
  std::unique_ptr<Translator> translator_;
  Router router_;
  // httplib listens with a backlog of 5, compiled into the library: more connections arriving at
  // once (a front-end opening its streams and requests together) would wait for a SYN retry, a
  // second or more. Listening again on the bound socket raises it to the system's limit.
  class HttpServer final : public httplib::Server {
   public:
    void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
  };
  HttpServer http_;
  int port_ = 0;
  std::once_flag stopped_;
};

// Start-up's serving step: makes the front and serves "127.0.0.1:<port>". Returns only on failure,
// with the listener's error.
Error ListenAndServe(int64_t port, bool debug);

}  // namespace quorv::web
