// Test helpers for code that runs the external image tools: a temporary directory, a scoped
// app::BinDir, and small fake tools (shell scripts) that record how they were called, print given
// texts, optionally write a file, then exit with a given code or kill themselves with a signal.
// Also the lookup of the real tools directory for tests that need the real executables.
//
// Typical use:
//   testutil::FakeToolDir bin;                       // temporary directory, set as app::BinDir
//   bin.Install("gifsicle", {.stdoutText = "GIF89a"});
//   auto r = img::DoGifsicle("/x/in.gif", nullptr);
//   EXPECT_EQ(bin.LastCall("gifsicle").args, (std::vector<std::string>{"-O5", "--lossy=30", "/x/in.gif"}));
//
// Not thread-safe itself: install tools before starting threads that run them. The recorded calls of
// tools run concurrently are complete but in no particular order.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/settings.h"

namespace quorv::testutil {

// Writes the whole file (created with the given mode) or throws; close-on-exec so that tools started
// by other threads meanwhile do not inherit it (an executable open for writing cannot be run).
inline void WriteWholeFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("write " + path + ": " + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

// The whole file, or "" when it cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when this goes.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quorv-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Sets app::BinDir while it lives.
class ScopedBinDir {
 public:
  explicit ScopedBinDir(std::string dir) : saved_(std::exchange(app::BinDir, std::move(dir))) {}
  ~ScopedBinDir() { app::BinDir = std::move(saved_); }
  ScopedBinDir(const ScopedBinDir&) = delete;
  ScopedBinDir& operator=(const ScopedBinDir&) = delete;

 private:
  std::string saved_;
};

// What a fake tool does, in this order: record its call, print stdoutText, print stderrText, write
// writeData to writePath (when writePath is set), run script (shell commands, when set), then kill
// itself with killSignal (when set) or exit with exitCode.
// (Every member has an initializer, so designated initializers may leave any of them out.)
struct FakeTool {
  std::string stdoutText{};
  std::string stderrText{};
  int exitCode = 0;
  int killSignal = 0;
  std::string writePath{};
  std::string writeData{};
  std::string script{};
};

// One recorded run of a fake tool.
struct FakeCall {
  std::string argv0{};             // the program path it was started as
  std::string cwd{};               // its working directory
  std::vector<std::string> args{}; // its arguments after argv0, exactly
  std::string stdinBytes{};        // what it could read from standard input
};

// What a shell command line printed (standard error joined to standard output) and its wait status.
struct Shell {
  int status;
  std::string out;
};

inline Shell RunShell(const std::string& cmd) {
  Shell s{-1, ""};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) s.out.append(buf, n);
  s.status = ::pclose(p);
  return s;
}

// Single-quoted for the shell.
inline std::string ShellQuote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// A picture that stands for a tool's result, "png" (69 bytes) or "webp" (38 bytes): 1 × 1 pixel,
// read as a picture of its kind, as the pipeline accepts no result that is not one. Bytes after
// a PNG's end make it as large as a test needs (`atLeast`); readers ignore them.
inline std::string TinyPicture(std::string_view format, size_t atLeast = 0) {
  static const std::string png(
      "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90\x77\x53\xde\0\0\0\x0cIDAT"
      "\x78\x9c\x63\x68\x70\x50\0\0\x02\x24\0\xe1\xab\x59\x62\x27\0\0\0\0IEND\xae\x42\x60\x82",
      69);
  static const std::string webp(
      "RIFF\x1e\0\0\0WEBPVP8L\x11\0\0\0\x2f\0\0\0\0\x07\x50\xa0\x02\x16\xa4\xff\x81\x88\xe8\x7f\0\0", 38);
  std::string out = format == "webp" ? webp : png;
  if (format != "webp" && out.size() < atLeast) out.append(atLeast - out.size(), 'r');
  return out;
}

// A shell command that prints `bytes` exactly, NUL bytes and quotes included.
inline std::string PrintfBytes(std::string_view bytes) {
  std::string cmd = "printf '";
  char oct[8];
  for (unsigned char c : bytes) {
    std::snprintf(oct, sizeof oct, "\\%03o", c);
    cmd += oct;
  }
  return cmd + "'";
}

// A temporary directory of fake tools, set as app::BinDir while it lives.
class FakeToolDir {
 public:
  FakeToolDir() : bin_(dir_.path()) {}

