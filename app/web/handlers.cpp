// The RPC handlers that act on task images: Compress, Restore, Remove, CompressSync and Images call
// the task package and answer on the connection's thread; Include streams progress from there
// while the task manager walks the paths on a thread of the call's own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <malloc.h>

#include "app/log.h"
#include "app/task/check_options.h"
#include "app/task/compress.h"
#include "app/task/manager.h"
#include "app/util/files.h"
#include "app/web/compact_text.h"
#include "app/web/image_info.h"
#include "app/web/service.h"

namespace quorv::web {
namespace {

using namespace std::chrono_literals;

// How often an Include call reports progress.
constexpr auto kIncludeProgressPeriod = 50ms;

std::vector<uint64_t> idsOf(const google::protobuf::RepeatedField<uint64_t>& ids) {
  return std::vector<uint64_t>(ids.begin(), ids.end());
}

// The per-call state of one Include: what the name collector has taken so far.
class IncludeProgress {
 public:
  void Take(const std::string& name) {
    std::scoped_lock lock(mu_);
    latest_ = name;
    ++count_;
  }
  void Drained() {
    std::scoped_lock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits one period; false once the name queue is closed and drained, else the message to send.
  // The drained flag also cuts the wait short, so the final message is not held back.
  bool Next(::IncludeProgressResponse& msg) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, kIncludeProgressPeriod, [this] { return closed_; })) return false;
    msg.Clear();
    msg.set_included(count_);
    msg.set_sample_name(latest_);
    return true;
  }
  std::string Latest() {
    std::scoped_lock lock(mu_);
    return latest_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
  std::string latest_;
  bool closed_ = false;
};

// The final message, with one entry per new image, maybe a million of them: encoded entry by
// entry straight into its buffer, as protocol buffers allow (a repeated field's entries may follow
// the other fields one by one), rather than built as a million messages first.
std::string encodeFinal(const std::string& latest, const std::vector<std::shared_ptr<task::TaskImage>>& added) {
  namespace pbio = google::protobuf::io;
  using google::protobuf::internal::WireFormatLite;
  ::IncludeProgressResponse head;
  head.set_included(added.size());
  head.set_sample_name(latest);
  head.set_done(true);

  size_t estimate = head.ByteSizeLong();
  for (const auto& image : added) estimate += image->Path.size() + 40;
  std::string bytes;
  bytes.reserve(estimate);
  {
    pbio::StringOutputStream stream(&bytes);
    pbio::CodedOutputStream out(&stream);
    head.SerializeWithCachedSizes(&out);
    const uint32_t tag =
        WireFormatLite::MakeTag(::IncludeProgressResponse::kImagesFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
    ::TaskImageInfo info;
    for (const auto& image : added) {
      info.set_id(image->ID);
      info.set_path(image->Path);
      info.set_original_size(image->OriginalSize);
      {
        // A compression queued meanwhile may already be running on it; its lock keeps the read whole.
        std::scoped_lock lock(image->Mutex());
        info.set_compressed_size(image->IsCompressed ? image->CompressedSize : 0);
      }
      out.WriteTag(tag);
      out.WriteVarint32(static_cast<uint32_t>(info.ByteSizeLong()));
      info.SerializeWithCachedSizes(&out);
    }
  }
  return bytes;
}

// Inclusions of at least this many new images hand freed heap memory back when they end.
constexpr size_t kTrimAfter = 10000;

// An Include call. The walk holds the task manager's lock for as long as it lasts, so it runs on a
// thread of the call's own while the call's thread sends the progress; the final message goes out
// last, once the walk has ended. The inclusion runs to its end whether or not the client stays.
rpc::Status RunInclude(const ::IncludeRequest& req, rpc::StreamWriter<::IncludeProgressResponse>& out) {
  const std::vector<std::string> paths(req.paths().begin(), req.paths().end());
  IncludeProgress progress;
  std::vector<std::shared_ptr<task::TaskImage>> added;
  std::exception_ptr failed;
  std::thread walker([&] {
    try {
      // The name collector takes each name as the walk hands it over, on the walking thread.
      added = task::Manager().Include([&progress](const std::string& name) { progress.Take(name); }, paths);
    } catch (...) {
      failed = std::current_exception();
    }
    progress.Drained();
  });
  // Like a blocking write, each message is written before the next period begins; a client that
  // left ends nothing.
  ::IncludeProgressResponse msg;
  while (progress.Next(msg)) (void)out.Send(msg);
  walker.join();
  // Out of memory in the walk, say: the call ends as a handler that threw.
  if (failed) std::rethrow_exception(failed);
  (void)out.SendEncoded(encodeFinal(progress.Latest(), added));
  // A large inclusion leaves megabytes of freed temporaries in the heap (the walk's lists, the
  // final message and its encoding), which would otherwise stay resident beside the images for
  // the rest of the run.
  const bool trim = added.size() >= kTrimAfter;
  added.clear();
  added.shrink_to_fit();
  if (trim) ::malloc_trim(0);
  return {};
}

// Restore and Remove: a list of ids handed to the task manager, answered with success.
rpc::Status IdsUnary(const ::IdsRequest& req, ::SuccessResponse& res, const char* name,
                     void (task::taskManager::*act)(const std::vector<uint64_t>&)) {
  log::Println(std::string(name) + " " + CompactText(req));
  (task::Manager().*act)(idsOf(req.ids()));
  res.set_success(true);
  return {};
}

}  // namespace

rpc::Status QuorvRPC::Compress(const ::CompressRequest& req, ::SuccessResponse& res) {
  // The task manager always gets an options message; an absent one means in place, own format.
  auto withOptions = std::make_shared<::CompressRequest>(req);
  withOptions->mutable_options();
  log::Println("Compress " + CompactText(*withOptions));
  // Options that would fail every image alike are refused once, and nothing is queued.
  if (Error refused = task::CheckRequestOptions(withOptions->options())) {
    log::Println("Compress refused: " + refused.Text());
    res.set_success(false);
    res.set_error(util::MakeUtf8Valid(refused.Text()));
    return {};
  }
  // Shared by every image of this request; the request copy keeps it alive.
  std::shared_ptr<const ::CompressOptions> options(withOptions, &withOptions->options());
  task::Manager().Compress(idsOf(req.ids()), std::move(options));
  res.set_success(true);
  return {};
}

rpc::Status QuorvRPC::Restore(const ::IdsRequest& req, ::SuccessResponse& res) {
  return IdsUnary(req, res, "Restore", &task::taskManager::Restore);
}

rpc::Status QuorvRPC::Remove(const ::IdsRequest& req, ::SuccessResponse& res) {
  return IdsUnary(req, res, "Remove", &task::taskManager::Remove);
}

rpc::Status QuorvRPC::CompressSync(const ::CompressSyncRequest& req, ::CompressSyncResponse& res) {
  // options() of a request without options is the empty message.
  std::optional<double> score;
  auto r = task::CompressSync(req.path(), req.options(), &score);
  // The status message carries any bytes, so the failure text goes out unchanged.
  if (r.err) return {rpc::kUnknown, r.err.Text()};
  res.set_status(::CompressSyncResponse::SUCCESS);
  res.set_compressed_size(r.size);
  res.set_compressed_path(r.outputPath);
  res.set_type(r.format);
  if (score) res.set_score(*score);
  return {};
}

rpc::Status QuorvRPC::Images(const ::EmptyRequest&, ::ImagesResponse& res) {
  const auto list = task::Manager().List();
  res.mutable_images()->Reserve(static_cast<int>(list.images.size()));
  for (const auto& item : list.images) {
    FillImageInfo(item, res.add_images());
    if (item.busy) res.add_busy(item.image->ID);
  }
  res.mutable_waiting()->Add(list.waiting.begin(), list.waiting.end());
  return {};
}

rpc::Status QuorvRPC::Include(const ::IncludeRequest& req, rpc::StreamWriter<::IncludeProgressResponse>& out) {
  return RunInclude(req, out);
}

}  // namespace quorv::web
