// The browser page: GET "/" answers its HTML, "/page.js" and "/page.css" its script and style. The
// three files are built from clients/page at build time and compiled into the program, so the
// back-end stays one file. The page talks to the back-end only through the gRPC-Web service and
// the image route, from the same origin.
//
// Every answer forbids what the page does not need: its security policy admits scripts, styles,
// images and requests from the back-end's own origin only (no inline script), and no page may
// frame it.
#pragma once

#include <string_view>

#include "app/web/router.h"

namespace quorv::web {

// The Content-Security-Policy of the page's answers.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Adds GET "/", "/page.js" and "/page.css".
void AddPageRoutes(Router& r);

}  // namespace quorv::web
