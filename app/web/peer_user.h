// Who is on the other end of a connection to the loopback listener. Both ends of a loopback TCP
// connection are sockets of this machine, and the kernel's socket diagnostics (NETLINK_SOCK_DIAG)
// name the user that owns each socket: the connecting socket's owner is the user whose program
// called. This service reads and rewrites its user's files, so it serves that user alone; another
// user of the machine, who may not read those files, must not read or change them through it.
//
// Safe from any thread: each lookup uses a netlink socket of its own.
#pragma once

#include <sys/types.h>

#include <string>

namespace quorv::web {

struct PeerLookup {
  enum Kind {
    kFound,        // uid is the owner of the connecting socket
    kNotFound,     // no live socket at the other end (it has gone), or not a loopback TCP connection
    kUnavailable,  // the kernel cannot look up connections here (no inet_diag, or not allowed)
  };
  Kind kind = kNotFound;
  uid_t uid = 0;
  std::string why;  // for kNotFound and kUnavailable
};

// The owner of the socket that connected to `sock`, an accepted TCP socket on a loopback address.
// Reads nothing from `sock`.
PeerLookup LookupLoopbackPeer(int sock);

// Whether the connection on `sock` may be served: its peer belongs to this process's effective
// user. A peer that cannot be found is refused; when the diagnostics are missing altogether, every
// connection is served (the check cannot be made, and refusing all would lock the user out too),
// with a warning once. Each refused user is logged once.
bool AdmitPeer(int sock);

}  // namespace quorv::web
