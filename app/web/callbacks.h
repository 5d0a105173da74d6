// The task manager's callbacks in the service front: each turns one event of the manager into a
// CompressProgressResponse for the progress-stream holder (START, SUCCESS with the compressed
// size, FAILED with the failure text made valid UTF-8) and into an Event for every Events
// subscriber (those three, and the inclusions, queuings, unqueuings, restores, removals and failed
// restores).
//
// The compression callbacks run on worker threads with no lock held, several at once; the holder
// and the events hub serialise their sends.
#pragma once

#include <memory>
#include <vector>

#include "app/error.h"
#include "app/task/manager.h"
#include "app/task/task_image.h"

namespace quorv::web {

void onCompressStart(const std::shared_ptr<task::TaskImage>& image);
void onCompressSuccess(const std::shared_ptr<task::TaskImage>& image);
void onCompressFailed(const std::shared_ptr<task::TaskImage>& image, const Error& err);
void onRestoreFailed(const std::shared_ptr<task::TaskImage>& image, const Error& err);
void onChange(task::taskManager::Change change, const std::vector<std::shared_ptr<task::TaskImage>>& images);

// Installs the callbacks into `m`. Call before any request can reach it.
void InstallCompressCallbacks(task::taskManager& m);

}  // namespace quorv::web
