// Base64 (RFC 4648) in the standard and the URL- and file-name-safe alphabets, with "=" padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorv::util {

std::string Base64StdEncode(std::string_view data);
std::string Base64URLEncode(std::string_view data);

// Decodes padded standard-alphabet text; characters in `ignore` (e.g. line breaks) are skipped.
// nullopt on malformed input.
std::optional<std::string> Base64StdDecode(std::string_view text, std::string_view ignore = "");

}  // namespace quorv::util
