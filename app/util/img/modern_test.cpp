// Tests of the AVIF, JPEG XL and JPEG conversions: the command lines through fake tools, and real
// conversions through the tools directory (the JPEG XL rebuild, metadata, refusals).
#include "app/util/img/modern.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/util/img/fake_tool_testutil.h"
#include "app/util/fileio.h"
#include "app/util/img/format.h"
#include "app/util/img/jxl_decode.h"
#include "app/util/img/keep.h"
#include "app/util/img/testimages.h"
#include "app/util/img/testprofiles.h"

namespace quorv::img {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::RunShell;
using testutil::Shell;
using ::testing::Not;
using Args = std::vector<std::string>;

// Starts gtest's capture of standard output, runs f and hands back what was printed, so the report
// avifenc writes there stays out of the test log. Each call opens and closes one capture, so calls
// must not nest.
template <class F>
std::string CapturedStdout(F&& f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------------------------
// Command lines through fake tools

class ModernCommandLineTest : public ::testing::Test {
 protected:
  // Joins the name under this test's own temporary directory, so the cases of one test share a
  // place that no other test touches.
  std::string Work(const std::string& name) const { return work.Join(name); }
  // Writes a 16x12 8-bit red-to-blue gradient with ImageMagick; it has no EXIF orientation, so the
  // functions hand it to the tool as it is.
  void MakePng(const std::string& path) {
    Shell s = RunShell("convert -size 16x12 gradient:red-blue -depth 8 " + path);
    ASSERT_EQ(s.status, 0) << s.out;
  }
  // The directory the functions run avifenc and cjxl from, as the checks on the call's working
  // directory and on the missing-tool message show; a fake exists there only after Install.
  testutil::FakeToolDir bin;
  testutil::TempDir work;
};

// The quantiser fills all four of --min, --max, --minalpha and --maxalpha. Empty EXIF and ICC
// paths give --ignore-exif and no --icc, while given ones become --exif and --icc. "--" ends
// avifenc's options, so a source path that starts with '-' is not read as an option. A JPEG gives
// cjxl --lossless_jpeg=1 and no -d; any other input gives -d 0 and its profile through -x
// icc_pathname.
TEST_F(ModernCommandLineTest, ArgumentVectors) {
  EXPECT_EQ(AvifencArgs(30, "/a/in.png", "/a/out", "", ""),
            (Args{"--speed", "6", "--depth", "8", "--min", "30", "--max", "30", "--minalpha", "30", "--maxalpha", "30",
                  "--ignore-xmp", "--ignore-exif", "--", "/a/in.png", "/a/out"}));
  EXPECT_EQ(AvifencArgs(12, "/a/in.png", "/a/out", "/a/out.exif", "/a/out.icc"),
            (Args{"--speed", "6", "--depth", "8", "--min", "12", "--max", "12", "--minalpha", "12", "--maxalpha", "12",
                  "--ignore-xmp", "--exif", "/a/out.exif", "--icc", "/a/out.icc", "--", "/a/in.png", "/a/out"}));
  EXPECT_EQ(CjxlArgs(true, "/a/in.jpg", "/a/out", ""), (Args{"--num_threads=1", "--lossless_jpeg=1", "/a/in.jpg", "/a/out"}));
  EXPECT_EQ(CjxlArgs(false, "/a/in.png", "/a/out", "/a/out.icc"),
            (Args{"--num_threads=1", "-d", "0", "-x", "icc_pathname=/a/out.icc", "/a/in.png", "/a/out"}));
}

// A failure reads as the status, a '|', then all of the tool's standard error. A killed cjxl keeps
// its "Compressed to" line in the text, because that line is forgiven only on a successful exit.
// Text from avifenc that is not forgiven fails the run even with exit 0, and then the error is
// that text alone, with no status.
TEST_F(ModernCommandLineTest, ToolsRunFromBinDirAndTheirTextsAreForgivenOnlyOnSuccess) {
  const std::string in = Work("in.png"), out = Work("out");
  MakePng(in);
  struct Case {
    std::string name;
    std::string tool;
    testutil::FakeTool fake;
    std::function<ToolResult()> run;
    std::string wantErr;  // "" for success
  };
  // Banner plus statistics on exit 0: the "Compressed to" line is forgiven and the expected error
  // is "".
  const std::string cjxlOk = "JPEG XL encoder v0.7.0\nCompressed to 279 bytes (0.727 bpp).\n";
  const std::vector<Case> cases{
      {"cjxl statistics on success", "cjxl", {.stderrText = cjxlOk}, [&] { return CompressJxl(in, out); }, ""},
      {"cjxl failure after its banner", "cjxl", {.stderrText = "JPEG XL encoder v0.7.0\nReading image data failed.\n", .exitCode = 1},
       [&] { return CompressJxl(in, out); }, "exit status 1|Reading image data failed.\n"},
      {"cjxl killed after its statistics", "cjxl", {.stderrText = cjxlOk, .killSignal = SIGKILL},
       [&] { return CompressJxl(in, out); }, "signal: killed|" + cjxlOk},
      {"avifenc report on standard output", "avifenc", {.stdoutText = "Encoded successfully.\nWrote AVIF: out\n"},
       [&] { return CompressAvif(in, out); }, ""},
      {"avifenc failure", "avifenc", {.stderrText = "Cannot determine input file format: in.png\n", .exitCode = 1},
       [&] { return CompressAvif(in, out); }, "exit status 1|Cannot determine input file format: in.png\n"},
      {"avifenc text on standard error with exit 0 is not forgiven", "avifenc", {.stderrText = "something odd\n"},
       [&] { return CompressAvif(in, out); }, "something odd\n"},
  };
  // The cases share in, out and the fake directory; Install replaces the previous case's fake of
  // the same name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bin.Install(c.tool, c.fake);
    ToolResult r;
    CapturedStdout([&] { r = c.run(); });
    EXPECT_EQ(r.err.Text(), c.wantErr);
    const auto call = bin.LastCall(c.tool);
    // The tool runs with the fake directory as its working directory.
    EXPECT_EQ(call.cwd, bin.path());
    // Guards the size() - 2 index below from wrapping around on a call with fewer arguments.
    ASSERT_GE(call.args.size(), 2u);
    // An upright sRGB PNG goes to the tool as it is.
    EXPECT_EQ(call.args[call.args.size() - 2], in);
    // The output path is always the last argument.
    EXPECT_EQ(call.args.back(), out);
  }
}

// cjxl 0.7's own words on real failures (GIF and PNG inputs of public test suites): the banner and
// the progress notes go, the failure lines stay without their source locations.
TEST(CjxlFailureTest, KeepsOnlyTheFailureLines) {
  // The banner, the sRGB hint and the codec line recur in several raw texts below, so each is
  // built once here.
  const std::string banner = "JPEG XL encoder v0.7.0 [AVX2,SSE4,SSSE3,Unknown]\n";
  const std::string hint = "./lib/extras/dec/color_hints.cc:54: No color_space/icc_pathname given, assuming sRGB\n";
  const std::string codecs = "./tools/cjxl_main.cc:641: JXL_FAILURE: Codecs failed to decode input.\nGetting pixel data.\n";
  // First case traced: the banner goes, "./lib/extras/dec/gif.cc:100: JXL_FAILURE: " is cut from
  // the GIF line, the cjxl_main line keeps only "Codecs failed to decode input.", and "Getting
  // pixel data." goes. A libpng line has no location and stays whole. In the third case the Read
  // and Encoding notes and the JXL_RETURN_IF_ERROR line go, while "./lib/jxl/encode.cc:1629: " is
  // cut even though no JXL_FAILURE follows it. A text with no '|' is left as it is.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"exit status 1|" + banner + "./lib/extras/dec/gif.cc:100: JXL_FAILURE: Failed to read GIF: Wrong record type detected\n" +
           codecs,
       "exit status 1|Failed to read GIF: Wrong record type detected\nCodecs failed to decode input.\n"},
      {"exit status 1|" + banner + "libpng error: IEND: out of place\n" + hint + codecs,
       "exit status 1|libpng error: IEND: out of place\nCodecs failed to decode input.\n"},
      {"exit status 1|" + banner + hint + "Read 75x50 image, 972 bytes, 65.4 MP/s\nEncoding [Modular, lossless, effort: 7], \n" +
           "./lib/jxl/enc_external_image.cc:225: JXL_FAILURE: Buffer size is too small: expected at least 11250 bytes\n" +
           "./lib/jxl/enc_external_image.cc:418: JXL_RETURN_IF_ERROR code=1: ConvertFromExternal( jxl::Span<const "
           "uint8_t>(buffer), xsize)\n./lib/jxl/encode.cc:1629: Invalid input buffer\nJxlEncoderAddImageFrame() failed.\n",
       "exit status 1|Buffer size is too small: expected at least 11250 bytes\nInvalid input buffer\n"
       "JxlEncoderAddImageFrame() failed.\n"},
      // Nothing but the banner: the text stays whole rather than empty.
      {"signal: killed|" + banner, "signal: killed|" + banner},
      {"exit status 1", "exit status 1"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(CjxlFailure(Error::New(raw)).Text(), want) << raw;
  // A success (empty Error) stays a success.
  EXPECT_FALSE(CjxlFailure(Error()));
}

// The error names the path the tool was looked for at, the fake directory joined with the tool's
// name, and has no '|' part because no tool ever ran.
TEST_F(ModernCommandLineTest, MissingToolsFailWithTheirPath) {
  const std::string in = Work("in.png"), out = Work("out");
  MakePng(in);
  // The fake directory holds no avifenc and no cjxl.
  for (const auto& [tool, run] : std::vector<std::pair<std::string, std::function<ToolResult()>>>{
           {"avifenc", [&] { return CompressAvif(in, out); }}, {"cjxl", [&] { return CompressJxl(in, out); }}}) {
    ToolResult r;
    CapturedStdout([&] { r = run(); });
    EXPECT_EQ(r.err.Text(), "fork/exec " + bin.path() + "/" + tool + ": no such file or directory");
  }
}

TEST_F(ModernCommandLineTest, ScratchFilesAreNamedAfterTheOutputAndGoAfterTheRun) {
  // A turned JPEG is handed over upright, as a PNG beside the output, with its EXIF in a file.
  const std::string in = Work("in.jpg"), out = Work("0123.out");
  // A 16x12 JPEG tagged orientation 6, so it has to be turned before avifenc sees it.
  Shell s = RunShell("convert -size 16x12 gradient:red-blue " + in + " && exiftool -q -overwrite_original -Orientation=6 -n " + in);
  ASSERT_EQ(s.status, 0) << s.out;
  // The fake copies its second-to-last argument, the hand-over source, to seen.png, so the picture
  // outlives the scratch file that CompressAvif deletes.
  bin.Install("avifenc", {.script = "n=$(($# - 1)); eval \"src=\\${$n}\"; cp \"$src\" " + testutil::ShellQuote(Work("seen.png"))});
  ToolResult r;
  CapturedStdout([&] { r = CompressAvif(in, out); });
  ASSERT_FALSE(r.err) << r.err.Text();
  const Args args = bin.LastCall("avifenc").args;
  // The source avifenc got is the upright PNG named out + ".in.png", not the JPEG.
  EXPECT_EQ(args[args.size() - 2], out + ".in.png");
  EXPECT_THAT(args, ::testing::Contains(out + ".exif"));
  auto dims = GetDimensions(Work("seen.png"));
  ASSERT_TRUE(dims) << dims.error().Text();
  // 12 wide and 16 high: the 16x12 original turned by orientation 6.
  EXPECT_EQ(*dims, (std::pair<int, int>{12, 16}));
  // No scratch file is left after the run, whichever of the three was written.
  for (const char* tail : {".in.png", ".exif", ".icc"}) EXPECT_FALSE(std::filesystem::exists(out + tail)) << tail;
}

TEST(IsLosslessWebpTest, LooksAtTheImageChunk) {
  // RIFF sizes are 32-bit little-endian: le32(5) gives the bytes 05 00 00 00.
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // The RIFF size also counts the four bytes of "WEBP" that come before the chunks.
  auto riff = [&](const std::string& chunks) { return "RIFF" + le32(uint32_t(chunks.size() + 4)) + "WEBP" + chunks; };
  // Odd-sized data gets a zero pad byte: chunk("ICCP", "abc") is 4 + 4 + 3 + 1 = 12 bytes, so the
  // parser must skip the pad to reach the next chunk.
  auto chunk = [&](const std::string& fourcc, const std::string& data) {
    return fourcc + le32(uint32_t(data.size())) + data + (data.size() % 2 ? std::string(1, '\0') : "");
  };
  EXPECT_TRUE(IsLosslessWebp(riff(chunk("VP8L", "xxxxx"))));
  EXPECT_FALSE(IsLosslessWebp(riff(chunk("VP8 ", "xxxxx"))));
  // Extended: VP8X, ICCP, ALPH before the image chunk (odd sizes padded).
  EXPECT_TRUE(IsLosslessWebp(riff(chunk("VP8X", std::string(10, '\0')) + chunk("ICCP", "abc") + chunk("VP8L", "x"))));
  EXPECT_FALSE(IsLosslessWebp(riff(chunk("VP8X", std::string(10, '\0')) + chunk("ALPH", "abc") + chunk("VP8 ", "x"))));
  EXPECT_FALSE(IsLosslessWebp("RIFF\0\0\0\0WEBPVP8"));
  // A PNG signature is no RIFF container and gives false.
  EXPECT_FALSE(IsLosslessWebp("\x89PNG\r\n\x1a\n"));
}

TEST(IsAnimatedWebpOrAvifTest, FindsAnimations) {
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto riff = [&](const std::string& chunks) { return "RIFF" + le32(uint32_t(chunks.size() + 4)) + "WEBP" + chunks; };
  auto chunk = [&](const std::string& fourcc, const std::string& data) {
    return fourcc + le32(uint32_t(data.size())) + data + (data.size() % 2 ? std::string(1, '\0') : "");
  };
  // The first VP8X data byte is the flag byte; 0x02 there is the animation flag, so this counts as
  // animated with no ANIM chunk.
  EXPECT_TRUE(IsAnimatedWebpOrAvif(riff(chunk("VP8X", std::string("\x02", 1) + std::string(9, '\0')))));
  // With all flags clear, an ANIM chunk alone is enough.
  EXPECT_TRUE(IsAnimatedWebpOrAvif(riff(chunk("VP8X", std::string(10, '\0')) + chunk("ANIM", "123456"))));
  // A VP8X flag other than animation (0x10) does not count.
  EXPECT_FALSE(IsAnimatedWebpOrAvif(riff(chunk("VP8X", std::string("\x10", 1) + std::string(9, '\0')) + chunk("VP8L", "x"))));
  EXPECT_FALSE(IsAnimatedWebpOrAvif(riff(chunk("VP8 ", "xx"))));
  // An ISO BMFF box of size 0x20, type "ftyp", then the major brand; the explicit length of 16
  // keeps the zero bytes in the string.
  EXPECT_TRUE(IsAnimatedWebpOrAvif(std::string("\0\0\0\x20" "ftypavis\0\0\0\0", 16)));
  // The still-image brand "avif" gives false.
  EXPECT_FALSE(IsAnimatedWebpOrAvif(std::string("\0\0\0\x20" "ftypavif\0\0\0\0", 16)));
}

// ---------------------------------------------------------------------------------------------
// The real tools

class ModernRealToolsTest : public ::testing::Test {
 protected:
  // With no real tools directory the test fails rather than being skipped, so a missing install
  // cannot pass unnoticed.
  void SetUp() override {
    tools = testutil::RealToolsDir();
    if (tools.empty()) GTEST_FAIL() << "the real tools are needed here";
    // The bin directory sits in an optional so it is built only once the directory is known, and
    // it lives as long as the fixture.
    bin.emplace(tools);
  }
  // A fatal assertion here ends only this helper; the message carries the command and its output.
  void Make(const std::string& cmd) {
    Shell s = RunShell(cmd);
    ASSERT_EQ(s.status, 0) << cmd << "\n" << s.out;
  }
  std::string Work(const std::string& name) const { return work.Join(name); }
  std::string tools;
  std::optional<testutil::ScopedBinDir> bin;
  testutil::TempDir work;
};

TEST_F(ModernRealToolsTest, JxlFromJpegRebuildsTheOriginalBitForBit) {
  // Restart markers, an ICC profile, EXIF with a thumbnail, XMP, a comment, progressive scans:
  // all of it must come back.
  const std::string icc = Work("p3.icc");
  // The Display P3 profile is written to a file so that convert can embed it.
  testutil::WriteWholeFile(icc, testprofiles::DisplayP3());
  struct Case {
    std::string name, convert;
  };
  const std::vector<Case> cases{
      {"restart markers and a profile", "-define jpeg:restart-interval=2 -profile " + icc + " -quality 88"},
      {"progressive 4:2:0 with a comment", "-interlace JPEG -sampling-factor 2x2 -set comment hello -quality 75"},
      {"grey", "-colorspace gray -quality 90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Work("in.jpg"), out = Work("out.jxl");
    // A blurred 300x200 plasma picture encoded with the case's options, then tagged with a camera
    // make, an XMP creator and orientation 6, all of which must survive the round trip.
    Make("convert -size 300x200 plasma:fractal -blur 0x1 " + c.convert + " " + in +
         " && exiftool -q -overwrite_original -Make=Quorvcam -XMP:Creator=Tester -Orientation=6 -n " + in);
    ToolResult r;
    CapturedStdout([&] { r = CompressJxl(in, out); });
    ASSERT_FALSE(r.err) << r.err.Text();
    const std::string original = testutil::ReadWholeFile(in), jxl = testutil::ReadWholeFile(out);
    // The recompressed file must be smaller than the JPEG it holds.
    EXPECT_LT(jxl.size(), original.size());
    // An empty Error means the rebuild matched byte for byte.
    EXPECT_FALSE(CheckJpegRebuild(original, jxl));
    // The tool of the same library agrees.
    Make("djxl " + out + " " + Work("back.jpg") + " && cmp " + in + " " + Work("back.jpg"));
    // Another JPEG, a longer one, a truncated result: no rebuild.
    EXPECT_TRUE(CheckJpegRebuild(original.substr(0, original.size() - 1), jxl).Is(ErrorJxlNoRebuild));
    // One byte longer than the original no longer matches either.
    EXPECT_TRUE(CheckJpegRebuild(original + "x", jxl).Is(ErrorJxlNoRebuild));
    std::string other = original;
    // Flipping the lowest bit of the middle byte changes the original without changing its length.
    other[other.size() / 2] ^= 1;
    EXPECT_TRUE(CheckJpegRebuild(other, jxl).Is(ErrorJxlNoRebuild));
    // Half of the JPEG XL cannot be decoded into a JPEG at all.
    EXPECT_TRUE(CheckJpegRebuild(original, jxl.substr(0, jxl.size() / 2)).Is(ErrorJxlNoRebuild));
  }
  // A JPEG XL without reconstruction data (pixels only) cannot give a JPEG back.
  const std::string png = Work("in.png"), lossless = Work("pixels.jxl");
  // cjxl -d 0 on a PNG stores pixels only, so the file carries no JPEG reconstruction data.
  Make("convert -size 64x48 gradient:red-blue -depth 8 " + png + " && cjxl -d 0 " + png + " " + lossless);
  // The JPEG passed is just the start and end markers; any JPEG would fail here, since the file
  // has nothing to rebuild from.
  EXPECT_TRUE(CheckJpegRebuild("\xff\xd8\xff\xd9", testutil::ReadWholeFile(lossless)).Is(ErrorJxlNoRebuild));
}

TEST_F(ModernRealToolsTest, ConversionsOfPngAndGif) {
  struct Case {
    std::string name, make;  // shell line writing $IN
    std::string target;      // "avif", "jxl", "jpg"
    std::string wantErr;     // "" for success
    std::string wantSize;    // shown size of the result
  };
  const std::vector<Case> cases{
      {"PNG to AVIF", "convert -size 120x80 plasma:fractal -depth 8 PNG24:$IN", "avif", "", "120x80"},
      {"16-bit PNG to AVIF", "convert -size 120x80 gradient:red-blue -depth 16 PNG48:$IN", "avif", "", "120x80"},
      {"PNG to JPEG XL", "convert -size 120x80 plasma:fractal -depth 8 PNG24:$IN", "jxl", "", "120x80"},
      {"GIF to JPEG XL", "convert -size 120x80 plasma:fractal -colors 64 GIF:$IN", "jxl", "", "120x80"},
      {"PNG to JPEG", "convert -size 120x80 plasma:fractal -depth 8 PNG24:$IN", "jpg", "", "120x80"},
      {"opaque PNG with an alpha channel to JPEG", "convert -size 120x80 plasma:fractal -depth 8 -alpha opaque PNG32:$IN", "jpg", "",
       "120x80"},
      {"transparent PNG to JPEG", "convert -size 120x80 xc:none -fill red -draw 'circle 60,40 70,50' PNG32:$IN", "jpg",
       "a transparent image cannot become a jpg", ""},
      {"transparent GIF to JPEG", "convert -size 120x80 xc:none -fill red -draw 'circle 60,40 70,50' GIF:$IN",
       "jpg", "a transparent image cannot become a jpg", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input has no extension: the functions must recognise PNG and GIF from the bytes, not
    // from the name.
    const std::string in = Work("in"), out = Work("out");
    // Removes the previous case's result, so the existence check for a refusal sees only this
    // case's output.
    std::filesystem::remove(out);
    // The case's command line writes to $IN, which is set to the input path first.
    Make("IN=" + in + "; " + c.make);
    ToolResult r;
    CapturedStdout([&] {
      r = c.target == "avif" ? CompressAvif(in, out) : c.target == "jxl" ? CompressJxl(in, out) : ConvertToJpg(in, out);
    });
    EXPECT_EQ(r.err.Text(), c.wantErr);
    // A refused conversion must leave no output file behind.
    if (!c.wantErr.empty()) {
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    // Decoded by the libraries' own tools.
    const std::string back = Work("back.png");
    if (c.target == "avif") Make("avifdec " + out + " " + back);
    if (c.target == "jxl") Make("djxl " + out + " " + back);
    if (c.target == "jpg") Make("convert " + out + " " + back);
    // The size is read from a PNG written by the format's own decoder.
    Shell size = RunShell("convert " + back + " -format %wx%h info:");
    EXPECT_EQ(size.out, c.wantSize);
    if (c.target == "jxl") {
      // Lossless: the same pixels.
      Shell diff = RunShell("compare -metric AE " + in + " " + back + " null:");
      EXPECT_EQ(diff.out, "0") << "pixels differ";
    }
  }
}

// A WebP is shown turned by its EXIF orientation, as photo tools show it: every result made of
// one is upright with orientation 1 (or none). And cwebp, which cannot read WebP, HEIC or AVIF
// pictures as they are, gets them decoded, for a conversion to WebP as for a WebP kept as WebP.
TEST_F(ModernRealToolsTest, TurnedWebpAndHeifPicturesBecomeUprightResults) {
  const std::string webp = Work("turned.webp"), heic = Work("in.heic"), avif = Work("in.avif");
  // 200x100 tagged orientation 6, so it is shown 100 wide and 200 high.
  Make("convert -size 200x100 plasma:fractal -quality 90 " + webp +
       " && exiftool -q -overwrite_original -Make=Quorvcam -Orientation=6 -n " + webp);
  // The HEIC and AVIF inputs are untagged, so they are shown at 200x100.
  Make("convert -size 200x100 plasma:fractal " + heic + " && convert -size 200x100 plasma:fractal " + avif);
  struct Case {
    std::string name, in, shown;
    std::function<ToolResult(const std::string&, const std::string&)> run;
  };
  const std::vector<Case> cases{
      {"WebP to AVIF", webp, "100x200", [](auto& i, auto& o) { return CompressAvif(i, o); }},
      {"WebP to JPEG", webp, "100x200", [](auto& i, auto& o) { return ConvertToJpg(i, o); }},
      {"WebP to JPEG XL", webp, "100x200", [](auto& i, auto& o) { return CompressJxl(i, o); }},
      {"WebP kept as WebP", webp, "100x200", [](auto& i, auto& o) { return ReencodeWebp(i, o); }},
      {"WebP to lossless WebP", webp, "100x200", [](auto& i, auto& o) { return CompressWebp(i, o, true); }},
      {"HEIC to lossy WebP", heic, "200x100", [](auto& i, auto& o) { return CompressWebp(i, o, false); }},
      {"AVIF to lossless WebP", avif, "200x100", [](auto& i, auto& o) { return CompressWebp(i, o, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases are told apart by their names; a JPEG XL result is decoded with djxl before
    // ImageMagick measures it.
    const bool jxl = c.name.ends_with("JPEG XL");
    const std::string out = Work("out");
    std::filesystem::remove(out);
    ToolResult r;
    CapturedStdout([&] { r = c.run(c.in, out); });
    ASSERT_FALSE(r.err) << r.err.Text();
    // Put back what the encoders drop, as the pipeline does, then read it as a viewer would.
    ASSERT_FALSE(PutBackWhatToolsDrop(c.in, out));
    if (jxl) Make("djxl " + out + " " + Work("back.png"));
    Shell shown = RunShell("convert " + (jxl ? Work("back.png") : out) + " -auto-orient -format %wx%h info:");
    EXPECT_EQ(shown.out, c.shown);
    Shell orientation = RunShell("exiftool -n -s3 -Orientation " + out);
    // An upright result may carry orientation 1 or no orientation at all.
    EXPECT_TRUE(orientation.out.empty() || orientation.out == "1\n") << orientation.out;
  }
}

// What the tools would read wrongly reaches them as it is shown: a PNG's samples of another gamma
// (gAMA 1.0: linear light) converted to sRGB, a GIF's first frame on its whole screen.
TEST_F(ModernRealToolsTest, PngGammaAndGifScreenReachTheToolsAsShown) {
  namespace ti = testimages;
  // Stored 64 in linear light is 137 in sRGB.
  std::string linear = ti::PNG(ti::Solid(48, 32, {64, 64, 64}));
  // gAMA holds gamma times 100000: the bytes 00 01 86 a0 are 100000, that is gamma 1.0.
  const std::string gama = std::string("\0\0\0\x04gAMA", 8) + std::string("\0\x01\x86\xa0", 4);
  // The PNG CRC covers the type and the data, so the four length bytes are skipped.
  const uint32_t crc = ti::CRC32(gama.substr(4));
  std::string chunk = gama;
  // The CRC is appended most significant byte first, as PNG stores every number.
  for (int k = 0; k < 4; ++k) chunk += static_cast<char>(crc >> (24 - 8 * k));
  // Offset 33 is the 8-byte signature plus the 25-byte IHDR chunk (4 length, 4 type, 13 data, 4
  // CRC), so gAMA lands right after IHDR and before the image data.
  linear.insert(8 + 25, chunk);
  const std::string png = Work("linear.png"), gif = Work("frame.gif");
  testutil::WriteWholeFile(png, linear);
  // A 60 x 40 screen whose first frame is 20 x 20 at 10,10.
  testutil::WriteWholeFile(gif, ti::GIF(60, 40, {{200, 40, 40}, {0, 0, 0}}, {ti::Frame(10, 10, 20, 20, 0)}));
  for (const std::string target : {"avif", "jpg"}) {
    SCOPED_TRACE(target);
    const std::string out = Work("out." + target);
    ToolResult r;
    CapturedStdout([&] { r = target == "avif" ? CompressAvif(png, out) : ConvertToJpg(png, out); });
    ASSERT_FALSE(r.err) << r.err.Text();
    Shell mean = RunShell("convert " + out + " -colorspace gray -format '%[fx:int(255*mean+0.5)]' info:");
    ASSERT_EQ(mean.status, 0) << mean.out;
    // A tolerance of 4 levels leaves room for lossy coding; a file read without the gamma would
    // sit near 64, far outside it.
    EXPECT_NEAR(std::stoi(mean.out), 137, 4);
  }
  const std::string avif = Work("frame.avif");
  ToolResult r;
  CapturedStdout([&] { r = CompressAvif(gif, avif); });
  ASSERT_FALSE(r.err) << r.err.Text();
  // The AVIF has the screen's 60x40 size, not the frame's 20x20.
  EXPECT_EQ(RunShell("convert " + avif + " -format %wx%h info:").out, "60x40");
  // Around the frame the screen is transparent: no JPEG can show it.
  CapturedStdout([&] { r = ConvertToJpg(gif, Work("frame.jpg")); });
  EXPECT_TRUE(r.err.Is(ErrorTransparentToJpg)) << r.err.Text();
}

// A two-frame APNG of solid pictures, each frame shown for delayNum / 100 s.
std::string Apng(int w, int h, testimages::RGB first, testimages::RGB second, int delayNum) {
  namespace ti = testimages;
  // PNG numbers are big-endian: be32(16) gives the bytes 00 00 00 10.
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // Length of the data, then type and data, then a CRC over type and data.
  auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string td = type + data;
    return be32(static_cast<uint32_t>(data.size())) + td + be32(ti::CRC32(td));
  };
  // The image data of a PNG of our own encoder: its IDAT chunks, one after the other.
  auto idat = [](const std::string& png) {
    std::string data;
    // Walks the chunks after the 8-byte signature; each one takes 12 bytes plus its data, and the
    // walk stops once a whole chunk header no longer fits.
    for (size_t pos = 8; pos + 12 <= png.size();) {
      const uint32_t len = static_cast<uint8_t>(png[pos]) << 24 | static_cast<uint8_t>(png[pos + 1]) << 16 |
                           static_cast<uint8_t>(png[pos + 2]) << 8 | static_cast<uint8_t>(png[pos + 3]);
      if (png.compare(pos + 4, 4, "IDAT") == 0) data += png.substr(pos + 8, len);
      pos += 12 + len;
    }
    return data;
  };
  const std::string a = ti::PNG(ti::Solid(w, h, first)), b = ti::PNG(ti::Solid(w, h, second));
  // Sequence number, size, x and y offsets 0, then a delay of delayNum/100 as two 16-bit numbers
  // (so delayNum must fit in one byte), then dispose and blend 0.
  auto fctl = [&](uint32_t seq) {
    return chunk("fcTL", be32(seq) + be32(w) + be32(h) + be32(0) + be32(0) +
                             std::string{0, static_cast<char>(delayNum), 0, 100, 0, 0});
  };
  // Signature and IHDR come from the first PNG; acTL says 2 frames, with 0 meaning endless play.
  // The IDAT is both the default picture and frame one, and the fdAT starts with sequence number
  // 2, because fcTL and fdAT share one numbering: 0, 1, 2.
  return a.substr(0, 33) + chunk("acTL", be32(2) + be32(0)) + fctl(0) + chunk("IDAT", idat(a)) + fctl(1) +
         chunk("fdAT", be32(2) + idat(b)) + chunk("IEND", "");
}

// GIF and APNG frames without a delay are shown by viewers for a tenth of a second each; JPEG XL
// takes a frame without a duration for a layer of the next one: its first frame must still be
// the first frame.
TEST_F(ModernRealToolsTest, JxlOfAnAnimationWithoutDelaysShowsItsFirstFrame) {
  namespace ti = testimages;
  // Two full 16x16 frames, red then blue; a delay of -1 stands for a frame with no graphic control
  // block, as the case names say.
  auto gif = [](int delay) {
    ti::GIFFrame red = ti::Frame(0, 0, 16, 16, 0), blue = ti::Frame(0, 0, 16, 16, 1);
    red.delay = blue.delay = delay;
    return ti::GIF(16, 16, {{220, 20, 20}, {20, 20, 220}}, {red, blue});
  };
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"gif without delays", gif(0)},
      {"gif of 1/100 s", gif(1)},
      {"gif without graphic control", gif(-1)},
      {"gif of 1/5 s", gif(20)},
      {"apng without delays", Apng(16, 16, {220, 20, 20}, {20, 20, 220}, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Work("anim"), out = Work("anim.jxl");
    testutil::WriteWholeFile(in, c.file);
    ToolResult r;
    CapturedStdout([&] { r = CompressJxl(in, out); });
    ASSERT_FALSE(r.err) << r.err.Text();
    auto bytes = util::ReadFile(out);
    ASSERT_TRUE(bytes.has_value());
    // Decodes only what is shown first, so a red first pixel proves the blue second frame was not
    // drawn over it.
    auto first = DecodeJxl(*bytes, 1 << 20);
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    ASSERT_GE(first->channels, 3);
    // Red channel high and blue low: the red first frame.
    EXPECT_GT(first->pix[0], 150) << "red, the first frame";
    EXPECT_LT(first->pix[2], 100);
    std::vector<std::string> left;
    // Only the input and the result remain in the work directory, so no scratch file outlived the
    // run.
    for (const auto& e : std::filesystem::directory_iterator(Work("."))) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"anim", "anim.jxl"}));
    // Removes the result so that the next case's directory listing is exact.
    ASSERT_FALSE(util::RemoveFile(out));
  }
}

TEST_F(ModernRealToolsTest, TurnedJpegWithProfileBecomesUprightWithProfileAndExifWithoutThumbnail) {
  const std::string in = Work("in.jpg"), thumb = Work("thumb.jpg"), icc = Work("p3.icc");
  testutil::WriteWholeFile(icc, testprofiles::DisplayP3());
  // A P3-profiled 200x100 JPEG with an 80x80 thumbnail in its EXIF, a camera make, orientation 6
  // and an XMP creator.
  Make("convert -size 200x100 plasma:fractal -profile " + icc + " -quality 90 " + in + " && convert " + in +
       " -resize 80x80 " + thumb + " && exiftool -q -overwrite_original -Make=Quorvcam -Orientation=6 -n '-ThumbnailImage<=" +
       thumb + "' -XMP:Creator=Tester " + in);
  for (const std::string target : {"avif", "jpg", "jxl"}) {
    SCOPED_TRACE(target);
    // A JPEG becomes a JPEG on the ordinary path, and a JPEG XL of a JPEG keeps the JPEG whole;
    // here a PNG copy of the same stands in.
    std::string source = in;
    if (target != "avif") {
      source = Work("in.png");
      // The PNG copy receives only the make and the orientation from the JPEG, so it too must be
      // turned.
      Make("convert " + in + " " + source + " && exiftool -q -overwrite_original -tagsfromfile " + in +
           " -Make -Orientation -n " + source);
    }
    const std::string out = Work("out." + target);
    ToolResult r;
    CapturedStdout([&] {
      r = target == "avif" ? CompressAvif(source, out) : target == "jpg" ? ConvertToJpg(source, out) : CompressJxl(source, out);
    });
    ASSERT_FALSE(r.err) << r.err.Text();
    // -a -G1 lists every tag with its group, so a thumbnail or an XMP group shows up by name.
    Shell meta = RunShell("exiftool -a -G1 -s " + out);
    EXPECT_THAT(meta.out, HasSubstr("Quorvcam"));
    EXPECT_THAT(meta.out, Not(HasSubstr("ThumbnailImage")));
    EXPECT_THAT(meta.out, Not(HasSubstr("[XMP")));
    // No Rotate value left: the result is upright with orientation 1.
    EXPECT_THAT(meta.out, Not(HasSubstr("Rotate")));
    if (target == "avif") {
      Shell info = RunShell("avifdec --info " + out);
      EXPECT_THAT(info.out, HasSubstr("Resolution     : 100x200"));
      EXPECT_THAT(info.out, HasSubstr("ICC Profile    : Present"));
      // No irot: the pixels were turned rather than marked for turning, so a viewer that honours
      // both irot and EXIF turns nothing twice.
      EXPECT_THAT(info.out, Not(HasSubstr("irot")));
    } else if (target == "jxl") {
      Make("djxl " + out + " " + Work("back.png"));
      EXPECT_EQ(RunShell("convert " + Work("back.png") + " -format %wx%h info:").out, "100x200");
    } else {
      EXPECT_THAT(RunShell("convert " + out + " -format %wx%h info:").out, "100x200");
      // The embedded profile must be byte for byte the P3 profile the input carried.
      EXPECT_THAT(RunShell("convert " + out + " icc:- | cmp - " + icc).status, 0);
    }
  }
}

}  // namespace
}  // namespace quorv::img
