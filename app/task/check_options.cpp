/*
 * Refuses a Compress request's options before anything is queued, returning the first failing
 * check's error. The format must be exactly one of six names, with "" keeping each image's own
 * format. A target score may not come with a target size and must lie in (0, 100]. A JPEG XL
 * result takes no target size, and a JPEG result takes neither target. A named output folder must
 * already exist as a folder.
 */
#include "app/task/check_options.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <string_view>

#include "app/task/score.h"

namespace quorv::task {

Error CheckRequestOptions(const ::CompressOptions& o) {
  const std::string& format = o.format();
  static constexpr std::array<std::string_view, 6> kFormats = {"", "webp_lossy", "webp_lossless", "avif", "jxl", "jpg"};
  bool known = false;
  for (auto f : kFormats) known = known || format == f;
  if (!known) {
    return Error::New(fmt::format("the format {:?} is not one of webp_lossy, webp_lossless, avif, jxl and jpg", format));
  }
  if (o.targetscore() != 0) {
    if (o.targetsize() != 0) return errorTargetScoreWithTargetSize;
    // Written as a negation so that a NaN score, unequal to 0 and never in range, is refused too.
    if (!(o.targetscore() > 0 && o.targetscore() <= 100)) return errorTargetScoreRange;
  }
  // Only the AVIF quality is searched among the conversions; a lossless JPEG XL has no size to
  // aim at and a JPEG conversion has one setting.
  if (format == "jxl" && o.targetsize() != 0) return Error::New("a target size is not searched for a JPEG XL (jxl) result");
  if (format == "jpg" && (o.targetsize() != 0 || o.targetscore() != 0)) {
    return Error::New("a target size or score is searched for avif among the conversions, not for jpg");
  }
  if (!o.output_dir().empty()) {
    struct stat st;
    // stat follows symbolic links, so a link to a folder passes.
    if (::stat(o.output_dir().c_str(), &st) != 0) {
      return Error::New(fmt::format("the output folder {} does not exist", o.output_dir()));
    }
    if (!S_ISDIR(st.st_mode)) return Error::New(fmt::format("the output folder {} is not a folder", o.output_dir()));
  }
  return {};
}

}  // namespace quorv::task
