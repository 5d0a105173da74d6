// Readers for the fuzz targets that hand out bytes in short, uneven pieces, so that every read loop
// and every "one read, no retry" rule is exercised with partial reads as well as whole ones.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/util/img/jpg_chunk.h"

namespace quorv::fuzzing {

// Piece sizes cycle through a pattern taken from the input itself.
class trickleReader : public img::Reader {
 public:
  trickleReader(std::string bytes, std::string pattern) : b_(std::move(bytes)), p_(std::move(pattern)) {
    if (p_.empty()) p_ = "\x01";
  }
  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    if (pos_ >= static_cast<int64_t>(b_.size())) return Fail(img::ErrEOF);
    size_t piece = 1 + static_cast<unsigned char>(p_[i_++ % p_.size()]) % 7;
    size_t k = std::min({n, piece, b_.size() - static_cast<size_t>(pos_)});
    std::memcpy(buf, b_.data() + pos_, k);
    pos_ += static_cast<int64_t>(k);
    return k;
  }
  Error SeekCurrent(int64_t delta) override {
    if (pos_ + delta < 0) return Error::New("seek: negative position");
    pos_ += delta;
    return {};
  }

 private:
  std::string b_, p_;
  int64_t pos_ = 0;
  size_t i_ = 0;
};

// Diagnostic lines ("data short", "get exif") would flood the fuzzer's output and slow it down.
inline void silenceStdout() { (void)std::freopen("/dev/null", "w", stdout); }

}  // namespace quorv::fuzzing
