// avifenc and cjxl command lines, the hand-over of pictures those tools (and cjpeg-mod) cannot take
// as they are, the metadata of the results, and the JPEG XL rebuild check (libjxl's decoder).
#include "app/util/img/modern.h"

#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <lcms2.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <regex>

#include <fmt/format.h>

#include "app/log.h"
#include "app/util/epegbinding/jpeg_codec.h"
#include "app/util/fileio.h"
#include "app/util/img/format.h"
#include "app/util/img/frame_delay.h"
#include "app/util/img/icc.h"
#include "app/util/img/jpg_chunk.h"
#include "app/util/img/keep.h"
#include "app/util/img/orientation.h"
#include "app/util/img/png.h"

namespace quorv::img {
namespace {

constexpr std::string_view kIccHeader("ICC_PROFILE\0", 12);

// What a tool gets for one picture: the file to read and what the result is to carry that the
// tool will not take from that file itself.
struct Handover {
  std::string source;
  std::string icc;   // RGB profile to attach; empty when none or when `source` carries it
  std::string exif;  // bare TIFF, thumbnail cut, orientation 1; empty when none
  bool decoded = false;
};

enum class Reads { JpegPng, JpegPngGif, Nothing };

bool toolReads(Reads r, const std::string& format) {
  switch (r) {
    case Reads::JpegPng: return format == "jpg" || format == "png";
    case Reads::JpegPngGif: return format == "jpg" || format == "png" || format == "gif";
    case Reads::Nothing: return false;
  }
  return false;
}

// True when some pixel is not fully opaque.
bool transparent(const Image& im) {
  if (!im.HasAlpha()) return false;
  const size_t n = static_cast<size_t>(im.width) * im.height;
  const int c = im.channels;
  for (size_t i = 0; i < n; ++i) {
    if (im.pix[i * c + c - 1] != 255) return true;
  }
  return false;
}

Image withoutAlpha(const Image& im) {
  if (!im.HasAlpha()) return im;
  Image out = im;
  out.channels = im.channels - 1;
  const size_t n = static_cast<size_t>(im.width) * im.height;
  out.pix.resize(n * out.channels);
  for (size_t i = 0; i < n; ++i) std::memcpy(&out.pix[i * out.channels], &im.pix[i * im.channels], out.channels);
  return out;
}

// The gAMA of a PNG that describes its samples by a gamma alone (no sRGB chunk; the caller knows
// it has no profile), 0 when it has none or that of sRGB. The tools here read such samples as
// sRGB, so they are handed them converted. The colour chunks come before the image data.
uint32_t ownGamma(const std::string& path) {
  FilePtr f(std::fopen(path.c_str(), "rbe"));
  if (!f) return 0;
  std::string head(1 << 20, '\0');
  head.resize(std::fread(head.data(), 1, head.size(), f.get()));
  const uint32_t gamma = PNGGamma(head);
  if (gamma == 0 || gamma == 45455 || PNGHasChunkBeforeData(head, "sRGB")) return 0;
  return gamma;
}

// A GIF's first frame on its logical screen, as viewers show it: the screen around a smaller frame
// is transparent, and a frame reaching past the screen is cut to it.
Image onScreen(Image frame, int screenW, int screenH) {
  if (screenW <= 0 || screenH <= 0) return frame;
  if (frame.minX == 0 && frame.minY == 0 && frame.width == screenW && frame.height == screenH) return frame;
  Image canvas;
  canvas.width = screenW;
  canvas.height = screenH;
  canvas.channels = 4;
  canvas.pix.assign(canvas.Stride() * static_cast<size_t>(screenH), 0);
  for (int y = 0; y < frame.height; ++y) {
    const int cy = frame.minY + y;
    if (cy < 0 || cy >= screenH) continue;
    for (int x = 0; x < frame.width; ++x) {
      const int cx = frame.minX + x;
      if (cx < 0 || cx >= screenW) continue;
      const uint8_t* src = frame.pix.data() + (static_cast<size_t>(y) * frame.width + x) * frame.channels;
      uint8_t* dst = canvas.pix.data() + (static_cast<size_t>(cy) * screenW + cx) * 4;
      dst[0] = src[0], dst[1] = src[1], dst[2] = src[2];
      dst[3] = frame.channels == 4 ? src[3] : 255;
    }
  }
  return canvas;
}

// The picture the tool is to encode. A file the tool reads, upright already and in RGB or grey
// without a foreign profile, goes as it is; everything else is decoded (openImage, or the CMYK
// decoder), turned as it is shown, converted to sRGB when its profile is not RGB, and written as a
// PNG to `scratch`. With `opaque`, a transparent picture is refused and an alpha channel dropped.
Result<Handover> decodedHandOver(const std::string& in, const std::string& scratch, Reads reads, bool opaque) {
  auto format = DetectFileFormat(in);
  if (!format) return Fail(format.error());
  ImageMeta meta;
  auto cfg = readDecodeConfig(in, &meta);
  if (!cfg) {
    // A JPEG, PNG or GIF we cannot read is for the tool to refuse with its own words.
    if (toolReads(reads, *format)) return Handover{in, "", "", false};
    return Fail(cfg.error());
  }
  const int orientation = meta.upright ? 1 : ExifOrientation(meta.exif);
  const cmsColorSpaceSignature space = ProfileColorSpace(meta.icc);
  const bool rgbProfile = space == cmsSigRgbData;
  const bool foreignProfile = space != 0 && !rgbProfile;
  const bool cmyk = cfg->ColorModel == "cmyk" || cfg->ColorModel == "ycck";
  const uint32_t pngGamma = *format == "png" && meta.icc.empty() ? ownGamma(in) : 0;

  Handover h;
  h.exif = ExifForUprightPixels(meta.exif);
  const bool mayHaveAlpha = *format != "jpg";
  if (toolReads(reads, *format) && orientation == 1 && !foreignProfile && pngGamma == 0 && !cmyk &&
      !(opaque && mayHaveAlpha)) {
    h.source = in;
    return h;
  }

  Image im;
  if (cmyk) {
    FilePtr f(std::fopen(in.c_str(), "rbe"));
    if (!f) return Fail(SysError("open", in, errno));
    auto r = epegbinding::DecodeJpegScaled({.file = f.get(), .bytes = {}}, cfg->Width, cfg->Height,
                                           CmykToSRGB(meta.icc));
    if (!r) return Fail(r.error());
    im.width = r->width;
    im.height = r->height;
    im.channels = r->channels;
    im.pix = std::move(r->pix);
  } else {
    ImageMeta decodedMeta;
    auto decoded = openImage(in, &decodedMeta);
    if (!decoded) return Fail(decoded.error());
    im = std::move(*decoded);
    if (foreignProfile) (void)ConvertToSRGB(im, meta.icc);
    if (pngGamma != 0) (void)ConvertToSRGB(im, IccForGamma(100000.0 / pngGamma, im.channels <= 2));
    if (*format == "gif") im = onScreen(std::move(im), cfg->Width, cfg->Height);
  }
  // A stopping process starts no tool: the picture is not made ready for one.
  if (ToolsStopped()) return Fail(ErrorToolsStopped);
  if (opaque) {
    if (transparent(im)) return Fail(ErrorTransparentToJpg);
    im = withoutAlpha(im);
  }
  im.minX = im.minY = 0;
  im = Orient(std::move(im), orientation);
  auto png = PNGImageToBytes(im, PNGSpeed::kFast);
  if (!png) return Fail(png.error());
  if (Error e = util::WriteFile(scratch, *png)) return Fail(e);
  h.source = scratch;
  h.decoded = true;
  if (rgbProfile && !cmyk) h.icc = meta.icc;
  return h;
}

// The copies a hand-over makes (the pixels without alpha, turned, converted, as PNG) are
// allocations of the picture's size each: one that fails fails this picture only.
Result<Handover> handOver(const std::string& in, const std::string& scratch, Reads reads, bool opaque) {
  try {
    return decodedHandOver(in, scratch, reads, opaque);
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory("convert"));
  }
}

// The JPEG bytes with the profile (APP2 "ICC_PROFILE" segments) and the EXIF block added.
Result<std::string> jpegWithMeta(std::string jpeg, const std::string& icc, const std::string& exif) {
  if (icc.empty() && exif.empty()) return jpeg;
  auto chunks = ParseJPGChunks(std::move(jpeg));
  if (!chunks) return Fail(chunks.error());
  if (!exif.empty() && !chunks->GetExif() && exif.size() + 6 <= 65530) {
    APP1 a;
    a.Key = "Exif";
    const std::string value = std::string(1, '\0') + exif;
    a.Value = value;
    chunks->SetFirstApp1(a);
  }
  if (!icc.empty()) {
    constexpr size_t kPart = 65519;  // 65533 data bytes less the 14-byte header
    const size_t parts = (icc.size() + kPart - 1) / kPart;
    if (parts <= 255) {
      JPGChunks from;
      for (size_t i = 0; i < parts; ++i) {
        auto c = std::make_shared<JPGChunk>();
        c->mark = "\xff\xe2";
        std::string d(kIccHeader);
        d.push_back(static_cast<char>(i + 1));
        d.push_back(static_cast<char>(parts));
        d.append(icc, i * kPart, kPart);
        c->SetData(std::move(d));
        from.Chunks.push_back(c);
      }
      (void)CopyIccSegments(from, *chunks);
    }
  }
  return chunks->Bytes();
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string box(std::string_view type, std::string_view payload) {
  return be32(static_cast<uint32_t>(8 + payload.size())) + std::string(type) + std::string(payload);
}

// The JPEG XL with an Exif box holding the bare TIFF block: a bare codestream is wrapped into the
// container first (signature, ftyp, jxlc). Unchanged when it already has an Exif box or is neither.
std::optional<std::string> jxlWithExif(const std::string& jxl, const std::string& tiffBlock) {
  static const std::string kSignature("\0\0\0\x0c" "JXL \x0d\x0a\x87\x0a", 12);
  const std::string exifBox = box("Exif", be32(0) + tiffBlock);
  if (jxl.starts_with("\xff\x0a")) {
    return kSignature + box("ftyp", std::string("jxl \0\0\0\0jxl ", 12)) + exifBox + box("jxlc", jxl);
  }
  if (!jxl.starts_with(kSignature)) return std::nullopt;
  size_t at = 0;
  while (at + 8 <= jxl.size()) {
    const auto u = [&](size_t k) { return static_cast<uint64_t>(static_cast<uint8_t>(jxl[at + k])); };
    const uint64_t size = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
    if (jxl.compare(at + 4, 4, "Exif") == 0) return std::nullopt;
    if (size == 0) break;  // the last box runs to the end
    if (size == 1) return std::nullopt;  // 64-bit sizes: not written by cjxl for our pictures
    if (size < 8) return std::nullopt;
    at += size;
  }
  return jxl + exifBox;
}

// Writes `bytes` to `path` when not empty; the path or "".
Result<std::string> sideFile(const std::string& path, const std::string& bytes) {
  if (bytes.empty()) return std::string();
  if (Error e = util::WriteFile(path, bytes)) return Fail(e);
  return path;
}

}  // namespace

std::vector<std::string> AvifencArgs(int quantizer, const std::string& source, const std::string& out,
                                     const std::string& exifFile, const std::string& iccFile) {
  const std::string q = std::to_string(quantizer);
  // 8 bits per channel whatever the input (a 16-bit PNG would become a 12-bit AVIF that many
  // decoders show slowly); the alpha plane at the same quantiser as colour. The tool's own reading
  // of EXIF and XMP is off: the EXIF goes in from a file, without thumbnail and upright.
  std::vector<std::string> args{"--speed", "6", "--depth", "8", "--min", q, "--max", q, "--minalpha", q,
                                "--maxalpha", q, "--ignore-xmp"};
  if (exifFile.empty()) {
    args.push_back("--ignore-exif");
  } else {
    args.insert(args.end(), {"--exif", exifFile});
  }
  if (!iccFile.empty()) args.insert(args.end(), {"--icc", iccFile});
  args.insert(args.end(), {"--", source, out});
  return args;
}

std::vector<std::string> CjxlArgs(bool jpegInput, const std::string& source, const std::string& out,
                                  const std::string& iccFile) {
  // One thread: the pipeline runs several tools at once already.
  std::vector<std::string> args{"--num_threads=1"};
  if (jpegInput) {
    args.push_back("--lossless_jpeg=1");
  } else {
    args.insert(args.end(), {"-d", "0"});
  }
  if (!iccFile.empty()) args.insert(args.end(), {"-x", "icc_pathname=" + iccFile});
  args.insert(args.end(), {source, out});
  return args;
}

ToolResult CompressAvif(const std::string& in, const std::string& out, int quantizer) {
  const util::RemoveOnExit png(out + ".in.png"), exif(out + ".exif"), icc(out + ".icc");
  auto h = handOver(in, png.path(), Reads::JpegPng, false);
  if (!h) return {"", h.error()};
  auto exifFile = sideFile(exif.path(), h->exif);
  if (!exifFile) return {"", exifFile.error()};
  auto iccFile = sideFile(icc.path(), h->icc);
  if (!iccFile) return {"", iccFile.error()};
  return ExecuteForgiving("avifenc", AvifencArgs(quantizer, h->source, out, *exifFile, *iccFile), AvifencWarnings);
}

Error CjxlFailure(const Error& err) {
  const std::string& text = err.Text();
  const size_t bar = text.find('|');
  if (!err || bar == std::string::npos) return err;
  // What cjxl prints on every run, failed or not, and the lines that only repeat the one before.
  static const std::regex noise(
      R"(^(JPEG XL encoder v.*|.*No color_space/icc_pathname given.*|Read \d+x\d+ image.*|Encoding \[.*|)"
      R"(.*JXL_RETURN_IF_ERROR.*|Getting pixel data\.?|Compressed to.*|\s*)$)");
  static const std::regex location(R"(^\./\S+:\d+: (JXL_FAILURE: )?)");
  std::string kept;
  std::string_view rest = std::string_view(text).substr(bar + 1);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string line(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (std::regex_match(line, noise)) continue;
    kept += std::regex_replace(line, location, "", std::regex_constants::format_first_only) + "\n";
  }
  if (kept.empty()) return err;
  return Error::New(text.substr(0, bar + 1) + kept);
}

ToolResult CompressJxl(const std::string& in, const std::string& out) {
  auto format = DetectFileFormat(in);
  if (!format) return {"", format.error()};
  const util::RemoveOnExit png(out + ".in.png"), icc(out + ".icc"), shown(out + ".shown." + *format);
  const bool jpeg = *format == "jpg";
  std::string source = in, iccPath, exifBlock;
  if (!jpeg) {
    auto h = handOver(in, png.path(), Reads::JpegPngGif, false);
    if (!h) return {"", h.error()};
    source = h->source;
    exifBlock = h->exif;
    auto iccFile = sideFile(icc.path(), h->icc);
    if (!iccFile) return {"", iccFile.error()};
    iccPath = *iccFile;
  }
  // An animation read by cjxl itself keeps every frame a viewer shows.
  if (source == in && (*format == "gif" || *format == "png")) {
    auto bytes = util::ReadFile(in);
    if (!bytes) return {"", bytes.error()};
    if (auto delayed = WithShownDelays(*bytes)) {
      if (Error e = util::WriteFile(shown.path(), *delayed)) return {"", e};
      source = shown.path();
    }
  }
  ToolResult r = ExecuteForgiving("cjxl", CjxlArgs(jpeg, source, out, iccPath), CjxlWarnings);
  if (r.err) return {std::move(r.out), CjxlFailure(r.err)};
  if (!jpeg) {
    // cjxl leaves a PNG's EXIF behind; a decoded picture's never reaches it.
    if (exifBlock.empty()) return r;
    auto result = util::ReadFile(out);
    if (!result) return {"", result.error()};
    auto withExif = jxlWithExif(*result, exifBlock);
    if (withExif) {
      if (Error e = util::WriteFile(out, *withExif)) return {"", e};
    }
    return r;
  }
  // A recompressed JPEG is only as good as the JPEG it gives back.
  auto original = util::ReadFile(in);
  if (!original) return {"", original.error()};
  auto result = util::ReadFile(out);
  if (!result) return {"", result.error()};
  if (Error e = CheckJpegRebuild(*original, *result)) {
    log::Error(fmt::format("[cmd] cjxl {}: {}", in, e.Text()));
    return {"", e};
  }
  return r;
}

ToolResult ConvertToJpg(const std::string& in, const std::string& out, int quality) {
  const util::RemoveOnExit png(out + ".in.png");
  auto h = handOver(in, png.path(), Reads::Nothing, true);
  if (!h) return {"", h.error()};
  ToolResult r = DoCjpeg(h->source, quality);
  if (r.err) return r;
  auto bytes = jpegWithMeta(std::move(r.out), h->icc, h->exif);
  if (!bytes) return {"", bytes.error()};
  if (Error e = util::WriteFile(out, *bytes)) return {"", e};
  return {"", Error()};
}

bool IsLosslessWebp(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return false;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string_view fourcc = b.substr(at, 4);
    if (fourcc == "VP8L") return true;
    if (fourcc == "VP8 ") return false;
    const auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + 4 + k])); };
    const uint64_t size = u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
    at += 8 + size + (size & 1);
  }
  return false;
}

