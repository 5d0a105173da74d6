// Target-size search: compress an image so that its file comes out at (or just under) a requested
// size. A normal compression is tried first; only a result that is too large starts a search,
// either over the JPEG encoder quality (when target dimensions are fixed) or over the pixel
// dimensions, predicting each next scale from the sizes measured so far.
//
// The per-format behaviour sits behind ICompress. The strategies keep no state between calls and
// are safe to share across threads; the external operations they call are gathered in SearchTools
// so that tests and benchmarks can put their own in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "app/error.h"
#include "app/util/img/cmd.h"

namespace quorv::task {

// What the pipeline asks of one search. Dimensions take effect only when both are > 0.
struct CompressOption {
  int64_t targetWidth = 0;
  int64_t targetHeight = 0;
  int64_t initQuality = 0;  // JPEG quality of the first attempt with target dimensions
  int64_t minQuality = 0;   // range of the JPEG quality bisection
  int64_t maxQuality = 0;
};

// Result of a strategy operation. fileWritten: the result already is in the file at the output
// path and `out` is not the image; otherwise `out` is the image and the caller writes it.
struct CompressResult {
  std::string out;
  bool fileWritten = false;
  Error err;
};

// Result of one trial at given dimensions: the bytes, their size and the error.
struct TrialResult {
  std::string out;
  int64_t size = 0;
  Error err;
};

// The external operations the strategies call. RealSearchTools() holds the real ones.
struct SearchTools {
  std::function<img::ToolResult(const std::string& in, int quality)> doCjpeg;
  std::function<img::ToolResult(const std::string& in, const std::string& out)> compressPng;
  std::function<img::ToolResult(const std::string& in, const img::GifOption* opt)> doGifsicle;
  std::function<Result<std::pair<int, int>>(const std::string& path)> getDimensions;
  // Decodes any supported image, resamples it to w x h and writes a PNG to `out`.
  std::function<Error(const std::string& in, const std::string& out, int w, int h)> resizePNG;
  // The scaled-JPEG resizer; returns the JPEG bytes when `out` is empty.
  std::function<Result<std::string>(const std::string& in, const std::string& out, int w, int h)> resizeJPEG;
};
const SearchTools& RealSearchTools();

class ICompress {
 public:
  virtual ~ICompress() = default;
  // Re-encodes the JPEG at `in` at qualities between min and max.
  virtual CompressResult findBestQuality(const std::string& in, int64_t targetFileSize, int64_t tolerantSize,
                                         float min, float max) const = 0;
  // Shrinks the pixel dimensions of `in` until the result fits.
  virtual CompressResult findBestSize(const std::string& in, const std::string& out, int64_t targetFileSize,
                                      int64_t tolerantSize) const = 0;
  // The ordinary compression (with target dimensions when the option has both).
  virtual CompressResult tryNormalCompress(const std::string& in, const std::string& out,
                                           const CompressOption* option) const = 0;
};

// The three strategies. A default-constructed one uses the real tools; `tools` must outlive it.
class CompressJPEGTargetSize final : public ICompress {
 public:
  explicit CompressJPEGTargetSize(const SearchTools& tools = RealSearchTools()) : tools_(tools) {}
  CompressResult findBestQuality(const std::string& in, int64_t targetFileSize, int64_t tolerantSize, float min,
                                 float max) const override;
  CompressResult findBestSize(const std::string& in, const std::string& out, int64_t targetFileSize,
                              int64_t tolerantSize) const override;
  CompressResult tryNormalCompress(const std::string& in, const std::string& out,
                                   const CompressOption* option) const override;
  // One dimension trial: resize next to the output (at TrialPath), encode, delete. The trial goes
  // beside the output, not the input: the input's folder may be one that cannot be written.
  TrialResult changeSize(const std::string& in, const std::string& out, int w, int h) const;
  // Where a trial for the output at `out` is written: the output path followed by "try.jpg".
  static std::string TrialPath(const std::string& out) { return out + "try.jpg"; }
  static double predictScale(double sizePercent);

