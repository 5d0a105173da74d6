// Writes the generated seed corpus for the metadata fuzz targets: small real JPEGs (baseline and
// progressive), EXIF blocks in both byte orders with a thumbnail and sub-IFDs, XMP, fill bytes, cut
// streams, and bare TIFF and raw EXIF blocks.
//
//   seedgen <dir>   makes <dir>/jpg_chunk, <dir>/strip and <dir>/exif
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exif/testing_jpeg.h"
#include "tiff/testing_builder.h"

namespace fs = std::filesystem;
using namespace quorv;
using exif::testing::InsertAfterSOI;
using exif::testing::MakeJpeg;
using tiff::ByteOrder;
using tiff::testing::CameraExif;
using tiff::testing::ExifPayload;
using tiff::testing::Segment;

// Writes every seed file and returns 0; exits with 2 when the output directory is not the only
// argument.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seedgen <dir>\n");
    return 2;
  }
  // The 8×8 thumbnail at quality 30 stays small; it is embedded in both the little- and big-endian
  // camera EXIF blocks below.
  std::string thumb = MakeJpeg(8, 8, false, 30);
  std::string base = MakeJpeg(16, 16, false, 50);
  std::string prog = MakeJpeg(16, 16, true, 50);
  auto le = CameraExif(ByteOrder::LittleEndian, thumb);
  auto be = CameraExif(ByteOrder::BigEndian, thumb);
  // The explicit lengths keep the bytes after the embedded NUL, which the plain C-string
  // constructor would drop.
  std::string xmp = Segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41));
  std::string xmpExt = Segment(0xE1, std::string("http://ns.adobe.com/xmp/extension/\0", 35) + std::string(40, 'x'));
  std::string exifLE = Segment(0xE1, ExifPayload(le.block));
  std::string exifBE = Segment(0xE1, ExifPayload(be.block));
  // The fill seed puts two 0xFF fill bytes just before the first quantization-table marker (FF DB)
  // of the baseline picture.
  size_t dqt = base.find("\xFF\xDB");

  // The last two seeds are cut streams: the first 60 bytes of an EXIF JPEG, and half of the
  // progressive one.
  std::vector<std::pair<std::string, std::string>> jpegs = {
      {"baseline.jpg", base},
      {"progressive.jpg", prog},
      {"exif_le_xmp.jpg", InsertAfterSOI(base, exifLE + xmp + xmpExt)},
      {"xmp_exif_be.jpg", InsertAfterSOI(prog, xmp + exifBE)},
      {"two_exif.jpg", InsertAfterSOI(base, exifBE + exifLE)},
      {"fill.jpg", base.substr(0, dqt) + "\xFF\xFF" + base.substr(dqt)},
      {"cut_app1.jpg", InsertAfterSOI(base, exifLE).substr(0, 60)},
      {"cut_scan.jpg", prog.substr(0, prog.size() / 2)},
  };
  // Bare TIFF and raw EXIF blocks are not JPEGs, so only the exif target gets them.
  std::vector<std::pair<std::string, std::string>> blocks = {
      {"tiff_le.tif", le.block},
      {"tiff_be.tif", be.block},
      {"raw_exif.bin", ExifPayload(le.block)},
  };

  fs::path dir = argv[1];
  // Creates the target directory on each call; the binary stream writes the bytes unchanged.
  auto put = [&](const std::string& target, const std::string& name, const std::string& bytes) {
    fs::create_directories(dir / target);
    std::ofstream(dir / target / name, std::ios::binary) << bytes;
  };
  // Every JPEG seed goes to all three targets.
  for (auto target : {"jpg_chunk", "strip", "exif"}) {
    for (const auto& [name, bytes] : jpegs) put(target, name, bytes);
  }
  for (const auto& [name, bytes] : blocks) put("exif", name, bytes);
  return 0;
}
