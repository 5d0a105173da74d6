// Tests of the tool runner and the codec command lines: fake tools for the runner's rules and every
// argument vector, the real tools directory for what the back-end relies on in the real executables.
#include "app/util/img/cmd.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/log.h"
#include "app/settings.h"
#include "app/util/img/fake_tool_testutil.h"

namespace quorv::img {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Args = std::vector<std::string>;
using testutil::RunShell;
using testutil::Shell;

// What f printed on standard output (log entries and plain lines).
template <class F>
std::string CapturedStdout(F&& f) {
  ::testing::internal::CaptureStdout();
  // The capture is stopped and read before returning, so calls can follow one another; f's own
  // result is dropped, so callers assign what they need through a reference captured by the
  // lambda.
  f();
  return ::testing::internal::GetCapturedStdout();
}

// The "[cmd]" entry of a run: the tool's path quoted, how the run ended, and excerpts of both
// outputs.
void ExpectCmdEntry(const std::string& logged, const std::string& path, const std::string& ended,
                    const std::string& stdoutText, const std::string& stderrText) {
  // Checks substrings, not the whole entry: the log line also carries a level, a time and colour
  // codes. The "\x1b[0m" before "=" is the ANSI reset that ends the coloured field name, so "std"
  // and "err" must be matched with it in place.
  EXPECT_THAT(logged, HasSubstr("ERROR"));
  EXPECT_THAT(logged, HasSubstr("[cmd] \"" + path + "\": " + ended));
  EXPECT_THAT(logged, HasSubstr("std\x1b[0m=" + log::Excerpt(stdoutText)));
  EXPECT_THAT(logged, HasSubstr("err\x1b[0m=" + log::Excerpt(stderrText)));
}

// Sets a log level for one scope and puts the previous one back on destruction, even when an
// assertion ends the test early.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(log::Level l) : saved_(log::GetLevel()) { log::SetLevel(l); }
  ~ScopedLogLevel() { log::SetLevel(saved_); }

 private:
  log::Level saved_;
};

// ---------------------------------------------------------------------------------------------
// Execute

class ExecuteTest : public ::testing::Test {
 protected:
  // The absolute path that Execute is expected to run and to name in its "[cmd]" entry.
  std::string ToolPath(const std::string& name) const { return bin.path() + "/" + name; }
  testutil::FakeToolDir bin;
};

// The arguments hold a space, an empty string, a newline, a quote, escaped quotes and UTF-8, so
// any shell splitting or quoting along the way would change what the fake records. The script
// prints the inherited variable after stdoutText, which gives "hello\ninherited". A zero exit with
// nothing on standard error logs no "[cmd]" entry.
TEST_F(ExecuteTest, RunsToolFromBinDirInBinDirWithExactArgumentsAndEmptyInput) {
  ::setenv("QUORV_FAKE_ENV", "inherited", 1);
  bin.Install("tool", {.stdoutText = "hello\n", .script = "printf %s \"$QUORV_FAKE_ENV\""});
  const Args args{"-a", "two words", "", "line\nbreak", "it's", "--x=\"q\"", "\xc3\xbc"};
  ToolResult r;
  std::string logged = CapturedStdout([&] { r = Execute("tool", args); });

  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.out, "hello\ninherited");
  auto call = bin.LastCall("tool");
  EXPECT_EQ(call.argv0, ToolPath("tool"));
  EXPECT_EQ(call.cwd, bin.path());
  EXPECT_EQ(call.args, args);
  EXPECT_EQ(call.stdinBytes, "");
  EXPECT_THAT(logged, Not(HasSubstr("[cmd]")));
}

// The process directory is moved to the parent of the tools directory so that the bare directory
// name resolves; it is put back before the expectations run. The tool's cwd must still come out as
// the absolute path.
TEST_F(ExecuteTest, RelativeBinDirIsTakenAgainstTheBackEndsDirectory) {
  bin.Install("tool", {.stdoutText = "ran"});
  const std::filesystem::path dir(bin.path());
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.parent_path());
  const std::string relative = dir.filename().string();
  ToolResult r;
  {
    testutil::ScopedBinDir scoped(relative);
    r = Execute("tool", {});
  }
  std::filesystem::current_path(saved);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.out, "ran");
  EXPECT_EQ(bin.LastCall("tool").cwd, bin.path());
}

