// Conversions into AVIF, JPEG XL and JPEG, and WebP/AVIF re-encoded in their own format.
#include "app/task/convert.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "app/log.h"
#include "app/task/errors.h"
#include "app/task/score.h"
#include "app/task/target_avif.h"
#include "app/util/fileio.h"
#include "app/util/img/keep.h"
#include "app/util/img/modern.h"
#include "app/util/path.h"

namespace quorv::task {
namespace {

// A requested size is met at 95 % of it, within 5 % of the request, as for the other formats.
constexpr double kTargetFactor = 0.95;
constexpr double kTolerance = 0.05 / 0.95;

const Error errorTargetNotSearched =
    Error::New("a target size or score is searched for avif among the conversions, not for jxl or jpg");
// A WebP kept as WebP is re-encoded at cwebp's own settings; a size it was asked for would be
// silently missed.
const Error errorWebpTargetSize =
    Error::New("a target size is not searched for a WebP image kept as WebP: convert it to avif to reach a size");

bool endsWithNoCase(const std::string& s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i]) return false;
  }
  return true;
}

// avifenc at quantiser q into `path`, read back.
Result<std::string> avifTrial(const std::string& in, const std::string& path, int q) {
  auto r = img::CompressAvif(in, path, q);
  if (r.err) return Fail(r.err);
  return util::ReadFile(path);
}

Error runAvif(const std::string& in, const std::string& out, const ::CompressOptions* options,
              std::optional<double>* score) {
  const bool targetSize = options != nullptr && options->targetsize() != 0;
  const bool targetScore = options != nullptr && options->targetscore() != 0;
  if (targetSize && targetScore) return errorTargetScoreWithTargetSize;
  if (targetScore && !(options->targetscore() > 0 && options->targetscore() <= 100)) return errorTargetScoreRange;

  if (targetSize) {
    const double t = static_cast<double>(options->targetsize()) * kTargetFactor;
    const int64_t target = t >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(t);
    auto found = SearchAvifSize(target, kTolerance, [&](int q) { return avifTrial(in, out, q); });
    if (!found) return found.error();
    return util::WriteFile(out, found->bytes);
  }
  if (targetScore) {
    const std::string trialPath = out + ".trial";
    struct RemoveTrial {
      const std::string& p;
      ~RemoveTrial() { (void)util::RemoveFile(p); }
    } removeTrial{trialPath};
    double kept = 0;
    auto found = SearchAvifScore(
        options->targetscore(), [&](int q) { return avifTrial(in, trialPath, q); },
        [&](const std::string& bytes) -> Result<double> {
          if (Error e = util::WriteFile(trialPath, bytes)) return Fail(e);
          return ScoreFiles(in, trialPath);
        },
        &kept);
    if (!found) return found.error();
    if (score) *score = kept;
    return util::WriteFile(out, found->bytes);
  }
  return img::CompressAvif(in, out).err;
}

// A lossy WebP kept as WebP with a target score: cwebp's quality searched as for the conversions,
// each trial with its profile and EXIF put back before it is scored.
Error searchWebpScore(const std::string& in, const std::string& out, double target, std::optional<double>* score) {
  const util::RemoveOnExit trialFile(out + ".trial");
  const std::string& trialPath = trialFile.path();
  auto originalSize = util::FileSize(in);
  if (!originalSize) return originalSize.error();
  std::map<int, std::string> kept;
  auto trial = [&](int q) -> Result<QualityTrial> {
    if (Error e = img::WebpOfDecoded(in, trialPath, false, q).err) return Fail(e);
    if (Error e = img::PutBackWhatToolsDrop(in, trialPath)) return Fail(e);
    auto bytes = util::ReadFile(trialPath);
    if (!bytes) return Fail(bytes.error());
    auto s = ScoreFiles(in, trialPath);
    if (!s) return Fail(s.error());
    QualityTrial t{*s, static_cast<int64_t>(bytes->size())};
    log::Info(fmt::format("webp score search q={} score={:.2f} size={}", q, t.score, t.size));
    kept[q] = std::move(*bytes);
    return t;
  };
  const int first = std::clamp(static_cast<int>(std::lround(target)), 0, 100);
  auto found = SearchQuality(target, 0, 100, first, trial, static_cast<int64_t>(*originalSize));
  if (!found) return found.error();
  if (score) *score = found->trial.score;
  return util::WriteFile(out, kept[found->quality]);
}

}  // namespace

