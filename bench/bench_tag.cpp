// Makes the photos of the thumbnail figure look as phones and cameras write them: every JPEG of
// <src> is copied to <dst> with an EXIF block (Orientation 1 to 8 in turn, no embedded thumbnail)
// and a Display P3 ICC profile put in right after SOI. The compressed pixels are not touched, so
// the copies cost the same to decode as the originals and differ only in the orientation and
// colour work a thumbnail of them needs.
//
//   bench_tag <src dir> <dst dir>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/util/img/testprofiles.h"
#include "tiff/testing_builder.h"

namespace {

namespace fs = std::filesystem;
namespace tt = quorv::tiff::testing;

std::string ExifSegment(int orientation) {
  tt::Builder b(quorv::tiff::ByteOrder::BigEndian);
  b.AddIFD({b.Ascii(0x010F, "BenchCam"), b.Ascii(0x0110, "Phone 12"),
            b.Short(0x0112, {static_cast<uint32_t>(orientation)}), b.Rational(0x011A, 72, 1), b.Rational(0x011B, 72, 1),
            b.Short(0x0128, {2})});
  return tt::Segment(0xE1, tt::ExifPayload(b.bytes()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_tag <src dir> <dst dir>\n");
    return 2;
  }
  const fs::path src = argv[1], dst = argv[2];
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(src)) {
    if (e.path().extension() == ".jpg") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  fs::create_directories(dst);
  const std::string icc = quorv::img::testprofiles::IccSegment(quorv::img::testprofiles::DisplayP3());
  int i = 0;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string jpeg((std::istreambuf_iterator<char>(in)), {});
    if (jpeg.size() < 2 || jpeg.compare(0, 2, "\xff\xd8") != 0) {
      std::fprintf(stderr, "bench_tag: %s is not a JPEG\n", f.c_str());
      return 1;
    }
    std::ofstream out(dst / f.filename(), std::ios::binary | std::ios::trunc);
    out << jpeg.substr(0, 2) << ExifSegment(i++ % 8 + 1) << icc << jpeg.substr(2);
    if (!out) {
      std::fprintf(stderr, "bench_tag: cannot write into %s\n", dst.c_str());
      return 1;
    }
  }
  std::printf("%d photos tagged\n", i);
  return 0;
}
