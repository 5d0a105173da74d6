/*
 * Each test builds an httplib request by hand, passes it to Serve, captures standard output as the
 * request-log text and checks the status, body and headers left on the response. The fixture adds
 * two test routes to the real route table. The first records the parameters and ranges its handler
 * saw into fields the tests read afterwards. The second throws, so recovery can be checked. Every
 * Send starts from a fresh request and response, so one test may send several requests in turn.
 */
#include "app/web/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/web/page.h"
#include "app/web/server.h"

namespace quorv::web {
namespace {

// A router with the real route table plus test routes, and a way to send it one request.
class RouterTest : public testing::Test {
 protected:
  RouterTest() {
    AddRoutes(router_);
    // For "/item/42/thumb" the body is "thumb#42". An id of "0" returns early with a 404, before
    // ranges_ is set.
    router_.GET("/item/:id/:kind", [this](Context& c) {
      seen_ = c.Params;
      if (c.Param("id") == "0") return c.NotFoundWithError("item not found");
      c.Res.set_content(c.Param("kind") + "#" + c.Param("id"), "text/plain");
      ranges_ = c.Ranges.size();
    });
    router_.GET("/boom", [](Context&) -> void { throw std::runtime_error("kaput"); });
  }

  // Serves one request; returns the request-log output.
  std::string Send(const std::string& method, const std::string& path, const httplib::Headers& headers = {},
                   const std::string& query = "") {
    // Reset first, because a test that sends twice must not see headers, ranges or status left
    // from its earlier request.
    req_ = httplib::Request();
    res_ = httplib::Response();
    req_.method = method;
    req_.path = path;
    // The target keeps the query while the path does not, so the redirect test can check that
    // Location carries the query over.
    req_.target = path + query;
    req_.headers = headers;
    req_.remote_addr = "127.0.0.1";
    // Fills req_.ranges as httplib itself would, so the router has ranges to take off the request.
    if (auto r = headers.find("Range"); r != headers.end()) {
      httplib::detail::parse_range_header(r->second, req_.ranges);
    }
    // LogRequest writes to standard output, so capturing it yields exactly the log text of this
    // one request.
    testing::internal::CaptureStdout();
    router_.Serve(req_, res_);
    return testing::internal::GetCapturedStdout();
  }

  Router router_;
  httplib::Request req_;
  httplib::Response res_;
  std::vector<std::pair<std::string, std::string>> seen_;
  // 99 marks a handler that never reached the ranges line, so it is not mistaken for one that saw
  // 0 ranges.
  size_t ranges_ = 99;
};

TEST_F(RouterTest, InfoAnswersExactBytesWhateverTheHeaders) {
  // The same bytes are expected with no headers, with a Range and with an accepted compression.
  for (const httplib::Headers& h : {httplib::Headers{}, httplib::Headers{{"Range", "bytes=0-3"}},
                                    httplib::Headers{{"Accept-Encoding", "gzip, br"}}}) {
    Send("GET", "/info", h);
    EXPECT_EQ(res_.status, 200);
    EXPECT_EQ(res_.body, R"({"ack":true})");
    EXPECT_EQ(res_.get_header_value("Content-Type"), "application/json; charset=utf-8");
    // Nothing left on the request for httplib to cut or compress the answer with.
    EXPECT_TRUE(req_.ranges.empty());
    EXPECT_FALSE(req_.has_header("Accept-Encoding"));
  }
}

TEST_F(RouterTest, UnknownPathsAndMethodsAre404PageNotFound) {
  // These include known paths with other methods, case differences, empty or extra segments, and
  // "/info//". That path differs from a route by more than one slash. "POST /info/" is here
  // because only a GET is redirected.
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "//"},         {"GET", "/nope"},         {"GET", "/Info"},          {"HEAD", "/info"},
      {"OPTIONS", "/info"},  {"POST", "/info"},        {"PUT", "/info"},          {"DELETE", "/info"},
      {"GET", "/item/1"},    {"GET", "/item//kind"},   {"GET", "/item/1/k/x"},    {"GET", "/Service/Compress"},
      {"TRACE", "/info"},    {"GET", "/info//"},       {"POST", "/info/"},        {"GET", "info"},
      {"HEAD", "/"},         {"POST", "/"},            {"GET", "/index.html"},    {"GET", "/page.js/x"},
      {"HEAD", "/page.js"},  {"GET", "/Page.js"},      {"GET", "/favicon.ico"},   {"GET", ""},
  };
  for (const auto& [method, path] : cases) {
    Send(method, path);
    EXPECT_EQ(res_.status, 404) << method << " " << path;
    EXPECT_EQ(res_.body, "404 page not found") << method << " " << path;
    EXPECT_EQ(res_.get_header_value("Content-Type"), "text/plain");
  }
}

