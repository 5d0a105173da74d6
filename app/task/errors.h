// The fixed error values of the task package. Each is made once and compared by identity; the
// front-end receives their texts as failure texts.
#pragma once

#include <cstdint>

#include <fmt/format.h>

#include "app/error.h"

namespace quorv::task {

inline const Error errorNotCompressed = Error::New("not compressed");
inline const Error errorNoBackup = Error::New("no backup");
inline const Error errorFormatNotSupported = Error::New("FORMAT_NOT_SUPPORTED");
inline const Error errorAlreadyCompressed = Error::New("ALREADY_COMPRESSED");
inline const Error errorRenameFilename = Error::New("RENAME_FILENAME_FAILED");
inline const Error errorNoQualityFound = Error::New("NO_QUALITY_FOUND");
inline const Error errorTargetSizeRequired = Error::New("TARGET_SIZE_REQUIRED");
inline const Error errorTargetSizePredictSearchNotFound = Error::New("TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND");
inline const Error errorTargetSizeBinarySearchNotFound = Error::New("TARGET_SIZE_BINARY_SEARCH_NOT_FOUND");
inline const Error ErrorCompressLarger = Error::New("COMPRESS_LARGER");
inline const Error ErrorCompressFileFailed = Error::New("COMPRESS_FILE_FAILED");
// The end of a run whose image was restored or removed while it ran: its result was undone.
inline const Error ErrorRestoredDuringRun = Error::New("restored while it was compressed: the original was put back");
inline const Error ErrorRemovedDuringRun = Error::New("removed while it was compressed: the original was put back");

// A new error whose text is err's text, a comma and the size ("%s,%d").
inline Error errorWithSize(const Error& err, int64_t size) { return Error::New(fmt::format("{},{}", err.Text(), size)); }

}  // namespace quorv::task
