// Scores of results and the target-score search. See score.h.
#include "app/task/score.h"

#include <webp/decode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <map>
#include <new>

#include "app/log.h"
#include "app/task/file_size.h"
#include "app/util/fileio.h"
#include "app/util/img/cmd.h"
#include "app/util/img/keep.h"
#include "app/util/img/decode.h"
#include "app/util/img/icc.h"
#include "app/util/img/orientation.h"
#include "app/util/img/png.h"
#include "quality/ssimulacra2.h"

namespace quorv::task {
namespace {

bool isWebp(std::string_view b) { return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP"; }

std::string webpChunk(std::string_view bytes, const char* fourcc) {
  WebPData data{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  WebPMux* mux = WebPMuxCreate(&data, 0);
  if (!mux) return {};
  WebPData chunk;
  std::string out;
  if (WebPMuxGetChunk(mux, fourcc, &chunk) == WEBP_MUX_OK) out.assign(reinterpret_cast<const char*>(chunk.bytes), chunk.size);
  WebPMuxDelete(mux);
  return out;
}

Result<img::Image> decodeWebp(std::string_view bytes, img::ImageMeta* meta) {
  int w = 0, h = 0;
  if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h)) {
    return Fail(Error::New("webp: invalid image"));
  }
  if (Error e = img::CheckDecodeSize("webp", w, h)) return Fail(e);
  uint8_t* px = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h);
  if (!px) return Fail(Error::New("webp: invalid image"));
  img::Image im;
  im.width = w;
  im.height = h;
  im.channels = 4;
  im.pix.assign(px, px + static_cast<size_t>(w) * h * 4);
  WebPFree(px);
  meta->icc = webpChunk(bytes, "ICCP");
  meta->exif = webpChunk(bytes, "EXIF");
  meta->upright = false;  // a WebP is shown turned by its EXIF orientation (see app/util/img/format.h)
  return im;
}

// Packed RGB of a picture as shown, or RGBA when it has transparency (the score puts it over its
// own backgrounds); grey becomes RGB.
struct Shown {
  int width = 0, height = 0, channels = 3;
  std::vector<uint8_t> pix;
  quality::SrgbView view() const {
    return {pix.data(), width, height, static_cast<size_t>(width) * channels, channels};
  }
};

Result<Shown> shownFromBytes(std::string_view bytes) {
  img::ImageMeta meta;
  Result<img::Image> decoded = isWebp(bytes) ? decodeWebp(bytes, &meta) : img::DecodeBytes(bytes, &meta);
  if (!decoded) return Fail(decoded.error());
  img::Image im = std::move(*decoded);
  // A GIF frame may cover part of its screen only; the rest shows the (transparent) background.
  // Optimisers shrink frames, so the screen, not the frame, is what two GIFs have in common.
  if (bytes.substr(0, 3) == "GIF") {
    auto screen = img::DecodeConfigBytes(bytes);
    if (screen && screen->Width >= im.MaxX() && screen->Height >= im.MaxY() &&
        (im.minX != 0 || im.minY != 0 || screen->Width != im.width || screen->Height != im.height)) {
      const int ch = 4;
      img::Image canvas{0, 0, screen->Width, screen->Height, ch, {}};
      canvas.pix.assign(static_cast<size_t>(canvas.width) * canvas.height * ch, 0);
      for (int y = 0; y < im.height; ++y)
        for (int x = 0; x < im.width; ++x) {
          const uint8_t* s = im.pix.data() + (static_cast<size_t>(y) * im.width + x) * im.channels;
          uint8_t* d = canvas.pix.data() + (static_cast<size_t>(y + im.minY) * canvas.width + x + im.minX) * ch;
          const bool grey = im.channels <= 2;
          d[0] = s[0], d[1] = grey ? s[0] : s[1], d[2] = grey ? s[0] : s[2];
          d[3] = im.HasAlpha() ? s[im.channels - 1] : 255;
        }
      im = std::move(canvas);
    }
  }
  im = img::Orient(std::move(im), img::ShownOrientation(meta));
  (void)img::ConvertToSRGB(im, meta.icc);

  const int channels = im.HasAlpha() ? 4 : 3;
  Shown out{im.width, im.height, channels, {}};
  out.pix.resize(static_cast<size_t>(im.width) * im.height * channels);
  const size_t n = static_cast<size_t>(im.width) * im.height;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = im.pix.data() + i * im.channels;
    uint8_t* d = out.pix.data() + i * channels;
    d[0] = s[0], d[1] = s[0], d[2] = s[0];
    if (im.channels >= 3) d[1] = s[1], d[2] = s[2];
    if (channels == 4) d[3] = s[im.channels - 1];
  }
  return out;
}

