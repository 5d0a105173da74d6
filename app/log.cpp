// Text formatter and writer of the process-wide logger.
#include "app/log.h"

#include <fmt/format.h>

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

void WriteRaw(const std::string& s) {
  std::lock_guard lock(gMu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void SetLevel(Level level) { gLevel.store(level); }
Level GetLevel() { return gLevel.load(); }

std::string FormatLine(Level level, int64_t elapsedSeconds, std::string_view msg, const Fields& fields) {
  auto st = Style(level);
  std::string out = fmt::format("\x1b[{}m{:>6}\x1b[0m[{:04d}] {:<25}", st.colour, st.name, elapsedSeconds, msg);
  for (const auto& [k, v] : fields) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m={}", st.colour, k, v);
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
  std::string s(line);
  if (s.empty() || s.back() != '\n') s += '\n';
  WriteRaw(s);
}

}  // namespace quorv::log
