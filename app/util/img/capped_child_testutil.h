// Runs a piece of code in a forked child whose address space is capped (RLIMIT_AS), and reports
// how the child ended and the text it handed back. For tests of what a failed allocation does:
// the parent's memory and the machine's overcommit policy play no part.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace quorv::img::testutil {

// AddressSanitizer reserves terabytes of shadow memory: a capped address space is not for it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kCappedChildWorks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kCappedChildWorks = false;
#else
inline constexpr bool kCappedChildWorks = true;
#endif
#else
inline constexpr bool kCappedChildWorks = true;
#endif

struct ChildEnd {
  bool returned = false;  // the code returned and the child exited normally
  int signal = 0;         // the signal that ended the child otherwise
  std::string text;       // what the code returned
};

// The process's address space now, from /proc/self/statm (pages).
inline uint64_t AddressSpaceBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Runs f in a child allowed `extra` bytes of address space beyond what the process has mapped now.
inline ChildEnd RunCapped(uint64_t extra, const std::function<std::string()>& f) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const uint64_t cap = AddressSpaceBytes() + extra;
    rlimit lim{cap, cap};
    if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(3);
    // As on a worker thread: an exception that escapes ends the process (std::terminate).
    const std::string text = [&]() noexcept { return f(); }();
    const char* p = text.data();
    for (size_t left = text.size(); left > 0;) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n, left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildEnd end;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) end.text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return end;
  end.returned = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return end;
}

}  // namespace quorv::img::testutil
