#include "app/util/img/frame_delay.h"

#include <zlib.h>

#include <cstdint>

namespace quorv::img {
namespace {

constexpr uint16_t kShownDelay = 10;  // hundredths of a second

uint8_t at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// GIF: the blocks after the header are extensions (0x21, label, sub-blocks), images (0x2C, a
// descriptor, an optional colour table, the LZW code size, sub-blocks) and the trailer (0x3B).
// A graphic control extension's sub-block of 4 bytes holds the delay in bytes 1 and 2; an image
// without one before it has no delay, and gets one.
std::optional<std::string> gifWithShownDelays(std::string_view file) {
  if (file.size() < 13) return std::nullopt;
  size_t pos = 13;
  if (at(file, 10) & 0x80) pos += 3u << ((at(file, 10) & 7) + 1);
  if (pos > file.size()) return std::nullopt;
  std::string out(file.substr(0, pos));
  auto skipSubBlocks = [&](size_t p) -> size_t {
    while (p < file.size() && at(file, p) != 0) p += 1 + at(file, p);
    return p < file.size() ? p + 1 : std::string_view::npos;
  };
  static const std::string kControl("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);  // delay 1/10 s
  bool changed = false, control = false;
  int frames = 0;
  while (pos < file.size()) {
    const uint8_t b = at(file, pos);
    size_t next = std::string_view::npos;
    if (b == 0x3B) {
      out.append(file.substr(pos));
      break;
    }
    if (b == 0x21) {
      if (pos + 2 >= file.size()) return std::nullopt;
      next = skipSubBlocks(pos + 2);
      if (next == std::string_view::npos) return std::nullopt;
      const size_t from = out.size();
      out.append(file.substr(pos, next - pos));
      if (at(file, pos + 1) == 0xF9 && at(file, pos + 2) == 4 && pos + 7 <= file.size()) {
        control = true;
        if ((at(file, pos + 4) | at(file, pos + 5) << 8) <= 1) {
          out[from + 4] = static_cast<char>(kShownDelay);
          out[from + 5] = 0;
          changed = true;
        }
      }
    } else if (b == 0x2C) {
      if (pos + 10 >= file.size()) return std::nullopt;
      const uint8_t flags = at(file, pos + 9);
      size_t data = pos + 10;
      if (flags & 0x80) data += 3u << ((flags & 7) + 1);
      next = data + 1 < file.size() ? skipSubBlocks(data + 1) : std::string_view::npos;
      if (next == std::string_view::npos) return std::nullopt;
      if (!control) {
        out.append(kControl);
        changed = true;
      }
      out.append(file.substr(pos, next - pos));
      control = false;
      frames++;
    } else {
      return std::nullopt;
    }
    pos = next;
  }
  if (frames < 2 || !changed) return std::nullopt;
  return out;
}

uint32_t be32(std::string_view s, size_t i) {
  return static_cast<uint32_t>(at(s, i)) << 24 | static_cast<uint32_t>(at(s, i + 1)) << 16 |
         static_cast<uint32_t>(at(s, i + 2)) << 8 | at(s, i + 3);
}

void putBe16(std::string& s, size_t i, uint16_t v) {
  s[i] = static_cast<char>(v >> 8);
  s[i + 1] = static_cast<char>(v);
}

// APNG: each fcTL chunk's delay is a fraction at bytes 20 to 23 of its data (numerator and
// denominator, a denominator of 0 meaning 100); the chunk's CRC is made anew.
std::optional<std::string> apngWithShownDelays(std::string_view file) {
  std::string out(file);
  bool changed = false;
  int frames = 0;
  for (size_t pos = 8; pos + 12 <= file.size();) {
    const uint32_t len = be32(file, pos);
    if (len > file.size() - pos - 12) return std::nullopt;
    const std::string_view type = file.substr(pos + 4, 4);
    if (type == "fcTL" && len >= 26) {
      frames++;
      const size_t d = pos + 8 + 20;
      const uint32_t num = at(file, d) << 8 | at(file, d + 1);
      uint32_t den = at(file, d + 2) << 8 | at(file, d + 3);
      if (den == 0) den = 100;
      if (num * 100 <= den) {
        putBe16(out, d, kShownDelay);
        putBe16(out, d + 2, 100);
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + pos + 4), len + 4);
        for (int k = 0; k < 4; ++k) out[pos + 8 + len + k] = static_cast<char>(crc >> (24 - 8 * k));
        changed = true;
      }
    }
    if (type == "IEND") break;
    pos += 12 + size_t{len};
  }
  if (frames < 2 || !changed) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> WithShownDelays(std::string_view file) {
  if (file.starts_with("GIF87a") || file.starts_with("GIF89a")) return gifWithShownDelays(file);
  if (file.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return apngWithShownDelays(file);
  return std::nullopt;
}

}  // namespace quorv::img