 private:
  const SearchTools& tools_;
};

class CompressPNGTargetSize final : public ICompress {
 public:
  explicit CompressPNGTargetSize(const SearchTools& tools = RealSearchTools()) : tools_(tools) {}
  CompressResult findBestQuality(const std::string& in, int64_t targetFileSize, int64_t tolerantSize, float min,
                                 float max) const override;
  CompressResult findBestSize(const std::string& in, const std::string& out, int64_t targetFileSize,
                              int64_t tolerantSize) const override;
  CompressResult tryNormalCompress(const std::string& in, const std::string& out,
                                   const CompressOption* option) const override;
  // One dimension trial, written at `out`. Its bytes are the PNG file read back, so that the
  // result a search keeps is the image itself and not whatever trial ran last.
  TrialResult changeSize(const std::string& in, const std::string& out, int w, int h) const;
  static double predictScale(double sizePercent);

 private:
  const SearchTools& tools_;
};

class CompressGifTargetSize final : public ICompress {
 public:
  explicit CompressGifTargetSize(const SearchTools& tools = RealSearchTools()) : tools_(tools) {}
  CompressResult findBestQuality(const std::string& in, int64_t targetFileSize, int64_t tolerantSize, float min,
                                 float max) const override;
  CompressResult findBestSize(const std::string& in, const std::string& out, int64_t targetFileSize,
                              int64_t tolerantSize) const override;
  CompressResult tryNormalCompress(const std::string& in, const std::string& out,
                                   const CompressOption* option) const override;
  // One dimension trial; the GIF comes back in memory.
  TrialResult changeSize(const std::string& in, int w, int h) const;
  static double predictScale(double sizePercent);

 private:
  const SearchTools& tools_;
};

// Compresses `in` so that the file at `out` is at most about targetFileSize bytes. Tolerance is a
// fraction of the target. On success the output file holds the result; on a search error it is
// deleted. `option` may be null.
struct TargetSizeResult {
  std::string out;
  Error err;
};
TargetSizeResult CompressTargetSize(const std::string& in, const std::string& out, int64_t targetFileSize,
                                    double tolerance, const CompressOption* option, const ICompress& strategy);

// The quality bisection over [min, max] with the given encoder (quality truncated to an integer).
using EncodeFunc = std::function<img::ToolResult(const std::string& path, int quality)>;
CompressResult findBestQuality(const std::string& path, int64_t targetFileSize, int64_t tolerantSize, float min,
                               float max, const EncodeFunc& encode);

// The dimension search. changeSize compresses the input at (w, h); predictScale maps the target's
// place between the two bounding sizes to the fraction of the scale range to move to.
using ChangeSizeFunc = std::function<TrialResult(int w, int h)>;
using PredictScaleFunc = std::function<double(double sizePercent)>;
using DimensionsFunc = std::function<Result<std::pair<int, int>>(const std::string& path)>;

// Sizes need not fall monotonically with the scale, so the search also ends after this many trials
// (the first one included), as it does when the scale range has become too narrow.
inline constexpr int maxPredictTrials = 20;

TargetSizeResult targetSizePredictSearch(const std::string& in, int64_t targetFileSize, int64_t tolerantSize,
                                         const ChangeSizeFunc& changeSize, const PredictScaleFunc& predictScale,
                                         const DimensionsFunc& getDimensions = RealSearchTools().getDimensions);

// Resizes the JPEG at `in` to w x h and carries its EXIF segment and its ICC profile segments over
// unchanged (the resizer writes neither). Writes the result to `out` unless it is empty; returns the
// bytes either way.
Result<std::string> jpgResizePreserveExif(const std::string& in, const std::string& out, int w, int h,
                                          const SearchTools& tools = RealSearchTools());

}  // namespace quorv::task
