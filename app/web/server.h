// The service front: the gRPC-Web dispatcher with the methods of QuorvRPC, the HTTP router, and the
// HTTP/1.1 server on 127.0.0.1 whose handler is the request switch.
//
// A Front is made, bound, then served; Stop() (from another thread) ends Serve(). The process
// entry uses ListenAndServe(); tests use the parts.
//
// Connections are served by a loop of our own (see ServeLimits): an idle connection is closed after
// a bounded time, a request body larger than a message can be is refused before it is read, and at
// most a bounded number of connections hold a thread at once, and a client that takes nothing of
// an answer for a bounded time is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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

// The largest request body: a 4 MiB message framed, in the base64 text form (4/3 of it), with room
// for framing and padding of several base64 runs. Larger messages that fit still reach the
// dispatcher, which answers RESOURCE_EXHAUSTED as for any message over its limit.
inline constexpr size_t kMaxRequestBody = (4u * 1024 * 1024 + 5 + 2) / 3 * 4 + 64 * 1024;

struct ServeLimits {
  // A keep-alive connection with no request, or a request that stops arriving mid-way, is closed
  // after this. A response being written (a stream) is not idle.
  int idleTimeoutSec = 10;
  // Requests on one connection; the last answer says "Connection: close".
  size_t maxRequestsPerConnection = 1000;
  // Connections served at once; 0: from the descriptor limit (ConnectionLimitFor).
  size_t maxConnections = 0;
  size_t maxBody = kMaxRequestBody;
  // A client that takes no byte of an answer (a stream, an image) for this long is dropped and its
  // thread ends; one that keeps reading, however slowly, is served.
  int writeTimeoutSec = 30;
};

// Connections for a process whose descriptor limit is `nofile`: each takes a socket and, when it
// streams, a wake-up descriptor; a reserve stays for tools and files.
size_t ConnectionLimitFor(size_t nofile);

// Adds the routes of the HTTP router (routes.cpp).
void AddRoutes(Router& r);

class Front {
 public:
  // `debug`: the router prints its route table as it is made.
  explicit Front(bool debug, ServeLimits limits = {});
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

 private:
  // A gRPC-Web request, once its body has been read.
  void serveGrpcWeb(const httplib::Request& req, httplib::Response& res);

  Dispatcher dispatcher_;
  Router router_;
  // httplib listens with a backlog of 5, compiled into the library: more connections arriving at
  // once (a front-end opening its streams and requests together) would wait for a SYN retry, a
  // second or more. Listening again on the bound socket raises it to the system's limit.
  //
  // Each connection is served by ServeConnection instead of httplib's own loop, which waits for
  // the next request by waking every few milliseconds and has no limit on what it reads.
  class HttpServer final : public httplib::Server {
   public:
    explicit HttpServer(const ServeLimits& limits);
    ~HttpServer() override;
    void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
    // Wakes every connection that waits, so that it ends.
    void StopConnections();

   private:
    bool process_and_close_socket(socket_t sock) override;
    const ServeLimits& limits_;
    const int stopFd_;
  };
  ServeLimits limits_;
  HttpServer http_;
  int port_ = 0;
};

// Start-up's serving step: makes the front and serves "127.0.0.1:<port>". Returns only on failure,
// with the listener's error.
Error ListenAndServe(int64_t port, bool debug);

}  // namespace quorv::web
