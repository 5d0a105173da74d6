// What a WebP conversion costs beyond its cwebp run: turning the picture upright (decode, turn,
// write the PAM that cwebp reads instead of the JPEG), and putting the profile and EXIF back into
// the result. Each photo is converted twice, in turn about: the bare cwebp line on the original
// (the baseline) and our conversion, whose own steps are timed apart from its cwebp run.
//
//   webp_keep_cost <tools dir> <photo>...
//
// Prints, summed over the photos: bare_s (cwebp on the original), cwebp_s (cwebp inside ours),
// extra_s (our own steps), ours_s (our whole conversion) and photos, as name=value lines.
#include <chrono>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "app/settings.h"
#include "app/util/img/cmd.h"
#include "app/util/img/keep.h"

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorv;
  if (argc < 3) {
    std::fprintf(stderr, "usage: webp_keep_cost <tools dir> <photo>...\n");
    return 2;
  }
  app::BinDir = argv[1];
  double bare = 0, cwebp = 0, extra = 0, ours = 0;
  int photos = 0;
  for (int i = 2; i < argc; i++) {
    const std::string photo = argv[i];
    const std::string out = "/tmp/webp_keep_cost_" + std::to_string(::getpid()) + ".webp";
    const std::string scratch = out + ".upright.pam";
    auto runBare = [&] {
      const auto t0 = std::chrono::steady_clock::now();
      img::ToolResult r = img::Execute("cwebp", {"-o", out, "--", photo});
      bare += seconds(t0);
      return r.err.Text().find("bytes") != std::string::npos || !r.err;
    };
    auto runOurs = [&] {
      const auto t0 = std::chrono::steady_clock::now();
      auto input = img::UprightWebpInput(photo, scratch);
      if (!input) return false;
      const double prepared = seconds(t0);
      const auto t1 = std::chrono::steady_clock::now();
      img::ToolResult r = img::Execute("cwebp", {"-o", out, "--", *input});
      const double tool = seconds(t1);
      (void)std::remove(scratch.c_str());
      if (r.err && r.err.Text().find("bytes") == std::string::npos) return false;
      const auto t2 = std::chrono::steady_clock::now();
      if (img::PutBackWhatToolsDrop(photo, out)) return false;
      const double putBack = seconds(t2);
      cwebp += tool;
      extra += prepared + putBack;
      ours += prepared + tool + putBack;
      return true;
    };
    // Turn about, so that neither always finds the photo in the page cache first.
    const bool ok = i % 2 ? (runBare() && runOurs()) : (runOurs() && runBare());
    (void)std::remove(out.c_str());
    if (!ok) {
      std::fprintf(stderr, "webp_keep_cost: %s failed\n", photo.c_str());
      return 1;
    }
    photos++;
  }
  std::printf("bare_s=%.3f\ncwebp_s=%.3f\nextra_s=%.3f\nours_s=%.3f\nphotos=%d\n", bare, cwebp, extra, ours, photos);
  return 0;
}
