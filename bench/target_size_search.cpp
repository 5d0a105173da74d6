// Measures the target-size search on real images: for each image and each requested size of 30 to
// 70 % of the original, whether the result met the target (within the tolerance the pipeline
// uses) and how many tool runs it took. The search runs exactly as the pipeline calls it (target
// = 95 % of the requested size, tolerance 0.05 / 0.95, JPEG qualities 67 / 20..100), with the
// real tools, counted through the strategies' tool hooks.
//
// Beside each search runs a plain bisection of the dimension range over the same image and target
// (the same trials and stop rules, the next scale always half way): the baseline the predictor
// has to beat on the number of tool runs. Tool results are remembered by input content and
// arguments, so a trial both searches make runs once; the counts are those of the calls made.
//
//   target_size_search <tools dir> <image>... >/dev/null
// The table goes to standard error; standard output carries the search's own debug lines. The last
// lines on standard error are "name=value" means for scripts/bench.sh.
// bench/target_size_images.sh <dir> makes a set of sample photos and PNGs.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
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

// Results of the real tools by (tool, input bytes, arguments): the tools are deterministic, so a
// call repeated with the same input gives the same result and need not run again.
struct ToolMemo {
  struct Entry {
    img::ToolResult res;
    std::string outFile;  // what the tool left at its output path
    bool wroteFile = false;
  };
  std::map<std::tuple<std::string, size_t, std::string>, Entry> entries;

  img::ToolResult Run(const std::string& tool, const std::string& in, const std::string& args,
                      const std::string& outPath, const std::function<img::ToolResult()>& real) {
    auto bytes = util::ReadFile(in);
    if (!bytes) return real();
    const auto key = std::make_tuple(tool + " " + args, std::hash<std::string>{}(*bytes), std::to_string(bytes->size()));
    if (auto it = entries.find(key); it != entries.end()) {
      if (it->second.wroteFile) (void)util::WriteFile(outPath, it->second.outFile);
      return it->second.res;
    }
    Entry e{real(), "", false};
    if (!outPath.empty()) {
      if (auto out = util::ReadFile(outPath)) e.outFile = std::move(*out), e.wroteFile = true;
    }
    return entries.emplace(key, std::move(e)).first->second.res;
  }
};

// The real tools, each call counted, results remembered in `memo`.
task::SearchTools countingTools(Counts& c, ToolMemo& memo) {
  task::SearchTools t = task::RealSearchTools();
  const task::SearchTools& real = task::RealSearchTools();
  t.doCjpeg = [&c, &real, &memo](const std::string& in, int q) {
    ++c.operations;
    ++c.executables;
    return memo.Run("cjpeg", in, std::to_string(q), "", [&] { return real.doCjpeg(in, q); });
  };
  t.compressPng = [&c, &real, &memo](const std::string& in, const std::string& out) {
    ++c.operations;
    c.executables += 2;
    return memo.Run("png", in, "", out, [&] { return real.compressPng(in, out); });
  };
  t.doGifsicle = [&c, &real, &memo](const std::string& in, const img::GifOption* opt) {
    ++c.operations;
    ++c.executables;
    const std::string args = opt == nullptr ? "-" : fmt::format("{}x{} {}", opt->Width, opt->Height, !opt->OutputPath.empty());
    return memo.Run("gifsicle", in, args, opt ? opt->OutputPath : "", [&] { return real.doGifsicle(in, opt); });
  };
  return t;
}

// The baseline: the strategy's own normal attempt and trials, with the dimension search halving
// the remaining range instead of predicting from the sizes measured.
template <class Strategy>
class Bisection final : public task::ICompress {
 public:
  explicit Bisection(const Strategy& s, const task::SearchTools& tools) : s_(s), tools_(tools) {}
  task::CompressResult findBestQuality(const std::string& in, int64_t target, int64_t tolerant, float min,
                                       float max) const override {
    return s_.findBestQuality(in, target, tolerant, min, max);
  }
  task::CompressResult findBestSize(const std::string& in, const std::string& out, int64_t target,
                                    int64_t tolerant) const override {
    auto r = task::targetSizePredictSearch(
        in, target, tolerant,
        [&](int w, int h) {
          if constexpr (std::is_same_v<Strategy, task::CompressGifTargetSize>) return s_.changeSize(in, w, h);
          else return s_.changeSize(in, out, w, h);
        },
        [](double) { return 0.5; }, tools_.getDimensions);
    return {std::move(r.out), false, r.err};
  }
  task::CompressResult tryNormalCompress(const std::string& in, const std::string& out,
                                         const task::CompressOption* option) const override {
    return s_.tryNormalCompress(in, out, option);
  }

