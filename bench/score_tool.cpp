// The perceptual score's command-line companion for scripts/score_bench.sh:
//
//   score_tool pair <original> <distorted> [<a.rgb> <b.rgb>]
//       decodes both files as shown, prints "width height score milliseconds score2.0" (the metric
//       alone timed; the last field is the metric's version 2.0, which the oracle computes), and
//       optionally writes both pictures as raw RGB for the oracle
//   score_tool search <binDir> <target> <format> <toFormat|-> <file>...
//       the target-score search on each file (into <file>.scored), one line per file:
//       "runs score size originalSize met"
//   score_tool promise <binDir> <target> <workDir> <file>...
//       the whole pipeline with a target score on each file, then its final file scored anew
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "app/settings.h"
#include "app/task/compress.h"
#include "app/task/score.h"
#include "app/util/fileio.h"
#include "app/util/path.h"
#include "app/util/img/format.h"
#include "app/util/img/icc.h"
#include "app/util/img/orientation.h"
#include "quality/ssimulacra2.h"
#include "quality/ssimulacra2_v20.h"

namespace {

using namespace quorv;

// Packed RGB of a picture as shown (orientation, profile; grey made RGB), RGBA when it has alpha.
bool shown(const std::string& path, img::Image& out) {
  img::ImageMeta meta;
  auto im = img::openImage(path, &meta);
  if (!im) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), im.error().Text().c_str());
    return false;
  }
  img::Image p = img::Orient(std::move(*im), img::ShownOrientation(meta));
  (void)img::ConvertToSRGB(p, meta.icc);
  const int ch = p.HasAlpha() ? 4 : 3;
  out = img::Image{0, 0, p.width, p.height, ch, {}};
  out.pix.resize(static_cast<size_t>(p.width) * p.height * ch);
  for (size_t i = 0; i < static_cast<size_t>(p.width) * p.height; ++i) {
    const uint8_t* s = p.pix.data() + i * p.channels;
    for (int c = 0; c < 3; ++c) out.pix[ch * i + c] = p.channels >= 3 ? s[c] : s[0];
    if (ch == 4) out.pix[ch * i + 3] = s[p.channels - 1];
  }
  return true;
}

int pair(int argc, char** argv) {
  img::Image a, b;
  if (!shown(argv[2], a) || !shown(argv[3], b)) return 1;
  const auto t0 = std::chrono::steady_clock::now();
  const quality::SrgbView va{a.pix.data(), a.width, a.height, a.Stride(), a.channels},
      vb{b.pix.data(), b.width, b.height, b.Stride(), b.channels};
  auto s = quality::Ssimulacra2(va, vb);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 1;
  }
  std::printf("%d %d %.6f %.1f %.6f\n", a.width, a.height, *s, ms, quality::Ssimulacra2Version20(va, vb).value_or(0));
  if (argc >= 6) {
    std::ofstream(argv[4], std::ios::binary).write(reinterpret_cast<const char*>(a.pix.data()), a.pix.size());
    std::ofstream(argv[5], std::ios::binary).write(reinterpret_cast<const char*>(b.pix.data()), b.pix.size());
  }
  return 0;
}

int search(int argc, char** argv) {
  app::BinDir = argv[2];
  const double target = std::stod(argv[3]);
  const std::string format = argv[4];
  const std::string toFormat = std::string(argv[5]) == "-" ? "" : argv[5];
  int failures = 0;
  for (int i = 6; i < argc; ++i) {
    const std::string in = argv[i], out = in + ".scored";
    ::CompressOptions o;
    o.set_targetscore(target);
    std::optional<double> score;
    int runs = 0;
    Error e = task::CompressScored(format, toFormat, in, out, o, &score, {}, &runs);
    auto size = util::FileSize(out);
    auto orig = util::FileSize(in);
    if (e || !size || !orig || !score) {
      std::printf("%s: %s\n", in.c_str(), e ? e.Text().c_str() : "no result");
      ++failures;
      continue;
    }
    std::printf("%d %.4f %lld %lld %d\n", runs, *score, static_cast<long long>(*size), static_cast<long long>(*orig),
                *score >= target ? 1 : 0);
  }
  return failures ? 1 : 0;
}

// The whole pipeline with a target score on each file (copied into <workDir> first, the result in
// <workDir>/out), then the final file scored anew. One line per file:
//   "<file> met <reported> <final>" or "<file> failed <error>"
int promise(int argc, char** argv) {
  app::BinDir = argv[2];
  const double target = std::stod(argv[3]);
  const std::string work = argv[4];
  int broken = 0;
  for (int i = 5; i < argc; ++i) {
    const std::string src = argv[i];
    const std::string in = work + "/" + std::to_string(i) + "-" + util::BasePath(src);
    auto bytes = util::ReadFile(src);
    if (!bytes || util::WriteFile(in, *bytes)) continue;
    ::CompressOptions o;
    o.set_targetscore(target);
    o.set_output_dir(work + "/out");
    std::optional<double> score;
    auto r = task::CompressSync(in, o, &score);
    if (r.err) {
      std::printf("%s failed %s\n", src.c_str(), r.err.Text().c_str());
    } else {
      auto final = task::ScoreFiles(in, r.outputPath);
      std::printf("%s met %.4f %s\n", src.c_str(), score.value_or(-1000),
                  final ? std::to_string(*final).c_str() : final.error().Text().c_str());
      if (!final || !score || *final < target || std::abs(*final - *score) > 1e-9) ++broken;
      (void)util::RemoveFile(r.outputPath);
    }
    (void)util::RemoveFile(in);
  }
  return broken ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "pair" && argc >= 4) return pair(argc, argv);
  if (cmd == "search" && argc >= 7) return search(argc, argv);
  if (cmd == "promise" && argc >= 6) return promise(argc, argv);
  std::fprintf(stderr, "usage: score_tool pair <original> <distorted> [<a.rgb> <b.rgb>]\n"
                       "       score_tool search <binDir> <target> <format> <toFormat|-> <file>...\n"
                       "       score_tool promise <binDir> <target> <workDir> <file>...\n");
  return 2;
}
