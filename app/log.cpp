// Text formatter and writer of the process-wide logger.
#include "app/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quorv::log {
namespace {

const auto kStart = std::chrono::steady_clock::now();
std::atomic<Level> gLevel{Level::Info};
std::mutex gMu;

struct LevelStyle {
  const char* name;
  int colour;
};

LevelStyle Style(Level l) {
  switch (l) {
    case Level::Debug: return {"DEBUG", 37};
    case Level::Info: return {"INFO", 34};
    case Level::Warn: return {"WARN", 33};
    case Level::Error: return {"ERROR", 31};
    case Level::Fatal: return {"FATAL", 31};
  }
  return {"INFO", 34};
}

// The length of the UTF-8 character that starts `s` and its code point, or 0 when `s` does not start
// with one (a stray continuation byte, a sequence cut short, an overlong form, a surrogate, or past
// U+10FFFF).
size_t utf8Char(std::string_view s, char32_t& cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  char32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Appends `s` with everything that could end a line, or pass for other text, escaped; `quoted`:
// also the double quote and the backslash, for text that goes between double quotes.
void appendEscaped(std::string& out, std::string_view s, bool quoted) {
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    char32_t cp = 0;
    const size_t n = utf8Char(s, cp);
    if (n == 0 || c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      s.remove_prefix(1);
      continue;
    }
    if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
    } else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
      s.remove_prefix(n);
      continue;
    }
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
}

// `s` as it may stand in an entry: escaped, and cut to kMaxEntryText bytes (at a character).
std::string entryText(std::string_view s) {
  std::string out;
  appendEscaped(out, s, false);
  if (out.size() <= kMaxEntryText) return out;
  size_t cut = kMaxEntryText;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
  const size_t dropped = out.size() - cut;
  out.resize(cut);
  return out + fmt::format("… ({} more bytes)", dropped);
}

void WriteRaw(const std::string& s) {
  std::lock_guard lock(gMu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  appendEscaped(out, text, true);
  return out + "\"";
}

std::string Excerpt(std::string_view output, size_t max) {
  // Text has no NUL and few bytes that are neither UTF-8 nor usual white space; a picture has
  // both from its first bytes on.
  const size_t looked = std::min(max, output.size());
  size_t odd = 0;
  for (size_t i = 0; i < looked;) {
    char32_t cp = 0;
    const size_t n = utf8Char(output.substr(i), cp);
    if (n == 0 || (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r' && cp != 0x1b)) ++odd;
    i += n == 0 ? 1 : n;
  }
  if (output.find('\0') != std::string_view::npos || odd * 4 > looked) {
    return fmt::format("<{} bytes, not text>", output.size());
  }
  if (output.size() <= max) return Quote(output);
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(output[cut]) & 0xc0) == 0x80) --cut;
  return Quote(output.substr(0, cut)) + fmt::format(" ({} bytes)", output.size());
}

void SetLevel(Level level) { gLevel.store(level); }
Level GetLevel() { return gLevel.load(); }

std::string FormatLine(Level level, int64_t elapsedSeconds, std::string_view msg, const Fields& fields) {
  auto st = Style(level);
  std::string out =
      fmt::format("\x1b[{}m{:>6}\x1b[0m[{:04d}] {:<25}", st.colour, st.name, elapsedSeconds, entryText(msg));
  for (const auto& [k, v] : fields) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m={}", st.colour, entryText(k), entryText(v));
  }
  out += '\n';
  return out;
}

void Write(Level level, std::string_view msg, const Fields& fields) {
  if (level < gLevel.load()) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStart).count();
  WriteRaw(FormatLine(level, elapsed, msg, fields));
}

void Fatal(std::string_view msg, const Fields& f) {
  Write(Level::Fatal, msg, f);
  // Ends at once: exit() would run static destructors while server and worker threads still use
  // what they destroy, and could crash or hang instead of ending with status 1.
  std::fflush(nullptr);
  std::_Exit(1);
}

void Println(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  std::string s;
  appendEscaped(s, line, false);
  WriteRaw(s + '\n');
}

}  // namespace quorv::log