// Each case installs its own fake under the same name, so the last call always belongs to the
// current case.
TEST_F(ExecuteTest, FoldsExitStatusSignalAndStandardErrorIntoTheError) {
  struct Case {
    std::string name;
    testutil::FakeTool tool;
    std::string wantErr;  // exact, or the prefix when prefixOnly
    bool prefixOnly;
    std::string wantOut;
  };
  const std::vector<Case> cases{
      {"exit 0 with stderr keeps output", {.stdoutText = "data", .stderrText = "note\n"}, "note\n", false, "data"},
      {"exit 3 silent", {.stdoutText = "data", .exitCode = 3}, "exit status 3", false, ""},
      {"exit 2 with stderr", {.stdoutText = "data", .stderrText = "bad input\n\n", .exitCode = 2},
       "exit status 2|bad input\n\n", false, ""},
      {"exit 255", {.exitCode = 255}, "exit status 255", false, ""},
      {"killed", {.stdoutText = "part", .killSignal = SIGKILL}, "signal: killed", false, ""},
      {"killed with stderr", {.stderrText = "dying\n", .killSignal = SIGKILL}, "signal: killed|dying\n", false, ""},
      {"terminated", {.killSignal = SIGTERM}, "signal: terminated", false, ""},
      // These two may write a core, which adds " (core dumped)".
      {"segfault", {.killSignal = SIGSEGV}, "signal: segmentation fault", true, ""},
      {"abort", {.killSignal = SIGABRT}, "signal: aborted", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bin.Install("tool", c.tool);
    ToolResult r;
    std::string logged = CapturedStdout([&] { r = Execute("tool", {"x"}); });
    ASSERT_TRUE(r.err);
    if (c.prefixOnly) {
      EXPECT_THAT(r.err.Text(), StartsWith(c.wantErr));
      EXPECT_THAT(r.err.Text(), Not(HasSubstr("|")));
    } else {
      EXPECT_EQ(r.err.Text(), c.wantErr);
    }
    EXPECT_EQ(r.out, c.wantOut);
    // A zero exit is logged as "exit status 0" even when the error is the standard error text.
    // Otherwise the logged ending is the error up to the first "|", e.g. "exit status 2|bad
    // input\n\n" gives "exit status 2".
    const bool exitedZero = c.tool.exitCode == 0 && c.tool.killSignal == 0;
    const std::string ended = exitedZero ? "exit status 0" : r.err.Text().substr(0, r.err.Text().find('|'));
    ExpectCmdEntry(logged, ToolPath("tool"), ended, c.tool.stdoutText, c.tool.stderrText);
  }
}

// Three start failures come from exec itself: a file without execute permission, a directory, and
// an executable file with an unknown header. A missing tools directory fails earlier, at chdir, so
// its text starts with "chdir" and not "fork/exec".
TEST_F(ExecuteTest, StartErrorsAreTheSystemsTextWithoutAStandardErrorPart) {
  testutil::WriteWholeFile(bin.path() + "/plain", "#!/bin/sh\necho hi\n", 0644);
  testutil::WriteWholeFile(bin.path() + "/garbage", std::string("\x7f\x01\x02\x03garbage", 11), 0755);
  ASSERT_EQ(::mkdir((bin.path() + "/dir").c_str(), 0755), 0);
  struct Case {
    std::string name, binDir, want;
  };
  const std::string missingDir = bin.path() + "/nowhere";
  const std::vector<Case> cases{
      {"nope", bin.path(), "fork/exec " + ToolPath("nope") + ": no such file or directory"},
      {"plain", bin.path(), "fork/exec " + ToolPath("plain") + ": permission denied"},
      {"dir", bin.path(), "fork/exec " + ToolPath("dir") + ": permission denied"},
      {"garbage", bin.path(), "fork/exec " + ToolPath("garbage") + ": exec format error"},
      {"tool", missingDir, "chdir " + missingDir + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ScopedBinDir dir(c.binDir);
    ToolResult r;
    std::string logged = CapturedStdout([&] { r = Execute(c.name, {"a"}); });
    EXPECT_EQ(r.err.Text(), c.want);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(logged, HasSubstr("[cmd] \"" + c.binDir + "/" + c.name + "\": " + c.want));
  }
}

// F_DUPFD returns the lowest free number at or above 100. The copy does not carry close-on-exec,
// so only the runner's own closing of descriptors keeps it out of the tool. The fake's shell
// checks its own fd table and prints "leaked" if the number is open there.
TEST_F(ExecuteTest, ToolInheritsNoOtherDescriptors) {
  // A descriptor the back-end holds without close-on-exec (a socket, say), at a number the shell
  // does not use itself.
  int raw = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(raw, 0);
  int leaked = ::fcntl(raw, F_DUPFD, 100);
  ::close(raw);
  ASSERT_GE(leaked, 100);
  bin.Install("tool", {.script = "if [ -e /proc/self/fd/" + std::to_string(leaked) + " ]; then echo leaked; fi"});
  ToolResult r = Execute("tool", {});
  ::close(leaked);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.out, "");
}

// 100 MiB is 104857600 bytes. yes prints 17-byte lines, so the expected text is built the same way
// and cut to size, since head -c also cuts the last line. EXPECT_TRUE on == avoids printing 100 MB
// when they differ.
TEST_F(ExecuteTest, HundredMegabytesOnStandardOutputAreCapturedWhole) {
  constexpr size_t kSize = 100u << 20;
  bin.Install("tool", {.script = "yes 0123456789abcdef | head -c " + std::to_string(kSize)});
  ToolResult r = Execute("tool", {});
  ASSERT_FALSE(r.err) << r.err.Text().substr(0, 200);
  ASSERT_EQ(r.out.size(), kSize);
  std::string want;
  want.reserve(kSize + 17);
  while (want.size() < kSize) want += "0123456789abcdef\n";
  want.resize(kSize);
  EXPECT_TRUE(r.out == want);
}

// Standard error is non-empty after a zero exit, so the error is the whole 100 MiB text and the
// output is still returned whole (1048576 bytes).
TEST_F(ExecuteTest, HundredMegabytesOnStandardErrorDoNotBlockStandardOutput) {
  // The tool fills standard error before it writes anything on standard output: a runner that read
  // the two pipes one after the other would wait for ever.
  constexpr size_t kSize = 100u << 20;
  bin.Install("tool", {.script = "yes e | head -c " + std::to_string(kSize) + " >&2; yes o | head -c 1048576"});
  ScopedLogLevel quiet(log::Level::Fatal);  // keeps the 100 MB "[cmd]" entry out of the test log
  ToolResult r = Execute("tool", {});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text().size(), kSize);
  EXPECT_EQ(r.err.Text().find_first_not_of("e\n"), std::string::npos);
  EXPECT_EQ(r.out.size(), 1048576u);
  EXPECT_EQ(r.out.find_first_not_of("o\n"), std::string::npos);
}

