// Tests of the PNG chunk walk on files made here (by our encoder with chunks spliced in, and by
// ImageMagick), and of the encoder by decoding its output back with libspng.
#include "app/util/img/png.h"

#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <tuple>

#include "app/util/fileio.h"
#include "app/util/img/decode.h"

namespace quorv::img {
namespace {

uint32_t Crc32(std::string_view b) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char x : b) {
    c ^= x;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

std::string BE32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A well-formed chunk with a correct CRC.
std::string Chunk(std::string_view type, std::string_view data) {
  std::string td = std::string(type) + std::string(data);
  return BE32(static_cast<uint32_t>(data.size())) + td + BE32(Crc32(td));
}

Image Pixels(int w, int h, int channels) {
  Image im;
  im.width = w;
  im.height = h;
  im.channels = channels;
  im.pix.resize(im.Stride() * h);
  for (size_t i = 0; i < im.pix.size(); ++i) im.pix[i] = static_cast<uint8_t>(i * 37 + 11);
  return im;
}

// Signature, IHDR, IDAT, IEND from our own encoder.
std::string MinimalPNG() {
  auto png = PNGImageToBytes(Pixels(3, 2, 3));
  EXPECT_TRUE(png.has_value());
  return png.value_or("");
}

// The PNG with extra bytes spliced in right after IHDR (signature 8 + IHDR chunk 25).
std::string AfterIHDR(const std::string& png, const std::string& extra) { return png.substr(0, 33) + extra + png.substr(33); }

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

// Decodes with libspng as the file's own format (no conversion); also proves that the bytes are a
// valid PNG for an independent decoder.
bool Decode(const std::string& png, spng_ihdr& ihdr, std::vector<uint8_t>& pix) {
  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(0));
  if (spng_set_png_buffer(ctx.get(), png.data(), png.size())) return false;
  if (spng_get_ihdr(ctx.get(), &ihdr)) return false;
  size_t n = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &n)) return false;
  pix.resize(n);
  return spng_decode_image(ctx.get(), pix.data(), n, SPNG_FMT_PNG, 0) == 0;
}

TEST(ParsePNGChunk, ViewsAndLengthCheck) {
  std::string buf = Chunk("tEXt", "hello") + "rest";
  auto c = ParsePNGChunk(buf);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Length(), 5u);
  EXPECT_EQ(c->TypeName(), "tEXt");
  EXPECT_EQ(c->data, "hello");
  EXPECT_EQ(c->dataLength, BE32(5));
  EXPECT_EQ(c->crc, BE32(Crc32("tEXthello")));
  EXPECT_EQ(c->data.data(), buf.data() + 8);  // a view into the buffer, not a copy
  EXPECT_FALSE(c->dirty);

  auto empty = ParsePNGChunk(Chunk("IEND", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Length(), 0u);

  const std::string tooShort[] = {
      "",
      "\x00\x00",
      std::string("\x00\x00\x00\x00IEND\x00\x00\x00", 11),  // one CRC byte missing
      Chunk("tEXt", "hello").substr(0, 16),
      BE32(0xFFFFFFFFu) + "IDAT" + std::string(8, 'x'),  // 12 + L would overflow 32 bits
  };
  for (const auto& b : tooShort) {
    auto r = ParsePNGChunk(b);
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(b);
    EXPECT_EQ(r.error().Text(), "LEN ERROR");
  }
}

