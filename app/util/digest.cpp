// SHA-256 of a file, read in pieces through libcrypto's EVP interface.
#include "app/util/digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "app/util/fileio.h"

namespace quorv::util {

Result<std::string> FileSHA256(const std::string& path) {
  auto fd = OpenRegularFile(path);
  if (!fd) return Fail(fd.error());
  // The context is owned with EVP_MD_CTX_free as its deleter, so it is freed on every return,
  // including the read-error return inside the loop.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Fail(Error::New("sha256: no digest"));
  constexpr size_t kBuf = 1 << 16;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  for (;;) {
    // The file is read in 64 KiB pieces, so memory use stays fixed whatever the file's size.
    ssize_t n = ::read(fd->get(), buf.get(), kBuf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported as an error.
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    // A read of zero bytes is end of file; only then is the digest finished.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For SHA-256 the final call sets len to 32, so the loop below writes 64 digits.
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high nibble comes first, so the byte 0xa7 becomes "a7".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace quorv::util
