// Grids and overlays whose tiles stand outside their canvas are refused before libheif decodes
// them; well-formed ones decode. The AVIF files are assembled here around one 8×8 AV1 tile.
#include "app/util/img/heif_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/util/img/decode.h"
#include "app/util/img/fake_tool_testutil.h"
#include "app/util/img/format.h"
#include "app/util/img/testimages.h"

namespace quorv::img {
namespace {

using ::testing::HasSubstr;

std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }
std::string box(const std::string& type, const std::string& payload) {
  return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}
std::string fullBox(const std::string& type, uint32_t versionFlags, const std::string& payload) {
  return box(type, be32(versionFlags) + payload);
}
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// One 8×8 AV1 key frame of the colour 40 80 c0 (avifenc) and its configuration record.
const std::string kTile = unhex("12000a083808bf61010d0690321016400618618400007927a571ce13f50c");
const std::string kAv1C = unhex("81200000");

// An AVIF whose primary item is a derived image of `type` ("iovl" or "grid") with `tiles` copies
// of the tile, a canvas of w × h (ispe) and `description` as the derived item's data.
std::string DerivedAvif(const std::string& type, int tiles, int w, int h, const std::string& description,
                        int tileSide = 8) {
  const uint32_t derived = static_cast<uint32_t>(tiles) + 1;
  auto meta = [&](uint32_t mdatData) {
    std::string infe, iloc, ipma, dimg;
    for (uint32_t id = 1; id <= static_cast<uint32_t>(tiles); ++id) {
      infe += fullBox("infe", 0x02000001, be16(id) + be16(0) + "av01" + std::string(1, '\0'));
      iloc += be16(id) + be16(0) + be16(1) + be32(mdatData) + be32(static_cast<uint32_t>(kTile.size()));
      ipma += be16(id) + std::string{3, '\x01', '\x82', '\x03'};
      dimg += be16(id);
    }
    infe += fullBox("infe", 0x02000000, be16(derived) + be16(0) + type + std::string(1, '\0'));
    iloc += be16(derived) + be16(0) + be16(1) + be32(mdatData + static_cast<uint32_t>(kTile.size())) +
            be32(static_cast<uint32_t>(description.size()));
    ipma += be16(derived) + std::string{1, '\x04'};
    const std::string ipco = box("ispe", be32(0) + be32(static_cast<uint32_t>(tileSide)) + be32(static_cast<uint32_t>(tileSide))) + box("av1C", kAv1C) +
                             box("pixi", be32(0) + std::string("\x03\x08\x08\x08", 4)) +
                             box("ispe", be32(0) + be32(static_cast<uint32_t>(w)) + be32(static_cast<uint32_t>(h)));
    return fullBox(
        "meta", 0,
        fullBox("hdlr", 0, be32(0) + "pict" + std::string(13, '\0')) + fullBox("pitm", 0, be16(derived)) +
            fullBox("iloc", 0, std::string("\x44\x00", 2) + be16(derived) + iloc) +
            fullBox("iinf", 0, be16(derived) + infe) +
            fullBox("iref", 0, box("dimg", be16(derived) + be16(static_cast<uint32_t>(tiles)) + dimg)) +
            box("iprp", box("ipco", ipco) + fullBox("ipma", 0, be32(derived) + ipma)));
  };
  const std::string ftyp = box("ftyp", "avif" + be32(0) + "avifmif1miaf");
  const uint32_t before = static_cast<uint32_t>(ftyp.size() + meta(0).size() + 8);
  return ftyp + meta(before) + box("mdat", kTile + description);
}

// An overlay of canvas w × h with the tiles at these offsets (16-bit fields) on an opaque white fill.
std::string Overlay(int w, int h, const std::vector<std::pair<int, int>>& at, int ispeW = 0, int ispeH = 0,
                    int tileSide = 8) {
  std::string d = std::string(2, '\0') + be16(0xffff) + be16(0xffff) + be16(0xffff) + be16(0xffff) + be16(w) + be16(h);
  for (auto [x, y] : at) d += be16(static_cast<uint16_t>(x)) + be16(static_cast<uint16_t>(y));
  return DerivedAvif("iovl", static_cast<int>(at.size()), ispeW ? ispeW : w, ispeH ? ispeH : h, d, tileSide);
}

// The same with 32-bit fields (flags bit 0).
std::string Overlay32(int w, int h, const std::vector<std::pair<int64_t, int64_t>>& at) {
  std::string d = std::string("\0\x01", 2) + be16(0xffff) + be16(0xffff) + be16(0xffff) + be16(0xffff) + be32(w) + be32(h);
  for (auto [x, y] : at) d += be32(static_cast<uint32_t>(x)) + be32(static_cast<uint32_t>(y));
  return DerivedAvif("iovl", static_cast<int>(at.size()), w, h, d);
}

// The overlay with its tile's item type changed.
std::string WithTileType(std::string file, const std::string& type) {
  const size_t at = file.find("av01");
  return file.replace(at, 4, type);
}

std::string Grid(int rows, int columns, int w, int h) {
  const std::string d = std::string(2, '\0') + std::string(1, static_cast<char>(rows - 1)) +
                        std::string(1, static_cast<char>(columns - 1)) + be16(w) + be16(h);
  return DerivedAvif("grid", rows * columns, w, h, d);
}

TEST(HeifLayoutTest, TilesOutsideTheCanvasAreRefusedBeforeDecoding) {
  struct Case {
    const char* name;
    std::string file;
    const char* error;  // empty: decodes to w × h, with this red at its first pixel
    int w = 0, h = 0, red = 0;
  };
  constexpr int kFill = 0xff, kTileRed = 0x40;
  const std::vector<Case> cases = {
      {"overlay, tile inside", Overlay(16, 16, {{4, 4}}), "", 16, 16, kFill},
      {"overlay, two tiles side by side", Overlay(16, 8, {{0, 0}, {8, 0}}), "", 16, 8, kTileRed},
      {"overlay, tile past the right edge", Overlay(16, 16, {{12, 0}}), "overlay places a tile outside its canvas"},
      {"overlay, tile past the bottom edge", Overlay(16, 16, {{0, 9}}), "overlay places a tile outside its canvas"},
      {"overlay, tile left of the canvas", Overlay(16, 16, {{-4, 0}}), "overlay places a tile outside its canvas"},
      {"overlay, tile far away", Overlay(16, 16, {{30000, 30000}}), "overlay places a tile outside its canvas"},
      {"overlay of 32-bit fields, tile inside", Overlay32(16, 16, {{4, 4}}), "", 16, 16, kFill},
      {"overlay of 32-bit fields, tile at 2^31-1", Overlay32(16, 16, {{0x7fffffff, 0}}), "overlay places a tile outside"},
      {"overlay canvas smaller than its tile", Overlay(4, 4, {{0, 0}}), "overlay places a tile outside its canvas"},
      {"overlay of an item that is no image", WithTileType(Overlay(16, 16, {{4, 4}}), "Exif"),
       "derived image is made of an item that is no image"},
      {"overlay larger than it declares", Overlay(16384, 16384, {{0, 0}}, 16, 16), "16384x16384 pixels declares 16x16"},
      {"overlay past the decoders' limit", Overlay32(30000, 30000, {{0, 0}}), "heif: a 30000x30000 image is too large"},
      {"grid 1x2 of 16x8", Grid(1, 2, 16, 8), "", 16, 8, kTileRed},
      {"grid 1x2 cropped to 12x8", Grid(1, 2, 12, 8), "", 12, 8, kTileRed},
      {"grid 1x2 with a canvas wider than its tiles", Grid(1, 2, 24, 8), "grid's tiles do not match its canvas"},
      {"grid 2x1 whose second row lies below the canvas", Grid(2, 1, 8, 8), "grid's tiles do not match its canvas"},
  };
  quorv::testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(DetectBytesFormat(c.file), "avif");
    // From memory and from a file: the thumbnail, the rendering and the conversions read files.
    const std::string path = dir.Join("t.avif");
    testimages::WriteFile(path, c.file);
    for (const Result<Image>& im : {DecodeBytes(c.file), openImage(path)}) {
      if (*c.error == '\0') {
        ASSERT_TRUE(im) << im.error().Text();
        EXPECT_EQ(im->width, c.w);
        EXPECT_EQ(im->height, c.h);
        EXPECT_NEAR(im->pix[0], c.red, 6);
      } else {
        if (im) {
          ADD_FAILURE() << im->width << "x" << im->height << " decoded";
        } else {
          EXPECT_THAT(im.error().Text(), HasSubstr(c.error));
        }
      }
    }
    EXPECT_EQ(static_cast<bool>(readDecodeConfig(path)), *c.error == '\0');
  }
}

// A file cut inside its meta box is left to libheif to refuse; one cut after it lacks the overlay's
// description, which is refused. Nothing is read out of bounds on the way (AddressSanitizer).
TEST(HeifLayoutTest, CutFilesAreLeftToLibheifOrRefusedAsCutShort) {
  const std::string file = Overlay(16, 16, {{4, 4}});
  const size_t metaEnd = file.find("mdat") - 4;
  for (size_t n = 0; n < file.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string cut = file.substr(0, n);
    const ReadAt read = [&](uint64_t offset, uint64_t len, std::string* out) {
      if (offset > cut.size() || len > cut.size() - offset) return false;
      out->assign(cut.substr(offset, len));
      return true;
    };
    const Error e = CheckDerivedImages(read, cut.size());
    if (n < metaEnd) {
      EXPECT_FALSE(e) << e.Text();
    } else {
      EXPECT_EQ(e.Text(), "heif: the description of a derived image is cut short");
    }
  }
}

}  // namespace
}  // namespace quorv::img
