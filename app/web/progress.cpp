// The progress-stream holder.
#include "app/web/progress.h"

#include <mutex>

namespace quorv::web {
namespace {

std::mutex gHolderMu;
ProgressStream* gHeld = nullptr;  // guarded by gHolderMu

}  // namespace

void SendCompressProgress(const ::CompressProgressResponse& ev) {
  std::scoped_lock lock(gHolderMu);
  if (gHeld != nullptr) gHeld->Deliver(ev);
}

void HoldProgressStream(ProgressStream* stream) {
  std::scoped_lock lock(gHolderMu);
  gHeld = stream;
}

void ReleaseProgressStream() {
  std::scoped_lock lock(gHolderMu);
  gHeld = nullptr;
}

bool ProgressStreamHeld() {
  std::scoped_lock lock(gHolderMu);
  return gHeld != nullptr;
}

}  // namespace quorv::web
