// The compression pipeline core (doCompress), the unmanaged one-shot compression (CompressSync) and
// the per-format entries of the target-size search.
#include "app/task/compress.h"
#include "app/task/score.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "app/log.h"
#include "app/task/convert.h"
#include "app/task/errors.h"
#include "app/task/journal.h"
#include "app/task/own_names.h"
#include "app/task/run_gate.h"
#include "app/task/uuid.h"
#include "app/util/fileio.h"
#include "app/util/files.h"
#include "app/util/img/cmd.h"
#include "app/util/img/format.h"
#include "app/util/img/keep.h"
#include "app/util/path.h"

namespace quorv::task {

namespace {

// Tolerance of the search as a fraction of the target: the target is 95 % of the requested size,
// so 5 % of the requested size is 0.05 / 0.95 of the target.
constexpr double targetSizeFactor = 0.95;
constexpr double targetSizeTolerance = 0.05 / 0.95;

int64_t saturatedInt64(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                         : static_cast<int64_t>(v);
}

// TargetSize × 0.95, truncated; saturated instead of overflowing for absurd requests.
int64_t searchTarget(uint64_t targetSize) {
  const double t = static_cast<double>(targetSize) * targetSizeFactor;
  if (t >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(t);
}

// Output folders are not made here: a missing one is named as the cause before anything moves,
// rather than met as the tool's failure to write into it.
Error checkOutputFolder(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return Error::New(fmt::format("the output folder {} does not exist", dir));
}

bool isSupportedFormat(std::string_view f) {
  return f == "jpg" || f == "png" || f == "gif" || IsModernInput(std::string(f));
}

// Puts the files of one run where they belong when doCompress leaves, on every way out: the input
// back under its name, a successful result over the output path in one rename (so the output path
// never names no file), everything temporary deleted, and then the run's journal record dropped.
// Until finish() is called the run counts as failed.
//
// The input goes back without replacing anything: a file that took its name meanwhile is the
// user's newer work. When the input cannot go back at all (its folder moved or made read-only),
// the record stays for the next start's repair, as the input is then only under its temporary name.
bool folderThere(const std::string& path) {
  struct stat st;
  return ::stat(util::DirPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class compressCleanup {
 public:
  compressCleanup(const JournalRecord& record, JournalEntry entry, const AcceptResult& accept)
      : r_(record), entry_(std::move(entry)), accept_(accept) {}
  compressCleanup(const compressCleanup&) = delete;
  compressCleanup& operator=(const compressCleanup&) = delete;

  // Ends the run with `result` and puts the files in place. Returns the result, or the error of
  // putting the input back or of moving a successful result to the output path: left unreported,
  // an in-place run would report success with the untouched original.
  Error finish(Error result) {
    done_ = true;
    // An input read where it is was never moved.
    const PutBack back = r_.tempInput.empty() ? PutBack{} : PutBackInput(r_.tempInput, r_.imagePath);
    if (back.err) {
      log::Error(fmt::format("put back error {}", back.err.Text()));
      result = back.err;
    } else if (!back.besideAt.empty()) {
      result = Error::New(fmt::format(
          "{} was replaced by another file during compression; that file keeps the name and the original is now {}",
          r_.imagePath, back.besideAt));
    }
    if (!result && accept_) result = accept_(r_.tempOutput);
    if (!result) result = placeResult();
    if (result) {
      (void)util::RemoveFile(r_.tempOutput);
      // A tool that failed or was killed may have left files of its own beside its output.
      RemoveRunTemporaries(r_);
    }
    for (const auto& t : r_.temporaries) (void)util::RemoveFile(t);
    // A folder that is away just now (moved, unmounted) may come back holding this run's files,
    // which nothing here could remove: the record stays, and the next start clears them.
    if (back.err || !folderThere(r_.imagePath) || !folderThere(r_.outputPath)) {
      entry_.Keep();
    } else {
      entry_.Drop();
    }
    return result;
  }

  ~compressCleanup() {
    if (!done_) (void)finish(Error::New("compression abandoned"));
  }

 private:
  // The result takes the original's permission bits and modification time (a private photo stays
  // private, a photo manager keeps its order), is flushed, and only then replaces the output; the
  // folder is flushed after, so that a power cut leaves the original or the whole result, never an
  // empty file under the name.
  Error placeResult() {
    if (Error e = util::CopyAttributes(r_.imagePath, r_.tempOutput)) return e;
    if (Error e = util::SyncPath(r_.tempOutput)) return e;
    if (Error e = util::RenameFile(r_.tempOutput, r_.outputPath)) return e;
    // The result is in place by now; a folder that cannot be flushed does not undo it.
    if (Error e = util::SyncPath(util::DirPath(r_.outputPath))) log::Warn(fmt::format("sync error {}", e.Text()));
    return {};
  }

  const JournalRecord& r_;
  JournalEntry entry_;
  const AcceptResult& accept_;
  bool done_ = false;
};

CompressOption searchOption(const std::string& format, const ::CompressOptions& options) {
  CompressOption o;
  o.targetWidth = saturatedInt64(options.targetwidth());
  o.targetHeight = saturatedInt64(options.targetheight());
  if (format == "jpg") {
    o.initQuality = 67;
    o.minQuality = 20;
    o.maxQuality = 100;
  }
  return o;
}

Error runTargetSize(const std::string& format, const std::string& in, const std::string& out,
                    const ::CompressOptions& options) {
  const int64_t target = searchTarget(options.targetsize());
  const CompressOption opt = searchOption(format, options);
  if (format == "gif") return CompressGif(in, out, target, targetSizeTolerance, opt);
  if (format == "jpg") return CompressJPEG(in, out, target, targetSizeTolerance, opt);
  if (format == "png") return CompressPNG(in, out, target, targetSizeTolerance, opt);
  return errorFormatNotSupported;
}

Error runWebp(const std::string& toFormat, const std::string& in, const std::string& out) {
  if (toFormat == "webp_lossless") return img::CompressWebp(in, out, true).err;
  if (toFormat == "webp_lossy") return img::CompressWebp(in, out, false).err;
  return errorFormatNotSupported;
}

Error runPlain(const std::string& format, const std::string& in, const std::string& out) {
  if (format == "gif") {
    img::GifOption opt{.OutputPath = out, .Width = 0, .Height = 0};
    return img::DoGifsicle(in, &opt).err;
  }
  if (format == "jpg") return img::Cjpeg(in, out).err;
  if (format == "png") return img::CompressPng(in, out).err;
  return errorFormatNotSupported;
}

bool isWebpTarget(const std::string& toFormat) { return toFormat == "webp_lossless" || toFormat == "webp_lossy"; }

// The kind of picture a run writes: the conversion's, or the input's own.
std::string resultFormat(const std::string& format, const std::string& toFormat) {
  if (isWebpTarget(toFormat)) return "webp";
  return toFormat.empty() ? format : toFormat;
}

std::string formatName(const std::string& format) {
  if (format == "jpg") return "JPEG";
  if (format == "webp") return "WebP";
  if (format == "jxl") return "JPEG XL";
  std::string up = format;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up;
}

// A tool that exits 0 may still have written nothing a viewer can show (an empty file for a GIF
// without frames): such a result never takes the original's place.
Error checkResult(const std::string& path, const std::string& format) {
  if (!util::FileSize(path)) {
    return Error::New(fmt::format("no {} was written (the tool made nothing of this picture): the original was kept",
                                  formatName(format)));
  }
  if (Error e = img::CheckPicture(path, format)) {
    return Error::New(fmt::format("the compressed file is not a readable {} picture ({}): the original was kept",
                                  formatName(format), e.Text()));
  }
  return {};
}

// The not-found error of the search that served a target size: the quality bisection for a JPEG
// with target dimensions and for AVIF, the dimension search for the others.
Error sizeSearchError(const std::string& format, const std::string& toFormat, const ::CompressOptions* options) {
  const bool avif = toFormat == "avif" || (toFormat.empty() && format == "avif");
  const bool jpegQuality = format == "jpg" && options != nullptr && options->targetwidth() > 0 && options->targetheight() > 0;
  return avif || jpegQuality ? errorTargetSizeBinarySearchNotFound : errorTargetSizePredictSearchNotFound;
}

// A target is a promise. The metadata put back after a search, or the WebP made of a searched
// result, can take a file over the size asked for, and a WebP kept as WebP or a GIF gets no search
// by score: a result over the size asked for, or under the score asked for, is no result.
Error checkTargets(const std::string& path, const ::CompressOptions* options, const std::optional<double>* score,
                   const Error& overSize) {
  if (options == nullptr) return {};
  if (options->targetsize() != 0) {
    auto size = getFileSize(path);
    if (!size) return size.error();
    if (static_cast<uint64_t>(*size) > options->targetsize()) return errorWithSize(overSize, *size);
  }
  if (options->targetscore() > 0 && score != nullptr && score->has_value() && **score < options->targetscore()) {
    return Error::New(fmt::format("no setting reaches the target score {:g}: the best result scores {:.1f}",
                                  options->targetscore(), **score));
  }
  return {};
}

// The score of the file as finally written: taken anew when the file is no longer the one scored.
Error rescoreWhenChanged(const std::string& in, const std::string& out, const std::string& scoredBytes,
                         std::optional<double>* score) {
  auto now = util::ReadFile(out);
  if (!now) return now.error();
  if (*now == scoredBytes) return {};
  auto s = ScoreFiles(in, out);
  if (!s) return s.error();
  *score = *s;
  return {};
}

}  // namespace

Error CompressJPEG(const std::string& in, const std::string& out, int64_t targetSize, double tolerance,
                   const CompressOption& option) {
  static const CompressJPEGTargetSize strategy;
  return CompressTargetSize(in, out, targetSize, tolerance, &option, strategy).err;
}

Error CompressPNG(const std::string& in, const std::string& out, int64_t targetSize, double tolerance,
                  const CompressOption& option) {
  static const CompressPNGTargetSize strategy;
  return CompressTargetSize(in, out, targetSize, tolerance, &option, strategy).err;
}

Error CompressGif(const std::string& in, const std::string& out, int64_t targetSize, double tolerance,
                  const CompressOption& option) {
  static const CompressGifTargetSize strategy;
  return CompressTargetSize(in, out, targetSize, tolerance, &option, strategy).err;
}

Error doCompress(const std::string& format, const std::string& requestedFormat, const std::string& inputPath,
                 const std::string& outputPath, const ::CompressOptions* options, const AcceptResult& accept,
                 std::optional<double>* scoreOut) {
  // A target score is checked whether or not the caller wants the number.
  std::optional<double> ownScore;
  std::optional<double>* score = scoreOut ? scoreOut : &ownScore;
  // A JPEG asked to become a JPEG is compressed as one: a folder of mixed pictures converted to
  // JPEG has its JPEGs compressed too.
  const std::string toFormat = requestedFormat == "jpg" && format == "jpg" ? std::string() : requestedFormat;
  // The tools run with BinDir as their working directory, so a relative path would name a file
  // there while the renames here name one in ours; the journal, too, must name the files wherever
  // the next start runs. Everything below uses absolute paths.
  const std::string in = util::AbsolutePath(inputPath);
  const std::string out = util::AbsolutePath(outputPath);
  if (Error e = checkOutputFolder(util::DirPath(out))) return e;
  const std::string id = NewUUID();
  const std::string ext = util::ExtPath(in);
  // In place, the input moves aside under the run's name while its tool runs. Into another folder
  // it stays where it is and the tools read it there: other programs go on seeing the photo, and a
  // folder that cannot be written (a camera card, a shared folder) can still be compressed from.
  const bool inputMoves = util::DirPath(in) == util::DirPath(out);
  const std::string renamedInputPath = inputMoves ? util::JoinPath(util::DirPath(in), id + ext) : in;
  const std::string renamedOutputPath = util::JoinPath(util::DirPath(out), id + ext) + ".out";
  // A target-size search into WebP searches into a file of its own first.
  const bool searchThenWebp = options != nullptr && options->targetsize() != 0 && isWebpTarget(toFormat);
  const std::string searched = util::JoinPath(util::DirPath(out), id + ".search" + ext);

  // Every name this run may leave in a user's folder is on disk before the first rename.
  JournalRecord record{.id = id,
                       .imagePath = in,
                       .tempInput = inputMoves ? renamedInputPath : std::string(),
                       .outputPath = out,
                       .tempOutput = renamedOutputPath,
                       .temporaries = {CompressJPEGTargetSize::TrialPath(renamedOutputPath)}};
  if (searchThenWebp) record.temporaries.insert(record.temporaries.end(), {searched, CompressJPEGTargetSize::TrialPath(searched)});
  if (WantsScore(options)) record.temporaries.push_back(renamedOutputPath + ".trial");
  auto entry = WriteJournal(record);
  if (!entry) {
    log::Error(fmt::format("journal error {}", entry.error().Text()));
    return entry.error();
  }

  if (inputMoves) {
    if (Error e = util::RenameFile(in, renamedInputPath)) {
      log::Error(fmt::format("rename error {}", e.Text()));
      return errorRenameFilename;
    }
  } else if (auto opened = util::OpenRegularFile(in); !opened) {
    // What a failed move would have met: the file gone, or something else under its name.
    log::Error(fmt::format("open error {}", opened.error().Text()));
    return errorRenameFilename;
  }
  compressCleanup cleanup(record, std::move(*entry), accept);

  log::Info(fmt::format("doCompress Option: {}", options ? options->ShortDebugString() : std::string("<nil>")));

  // One run of the tool or search chosen by the options, its result checked and its metadata put
  // back; the size before the put-back is kept for a target size.
  int64_t searchedSize = -1;
  std::string scoredBytes;  // the result as scored, when a score was taken before the put-back
  auto runOnce = [&](const ::CompressOptions* o) -> Error {
    Error result;
    if (IsModernRun(format, toFormat)) {
      result = RunModern(format, toFormat, renamedInputPath, renamedOutputPath, o, score);
    } else if (WantsScore(o)) {
      // Scored runs: a target score searches the quality itself; otherwise the usual tool (or the
      // target-size search) runs and its result is measured.
      result = CompressScored(format, toFormat, renamedInputPath, renamedOutputPath, *o, score,
                              [&](const std::string& src, const std::string& dst) -> Error {
                                if (o->targetsize() != 0) {
                                  if (!searchThenWebp) return runTargetSize(format, src, dst, *o);
                                  if (Error e = runTargetSize(format, src, searched, *o)) return e;
                                  return runWebp(toFormat, searched, dst);
                                }
                                return toFormat.empty() ? runPlain(format, src, dst) : runWebp(toFormat, src, dst);
                              });
    } else if (o != nullptr && o->targetsize() != 0) {
      if (searchThenWebp) {
        // The search produces the input's own format; it goes to a file of its own and is then
        // converted, so that no file ever holds bytes of one format under a name of another.
        result = runTargetSize(format, renamedInputPath, searched, *o);
        if (!result) result = runWebp(toFormat, searched, renamedOutputPath);
      } else {
        result = runTargetSize(format, renamedInputPath, renamedOutputPath, *o);
      }
    } else if (!toFormat.empty()) {
      result = runWebp(toFormat, renamedInputPath, renamedOutputPath);
    } else {
      result = runPlain(format, renamedInputPath, renamedOutputPath);
    }
    if (!result) result = checkResult(renamedOutputPath, resultFormat(format, toFormat));
    if (!result) {
      auto size = getFileSize(renamedOutputPath);
      searchedSize = size ? *size : -1;
    }
    if (!result && score->has_value()) {
      auto bytes = util::ReadFile(renamedOutputPath);
      if (bytes) {
        scoredBytes = std::move(*bytes);
      } else {
        result = bytes.error();
      }
    }
    // The tools drop metadata the original had; it goes back before the result is measured.
    if (!result) result = img::PutBackWhatToolsDrop(renamedInputPath, renamedOutputPath);
    return result;
  };

  Error result = runOnce(options);
  // The search aims at the size of the picture alone. When the metadata put back after it takes
  // the file over the size asked for, the search runs once more with that much less to aim at.
  if (!result && options != nullptr && options->targetsize() != 0 && searchedSize >= 0) {
    auto size = getFileSize(renamedOutputPath);
    if (size && static_cast<uint64_t>(*size) > options->targetsize() && *size > searchedSize) {
      const auto added = static_cast<uint64_t>(*size - searchedSize);
      if (added < options->targetsize()) {
        ::CompressOptions less = *options;
        less.set_targetsize(options->targetsize() - added);
        log::Info(fmt::format("metadata adds {} bytes to the target-size result: searching for {} bytes", added,
                              less.targetsize()));
        result = runOnce(&less);
      }
    }
  }
  // A score taken before the put-back (a WebP or AVIF run measures its own result) is taken again
  // when the file changed: a colour profile or an orientation put back changes what it shows.
  if (!result && score->has_value()) result = rescoreWhenChanged(renamedInputPath, renamedOutputPath, scoredBytes, score);
  if (!result) result = checkTargets(renamedOutputPath, options, score, sizeSearchError(format, toFormat, options));
  return WithOwnNames(cleanup.finish(result), record);
}

CompressSyncResult CompressSync(const std::string& path, const ::CompressOptions& options,
                                std::optional<double>* score) {
  auto pass = EnterRun();
  if (!pass) return {0, "", "", pass.error()};
  auto detected = img::DetectFileFormat(path);
  if (!detected) return {0, "", "", detected.error()};
  const std::string format = *detected;
  if (!isSupportedFormat(format)) return {0, "", format, errorFormatNotSupported};
  if (Error e = CheckConversion(format, "")) return {0, "", format, e};

  const std::string outputPath = util::JoinPath(options.output_dir(), util::BasePath(path));
  if (Error e = doCompress(format, "", path, outputPath, &options, {}, score)) return {0, outputPath, format, e};

  auto size = getFileSize(outputPath);
  if (!size) return {0, outputPath, format, size.error()};
  return {*size, outputPath, format, Error()};
}

}  // namespace quorv::task
