// Makes the data sets of the benchmark suite (scripts/bench.sh). Everything is derived from the
// seed on the command line, so a data set made twice is the same byte for byte and the figures of
// two runs compare like with like.
//
//   bench_data tree <dir> <folders> <files per folder>
//       empty files in <folders> folders; nine of every ten names carry an image extension
//   bench_data photos <dir> <count> <width> <height> <seed>
//       JPEGs (quality 90, no EXIF) of smooth shapes, edges and grain, as a camera would give
//   bench_data mixed <dir> <jpegs> <pngs> <gifs> <seed>
//       pictures of a few hundred pixels a side in the three formats, of varied sizes
//   bench_data search <dir> <jpegs> <pngs> <seed>
//       photos and PNGs for the target-size search, saved as web pictures usually are (JPEG at
//       quality 72, PNG with a 256-colour palette) so that a normal compression is not already
//       small enough for every target
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/util/img/image.h"
#include "app/util/img/testimages.h"

namespace {

namespace ti = quorv::img::testimages;
using quorv::img::Image;

// A small deterministic generator (splitmix64), the same on every machine and library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  double Uniform() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
  double Range(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
  int Int(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<uint64_t>(hi - lo + 1)); }

 private:
  uint64_t s_;
};

uint8_t Clamp(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// A photograph stand-in: soft colour waves, finer texture, discs with sharp edges, and grain. The
// texture and the grain matter: without them every encoder finds the picture too easy.
Image Photo(int w, int h, uint64_t seed, double grain) {
  Rng r(seed);
  // sin(a x + b y + p) = sin(a x + p) cos(b y) + cos(a x + p) sin(b y): one table per axis keeps
  // a 12-megapixel picture to a fraction of a second.
  struct Wave {
    std::vector<double> sx, cx, sy, cy;
    double amp;
  };
  std::array<std::vector<Wave>, 3> waves;
  for (auto& ch : waves) {
    for (int i = 0; i < 5; ++i) {
      const bool fine = i >= 3;
      const double a = fine ? r.Range(40, 160) : r.Range(1, 9), b = fine ? r.Range(40, 160) : r.Range(1, 9);
      const double phase = r.Range(0, 6.3);
      Wave wv;
      wv.amp = fine ? r.Range(4, 12) : r.Range(20, 60);
      for (int x = 0; x < w; ++x) {
        wv.sx.push_back(std::sin(a * x / w + phase));
        wv.cx.push_back(std::cos(a * x / w + phase));
      }
      for (int y = 0; y < h; ++y) {
        wv.sy.push_back(std::sin(b * y / h));
        wv.cy.push_back(std::cos(b * y / h));
      }
      ch.push_back(std::move(wv));
    }
  }
  struct Disc {
    double cx, cy, rad;
    ti::RGB c;
  };
  std::vector<Disc> discs;
  for (int i = r.Int(4, 9); i > 0; --i) {
    discs.push_back({r.Range(0, 1), r.Range(0, 1), r.Range(0.03, 0.2),
                     {static_cast<uint8_t>(r.Int(0, 255)), static_cast<uint8_t>(r.Int(0, 255)),
                      static_cast<uint8_t>(r.Int(0, 255))}});
  }
  const double base[3] = {r.Range(60, 190), r.Range(60, 190), r.Range(60, 190)};
  Rng noise(seed ^ 0x5bd1e995ull);
  const double aspect = static_cast<double>(w) / h;
  return ti::Fill(w, h, 3, [&](int x, int y) {
    const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
    double v[3];
    for (int c = 0; c < 3; ++c) {
      v[c] = base[c];
      for (const auto& wv : waves[c]) v[c] += wv.amp * (wv.sx[x] * wv.cy[y] + wv.cx[x] * wv.sy[y]);
    }
    for (const auto& d : discs) {
      const double dx = (fx - d.cx) * aspect, dy = fy - d.cy;
      if (dx * dx + dy * dy < d.rad * d.rad) {
        for (int c = 0; c < 3; ++c) v[c] = 0.35 * v[c] + 0.65 * d.c[c];
      }
    }
    const double n = grain * (static_cast<double>(noise.Next() >> 56) - 127.5) / 127.5;
    return ti::RGB{Clamp(v[0] + n), Clamp(v[1] + n * 0.9), Clamp(v[2] + n * 1.1)};
  });
}

// Palette picture: the photo reduced to a 6x7x6 colour cube (a 252-entry palette) with ordered
// dithering, as a GIF or a palette PNG holds it.
struct Indexed {
  Image idx;  // one channel: palette indices
  std::vector<ti::RGB> palette;
};
Indexed ToPalette(const Image& im) {
  static constexpr int kR = 6, kG = 7, kB = 6;
  static constexpr int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  Indexed out;
  for (int r = 0; r < kR; ++r) {
    for (int g = 0; g < kG; ++g) {
      for (int b = 0; b < kB; ++b) {
        out.palette.push_back({static_cast<uint8_t>(r * 255 / (kR - 1)), static_cast<uint8_t>(g * 255 / (kG - 1)),
                               static_cast<uint8_t>(b * 255 / (kB - 1))});
      }
    }
  }
  out.idx.width = im.width, out.idx.height = im.height, out.idx.channels = 1;
  out.idx.pix.resize(static_cast<size_t>(im.width) * im.height);
  for (int y = 0; y < im.height; ++y) {
    for (int x = 0; x < im.width; ++x) {
      const uint8_t* p = &im.pix[(static_cast<size_t>(y) * im.width + x) * 3];
      const double t = (kBayer[y & 3][x & 3] + 0.5) / 16.0;
      auto q = [t](uint8_t v, int levels) { return std::min(levels - 1, static_cast<int>(v * (levels - 1) / 255.0 + t)); };
      out.idx.pix[static_cast<size_t>(y) * im.width + x] =
          static_cast<uint8_t>((q(p[0], kR) * kG + q(p[1], kG)) * kB + q(p[2], kB));
    }
  }
  return out;
}

std::string PalettePNG(const Indexed& p) { return ti::PNG(p.idx, {.palette = p.palette}); }

std::string GIF(const Indexed& p) {
  ti::GIFFrame f = ti::Frame(0, 0, p.idx.width, p.idx.height, 0);
  f.index = p.idx.pix;
  return ti::GIF(p.idx.width, p.idx.height, p.palette, {f});
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) {
    std::fprintf(stderr, "bench_data: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

void MkDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "bench_data: cannot make %s\n", dir.c_str());
    std::exit(1);
  }
}