// True once the process has ended (gone, or a zombie waiting for its new parent to reap it).
bool ProcessEnded(const std::string& pid) {
  // Polls 100 times at 50 ms, about 5 s. The state letter is the second character after the last
  // ")": the command name in parentheses may itself contain ")". An empty read means the /proc
  // entry is gone.
  for (int i = 0; i < 100; i++) {
    std::string stat = testutil::ReadWholeFile("/proc/" + pid + "/stat");
    auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// 300 ms is far below the script's sleep 120. The backgrounded sleep keeps the output pipes open,
// so a runner that killed only the script would wait the full two minutes for end of file. The 60
// s bound catches that. The standard error written before the kill still follows the "|".
TEST_F(ExecuteTest, ToolPastTheWallClockLimitIsKilledWithItsChildren) {
  ScopedToolLimits limits({CurrentToolLimits().memoryBytes, std::chrono::milliseconds(300)});
  // The script's own child holds the output pipes and would outlive a kill of the script alone.
  testutil::TempDir work;
  const std::string pidFile = work.Join("sleep.pid");
  bin.Install("tool", {.stderrText = "started\n",
                       .script = "sleep 120 & echo $! >" + testutil::ShellQuote(pidFile) + "; wait"});
  const auto start = std::chrono::steady_clock::now();
  ToolResult r;
  std::string logged = CapturedStdout([&] { r = Execute("tool", {}); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(r.err.Text(), "signal: killed|started\n");
  EXPECT_THAT(logged, HasSubstr("[cmd] \"" + ToolPath("tool") + "\": signal: killed"));
  // The pid file ends in a newline from echo; it is trimmed before the pid is used in a /proc
  // path.
  std::string pid = testutil::ReadWholeFile(pidFile);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(ProcessEnded(pid)) << "the tool's child " << pid << " still runs";
}

// The first line of a file that a tool writes, once it is whole (up to ~10 s).
std::string WaitForLine(const std::string& path) {
  // Polls 400 times at 25 ms. Only a line ending in a newline counts, so a pid caught while echo
  // is still writing is not returned half-written.
  for (int i = 0; i < 400; i++) {
    std::string s = testutil::ReadWholeFile(path);
    if (!s.empty() && s.back() == '\n') return s.substr(0, s.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return "";
}

// A stopping back-end ends its running tools with their whole group and starts no other.
TEST_F(ExecuteTest, StopToolsKillsTheRunningOnesAndRefusesNewOnes) {
  testutil::TempDir work;
  const std::string pidFile = work.Join("child.pid");
  bin.Install("tool", {.script = "sleep 120 & echo $! >" + testutil::ShellQuote(pidFile) + "; wait"});
  ToolResult r;
  // The run is on its own thread because Execute blocks until the tool ends. Waiting for the pid
  // file makes sure the tool is running before StopTools is called.
  std::thread run([&] { CapturedStdout([&] { r = Execute("tool", {}); }); });
  const std::string child = WaitForLine(pidFile);
  ASSERT_FALSE(child.empty());
  StopTools();
  run.join();
  // No standard error is written, so the error is exactly the signal text, with no "|" part.
  EXPECT_EQ(r.err.Text(), "signal: killed");
  EXPECT_TRUE(ProcessEnded(child)) << "the tool's child " << child << " still runs";

  bin.Install("ok", {.stdoutText = "fine"});
  // After StopTools even a harmless tool is refused with the sentinel error; RestartToolsForTest
  // is required so that later tests in the same process can run tools again.
  EXPECT_TRUE(Execute("ok", {}).err.Is(ErrorToolsStopped));
  RestartToolsForTest();
  EXPECT_EQ(Execute("ok", {}).out, "fine");
}

// A tool must not outlive a back-end that was killed outright: it would go on writing into a user's
// folder after the next start has repaired it.
TEST_F(ExecuteTest, ToolDiesWithTheBackEnd) {
  testutil::TempDir work;
  const std::string pidFile = work.Join("tool.pid");
  // The script writes its own pid and then execs sleep, so the pid on file is the pid of the
  // long-running process itself.
  bin.Install("tool", {.script = "echo $$ >" + testutil::ShellQuote(pidFile) + "; exec sleep 120"});
  // The forked child stands in for the back-end and is killed with SIGKILL, so none of its cleanup
  // code runs. _exit skips the test framework's exit handlers in the child if Execute ever
  // returns.
  const pid_t backEnd = ::fork();
  ASSERT_GE(backEnd, 0);
  if (backEnd == 0) {
    (void)Execute("tool", {});
    ::_exit(0);
  }
  const std::string tool = WaitForLine(pidFile);
  ::kill(backEnd, SIGKILL);
  // waitpid reaps the killed child. Only the death signal set up for the tool can end sleep 120
  // within ProcessEnded's roughly 5 s.
  int status = 0;
  ::waitpid(backEnd, &status, 0);
  ASSERT_FALSE(tool.empty());
  EXPECT_TRUE(ProcessEnded(tool)) << "the tool " << tool << " outlived its back-end";
}

// 128 MiB is 134217728 bytes. The first run under the current limits shows the script itself
// works, so the later failure comes from the 32 MiB limit alone. A tool may end by its own error
// exit or by a signal when allocation fails; either way a non-zero ending returns no output.
TEST_F(ExecuteTest, ToolAllocatingPastTheMemoryLimitFails) {
  // The shell keeps 128 MiB of text in memory.
  bin.Install("tool", {.script = "x=$(head -c 134217728 /dev/zero | tr '\\0' x); printf %s \"${#x}\""});
  {
    ToolResult r = Execute("tool", {});
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.out, "134217728");  // under the normal limit the same tool succeeds
  }
  ScopedToolLimits limits({uint64_t{32} << 20, CurrentToolLimits().wallClock});
  ToolResult r;
  CapturedStdout([&] { r = Execute("tool", {}); });
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Text(), ::testing::AnyOf(StartsWith("signal: "), StartsWith("exit status ")));
  EXPECT_EQ(r.out, "");
}

// The 1-byte, 1-ms limits are only read back, never used for a run.
TEST_F(ExecuteTest, ScopedLimitsAreRestored) {
  const ToolLimits before = CurrentToolLimits();
  {
    ScopedToolLimits limits({1, std::chrono::milliseconds(1)});
    EXPECT_EQ(CurrentToolLimits().memoryBytes, 1u);
  }
  EXPECT_EQ(CurrentToolLimits().memoryBytes, before.memoryBytes);
  EXPECT_EQ(CurrentToolLimits().wallClock, before.wallClock);
}

// Each thread writes only its own slot of wrong, so the vector needs no lock. The jthreads join
// when the inner block ends, before the results are read. Each tool must have been called exactly
// kRuns times, e.g. 10, with none of its output mixed into another tool's result.
TEST_F(ExecuteTest, ParallelRunsEachGetTheirOwnOutput) {
  constexpr int kTools = 4, kRuns = 10;
  for (int t = 0; t < kTools; t++) {
    bin.Install("tool" + std::to_string(t), {.stdoutText = "out" + std::to_string(t), .exitCode = 0});
  }
  std::vector<std::string> wrong(kTools);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kTools; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRuns; i++) {
          ToolResult r = Execute("tool" + std::to_string(t), {std::to_string(i)});
          if (r.err || r.out != "out" + std::to_string(t)) wrong[t] = r.out + "|" + r.err.Text();
        }
      });
    }
  }
  for (int t = 0; t < kTools; t++) {
    EXPECT_EQ(wrong[t], "") << "tool" << t;
    EXPECT_EQ(bin.Calls("tool" + std::to_string(t)).size(), static_cast<size_t>(kRuns));
  }
}

// ---------------------------------------------------------------------------------------------
// resumeInWarningList

TEST(ResumeInWarningListTest, ForgivesOnlyErrorsContainingAListedText) {
  const Error warn = Error::New("gifsicle: warning: too many colors, using local colormaps\n");
  const Error other = Error::New("exit status 1|gifsicle: read error\n");
  const Args list{"huge GIF, conserving memory", "too many colors"};
  EXPECT_FALSE(resumeInWarningList(Error(), list));
  EXPECT_FALSE(resumeInWarningList(warn, list));
  EXPECT_TRUE(resumeInWarningList(other, list).Is(other));
  EXPECT_TRUE(resumeInWarningList(warn, {}).Is(warn));
  EXPECT_TRUE(resumeInWarningList(warn, {"Too many colors"}).Is(warn));  // case matters
}

