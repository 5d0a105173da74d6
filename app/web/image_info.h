// TaskImageInfo messages, for Images and for the events: the image's fields, its last failure
// text made valid UTF-8, the sides of its result and of its original.
#pragma once

#include "app/task/manager.h"
#include "app/task/task_image.h"
#include "app/web/rpcpb/rpc.pb.h"

namespace quorv::web {

// From an entry of the manager's list (read there under the image's lock).
void FillImageInfo(const task::taskManager::ListedImage& item, ::TaskImageInfo* info);

// From the image itself; the caller holds its lock, or `locked` is false and only the fields that
// never change (identifier, path, original size) are filled.
void FillImageInfo(const task::TaskImage& image, bool locked, ::TaskImageInfo* info);

}  // namespace quorv::web
