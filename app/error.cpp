// File-system error texts.
#include "app/error.h"

#include <cctype>
#include <cstring>

namespace quorv {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be buf.
  std::string s = strerror_r(errnum, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string t;
  t.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error::New(std::move(t));
}

}  // namespace quorv
