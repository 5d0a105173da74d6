// Connections over real HTTP: request bodies refused before they are read, idle connections closed,
// the bound on connections served at once, streams of clients that half-close, and clients that
// stop reading their answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app/task/manager.h"
#include "app/web/grpcweb_frame.h"
#include "app/web/progress.h"
#include "app/web/rpcpb/rpc.pb.h"
#include "app/web/serving_front_testutil.h"

namespace quorv::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Limits short enough to watch; each test makes its own front.
constexpr int kIdleSec = 1;
constexpr size_t kMaxRequests = 3;

ServeLimits ShortLimits() {
  ServeLimits l;
  l.idleTimeoutSec = kIdleSec;
  l.maxRequestsPerConnection = kMaxRequests;
  return l;
}

// Resident memory of this process in KiB.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class Conn {
 public:
  // `rcvBuf` > 0: a receive buffer that small, so that a client that stops reading soon holds up
  // the server's writes.
  explicit Conn(int port, int rcvBuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvBuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return ok_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void HalfClose() { ::shutdown(fd_, SHUT_WR); }
  // False once the peer no longer takes data.
  bool Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Takes what has arrived, waiting up to `ms`; false when the peer has closed (or reset).
  bool Pump(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    char tmp[8192];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closedByPeer_ = true;
      return false;
    }
    got_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // Reads until `done` holds, the peer closes, or `limit` has passed (a hang, not a timing).
  template <typename Pred>
  bool ReadUntilTrue(Pred done, std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (!done(got_) && Clock::now() < end) {
      if (!Pump(20)) break;
    }
    return done(got_);
  }
  bool ReadUntil(const std::string& what, std::chrono::milliseconds limit = 5s) {
    return ReadUntilTrue([&](const std::string& g) { return g.find(what) != std::string::npos; }, limit);
  }
  // Waits for the peer to close the connection.
  bool WaitClosed(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!closedByPeer_ && Clock::now() < end) Pump(20);
    return closedByPeer_;
  }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool closedByPeer_ = false;
  std::string got_;
};

