// Measures the target-size search on real images: for each image and each requested size of 30 to
// 70 % of the original, whether the result met the target (within the tolerance the pipeline
// uses) and how many tool runs it took. The search runs exactly as the pipeline calls it (target
// = 95 % of the requested size, tolerance 0.05 / 0.95, JPEG qualities 67 / 20..100), with the
// real tools, counted through the strategies' tool hooks.
//
//   target_size_search <tools dir> <image>... >/dev/null
// The table goes to standard error; standard output carries the search's own debug lines.
// bench/target_size_images.sh <dir> makes a set of sample photos and PNGs.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/log.h"
#include "app/settings.h"
#include "app/task/target_size.h"
#include "app/util/fileio.h"
#include "app/util/img/format.h"
#include "app/util/path.h"

namespace {

using namespace quorv;

struct Counts {
  int operations = 0;   // strategy tool calls (an encode, a PNG compression, a gifsicle run)
  int executables = 0;  // processes started (a PNG compression starts two)
};

// The real tools, each call counted.
task::SearchTools countingTools(Counts& c) {
  task::SearchTools t = task::RealSearchTools();
  const task::SearchTools& real = task::RealSearchTools();
  t.doCjpeg = [&c, &real](const std::string& in, int q) {
    ++c.operations;
    ++c.executables;
    return real.doCjpeg(in, q);
  };
  t.compressPng = [&c, &real](const std::string& in, const std::string& out) {
    ++c.operations;
    c.executables += 2;
    return real.compressPng(in, out);
  };
  t.doGifsicle = [&c, &real](const std::string& in, const img::GifOption* opt) {
    ++c.operations;
    ++c.executables;
    return real.doGifsicle(in, opt);
  };
  return t;
}

std::string tempDir() {
  char tmpl[] = "/tmp/quorv-bench-XXXXXX";
  return ::mkdtemp(tmpl) ? tmpl : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <tools dir> <image>...\n", argv[0]);
    return 2;
  }
  // The tools run with BinDir as their working directory: a relative BinDir would not find them.
  char* tools = ::realpath(argv[1], nullptr);
  if (tools == nullptr) {
    std::fprintf(stderr, "no tools directory %s\n", argv[1]);
    return 2;
  }
  app::BinDir = tools;
  std::free(tools);
  log::SetLevel(log::Level::Fatal);  // the tools' statistics on standard error are logged as errors

  const double tolerance = 0.05 / 0.95;
  int searches = 0, met = 0, underRequested = 0, failed = 0;
  int searched = 0, searchedMet = 0;  // runs in which the normal result was too large
  Counts total, totalSearched;
  std::vector<std::string> rows;

  for (int i = 2; i < argc; ++i) {
    const std::string image = argv[i];
    auto format = img::DetectFileFormat(image);
    auto bytes = util::ReadFile(image);
    if (!format || !bytes || (*format != "jpg" && *format != "png" && *format != "gif")) {
      std::fprintf(stderr, "skipping %s\n", image.c_str());
      continue;
    }
    for (int pct : {30, 40, 50, 60, 70}) {
      const std::string dir = tempDir();
      const std::string ext = util::ExtPath(image);
      const std::string in = dir + "/in" + ext;
      const std::string out = dir + "/out" + ext;
      (void)util::WriteFile(in, *bytes);

      const auto original = static_cast<int64_t>(bytes->size());
      const int64_t requested = original * pct / 100;
      const auto target = static_cast<int64_t>(static_cast<double>(requested) * 0.95);
      const auto tolerant = static_cast<int64_t>(static_cast<double>(target) * tolerance);

      Counts c;
      const task::SearchTools tools = countingTools(c);
      task::CompressOption opt;
      if (*format == "jpg") opt = {.initQuality = 67, .minQuality = 20, .maxQuality = 100};
      const task::CompressJPEGTargetSize jpg(tools);
      const task::CompressPNGTargetSize png(tools);
      const task::CompressGifTargetSize gif(tools);
      const task::ICompress& strategy =
          *format == "jpg" ? static_cast<const task::ICompress&>(jpg)
                           : *format == "png" ? static_cast<const task::ICompress&>(png) : gif;

      auto r = task::CompressTargetSize(in, out, target, tolerance, &opt, strategy);

      const int64_t size = util::FileSize(out).value_or(-1);
      const bool ok = !r.err && size >= 0;
      const bool hit = ok && size >= target - tolerant && size <= target + tolerant;
      ++searches;
      met += hit;
      underRequested += ok && size <= requested;
      failed += !ok;
      total.operations += c.operations;
      total.executables += c.executables;
      if (c.operations > 1) {  // more than the normal attempt ran
        ++searched;
        searchedMet += hit;
        totalSearched.operations += c.operations;
        totalSearched.executables += c.executables;
      }
      rows.push_back(fmt::format("{:<28} {:>3}% {:>9} {:>9} {:>9} {:>4} {:>4} {:<4} {}", util::BasePath(image), pct,
                                 original, requested, size, c.operations, c.executables, hit ? "yes" : "no",
                                 r.err.Text()));
      (void)util::RemoveFile(in);
      (void)util::RemoveFile(out);
      ::rmdir(dir.c_str());
    }
  }

  std::FILE* o = stderr;
  std::fprintf(o, "%-28s %4s %9s %9s %9s %4s %4s %-4s %s\n", "image", "req", "original", "requested", "result",
               "ops", "exe", "met", "error");
  for (const auto& r : rows) std::fprintf(o, "%s\n", r.c_str());
  if (searches > 0) {
    std::fprintf(o,
                 "\n%d searches: %d met the target within the tolerance, %d at or under the requested size, %d "
                 "failed\nmean tool operations per search %.2f, mean executables started %.2f\n",
                 searches, met, underRequested, failed, static_cast<double>(total.operations) / searches,
                 static_cast<double>(total.executables) / searches);
  }
  if (searched > 0) {
    std::fprintf(o,
                 "%d runs needed a search (normal result too large): %d met the target within the tolerance\n"
                 "mean tool operations per such run %.2f, mean executables started %.2f\n",
                 searched, searchedMet, static_cast<double>(totalSearched.operations) / searched,
                 static_cast<double>(totalSearched.executables) / searched);
  }
  return 0;
}
