// First stored thumbnails of many task images requested at once, as a page scrolling a folder asks
// for them: as many requests at a time as the machine has logical processors (or as given), against
// the same requests made one after another, in the same run on the same files.
//
//   thumbnail_parallel [photos] [repetitions] [requests at a time]
//
// The photos (12 MP JPEGs without an EXIF thumbnail, so each is decoded at a scale; 100 by
// default) are copies of one picture made at start-up in a temporary folder. Each repetition
// makes every thumbnail afresh (new records, an empty cache folder), one at a time and then all
// at once, in turn. Prints the medians as name=value lines: serial_s, parallel_s, ratio
// (parallel / serial), threads and photos.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "app/task/task_image.h"
#include "app/util/img/testimages.h"
#include "bench/bench_photo.h"

namespace {

namespace fs = std::filesystem;
namespace ti = quorv::img::testimages;
using quorv::task::TaskImage;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds to make the first thumbnail of every photo with `threads` requests at a time.
double makeAll(const std::vector<std::string>& photos, const fs::path& cache, unsigned threads) {
  fs::remove_all(cache);
  quorv::app::CacheDir = cache.string();
  std::vector<std::shared_ptr<TaskImage>> images;
  for (const auto& p : photos) images.push_back(quorv::task::NewTaskImage(p, 1));
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < images.size();) {
        if (!images[i]->ThumbnailImagePath()) ++failed;
      }
    });
  }
  for (auto& t : pool) t.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failed > 0) {
    std::fprintf(stderr, "%d thumbnails failed\n", failed.load());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::max(1, std::atoi(argv[3])))
                                    : std::max(1u, std::thread::hardware_concurrency());

  const fs::path dir = fs::temp_directory_path() / ("thumbnail_parallel_" + std::to_string(getpid()));
  fs::create_directories(dir / "photos");
  const std::string jpeg = ti::JPEG(quorv::bench::PhotoLike(4000, 3000), 90);
  std::vector<std::string> photos;
  for (int i = 0; i < count; ++i) {
    photos.push_back((dir / "photos" / ("photo-" + std::to_string(i) + ".jpg")).string());
    ti::WriteFile(photos.back(), jpeg);
  }

  std::vector<double> serial, parallel;
  for (int r = 0; r < reps; ++r) {
    serial.push_back(makeAll(photos, dir / "cache", 1));
    parallel.push_back(makeAll(photos, dir / "cache", threads));
  }
  fs::remove_all(dir);

  std::printf("photos=%d\nthreads=%u\nserial_s=%.3f\nparallel_s=%.3f\nratio=%.3f\n", count, threads, median(serial),
              median(parallel), median(parallel) / median(serial));
  return 0;
}