// ---------------------------------------------------------------------------------------------
// Command lines through fake tools

// A minimal PNG: signature, IHDR, an optional colour chunk, IEND (the CRCs are not looked at).
std::string FakePng(const std::string& colourChunk) {
  auto chunk = [](const std::string& type, const std::string& data) {
    std::string c;
    uint32_t n = static_cast<uint32_t>(data.size());
    c += static_cast<char>(n >> 24);
    c += static_cast<char>(n >> 16);
    c += static_cast<char>(n >> 8);
    c += static_cast<char>(n);
    return c + type + data + std::string(4, '\0');
  };
  std::string png = "\x89PNG\r\n\x1a\n";
  png += chunk("IHDR", std::string("\0\0\0\x10\0\0\0\x10\x08\x02\0\0\0", 13));
  if (colourChunk == "gAMA") png += chunk("gAMA", std::string("\0\0\xb1\x8f", 4));
  if (colourChunk == "sRGB") png += chunk("sRGB", std::string("\0", 1));
  if (colourChunk == "iCCP") png += chunk("iCCP", std::string("icc\0\0xx", 7));
  png += chunk("IDAT", "pixels");
  png += chunk("IEND", "");
  return png;
}

// JPEG marker segment with a length field.
std::string Segment(unsigned char type, const std::string& data) {
  size_t n = data.size() + 2;
  return std::string{'\xff', static_cast<char>(type), static_cast<char>(n >> 8), static_cast<char>(n & 0xff)} + data;
}

const std::string kSOI = "\xff\xd8";
const std::string kAPP0 = Segment(0xe0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
const std::string kXMP = Segment(0xe1, std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41));
const std::string kDQT = Segment(0xdb, std::string(65, '\x01'));
const std::string kSOS = Segment(0xda, std::string("\x01\x01\0\0\x3f\0", 6));
const std::string kScan = "\x12\x34\xff\x00\x56\xff\xd9";

// What the JPEG encoder prints: XMP between APP0 and the tables.
const std::string kEncoded = kSOI + kAPP0 + kXMP + kDQT + kSOS + kScan;
const std::string kStripped = kSOI + kAPP0 + kDQT + kSOS + kScan;

// Each test gets a fresh fake tools directory and a separate work directory for the files it
// passes.
class CommandLineTest : public ::testing::Test {
 protected:
  std::string Work(const std::string& name) const { return work.Join(name); }
  testutil::FakeToolDir bin;
  testutil::TempDir work;
};

// The fake quantiser always writes a PNG without a colour chunk to out. If the choice were made by
// reading out, every case would pick advpng. The space in "out dir.png" checks that the path
// reaches each tool as one argument.
TEST_F(CommandLineTest, CompressPngQuantisesThenRecompressesByTheInputsColourChunks) {
  struct Case {
    std::string colourChunk, recompressor, other;
  };
  for (const Case& c : std::vector<Case>{{"", "advpng", "advdef"},
                                         {"gAMA", "advdef", "advpng"},
                                         {"sRGB", "advdef", "advpng"},
                                         {"iCCP", "advdef", "advpng"}}) {
    SCOPED_TRACE(c.colourChunk);
    const std::string in = Work("in.png"), out = Work("out dir.png");
    testutil::WriteWholeFile(in, FakePng(c.colourChunk));
    // The quantised file has no colour chunk: the choice must come from the input.
    bin.Install("pngquant-mod", {.writePath = out, .writeData = FakePng("")});
    bin.Install("advdef", {.stdoutText = "advdef report"});
    bin.Install("advpng", {.stdoutText = "advpng report"});

    ToolResult r = CompressPng(in, out);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.out, c.recompressor + " report");
    // The quantiser is always given its input and output paths, the quality range 10-98 and -f, in
    // this order.
    EXPECT_EQ(bin.LastCall("pngquant-mod").args, (Args{in, "--output=" + out, "--quality=10-98", "-f"}));
    EXPECT_EQ(bin.LastCall(c.recompressor).args, (Args{"-z", "-3", out}));
    EXPECT_THAT(bin.Calls(c.other), IsEmpty());
  }
}

// Exit 99 from the quantiser is not a failure: the input is copied to out and re-compressed. When
// in and out are the same file the copy must leave it whole. The fake advdef copies its third
// argument, the file it was given after "-z -3", to seen.png so the test can see what it received.
// A stale out must be replaced.
TEST_F(CommandLineTest, CompressPngCopiesTheInputWhenTheQualityRangeCannotBeMet) {
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "separate output");
    const std::string in = Work("in.png"), out = inPlace ? in : Work("out.png");
    const std::string png = FakePng("gAMA");
    testutil::WriteWholeFile(in, png);
    if (!inPlace) testutil::WriteWholeFile(out, "stale");
    bin.Install("pngquant-mod", {.exitCode = 99});
    bin.Install("advdef", {.stdoutText = "done", .script = "cp \"$3\" " + testutil::ShellQuote(Work("seen.png"))});
    bin.Install("advpng", {});

    ToolResult r;
    std::string logged = CapturedStdout([&] { r = CompressPng(in, out); });
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.out, "done");
    EXPECT_EQ(testutil::ReadWholeFile(Work("seen.png")), png);  // what the re-compressor was given
    EXPECT_EQ(bin.LastCall("advdef").args, (Args{"-z", "-3", out}));
    EXPECT_THAT(bin.Calls("advpng"), IsEmpty());
    // The exit 99 is still logged as a "[cmd]" entry, even though CompressPng treats it as
    // success.
    EXPECT_THAT(logged, HasSubstr("[cmd] \"" + bin.path() + "/pngquant-mod\": exit status 99"));
  }
}

