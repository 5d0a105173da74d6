// Target-size search: the normal attempt, the JPEG quality bisection, the dimension search with its
// per-format size predictors, the per-format trials and the JPEG resize that keeps EXIF and ICC profile.
#include "app/task/target_size.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "app/log.h"
#include "app/task/file_size.h"
#include "app/task/errors.h"
#include "app/util/epegbinding/binding.h"
#include "app/util/fileio.h"
#include "app/util/img/format.h"
#include "app/util/img/gif_screen.h"
#include "app/util/img/jpg_chunk.h"
#include "app/util/img/keep.h"

namespace quorv::task {

namespace {

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() { ::close(fd_); }

 private:
  int fd_;
};

// Option dimensions are 64-bit; the resizers take int.
int toInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

bool hasTargetDimensions(const CompressOption* option) {
  return option != nullptr && option->targetWidth > 0 && option->targetHeight > 0;
}

// (sizePercent / a) ^ b: the inverse of the size model size = a * scale ^ (1/b).
double powerLaw(double sizePercent, double a, double b) { return std::pow(sizePercent / a, b); }

}  // namespace

const SearchTools& RealSearchTools() {
  static const SearchTools tools{
      .doCjpeg = [](const std::string& in, int quality) { return img::DoCjpeg(in, quality); },
      .compressPng = [](const std::string& in, const std::string& out) { return img::CompressPng(in, out); },
      .doGifsicle = [](const std::string& in, const img::GifOption* opt) { return img::DoGifsicle(in, opt); },
      // A GIF is shrunk as a whole screen (gifsicle --resize scales the screen), so its size is
      // the screen's as a viewer shows it, not its first frame's.
      .getDimensions = [](const std::string& path) -> Result<std::pair<int, int>> {
        if (auto f = img::DetectFileFormat(path); f && *f == "gif") {
          if (auto screen = img::ReadGifScreen(path); screen && screen->shownWidth > 0 && screen->shownHeight > 0) {
            return std::pair{screen->shownWidth, screen->shownHeight};
          }
        }
        return img::GetDimensions(path);
      },
      .resizePNG = [](const std::string& in, const std::string& out, int w, int h) -> Error {
        auto r = img::ResizePNG(in, out, w, h);
        return r ? Error() : r.error();
      },
      .resizeJPEG = [](const std::string& in, const std::string& out, int w,
                       int h) { return epegbinding::Resize(in, out, w, h); },
  };
  return tools;
}

// ---------------------------------------------------------------------------------------------
// CompressTargetSize

TargetSizeResult CompressTargetSize(const std::string& in, const std::string& out, int64_t targetFileSize,
                                    double tolerance, const CompressOption* option, const ICompress& strategy) {
  if (targetFileSize == 0) return {"", errorTargetSizeRequired};

  CompressResult r = strategy.tryNormalCompress(in, out, option);
  if (r.err) return {std::move(r.out), r.err};

  int64_t size = 0;
  if (r.fileWritten) {
    auto s = getFileSize(out);
    if (!s) return {std::move(r.out), s.error()};
    size = *s;
  } else {
    size = static_cast<int64_t>(r.out.size());
  }

  const auto tolerantSize = static_cast<int64_t>(static_cast<double>(targetFileSize) * tolerance);
  if (size - tolerantSize > targetFileSize) {
    if (hasTargetDimensions(option)) {
      // The quality search re-encodes what the normal attempt left at the output path.
      r = strategy.findBestQuality(out, targetFileSize, tolerantSize, static_cast<float>(option->minQuality),
                                   static_cast<float>(option->maxQuality));
    } else {
      r = strategy.findBestSize(in, out, targetFileSize, tolerantSize);
    }
    if (r.err) (void)util::RemoveFile(out);
  }

  Error err = r.err;
  if (!err && !r.fileWritten) err = util::WriteFile(out, r.out);
  return {std::move(r.out), err};
}

// ---------------------------------------------------------------------------------------------
// Quality bisection