 private:
  const Strategy& s_;
  const task::SearchTools& tools_;
};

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

  // One search of `image` at the requested percentage with the given strategy (ours or the
  // bisection), on a copy of the image in a temporary directory.
  struct Outcome {
    Counts c;
    int64_t size = -1;
    bool ok = false, hit = false, underRequested = false;
    Error err;
  };
  struct Totals {
    int searches = 0, met = 0, underRequested = 0, failed = 0;
    int searched = 0, searchedMet = 0;  // runs in which the normal result was too large
    Counts total, totalSearched;
    void Add(const Outcome& o) {
      ++searches;
      met += o.hit;
      underRequested += o.underRequested;
      failed += !o.ok;
      total.operations += o.c.operations;
      total.executables += o.c.executables;
      if (o.c.operations > 1) {  // more than the normal attempt ran
        ++searched;
        searchedMet += o.hit;
        totalSearched.operations += o.c.operations;
        totalSearched.executables += o.c.executables;
      }
    }
    double MeanExecutables() const { return searches ? static_cast<double>(total.executables) / searches : 0; }
  };
  Totals ours, bisect;
  std::map<std::string, std::pair<Totals, Totals>> byFormat;
  std::vector<std::string> rows;

  for (int i = 2; i < argc; ++i) {
    const std::string image = argv[i];
    auto format = img::DetectFileFormat(image);
    auto bytes = util::ReadFile(image);
    if (!format || !bytes || (*format != "jpg" && *format != "png" && *format != "gif")) {
      std::fprintf(stderr, "skipping %s\n", image.c_str());
      continue;
    }
    ToolMemo memo;  // per image: no two images share a tool input
    for (int pct : {30, 40, 50, 60, 70}) {
      const auto original = static_cast<int64_t>(bytes->size());
      const int64_t requested = original * pct / 100;
      const auto target = static_cast<int64_t>(static_cast<double>(requested) * 0.95);
      const auto tolerant = static_cast<int64_t>(static_cast<double>(target) * tolerance);

      auto search = [&](bool bisection) {
        const std::string dir = tempDir();
        const std::string ext = util::ExtPath(image);
        const std::string in = dir + "/in" + ext;
        const std::string out = dir + "/out" + ext;
        (void)util::WriteFile(in, *bytes);

        Outcome o;
        const task::SearchTools tools = countingTools(o.c, memo);
        task::CompressOption opt;
        if (*format == "jpg") opt = {.initQuality = 67, .minQuality = 20, .maxQuality = 100};
        const task::CompressJPEGTargetSize jpg(tools);
        const task::CompressPNGTargetSize png(tools);
        const task::CompressGifTargetSize gif(tools);
        const Bisection<task::CompressJPEGTargetSize> jpgHalf(jpg, tools);
        const Bisection<task::CompressPNGTargetSize> pngHalf(png, tools);
        const Bisection<task::CompressGifTargetSize> gifHalf(gif, tools);
        const task::ICompress* strategy = *format == "jpg"   ? (bisection ? static_cast<const task::ICompress*>(&jpgHalf) : &jpg)
                                          : *format == "png" ? (bisection ? static_cast<const task::ICompress*>(&pngHalf) : &png)
                                                             : (bisection ? static_cast<const task::ICompress*>(&gifHalf) : &gif);

        auto r = task::CompressTargetSize(in, out, target, tolerance, &opt, *strategy);

        o.size = util::FileSize(out).value_or(-1);
        o.ok = !r.err && o.size >= 0;
        o.hit = o.ok && o.size >= target - tolerant && o.size <= target + tolerant;
        o.underRequested = o.ok && o.size <= requested;
        o.err = r.err;
        (void)util::RemoveFile(in);
        (void)util::RemoveFile(out);
        ::rmdir(dir.c_str());
        return o;
      };
      const Outcome mine = search(false);
      const Outcome half = search(true);
      ours.Add(mine);
      bisect.Add(half);
      byFormat[*format].first.Add(mine);
      byFormat[*format].second.Add(half);
      rows.push_back(fmt::format("{:<28} {:>3}% {:>9} {:>9} {:>9} {:>4} {:>4} {:<4} {:>9} {:>4} {:>4} {:<4} {}",
                                 util::BasePath(image), pct, original, requested, mine.size, mine.c.operations,
                                 mine.c.executables, mine.hit ? "yes" : "no", half.size, half.c.operations,
                                 half.c.executables, half.hit ? "yes" : "no", mine.err.Text()));
    }
  }

  std::FILE* o = stderr;
  std::fprintf(o, "%-28s %4s %9s %9s %9s %4s %4s %-4s %9s %4s %4s %-4s %s\n", "", "", "", "", "ours:", "", "", "",
               "bisection:", "", "", "", "");
  std::fprintf(o, "%-28s %4s %9s %9s %9s %4s %4s %-4s %9s %4s %4s %-4s %s\n", "image", "req", "original", "requested",
               "result", "ops", "exe", "met", "result", "ops", "exe", "met", "error (ours)");
  for (const auto& r : rows) std::fprintf(o, "%s\n", r.c_str());
  auto report = [o](const char* name, const Totals& t) {
    if (t.searches == 0) return;
    std::fprintf(o,
                 "\n%s: %d searches: %d met the target within the tolerance, %d at or under the requested size, %d "
                 "failed\nmean tool operations per search %.2f, mean executables started %.2f\n",
                 name, t.searches, t.met, t.underRequested, t.failed,
                 static_cast<double>(t.total.operations) / t.searches, t.MeanExecutables());
    if (t.searched > 0) {
      std::fprintf(o,
                   "%d runs needed a search (normal result too large): %d met the target within the tolerance\n"
                   "mean tool operations per such run %.2f, mean executables started %.2f\n",
                   t.searched, t.searchedMet, static_cast<double>(t.totalSearched.operations) / t.searched,
                   static_cast<double>(t.totalSearched.executables) / t.searched);
    }
  };
  report("predicting search", ours);
  report("plain bisection", bisect);
  std::fprintf(o, "\n");
  for (const auto& [format, t] : byFormat) {
    std::fprintf(o, "%s_searches=%d\n%s_runs_ours=%.3f\n%s_runs_bisection=%.3f\n%s_met_ours=%d\n%s_met_bisection=%d\n",
                 format.c_str(), t.first.searches, format.c_str(), t.first.MeanExecutables(), format.c_str(),
                 t.second.MeanExecutables(), format.c_str(), t.first.met, format.c_str(), t.second.met);
  }
  std::fprintf(o, "searches=%d\nruns_ours=%.3f\nruns_bisection=%.3f\nmet_ours=%d\nmet_bisection=%d\n", ours.searches,
               ours.MeanExecutables(), bisect.MeanExecutables(), ours.met, bisect.met);
  return 0;
}