// Three separate outcomes: a quantiser failure other than 99, an unreadable input, and a
// re-compressor failure. In each one the first error is returned and nothing after it runs.
TEST_F(CommandLineTest, CompressPngReturnsFailuresWithoutGoingOn) {
  const std::string in = Work("in.png"), out = Work("out.png");
  testutil::WriteWholeFile(in, FakePng(""));
  bin.Install("advdef", {});
  bin.Install("advpng", {.stdoutText = "partial", .stderrText = "Error compressing\n", .exitCode = 1});

  // The quantiser fails otherwise than with 99: its error, no re-compression.
  bin.Install("pngquant-mod", {.stdoutText = "q", .stderrText = "error: cannot decode\n", .exitCode = 15});
  ToolResult r;
  CapturedStdout([&] { r = CompressPng(in, out); });
  EXPECT_EQ(r.err.Text(), "exit status 15|error: cannot decode\n");
  EXPECT_THAT(bin.Calls("advpng"), IsEmpty());

  // The input cannot be read: nothing runs.
  r = CompressPng(Work("missing.png"), out);
  EXPECT_EQ(r.err.Text(), "open " + Work("missing.png") + ": no such file or directory");
  // Still one quantiser call in total: the missing input was caught before any tool ran.
  EXPECT_EQ(bin.Calls("pngquant-mod").size(), 1u);

  // The re-compressor's failure is the result.
  bin.Install("pngquant-mod", {});
  CapturedStdout([&] { r = CompressPng(in, out); });
  EXPECT_EQ(r.err.Text(), "exit status 1|Error compressing\n");
  EXPECT_EQ(r.out, "");
}

// A space in the input path again checks it is passed as one argument. The quality arrives as the
// decimal string "42".
TEST_F(CommandLineTest, DoCjpegRunsTheEncoderAndStripsXmp) {
  const std::string in = Work("in put.jpg");
  struct Case {
    std::string name;
    testutil::FakeTool tool;
    std::string wantOut, wantErr;
  };
  const std::vector<Case> cases{
      {"clean", {.stdoutText = kEncoded}, kStripped, ""},
      {"forgiven warning", {.stdoutText = kEncoded, .stderrText = "Corrupt JPEG data: 3 extraneous bytes\n"},
       kStripped, ""},
      // Another warning is an error, returned with the encoder's untouched bytes.
      {"warning", {.stdoutText = kEncoded, .stderrText = "Premature end of JPEG file\n"}, kEncoded,
       "Premature end of JPEG file\n"},
      {"failure", {.stdoutText = kEncoded, .stderrText = "cjpeg: bad\n", .exitCode = 1}, "",
       "exit status 1|cjpeg: bad\n"},
      // The warning is forgiven only on a zero exit.
      {"failure after the warning", {.stdoutText = kEncoded, .stderrText = "Corrupt JPEG data: bad\n", .exitCode = 2},
       "", "exit status 2|Corrupt JPEG data: bad\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bin.Install("cjpeg-mod", c.tool);
    ToolResult r;
    CapturedStdout([&] { r = DoCjpeg(in, 42); });
    EXPECT_EQ(r.err.Text(), c.wantErr);
    EXPECT_TRUE(r.out == c.wantOut);
    // The same nine arguments in every case, with the input last.
    EXPECT_EQ(bin.LastCall("cjpeg-mod").args,
              (Args{"-optimize", "-quant-baseline", "-quality", "42", "-sample", "1x1", "-quant-table", "3", in}));
  }
}

// A warning that is not forgiven logs the run: never the picture the encoder wrote on its standard
// output, and only the start of what it said. The error handed back keeps all of it.
TEST_F(CommandLineTest, TheLogHoldsNoPictureAndOnlyTheStartOfAToolsWords) {
  // One mebibyte of 0xa5 after a JPEG start: binary data that must not reach the log. The loop
  // repeats the 27-byte warning line until there are at least 100000 bytes of it.
  const std::string picture = kSOI + kAPP0 + std::string(1 << 20, '\xa5');
  std::string words;
  while (words.size() < 100000) words += "Premature end of JPEG file\n";
  bin.Install("cjpeg-mod", {.stdoutText = picture, .stderrText = words});
  ToolResult r;
  const std::string logged = CapturedStdout([&] { r = DoCjpeg(Work("in.jpg"), 42); });
  EXPECT_EQ(r.err.Text(), words);
  EXPECT_TRUE(r.out == picture);
  // The whole log must be a single line under 1 KiB, with no NUL and no picture byte. Standard
  // output is summarised by its byte count, and standard error is quoted with its newline escaped
  // as \x0a.
  EXPECT_LT(logged.size(), 1024u) << logged.substr(0, 2048);
  EXPECT_EQ(logged.find('\0'), std::string::npos);
  EXPECT_EQ(logged.find('\xa5'), std::string::npos);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged.substr(0, 2048);
  EXPECT_THAT(logged, HasSubstr("std\x1b[0m=<" + std::to_string(picture.size()) + " bytes, not text>"));
  EXPECT_THAT(logged, HasSubstr("err\x1b[0m=" R"("Premature end of JPEG file\x0aPremature)"));
}

TEST_F(CommandLineTest, DoCjpegKeepsGoingWhenTheThumbnailCannotBeStripped) {
  // EXIF whose TIFF block is too short to parse: a warning, and the JPEG still loses its XMP.
  const std::string exif = Segment(0xe1, std::string("Exif\0\0II*\0", 10));
  // An EXIF segment is followed by XMP; only XMP must go.
  bin.Install("cjpeg-mod", {.stdoutText = kSOI + exif + kXMP + kDQT + kSOS + kScan});
  ToolResult r;
  std::string printed = CapturedStdout([&] { r = DoCjpeg(Work("in.jpg"), 67); });
  EXPECT_FALSE(r.err) << r.err.Text();
  // The EXIF segment stays unchanged: the thumbnail step failed, only printed a warning, and left
  // the result a success.
  EXPECT_TRUE(r.out == kSOI + exif + kDQT + kSOS + kScan);
  EXPECT_THAT(printed, HasSubstr("warning: DoCjpeg StripThumbnail err: tiff length < 8\n"));
}

// With no scan segment after the headers, the parser reaches the end of the data. DoCjpeg then
// returns the error together with the encoder's bytes unchanged.
TEST_F(CommandLineTest, DoCjpegReturnsTheRawBytesWhenTheyCannotBeParsed) {
  // Segments up to the end of the data and no scan: the segment parse runs out of input.
  const std::string raw = kSOI + kAPP0;
  bin.Install("cjpeg-mod", {.stdoutText = raw});
  ToolResult r;
  CapturedStdout([&] { r = DoCjpeg(Work("in.jpg"), 67); });
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(r.out == raw);
}

TEST_F(CommandLineTest, CjpegWritesTheCleanedJpegAtDefaultQuality) {
  const std::string in = Work("in.jpg"), out = Work("out.jpg");
  bin.Install("cjpeg-mod", {.stdoutText = kEncoded});
  ToolResult r = Cjpeg(in, out);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.out == kStripped);
  EXPECT_TRUE(testutil::ReadWholeFile(out) == kStripped);
  // Index 3 is the value after "-quality" in DoCjpeg's argument vector.
  EXPECT_EQ(bin.LastCall("cjpeg-mod").args[3], std::to_string(DefaultCjpegQuality));
}

// out is written only after the encoder succeeds, so the earlier content survives a failed run.
// The failure is also printed with out's path and the error text quoted and escaped.
TEST_F(CommandLineTest, CjpegLeavesTheOutputAloneWhenTheEncoderFails) {
  const std::string out = Work("out.jpg");
  testutil::WriteWholeFile(out, "previous");
  bin.Install("cjpeg-mod", {.stderrText = "cjpeg: cannot open\n", .exitCode = 1});
  ToolResult r;
  std::string printed = CapturedStdout([&] { r = Cjpeg(Work("in.jpg"), out); });
  EXPECT_EQ(r.err.Text(), "exit status 1|cjpeg: cannot open\n");
  EXPECT_EQ(testutil::ReadWholeFile(out), "previous");
  EXPECT_THAT(printed, HasSubstr("DoCjpeg \"" + out + "\" err: \"exit status 1|cjpeg: cannot open\\x0a\"\n"));
}

// A missing directory makes the write fail. The error names the path, and the cleaned JPEG is
// still returned in out.
TEST_F(CommandLineTest, CjpegReturnsTheWriteError) {
  const std::string out = Work("no/such/dir/out.jpg");
  bin.Install("cjpeg-mod", {.stdoutText = kEncoded});
  ToolResult r;
  std::string printed = CapturedStdout([&] { r = Cjpeg(Work("in.jpg"), out); });
  EXPECT_THAT(r.err.Text(), HasSubstr(out + ": no such file or directory"));
  EXPECT_TRUE(r.out == kStripped);
  EXPECT_THAT(printed, HasSubstr(out));
}

// A size is passed only when both sides are above 0. -o comes before --resize, and the input is
// always last. An empty GifOption gives the same arguments as nullptr.
TEST_F(CommandLineTest, DoGifsicleArguments) {
  const std::string in = Work("in.gif"), out = Work("out.gif");
  struct Case {
    std::string name;
    std::optional<GifOption> opt;
    Args want;
  };
  const std::vector<Case> cases{
      {"no option", std::nullopt, {"-O5", "--lossy=30", in}},
      {"empty option", GifOption{}, {"-O5", "--lossy=30", in}},
      {"output", GifOption{out, 0, 0}, {"-O5", "--lossy=30", "-o", out, in}},
      {"output and size", GifOption{out, 640, 480}, {"-O5", "--lossy=30", "-o", out, "--resize=640x480", in}},
      {"size only", GifOption{"", 640, 480}, {"-O5", "--lossy=30", "--resize=640x480", in}},
      {"width only", GifOption{"", 640, 0}, {"-O5", "--lossy=30", in}},
      {"height only", GifOption{"", 0, 480}, {"-O5", "--lossy=30", in}},
      {"negative width", GifOption{"", -1, 480}, {"-O5", "--lossy=30", in}},
  };
  bin.Install("gifsicle", {.stdoutText = "GIF89a..."});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional is turned into a pointer, or nullptr when it is empty, to cover both ways of
    // calling.
    ToolResult r = DoGifsicle(in, c.opt ? &*c.opt : nullptr);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.out, "GIF89a...");
    EXPECT_EQ(bin.LastCall("gifsicle").args, c.want);
  }
}

