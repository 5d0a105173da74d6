// Lexical slash-separated path operations, following the conventional Clean/Join/Dir/Base rules.
#include "app/util/path.h"

#include <vector>

namespace quorv::util {

// Empty and "." elements are dropped; ".." removes the previous name, is kept in a relative path
// when nothing is left to remove, and is dropped at the root: "a/../../b" gives "../b", "/../x"
// gives "/x".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A kept ".." is never popped, so "../../x" keeps both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // Only a relative path can end empty, as "a/.." does.
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // All-empty input gives "", not ".".
  if (!any) return "";
  return CleanPath(joined);
}

std::string DirPath(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/" rather than ".".
  return CleanPath(p.substr(0, i + 1));
}

std::string BasePath(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p = p.substr(i + 1);
  return std::string(p);
}

std::string ExtPath(std::string_view p) {
  for (size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    if (c == '/') break;
    // The result includes the dot and comes from the last element only: "x.tar.gz" gives ".gz",
    // "a.b/c" gives "".
    if (c == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

}  // namespace quorv::util