TEST_F(RouterTest, PathParametersReachTheHandler) {
  Send("GET", "/item/42/thumb", {{"Range", "bytes=1-2"}});
  EXPECT_EQ(res_.status, 200);
  EXPECT_EQ(res_.body, "thumb#42");
  EXPECT_EQ(seen_, (std::vector<std::pair<std::string, std::string>>{{"id", "42"}, {"kind", "thumb"}}));
  // "bytes=1-2" gives one range.
  EXPECT_EQ(ranges_, 1u);  // kept for the handler, taken off the request
  EXPECT_TRUE(req_.ranges.empty());
}

TEST_F(RouterTest, HandlerErrorShowsInTheLogLineNotInTheBody) {
  std::string log = Send("GET", "/item/0/thumb");
  EXPECT_EQ(res_.status, 404);
  EXPECT_EQ(res_.body, "");
  EXPECT_NE(log.find("404"), std::string::npos) << log;
  EXPECT_NE(log.find("\"/item/0/thumb\""), std::string::npos) << log;
  EXPECT_NE(log.find("item not found"), std::string::npos) << log;
  // Exactly one line break: the error text joins the same line instead of adding its own.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(RouterTest, LogLineStaysOneLineWhateverThePath) {
  // The expected log shows the newline and escape written as \x0a and \x1b, and the quote
  // backslashed inside the quoted path.
  std::string log = Send("GET", "/x\n[HTTP] forged\x1b[31m\"");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(R"("/x\x0a[HTTP] forged\x1b[31m\"")"), std::string::npos) << log;
}

TEST_F(RouterTest, ThrowingHandlerIsRecoveredAs500) {
  std::string log = Send("GET", "/boom");
  EXPECT_EQ(res_.status, 500);
  EXPECT_EQ(res_.body, "");
  EXPECT_NE(log.find("kaput"), std::string::npos) << log;
  // The router goes on answering.
  Send("GET", "/info");
  EXPECT_EQ(res_.status, 200);
}

TEST_F(RouterTest, TrailingSlashRedirectsGetToTheRoute) {
  // The query, percent escapes included, is expected unchanged after the slash is dropped.
  Send("GET", "/info/", {}, "?a=1&b=%2F");
  EXPECT_EQ(res_.status, 301);
  EXPECT_EQ(res_.get_header_value("Location"), "/info?a=1&b=%2F");
  Send("GET", "/item/7/thumb/");
  EXPECT_EQ(res_.status, 301);
  EXPECT_EQ(res_.get_header_value("Location"), "/item/7/thumb");
}

TEST_F(RouterTest, PageFilesCarryTheirTypeAndAPolicyOfTheirOwnOriginOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/page.js", "text/javascript; charset=utf-8"},
      {"/page.css", "text/css; charset=utf-8"},
  };
  for (const auto& [path, type] : cases) {
    Send("GET", path);
    EXPECT_EQ(res_.status, 200) << path;
    EXPECT_EQ(res_.get_header_value("Content-Type"), type) << path;
    EXPECT_FALSE(res_.body.empty()) << path;
    EXPECT_EQ(res_.get_header_value("Content-Security-Policy"), kPagePolicy) << path;
    EXPECT_EQ(res_.get_header_value("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(res_.get_header_value("X-Content-Type-Options"), "nosniff") << path;
  }
  Send("GET", "/");
  // The page loads its script and style from this origin, and has no inline script.
  EXPECT_NE(res_.body.find(R"(<script src="/page.js" defer></script>)"), std::string::npos);
  EXPECT_NE(res_.body.find(R"(<link rel="stylesheet" href="/page.css">)"), std::string::npos);
  EXPECT_EQ(res_.body.find("<script>"), std::string::npos);
  // "/page.js/" is the script's path with a trailing slash, like any route's.
  Send("GET", "/page.js/");
  EXPECT_EQ(res_.status, 301);
  EXPECT_EQ(res_.get_header_value("Location"), "/page.js");
}

}  // namespace
}  // namespace quorv::web
