// The RPC handlers that act on task images: Compress, Restore, Remove, CompressSync and Images call
// the task package and answer on the calling thread; Include streams progress while the task
// manager walks the paths on a thread of the call's own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <malloc.h>

#include "app/log.h"
#include "app/task/compress.h"
#include "app/task/manager.h"
#include "app/web/compact_text.h"
#include "app/web/service.h"
#include "app/web/stream_reactor.h"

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


// A unary call in raw form: decodes the request (INTERNAL when it cannot be), lets `handle` fill
// the response or return an error status, encodes the response, and ends the call there and then.
template <class Request, class Response, class Handle>
grpc::ServerUnaryReactor* RunUnary(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* in, grpc::ByteBuffer* out,
                                   Handle handle) {
  Request req;
  grpc::Status status = Decode(*in, req);
  if (status.ok()) {
    Response res;
    status = handle(req, res);
    if (status.ok()) status = Encode(res, *out);
  }
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(std::move(status));
  return reactor;
}

// An Include call. The walk holds the task manager's lock for as long as it lasts, so it runs on a
// thread of the call's own, beside a progress sender; the final message goes out last, then the
// status. The inclusion runs to its end whether or not the client stays.
class IncludeStream final : public StreamReactor<::IncludeProgressResponse> {
 public:
  explicit IncludeStream(const ::IncludeRequest& req)
      : paths_(req.paths().begin(), req.paths().end()), worker_([this] { run(); }) {}
  ~IncludeStream() override {
    JoinUnlessSelf(worker_);
    // A large inclusion leaves megabytes of freed temporaries in the heap (the walk's lists, the
    // final message and its encoding), which would otherwise stay resident beside the images for
    // the rest of the run; by now the call has released them all.
    if (added_ >= kTrimAfter) ::malloc_trim(0);
  }

