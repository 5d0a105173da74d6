// How long the task manager's other calls take while an Include walks and registers a large folder:
// one thread includes <files> empty .jpg files (in folders of 1000, made at start-up in a temporary
// folder) while another calls Images, GetImage and Compress (of one image registered before; the
// dispatcher is stopped, so it is only queued) in turn until the Include has returned.
//
//   include_latency [files]
//
// Prints name=value lines: include_s, and for each call its count, p50_ms, p99_ms and max_ms.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/task/manager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace quorv;
  const long files = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1000000;
  const fs::path dir = fs::temp_directory_path() / ("include_latency_" + std::to_string(getpid()));
  fs::create_directories(dir / "first");
  std::ofstream(dir / "first" / "one.jpg").put('x');
  for (long i = 0; i < files; ++i) {
    std::string folder = "d", name = "f";
    folder += std::to_string(i / 1000);
    name += std::to_string(i);
    name += ".jpg";
    const fs::path sub = dir / "many" / folder;
    if (i % 1000 == 0) fs::create_directories(sub);
    std::ofstream(sub / name);
  }

  task::taskManager m([](task::TaskImage&) { return Error::New("not run"); }, 1);
  m.Stop();  // Compress only queues
  const uint64_t id = m.Include(nullptr, {(dir / "first").string()}).at(0)->ID;
  auto options = std::make_shared<const ::CompressOptions>();

  std::atomic<bool> done{false};
  double includeS = 0;
  std::thread includer([&] {
    const auto t0 = Clock::now();
    m.Include(nullptr, {(dir / "many").string()});
    includeS = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
  });
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"images", [&] { (void)m.Images(); }},
      {"get_image", [&] { (void)m.GetImage(id); }},
      {"compress", [&] { m.Compress({id}, options); }},
  };
  std::map<std::string, std::vector<double>> took;
  while (!done) {
    for (const auto& [name, call] : calls) {
      const auto t0 = Clock::now();
      call();
      took[name].push_back(ms(Clock::now() - t0));
    }
  }
  includer.join();
  fs::remove_all(dir);

  std::printf("files=%ld\ninclude_s=%.3f\n", files, includeS);
  for (auto& [name, v] : took) {
    std::sort(v.begin(), v.end());
    std::printf("%s_count=%zu\n%s_p50_ms=%.3f\n%s_p99_ms=%.3f\n%s_max_ms=%.3f\n", name.c_str(), v.size(), name.c_str(),
                v[v.size() / 2], name.c_str(), v[v.size() * 99 / 100], name.c_str(), v.back());
  }
  return 0;
}
