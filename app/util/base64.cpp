// Base64 encoder/decoder (RFC 4648).
#include "app/util/base64.h"

#include <array>

namespace quorv::util {
namespace {

// Each 6-bit value indexes one of these alphabets; they differ only in the last two characters, so
// the URL form avoids '+' and '/'.
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every three input bytes become four characters; one or two bytes left at the end still fill four
// characters, padded with '='.
std::string Encode(std::string_view in, const char* alpha) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    // Packs the three bytes into 24 bits, first byte highest, then reads them back as four 6-bit
    // groups from the top.
    unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    out += alpha[v & 63];
  }
  size_t rest = in.size() - i;
  // One byte left gives 12 meaningful bits and two characters: "M" (0x4D) becomes "TQ==".
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = b(i) << 16 | b(i + 1) << 8;
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    out += '=';
  }
  return out;
}

}  // namespace

std::string Base64StdEncode(std::string_view data) { return Encode(data, kStd); }
std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL); }

// Only the standard alphabet is accepted, so URL-safe text fails on '-' or '_'.
std::optional<std::string> Base64StdDecode(std::string_view text, std::string_view ignore) {
  std::array<int, 256> val;
  val.fill(-1);
  for (int k = 0; k < 64; ++k) val[static_cast<unsigned char>(kStd[k])] = k;
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (ignore.find(c) != std::string_view::npos) continue;
    clean += c;
  }
  // Checked after the ignored characters are dropped: "TQ=" is rejected.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int pad = 0;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only at the end of the last quantum, at most two characters.
        if (i + 4 != clean.size() || k < 2) return std::nullopt;
        ++pad;
        // Shifting for each '=' keeps the first byte at bits 16 to 23.
        v <<= 6;
        continue;
      }
      if (pad) return std::nullopt;
      int d = val[static_cast<unsigned char>(c)];
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<unsigned>(d);
    }
    out += static_cast<char>(v >> 16 & 255);
    // The padding count sets the output length: "TQ==" yields one byte.
    if (pad < 2) out += static_cast<char>(v >> 8 & 255);
    if (pad < 1) out += static_cast<char>(v & 255);
  }
  return out;
}

}  // namespace quorv::util
