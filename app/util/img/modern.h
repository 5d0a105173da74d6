// Conversions into the modern formats and into JPEG from formats cjpeg-mod cannot read: the command
// lines of avifenc and cjxl, the hand-over of pictures those tools cannot read (decoded here, turned
// upright and written as a PNG beside the output), the metadata the result gets, and the check that
// a JPEG XL made from a JPEG gives that very JPEG back.
//
// Tools, as measured with the Debian builds:
//   avifenc (libavif-bin 0.11.1): reads JPEG, PNG and Y4M only. Quality through --min/--max, the
//     quantiser range 0-63 (0 lossless, lower is better); no -q. Reports on standard output; standard
//     error carries failures ("Cannot determine input file format: ...", exit 1) and libpng's
//     warnings, which are forgiven when it exits 0. From a turned JPEG it writes irot/imir *and* keeps the EXIF
//     orientation, so a viewer that honours both turns twice: it is always handed upright pixels.
//   cjxl (libjxl-tools 0.7): reads JPEG, PNG, GIF, PNM/PAM. A JPEG is recompressed losslessly
//     (--lossless_jpeg=1), -d 0 stores pixels losslessly. Every run prints its banner and statistics
//     on standard error with exit 0 ("Compressed to N bytes"); failures exit 1 ("Reading image data
//     failed.", "JXL_FAILURE: Input too small."). Forgiven: "Compressed to".
//
// Every function is safe to call from several threads at once on different files. Scratch files
// are named after `out` (which is named after the run), so a crashed run's repair finds them; they
// are deleted before the function returns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/util/img/cmd.h"

namespace quorv::img {

inline const Error ErrorTransparentToJpg = Error::New("a transparent image cannot become a jpg");
inline const Error ErrorHeicNeedsFormat = Error::New("choose a format to convert HEIC images to");
// A JPEG XL result whose rebuilt JPEG differs from the original, or that cannot rebuild one.
inline const Error ErrorJxlNoRebuild = Error::New("the JPEG XL result does not rebuild the original JPEG");

// The avifenc quantiser of a conversion without a target: about the perceptual score of our
// default JPEG quality on photos (SSIMULACRA 2.1 near 57 on bench_data's photos, bench/modern.sh).
inline constexpr int DefaultAvifQuantizer = 26;
// Quantisers the AVIF target searches walk through (lower is better).
inline constexpr int BestAvifQuantizer = 4;
inline constexpr int WorstAvifQuantizer = 60;

// The forgiven standard-error texts of the tools here, for tests and the documentation above.
inline const std::vector<std::string> CjxlWarnings{"Compressed to"};
// avifenc reads PNG through libpng, whose warnings on a picture it reads well (an interlaced PNG:
// "Interlace handling should be turned on...") come with exit 0.
inline const std::vector<std::string> AvifencWarnings{"libpng warning:"};

// The argument lists (without the input hand-over), exposed for the tests of the command lines.
std::vector<std::string> AvifencArgs(int quantizer, const std::string& source, const std::string& out,
                                     const std::string& exifFile, const std::string& iccFile);
std::vector<std::string> CjxlArgs(bool jpegInput, const std::string& source, const std::string& out,
                                  const std::string& iccFile);

// Lossy AVIF of `in` (JPEG, PNG, GIF, or whatever openImage reads) at the quantiser, written to out.
// Upright pixels; the original's RGB ICC profile; its EXIF without thumbnail and with orientation 1.
ToolResult CompressAvif(const std::string& in, const std::string& out, int quantizer = DefaultAvifQuantizer);

// A failed cjxl run's error with only cjxl's lines about the failure after the "|": its version
// banner and its progress notes go, and so do the source locations before its messages
// ("./lib/extras/dec/gif.cc:100: JXL_FAILURE: "). Unchanged when no line would be left.
Error CjxlFailure(const Error& err);

// Lossless JPEG XL of `in`, written to out. A JPEG is recompressed and the result accepted only when
// it rebuilds the JPEG bit for bit (ErrorJxlNoRebuild otherwise), keeping all it holds; other
// pictures are stored losslessly from their pixels, upright, with their RGB profile and their EXIF
// (thumbnail cut, orientation 1) in an Exif box.
ToolResult CompressJxl(const std::string& in, const std::string& out);

// A JPEG through cjpeg-mod at the quality from a picture that is not a JPEG, written to out.
// ErrorTransparentToJpg when a pixel is not fully opaque. Upright pixels, the RGB profile and the
// EXIF (no thumbnail, orientation 1) travel into the JPEG.
ToolResult ConvertToJpg(const std::string& in, const std::string& out, int quality = DefaultCjpegQuality);

// A WebP re-encoded as WebP by cwebp: lossless when the original is (a VP8L image), lossy otherwise;
// its profile and EXIF travel.
ToolResult ReencodeWebp(const std::string& in, const std::string& out);

// A WebP by cwebp (lossless or not) of a picture cwebp cannot read as it is (WebP, HEIC, AVIF):
// decoded, shown as it is to be seen (turned upright), grey and CMYK profiles applied; the RGB
// profile and the EXIF go back in afterwards (PutBackWhatToolsDrop). A lossy one at cwebp's
// `quality` (0-100) when given, at its default otherwise.
ToolResult WebpOfDecoded(const std::string& in, const std::string& out, bool lossless, int quality = -1);

// True when the WebP bytes hold a lossless (VP8L) image.
bool IsLosslessWebp(std::string_view bytes);

// True when the WebP bytes hold an animation (VP8X animation flag or an ANIM chunk), or the AVIF
// bytes an image sequence (brand "avis"): re-encoding the first picture would lose the others.
bool IsAnimatedWebpOrAvif(std::string_view bytes);
inline const Error ErrorAnimationToWebp =
    Error::New("an animated WebP or AVIF is not converted to WebP: only its first picture would be kept");
inline const Error ErrorAnimationNotReencoded =
    Error::New("an animated picture is not re-encoded in place; choose a format to convert it to");

// Success when the JPEG XL `jxl` rebuilds exactly `jpeg` through libjxl's decoder.
Error CheckJpegRebuild(std::string_view jpeg, std::string_view jxl);

}  // namespace quorv::img