Result<Shown> shownFromFile(const std::string& path) {
  auto bytes = util::ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  return shownFromBytes(*bytes);
}

Result<double> scoreShown(const Shown& original, const Shown& result) {
  auto s = quality::Ssimulacra2(original.view(), result.view());
  if (!s) return Fail(Error::New("score: " + s.error()));
  return *s;
}

Error plainCopy(const std::string& from, const std::string& to) {
  auto bytes = util::ReadFile(from);
  return bytes ? util::WriteFile(to, *bytes) : bytes.error();
}

// A model-free first guess where the scores of the fixed settings usually sit.
int firstGuess(double target, int lo, int hi) { return std::clamp(static_cast<int>(std::lround(target)), lo, hi); }

}  // namespace

bool WantsScore(const ::CompressOptions* options) {
  return options != nullptr && (options->score() || options->targetscore() != 0);
}

Result<double> ScoreFiles(const std::string& original, const std::string& result) {
  // Two pictures as RGB and the metric's planes of both: a failed allocation fails the score only.
  try {
    auto a = shownFromFile(original);
    if (!a) return Fail(a.error());
    auto b = shownFromFile(result);
    if (!b) return Fail(b.error());
    return scoreShown(*a, *b);
  } catch (const std::bad_alloc&) {
    return Fail(img::OutOfMemory("score"));
  }
}

Result<QualitySearch> SearchQuality(double target, int lo, int hi, int first,
                                    const std::function<Result<QualityTrial>(int quality)>& trial,
                                    int64_t sizeLimit) {
  // A typical slope of score against quality, before a second trial gives this picture's own.
  constexpr double kPriorSlope = 0.6;
  // A passing trial this close to the target ends the search: a closer one would save little.
  constexpr double kCloseEnough = 1.0;
  // A bracket whose two files differ by less than this share: the rest of it could save little.
  constexpr double kSizeSpread = 0.03;
  constexpr int kMaxRuns = 8;

  std::map<int, QualityTrial> tried;
  QualitySearch out;
  int q = std::clamp(first, lo, hi);
  // How many trials predicted from a bracket in a row fell on the side of the one before. A trial
  // extrapolated before there was a bracket does not count: its side says nothing of the line's
  // bend inside the bracket.
  int sameSide = 0;
  bool lastPassed = false, lastBracketed = false, bracketed = false;
  while (out.runs < kMaxRuns) {
    auto t = trial(q);
    ++out.runs;
    if (!t) return Fail(t.error());
    tried[q] = *t;
    const bool passed = t->score >= target;
    sameSide = bracketed && lastBracketed && passed == lastPassed ? sameSide + 1 : 0;
    lastPassed = passed;
    lastBracketed = bracketed;

    // The bracket: the lowest passing quality, and the highest failing one below it.
    int pass = -1, fail = -1;
    for (const auto& [quality, r] : tried)
      if (r.score >= target) {
        pass = quality;
        break;
      }
    for (const auto& [quality, r] : tried)
      if (r.score < target && (pass < 0 || quality < pass)) fail = quality;

    if (pass >= 0 && (pass == lo || pass - fail <= 1 || tried[pass].score - target < kCloseEnough)) break;
    if (pass >= 0 && fail >= 0 && tried[pass].size - tried[fail].size <= kSizeSpread * tried[pass].size) break;
    // Nothing passes up to the top, or raising quality only makes a file past the limit.
    if (pass < 0 && (fail == hi || (sizeLimit > 0 && tried[fail].size >= sizeLimit))) break;

    // Where the score crosses the target: on the line through the bracket, or from the slope of
    // the two trials nearest to the open side.
    double predicted;
    bracketed = pass >= 0 && fail >= 0;
    if (bracketed) {
      const double sf = tried[fail].score, sp = tried[pass].score;
      predicted = fail + (target - sf) * (pass - fail) / std::max(sp - sf, 1e-6);
      // A curve bent away from the line keeps the prediction creeping in from one side (the
      // regula falsi's weakness): after two trials on the same side, halve the bracket instead.
      if (sameSide >= 1) predicted = (fail + pass) / 2.0 - 0.5;
    } else {
      const int base = pass >= 0 ? pass : fail;
      double slope = kPriorSlope;
      if (tried.size() >= 2) {
        // The neighbour of base on the side that was tried.
        auto it = tried.find(base);
        auto other = pass >= 0 ? std::next(it) : std::prev(it);
        slope = (it->second.score - other->second.score) / (it->first - other->first);
        slope = std::max(slope, 0.05);
      }
      predicted = base + (target - tried[base].score) / slope;
    }
    // A little above the crossing: a trial just over the target ends the search, one just under
    // it needs another.
    predicted += 0.5;
    const int low = fail >= 0 ? fail + 1 : lo;
    const int high = pass >= 0 ? pass - 1 : hi;
    q = std::clamp(static_cast<int>(std::ceil(predicted)), low, high);
  }

  out.quality = tried.rbegin()->first;  // best effort: the highest quality tried
  for (const auto& [quality, r] : tried)
    if (r.score >= target) {
      out.quality = quality;
      out.met = true;
      break;
    }
  out.trial = tried[out.quality];
  return out;
}

