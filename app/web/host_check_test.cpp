// The Host-header check: the loopback names pass with and without a port; any other name, an
// address outside 127.0.0.0/8, a loopback address used as a prefix of a longer name, and malformed
// values are refused.
#include "app/web/host_check.h"

#include <gtest/gtest.h>

#include <string>

namespace quorv::web {
namespace {

TEST(IsLoopbackHost, Table) {
  const struct {
    std::string host;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"127.255.3.4:1", true},
      {"localhost", true},
      {"localhost:43210", true},
      {"LocalHost:80", true},
      {"localhost:", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[0:0:0:0:0:0:0:1]:8080", true},

      {"", false},
      {"evil.example", false},
      {"evil.example:8080", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {"localhost.", false},
      {"128.0.0.1", false},
      {"0.0.0.0:8080", false},
      {"10.0.0.1", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"127.0.0.1:80:80", false},
      {"127.0.0.1:80a", false},
      {"127.0.0.1:123456", false},
      {"127.0.0.1 ", false},
      {std::string("localhost\0.evil", 15), false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::2]:80", false},
      {"[::ffff:127.0.0.1]", false},
      {"[::1]:80]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.ok) << '"' << c.host << '"';
  }
}

}  // namespace
}  // namespace quorv::web