  const std::string& path() const { return dir_.path(); }

  // Writes (or replaces) the executable `name` and forgets its earlier calls.
  void Install(const std::string& name, const FakeTool& t) {
    const std::string base = dir_.Join("." + name);
    WriteWholeFile(base + ".stdout", t.stdoutText);
    WriteWholeFile(base + ".stderr", t.stderrText);
    WriteWholeFile(base + ".write", t.writeData);
    ::unlink((base + ".calls").c_str());
    // Each call is appended as NUL-terminated fields: argument count, argv0, working directory,
    // standard input, then the arguments. Arguments cannot hold NUL, so this survives any text.
    std::string s = "#!/bin/sh\n";
    s += "rec=" + ShellQuote(base) + "\n";
    s += "in=$(cat; printf x); in=${in%x}\n";
    s += "{ printf '%s\\0' \"$#\" \"$0\" \"$(pwd)\" \"$in\"; printf '%s\\0' \"$@\"; } >>\"$rec.calls\"\n";
    s += "cat \"$rec.stdout\"\n";
    s += "cat \"$rec.stderr\" >&2\n";
    if (!t.writePath.empty()) s += "cat \"$rec.write\" >" + ShellQuote(t.writePath) + "\n";
    if (!t.script.empty()) s += t.script + "\n";
    if (t.killSignal != 0) {
      s += "kill -" + std::to_string(t.killSignal) + " $$\n";
      s += "sleep 5\n";  // the signal is delivered before this ends
    }
    s += "exit " + std::to_string(t.exitCode) + "\n";
    const std::string tmp = dir_.Join("." + name + ".tmp");
    WriteWholeFile(tmp, s, 0755);
    if (::rename(tmp.c_str(), dir_.Join(name).c_str()) != 0) throw std::runtime_error("rename fake tool");
  }

  // Every recorded call of `name`, in the order the calls were made.
  std::vector<FakeCall> Calls(const std::string& name) const {
    const std::string data = ReadWholeFile(dir_.Join("." + name + ".calls"));
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); i++) {
      if (data[i] == '\0') {
        fields.emplace_back(data, start, i - start);
        start = i + 1;
      }
    }
    std::vector<FakeCall> calls;
    for (size_t i = 0; i + 4 <= fields.size();) {
      size_t argc = std::stoul(fields[i]);
      FakeCall c{fields[i + 1], fields[i + 2], {}, fields[i + 3]};
      i += 4;
      for (size_t k = 0; k < argc && i < fields.size(); k++) c.args.push_back(fields[i++]);
      calls.push_back(std::move(c));
    }
    return calls;
  }

  // The last call of `name`; a failed test and an empty call when it was never run.
  FakeCall LastCall(const std::string& name) const {
    auto calls = Calls(name);
    if (calls.empty()) {
      ADD_FAILURE() << "fake tool " << name << " was never run";
      return {};
    }
    return calls.back();
  }

 private:
  TempDir dir_;
  ScopedBinDir bin_;
};

// The seven executables the back-end runs.
inline const std::vector<std::string>& ToolNames() {
  static const std::vector<std::string> names{"cjpeg-mod", "pngquant-mod", "advdef", "advpng",
                                              "gifsicle",  "cwebp",        "gif2webp", "avifenc", "cjxl"};
  return names;
}

// The real tools directory (QUORV_TOOLS_DIR, assembled by scripts/tools.sh). When it or one of the
// tools is missing, fails the calling test with a message saying so and returns "":
//   std::string tools = testutil::RealToolsDir(); if (tools.empty()) return;
inline std::string RealToolsDir() {
  const char* env = std::getenv("QUORV_TOOLS_DIR");
  if (env == nullptr || *env == '\0') {
    ADD_FAILURE() << "QUORV_TOOLS_DIR is not set; run the tests through ctest, after "
                     "`bash scripts/tools.sh build/tools`";
    return "";
  }
  std::string dir = env;
  for (const auto& n : ToolNames()) {
    std::string p = dir + "/" + n;
    if (::access(p.c_str(), X_OK) != 0) {
      ADD_FAILURE() << "the real tool " << p << " is missing or not executable; assemble the tools "
                    << "directory with `bash scripts/tools.sh build/tools` (scripts/build.sh does it)";
      return "";
    }
  }
  return dir;
}

}  // namespace quorv::testutil
