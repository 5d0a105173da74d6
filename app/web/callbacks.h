// The compression callbacks of the service front: each turns one event of the task manager's
// workers into a CompressProgressResponse for the progress-stream holder (START, SUCCESS with the
// compressed size, FAILED with the failure text made valid UTF-8).
//
// The callbacks run on worker threads with no lock held, several at once; the holder serialises
// their sends.
#pragma once

#include <memory>

#include "app/error.h"
#include "app/task/manager.h"
#include "app/task/task_image.h"

namespace quorv::web {

void onCompressStart(const std::shared_ptr<task::TaskImage>& image);
void onCompressSuccess(const std::shared_ptr<task::TaskImage>& image);
void onCompressFailed(const std::shared_ptr<task::TaskImage>& image, const Error& err);

// Installs the three callbacks into `m`. Call before any request can reach it.
void InstallCompressCallbacks(task::taskManager& m);

}  // namespace quorv::web
