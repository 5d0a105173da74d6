// The HTTP router for every request that is not gRPC-Web: GET routes with ":name" path parameters,
// one request-log line per request on standard output, recovery from a handler that throws
// (answered 500), "404 page not found" for every unknown path or method (HEAD and OPTIONS
// included), and a 301 redirect for a GET whose path differs from a route only by a trailing slash.
//
// Routes are added during start-up, before serving; Serve() is then safe from any number of
// threads at once.
//
//   router.GET("/image/:id/:type", [](web::Context& c) {
//     if (c.Param("id").empty()) return c.NotFoundWithError("image not found");
//     ...
//   });
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>

namespace quorv::web {

// One routed request as its handler sees it.
class Context {
 public:
  Context(const httplib::Request& req, httplib::Response& res) : Req(req), Res(res) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const httplib::Request& Req;
  httplib::Response& Res;

  // The request's byte ranges. httplib would cut any answer to them, so the router takes them off
  // the request; an answer that serves ranges (a static file) reads them here and answers 206.
  httplib::Ranges Ranges;

  // The values of the matched route's ":name" segments, in pattern order.
  std::vector<std::pair<std::string, std::string>> Params;

  // The value of the path parameter `name`; "" when the route has none of that name.
  std::string Param(std::string_view name) const;

  // Records an error text for the request: it shows in the request-log line, not in the answer.
  void AddError(std::string text);
  const std::vector<std::string>& Errors() const { return errors_; }

  // Answers 404 with an empty body and records `text` as the request's error.
  void NotFoundWithError(std::string text);

 private:
  std::vector<std::string> errors_;
};

using RouteHandler = std::function<void(Context&)>;

// Writes the request-log line of one answered request: time, status, latency, client address,
// method and path, then " error=<text>" for each of `errors`.
void LogRequest(const httplib::Request& req, int status, std::chrono::steady_clock::duration latency,
                const std::vector<std::string>& errors = {});

class Router {
 public:
  // In debug mode the route table is printed as routes are added.
  explicit Router(bool debug = false) : debug_(debug) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a GET route. `pattern` is an absolute path whose segments are literals or ":name"
  // parameters (a parameter matches one non-empty segment).
  void GET(std::string_view pattern, RouteHandler handler);

  // Answers one request: routing, recovery, and the request-log line.
  void Serve(const httplib::Request& req, httplib::Response& res) const;

  // The router's answer for an unknown path or method.
  static void NotFound(httplib::Response& res);

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;
    RouteHandler handler;
  };
  const Route* Match(std::string_view path, std::vector<std::pair<std::string, std::string>>* params) const;
  void Dispatch(Context& c) const;

  bool debug_;
  std::vector<Route> routes_;
};

}  // namespace quorv::web
