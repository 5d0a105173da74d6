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
#include <type_traits>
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

#if defined(__cpp_lib_expected)
// Result of an operation that gives a value or an error.
template <class T>
using Result = std::expected<T, Error>;

// Makes the error side of a Result: `return Fail(err);`
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
#else
// clang 14 (used for the fuzzing builds) lacks std::expected on this libstdc++; this is the subset of
// it that the code base uses. Always write `return Fail(err);`, never std::unexpected directly.
struct Failure {
  Error e;
};
inline Failure Fail(Error e) { return Failure{std::move(e)}; }

template <class T>
class Result {
 public:
  Result(const T& v) : v_(v), ok_(true) {}
  Result(T&& v) : v_(std::move(v)), ok_(true) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Failure> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::forward<U>(v)), ok_(true) {}
  Result(Failure f) : v_(), e_(std::move(f.e)), ok_(false) {}
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  T& value() & { return v_; }
  const T& value() const& { return v_; }
  T&& value() && { return std::move(v_); }
  T& operator*() & { return v_; }
  const T& operator*() const& { return v_; }
  T&& operator*() && { return std::move(v_); }
  T* operator->() { return &v_; }
  const T* operator->() const { return &v_; }
  const Error& error() const { return e_; }
  template <class U>
  T value_or(U&& d) const { return ok_ ? v_ : static_cast<T>(std::forward<U>(d)); }

 private:
  T v_;
  Error e_;
  bool ok_;
};
#endif

}  // namespace quorv

namespace quorv {

// A file-system error in the conventional form "<op> <path>: <reason>", e.g.
// "open /a/x.jpg: no such file or directory" (reason from errno, first letter lower-cased).
Error SysError(std::string_view op, std::string_view path, int errnum);

// The reason text of an errno value alone, e.g. "no such file or directory".
std::string ErrnoText(int errnum);

}  // namespace quorv
