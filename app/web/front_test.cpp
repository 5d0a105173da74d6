// The service front over real HTTP on a loopback port: the request switch, the dispatcher with the
// service's methods, and the subscription streams' ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "app/util/base64.h"
#include "app/web/grpcweb_frame.h"
#include "app/web/serving_front_testutil.h"
#include "app/web/progress.h"
#include "app/web/server.h"

namespace quorv::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FrontTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    front_ = new ServingFront();
    ASSERT_TRUE(front_->Bound());
  }
  static void TearDownTestSuite() {
    delete front_;
  }

  static httplib::Result Post(const std::string& path, const std::string& contentType, const std::string& body) {
    httplib::Client cli("127.0.0.1", front_->Port());
    return cli.Post(path.c_str(), body, contentType.c_str());
  }

  // The gRPC status code in the trailer frame that ends a binary gRPC-Web body; -1 when absent.
  static int StatusOf(const std::string& body, std::string* message = nullptr) {
    auto frames = grpcweb::ParseFrames(body);
    if (!frames || frames->empty() || frames->back().flags != grpcweb::kFlagTrailer) return -1;
    const std::string& t = frames->back().payload;
    if (message) {
      const size_t m = t.find("grpc-message: ");
      *message = m == std::string::npos ? "" : t.substr(m + 14, t.find("\r\n", m) - m - 14);
    }
    const size_t k = t.find("grpc-status: ");
    return k == std::string::npos ? -1 : std::atoi(t.c_str() + k + 13);
  }

  static ServingFront* front_;
};
ServingFront* FrontTest::front_ = nullptr;

const std::string kEmptyMessage = grpcweb::EncodeFrame(0, "");