// Three stderr texts are forgiven on a zero exit: "too many colors", "huge GIF" and "trailing
// garbage". Any other warning stays an error. After a non-zero exit or a kill, the whole standard
// error follows the "|", forgiven warning text included. Each run is logged, forgiven or not,
// because Execute logs before the warnings are checked.
TEST_F(CommandLineTest, DoGifsicleForgivesItsWarningsOnlyOnSuccessButLogsThem) {
  struct Case {
    testutil::FakeTool tool;
    std::string wantErr;
  };
  const std::vector<Case> cases{
      {{.stderrText = "gifsicle: warning: too many colors, using local colormaps\n"}, ""},
      {{.stderrText = "gifsicle: warning: huge GIF, conserving memory (processing may take a while)\n"}, ""},
      {{.stderrText = "gifsicle: in.gif: trailing garbage after GIF ignored\n"}, ""},
      {{.stderrText = "gifsicle: in.gif: warning: something else\n"}, "gifsicle: in.gif: warning: something else\n"},
      {{.stderrText = "gifsicle: in.gif: not a GIF\n", .exitCode = 1}, "exit status 1|gifsicle: in.gif: not a GIF\n"},
      // A dimension bomb under the memory limit: the warning comes first, then the tool gives up.
      {{.stderrText = "gifsicle: warning: huge GIF, conserving memory\ngifsicle: Out of memory, giving up\n",
        .exitCode = 1},
       "exit status 1|gifsicle: warning: huge GIF, conserving memory\ngifsicle: Out of memory, giving up\n"},
      {{.stderrText = "gifsicle: warning: too many colors\n", .killSignal = SIGKILL},
       "signal: killed|gifsicle: warning: too many colors\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool.stderrText);
    testutil::FakeTool tool = c.tool;
    tool.stdoutText = "GIF89a";
    bin.Install("gifsicle", tool);
    ToolResult r;
    std::string logged = CapturedStdout([&] { r = DoGifsicle(Work("in.gif"), nullptr); });
    EXPECT_EQ(r.err.Text(), c.wantErr);
    // Output comes back only from a tool that exited 0.
    EXPECT_EQ(r.out, c.tool.exitCode == 0 && c.tool.killSignal == 0 ? "GIF89a" : "");
    EXPECT_THAT(logged, HasSubstr("[cmd] \"" + bin.path() + "/gifsicle\": "));
  }
}

// The input file is named .bmp in every case, so only its first bytes can choose the encoder.
// gif2webp is given "-lossy" when lossless is false; cwebp is given "-lossless" when it is true.
// Both are given "--" before the input. The statistics each encoder prints on standard error are
// forgiven but still logged.
TEST_F(CommandLineTest, CompressWebpPicksTheEncoderByTheDetectedFormat) {
  const std::string out = Work("out.webp");
  struct Case {
    std::string content;
    bool lossless;
    std::string tool;
    Args wantHead;  // the arguments before "-o"
  };
  // Names that lie about the content: the detected format decides.
  const std::vector<Case> cases{
      {"GIF89a\x01\x00", false, "gif2webp", {"-lossy"}},
      {"GIF87a\x01\x00", true, "gif2webp", {}},
      {"\xff\xd8\xff\xe0....", true, "cwebp", {"-lossless"}},
      {"\xff\xd8\xff\xdb....", false, "cwebp", {}},
      {"\x89PNG\r\n\x1a\n", true, "cwebp", {"-lossless"}},
      {"\x89PNG\r\n\x1a\n", false, "cwebp", {}},
  };
  const std::string in = Work("input.bmp");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + (c.lossless ? " lossless" : " lossy"));
    testutil::WriteWholeFile(in, c.content);
    bin.Install("gif2webp", {.stderrText = "Saved output file (1234 bytes): out.webp\n"});
    bin.Install("cwebp", {.stderrText = "Output:    5678 bytes Y-U-V-All-PSNR 40.1 41.2 42.3   40.9 dB\n"});
    ToolResult r;
    std::string logged = CapturedStdout([&] { r = CompressWebp(in, out, c.lossless); });
    EXPECT_FALSE(r.err) << r.err.Text();
    Args want = c.wantHead;
    want.insert(want.end(), {"-o", out, "--", in});
    EXPECT_EQ(bin.LastCall(c.tool).args, want);
    // Only the chosen encoder may have run.
    EXPECT_EQ(bin.Calls(c.tool == "cwebp" ? "gif2webp" : "cwebp").size(), 0u);
    EXPECT_THAT(logged, HasSubstr("[cmd] \"" + bin.path() + "/" + c.tool + "\": "));
  }
}

