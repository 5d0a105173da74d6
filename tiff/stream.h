// Byte streams read front to back, shared by the metadata readers (TIFF, EXIF, JPEG segments).
//
// A Stream hands out bytes in order. Read gives between 1 and n bytes, or an error; at the end of
// the input it gives ErrEOF and no bytes. Streams are not safe for use from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/error.h"

namespace quorv::tiff {

// End of input: the conventional text "EOF". Compared by identity.
inline const Error ErrEOF = Error::New("EOF");
// End of input in the middle of a fixed-size read: "unexpected EOF".
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

class Stream {
 public:
  virtual ~Stream();
  // Reads up to n bytes into buf. Gives the number read (at least 1 when n > 0), or an error; 0 bytes
  // with no error only when n is 0.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A stream over bytes it owns.
class BytesStream : public Stream {
 public:
  explicit BytesStream(std::string bytes) : b_(std::move(bytes)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 protected:
  std::string b_;
  int64_t pos_ = 0;  // may lie past the end after a seek; reads there give ErrEOF
};

// A stream over an open file descriptor, from its current position. Does not own or close the
// descriptor, which must stay open while the stream is used.
class FdStream : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;

 protected:
  int fd_;
};

// Reads exactly n bytes: ErrEOF when none arrived, ErrUnexpectedEOF when the input ended part way,
// or the stream's own error. Gives n on success.
Result<size_t> ReadFull(Stream& s, char* buf, size_t n);

// Reads the stream to its end. ErrEOF ends it normally; any other error is returned.
Result<std::string> ReadAll(Stream& s);

}  // namespace quorv::tiff