// A raw HTTP/1.1 connection, for watching chunks arrive and for hanging up mid-stream.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~RawConn() { Close(); }
  bool ok() const { return ok_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void Send(const std::string& s) { ASSERT_EQ(write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Reads until `what` has been seen or the time runs out; returns everything read so far.
  std::string ReadUntil(const std::string& what, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (buf_.find(what) == std::string::npos && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char tmp[4096];
      const ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n <= 0) break;
      buf_.append(tmp, static_cast<size_t>(n));
    }
    return buf_;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

std::string GrpcWebPost(const std::string& path, const std::string& contentType, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(FrontTest, UnaryCallsAnswerTheirMessageOnlyOnSuccessThenTheTrailerInBothForms) {
  ::IdsRequest unknownIds;
  unknownIds.add_ids(987654321);
  ::CompressSyncRequest missing;
  missing.set_path("/no/such/dir/x.jpg");
  struct Case {
    const char* path;
    std::string message;
    int status;
    bool answered;
  };
  const Case cases[] = {
      {"/Service/Restore", unknownIds.SerializeAsString(), 0, true},
      {"/Service/CompressSync", missing.SerializeAsString(), 2, false},
  };
  for (bool text : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + (text ? " text" : " binary"));
      std::string body = grpcweb::EncodeFrame(0, c.message);
      if (text) body = util::Base64StdEncode(body);
      auto r = Post(c.path, text ? "application/grpc-web-text" : "application/grpc-web", body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(r->get_header_value("Vary"), "Origin");
      EXPECT_EQ(r->get_header_value("Content-Type"), text ? grpcweb::kContentTypeText : grpcweb::kContentTypeBinary);
      const std::string frames = text ? grpcweb::DecodeText(r->body).value() : r->body;
      EXPECT_EQ(StatusOf(frames), c.status);
      auto parsed = grpcweb::ParseFrames(frames);
      ASSERT_TRUE(parsed);
      ASSERT_EQ(parsed->size(), c.answered ? 2u : 1u);
      if (c.answered) {
        ::SuccessResponse res;
        ASSERT_TRUE(res.ParseFromString(parsed->front().payload));
        EXPECT_TRUE(res.success());
      }
    }
  }
}

TEST_F(FrontTest, SwitchSendsOnlyExactGrpcWebPostsToTheTranslator) {
  // Reaches the dispatcher: an unknown method is its UNIMPLEMENTED, with the switch's and the
  // dispatcher's headers.
  for (const char* ct : {"application/grpc-web", "application/grpc-web+proto", "application/grpc-web-text"}) {
    std::string body = kEmptyMessage;
    if (std::string_view(ct).starts_with("application/grpc-web-text")) body = util::Base64StdEncode(body);
    auto r = Post("/Service/Nope", ct, body);
    ASSERT_TRUE(r) << ct;
    EXPECT_EQ(r->status, 200) << ct;
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(r->get_header_value("Vary"), "Origin");
    std::string frames = r->body;
    if (IsGrpcWebText(ct)) {
      EXPECT_EQ(r->get_header_value("Content-Type"), grpcweb::kContentTypeText);
      frames = grpcweb::DecodeText(r->body).value();
    } else {
      EXPECT_EQ(r->get_header_value("Content-Type"), grpcweb::kContentTypeBinary);
    }
    EXPECT_EQ(StatusOf(frames), 12) << ct;
  }
  // Whatever the path, the server decides: line breaks in it, or as long as a request line may be.
  for (const std::string& path : std::vector<std::string>{"/Service/%0ANope", "/" + std::string(8000, 'a')}) {
    RawConn c(front_->Port());
    ASSERT_TRUE(c.ok());
    c.Send(GrpcWebPost(path, "application/grpc-web", kEmptyMessage));
    EXPECT_NE(c.ReadUntil("grpc-status: 12", 2s).find("grpc-status: 12"), std::string::npos) << path.substr(0, 20);
  }
  // Everything else is the router's.
  for (const char* ct : {"Application/grpc-web", "application/grpc", "application/json", "text/plain"}) {
    auto r = Post("/Service/SubscribeTick", ct, kEmptyMessage);
    ASSERT_TRUE(r) << ct;
    EXPECT_EQ(r->status, 404) << ct;
    EXPECT_EQ(r->body, "404 page not found") << ct;
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << ct;
  }
  httplib::Client cli("127.0.0.1", front_->Port());
  auto g = cli.Get("/Service/SubscribeTick", {{"Content-Type", "application/grpc-web"}});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 404);
  auto h = cli.Head("/info");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 404);
}

TEST_F(FrontTest, ServerStatusesPassThroughAndTheProcessSurvives) {
  std::string msg;
  // Not gRPC-Web framing at all, and a frame whose payload is not an EmptyRequest.
  EXPECT_EQ(StatusOf(Post("/Service/SubscribeTick", "application/grpc-web", "garbage!")->body), 13);
  EXPECT_EQ(StatusOf(Post("/Service/SubscribeTick", "application/grpc-web", grpcweb::EncodeFrame(0, "\xff\xff\xff"))->body),
            13);
  auto text = Post("/Service/SubscribeTick", "application/grpc-web-text", "not base64!");
  ASSERT_TRUE(text);
  EXPECT_EQ(StatusOf(grpcweb::DecodeText(text->body).value()), 13);
  // One byte over the server's 4 MiB receive limit.
  const std::string tooBig = grpcweb::EncodeFrame(0, std::string(4 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(StatusOf(Post("/Service/CompressProgress", "application/grpc-web", tooBig)->body, &msg), 8) << msg;
  EXPECT_EQ(StatusOf(Post("/Service/Nope", "application/grpc-web", kEmptyMessage)->body), 12);

  httplib::Client cli("127.0.0.1", front_->Port());
  auto info = cli.Get("/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->body, R"({"ack":true})");
}

TEST_F(FrontTest, EveryCallWritesARequestLogLineWithItsStatusWhenNotOk) {
  ::IncludeRequest none;
  struct Case {
    const char* path;
    std::string body;
    std::string error;  // expected after the path; "" for none
  };
  const Case cases[] = {
      {"/Service/Restore", grpcweb::EncodeFrame(0, ""), ""},                  // answered whole
      {"/Service/Include", grpcweb::EncodeFrame(0, none.SerializeAsString()), ""},  // streamed
      {"/Service/Nope", kEmptyMessage, " error=grpc-status 12"},
      {"/Service/Restore", "garbage!", R"( error=grpc-status 13 "grpc-web: request body ends inside a frame")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::internal::CaptureStdout();
    auto r = Post(c.path, "application/grpc-web", c.body);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r);
    const std::string tail = std::string("| POST    \"") + c.path + "\"" + c.error + "\n";
    EXPECT_NE(out.find("[HTTP] "), std::string::npos) << out;
    EXPECT_NE(out.find(" | 200 | "), std::string::npos) << out;
    EXPECT_NE(out.find(tail), std::string::npos) << out;
  }
}

TEST_F(FrontTest, MessageOfExactly4MiBIsAccepted) {
  // Field 15 (length-delimited) is unknown to EmptyRequest and is kept, not refused.
  const size_t total = 4 * 1024 * 1024;
  const size_t data = total - 1 - 4;  // tag byte, 4-byte varint length
  std::string msg = "\x7a";
  for (size_t v = data, i = 0; i < 4; ++i, v >>= 7) msg += static_cast<char>((v & 0x7f) | (i < 3 ? 0x80 : 0));
  msg.append(data, 'x');
  ASSERT_EQ(msg.size(), total);
  RawConn c(front_->Port());
  ASSERT_TRUE(c.ok());
  c.Send(GrpcWebPost("/Service/SubscribeTick", "application/grpc-web", grpcweb::EncodeFrame(0, msg)));
  // A tick frame: the call was accepted and runs (a refusal would be a trailer right away).
  const std::string got = c.ReadUntil(std::string("\x00\x00\x00\x00", 4), 3s);
  EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
  EXPECT_EQ(got.find("grpc-status"), std::string::npos) << got;
}

TEST_F(FrontTest, ProgressEventsArriveOneChunkEachAndHangUpReleasesTheHolder) {
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text form" : "binary form");
    RawConn c(front_->Port());
    ASSERT_TRUE(c.ok());
    c.Send(GrpcWebPost("/Service/CompressProgress", text ? "application/grpc-web-text" : "application/grpc-web",
                       text ? util::Base64StdEncode(kEmptyMessage) : kEmptyMessage));
    ASSERT_TRUE(WaitFor(ProgressStreamHeld, 2s));
    // The response headers come when the call starts, before any event: the client can tell that
    // its subscription is held.
    const std::string head = c.ReadUntil("\r\n\r\n", 2s);
    EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\n\r\n"), std::string::npos) << head;

    ::CompressProgressResponse ev;
    ev.set_id(7);
    ev.set_status(::CompressProgressResponse::SUCCESS);
    ev.set_compressed_size(1234);
    const std::string frame = grpcweb::EncodeFrame(0, ev.SerializeAsString());
    const std::string payload = text ? util::Base64StdEncode(frame) : frame;
    SendCompressProgress(ev);
    // The whole frame as one chunk of its own, while the stream stays open.
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
    const std::string chunk = size + payload + "\r\n";
    const std::string got = c.ReadUntil(chunk, 2s);
    EXPECT_NE(got.find(chunk), std::string::npos);
    EXPECT_EQ(got.find("grpc-status"), std::string::npos);

    const auto hungUp = Clock::now();
    c.Close();
    EXPECT_TRUE(WaitFor([] { return !ProgressStreamHeld(); }, 1s)) << "holder still held after a hang-up";
    EXPECT_LT(Clock::now() - hungUp, 1s);
  }
}

// Collects what one CompressProgress subscription receives, over a connection of its own; ending it
// is hanging up.
struct Subscriber {
  RawConn conn;
  explicit Subscriber(int port) : conn(port) {
    conn.Send(GrpcWebPost("/Service/CompressProgress", "application/grpc-web", kEmptyMessage));
    conn.ReadUntil("\r\n\r\n", 2s);
  }
  // Takes in what has arrived by now, then hangs up.
  void End() {
    conn.ReadUntil(std::string(1, '\xff') + "never", 100ms);
    conn.Close();
  }
  bool Has(uint64_t id) {
    ::CompressProgressResponse ev;
    ev.set_id(id);
    const std::string frame = grpcweb::EncodeFrame(0, ev.SerializeAsString());
    return conn.ReadUntil(frame, 20ms).find(frame) != std::string::npos;
  }
};

void Send(uint64_t id) {
  ::CompressProgressResponse ev;
  ev.set_id(id);
  SendCompressProgress(ev);
}

TEST_F(FrontTest, LatestSubscriptionTakesTheEventsAndAnyEndEmptiesTheHolder) {
  Send(1);  // nobody holds the stream: lost, and harmless
  Subscriber a(front_->Port());
  ASSERT_TRUE(WaitFor(ProgressStreamHeld, 2s));
  ASSERT_TRUE(WaitFor([&] { return Send(2), a.Has(2); }, 2s));

  Subscriber b(front_->Port());
  ASSERT_TRUE(WaitFor([&] { return Send(3), b.Has(3); }, 2s));
  Send(4);
  ASSERT_TRUE(WaitFor([&] { return b.Has(4); }, 2s));
  EXPECT_FALSE(a.Has(4)) << "a replaced subscription must stay silent";

  a.End();  // the older one leaves: the holder is emptied although it held b
  ASSERT_TRUE(WaitFor([] { return !ProgressStreamHeld(); }, 1s));
  Send(5);
  std::this_thread::sleep_for(200ms);
  b.End();
  EXPECT_FALSE(b.Has(5));
  EXPECT_FALSE(a.Has(1));
}

}  // namespace
}  // namespace quorv::web
