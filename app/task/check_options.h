// The options of a Compress request that cannot work for any of its images, known before anything
// is queued: a run would fail each image with the same sentence.
#pragma once

#include "app/error.h"
#include "app/web/rpcpb/rpc.pb.h"

namespace quorv::task {

// Nothing when the options may work; otherwise the sentence that refuses the whole request (the
// output folder by its path when it is missing or not a folder). Makes no folder.
Error CheckRequestOptions(const ::CompressOptions& options);

}  // namespace quorv::task
