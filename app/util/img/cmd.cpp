// The tool runner (fork/exec with limits, both output pipes drained together) and the command lines
// of the compression operations.
#include "app/util/img/cmd.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>

#include "app/log.h"
#include "app/settings.h"
#include "app/util/fileio.h"
#include "app/util/img/format.h"
#include "app/util/img/gif_screen.h"
#include "app/util/img/icc.h"
#include "app/util/img/keep.h"
#include "app/util/img/jpg_chunk.h"
#include "app/util/img/modern.h"
#include "app/util/img/png.h"
#include "app/util/path.h"

extern char** environ;

namespace quorv::img {
namespace {

std::atomic<uint64_t> gMemoryLimit{DefaultToolLimits.memoryBytes};
std::atomic<int64_t> gWallClockMs{DefaultToolLimits.wallClock.count()};

// The tools running now, each the leader of its own process group, so that a stopping process can
// end them. A child leaves the set before it is reaped: until then its pid, and with it its group's
// id, cannot name another process.
struct Children {
  std::mutex mu;
  std::set<pid_t> running;
  bool stopped = false;
};

Children& children() {
  static Children* const c = new Children();  // never destroyed: runs may end while the process exits
  return *c;
}

void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// False once StopTools has been called; the child is killed at once then.
bool adoptChild(pid_t pid) {
  Children& c = children();
  std::scoped_lock l(c.mu);
  if (c.stopped) {
    killGroup(pid);
    return false;
  }
  c.running.insert(pid);
  return true;
}

void forgetChild(pid_t pid) {
  Children& c = children();
  std::scoped_lock l(c.mu);
  c.running.erase(pid);
}


// Owns a descriptor; closes it on every way out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The conventional lower-case names of the signals ("signal: killed").
std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGSTKFLT: return "stack fault";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
    case SIGPWR: return "power failure";
    case SIGSYS: return "bad system call";
  }
  return fmt::format("signal {}", sig);
}

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string t = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) t += " (core dumped)";
    return t;
  }
  return fmt::format("unknown wait status {:#x}", status);
}

// What the child reports when it cannot run the program: the step that failed and its errno.
struct ChildFailure {
  int chdir = 0;  // 1 when changing to the working directory failed
  int errnum = 0;
};

