// Runner of the external image tools kept in app::BinDir, and the exact command line of every
// compression operation built on it.
//
// Every tool is started through Execute: its own process, standard input empty, standard output and
// standard error captured whole, the end of the run folded into one Error. All functions here are
// safe to call from several threads at once; each call owns its child process and its buffers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/error.h"

namespace quorv::img {

// Outcome of one tool operation. Both may be set at once: a tool that exits 0 but writes to standard
// error gives its output and that text as the error.
struct ToolResult {
  std::string out;
  Error err;
};

inline constexpr int DefaultCjpegQuality = 67;

// Options of one gifsicle run. An empty OutputPath returns the GIF as bytes; the size is used only
// when both sides are above 0.
struct GifOption {
  std::string OutputPath;
  int Width = 0;
  int Height = 0;
};

// CompressWebp on an input that is neither GIF, JPEG nor PNG.
inline const Error ErrorWebpUnsupportedFormat = Error::New("unsupported format for webp compressions");

// Runs BinDir/name with the arguments, in BinDir, and waits for it.
// Exit 0: the whole standard output, and the standard error text (if any) as the error.
// Otherwise no bytes, and "exit status N" or "signal: NAME" (with "|" and the standard error when it
// is not empty), or the start error ("fork/exec <path>: <reason>"). Every returned error is also
// logged as "[cmd] <path>: <error>" with the fields "std" and "err".
ToolResult Execute(const std::string& name, const std::vector<std::string>& args);

// Execute, with the warnings forgiven (resumeInWarningList) when the tool exited 0 only.
ToolResult ExecuteForgiving(const std::string& name, const std::vector<std::string>& args,
                            const std::vector<std::string>& warnings);

// Success when err is success or its text contains one of the warnings; err unchanged otherwise.
// DoCjpeg, DoGifsicle and CompressWebp apply their lists only to a tool that exited 0: a run that
// failed or was killed stays an error whatever it printed.
Error resumeInWarningList(const Error& err, const std::vector<std::string>& warnings);

// pngquant-mod into out (the input copied unchanged when the quality range cannot be met), then
// advdef (input has colour information) or advpng re-compresses out in place. in and out may be equal.
ToolResult CompressPng(const std::string& in, const std::string& out);

// cjpeg-mod at the quality; the JPEG comes back in memory without XMP and, unless its removal fails,
// without an EXIF thumbnail. Nothing is written to disk.
ToolResult DoCjpeg(const std::string& in, int quality);

// DoCjpeg at DefaultCjpegQuality, written to out. out is left untouched when the encoder fails.
ToolResult Cjpeg(const std::string& in, const std::string& out);

// gifsicle -O5 --lossy=30; opt may be nullptr (the GIF comes back as bytes).
ToolResult DoGifsicle(const std::string& in, const GifOption* opt);

// gif2webp for GIF input, cwebp for JPEG and PNG input, writing out.
ToolResult CompressWebp(const std::string& in, const std::string& out, bool lossless);

// The run failure of a tool that was not started because StopTools had been called.
inline const Error ErrorToolsStopped = Error::New("stopping: tool not started");

// For a stopping process: kills every running tool with its whole process group (their runs fail
// with "signal: killed") and refuses to start any other. Tools die with the process in any case:
// each is started to receive SIGKILL when the thread that started it ends.
void StopTools();
// True once StopTools has been called: work that only prepares a tool's input can stop early.
bool ToolsStopped();
// Lets tools start again (tests only).
void RestartToolsForTest();

// Limits every tool runs under. A dimension bomb (a small file claiming tens of thousands of pixels
// per side) can make a tool take tens of gigabytes or hang for good; one such file would stall a
// worker slot forever or exhaust the machine. A tool past the time limit is killed ("signal: killed");
// past the memory limit its allocations fail and it ends by its own error handling.
struct ToolLimits {
  // Counted as allocated data (RLIMIT_DATA), not address space: reserved but unused address space
  // is harmless, and an address-space limit would fail tools that reserve much and use little.
  uint64_t memoryBytes;
  std::chrono::milliseconds wallClock;
};

// Measured here: cjpeg-mod on a 24-megapixel JPEG takes 11 s and 290 MB, advdef -z -3 on a 6-megapixel
// PNG 41 s and 70 MB; scaled to 100-megapixel photos that is about 1.2 GB and, for advdef on a PNG of
// that size, several minutes. 4 GiB and 30 minutes leave room beyond both, while a dimension bomb
// still ends: gifsicle gives up at the memory limit after about a minute, gif2webp at once.
inline constexpr ToolLimits DefaultToolLimits{uint64_t{4} << 30, std::chrono::minutes(30)};

// Replaces the limits while it lives, so that tests can lower them instead of waiting them out.
// Runs already started keep the limits they began with.
class ScopedToolLimits {
 public:
  explicit ScopedToolLimits(ToolLimits limits);
  ~ScopedToolLimits();
  ScopedToolLimits(const ScopedToolLimits&) = delete;
  ScopedToolLimits& operator=(const ScopedToolLimits&) = delete;

 private:
  ToolLimits saved_;
};

// The limits in force now.
ToolLimits CurrentToolLimits();

}  // namespace quorv::img