bool IsAnimatedWebpOrAvif(std::string_view b) {
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return b.substr(8, 4) == "avis";
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return false;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string_view fourcc = b.substr(at, 4);
    if (fourcc == "ANIM" || fourcc == "ANMF") return true;
    if (fourcc == "VP8X" && at + 9 <= b.size() && (static_cast<unsigned char>(b[at + 8]) & 0x02) != 0) return true;
    const auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + 4 + k])); };
    const uint64_t size = u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
    at += 8 + size + (size & 1);
  }
  return false;
}

ToolResult ReencodeWebp(const std::string& in, const std::string& out) {
  auto bytes = util::ReadFile(in);
  if (!bytes) return {"", bytes.error()};
  return WebpOfDecoded(in, out, IsLosslessWebp(*bytes));
}

ToolResult WebpOfDecoded(const std::string& in, const std::string& out, bool lossless, int quality) {
  const util::RemoveOnExit png(out + ".in.png");
  auto h = handOver(in, png.path(), Reads::Nothing, false);
  if (!h) return {"", h.error()};
  std::vector<std::string> args;
  if (lossless) args.push_back("-lossless");
  if (!lossless && quality >= 0) args.insert(args.end(), {"-q", std::to_string(quality)});
  args.insert(args.end(), {"-o", out, "--", h->source});
  // cwebp prints its statistics ("... bytes ...") on standard error.
  return ExecuteForgiving("cwebp", args, {"bytes"});
}