[[noreturn]] void ChildFail(int reportFd, int errnum, int inChdir = 0) {
  ChildFailure f{inChdir, errnum};
  while (::write(reportFd, &f, sizeof f) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Child side, between fork and exec: only async-signal-safe calls. A failure goes to the parent through
// reportFd (close-on-exec, so a successful exec closes it with nothing written).
[[noreturn]] void RunChild(const char* path, char* const* argv, const char* dir, int nullFd, int outFd, int errPipeFd,
                           int reportFd, uint64_t memoryBytes, pid_t parent) {
  // Own process group, so that the time limit also ends helpers a tool (or a script) has started;
  // they would otherwise keep the output pipes open.
  ::setpgid(0, 0);
  // A tool must not outlive a killed back-end: it would go on writing into the user's folder after
  // the next start has repaired it. The parent may have died before this call already.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  // Started in the back-end's memory, the child must never run one of its signal handlers: every
  // signal is blocked until here, and a caught one goes back to its default before any is let in.
  for (int sig = 1; sig < NSIG; sig++) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    const bool caught = (sa.sa_flags & SA_SIGINFO) != 0 || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
    if (!caught) continue;
    sa = {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  // The back-end may block or ignore signals (SIGPIPE above all); the tool starts with the defaults.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);

  if (::dup2(nullFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errPipeFd, 2) < 0) ChildFail(reportFd, errno);
  // Every other inherited descriptor (the back-end's sockets and files, other runs' pipes) closes at
  // exec; the report pipe too, which is how the parent learns that exec succeeded.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit nofile {};
    rlim_t maxFd = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) maxFd = nofile.rlim_cur;
    for (rlim_t fd = 3; fd < maxFd; fd++) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  if (dir[0] != '\0' && ::chdir(dir) != 0) ChildFail(reportFd, errno, 1);
  // Never above the hard limit we were given: raising it needs privileges.
  struct rlimit mem {};
  if (::getrlimit(RLIMIT_DATA, &mem) != 0) ChildFail(reportFd, errno);
  const rlim_t want = memoryBytes;
  mem.rlim_cur = mem.rlim_max == RLIM_INFINITY ? want : std::min(want, mem.rlim_max);
  mem.rlim_max = mem.rlim_cur;
  if (::setrlimit(RLIMIT_DATA, &mem) != 0) ChildFail(reportFd, errno);
  ::execve(path, argv, environ);
  ChildFail(reportFd, errno);
}

struct ChildArgs {
  const char* path;
  char* const* argv;
  const char* dir;
  int nullFd, outFd, errPipeFd, reportFd;
  uint64_t memoryBytes;
  pid_t parent;
};

int ChildMain(void* arg) {
  const auto& a = *static_cast<const ChildArgs*>(arg);
  RunChild(a.path, a.argv, a.dir, a.nullFd, a.outFd, a.errPipeFd, a.reportFd, a.memoryBytes, a.parent);
}

// Starts the child; its pid, or -1 with errno set. fork() would copy the back-end's page tables
// (gRPC's threads and buffers, the image maps) only for exec to throw them away, and make every
// thread of the back-end take copy-on-write faults meanwhile; a tool run costs milliseconds of
// the back-end's CPU that way. The child runs in the back-end's memory instead, on a stack of its
// own, with the calling thread paused until exec (as posix_spawn does, which cannot set the
// memory limit or the parent-death signal). Its work before exec touches nothing but that stack.
// Under the sanitizers, whose bookkeeping the child would write into, it stays fork().
pid_t StartChild(ChildArgs& args) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const pid_t pid = ::fork();
  if (pid == 0) ChildMain(&args);
  return pid;
#else
  constexpr size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid =
      ::clone(ChildMain, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);  // the child has exec'd or exited by now
  errno = err;
  return pid;
#endif
}

struct RunOutcome {
  std::string out, err;
  bool started = false;
  Error failure;  // the run failure's own text; success when the tool exited 0
};

// Starts the program and collects both pipes until they close and the child has ended.
RunOutcome Run(const std::string& path, const std::vector<std::string>& args, const std::string& dir) {
  RunOutcome res;
  const uint64_t memoryBytes = gMemoryLimit.load();
  const auto wallClock = std::chrono::milliseconds(gWallClockMs.load());

  auto startError = [&](int e) { return Error::New(fmt::format("fork/exec {}: {}", path, ErrnoText(e))); };

  // Everything the child needs is prepared here: after fork only async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // All close-on-exec, so that runs started by other threads at the same moment do not inherit them.
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0) {
    res.failure = startError(errno);
    return res;
  }
  int p[2];
  Fd outR, outW, errR, errW, repR, repW;
  if (::pipe2(p, O_CLOEXEC) != 0) {
    res.failure = startError(errno);
    return res;
  }
  outR.Reset(p[0]);
  outW.Reset(p[1]);
  if (::pipe2(p, O_CLOEXEC) != 0) {
    res.failure = startError(errno);
    return res;
  }
  errR.Reset(p[0]);
  errW.Reset(p[1]);
  if (::pipe2(p, O_CLOEXEC) != 0) {
    res.failure = startError(errno);
    return res;
  }
  repR.Reset(p[0]);
  repW.Reset(p[1]);

  if (ToolsStopped()) {
    res.failure = ErrorToolsStopped;
    return res;
  }
  ChildArgs child{path.c_str(), argv.data(), dir.c_str(), devNull.get(), outW.get(), errW.get(), repW.get(),
                  memoryBytes, ::getpid()};
  const pid_t pid = StartChild(child);
  if (pid < 0) {
    res.failure = startError(errno);
    return res;
  }
  // Both sides set the group, whichever runs first; a failure here only means exec already happened.
  ::setpgid(pid, pid);
  adoptChild(pid);
  int status = 0;
  // Reaps the child once it has ended (at once when `block`); true when it has. It leaves the set of
  // running children first, while its pid still names it.
  auto reap = [&](bool block) {
    for (;;) {
      siginfo_t si{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (si.si_pid == 0) return false;
      break;
    }
    forgetChild(pid);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + wallClock;
  outW.Close();
  errW.Close();
  repW.Close();
  devNull.Close();

  // The report pipe yields the failure when the child could not exec, or closes empty when it did.
  ChildFailure childFailure;
  ssize_t n;
  do {
    n = ::read(repR.get(), &childFailure, sizeof childFailure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childFailure)) {
    reap(true);
    res.failure = childFailure.chdir ? SysError("chdir", dir, childFailure.errnum) : startError(childFailure.errnum);
    return res;
  }
  res.started = true;

  // A pidfd lets one poll wait for output and for the child's end together; without one (old
  // kernels) the loop wakes up every few milliseconds to ask waitpid.
  Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool outOpen = true, errOpen = true, exited = false, killed = false;
  // After the kill, pipes still open can only be held by something that left the process group; the
  // run does not wait for it longer than this.
  constexpr auto kAfterKill = std::chrono::seconds(2);
  std::chrono::steady_clock::time_point giveUp{};
  char buf[65536];
  while (outOpen || errOpen || !exited) {
    pollfd fds[3];
    nfds_t nfds = 0;
    int outIdx = -1, errIdx = -1, pidIdx = -1;
    if (outOpen) {
      outIdx = static_cast<int>(nfds);
      fds[nfds++] = {outR.get(), POLLIN, 0};
    }
    if (errOpen) {
      errIdx = static_cast<int>(nfds);
      fds[nfds++] = {errR.get(), POLLIN, 0};
    }
    if (!exited && pidFd.get() >= 0) {
      pidIdx = static_cast<int>(nfds);
      fds[nfds++] = {pidFd.get(), POLLIN, 0};
    }
    const auto now = std::chrono::steady_clock::now();
    if (killed && now >= giveUp) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>((killed ? giveUp : deadline) - now).count();
    int timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
    if (!exited && pidFd.get() < 0) timeoutMs = std::min(timeoutMs, 10);
    int r = ::poll(fds, nfds, timeoutMs);
    if (r < 0 && errno != EINTR) break;  // cannot happen with valid descriptors; do not spin
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      // The whole group: a script's children hold the pipes as well. Once the child itself has been
      // reaped its status stands; the kill then only ends leftovers that keep the pipes open.
      ::kill(-pid, SIGKILL);
      if (!exited) ::kill(pid, SIGKILL);
      killed = true;
      giveUp = std::chrono::steady_clock::now() + kAfterKill;
    }
    if (r <= 0) {
      if (!exited && pidFd.get() < 0 && reap(false)) exited = true;
      continue;
    }
    auto drain = [&](int idx, int fd, std::string& into, bool& open) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open = false;
      }
    };
    drain(outIdx, outR.get(), res.out, outOpen);
    drain(errIdx, errR.get(), res.err, errOpen);
    if (pidIdx >= 0 && (fds[pidIdx].revents & POLLIN)) {
      exited = reap(true);
    } else if (!exited && pidFd.get() < 0 && reap(false)) {
      exited = true;
    }
  }
  if (!exited) reap(true);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) res.failure = Error::New(WaitStatusText(status));
  return res;
}

}  // namespace