TEST(PNGExistColorProfile, ChunkWalkCases) {
  const std::string png = MinimalPNG();
  ASSERT_EQ(png.substr(12, 4), "IHDR");
  const std::string gama = Chunk("gAMA", BE32(45455));
  const std::string srgb = Chunk("sRGB", std::string(1, '\0'));
  const std::string iccp = Chunk("iCCP", std::string("icc\0\0", 5) + "compressed-profile-bytes");
  const std::string chrm = Chunk("cHRM", std::string(32, '\1'));
  const struct {
    const char* name;
    std::string bytes;
    bool want;
  } cases[] = {
      {"minimal", png, false},
      {"gAMA", AfterIHDR(png, gama), true},
      {"sRGB", AfterIHDR(png, srgb), true},
      {"iCCP", AfterIHDR(png, iccp), true},
      {"only cHRM", AfterIHDR(png, chrm), false},
      {"letter case differs", AfterIHDR(png, Chunk("srgb", "x") + Chunk("SRGB", "x") + Chunk("GAMA", "xxxx")), false},
      {"empty chunk then gAMA", AfterIHDR(png, Chunk("zzZz", "") + gama), true},
      // A length that runs past the end hides the colour chunk behind it.
      {"truncated chunk", AfterIHDR(png, BE32(1000) + "tEXt" + "abc" + gama), false},
      {"sRGB after IEND", png + srgb, true},
      {"a few bytes after IEND", png + "\x01\x02\x03", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PNGExistColorProfile(c.bytes), c.want) << c.name;

  // Spliced files must still be valid PNGs, or the cases above would prove little.
  spng_ihdr ihdr;
  std::vector<uint8_t> pix;
  EXPECT_TRUE(Decode(AfterIHDR(png, gama), ihdr, pix));
  EXPECT_TRUE(Decode(AfterIHDR(png, chrm), ihdr, pix));

  // Short buffers never parse anything (and must not read past their end).
  for (size_t n = 0; n <= 11; ++n) {
    std::string head = AfterIHDR(png, gama).substr(0, n);
    EXPECT_FALSE(PNGExistColorProfile(head)) << n;
  }
  // The walk starts at 8 whatever the signature says.
  EXPECT_TRUE(PNGExistColorProfile("NOTAPNG!" + gama));
}

TEST(PNGExistColorProfile, FilesWrittenByImageMagick) {
  char tmpl[] = "/tmp/quorv-png-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // ImageMagick writes gAMA and cHRM by default; excluding the rest leaves cHRM alone.
  const std::string withGama = dir + "/gama.png", onlyChrm = dir + "/chrm.png";
  ASSERT_EQ(std::system(("convert -size 4x4 xc:red " + withGama).c_str()), 0);
  ASSERT_EQ(std::system(("convert -size 4x4 xc:red -define png:exclude-chunk=gAMA,sRGB,iCCP,bKGD,tIME,tEXt,zTXt " +
                         onlyChrm).c_str()),
            0);
  auto a = util::ReadFile(withGama);
  auto b = util::ReadFile(onlyChrm);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->find("cHRM"), std::string::npos);
  EXPECT_NE(b->find("cHRM"), std::string::npos);
  EXPECT_TRUE(PNGExistColorProfile(*a));
  EXPECT_FALSE(PNGExistColorProfile(*b));
  std::system(("rm -rf " + dir).c_str());
}

TEST(PNGImageToBytes, RoundTripsEveryChannelLayout) {
  const struct {
    int channels;
    uint8_t colorType;
  } cases[] = {
      {1, SPNG_COLOR_TYPE_GRAYSCALE},
      {2, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA},
      {3, SPNG_COLOR_TYPE_TRUECOLOR},
      {4, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA},
  };
  for (const auto& c : cases) {
    for (auto [w, h, speed] : {std::tuple{1, 1, PNGSpeed::kSmall}, std::tuple{5, 3, PNGSpeed::kSmall},
                               std::tuple{5, 3, PNGSpeed::kFast}}) {
      Image im = Pixels(w, h, c.channels);
      auto png = PNGImageToBytes(im, speed);
      ASSERT_TRUE(png.has_value()) << png.error().Text();
      EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
      spng_ihdr ihdr;
      std::vector<uint8_t> pix;
      ASSERT_TRUE(Decode(*png, ihdr, pix)) << c.channels;
      EXPECT_EQ(ihdr.width, static_cast<uint32_t>(w));
      EXPECT_EQ(ihdr.height, static_cast<uint32_t>(h));
      EXPECT_EQ(ihdr.bit_depth, 8);
      EXPECT_EQ(ihdr.color_type, c.colorType);
      EXPECT_EQ(pix, im.pix) << c.channels << " channels " << w << "x" << h;
      EXPECT_FALSE(PNGExistColorProfile(*png));
    }
  }
}

TEST(PNGImageToBytes, RejectsImagesItCannotEncode) {
  Image noChannels = Pixels(2, 2, 3);
  noChannels.channels = 5;
  Image shortPix = Pixels(2, 2, 3);
  shortPix.pix.pop_back();
  Image empty;
  empty.channels = 3;
  for (const Image& im : {noChannels, shortPix, empty}) {
    auto r = PNGImageToBytes(im);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().Text().empty());
  }
}

