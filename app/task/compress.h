// The compression pipeline core: hands one image file to its external tool, or to the target-size
// search, under temporary names, so that the image file is replaced only after the tool succeeded
// and a failed run leaves no temporary file behind.
//
// Every operation here is safe to call from several threads at once on different files; each run
// uses its own random temporary names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/error.h"
#include "app/task/file_size.h"
#include "app/task/target_size.h"
#include "app/web/rpcpb/rpc.pb.h"

namespace quorv::task {

struct CompressSyncResult {
  int64_t size = 0;
  std::string outputPath;
  std::string format;
  Error err;
};

// Compresses the file at `path` into join(OutputDir, file name), in the file's own format. No
// backup and no size comparison. Unsupported formats fail before any file is moved.
// When the options ask for a perceptual score, it goes to *score (when given).
CompressSyncResult CompressSync(const std::string& path, const ::CompressOptions& options,
                                std::optional<double>* score = nullptr);

// Looks at a finished result (the path of its temporary file) before it replaces the output; an
// error turns it down: the result is deleted, the output path is not touched and doCompress
// returns that error.
using AcceptResult = std::function<Error(const std::string& result)>;

// Compresses `in` (a detected format: "jpg", "png", "gif") into `out`. toFormat is "" or a WebP
// conversion target ("webp_lossless", "webp_lossy"). `options` may be null. On every way out the
// input is back under its own name; on success the result has replaced `out` in one rename, once
// `accept` (when given) has taken it. When the options ask for a perceptual score, the result's
// score goes to *score (when given).
Error doCompress(const std::string& format, const std::string& toFormat, const std::string& in,
                 const std::string& out, const ::CompressOptions* options, const AcceptResult& accept = {},
                 std::optional<double>* score = nullptr);

// Per-format entries of the target-size search. The search result is in the file at `out`.
Error CompressJPEG(const std::string& in, const std::string& out, int64_t targetSize, double tolerance,
                   const CompressOption& option);
Error CompressPNG(const std::string& in, const std::string& out, int64_t targetSize, double tolerance,
                  const CompressOption& option);
Error CompressGif(const std::string& in, const std::string& out, int64_t targetSize, double tolerance,
                  const CompressOption& option);

}  // namespace quorv::task