void StopTools() {
  Children& c = children();
  std::scoped_lock l(c.mu);
  c.stopped = true;
  for (pid_t pid : c.running) killGroup(pid);
}

bool ToolsStopped() {
  Children& c = children();
  std::scoped_lock l(c.mu);
  return c.stopped;
}

void RestartToolsForTest() {
  Children& c = children();
  std::scoped_lock l(c.mu);
  c.stopped = false;
}

ScopedToolLimits::ScopedToolLimits(ToolLimits limits) : saved_(CurrentToolLimits()) {
  gMemoryLimit.store(limits.memoryBytes);
  gWallClockMs.store(limits.wallClock.count());
}

ScopedToolLimits::~ScopedToolLimits() {
  gMemoryLimit.store(saved_.memoryBytes);
  gWallClockMs.store(saved_.wallClock.count());
}

ToolLimits CurrentToolLimits() {
  return ToolLimits{gMemoryLimit.load(), std::chrono::milliseconds(gWallClockMs.load())};
}

namespace {

// Execute's result, plus whether the tool ran to a zero exit (its error, if any, is then only what it
// printed on standard error).
struct ToolRun {
  ToolResult res;
  bool exitedZero = false;
};

ToolRun runTool(const std::string& name, const std::vector<std::string>& args) {
  const std::string path = util::JoinPath(app::BinDir, name);
  // The child changes to BinDir before exec, so a relative BinDir ("build/tools") would be looked
  // for inside itself: the program is named by its absolute path, taken against our own directory.
  std::string program = path;
  if (!program.empty() && program[0] != '/') {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(program, ec);
    if (!ec) program = abs.string();
  }
  RunOutcome run = Run(program, args, app::BinDir);

  ToolRun tr;
  tr.exitedZero = !run.failure;
  ToolResult& res = tr.res;
  if (run.failure) {
    res.err = run.started && !run.err.empty() ? Error::New(run.failure.Text() + "|" + run.err) : run.failure;
  } else if (!run.err.empty()) {
    res.err = Error::New(run.err);
  }
  if (res.err) {
    // Written here, not by the callers, so that warnings they forgive still leave a trace. Only the
    // start of what the tool said goes in, and of its standard output (often the picture it made)
    // only its size when it is not text.
    log::Error(fmt::format("[cmd] {}: {}", log::Quote(path), run.failure ? run.failure.Text() : "exit status 0"),
               {{"std", log::Excerpt(run.out)}, {"err", log::Excerpt(run.err)}});
  }
  if (!run.failure) res.out = std::move(run.out);
  return tr;
}

// A tool's warnings are forgiven only when it exited 0. A tool that failed or was killed (by the
// runner's limits, say) after printing a listed warning has still failed: gifsicle prints "huge GIF,
// conserving memory" before it gives up for lack of memory, and such a run has no output at all.
Error forgiveWarnings(const ToolRun& run, const std::vector<std::string>& warnings) {
  return run.exitedZero ? resumeInWarningList(run.res.err, warnings) : run.res.err;
}

}  // namespace

