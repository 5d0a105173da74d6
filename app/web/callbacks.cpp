// The manager's events, delivered through the progress-stream holder and the events hub.
#include "app/web/callbacks.h"

#include <mutex>

#include "app/util/files.h"
#include "app/web/events.h"
#include "app/web/image_info.h"
#include "app/web/progress.h"

namespace quorv::web {

void onCompressStart(const std::shared_ptr<task::TaskImage>& image) {
  ::CompressProgressResponse ev;
  ev.set_id(image->ID);
  ev.set_status(::CompressProgressResponse::START);
  SendCompressProgress(ev);
  ::Event e;
  e.set_kind(::Event::START);
  e.set_id(image->ID);
  BroadcastEvent(e);
}

void onCompressSuccess(const std::shared_ptr<task::TaskImage>& image) {
  ::CompressProgressResponse ev;
  ev.set_id(image->ID);
  ev.set_status(::CompressProgressResponse::SUCCESS);
  ::Event e;
  e.set_kind(::Event::SUCCESS);
  e.set_id(image->ID);
  {
    // A restore may already be changing the record; its lock keeps the read whole.
    std::scoped_lock lock(image->Mutex());
    ev.set_compressed_size(image->CompressedSize);
    if (image->Score) ev.set_score(*image->Score);
    if (EventsWanted()) FillImageInfo(*image, true, e.mutable_image());
  }
  SendCompressProgress(ev);
  e.set_compressed_size(ev.compressed_size());
  if (ev.has_score()) e.set_score(ev.score());
  BroadcastEvent(e);
}

void onCompressFailed(const std::shared_ptr<task::TaskImage>& image, const Error& err) {
  ::CompressProgressResponse ev;
  ev.set_id(image->ID);
  ev.set_status(::CompressProgressResponse::FAILED);
  // Tool texts may hold any bytes; a string field that is not UTF-8 could not be sent at all.
  ev.set_error(util::MakeUtf8Valid(err.Text()));
  SendCompressProgress(ev);
  ::Event e;
  e.set_kind(::Event::FAILED);
  e.set_id(image->ID);
  e.set_error(ev.error());
  BroadcastEvent(e);
}

void onRestoreFailed(const std::shared_ptr<task::TaskImage>& image, const Error& err) {
  ::Event e;
  e.set_kind(::Event::RESTORE_FAILED);
  e.set_id(image->ID);
  e.set_error(util::MakeUtf8Valid(err.Text()));
  BroadcastEvent(e);
}

void onChange(task::taskManager::Change change, const std::vector<std::shared_ptr<task::TaskImage>>& images) {
  using Change = task::taskManager::Change;
  if (!EventsWanted()) return;
  ::Event e;
  switch (change) {
    case Change::kIncluded: e.set_kind(::Event::INCLUDED); break;
    case Change::kQueued: e.set_kind(::Event::QUEUED); break;
    case Change::kUnqueued: e.set_kind(::Event::UNQUEUED); break;
    case Change::kRestored: e.set_kind(::Event::RESTORED); break;
    case Change::kRemoved: e.set_kind(::Event::REMOVED); break;
  }
  for (const auto& image : images) {
    e.set_id(image->ID);
    if (change == Change::kIncluded) {
      // A compression queued meanwhile may hold the image for seconds: never waited for.
      std::unique_lock lock(image->Mutex(), std::try_to_lock);
      e.mutable_image()->Clear();
      FillImageInfo(*image, lock.owns_lock(), e.mutable_image());
    }
    BroadcastEvent(e);
  }
}

void InstallCompressCallbacks(task::taskManager& m) {
  m.OnCompressStart = onCompressStart;
  m.OnCompressSuccess = onCompressSuccess;
  m.OnCompressFailed = onCompressFailed;
  m.OnRestoreFailed = onRestoreFailed;
  m.OnChange = onChange;
}

}  // namespace quorv::web