// A BMP header, a bare "GIF" without its version, and an empty file each give the sentinel error
// without starting either encoder. A missing input gives the open error instead.
TEST_F(CommandLineTest, CompressWebpRefusesOtherFormatsWithoutRunningATool) {
  bin.Install("gif2webp", {});
  bin.Install("cwebp", {});
  const std::string out = Work("out.webp");
  for (const std::string& content : {std::string("BM\x36\x00\x00\x00"), std::string("GIF"), std::string("")}) {
    SCOPED_TRACE(content);
    const std::string in = Work("in.gif");
    testutil::WriteWholeFile(in, content);
    ToolResult r = CompressWebp(in, out, false);
    EXPECT_TRUE(r.err.Is(ErrorWebpUnsupportedFormat)) << r.err.Text();
    EXPECT_EQ(r.err.Text(), "unsupported format for webp compressions");
  }
  ToolResult r;
  CapturedStdout([&] { r = CompressWebp(Work("missing.gif"), out, false); });
  EXPECT_THAT(r.err.Text(), HasSubstr("no such file or directory"));
  EXPECT_THAT(bin.Calls("gif2webp"), IsEmpty());
  EXPECT_THAT(bin.Calls("cwebp"), IsEmpty());
}

// A non-zero exit is returned as "exit status N|" followed by the encoder's whole standard error.
TEST_F(CommandLineTest, CompressWebpReturnsEncoderFailures) {
  const std::string in = Work("in.png");
  testutil::WriteWholeFile(in, FakePng(""));
  // "bytes" is forgiven only on a zero exit.
  bin.Install("cwebp", {.stderrText = "Error! Cannot encode picture (0 bytes written)\n", .exitCode = 255});
  ToolResult r;
  CapturedStdout([&] { r = CompressWebp(in, Work("out.webp"), true); });
  EXPECT_EQ(r.err.Text(), "exit status 255|Error! Cannot encode picture (0 bytes written)\n");
}

// ---------------------------------------------------------------------------------------------
// The real tools

class RealToolsTest : public ::testing::Test {
 protected:
  // GTEST_FAIL ends SetUp. The tools directory is switched only after every check passes, and it
  // stays switched while the optional lives, until the fixture is destroyed.
  void SetUp() override {
    tools = testutil::RealToolsDir();
    if (tools.empty()) GTEST_FAIL() << "the real tools are needed here";
    for (const char* prog : {"convert", "exiftool"}) {
      if (RunShell(std::string("command -v ") + prog).status != 0) {
        GTEST_FAIL() << prog << " is missing (Debian imagemagick / libimage-exiftool-perl, scripts/setup.sh)";
      }
    }
    bin.emplace(tools);
  }

  // Makes a file with a shell command; the test fails when the command does.
  void Make(const std::string& cmd) {
    Shell s = RunShell(cmd);
    ASSERT_EQ(s.status, 0) << cmd << "\n" << s.out;
  }

  std::string Work(const std::string& name) const { return work.Join(name); }
  std::string tools;
  std::optional<testutil::ScopedBinDir> bin;
  testutil::TempDir work;
};

// The XMP packet, the EXIF thumbnail and the other EXIF tags are written by exiftool. The "before"
// checks make sure the setup really put the thumbnail and the XMP in place before Cjpeg runs.
TEST_F(RealToolsTest, CjpegOnCameraPhotosDropsXmpAndThumbnailAndKeepsExif) {
  struct Photo {
    std::string name, size, sampling, byteOrder;
  };
  // Both EXIF byte orders: the thumbnail cut writes into the TIFF block in its own order.
  for (const Photo& p : {Photo{"landscape.jpg", "1600x1200", "2x2", "MM"}, Photo{"portrait.jpg", "900x1200", "1x1", "II"}}) {
    SCOPED_TRACE(p.name);
    const std::string in = Work(p.name), thumb = Work("thumb.jpg"), out = Work("out-" + p.name);
    Make("convert -size " + p.size + " plasma:fractal -blur 0x1 -sampling-factor " + p.sampling +
         " -quality 95 " + in + " && convert " + in + " -resize 160x160 " + thumb);
    Make("exiftool -q -overwrite_original -ExifByteOrder=" + p.byteOrder +
         " -Make=Quorvcam -Model=QX-1 '-DateTimeOriginal=2023:05:06 07:08:09' -Orientation=6 -n"
         " '-ThumbnailImage<=" + thumb + "' -XMP:Creator=Tester -XMP:Description=packet " + in);
    Shell before = RunShell("exiftool -a -G1 -s " + in);
    ASSERT_THAT(before.out, HasSubstr("ThumbnailImage"));
    ASSERT_THAT(before.out, HasSubstr("[XMP-dc]"));

    ToolResult r;
    CapturedStdout([&] { r = Cjpeg(in, out); });
    ASSERT_FALSE(r.err) << r.err.Text();
    // The file written and the bytes returned must be identical, and smaller than the 95-quality
    // input.
    EXPECT_TRUE(testutil::ReadWholeFile(out) == r.out);
    EXPECT_LT(r.out.size(), testutil::ReadWholeFile(in).size());

    // -regard-warnings makes any decoder warning a non-zero status, so the result must decode
    // cleanly at the original size.
    Shell decoded = RunShell("convert -regard-warnings " + out + " -format %wx%h info:");
    EXPECT_EQ(decoded.status, 0) << decoded.out;
    EXPECT_EQ(decoded.out, p.size);

    Shell after = RunShell("exiftool -a -G1 -s " + out);
    EXPECT_THAT(after.out, Not(HasSubstr("[XMP")));
    EXPECT_THAT(after.out, Not(HasSubstr("Thumbnail")));
    EXPECT_THAT(after.out, Not(HasSubstr("[IFD1]")));
    EXPECT_THAT(after.out, Not(HasSubstr("Warning")));
    // The tags must survive the thumbnail removal. Orientation was written as the number 6 with
    // -n; read back without -n it shows as "Rotate 90 CW". The padding matches exiftool's -s
    // column layout.
    for (const char* tag : {"Make                            : Quorvcam", "Model                           : QX-1",
                            "DateTimeOriginal                : 2023:05:06 07:08:09",
                            "Orientation                     : Rotate 90 CW"}) {
      EXPECT_THAT(after.out, HasSubstr(tag));
    }
  }
}

