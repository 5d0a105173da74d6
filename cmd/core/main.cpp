// Process entry of the back-end: settings from the environment and the command line, the logger,
// the settings log, the repair of what an earlier run left behind, then the service front on
// 127.0.0.1 until the listener fails or a termination signal stops the process.
#include <fmt/format.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/settings.h"
#include "app/task/journal.h"
#include "app/task/manager.h"
#include "app/task/task_image.h"
#include "app/web/assets.h"
#include "app/web/callbacks.h"
#include "app/web/server.h"
#include "cmd/core/cache_lock.h"
#include "cmd/core/flags.h"
#include "cmd/core/stop.h"

int main(int argc, char** argv) {
  using namespace quorv;
  // Pixel buffers (decodes, resamples, renderings) are megabytes each and live for one request. With
  // glibc's sliding threshold they soon come from the heaps of the many connection threads, where
  // freed memory stays with the process: 600 MB kept after thumbnails and renderings of 1,563 test
  // pictures (bench/memory_after_batch.mjs). A fixed threshold maps each of them on its own, and
  // freeing gives it back: 14 MB kept, and a third of the peak.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Before any thread exists, so that only the stop's own thread ever receives these signals.
  core::BlockStopSignals();

  // Module initialisation, in this order: the task manager (its dispatcher starts with it), the
  // asset store, then the compression callbacks, which must be in place before any request.
  task::taskManager& manager = task::Manager();
  web::InitAssets();
  web::InstallCompressCallbacks(manager);

  // Any non-empty value turns debug mode on, "0" and "false" included.
  const char* dbg = std::getenv("zel_debug");
  app::Debug = dbg != nullptr && *dbg != '\0';
  log::SetLevel(app::Debug ? log::Level::Debug : log::Level::Info);

  // How many MiB the running compressions may use together; half the machine's memory when unset.
  // An environment variable rather than a flag: the command line stays as the front-end knows it.
  if (const char* budget = std::getenv("QUORV_MEMORY_BUDGET_MB"); budget != nullptr && *budget != '\0') {
    int64_t mib = 0;
    if (flag::ParseInt(budget, &mib).empty() && mib > 0) {
      manager.SetMemoryBudget(mib << 20);
    } else {
      log::Warn(fmt::format("QUORV_MEMORY_BUDGET_MB: {} is no number of MiB above 0", flag::Quote(budget)));
    }
  }

  int64_t port = 0;
  flag::FlagSet flags(argc > 0 ? argv[0] : "core");
  flags.IntVar(&port, "port", 8080, "server port");
  flags.StringVar(&app::BinDir, "binDir", "", "dir for image processing executables");
  flags.StringVar(&app::CacheDir, "cacheDir", "", "dir for image backup and thumbnails");
  const auto outcome = flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (outcome.status != flag::FlagSet::Status::kOk) {
    std::fputs(outcome.output.c_str(), stderr);
    return outcome.status == flag::FlagSet::Status::kHelp ? 0 : 2;
  }

  // Runs beside the rest of start-up; only a start-up that fails waits for it, so that its lines
  // are not lost to an exit that comes first.
  std::thread settingsLog([port] {
    log::Info(fmt::format("Debug: {}", app::Debug));
    log::Info(fmt::format("CacheDir: {}", app::CacheDir));
    log::Info(fmt::format("BinDir: {}", app::BinDir));
    log::Info("Server Starting...");
    log::Info(fmt::format("port={}", port));
  });
  auto fatal = [&settingsLog](const std::string& text) {
    if (settingsLog.joinable()) settingsLog.join();
    log::Fatal(text);
  };

  core::WatchStopSignals();
  // Before the repair: the journal, the backups and the users' files named in them belong to the
  // one back-end that holds the cache directory. Without a cache directory (the working directory
  // stands in, as for a bare command-line start) no lock file is left in whatever folder that is.
  if (!app::CacheDir.empty()) {
    if (const core::CacheLock lock = core::LockCacheDir(app::CacheDir); lock.err) {
      if (lock.taken) fatal(lock.err.Text());
      log::Warn("cache directory cannot be locked", {{"err", lock.err.Text()}});
    }
  }
  // What a killed or crashed earlier run left in users' folders is put right before any request.
  (void)task::RepairJournal();
  // Thumbnails an earlier back-end made differently go before any can be served.
  if (Error err = task::CleanStaleThumbnails()) log::Warn("thumbnail: " + err.Text());

  // Returns only when the listener fails.
  Error err = web::ListenAndServe(port, app::Debug);
  fatal(err.Text());
}