int Tree(const std::string& dir, int folders, int perFolder) {
  static const char* kImage[] = {".jpg", ".png", ".gif", ".jpeg", ".JPG", ".PNG"};
  static const char* kOther[] = {".txt", ".json", ".webp", ".tif"};
  MkDir(dir);
  int images = 0;
  for (int d = 0; d < folders; ++d) {
    const std::string sub = fmt::format("{}/d{:04}", dir, d);
    MkDir(sub);
    for (int i = 0; i < perFolder; ++i) {
      const int k = d * perFolder + i;
      const bool image = k % 10 != 9;
      images += image;
      const char* ext = image ? kImage[k % 6] : kOther[(k / 10) % 4];
      Write(fmt::format("{}/f{:05}{}", sub, i, ext), "");
    }
  }
  std::printf("%d files, %d with image extensions\n", folders * perFolder, images);
  return 0;
}

int Photos(const std::string& dir, int count, int w, int h, uint64_t seed) {
  MkDir(dir);
  for (int i = 0; i < count; ++i) {
    Write(fmt::format("{}/photo{:03}.jpg", dir, i), ti::JPEG(Photo(w, h, seed * 1000 + i, 10), 90));
  }
  return 0;
}

int Mixed(const std::string& dir, int jpegs, int pngs, int gifs, uint64_t seed) {
  MkDir(dir);
  Rng r(seed);
  for (int i = 0; i < jpegs; ++i) {
    const int w = r.Int(640, 1280), h = w * r.Int(60, 80) / 100;
    Write(fmt::format("{}/jpg{:03}.jpg", dir, i), ti::JPEG(Photo(w, h, r.Next(), 8), 92));
  }
  for (int i = 0; i < pngs; ++i) {
    const int w = r.Int(200, 400), h = w * r.Int(60, 80) / 100;
    Write(fmt::format("{}/png{:03}.png", dir, i), ti::PNG(Photo(w, h, r.Next(), 6)));
  }
  for (int i = 0; i < gifs; ++i) {
    const int w = r.Int(240, 480), h = w * r.Int(60, 80) / 100;
    Write(fmt::format("{}/gif{:03}.gif", dir, i), GIF(ToPalette(Photo(w, h, r.Next(), 6))));
  }
  return 0;
}

int Search(const std::string& dir, int jpegs, int pngs, uint64_t seed) {
  MkDir(dir);
  Rng r(seed);
  for (int i = 0; i < jpegs; ++i) {
    const int w = r.Int(400, 800), h = w * r.Int(60, 80) / 100;
    Write(fmt::format("{}/photo{:03}.jpg", dir, i), ti::JPEG(Photo(w, h, r.Next(), r.Range(4, 16)), 72));
  }
  for (int i = 0; i < pngs; ++i) {
    const int w = r.Int(200, 400), h = w * r.Int(60, 80) / 100;
    Write(fmt::format("{}/image{:03}.png", dir, i), PalettePNG(ToPalette(Photo(w, h, r.Next(), r.Range(2, 10)))));
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_data tree <dir> <folders> <files per folder>\n"
               "       bench_data photos <dir> <count> <width> <height> <seed>\n"
               "       bench_data mixed <dir> <jpegs> <pngs> <gifs> <seed>\n"
               "       bench_data search <dir> <jpegs> <pngs> <seed>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string cmd = argv[1], dir = argv[2];
  auto num = [&](int i) { return std::strtoll(argv[i], nullptr, 10); };
  if (cmd == "tree" && argc == 5) return Tree(dir, static_cast<int>(num(3)), static_cast<int>(num(4)));
  if (cmd == "photos" && argc == 7) {
    return Photos(dir, static_cast<int>(num(3)), static_cast<int>(num(4)), static_cast<int>(num(5)), num(6));
  }
  if (cmd == "mixed" && argc == 7) {
    return Mixed(dir, static_cast<int>(num(3)), static_cast<int>(num(4)), static_cast<int>(num(5)), num(6));
  }
  if (cmd == "search" && argc == 6) return Search(dir, static_cast<int>(num(3)), static_cast<int>(num(4)), num(5));
  return Usage();
}