std::string GrpcWebPost(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/grpc-web\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The frames in the complete chunks of a chunked response body; nullopt when the body is not
// well-formed (a stray byte in the stream shows up here).
std::optional<std::vector<grpcweb::Frame>> ChunkFrames(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  if (at == std::string::npos) return std::vector<grpcweb::Frame>{};
  at += 4;
  std::string body;
  for (;;) {
    const size_t eol = response.find("\r\n", at);
    if (eol == std::string::npos) break;
    size_t len = 0;
    if (std::sscanf(response.c_str() + at, "%zx", &len) != 1) return std::nullopt;
    if (response.size() < eol + 2 + len + 2) break;  // not complete yet
    if (response.compare(eol + 2 + len, 2, "\r\n") != 0) return std::nullopt;
    body.append(response, eol + 2, len);
    at = eol + 2 + len + 2;
    if (len == 0) break;
  }
  auto frames = grpcweb::ParseFrames(body);
  if (!frames) return std::nullopt;
  return *frames;
}

TEST(BodyLimit, LargeOrInflatingBodiesAreRefusedBeforeTheyAreRead) {
  ServingFront front(ShortLimits());
  ASSERT_TRUE(front.Bound());
  const std::string huge = std::to_string(768ull << 20);
  struct Case {
    const char* name;
    std::string head;  // request line and headers
    bool chunked;      // then send a chunked body without end
    const char* status;
  };
  const Case cases[] = {
      {"length over the limit", "POST /Service/Images HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/grpc-web\r\nContent-Length: " + huge + "\r\n\r\n", false, "HTTP/1.1 413 "},
      {"length past 64 bits", "POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 99999999999999999999999\r\n\r\n", false, "HTTP/1.1 413 "},
      {"chunked, without end", "POST /Service/Images HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/grpc-web\r\nTransfer-Encoding: chunked\r\n\r\n", true, "HTTP/1.1 413 "},
      {"foreign host", "POST /Service/Images HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/grpc-web\r\nContent-Length: " + huge + "\r\n\r\n", false, "HTTP/1.1 403 "},
      {"gzip body", "POST /Service/Images HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/grpc-web\r\nContent-Encoding: gzip\r\nContent-Length: 1000000\r\n\r\n", false, "HTTP/1.1 415 "},
      {"asks to continue", "POST /Service/Images HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/grpc-web\r\nExpect: 100-continue\r\nContent-Length: " + huge + "\r\n\r\n", false, "HTTP/1.1 413 "},
  };
  const std::string mib(1 << 20, 'x');
  char chunkHead[32];
  std::snprintf(chunkHead, sizeof chunkHead, "%zx\r\n", mib.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = RssKiB();
    Conn conn(front.Port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.head));
    // Up to 256 MiB of body while the answer is awaited: a server that reads it all holds it all.
    for (int i = 0; i < 256 && !conn.ReadUntil("\r\n\r\n", 0ms); ++i) {
      if (c.chunked && !conn.Send(chunkHead)) break;
      if (!conn.Send(mib)) break;
      if (c.chunked && !conn.Send("\r\n")) break;
      conn.Pump(0);
    }
    ASSERT_TRUE(conn.ReadUntil("\r\n\r\n")) << conn.got();
    EXPECT_TRUE(conn.got().starts_with(c.status)) << conn.got();
    EXPECT_EQ(conn.got().find("100 Continue"), std::string::npos);
    EXPECT_NE(conn.got().find("Connection: close\r\n"), std::string::npos) << conn.got();
    EXPECT_TRUE(conn.WaitClosed(5s)) << "the connection stays open after a refused body";
    EXPECT_LT(RssKiB() - before, 64 * 1024) << "memory grew by the body";
  }
  // The connection's next request is served as usual.
  Conn ok(front.Port());
  ASSERT_TRUE(ok.Send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(ok.ReadUntil(R"({"ack":true})"));
}

TEST(HeaderLimit, HeadersPastTheirLimitAreRefusedWithoutBeingHeld) {
  ServingFront front(ShortLimits());
  ASSERT_TRUE(front.Bound());
  // Lines of 4 KiB, each within httplib's own limit, for up to 5 MiB: under the body's budget,
  // far past what headers may take.
  const std::string line = "X-Filler: " + std::string(4096, 'h') + "\r\n";
  const long before = RssKiB();
  Conn conn(front.Port());
  ASSERT_TRUE(conn.Send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  for (int i = 0; i < 1280 && !conn.ReadUntil("\r\n\r\n", 0ms); ++i) {
    if (!conn.Send(line)) break;
  }
  ASSERT_TRUE(conn.ReadUntil("\r\n\r\n")) << conn.got().substr(0, 200);
  EXPECT_TRUE(conn.got().starts_with("HTTP/1.1 431 ")) << conn.got().substr(0, 200);
  EXPECT_TRUE(conn.WaitClosed(5s));
  EXPECT_LT(RssKiB() - before, 4 * 1024) << "memory grew by the headers";

  // Just under the limit is served.
  std::string head = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  while (head.size() + line.size() < 60 * 1024) head += line;
  Conn ok(front.Port());
  ASSERT_TRUE(ok.Send(head + "\r\n"));
  EXPECT_TRUE(ok.ReadUntil(R"({"ack":true})")) << ok.got().substr(0, 200);
}

// What a process of user `uid` gets for GET /info on `port`: the whole answer, read to the end.
std::string InfoAsUser(int port, uid_t uid) {
  const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                             " && printf 'GET /info HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n' >&3 && cat <&3";
  const std::string cmd = "timeout 20 setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
                          " --clear-groups bash -c \"" + script + "\" 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(PeerUser, OnlyTheBackEndsOwnUserIsServed) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to connect as another user";
  }
  ServingFront front(ShortLimits());
  ASSERT_TRUE(front.Bound());
  EXPECT_NE(InfoAsUser(front.Port(), 0).find(R"({"ack":true})"), std::string::npos);
  testing::internal::CaptureStdout();
  const std::string other = InfoAsUser(front.Port(), 65534);
  const std::string again = InfoAsUser(front.Port(), 65534);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(other, "") << "another user was answered";
  EXPECT_EQ(again, "");
  EXPECT_NE(log.find("connection refused: another user"), std::string::npos) << log;
  EXPECT_NE(log.find("uid\x1b[0m=65534"), std::string::npos) << log;
  EXPECT_EQ(log.find("connection refused"), log.rfind("connection refused")) << "logged for every connection";
}

TEST(IdleConnections, AreClosedAfterTheAdvertisedTimeButServingStreamsAreNot) {
  ServingFront front(ShortLimits());
  ASSERT_TRUE(front.Bound());
  const std::string info = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // After an answer: the Keep-Alive header says the real limits, and they hold.
  Conn after(front.Port());
  ASSERT_TRUE(after.Send(info));
  ASSERT_TRUE(after.ReadUntil(R"({"ack":true})"));
  EXPECT_NE(after.got().find("Keep-Alive: timeout=1, max=3\r\n"), std::string::npos) << after.got();
  // Never a word, and half a request line.
  Conn silent(front.Port());
  Conn stalled(front.Port());
  ASSERT_TRUE(stalled.Send("GET /in"));
  for (Conn* c : {&after, &silent, &stalled}) EXPECT_TRUE(c->WaitClosed(kIdleSec * 1000ms + 4s));

  // The last request a connection may make is answered with "Connection: close", then it ends.
  Conn counted(front.Port());
  for (size_t i = 0; i < kMaxRequests; ++i) ASSERT_TRUE(counted.Send(info));
  EXPECT_TRUE(counted.WaitClosed(5s));
  EXPECT_NE(counted.got().find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(counted.got().find("Connection: close\r\n"), counted.got().rfind("Connection: close\r\n"));

  // A stream that writes only once a second for longer than the idle time is not idle.
  Conn ticks(front.Port());
  ASSERT_TRUE(ticks.Send(GrpcWebPost("/Service/SubscribeTick", grpcweb::EncodeFrame(0, ""))));
  EXPECT_TRUE(ticks.ReadUntilTrue([](const std::string& g) {
    auto f = ChunkFrames(g);
    return f && f->size() >= 3;
  }, 10s)) << ticks.got();
}

TEST(ConnectionBound, ConnectionsBeyondTheBoundWaitForOneToEnd) {
  ServeLimits l = ShortLimits();
  l.idleTimeoutSec = 2;
  l.maxConnections = 2;
  ServingFront front(l);
  ASSERT_TRUE(front.Bound());
  Conn a(front.Port()), b(front.Port());
  ASSERT_TRUE(a.Send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(a.ReadUntil(R"({"ack":true})"));
  const auto start = Clock::now();
  Conn c(front.Port());  // connected: it waits in the listen backlog
  ASSERT_TRUE(c.Send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // a and b hold the two connections for their idle time; c is answered only after that.
  c.Pump(300);
  EXPECT_EQ(c.got(), "") << "served beyond the bound";
  EXPECT_TRUE(c.ReadUntil(R"({"ack":true})", 10s));
  EXPECT_GE(Clock::now() - start, 1s);
}

// A client that half-closes its sending side after its request and keeps reading.
TEST(HalfClose, StreamGoesOnUntilItsEndOrTheClientsClose) {
  ServingFront front(ShortLimits());
  ASSERT_TRUE(front.Bound());
  {
    SCOPED_TRACE("server stream to its end");
    ::IncludeRequest req;
    req.add_paths("/no/such/folder/for/this/test");
    Conn c(front.Port());
    ASSERT_TRUE(c.Send(GrpcWebPost("/Service/Include", grpcweb::EncodeFrame(0, req.SerializeAsString()))));
    c.HalfClose();
    EXPECT_TRUE(c.ReadUntil("grpc-status:")) << c.got();
    auto frames = ChunkFrames(c.got());
    ASSERT_TRUE(frames) << c.got();
    ASSERT_FALSE(frames->empty());
    EXPECT_EQ(frames->back().flags, grpcweb::kFlagTrailer);
  }
  {
    SCOPED_TRACE("ticks for longer than a probe's interval, every byte in place");
    Conn c(front.Port());
    ASSERT_TRUE(c.Send(GrpcWebPost("/Service/SubscribeTick", grpcweb::EncodeFrame(0, ""))));
    c.HalfClose();
    EXPECT_TRUE(c.ReadUntilTrue([](const std::string& g) {
      auto f = ChunkFrames(g);
      return !f || f->size() >= 3;
    }, 10s)) << c.got();
    auto frames = ChunkFrames(c.got());
    ASSERT_TRUE(frames) << "stream not well-formed: " << c.got();
    for (const auto& f : *frames) EXPECT_EQ(f.flags, grpcweb::kFlagMessage);
  }
  {
    SCOPED_TRACE("a silent stream half-closed, then closed");
    Conn c(front.Port());
    ASSERT_TRUE(c.Send(GrpcWebPost("/Service/CompressProgress", grpcweb::EncodeFrame(0, ""))));
    ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
    c.HalfClose();
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(ProgressStreamHeld()) << "a half-close ended the subscription";
    c.Close();
    const auto end = Clock::now() + 5s;
    while (ProgressStreamHeld() && Clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(ProgressStreamHeld()) << "a closed client's subscription stays";
  }
}

// Threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

ServeLimits ShortWriteLimit() {
  ServeLimits l = ShortLimits();
  l.writeTimeoutSec = 1;
  return l;
}

// A client that stops reading its answer is dropped once it has taken nothing for the write time
// limit, and the thread that served it ends.
TEST(WriteLimit, AStreamWhoseReaderStopsIsDropped) {
  ServingFront front(ShortWriteLimit());
  ASSERT_TRUE(front.Bound());
  const size_t threads = ThreadCount();
  Conn c(front.Port(), 4096);
  ASSERT_TRUE(c.Send(GrpcWebPost("/Service/CompressProgress", grpcweb::EncodeFrame(0, ""))));
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  ASSERT_TRUE(WaitUntil(ProgressStreamHeld, 5s));
  // Far more than the socket buffers hold; the client reads none of it.
  ::CompressProgressResponse ev;
  ev.set_status(::CompressProgressResponse::FAILED);
  ev.set_error(std::string(256 * 1024, 'e'));
  for (int i = 0; i < 64; ++i) SendCompressProgress(ev);
  EXPECT_TRUE(WaitUntil([] { return !ProgressStreamHeld(); }, 30s)) << "the stream still holds the subscription";
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads; }, 10s)) << "the connection's thread is still there";
}

TEST(WriteLimit, AHalfReadImageDownloadIsDropped) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("quorv-write-limit-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  constexpr size_t kSize = 16u << 20;
  std::ofstream(dir / "big.gif") << "GIF89a" << std::string(kSize - 6, 'x');
  const auto added = task::Manager().Include(nullptr, {dir.string()});
  ASSERT_EQ(added.size(), 1u);

  ServingFront front(ShortWriteLimit());
  ASSERT_TRUE(front.Bound());
  const size_t threads = ThreadCount();
  Conn c(front.Port(), 4096);
  ASSERT_TRUE(c.Send("GET /image/" + std::to_string(added[0]->ID) + "/original HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // The answer has begun; from here on the client takes nothing.
  ASSERT_TRUE(c.ReadUntilTrue([](const std::string& g) { return g.size() >= 64 * 1024; })) << c.got().substr(0, 200);
  EXPECT_NE(c.got().find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads; }, 30s)) << "the connection's thread is still there";
  // What was already on its way arrives, then the end: never the whole file.
  EXPECT_TRUE(c.WaitClosed(20s));
  EXPECT_LT(c.got().size(), kSize);

  task::Manager().Remove({added[0]->ID});
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace quorv::web
