// The perceptual score of a result beside its original, and the search for the encoder quality
// whose result just reaches a requested score.
//
// Scores are taken on the pictures as a viewer shows them (EXIF orientation and ICC profile
// applied, a GIF's first frame on its screen, transparency over a dark and over a light background
// with the worse score kept), at full resolution: a score of shrunk pictures comes out far too high. Everything here runs on the caller's thread,
// which for a managed image is the worker that made the result, under its pool slot.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/error.h"
#include "app/web/rpcpb/rpc.pb.h"

namespace quorv::task {

inline const Error errorTargetScoreWithTargetSize = Error::New("targetScore and targetSize cannot be combined");
inline const Error errorTargetScoreRange = Error::New("targetScore must be in (0, 100]");

// True when the options ask for a score: `score`, or any target score (a bad one included, so that
// it is refused rather than ignored).
bool WantsScore(const ::CompressOptions* options);

// The score of the picture in `result` against the one in `original` (JPEG, PNG, GIF or WebP files).
Result<double> ScoreFiles(const std::string& original, const std::string& result);

// One trial of a quality search: the result's score, and its size in bytes.
struct QualityTrial {
  double score = 0;
  int64_t size = 0;
};

struct QualitySearch {
  int quality = 0;           // the quality kept
  QualityTrial trial;        // its score and size
  int runs = 0;              // trials made
  bool met = false;          // the kept result reaches the target
};

// Finds the lowest quality in [lo, hi] whose score is at least `target`, with a model of score
// against quality fitted to the trials so far (a straight line through the two nearest trials, a
// typical slope before there are two) instead of halving. `trial` encodes and scores one quality;
// an error stops the search. When no quality reaches the target, the trial at `hi` is kept (best
// effort), or the highest one tried when its file already reaches `sizeLimit` (when > 0): raising
// quality further could only make it larger.
Result<QualitySearch> SearchQuality(double target, int lo, int hi, int first,
                                    const std::function<Result<QualityTrial>(int quality)>& trial,
                                    int64_t sizeLimit = 0);

// The scored run of doCompress: with a target score, searches the encoder's quality (JPEG, PNG,
// lossy WebP) or compresses and measures (GIF, lossless WebP); with `score` alone, compresses as
// usual and measures. `in` is the original, `out` receives the result; the score goes to *score,
// and the number of encoder runs of a search to *runs (both when given).
Error CompressScored(const std::string& format, const std::string& toFormat, const std::string& in,
                     const std::string& out, const ::CompressOptions& options, std::optional<double>* score,
                     const std::function<Error(const std::string&, const std::string&)>& plain,
                     int* runs = nullptr);

}  // namespace quorv::task
