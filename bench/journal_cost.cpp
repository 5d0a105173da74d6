// The journal's work per compressed image: writing a run's record durably (the file and its
// directory flushed) and dropping it afterwards, as every compression does before it renames the
// user's image. scripts/bench.sh sets it beside the median tool run of the compression figure.
//
//   journal_cost <cache dir> <image folder> <runs>
//
// The record names files in <image folder> as a run on it would; the journal is written under
// <cache dir>/journal, on the file system the back-end's cache would be on. Prints median_us,
// p90_us and runs as name=value lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/task/journal.h"
#include "app/task/uuid.h"
#include "app/util/path.h"

int main(int argc, char** argv) {
  using namespace quorv;
  if (argc != 4) {
    std::fprintf(stderr, "usage: journal_cost <cache dir> <image folder> <runs>\n");
    return 2;
  }
  const std::string journal = util::JoinPath(argv[1], "journal");
  const std::string folder = argv[2];
  const int runs = std::max(1, std::atoi(argv[3]));
  std::vector<double> us;
  us.reserve(runs);
  for (int i = 0; i < runs; i++) {
    task::JournalRecord r;
    r.id = task::NewUUID();
    r.imagePath = util::JoinPath(folder, "photo-" + std::to_string(i) + ".jpg");
    r.tempInput = util::JoinPath(folder, r.id + ".jpg");
    r.outputPath = r.imagePath;
    r.tempOutput = r.tempInput + ".out";
    r.temporaries = {r.tempInput + "try.jpg"};
    const auto t0 = std::chrono::steady_clock::now();
    auto entry = task::WriteJournal(r, journal);
    if (!entry) {
      std::fprintf(stderr, "journal_cost: %s\n", entry.error().Text().c_str());
      return 1;
    }
    entry->Drop();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("median_us=%.1f\np90_us=%.1f\nruns=%d\n", us[us.size() / 2], us[us.size() * 9 / 10], runs);
  return 0;
}