// Chunk types in file order, walked the way a decoder does.
std::vector<std::string> Types(const std::string& png) {
  std::vector<std::string> types;
  for (size_t pos = 8; pos < png.size();) {
    auto c = ParsePNGChunk(std::string_view(png).substr(pos));
    if (!c) return {"<broken>"};
    types.push_back(c->TypeName());
    pos += c->Length() + 12;
  }
  return types;
}

TEST(PNGPutBackChunks, KeptChunksGoBehindIHDROnceAndOthersStay) {
  const std::string png = MinimalPNG();
  const std::string iccp = Chunk("iCCP", std::string("icc\0\0", 5) + "profile");
  const std::string srgb = Chunk("sRGB", std::string(1, '\0'));
  const std::string text = Chunk("tEXt", std::string("Author\0Ann", 10));
  const std::string exif = Chunk("eXIf", "MM\0*\0\0\0\x08");
  const std::string time = Chunk("tIME", std::string(7, '\1'));
  // The original: colour and text before the image data, time stamp and eXIf behind it.
  std::string original = AfterIHDR(png, iccp + text + time);
  original.insert(original.size() - 12, exif);
  ASSERT_EQ(Types(original), (std::vector<std::string>{"IHDR", "iCCP", "tEXt", "tIME", "IDAT", "eXIf", "IEND"}));

  const struct {
    const char* name;
    std::string result;
    std::vector<std::string> want;
  } cases[] = {
      {"re-compressor dropped everything", png, {"IHDR", "iCCP", "tEXt", "eXIf", "IDAT", "IEND"}},
      // A quantiser that kept sRGB and the text must not end with two of them, nor with the sRGB
      // chunk beside the original's profile.
      {"tool kept some", AfterIHDR(png, srgb + text), {"IHDR", "iCCP", "tEXt", "eXIf", "IDAT", "IEND"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = PNGPutBackChunks(original, c.result);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    EXPECT_EQ(Types(*out), c.want);
    EXPECT_NE(out->find(iccp), std::string::npos);  // copied whole, CRC included
    spng_ihdr ihdr{};
    std::vector<uint8_t> pix;
    EXPECT_TRUE(Decode(*out, ihdr, pix));
  }

  // The HDR colour description (BT.2100 PQ) goes back as the other colour chunks do.
  const std::string cicp = Chunk("cICP", std::string("\x09\x10\x00\x01", 4));
  const std::string cll = Chunk("cLLI", std::string(8, '\1'));
  const std::string mdcv = Chunk("mDCV", std::string(24, '\2'));
  auto hdr = PNGPutBackChunks(AfterIHDR(png, cicp + mdcv + cll), png);
  ASSERT_TRUE(hdr.has_value());
  EXPECT_EQ(Types(*hdr), (std::vector<std::string>{"IHDR", "cICP", "mDCV", "cLLI", "IDAT", "IEND"}));

  // Nothing to keep: the result as it was, its own chunks included.
  const std::string withText = AfterIHDR(png, text);
  EXPECT_EQ(PNGPutBackChunks(png, withText).value_or(""), withText);
  // A result that is not a whole PNG is not patched blindly.
  EXPECT_FALSE(PNGPutBackChunks(original, png.substr(0, png.size() - 5)).has_value());
  EXPECT_FALSE(PNGPutBackChunks(original, "GIF89a").has_value());
}

std::string Hex(std::string_view b, size_t perLine) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i % perLine == 0) out += '\n';
    out += digits[static_cast<unsigned char>(b[i]) >> 4];
    out += digits[static_cast<unsigned char>(b[i]) & 15];
  }
  return out + '\n';
}

