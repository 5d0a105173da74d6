// Slash-separated path operations, lexical only (the file system is never asked).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorv::util {

// Lexical cleaning: repeated slashes collapse, "." elements go, ".." removes the element before it
// (".." at the root of an absolute path is dropped), a trailing slash goes. "" cleans to ".".
std::string CleanPath(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);
inline std::string JoinPath(std::string_view a, std::string_view b) { return JoinPath({a, b}); }

// Everything before the last "/", cleaned; "." when there is no "/".
std::string DirPath(std::string_view p);

// The part after the last "/", trailing slashes ignored; "." for "", "/" for a path of slashes.
std::string BasePath(std::string_view p);

// Extension of the last element: from its last "." on, including the dot; "" when it has none.
std::string ExtPath(std::string_view p);

}  // namespace quorv::util
