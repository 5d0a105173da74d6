// The Host-header check against DNS rebinding. A web page on any site can make the browser send
// requests to a name of its own that resolves to 127.0.0.1; the browser then names that site in
// the Host header. This service rewrites and deletes the user's files, so it answers only requests
// that name the loopback interface itself: an IPv4 address in 127.0.0.0/8, the IPv6 address ::1
// in brackets, or "localhost", each with or without a port. The desktop front-end connects to
// 127.0.0.1 or localhost and is never refused.
//
// Pure function; safe from any thread.
#pragma once

#include <string_view>

namespace quorv::web {

// Whether `host` (the value of a Host header) names the loopback interface. An empty or missing
// Host names nothing and is refused.
[[nodiscard]] bool IsLoopbackHost(std::string_view host);

}  // namespace quorv::web