ToolResult Execute(const std::string& name, const std::vector<std::string>& args) { return runTool(name, args).res; }

ToolResult ExecuteForgiving(const std::string& name, const std::vector<std::string>& args,
                            const std::vector<std::string>& warnings) {
  ToolRun run = runTool(name, args);
  run.res.err = forgiveWarnings(run, warnings);
  return std::move(run.res);
}

Error resumeInWarningList(const Error& err, const std::vector<std::string>& warnings) {
  if (!err) return Error();
  for (const auto& w : warnings) {
    if (err.Text().find(w) != std::string::npos) return Error();
  }
  return err;
}

ToolResult CompressPng(const std::string& in, const std::string& out) {
  auto input = util::ReadFile(in);
  if (!input) return {"", input.error()};

  // A palette result cannot carry a grey profile (libpng refuses a grey iCCP on a colour PNG), and
  // a grey picture described by one would lose its tones without it: it is not quantised.
  if (PNGColorType(*input) == 0 || PNGColorType(*input) == 4) {
    ImageMeta meta;
    if (readDecodeConfig(in, &meta) && ProfileColorSpace(meta.icc) == cmsSigGrayData) {
      if (Error e = util::WriteFile(out, *input)) return {"", e};
      return Execute("advdef", {"-z", "-3", out});
    }
  }
  // pngquant turns samples of any gamma but 1/2.2 into samples of gamma 1/2.2 and says nothing of
  // it, while the result gets the original's gAMA back: it reads the samples without their gAMA,
  // so that it quantises them as they are stored.
  std::string source = in;
  const util::RemoveOnExit samplesFile(out + ".samples.png");
  const std::string& samples = samplesFile.path();
  if (const uint32_t gamma = PNGGamma(*input); gamma != 0 && gamma != 45455) {
    if (Error e = util::WriteFile(samples, PNGWithoutChunks(*input, "gAMA"))) return {"", e};
    source = samples;
  }

  ToolResult res = Execute("pngquant-mod", {source, "--output=" + out, "--quality=10-98", "-f"});
  // Exit 99: the quality range cannot be met; the input goes on unquantised.
  if (res.err && res.err.Text().find("status 99") != std::string::npos) res.err = util::WriteFile(out, *input);
  if (res.err) return res;

  // Decided on the input: the quantiser drops colour chunks, and only advdef keeps the ones left.
  const char* recompressor = PNGExistColorProfile(*input) ? "advdef" : "advpng";
  return Execute(recompressor, {"-z", "-3", out});
}