TEST_F(RealToolsTest, CompressPngOnNoiseKeepsTheInputThroughTheQuantisersExit99) {
  // The quantiser cannot meet its quality range on noise.
  const std::string in = Work("noise.png"), out = Work("out.png");
  // The colour chunks are left out, so this runs the advpng path on the copied input. The
  // re-compressed output must still decode at 640x480 and be no larger than the input.
  Make("convert -size 640x480 xc: +noise Random -define png:exclude-chunks=gAMA,sRGB,cHRM " + in);
  ToolResult r;
  std::string logged = CapturedStdout([&] { r = CompressPng(in, out); });
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_THAT(logged, HasSubstr("pngquant-mod\": exit status 99"));
  Shell decoded = RunShell("convert -regard-warnings " + out + " -format %wx%h info:");
  EXPECT_EQ(decoded.status, 0) << decoded.out;
  EXPECT_EQ(decoded.out, "640x480");
  EXPECT_LE(testutil::ReadWholeFile(out).size(), testutil::ReadWholeFile(in).size());
}

// Both encoders report statistics on standard error after success; these must not fail the run.
TEST_F(RealToolsTest, WebpEncodersStatisticsAreSuccess) {
  const std::string jpg = Work("in.jpg"), gif = Work("in.gif");
  Make("convert -size 200x150 gradient:red-blue -quality 90 " + jpg + " && convert -size 64x48 plasma:fractal " + gif);
  for (const auto& c : std::vector<std::pair<std::string, bool>>{{jpg, false}, {jpg, true}, {gif, false}}) {
    const std::string& in = c.first;
    const bool lossless = c.second;
    SCOPED_TRACE(in + (lossless ? " lossless" : " lossy"));
    const std::string out = Work("out.webp");
    ::unlink(out.c_str());
    ToolResult r;
    CapturedStdout([&] { r = CompressWebp(in, out, lossless); });
    ASSERT_FALSE(r.err) << r.err.Text();
    const std::string webp = testutil::ReadWholeFile(out);
    ASSERT_GE(webp.size(), 12u);
    EXPECT_EQ(webp.substr(0, 4), "RIFF");
    EXPECT_EQ(webp.substr(8, 4), "WEBP");
  }
}

// A 35-byte GIF claiming 65308 x 65386 pixels: unbounded, gifsicle takes gigabytes and minutes on it
// and gif2webp tens of gigabytes.
std::string DimensionBombGif() {
  // le16 writes each value as two little-endian bytes. The header, screen size, colour table,
  // image descriptor and data add up to 35 bytes.
  const int w = 65308, h = 65386;
  auto le16 = [](int v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
  std::string g = "GIF89a" + le16(w) + le16(h) + std::string("\x80\0\0", 3) + std::string("\0\0\0\xff\xff\xff", 6);
  g += "," + le16(0) + le16(0) + le16(w) + le16(h) + std::string(1, '\0');
  g += std::string("\x02\x02\x44\x01\0;", 6);  // LZW: a clear code, one pixel, the end code
  return g;
}

// The GIF goes through CompressWebp, so gif2webp runs on it; under the default memory limit it
// must end by its own error exit, not by the 60 s clock.
TEST_F(RealToolsTest, DimensionBombFailsUnderTheLimits) {
  const std::string in = Work("bomb.gif");
  testutil::WriteWholeFile(in, DimensionBombGif());
  // A safety net only: the memory limit is what must stop them, long before this.
  ScopedToolLimits clock({DefaultToolLimits.memoryBytes, std::chrono::seconds(60)});
  ToolResult r;
  CapturedStdout([&] { r = CompressWebp(in, Work("bomb.webp"), false); });
  EXPECT_THAT(r.err.Text(), StartsWith("exit status "));
  {
    // gifsicle fills up to the limit before it gives up: lowered here to keep the test light.
    ScopedToolLimits memory({uint64_t{256} << 20, std::chrono::seconds(60)});
    CapturedStdout([&] { r = DoGifsicle(in, nullptr); });
  }
  EXPECT_THAT(r.err.Text(), StartsWith("exit status "));
  EXPECT_THAT(r.err.Text(), HasSubstr("huge GIF"));
  EXPECT_EQ(r.out, "");
}

// With an output path and both sides set, the resized GIF goes to the file. With nullptr the GIF
// comes back in memory and starts with the GIF signature.
TEST_F(RealToolsTest, GifsicleResizesIntoAFileOrReturnsBytes) {
  const std::string in = Work("in.gif"), out = Work("out.gif");
  Make("convert -size 128x96 plasma:fractal " + in);
  GifOption opt{out, 32, 24};
  ToolResult r = DoGifsicle(in, &opt);
  ASSERT_FALSE(r.err) << r.err.Text();
  Shell size = RunShell("convert " + out + " -format %wx%h info:");
  EXPECT_EQ(size.out, "32x24");

  r = DoGifsicle(in, nullptr);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.out.substr(0, 4), "GIF8");
}

}  // namespace
}  // namespace quorv::img