// EXIF as ImageMagick and exiv2 keep it in a PNG: "Raw profile type exif", in hexadecimal.
TEST(PNGRawProfileExif, ReadsTheTiffBlockOfTheTextForm) {
  const std::string tiff("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 26);
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"with the Exif header", "\nexif\n      32\n" + Hex(std::string("Exif\0\0", 6) + tiff, 36).substr(1), tiff},
      // The declared length is not what the digits hold (exiftool: "wrong size"): the digits count.
      {"length off", "\nexif\n    9999\n" + Hex(tiff, 10).substr(1), tiff},
      {"short lines, upper-case digits", "\nAPP1\n26\n4949\n2A00\n08000000" + Hex(tiff.substr(8), 4), tiff},
      {"not a TIFF block", "\nexif\n4\n" + Hex("abcd", 72).substr(1), ""},
      {"no length line", "\nexif", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PNGRawProfileExif(c.text), c.want) << c.name;
  }

  // The decoder's metadata has it when the PNG has no eXIf chunk.
  const std::string png = AfterIHDR(MinimalPNG(), Chunk("tEXt", std::string("Raw profile type exif\0", 22) + cases[0].text));
  ImageMeta meta;
  auto cfg = DecodeConfigBytes(png, &meta);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(meta.exif, tiff);
  // Behind the image data, where a header read does not go: an eXIf chunk, a raw profile in a
  // tEXt chunk or compressed in a zTXt one; read from memory and from a file.
  const std::string text = std::string("Raw profile type exif\0", 22) + cases[0].text;
  uLongf zlen = compressBound(text.size() - 22);
  std::string z(zlen, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(text.data() + 22),
                     text.size() - 22),
            Z_OK);
  z.resize(zlen);
  const std::string tiffMM("MM\0*\0\0\0\x08\0\0", 10);
  const struct {
    const char* name;
    std::string chunk;
    std::string want;
  } behind[] = {
      {"eXIf", Chunk("eXIf", tiffMM), tiffMM},
      {"tEXt", Chunk("tEXt", text), tiff},
      {"zTXt", Chunk("zTXt", std::string("Raw profile type exif\0\0", 23) + z), tiff},
  };
  for (const auto& b : behind) {
    std::string atEnd = MinimalPNG();
    atEnd.insert(atEnd.size() - 12, b.chunk);
    ImageMeta m;
    ASSERT_TRUE(DecodeConfigBytes(atEnd, &m).has_value()) << b.name;
    EXPECT_EQ(m.exif, b.want) << b.name;
    std::unique_ptr<FILE, int (*)(FILE*)> f(fmemopen(atEnd.data(), atEnd.size(), "rb"), &fclose);
    ImageMeta fm;
    ASSERT_TRUE(decodeConfigFile(f.get(), &fm).has_value()) << b.name;
    EXPECT_EQ(fm.exif, b.want) << b.name << " from a file";
  }

  // An eXIf chunk is the EXIF, whatever a text says.
  const std::string own("MM\0*\0\0\0\x08\0\0", 10);
  ImageMeta both;
  ASSERT_TRUE(DecodeConfigBytes(AfterIHDR(png, Chunk("eXIf", own)), &both).has_value());
  EXPECT_EQ(both.exif, own);
}

// A 1-bit grey picture whose tRNS names 255, beyond its depth: as libpng reads it (its low bit),
// white is transparent.
TEST(PNGDecode, TransparentColourBeyondTheBitDepthKeepsItsLowBits) {
  std::string raw;
  for (int y = 0; y < 2; ++y) raw += std::string("\0", 1) + static_cast<char>(0x50);  // 0101 0000: 8 pixels
  uLongf zlen = compressBound(raw.size());
  std::string z(zlen, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()), raw.size()),
            Z_OK);
  z.resize(zlen);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) +
                          Chunk("IHDR", BE32(8) + BE32(2) + std::string("\x01\x00\x00\x00\x00", 5)) +
                          Chunk("tRNS", std::string("\x00\xff", 2)) + Chunk("IDAT", z) + Chunk("IEND", "");
  auto im = DecodeBytes(png);
  ASSERT_TRUE(im.has_value()) << im.error().Text();
  ASSERT_EQ(im->channels, 2);
  // Pixels 1 and 3 are white and transparent; the black ones stay opaque.
  EXPECT_EQ(im->pix[0 * 2 + 1], 255);
  EXPECT_EQ(im->pix[1 * 2], 255);
  EXPECT_EQ(im->pix[1 * 2 + 1], 0);
  EXPECT_EQ(im->pix[3 * 2 + 1], 0);
  EXPECT_EQ(im->pix[4 * 2 + 1], 255);
}

}  // namespace
}  // namespace quorv::img
