// Host-header check against DNS rebinding.
#include "app/web/host_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace quorv::web {
namespace {

// Nothing or decimal digits: "localhost:" is a valid Host (an empty port), a name cannot hide
// behind a port.
bool isPort(std::string_view p) {
  return p.size() <= 5 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == y;
         });
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.empty() || host.find('\0') != std::string_view::npos) return false;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !isPort(rest.substr(1)))) return false;
    const std::string addr(host.substr(1, close - 1));
    in6_addr a6;
    return ::inet_pton(AF_INET6, addr.c_str(), &a6) == 1 && std::memcmp(&a6, &in6addr_loopback, sizeof a6) == 0;
  }
  std::string_view name = host;
  if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!isPort(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  if (equalsFold(name, "localhost")) return true;
  // inet_pton takes only the four-part dotted decimal form: no "127.1", no octal or hex parts.
  const std::string addr(name);
  in_addr a4;
  if (::inet_pton(AF_INET, addr.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

}  // namespace quorv::web
