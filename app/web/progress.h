// The progress-stream holder: a process-wide slot for at most one open CompressProgress stream.
// Compression events are delivered through it; an event sent while it is empty is lost.
//
// One lock covers filling, emptying and every send, so events from several worker threads never
// interleave on the stream and a subscription that has left never receives a send. All functions
// are safe from any thread.
#pragma once

#include "app/web/rpcpb/rpc.pb.h"

namespace quorv::web {

// What the holder holds: a subscription's stream. Deliver is called under the holder lock and must
// not wait for the client: it queues the event for writing.
class ProgressStream {
 public:
  virtual ~ProgressStream() = default;
  virtual void Deliver(const ::CompressProgressResponse& ev) = 0;
};

// Sends `ev` on the held stream; does nothing when the holder is empty. A failed send is ignored.
void SendCompressProgress(const ::CompressProgressResponse& ev);

// For the CompressProgress handler. Holding replaces whatever stream was held (the replaced
// subscription stays open and silent); releasing empties the holder whichever stream it holds.
// `stream` must stay valid until the holder is released or holds another stream.
void HoldProgressStream(ProgressStream* stream);
void ReleaseProgressStream();
bool ProgressStreamHeld();

}  // namespace quorv::web
