// The process-wide levelled logger. Every entry is one text line on standard output:
//   ESC[<colour>m<LEVEL right-aligned in 6>ESC[0m[<elapsed seconds, 4 digits>] <message padded to 25>
//   followed by " ESC[<colour>m<name>ESC[0m=<value>" for each field, in name order.
// Lines are written whole under a lock, so entries from several threads never interleave.
// A FATAL entry ends the process with exit status 1 after its line is written.
//
// Whatever the callers pass, an entry stays one line of text: in messages, field values and plain
// lines, control bytes and bytes that are not UTF-8 are written as \xNN (see Quote), and a message
// or field value longer than kMaxEntryText bytes is cut there. Paths and other names from outside
// go through Quote, program output through Excerpt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quorv::log {

enum class Level { Debug = 0, Info, Warn, Error, Fatal };

// Structured fields of an entry; std::map keeps them in name order.
using Fields = std::map<std::string, std::string>;

// What a message or a field value may take in an entry; the rest is dropped, and counted.
inline constexpr size_t kMaxEntryText = 1024;
// What Excerpt shows of a program's output.
inline constexpr size_t kExcerptBytes = 256;

// `text` in double quotes, as names are written in log lines: a double quote or backslash gets a
// backslash; control bytes and every byte that is not part of a UTF-8 character are written \xNN;
// the C1 controls and the Unicode line and paragraph separators \uNNNN. A name with a line break
// stays on its line, and "caf\xe9.jpg" (a Latin-1 name) is told apart from "café.jpg".
std::string Quote(std::string_view text);

// A program's output for a log field: when it is text, at most `max` of its bytes, quoted as
// Quote does, followed by " (N bytes)" when it was cut; when it is binary (a picture a tool wrote
// on its standard output), only "<N bytes, not text>".
std::string Excerpt(std::string_view output, size_t max = kExcerptBytes);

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
