// Error values shared by every module: an operation returns its result beside an Error, and an
// empty Error means success. Nothing is thrown across module boundaries.
//
// Fixed errors are made once (see MakeFixed) and compared by identity with Is(); two errors with
// the same text made separately are different errors. Formatted errors are made with New().
// An Error is a cheap, immutable, thread-safe value (a shared pointer to its text).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorv {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with the given text; unequal (by identity) to every other error.
  static Error New(std::string text) { return Error(std::make_shared<const std::string>(std::move(text))); }

  bool ok() const { return text_ == nullptr; }
  explicit operator bool() const { return text_ != nullptr; }  // true when this is an error

  // The error's text; empty for success.
  const std::string& Text() const {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }

  // Identity comparison: true when both are the same error value (or both success).
  bool Is(const Error& other) const { return text_ == other.text_; }
  friend bool operator==(const Error& a, const Error& b) { return a.Is(b); }

 private:
  explicit Error(std::shared_ptr<const std::string> t) : text_(std::move(t)) {}
  std::shared_ptr<const std::string> text_;
};

// Result of an operation that gives a value or an error.
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace quorv

namespace quorv {

// A file-system error in the conventional form "<op> <path>: <reason>", e.g.
// "open /a/x.jpg: no such file or directory" (reason from errno, first letter lower-cased).
Error SysError(std::string_view op, std::string_view path, int errnum);

// The reason text of an errno value alone, e.g. "no such file or directory".
std::string ErrnoText(int errnum);

}  // namespace quorv
