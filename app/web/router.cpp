// HTTP router over httplib: route matching, trailing-slash redirects, recovery and request log.
#include "app/web/router.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <exception>

#include "app/log.h"

namespace quorv::web {
namespace {

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const size_t k = path.find('/');
    out.push_back(path.substr(0, k));
    if (k == std::string_view::npos) break;
    path.remove_prefix(k + 1);
  }
  return out;
}

std::string Latency(std::chrono::steady_clock::duration d) {
  const double us = std::chrono::duration<double, std::micro>(d).count();
  if (us < 1000) return fmt::format("{:.3f}µs", us);
  if (us < 1e6) return fmt::format("{:.3f}ms", us / 1e3);
  return fmt::format("{:.3f}s", us / 1e6);
}

std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:%Y/%m/%d - %H:%M:%S}", tm);
}

// The request's raw path (still percent-encoded) without its query.
std::string_view RawPath(const httplib::Request& req) {
  std::string_view t = req.target;
  return t.substr(0, t.find('?'));
}

}  // namespace

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : Params) {
    if (k == name) return v;
  }
  return "";
}

void Context::AddError(std::string text) { errors_.push_back(std::move(text)); }

void Context::NotFoundWithError(std::string text) {
  AddError(std::move(text));
  Res.status = 404;
  Res.body.clear();
}

void Router::NotFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("404 page not found", "text/plain");
}

void Router::GET(std::string_view pattern, RouteHandler handler) {
  Route r{std::string(pattern), {}, std::move(handler)};
  for (auto s : Segments(pattern)) r.segments.emplace_back(s);
  if (debug_) log::Println(fmt::format("[HTTP-debug] GET    {}", pattern));
  routes_.push_back(std::move(r));
}

const Router::Route* Router::Match(std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>* params) const {
  if (!path.starts_with('/')) return nullptr;
  const auto segs = Segments(path);
  for (const auto& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    std::vector<std::pair<std::string, std::string>> found;
    bool ok = true;
    for (size_t i = 0; ok && i < segs.size(); ++i) {
      const std::string& want = r.segments[i];
      if (want.starts_with(':')) {
        ok = !segs[i].empty();
        found.emplace_back(want.substr(1), segs[i]);
      } else {
        ok = want == segs[i];
      }
    }
    if (ok) {
      if (params) *params = std::move(found);
      return &r;
    }
  }
  return nullptr;
}

void Router::Dispatch(Context& c) const {
  const auto& req = c.Req;
  // Only GET is routed: HEAD, OPTIONS and every other method are unknown here.
  if (req.method != "GET") return NotFound(c.Res);
  if (const Route* r = Match(req.path, &c.Params)) return r->handler(c);
  std::string_view p = req.path;
  // "//" is no trailing-slash form of the page's "/": it stays unknown.
  if (p.size() > 2 && p.ends_with('/') && Match(p.substr(0, p.size() - 1), nullptr)) {
    std::string_view raw = RawPath(req);
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string location(raw);
    if (const size_t q = req.target.find('?'); q != std::string::npos) location += req.target.substr(q);
    c.Res.status = 301;
    c.Res.set_header("Location", location);
    c.Res.set_content(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", location), "text/html; charset=utf-8");
    return;
  }
  NotFound(c.Res);
}

void Router::Serve(const httplib::Request& req, httplib::Response& res) const {
  const auto start = std::chrono::steady_clock::now();
  Context c(req, res);
  // httplib hands handlers a const Request that it owns as a mutable object; the ranges are taken
  // off so that it cannot cut answers that are not files, and Accept-Encoding so that it does not
  // compress them: every answer of the router goes out exactly as its handler made it.
  auto& mutableReq = const_cast<httplib::Request&>(req);
  c.Ranges = std::move(mutableReq.ranges);
  mutableReq.ranges.clear();
  mutableReq.headers.erase("Accept-Encoding");
  try {
    Dispatch(c);
  } catch (const std::exception& e) {
    log::Println(fmt::format("[Recovery] {} panic recovered: {}", Now(), e.what()));
    res = httplib::Response();
    res.status = 500;
  } catch (...) {
    log::Println(fmt::format("[Recovery] {} panic recovered: unknown exception", Now()));
    res = httplib::Response();
    res.status = 500;
  }
  if (res.status == -1) res.status = 200;
  LogRequest(req, res.status, std::chrono::steady_clock::now() - start, c.Errors());
}

void LogRequest(const httplib::Request& req, int status, std::chrono::steady_clock::duration latency,
                const std::vector<std::string>& errors) {
  std::string line = fmt::format("[HTTP] {} | {:3d} | {:>12} | {:>15} | {:<7} {}", Now(), status, Latency(latency),
                                 req.remote_addr, req.method, log::Quote(req.path));
  for (const auto& e : errors) line += fmt::format(" error={}", e);
  log::Println(line);
}

}  // namespace quorv::web