CompressResult findBestQuality(const std::string& path, int64_t targetFileSize, int64_t tolerantSize, float min,
                               float max, const EncodeFunc& encode) {
  constexpr float minStep = 2;
  std::string out;
  bool kept = false;
  int64_t maxSize = 0;
  Error err;
  for (;;) {
    const float mid = (min + max) * 0.5f;
    // Written so that a NaN bound stops the search instead of encoding at a garbage quality.
    if (!(mid - min >= minStep)) {
      if (!kept) err = errorTargetSizeBinarySearchNotFound;
      break;
    }
    img::ToolResult r = encode(path, static_cast<int>(mid));
    if (r.err) {
      err = r.err;
      break;
    }
    const auto n = static_cast<int64_t>(r.out.size());
    log::Println(fmt::format("n: {} targetSize: {} tolerantSize: {} mid,min,max: {} {} {}", n, targetFileSize,
                             tolerantSize, mid, min, max));
    if (n - targetFileSize > tolerantSize) {
      maxSize = n;
      max = mid;
    } else if (targetFileSize - n > tolerantSize) {
      out = std::move(r.out);
      kept = true;
      min = mid;
    } else {
      out = std::move(r.out);
      break;
    }
  }
  if (err && maxSize > 0) err = errorWithSize(err, maxSize);
  return {std::move(out), false, err};
}

// ---------------------------------------------------------------------------------------------
// Dimension search

TargetSizeResult targetSizePredictSearch(const std::string& in, int64_t targetFileSize, int64_t tolerantSize,
                                         const ChangeSizeFunc& changeSize, const PredictScaleFunc& predictScale,
                                         const DimensionsFunc& getDimensions) {
  constexpr double minStep = 10;
  auto dims = getDimensions(in);
  if (!dims) return {"", dims.error()};
  const int w = dims->first;
  const int h = dims->second;
  const double initMax = std::max(w, h);

  TrialResult first = changeSize(static_cast<int>(static_cast<float>(w) * 0.99f),
                                 static_cast<int>(static_cast<float>(h) * 0.99f));
  if (first.err) return {std::move(first.out), first.err};

  const int64_t n = first.size;
  double maxSize = static_cast<double>(n);
  double minSize = 0;
  double min = 0;
  double max = initMax;
  // The first trial seeds the model; it is kept only when it is not too large, so that a search
  // whose every trial is too large ends in the not-found error instead of a result over the target.
  std::string out;
  if (n - targetFileSize <= tolerantSize) out = std::move(first.out);
  int trials = 1;
  Error err;
  for (;;) {
    const double sizePercent = (static_cast<double>(targetFileSize) - minSize) / (maxSize - minSize);
    const double p = predictScale(sizePercent);
    double ps = min / initMax + (max / initMax - min / initMax) * p;
    double mid = ps * initMax;
    // The model assumes sizes fall with the scale. When measured sizes do not (a quantiser or a
    // re-encode can make a smaller picture larger, or the first trial already came out below the
    // target), the prediction can leave the range or be NaN. A prediction beyond the upper bound
    // still says the target lies near it: try just below it. Anything else halves the range.
    if (!(mid > min && mid < max)) {
      mid = p >= 1 ? max - minStep / 2 : min + (max - min) * 0.5;
      ps = mid / initMax;
    }
    log::Println(fmt::format("percentValue min:{:f} max:{:f} ps:{:f} mid:{:f} initMax:{:f}", min, max, ps, mid,
                             initMax));
    if (!(mid - min >= minStep) || trials >= maxPredictTrials) {
      if (out.empty()) err = errorTargetSizePredictSearchNotFound;
      break;
    }

    TrialResult t = changeSize(static_cast<int>(ps * w), static_cast<int>(ps * h));
    ++trials;
    if (t.err) {
      err = t.err;
      break;
    }
    const int64_t rs = t.size;
    log::Println(fmt::format("n: {} targetSize: {} tolerantSize: {} mid,min,max: {} {} {} rs: {}", n, targetFileSize,
                             tolerantSize, mid, min, max, rs));
    if (rs - targetFileSize > tolerantSize) {
      maxSize = static_cast<double>(rs);
      max = mid;
    } else if (targetFileSize - rs > tolerantSize) {
      out = std::move(t.out);
      minSize = static_cast<double>(rs);
      min = mid;
    } else {
      out = std::move(t.out);
      break;
    }
  }
  if (err && maxSize > 0) err = errorWithSize(err, static_cast<int64_t>(maxSize));
  return {std::move(out), err};
}

