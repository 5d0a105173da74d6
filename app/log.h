// The process-wide levelled logger. Every entry is one text line on standard output:
//   ESC[<colour>m<LEVEL right-aligned in 6>ESC[0m[<elapsed seconds, 4 digits>] <message padded to 25>
//   followed by " ESC[<colour>m<name>ESC[0m=<value>" for each field, in name order.
// Lines are written whole under a lock, so entries from several threads never interleave.
// A FATAL entry ends the process with exit status 1 after its line is written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quorv::log {

enum class Level { Debug = 0, Info, Warn, Error, Fatal };

// Structured fields of an entry; std::map keeps them in name order.
using Fields = std::map<std::string, std::string>;

// Entries below the threshold are dropped. Default: Info.
void SetLevel(Level level);
Level GetLevel();

// Formats one line (with its trailing newline) without writing it.
std::string FormatLine(Level level, int64_t elapsedSeconds, std::string_view msg, const Fields& fields);

void Write(Level level, std::string_view msg, const Fields& fields = {});

inline void Debug(std::string_view msg, const Fields& f = {}) { Write(Level::Debug, msg, f); }
inline void Info(std::string_view msg, const Fields& f = {}) { Write(Level::Info, msg, f); }
inline void Warn(std::string_view msg, const Fields& f = {}) { Write(Level::Warn, msg, f); }
inline void Error(std::string_view msg, const Fields& f = {}) { Write(Level::Error, msg, f); }
[[noreturn]] void Fatal(std::string_view msg, const Fields& f = {});

// Writes a plain diagnostic line (not a log entry) to standard output, under the same lock as the
// logger so that it never splits a log line. A newline is appended when missing.
void Println(std::string_view line);

}  // namespace quorv::log
