// Failure texts in terms the user knows: a tool or file-system message about one compression run
// names the run's temporary files (a UUID beside the image), which mean nothing to the person who
// reads the failure. Thread-safe: a pure function of its arguments.
#pragma once

#include "app/error.h"
#include "app/task/journal.h"

namespace quorv::task {

// `e` with every temporary name of the run in `record` replaced by the path it stands for: the
// input and the trials beside it by the image's path, the result and the intermediates in the
// output folder by the output path; a bare file name by the bare file name. A file-system error
// because the result is not there under its temporary name says so ("the tool wrote no result for
// <output path>") instead of naming the user's file, which is there, as missing. An error that names
// none of them, success and every fixed error among them, comes back as the very same value, so
// comparisons by identity still hold.
[[nodiscard]] Error WithOwnNames(const Error& e, const JournalRecord& record);

}  // namespace quorv::task
