// Cache-file names: Base64 of the path while it fits a file name, a digest beyond.
#include "app/util/cache_name.h"

#include <openssl/sha.h>

#include <array>

#include "app/util/base64.h"

namespace quorv::util {
namespace {
constexpr size_t maxFileName = 255;
}

std::string CacheName(std::string_view path) {
  std::string name = Base64URLEncode(path);
  if (name.size() <= maxFileName) return name;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(path.data()), path.size(), digest.data());
  static constexpr char hex[] = "0123456789abcdef";
  name = "sha256-";
  for (unsigned char b : digest) {
    name += hex[b >> 4];
    name += hex[b & 15];
  }
  return name;
}

}  // namespace quorv::util
