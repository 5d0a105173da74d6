// Byte streams over memory and over file descriptors.
#include "tiff/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorv::tiff {

Stream::~Stream() = default;

Result<size_t> BytesStream::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  // The check above keeps pos_ inside the string, so the subtraction cannot wrap; with 10 bytes,
  // pos_ 7 and n 5, three bytes are copied.
  if (pos_ >= static_cast<int64_t>(b_.size())) return Fail(ErrEOF);
  size_t k = std::min(n, b_.size() - static_cast<size_t>(pos_));
  std::copy_n(b_.data() + pos_, k, buf);
  pos_ += static_cast<int64_t>(k);
  return k;
}

Result<size_t> FdStream::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k > 0) return static_cast<size_t>(k);
    // A zero from read means end of file, given as ErrEOF so callers treat file and memory streams
    // alike.
    if (k == 0) return Fail(ErrEOF);
    // A read interrupted by a signal before any byte arrived is retried, not reported.
    if (errno == EINTR) continue;
    return Fail(Error::New("read: " + ErrnoText(errno)));
  }
}

Result<size_t> ReadFull(Stream& s, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = s.Read(buf + got, n - got);
    if (!k) {
      // EOF at the very start stays ErrEOF, so callers can tell a clean end from a record cut
      // short.
      if (k.error() == ErrEOF && got > 0) return Fail(ErrUnexpectedEOF);
      return Fail(k.error());
    }
    // A stream that makes no progress would spin here forever; take it as the end.
    if (*k == 0) return Fail(got > 0 ? ErrUnexpectedEOF : ErrEOF);
    got += *k;
  }
  return n;
}

Result<std::string> ReadAll(Stream& s) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto k = s.Read(buf, sizeof buf);
    if (!k) {
      // Here ErrEOF is the normal end, so whatever was gathered, possibly nothing, is the result.
      if (k.error() == ErrEOF) return out;
      return Fail(k.error());
    }
    if (*k == 0) return out;
    out.append(buf, *k);
  }
}

}  // namespace quorv::tiff
