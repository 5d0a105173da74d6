// The owner lookup against real loopback connections made here: our own, one from a dual-stack
// IPv6 socket, and (as root) one made by a process of another user.
#include "app/web/peer_user.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace quorv::web {
namespace {

struct Fd {
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

// A listener on 127.0.0.1 at a free port.
class Listener {
 public:
  Listener() : sock_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok_ = ::bind(sock_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(sock_.fd, 8) == 0 &&
          ::getsockname(sock_.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // The next connection, waiting up to 20 s for it; -1 when none came.
  int Accept() {
    pollfd p{sock_.fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return -1;
    return ::accept4(sock_.fd, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  Fd sock_;
  bool ok_ = false;
  int port_ = 0;
};

TEST(LookupLoopbackPeer, FindsTheOwnerOfOurOwnConnectionFromEitherFamily) {
  Listener l;
  ASSERT_TRUE(l.ok());
  {
    SCOPED_TRACE("IPv4");
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(l.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Fd accepted(l.Accept());
    ASSERT_GE(accepted.fd, 0);
    const PeerLookup p = LookupLoopbackPeer(accepted.fd);
    EXPECT_EQ(p.kind, PeerLookup::kFound) << p.why;
    EXPECT_EQ(p.uid, ::geteuid());
    EXPECT_TRUE(AdmitPeer(accepted.fd));
  }
  {
    SCOPED_TRACE("dual-stack IPv6 socket to the IPv4 address");
    Fd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.fd < 0) GTEST_SKIP() << "no IPv6 sockets here";
    int no = 0;
    ::setsockopt(client.fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(l.port()));
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr), 1);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Fd accepted(l.Accept());
    ASSERT_GE(accepted.fd, 0);
    const PeerLookup p = LookupLoopbackPeer(accepted.fd);
    EXPECT_EQ(p.kind, PeerLookup::kFound) << p.why;
    EXPECT_EQ(p.uid, ::geteuid());
  }
}

TEST(LookupLoopbackPeer, ASocketThatIsNoTcpConnectionHasNoPeerToFind) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd a(pair[0]), b(pair[1]);
  EXPECT_EQ(LookupLoopbackPeer(a.fd).kind, PeerLookup::kNotFound);
  EXPECT_FALSE(AdmitPeer(a.fd));
}

TEST(LookupLoopbackPeer, FindsAnotherUsersConnection) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to connect as another user";
  }
  Listener l;
  ASSERT_TRUE(l.ok());
  // The other user's process connects and holds its connection until its standard input closes.
  const std::string cmd = "timeout 30 setpriv --reuid=65534 --regid=65534 --clear-groups bash -c "
                          "'exec 3<>/dev/tcp/127.0.0.1/" +
                          std::to_string(l.port()) + " && cat >/dev/null'";
  FILE* child = ::popen(cmd.c_str(), "w");
  ASSERT_NE(child, nullptr);
  Fd accepted(l.Accept());
  ASSERT_GE(accepted.fd, 0) << "the other user's process did not connect";
  const PeerLookup p = LookupLoopbackPeer(accepted.fd);
  EXPECT_EQ(p.kind, PeerLookup::kFound) << p.why;
  EXPECT_EQ(p.uid, 65534u);
  EXPECT_FALSE(AdmitPeer(accepted.fd));
  ::pclose(child);
}

}  // namespace
}  // namespace quorv::web