ToolResult DoCjpeg(const std::string& in, int quality) {
  ToolRun run = runTool("cjpeg-mod", {"-optimize", "-quant-baseline", "-quality", fmt::format("{}", quality),
                                       "-sample", "1x1", "-quant-table", "3", in});
  run.res.err = forgiveWarnings(run, {"Corrupt JPEG data"});
  ToolResult res = std::move(run.res);
  if (res.err) return res;

  auto chunks = ParseJPGChunks(res.out);
  if (!chunks) return {std::move(res.out), chunks.error()};
  chunks->StripXMP();
  if (Error e = chunks->StripThumbnail()) log::Println("warning: DoCjpeg StripThumbnail err: " + e.Text());
  auto bytes = chunks->Bytes();
  if (!bytes) return {"", bytes.error()};
  return {std::move(*bytes), Error()};
}

ToolResult Cjpeg(const std::string& in, const std::string& out) {
  ToolResult res = DoCjpeg(in, DefaultCjpegQuality);
  if (res.err) {
    log::Println(fmt::format("DoCjpeg {} err: {}", log::Quote(out), log::Excerpt(res.err.Text())));
    return res;
  }
  if (Error e = util::WriteFile(out, res.out)) {
    log::Println(fmt::format("Cjpeg WriteFile {} err: {}", log::Quote(out), e.Text()));
    res.err = e;
  }
  return res;
}

namespace {

ToolResult runGifsicle(const std::string& in, const GifOption* opt, const std::string& crop) {
  std::vector<std::string> args{"-O5", "--lossy=30"};
  if (opt != nullptr && !opt->OutputPath.empty()) {
    args.push_back("-o");
    args.push_back(opt->OutputPath);
  }
  if (opt != nullptr && opt->Width > 0 && opt->Height > 0) {
    args.push_back(fmt::format("--resize={}x{}", opt->Width, opt->Height));
  }
  if (!crop.empty()) args.insert(args.end(), {"--crop", crop});
  args.push_back(in);
  ToolRun run = runTool("gifsicle", args);
  run.res.err =
      forgiveWarnings(run, {"too many colors", "huge GIF, conserving memory", "trailing garbage after GIF ignored",
                            "some colors undefined by colormap"});
  return std::move(run.res);
}

}  // namespace

ToolResult DoGifsicle(const std::string& in, const GifOption* opt) {
  // gifsicle widens the logical screen to hold every frame, while viewers show the screen grown to
  // hold the first frame only and clip the others: the result would show another picture, and a
  // resize would scale the widened screen. The frames are then cut to the screen a viewer shows.
  // A file gifsicle reads but the screen reader does not is left to gifsicle's own verdict.
  std::string crop;
  if (auto screen = ReadGifScreen(in); screen && screen->framePast && screen->shownWidth > 0 && screen->shownHeight > 0) {
    crop = fmt::format("0,0+{}x{}", screen->shownWidth, screen->shownHeight);
  }
  return runGifsicle(in, opt, crop);
}

ToolResult CompressWebp(const std::string& in, const std::string& out, bool lossless) {
  auto format = DetectFileFormat(in);
  if (!format) return {"", format.error()};

  std::string tool;
  std::vector<std::string> args;
  if (*format == "gif") {
    tool = "gif2webp";
    if (!lossless) args.push_back("-lossy");
  } else if (*format == "jpg" || *format == "png") {
    tool = "cwebp";
    if (lossless) args.push_back("-lossless");
  } else if (*format == "webp" || *format == "heic" || *format == "avif") {
    auto bytes = util::ReadFile(in);
    if (!bytes) return {"", bytes.error()};
    // cwebp would encode the first picture only.
    if (IsAnimatedWebpOrAvif(*bytes)) return {"", ErrorAnimationToWebp};
    return WebpOfDecoded(in, out, lossless);
  } else {
    return {"", ErrorWebpUnsupportedFormat};
  }
  // cwebp reads a turned, grey-profiled or CMYK picture from an upright sRGB copy beside its output
  // (named after it, so that a run's clean-up finds it); the copy goes when the run ends.
  std::string source = in;
  const util::RemoveOnExit scratchFile(out + ".upright.pam");
  const std::string& scratch = scratchFile.path();
  if (tool == "cwebp") {
    auto upright = UprightWebpInput(in, scratch);
    if (!upright) return {"", upright.error()};
    source = *upright;
  }
  args.insert(args.end(), {"-o", out, "--", source});
  ToolRun run = runTool(tool, args);
  // Both encoders print their statistics ("... bytes ...") on standard error.
  run.res.err = forgiveWarnings(run, {"bytes"});
  return std::move(run.res);
}

}  // namespace quorv::img