Error CheckJpegRebuild(std::string_view jpeg, std::string_view jxl) {
  auto dec = JxlDecoderMake(nullptr);
  if (!dec) return Error::New("jxl: no decoder");
  if (JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_JPEG_RECONSTRUCTION | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS) {
    return Error::New("jxl: decoder refused the events");
  }
  if (JxlDecoderSetInput(dec.get(), reinterpret_cast<const uint8_t*>(jxl.data()), jxl.size()) != JXL_DEC_SUCCESS) {
    return Error::New("jxl: decoder refused the input");
  }
  JxlDecoderCloseInput(dec.get());
  // One byte more than the original: a rebuild that fills it is longer than the original.
  std::vector<uint8_t> rebuilt(jpeg.size() + 1);
  bool reconstructing = false;
  for (;;) {
    const JxlDecoderStatus s = JxlDecoderProcessInput(dec.get());
    if (s == JXL_DEC_JPEG_RECONSTRUCTION) {
      if (JxlDecoderSetJPEGBuffer(dec.get(), rebuilt.data(), rebuilt.size()) != JXL_DEC_SUCCESS) {
        return Error::New("jxl: decoder refused the JPEG buffer");
      }
      reconstructing = true;
    } else if (s == JXL_DEC_FULL_IMAGE) {
      if (!reconstructing) return ErrorJxlNoRebuild;
    } else if (s == JXL_DEC_SUCCESS) {
      break;
    } else {
      // JXL_DEC_NEED_IMAGE_OUT_BUFFER (no reconstruction data), JXL_DEC_JPEG_NEED_MORE_OUTPUT (the
      // rebuild is longer than the original), JXL_DEC_ERROR and JXL_DEC_NEED_MORE_INPUT (cut short).
      return ErrorJxlNoRebuild;
    }
  }
  if (!reconstructing) return ErrorJxlNoRebuild;
  const size_t left = JxlDecoderReleaseJPEGBuffer(dec.get());
  const size_t written = rebuilt.size() - left;
  if (written != jpeg.size() || std::memcmp(rebuilt.data(), jpeg.data(), jpeg.size()) != 0) return ErrorJxlNoRebuild;
  return {};
}

}  // namespace quorv::img