 private:
  void run() {
    try {
      grpc::ByteBuffer last = include();
      FinishWithEncoded(&last);
    } catch (const std::exception&) {
      // Out of memory in the walk, say: the call ends as gRPC ends a handler that threw.
      FinishWith(nullptr, grpc::Status(grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling"));
    }
  }

  // Runs the inclusion; returns the final message, encoded.
  grpc::ByteBuffer include() {
    IncludeProgress progress;
    // Only this thread sends until the final message, which is sent after it has ended. Like a
    // blocking write, each message is written before the next period begins.
    std::thread sender([&] {
      ::IncludeProgressResponse msg;
      while (progress.Next(msg)) {
        (void)Send(msg);  // a client that left ends nothing
        WaitWritten();
      }
    });
    // On every way out the sender is told to end and is joined.
    struct EndSender {
      IncludeProgress& progress;
      std::thread& sender;
      ~EndSender() {
        progress.Drained();
        sender.join();
      }
    };
    std::vector<std::shared_ptr<task::TaskImage>> added;
    {
      EndSender end{progress, sender};
      // The name collector takes each name as the walk hands it over, on the walking thread.
      added = task::Manager().Include([&progress](const std::string& name) { progress.Take(name); }, paths_);
    }
    added_ = added.size();
    return encodeFinal(progress.Latest(), added);
  }

  // The final message, with one entry per new image, maybe a million of them: encoded entry by
  // entry straight into its buffer, as protocol buffers allow (a repeated field's entries may follow
  // the other fields one by one), rather than built as a million messages first.
  static grpc::ByteBuffer encodeFinal(const std::string& latest,
                                      const std::vector<std::shared_ptr<task::TaskImage>>& added) {
    namespace pbio = google::protobuf::io;
    using google::protobuf::internal::WireFormatLite;
    ::IncludeProgressResponse head;
    head.set_included(added.size());
    head.set_sample_name(latest);
    head.set_done(true);

    size_t estimate = head.ByteSizeLong();
    for (const auto& image : added) estimate += image->Path.size() + 40;
    auto* bytes = new std::string();
    bytes->reserve(estimate);
    {
      pbio::StringOutputStream stream(bytes);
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
    // The buffer goes to gRPC as it is, without a copy, and is freed when gRPC is done with it.
    grpc::Slice slice(bytes->data(), bytes->size(), [](void* p) { delete static_cast<std::string*>(p); }, bytes);
    return grpc::ByteBuffer(&slice, 1);
  }

  // Inclusions of at least this many new images hand freed heap memory back when they end.
  static constexpr size_t kTrimAfter = 10000;

  const std::vector<std::string> paths_;
  size_t added_ = 0;  // written by the worker, read once it has been joined
  std::thread worker_;  // last: starts once the members above exist
};

// Restore and Remove: a list of ids handed to the task manager, answered with success.
grpc::ServerUnaryReactor* IdsUnary(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* in, grpc::ByteBuffer* out,
                                   const char* name, void (task::taskManager::*act)(const std::vector<uint64_t>&)) {
  return RunUnary<::IdsRequest, ::SuccessResponse>(ctx, in, out, [&](const auto& req, auto& res) {
    log::Println(std::string(name) + " " + CompactText(req));
    (task::Manager().*act)(idsOf(req.ids()));
    res.set_success(true);
    return grpc::Status::OK;
  });
}

}  // namespace

QuorvRPC::Unary* QuorvRPC::Compress(grpc::CallbackServerContext* ctx, const Bytes* in, Bytes* out) {
  return RunUnary<::CompressRequest, ::SuccessResponse>(ctx, in, out, [](const auto& req, auto& res) {
    // The task manager always gets an options message; an absent one means in place, own format.
    auto withOptions = std::make_shared<::CompressRequest>(req);
    withOptions->mutable_options();
    log::Println("Compress " + CompactText(*withOptions));
    // Shared by every image of this request; the request copy keeps it alive.
    std::shared_ptr<const ::CompressOptions> options(withOptions, &withOptions->options());
    task::Manager().Compress(idsOf(req.ids()), std::move(options));
    res.set_success(true);
    return grpc::Status::OK;
  });
}

QuorvRPC::Unary* QuorvRPC::Restore(grpc::CallbackServerContext* ctx, const Bytes* in, Bytes* out) {
  return IdsUnary(ctx, in, out, "Restore", &task::taskManager::Restore);
}

QuorvRPC::Unary* QuorvRPC::Remove(grpc::CallbackServerContext* ctx, const Bytes* in, Bytes* out) {
  return IdsUnary(ctx, in, out, "Remove", &task::taskManager::Remove);
}

QuorvRPC::Unary* QuorvRPC::CompressSync(grpc::CallbackServerContext* ctx, const Bytes* in, Bytes* out) {
  return RunUnary<::CompressSyncRequest, ::CompressSyncResponse>(ctx, in, out, [](const auto& req, auto& res) {
    // options() of a request without options is the empty message.
    std::optional<double> score;
    auto r = task::CompressSync(req.path(), req.options(), &score);
    // The status message carries any bytes, so the failure text goes out unchanged.
    if (r.err) return grpc::Status(grpc::StatusCode::UNKNOWN, r.err.Text());
    res.set_status(::CompressSyncResponse::SUCCESS);
    res.set_compressed_size(r.size);
    res.set_compressed_path(r.outputPath);
    res.set_type(r.format);
    if (score) res.set_score(*score);
    return grpc::Status::OK;
  });
}

QuorvRPC::Unary* QuorvRPC::Images(grpc::CallbackServerContext* ctx, const Bytes* in, Bytes* out) {
  return RunUnary<::EmptyRequest, ::ImagesResponse>(ctx, in, out, [](const auto&, auto& res) {
    const auto list = task::Manager().List();
    res.mutable_images()->Reserve(static_cast<int>(list.images.size()));
    for (const auto& item : list.images) {
      ::TaskImageInfo* info = res.add_images();
      info->set_id(item.image->ID);
      info->set_path(item.image->Path);
      info->set_original_size(item.image->OriginalSize);
      info->set_compressed_size(item.compressedSize);
      if (item.score) info->set_score(*item.score);
      if (item.busy) res.add_busy(item.image->ID);
    }
    res.mutable_waiting()->Add(list.waiting.begin(), list.waiting.end());
    return grpc::Status::OK;
  });
}

QuorvRPC::Stream* QuorvRPC::Include(grpc::CallbackServerContext*, const Bytes* in) {
  ::IncludeRequest req;
  if (grpc::Status status = Decode(*in, req); !status.ok()) return RefusedStream<::IncludeProgressResponse>(status);
  return new IncludeStream(req);
}

}  // namespace quorv::web