namespace {

// One encode of a searched format at a quality: the result's bytes, or where they are.
struct Encoder {
  int lo = 0, hi = 100;
  // Encodes at quality q into `path` (JPEG, WebP) or returns the bytes.
  std::function<Result<std::string>(int q)> encode;
};

}  // namespace

namespace {

Error compressScored(const std::string& format, const std::string& toFormat, const std::string& in,
                     const std::string& out, const ::CompressOptions& options, std::optional<double>* score,
                     const std::function<Error(const std::string&, const std::string&)>& plain,
                     int* runs) {
  const double target = options.targetscore();
  if (target != 0) {
    if (options.targetsize() != 0) return errorTargetScoreWithTargetSize;
    if (!(target > 0 && target <= 100)) return errorTargetScoreRange;
  }
  const bool lossless = toFormat == "webp_lossless";
  const bool searched = target != 0 && !lossless && format != "gif" &&
                        (toFormat.empty() ? (format == "jpg" || format == "png") : toFormat == "webp_lossy");
  if (!searched) {
    if (Error e = plain(in, out)) return e;
    // Measured as it will be shown, a lossless WebP too (its pixels are the original's only as the
    // encoder read them: a palette index out of range, say, comes out otherwise): with what the
    // tool dropped put back (the pipeline's own put-back afterwards finds nothing left to do).
    if (Error e = img::PutBackWhatToolsDrop(in, out)) return e;
    auto s = ScoreFiles(in, out);
    if (!s) return s.error();
    if (score) *score = *s;
    return {};
  }

  auto original = shownFromFile(in);
  if (!original) return original.error();
  auto originalSize = getFileSize(in);
  if (!originalSize) return originalSize.error();

  const std::string trialPath = out + ".trial";
  struct RemoveTrial {
    const std::string& p;
    ~RemoveTrial() { (void)util::RemoveFile(p); }
  } removeTrial{trialPath};

  const std::string uprightPath = out + ".upright.pam";
  std::string webpSource;
  struct RemoveUpright {
    const std::string& p;
    ~RemoveUpright() { (void)util::RemoveFile(p); }
  } removeUpright{uprightPath};
  // A trial gets back what the tool dropped (the ICC profile above all) before it is scored, so
  // that it is judged in the colours it will be shown in.
  auto keptTrial = [&]() -> Result<std::string> {
    if (Error e = img::PutBackWhatToolsDrop(in, trialPath)) return Fail(e);
    return util::ReadFile(trialPath);
  };

  Encoder enc;
  if (format == "jpg" && toFormat.empty()) {
    enc.lo = 20;
    enc.hi = 100;
    enc.encode = [&](int q) -> Result<std::string> {
      auto r = img::DoCjpeg(in, q);
      if (r.err) return Fail(r.err);
      return std::move(r.out);
    };
  } else if (toFormat == "webp_lossy") {
    // cwebp reads the picture upright and in sRGB where the plain conversion would (see
    // UprightWebpInput), so a trial is scored, and kept, as the conversion would have made it.
    auto source = img::UprightWebpInput(in, uprightPath);
    if (!source) return source.error();
    webpSource = *source;
    enc.lo = 0;
    enc.hi = 100;
    enc.encode = [&](int q) -> Result<std::string> {
      auto r = img::Execute("cwebp", {"-q", std::to_string(q), "-o", trialPath, "--", webpSource});
      // Exit 0 with its statistics on standard error is success.
      const std::string& t = r.err.Text();
      if (r.err && (t.starts_with("exit status") || t.starts_with("signal") || t.find("bytes") == std::string::npos)) {
        return Fail(r.err);
      }
      return keptTrial();
    };
  } else {
    enc.lo = 1;
    enc.hi = 100;
    enc.encode = [&](int q) -> Result<std::string> {
      auto r = img::Execute("pngquant-mod", {in, "--output=" + trialPath, fmt::format("--quality=0-{}", q), "-f"});
      if (r.err) return Fail(r.err);
      return keptTrial();
    };
  }

  std::map<int, std::string> kept;  // bytes of every trial, to write the chosen one
  auto trial = [&](int q) -> Result<QualityTrial> {
    auto bytes = enc.encode(q);
    if (!bytes) return Fail(bytes.error());
    auto shown = shownFromBytes(*bytes);
    if (!shown) return Fail(shown.error());
    auto s = scoreShown(*original, *shown);
    if (!s) return Fail(s.error());
    QualityTrial t{*s, static_cast<int64_t>(bytes->size())};
    kept[q] = std::move(*bytes);
    log::Info(fmt::format("score search q={} score={:.2f} size={}", q, t.score, t.size));
    return t;
  };
  auto found = SearchQuality(target, enc.lo, enc.hi, firstGuess(target, enc.lo, enc.hi), trial, *originalSize);
  if (!found) return found.error();
  if (runs) *runs = found->runs;
  const bool png = format == "png" && toFormat.empty();
  // No palette reaches the target: the PNG keeps its own pixels and is only deflated anew, which
  // scores 100 and is what the user asked for rather than a visibly worse picture.
  const bool keepPixels = png && !found->met;
  if (Error e = keepPixels ? plainCopy(in, out) : util::WriteFile(out, kept[found->quality])) return e;
  if (png) {
    // The deflate pass is lossless: run once, on the kept result only.
    auto input = util::ReadFile(in);
    const char* recompressor = input && img::PNGExistColorProfile(*input) ? "advdef" : "advpng";
    if (Error e = img::Execute(recompressor, {"-z", "-3", out}).err) return e;
  }
  if (score) *score = keepPixels ? 100.0 : found->trial.score;
  return {};
}

}  // namespace

Error CompressScored(const std::string& format, const std::string& toFormat, const std::string& in,
                     const std::string& out, const ::CompressOptions& options, std::optional<double>* score,
                     const std::function<Error(const std::string&, const std::string&)>& plain,
                     int* runs) {
  try {
    return compressScored(format, toFormat, in, out, options, score, plain, runs);
  } catch (const std::bad_alloc&) {
    return img::OutOfMemory("score");
  }
}

}  // namespace quorv::task
