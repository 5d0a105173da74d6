// The owner of a loopback connection's other end, from NETLINK_SOCK_DIAG, and the admission rule.
#include "app/web/peer_user.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app/error.h"
#include "app/log.h"
#include "app/util/fileio.h"

namespace quorv::web {
namespace {

// States in which a connecting socket still has its owner: not a listener, not a time-wait or
// request socket (the kernel keeps no owner for those).
bool hasOwner(uint8_t state) {
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_SYN_SENT:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      return true;
    default:
      return false;
  }
}

// Asks for the one TCP socket of `family` whose own end is `self` and whose other end is `other`
// (addresses as inet_diag_sockid holds them, in network order).
PeerLookup query(uint8_t family, const uint32_t (&self)[4], uint16_t selfPort, const uint32_t (&other)[4],
                 uint16_t otherPort) {
  PeerLookup out;
  const util::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) {
    out.kind = PeerLookup::kUnavailable;
    out.why = fmt::format("netlink socket: {}", ErrnoText(errno));
    return out;
  }
  // The kernel answers at once; the limit only keeps a broken kernel from holding the connection.
  const timeval limit{1, 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr hdr;
    inet_diag_req_v2 req;
  } msg{};
  msg.hdr.nlmsg_len = sizeof msg;
  msg.hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.hdr.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up by its addresses: no dump
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = selfPort;
  msg.req.id.idiag_dport = otherPort;
  std::memcpy(msg.req.id.idiag_src, self, sizeof self);
  std::memcpy(msg.req.id.idiag_dst, other, sizeof other);
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n = 0;
  do {
    n = ::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    out.kind = PeerLookup::kUnavailable;
    out.why = fmt::format("netlink send: {}", ErrnoText(errno));
    return out;
  }
  alignas(nlmsghdr) char buf[8192];
  do {
    n = ::recv(nl.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    out.why = fmt::format("netlink receive: {}", ErrnoText(errno));
    return out;
  }
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e)) break;
      // ENOENT for a socket that is not there, but also for a kernel without the TCP part of
      // the diagnostics: LookupLoopbackPeer tells the two apart.
      out.why = fmt::format("socket diagnostics: {}", ErrnoText(-e->error));
      return out;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel falls back to a listener on the same port when no connection matches: only the
    // connection itself counts.
    if (d->id.idiag_sport != selfPort || d->id.idiag_dport != otherPort || !hasOwner(d->idiag_state)) {
      out.why = fmt::format("socket diagnostics: a socket in state {}, not the connection", d->idiag_state);
      return out;
    }
    out.kind = PeerLookup::kFound;
    out.uid = d->idiag_uid;
    return out;
  }
  out.why = "socket diagnostics: no answer";
  return out;
}

}  // namespace

PeerLookup LookupLoopbackPeer(int sock) {
  sockaddr_in local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
    return {PeerLookup::kNotFound, 0, fmt::format("peer address: {}", ErrnoText(errno))};
  }
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET) {
    return {PeerLookup::kNotFound, 0, "not an IPv4 connection"};
  }
  // The connecting socket's own end is our peer address, its other end our local address.
  const uint32_t self[4] = {peer.sin_addr.s_addr, 0, 0, 0};
  const uint32_t other[4] = {local.sin_addr.s_addr, 0, 0, 0};
  PeerLookup found = query(AF_INET, self, peer.sin_port, other, local.sin_port);
  if (found.kind != PeerLookup::kNotFound) return found;
  // A dual-stack IPv6 socket connected to our IPv4 address sees both ends as IPv4-mapped.
  const uint32_t mapped = htonl(0xffff);
  const uint32_t self6[4] = {0, 0, mapped, peer.sin_addr.s_addr};
  const uint32_t other6[4] = {0, 0, mapped, local.sin_addr.s_addr};
  PeerLookup found6 = query(AF_INET6, self6, peer.sin_port, other6, local.sin_port);
  if (found6.kind == PeerLookup::kFound) return found6;
  // Our own end of the connection is certainly there: when the kernel cannot find that either, it
  // cannot look up connections at all.
  PeerLookup ours = query(AF_INET, other, local.sin_port, self, peer.sin_port);
  if (ours.kind != PeerLookup::kFound) return {PeerLookup::kUnavailable, 0, ours.why};
  return found;
}

bool AdmitPeer(int sock) {
  static std::mutex mu;
  static std::set<uid_t> refused;  // guarded by mu: each user is logged once
  static bool warnedUnavailable = false;
  static bool warnedNotFound = false;
  const PeerLookup p = LookupLoopbackPeer(sock);
  const uid_t self = ::geteuid();
  if (p.kind == PeerLookup::kFound && p.uid == self) return true;
  std::scoped_lock lock(mu);
  switch (p.kind) {
    case PeerLookup::kFound:
      if (refused.insert(p.uid).second) {
        log::Warn("connection refused: another user", {{"uid", fmt::format("{}", p.uid)}});
      }
      return false;
    case PeerLookup::kNotFound:
      if (!warnedNotFound) {
        warnedNotFound = true;
        log::Warn("connection refused: its owner cannot be found", {{"err", p.why}});
      }
      return false;
    case PeerLookup::kUnavailable:
      if (!warnedUnavailable) {
        warnedUnavailable = true;
        log::Warn("connections of other users cannot be told apart", {{"err", p.why}});
      }
      return true;
  }
  return false;
}

}  // namespace quorv::web