// ---------------------------------------------------------------------------------------------
// EXIF-preserving JPEG resize

Result<std::string> jpgResizePreserveExif(const std::string& in, const std::string& out, int w, int h,
                                          const SearchTools& tools) {
  const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", in, errno));
  FdCloser closer(fd);

  auto resized = tools.resizeJPEG(in, "", w, h);
  if (!resized) return Fail(resized.error());

  auto chunks = img::ParseJPGChunksFromReader(img::NewFileReader(fd));
  if (!chunks) return Fail(chunks.error());

  std::string result;
  img::JPGChunkPtr exif = chunks->GetExif();
  std::optional<img::APP1> app1 = exif ? exif->App1() : std::nullopt;
  const bool hasIcc = std::ranges::any_of(chunks->Chunks, [](const img::JPGChunkPtr& c) {
    return c->Type() == 0xE2 && c->Data().starts_with(std::string_view("ICC_PROFILE\0", 12));
  });
  if (!app1 && !hasIcc) {
    result = std::move(*resized);
  } else {
    // The resizer writes neither; the encoder run on this file copies both into the result.
    auto target = img::ParseJPGChunks(std::move(*resized));
    if (!target) return Fail(target.error());
    if (app1) target->SetFirstApp1(*app1);
    (void)img::CopyIccSegments(*chunks, *target);
    auto bytes = target->Bytes();
    if (!bytes) return Fail(bytes.error());
    result = std::move(*bytes);
  }

  if (!out.empty()) {
    if (Error e = util::WriteFile(out, result)) return Fail(e);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// JPEG strategy

CompressResult CompressJPEGTargetSize::tryNormalCompress(const std::string& in, const std::string& out,
                                                         const CompressOption* option) const {
  if (hasTargetDimensions(option)) {
    auto resized = jpgResizePreserveExif(in, out, toInt(option->targetWidth), toInt(option->targetHeight), tools_);
    if (!resized) return {"", false, resized.error()};
    img::ToolResult r = tools_.doCjpeg(out, toInt(option->initQuality));
    return {std::move(r.out), false, r.err};
  }
  img::ToolResult r = tools_.doCjpeg(in, img::DefaultCjpegQuality);
  return {std::move(r.out), false, r.err};
}

CompressResult CompressJPEGTargetSize::findBestQuality(const std::string& in, int64_t targetFileSize,
                                                       int64_t tolerantSize, float min, float max) const {
  return task::findBestQuality(in, targetFileSize, tolerantSize, min, max, tools_.doCjpeg);
}

CompressResult CompressJPEGTargetSize::findBestSize(const std::string& in, const std::string& out,
                                                    int64_t targetFileSize, int64_t tolerantSize) const {
  auto r = targetSizePredictSearch(
      in, targetFileSize, tolerantSize, [&](int w, int h) { return changeSize(in, out, w, h); }, &predictScale,
      tools_.getDimensions);
  return {std::move(r.out), false, r.err};
}

TrialResult CompressJPEGTargetSize::changeSize(const std::string& in, const std::string& out, int w, int h) const {
  const std::string tryOutput = TrialPath(out);
  // Bound to scope so that no trial file stays behind, also when the resize or its write fails.
  util::RemoveOnExit removeTrial(tryOutput);
  auto resized = jpgResizePreserveExif(in, tryOutput, w, h, tools_);
  if (!resized) return {"", 0, resized.error()};
  img::ToolResult r = tools_.doCjpeg(tryOutput, img::DefaultCjpegQuality);
  const auto size = static_cast<int64_t>(r.out.size());
  return {std::move(r.out), size, r.err};
}

double CompressJPEGTargetSize::predictScale(double sizePercent) {
  return powerLaw(sizePercent, 1.01190624, 0.6900098946038866);
}

// ---------------------------------------------------------------------------------------------
// PNG strategy

CompressResult CompressPNGTargetSize::tryNormalCompress(const std::string& in, const std::string& out,
                                                        const CompressOption* option) const {
  if (hasTargetDimensions(option)) {
    if (Error e = tools_.resizePNG(in, out, toInt(option->targetWidth), toInt(option->targetHeight))) {
      return {"", true, e};
    }
    img::ToolResult r = tools_.compressPng(out, out);
    return {std::move(r.out), true, r.err};
  }
  img::ToolResult r = tools_.compressPng(in, out);
  return {std::move(r.out), true, r.err};
}

CompressResult CompressPNGTargetSize::findBestQuality(const std::string&, int64_t, int64_t, float, float) const {
  return {"", false, errorNoQualityFound};
}

CompressResult CompressPNGTargetSize::findBestSize(const std::string& in, const std::string& out,
                                                   int64_t targetFileSize, int64_t tolerantSize) const {
  // Every trial overwrites the output file, so the file holds the last trial while the search may
  // have kept an earlier one. The kept trial's bytes are the PNG itself and are written back.
  auto r = targetSizePredictSearch(
      in, targetFileSize, tolerantSize, [&](int w, int h) { return changeSize(in, out, w, h); }, &predictScale,
      tools_.getDimensions);
  return {std::move(r.out), false, r.err};
}

TrialResult CompressPNGTargetSize::changeSize(const std::string& in, const std::string& out, int w, int h) const {
  if (Error e = tools_.resizePNG(in, out, w, h)) return {"", 0, e};
  img::ToolResult r = tools_.compressPng(out, out);
  Error err = r.err;
  std::string png;
  if (!err) {
    auto bytes = util::ReadFile(out);
    if (bytes) {
      png = std::move(*bytes);
    } else {
      err = bytes.error();
    }
  }
  if (err) {
    (void)util::RemoveFile(out);
    return {std::move(r.out), 0, err};
  }
  const auto size = static_cast<int64_t>(png.size());
  return {std::move(png), size, Error()};
}

double CompressPNGTargetSize::predictScale(double sizePercent) {
  return powerLaw(sizePercent, 1.01152825, 0.5963734376201227);
}

// ---------------------------------------------------------------------------------------------
// GIF strategy

CompressResult CompressGifTargetSize::tryNormalCompress(const std::string& in, const std::string& out,
                                                        const CompressOption* option) const {
  if (hasTargetDimensions(option)) {
    img::GifOption opt{.OutputPath = out, .Width = toInt(option->targetWidth), .Height = toInt(option->targetHeight)};
    img::ToolResult r = tools_.doGifsicle(in, &opt);
    return {std::move(r.out), true, r.err};
  }
  img::ToolResult r = tools_.doGifsicle(in, nullptr);
  return {std::move(r.out), false, r.err};
}

CompressResult CompressGifTargetSize::findBestQuality(const std::string&, int64_t, int64_t, float, float) const {
  return {"", false, errorNoQualityFound};
}

CompressResult CompressGifTargetSize::findBestSize(const std::string& in, const std::string& out,
                                                   int64_t targetFileSize, int64_t tolerantSize) const {
  auto r = targetSizePredictSearch(
      in, targetFileSize, tolerantSize, [&](int w, int h) { return changeSize(in, w, h); }, &predictScale,
      tools_.getDimensions);
  return {std::move(r.out), false, r.err};
}

TrialResult CompressGifTargetSize::changeSize(const std::string& in, int w, int h) const {
  img::GifOption opt{.OutputPath = "", .Width = w, .Height = h};
  img::ToolResult r = tools_.doGifsicle(in, &opt);
  const int64_t size = r.err ? 0 : static_cast<int64_t>(r.out.size());
  return {std::move(r.out), size, r.err};
}

double CompressGifTargetSize::predictScale(double sizePercent) {
  return powerLaw(sizePercent, 1.01232135, 0.6466144457391677);
}

}  // namespace quorv::task
