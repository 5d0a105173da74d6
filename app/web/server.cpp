// The service front: dispatcher, router and HTTP server behind the request switch, and the loop
// that serves one connection.
#include "app/web/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>

#include "app/log.h"
#include "app/web/conn_queue.h"
#include "app/web/grpcweb_frame.h"
#include "app/web/host_check.h"
#include "app/web/peer_user.h"

namespace quorv::web {
namespace {

constexpr const char* kHost = "127.0.0.1";

// httplib sets these on every accepted socket; the connection loop keeps its own time and never
// blocks in a read or write, so they are far away.
constexpr time_t kNoTimeoutSec = 365L * 24 * 3600;

// What a request may take beyond its body: request line and headers together (httplib allows lines
// of 8 KiB, but any number of them), and the chunk lines of a chunked body.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxFraming = 64 * 1024;

// Descriptors kept back from connections, for the tools' pipes and files and the cache.
constexpr size_t kReservedDescriptors = 256;
constexpr size_t kMaxConnections = 1024;

// A refused body is not read; what the client has already sent is taken for this long, at most
// this much, so that closing does not reset the connection before the answer has been read.
constexpr int kLingerMs = 200;
constexpr size_t kLingerBytes = 256 * 1024;

// A small body of a request refused for what it is (not for its size) is dropped after the answer
// instead, so that the connection serves the client's next request.
constexpr size_t kMaxSkippedBody = 64 * 1024;

// How often a stream whose client has half-closed looks again whether the client is still there.
constexpr int kHalfCloseProbeMs = 1000;

// One connection's socket as httplib's Stream, and as the Transport of the gRPC-Web streams it
// answers. Reads go through a small buffer (httplib reads a request line byte by byte) and stop at
// a per-request budget, so a request can never make the process hold more than its limit. A write
// that the client takes nothing of for the write time limit fails, which ends the connection and
// its thread. Every wait also ends when the server stops.
class ConnStream final : public httplib::Stream, public grpcweb::Transport {
 public:
  ConnStream(int sock, int stopFd, int idleMs, int writeMs)
      : sock_(sock), stopFd_(stopFd), idleMs_(idleMs), writeMs_(writeMs) {}

  // Waits for the next request: true when there is something to read (or the peer's end); false
  // when the connection has been idle too long or the server stops.
  bool WaitRequest() const { return bufOff_ < bufLen_ || wait(POLLIN, idleMs_) != 0; }
  // A request starts with its head, which may take `headBudget` bytes.
  void BeginRequest(size_t headBudget) {
    budget_ = headBudget;
    overLimit_ = false;
    inHead_ = true;
  }
  // httplib has read the head; the body, if any, may take `budget` bytes.
  void BeginBody(size_t budget) {
    budget_ = budget;
    inHead_ = false;
  }
  // The request went past its budget, and whether that was in its head.
  bool OverLimit() const { return overLimit_; }
  bool InHead() const { return inHead_; }
  // A read or write failed or timed out: the connection is out of step.
  bool Broken() const { return broken_; }
  // The answer is the last on this connection; what the client sends after it is not read.
  void CloseAfter() { closeAfter_ = true; }
  bool ClosingAfter() const { return closeAfter_; }
  // The request's body, `n` bytes, is dropped once the answer is out.
  void SkipBodyAfter(size_t n) { skip_ = n; }
  // Drops that body; false when the connection ended or stalled first.
  bool SkipBody() {
    char tmp[4096];
    budget_ = skip_;
    while (skip_ > 0) {
      const ssize_t n = read(tmp, std::min(sizeof tmp, skip_));
      if (n <= 0) return false;
      skip_ -= static_cast<size_t>(n);
    }
    return true;
  }

