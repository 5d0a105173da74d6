// The browser page's three routes, answered from the bytes built into the program.
#include "app/web/page.h"

#include <cstddef>
#include <string>

namespace quorv::web {

// Made at build time from clients/page (see CMakeLists.txt).
extern const unsigned char kPageHtml[];
extern const size_t kPageHtmlSize;
extern const unsigned char kPageJs[];
extern const size_t kPageJsSize;
extern const unsigned char kPageCss[];
extern const size_t kPageCssSize;

namespace {

RouteHandler Answer(const unsigned char* bytes, size_t size, const char* contentType) {
  return [bytes, size, contentType](Context& c) {
    c.Res.status = 200;
    c.Res.set_header("Content-Security-Policy", std::string(kPagePolicy));
    // For browsers that do not know frame-ancestors.
    c.Res.set_header("X-Frame-Options", "DENY");
    c.Res.set_header("X-Content-Type-Options", "nosniff");
    c.Res.set_header("Referrer-Policy", "no-referrer");
    // A new build of the back-end brings a new page; the browser asks again each time.
    c.Res.set_header("Cache-Control", "no-cache");
    c.Res.set_content(reinterpret_cast<const char*>(bytes), size, contentType);
  };
}

}  // namespace

void AddPageRoutes(Router& r) {
  r.GET("/", Answer(kPageHtml, kPageHtmlSize, "text/html; charset=utf-8"));
  r.GET("/page.js", Answer(kPageJs, kPageJsSize, "text/javascript; charset=utf-8"));
  r.GET("/page.css", Answer(kPageCss, kPageCssSize, "text/css; charset=utf-8"));
}

}  // namespace quorv::web