bool IsConvertTarget(const std::string& toFormat) { return toFormat == "avif" || toFormat == "jxl" || toFormat == "jpg"; }

bool IsModernInput(const std::string& format) { return format == "webp" || format == "avif" || format == "heic"; }

bool IsModernRun(const std::string& format, const std::string& toFormat) {
  // A JPEG asked to become a JPEG takes the ordinary JPEG path.
  if (toFormat == "jpg" && format == "jpg") return false;
  return IsConvertTarget(toFormat) || (toFormat.empty() && IsModernInput(format));
}

std::string ConvertExtension(const std::string& toFormat, const std::string& name) {
  if (toFormat == "avif") return ".avif";
  if (toFormat == "jxl") return ".jxl";
  if (toFormat == "jpg") return endsWithNoCase(name, ".jpg") || endsWithNoCase(name, ".jpeg") ? "" : ".jpg";
  return "";
}

Error CheckConversion(const std::string& format, const std::string& toFormat) {
  if (format == "heic" && toFormat.empty()) return img::ErrorHeicNeedsFormat;
  return {};
}

Error RunModern(const std::string& format, const std::string& toFormat, const std::string& in,
                const std::string& out, const ::CompressOptions* options, std::optional<double>* score) {
  if (Error e = CheckConversion(format, toFormat)) return e;
  // Only the AVIF quality is searched; a lossless JPEG XL scores 100 whatever the target.
  if (options != nullptr && (toFormat == "jxl" || toFormat == "jpg") && options->targetsize() != 0) {
    return errorTargetNotSearched;
  }
  if (options != nullptr && toFormat == "jpg" && options->targetscore() != 0) return errorTargetNotSearched;
  if (options != nullptr && toFormat.empty() && format == "webp" && options->targetsize() != 0) {
    return errorWebpTargetSize;
  }
  if (options != nullptr && options->targetscore() != 0) {
    if (options->targetsize() != 0) return errorTargetScoreWithTargetSize;
    if (!(options->targetscore() > 0 && options->targetscore() <= 100)) return errorTargetScoreRange;
  }
  // A picture kept in its own format: read once, for the animation check and WebP's kind.
  std::string own;
  if (toFormat.empty()) {
    auto bytes = util::ReadFile(in);
    if (!bytes) return bytes.error();
    if (img::IsAnimatedWebpOrAvif(*bytes)) return img::ErrorAnimationNotReencoded;
    own = std::move(*bytes);
  }
  const bool wantsScore = WantsScore(options);
  Error err;
  bool lossless = false;
  if (toFormat == "avif" || (toFormat.empty() && format == "avif")) {
    // runAvif measures the score itself when it searches for one.
    if (options != nullptr && options->targetscore() != 0) return runAvif(in, out, options, score);
    err = runAvif(in, out, options, score);
  } else if (toFormat == "jxl") {
    err = img::CompressJxl(in, out).err;
    lossless = true;
  } else if (toFormat == "jpg") {
    err = img::ConvertToJpg(in, out).err;
  } else if (toFormat.empty() && format == "webp") {
    lossless = img::IsLosslessWebp(own);
    if (!lossless && options != nullptr && options->targetscore() != 0) {
      return searchWebpScore(in, out, options->targetscore(), score);
    }
    err = img::ReencodeWebp(in, out).err;
  } else {
    return errorFormatNotSupported;
  }
  if (err || !wantsScore) return err;
  // A lossless JPEG XL is taken to show the original's pixels. A lossless WebP is measured: its
  // encoder reads the picture as its own decoder does, which is not always as ours does.
  if (lossless && toFormat == "jxl") {
    if (score) *score = 100.0;
    return {};
  }
  auto s = ScoreFiles(in, out);
  if (!s) return s.error();
  if (score) *score = *s;
  return {};
}

}  // namespace quorv::task