  // Half-closes, takes in a little of what the client still sends, then lets the caller close.
  void Linger() {
    ::shutdown(sock_, SHUT_WR);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
    size_t taken = 0;
    char tmp[16 * 1024];
    while (taken < kLingerBytes) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || wait(POLLIN, static_cast<int>(left)) == 0) return;
      const ssize_t n = ::recv(sock_, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) return;
      if (n > 0) taken += static_cast<size_t>(n);
    }
  }

  bool is_readable() const override { return bufOff_ < bufLen_ || wait(POLLIN, idleMs_) != 0; }
  bool is_writable() const override {
    const short r = wait(POLLOUT, writeMs_);
    return (r & POLLOUT) && !(r & (POLLERR | POLLHUP));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (budget_ == 0) {
      overLimit_ = broken_ = true;
      return -1;
    }
    if (bufOff_ == bufLen_) {
      ssize_t n = -1;
      do {
        if (wait(POLLIN, idleMs_) == 0) {
          broken_ = true;
          return -1;
        }
        n = ::recv(sock_, buf_, sizeof buf_, MSG_DONTWAIT);
      } while (n < 0 && (errno == EINTR || errno == EAGAIN));
      if (n < 0) broken_ = true;
      if (n <= 0) return n;
      bufOff_ = 0;
      bufLen_ = static_cast<size_t>(n);
    }
    const size_t take = std::min({size, bufLen_ - bufOff_, budget_});
    std::copy_n(buf_ + bufOff_, take, ptr);
    bufOff_ += take;
    budget_ -= take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wait(POLLOUT, writeMs_) != 0) continue;
      broken_ = true;
      return -1;
    }
  }

  // One chunk of a chunked body in one system call where the socket takes it: the length line, the
  // parts, the closing line break.
  bool WriteChunk(std::initializer_list<std::string_view> parts) override {
    size_t total = 0;
    for (auto p : parts) total += p.size();
    char head[24];
    const int headLen = std::snprintf(head, sizeof head, "%zx\r\n", total);
    iovec iov[8];
    size_t count = 0;
    iov[count++] = {head, static_cast<size_t>(headLen)};
    for (auto p : parts) {
      if (count == std::size(iov) - 1) return false;
      if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
    }
    iov[count++] = {const_cast<char*>("\r\n"), 2};
    size_t at = 0;  // first iovec not yet written whole
    while (at < count) {
      msghdr msg{};
      msg.msg_iov = iov + at;
      msg.msg_iovlen = count - at;
      ssize_t n = ::sendmsg(sock_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && wait(POLLOUT, writeMs_) != 0) continue;
        broken_ = true;
        return false;
      }
      auto k = static_cast<size_t>(n);
      while (at < count && k >= iov[at].iov_len) k -= iov[at++].iov_len;
      if (at < count) {
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + k;
        iov[at].iov_len -= k;
      }
    }
    return true;
  }

  // A stream's wait, with no looking now and then: it ends on `wakeFd`, on the server's stop, or
  // when the peer closes or resets the connection. A client that only half-closes (sends its end
  // and keeps reading) still gets its stream. The end it sends looks the same as a full close, so
  // the peer is then probed: one byte of urgent data, which a receiving TCP takes out of the byte
  // stream (no client reads it), and which a closed peer answers with a reset. The probe is
  // repeated every kHalfCloseProbeMs, as a half-closed client may close later without sending
  // anything more.
  Event Wait(int wakeFd, int ms) override {
    if (broken_) return Event::kGone;
    // Once the peer's end has been seen, its flag stays up: only errors and hang-ups are watched.
    pollfd fds[3] = {{sock_, static_cast<short>(peerEnded_ ? 0 : POLLRDHUP), 0}, {stopFd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (peerEnded_ && (ms < 0 || ms > kHalfCloseProbeMs)) ms = kHalfCloseProbeMs;
    const int n = ::poll(fds, 3, ms);
    if (n < 0) return errno == EINTR ? Event::kTimeout : Event::kGone;
    if (fds[1].revents & POLLIN) return Event::kGone;
    if (fds[0].revents & (POLLHUP | POLLERR)) return Event::kGone;
    if ((fds[0].revents & POLLRDHUP) || (n == 0 && peerEnded_)) {
      peerEnded_ = true;
      if (!probe()) return Event::kGone;
    }
    return (fds[2].revents & POLLIN) ? Event::kWoken : Event::kTimeout;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  // Waits until the socket is ready for `events` (or has an error or hang-up), for `ms` (-1: no
  // limit). Returns the socket's events; 0 on time-out or when the server stops.
  short wait(short events, int ms) const {
    pollfd fds[2] = {{sock_, events, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, stopFd_ >= 0 ? 2 : 1, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || (stopFd_ >= 0 && (fds[1].revents & POLLIN))) return 0;
      return fds[0].revents;
    }
  }

  // Sends the urgent byte; false when the connection is already known to be gone.
  bool probe() const {
    const char b = 0;
    return ::send(sock_, &b, 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT) == 1 || errno == EAGAIN || errno == EINTR;
  }

  template <typename F>
  void address(F get, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip.clear();
    port = -1;
    if (get(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    char buf[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(a);
      port = ntohs(in.sin_port);
      ::inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
    } else if (a.ss_family == AF_INET6) {
      const auto& in = reinterpret_cast<const sockaddr_in6&>(a);
      port = ntohs(in.sin6_port);
      ::inet_ntop(AF_INET6, &in.sin6_addr, buf, sizeof buf);
    }
    ip = buf;
  }

  const int sock_;
  const int stopFd_;
  const int idleMs_;
  const int writeMs_;
  bool peerEnded_ = false;  // a stream's Wait has seen the peer's end of sending
  char buf_[4096];
  size_t bufOff_ = 0, bufLen_ = 0;
  size_t budget_ = 0;
  bool overLimit_ = false;
  bool inHead_ = false;
  bool broken_ = false;
  bool closeAfter_ = false;
  size_t skip_ = 0;
};

// The connection the current thread serves, for the handlers that end it after their answer.
thread_local ConnStream* tConn = nullptr;

// Answers with `status` and a plain-text body of the same words, as the last answer on the
// connection. `req` is httplib's own object for the request being served, not a constant one: with
// "Connection: close" on it httplib says so in the answer instead of offering keep-alive.
void answerAndClose(const httplib::Request& req, httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
  const_cast<httplib::Request&>(req).set_header("Connection", "close");
  if (tConn != nullptr) tConn->CloseAfter();
}

// A connection the server has no thread for: answered at once, without reading it.
void refuse(int sock) {
  static constexpr std::string_view k503 =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 23\r\nConnection: close\r\n\r\n503 Service Unavailable";
  (void)::send(sock, k503.data(), k503.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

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
  log::Warn("request refused: Host is not loopback", {{"host", log::Quote(host)},
                                                       {"path", log::Quote(req.path)}});
  return true;
}

// Whether a request with a body is refused before its body is read: a foreign Host, a body larger
// than any message can be, or one that would grow when decoded (httplib inflates gzip and brotli
// bodies with no limit, and no gRPC-Web client compresses its body this way). `bodyComing`: the
// client sends its body without waiting for an answer (no "Expect: 100-continue").
bool refuseBody(const httplib::Request& req, httplib::Response& res, size_t maxBody, bool bodyComing) {
  std::optional<uint64_t> length;  // unset: chunked, or a length that does not parse
  bool tooLong = false;
  if (req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
    const std::string v = req.get_header_value("Content-Length");
    uint64_t len = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
    if (ec == std::errc() && end == v.data() + v.size()) length = len;
    tooLong = ec == std::errc::result_out_of_range || (length && *length > maxBody);
  }
  auto refuse = [&](int status, const char* text) {
    if (bodyComing && length && *length <= kMaxSkippedBody && tConn != nullptr) {
      res.status = status;
      res.set_content(text, "text/plain; charset=utf-8");
      tConn->SkipBodyAfter(*length);
    } else {
      answerAndClose(req, res, status, text);
    }
    return true;
  };
  if (refuseForeignHost(req, res)) return refuse(403, "403 Forbidden");
  const std::string encoding = req.get_header_value("Content-Encoding");
  if (!encoding.empty() && encoding != "identity") return refuse(415, "415 Unsupported Media Type");
  if (tooLong) {
    answerAndClose(req, res, 413, "413 Request Entity Too Large");
    log::Warn("request refused: body too large",
              {{"length", log::Quote(req.get_header_value("Content-Length"))}, {"path", log::Quote(req.path)}});
    return true;
  }
  return false;
}

}  // namespace

size_t ConnectionLimitFor(size_t nofile) {
  if (nofile <= kReservedDescriptors + 32) return 16;
  return std::min(kMaxConnections, (nofile - kReservedDescriptors) / 2);
}

Front::HttpServer::HttpServer(const ServeLimits& limits)
    : limits_(limits), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Front::HttpServer::~HttpServer() {
  if (stopFd_ >= 0) ::close(stopFd_);
}

void Front::HttpServer::StopConnections() {
  if (stopFd_ >= 0) (void)::eventfd_write(stopFd_, 1);
}

bool Front::HttpServer::process_and_close_socket(socket_t sock) {
  // Another user's connection is closed before a byte of it is read or written.
  if (!AdmitPeer(sock)) {
    ::close(sock);
    return false;
  }
  if (ThreadPerConnection::RefusingHere()) {
    refuse(sock);
    ::close(sock);
    return false;
  }
  // httplib's own loop sets this on each connection; an accepted socket does not inherit it.
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ConnStream strm(sock, stopFd_, limits_.idleTimeoutSec * 1000, limits_.writeTimeoutSec * 1000);
  tConn = &strm;
  bool ok = true;
  for (size_t n = 1; ok && n <= limits_.maxRequestsPerConnection; ++n) {
    if (svr_sock_ == INVALID_SOCKET || !strm.WaitRequest()) break;
    strm.BeginRequest(kMaxHead);
    bool closed = false;
    ok = process_request(strm, n == limits_.maxRequestsPerConnection, closed, nullptr);
    if (closed || strm.Broken() || strm.ClosingAfter() || !strm.SkipBody()) break;
  }
  tConn = nullptr;
  if (strm.ClosingAfter()) strm.Linger();
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

bool IsGrpcWebRequest(const httplib::Request& req) {
  return req.method == "POST" && req.get_header_value("Content-Type").starts_with("application/grpc-web");
}

void Front::serveGrpcWeb(const httplib::Request& req, httplib::Response& res) {
  const auto start = std::chrono::steady_clock::now();
  auto call = std::make_shared<Dispatcher::Call>(dispatcher_.Plan(req.path, req.get_header_value("Content-Type"), req.body));
  auto logLine = [&req, start](const Dispatcher::Call& c) {
    std::vector<std::string> errors;
    if (!c.status.ok()) {
      std::string e = fmt::format("grpc-status {}", c.status.code);
      if (!c.status.message.empty()) e += " " + log::Quote(c.status.message);
      errors.push_back(std::move(e));
    }
    LogRequest(req, 200, std::chrono::steady_clock::now() - start, errors);
  };
  res.status = 200;
  res.set_header("Vary", "Origin");
  const std::string contentType(call->text ? grpcweb::kContentTypeText : grpcweb::kContentTypeBinary);
  if (auto whole = dispatcher_.AnswerWhole(*call)) {
    res.set_content(std::move(*whole), contentType);
    logLine(*call);
    return;
  }
  // The call runs when httplib pulls the body, on this thread, after the status line and headers
  // have gone out; `req` and the connection are still there then.
  ConnStream* conn = tConn;
  res.set_chunked_content_provider(contentType, [this, call, conn, logLine](size_t, httplib::DataSink& sink) {
    const bool finished = conn != nullptr && dispatcher_.AnswerStreamed(*call, *conn);
    logLine(*call);
    if (!finished) return false;  // the client is gone: nothing more to write
    sink.done();
    return true;
  });
}

Front::Front(bool debug, ServeLimits limits)
    : dispatcher_(ServiceMethods()), router_(debug), limits_(limits), http_(limits_) {
  AddRoutes(router_);

  const size_t maxConnections = [&] {
    if (limits_.maxConnections > 0) return limits_.maxConnections;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxConnections;
    return ConnectionLimitFor(rl.rlim_cur);
  }();
  http_.new_task_queue = [maxConnections] { return new ThreadPerConnection(maxConnections); };
  http_.set_tcp_nodelay(true);
  // httplib's default also sets SO_REUSEPORT, which would let a second process share the port
  // instead of failing to bind it.
  http_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  http_.set_read_timeout(kNoTimeoutSec);
  http_.set_write_timeout(kNoTimeoutSec);
  // Only for the Keep-Alive header: the connection loop applies them.
  http_.set_keep_alive_timeout(limits_.idleTimeoutSec);
  http_.set_keep_alive_max_count(limits_.maxRequestsPerConnection);
  http_.set_payload_max_length(limits_.maxBody);
  // A client that asks before sending its body learns of a refusal without sending it.
  http_.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    tAnswered = true;
    if (tConn != nullptr) tConn->BeginBody(limits_.maxBody + kMaxFraming);
    return refuseBody(req, res, limits_.maxBody, false) ? res.status : 100;
  });

  // The request switch, for requests without a body: httplib calls this before reading one.
  http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    tAnswered = false;
    if (tConn != nullptr) tConn->BeginBody(limits_.maxBody + kMaxFraming);
    // A request with a body is refused here, before httplib reads the body (see refuseBody); one
    // that passes is served once its body has been read.
    if (HasBody(req.method)) {
      if (!refuseBody(req, res, limits_.maxBody, true)) return httplib::Server::HandlerResponse::Unhandled;
      tAnswered = true;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!refuseForeignHost(req, res)) router_.Serve(req, res);
    tAnswered = true;
    return httplib::Server::HandlerResponse::Handled;
  });
  // ... and for requests with a body, once httplib has read it.
  auto withBody = [this](const httplib::Request& req, httplib::Response& res) {
    tAnswered = true;
    if (IsGrpcWebRequest(req)) {
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_header("Access-Control-Allow-Headers", "*");
      serveGrpcWeb(req, res);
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
        // Headers past their budget: httplib stopped reading them and calls the request malformed.
        if (res.status == 400 && tConn != nullptr && tConn->OverLimit() && tConn->InHead()) {
          answerAndClose(req, res, 431, "431 Request Header Fields Too Large");
          log::Warn("request refused: headers too large", {{"path", log::Quote(req.path)}});
          return httplib::Server::HandlerResponse::Handled;
        }
        // A chunked body that ran past its budget: httplib stopped reading and calls it malformed.
        if (res.status == 400 && tConn != nullptr && tConn->OverLimit()) {
          answerAndClose(req, res, 413, "413 Request Entity Too Large");
          log::Warn("request refused: body too large", {{"path", log::Quote(req.path)}});
          return httplib::Server::HandlerResponse::Handled;
        }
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
  // Also ends the streams still running, so that their connection threads can end.
  http_.StopConnections();
}

Error ListenAndServe(int64_t port, bool debug) {
  // A desktop session often starts programs with a soft limit of 1024 descriptors and a far higher
  // hard one; the connection limit is worked out from the soft one, so take what is allowed.
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 8192 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  Front front(debug);
  if (Error err = front.Bind(port)) return err;
  return front.Serve();
}

}  // namespace quorv::web
