// Compression events: the task manager's callbacks, delivered through the progress-stream holder.
#include "app/web/callbacks.h"

#include <mutex>

#include "app/util/files.h"
#include "app/web/progress.h"

namespace quorv::web {

void onCompressStart(const std::shared_ptr<task::TaskImage>& image) {
  ::CompressProgressResponse ev;
  ev.set_id(image->ID);
  ev.set_status(::CompressProgressResponse::START);
  SendCompressProgress(ev);
}

void onCompressSuccess(const std::shared_ptr<task::TaskImage>& image) {
  ::CompressProgressResponse ev;
  ev.set_id(image->ID);
  ev.set_status(::CompressProgressResponse::SUCCESS);
  {
    // A restore may already be changing the record; its lock keeps the read whole.
    std::scoped_lock lock(image->Mutex());
    ev.set_compressed_size(image->CompressedSize);
    if (image->Score) ev.set_score(*image->Score);
  }
  SendCompressProgress(ev);
}

void onCompressFailed(const std::shared_ptr<task::TaskImage>& image, const Error& err) {
  ::CompressProgressResponse ev;
  ev.set_id(image->ID);
  ev.set_status(::CompressProgressResponse::FAILED);
  // Tool texts may hold any bytes; a string field that is not UTF-8 could not be sent at all.
  ev.set_error(util::MakeUtf8Valid(err.Text()));
  SendCompressProgress(ev);
}

void InstallCompressCallbacks(task::taskManager& m) {
  m.OnCompressStart = onCompressStart;
  m.OnCompressSuccess = onCompressSuccess;
  m.OnCompressFailed = onCompressFailed;
}

}  // namespace quorv::web
