// The service front: gRPC server, translator, router and HTTP server behind the request switch.
#include "app/web/server.h"

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "app/log.h"
#include "app/web/conn_queue.h"
#include "app/web/host_check.h"

namespace quorv::web {
namespace {

constexpr const char* kHost = "127.0.0.1";

// The listener sets no time-outs of its own; httplib insists on some, so they are far away.
constexpr time_t kNoTimeoutSec = 365L * 24 * 3600;
constexpr size_t kNoRequestLimit = static_cast<size_t>(-1);

// Whether the router answered this thread's current request (httplib serves one request at a time
// per connection thread). Requests that fall through httplib's own routing are sent to the router
// by the error handler.
thread_local bool tAnswered = false;

// httplib reads a request body only for these methods; every other request is answered before it
// would be read.
bool HasBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Every request passes this before anything else looks at it. A Host that does not name the
// loopback interface comes from a page of some other site that had its own name resolve to us (DNS
// rebinding); the browser would let that page drive this service and rewrite or delete the user's
// files, so it gets nothing but 403.
bool refuseForeignHost(const httplib::Request& req, httplib::Response& res) {
  const std::string host = req.get_header_value("Host");
  if (IsLoopbackHost(host)) return false;
  res.status = 403;
  res.set_content("403 Forbidden", "text/plain; charset=utf-8");
  log::Warn("request refused: Host is not loopback", {{"host", fmt::format("{:?}", host)},
                                                       {"path", fmt::format("{:?}", req.path)}});
  return true;
}

}  // namespace

bool IsGrpcWebRequest(const httplib::Request& req) {
  return req.method == "POST" && req.get_header_value("Content-Type").starts_with("application/grpc-web");
}

Front::Front(bool debug) : router_(debug) {
  grpc::ServerBuilder builder;
  builder.RegisterService(&service_);
  grpc_ = builder.BuildAndStart();
  // The server keeps its default 4 MiB receive limit; the translator's side takes any size.
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  translator_ = std::make_unique<Translator>(grpc_->InProcessChannel(args));
  AddRoutes(router_);

  http_.new_task_queue = [] { return new ThreadPerConnection(); };
  http_.set_tcp_nodelay(true);
  // httplib's default also sets SO_REUSEPORT, which would let a second process share the port
  // instead of failing to bind it.
  http_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  http_.set_read_timeout(kNoTimeoutSec);
  http_.set_write_timeout(kNoTimeoutSec);
  http_.set_keep_alive_timeout(kNoTimeoutSec);
  http_.set_keep_alive_max_count(kNoRequestLimit);

  // The request switch, for requests without a body: httplib calls this before reading one.
  http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    tAnswered = false;
    // A request with a body is refused once httplib has read it, so the connection stays in step.
    if (HasBody(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    if (!refuseForeignHost(req, res)) router_.Serve(req, res);
    tAnswered = true;
    return httplib::Server::HandlerResponse::Handled;
  });
  // ... and for requests with a body, once httplib has read it.
  auto withBody = [this](const httplib::Request& req, httplib::Response& res) {
    tAnswered = true;
    if (refuseForeignHost(req, res)) return;
    if (IsGrpcWebRequest(req)) {
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_header("Access-Control-Allow-Headers", "*");
      translator_->Serve(req, res);
      return;
    }
    router_.Serve(req, res);
  };
  // Any path, line breaks included (httplib matches the decoded path).
  const std::string anyPath = R"([\s\S]*)";
  http_.Post(anyPath, withBody);
  http_.Put(anyPath, withBody);
  http_.Patch(anyPath, withBody);
  http_.Delete(anyPath, withBody);
  http_.set_error_handler(
      httplib::Server::HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
        if (tAnswered || res.status != 404) return httplib::Server::HandlerResponse::Unhandled;
        tAnswered = true;
        if (!refuseForeignHost(req, res)) router_.Serve(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }));
}

Front::~Front() { Stop(); }

Error Front::Bind(int64_t port) {
  if (port < 0 || port > 65535) return Error::New(fmt::format("listen tcp: address {}: invalid port", port));
  errno = 0;
  if (port == 0) {
    const int got = http_.bind_to_any_port(kHost);
    if (got < 0) return Error::New(fmt::format("listen tcp {}:0: bind: {}", kHost, ErrnoText(errno)));
    port_ = got;
    http_.WidenBacklog();
    return {};
  }
  if (!http_.bind_to_port(kHost, static_cast<int>(port))) {
    const int e = errno;
    return Error::New(fmt::format("listen tcp {}:{}: bind: {}", kHost, port, e ? ErrnoText(e) : "cannot bind"));
  }
  port_ = static_cast<int>(port);
  http_.WidenBacklog();
  return {};
}

Error Front::Serve() {
  if (!http_.listen_after_bind()) return Error::New(fmt::format("accept tcp {}:{}: listener failed", kHost, port_));
  return Error::New("http: Server closed");
}

void Front::Stop() {
  http_.stop();
  // Cancels the calls still running, so that their connection threads can end.
  std::call_once(stopped_, [this] { grpc_->Shutdown(std::chrono::system_clock::now()); });
}

std::shared_ptr<grpc::Channel> Front::Channel() { return grpc_->InProcessChannel(grpc::ChannelArguments()); }

Error ListenAndServe(int64_t port, bool debug) {
  Front front(debug);
  if (Error err = front.Bind(port)) return err;
  return front.Serve();
}

}  // namespace quorv::web
