// The RPC handlers that act on task images: Compress, Restore, Remove, CompressSync and Images call
// the task package and answer at once; Include streams progress while the task manager walks the
// paths.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/arena.h>

#include "app/log.h"
#include "app/task/compress.h"
#include "app/task/manager.h"
#include "app/web/compact_text.h"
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

}  // namespace

grpc::Status QuorvRPC::Compress(grpc::ServerContext*, const ::CompressRequest* req, ::SuccessResponse* res) {
  // The task manager always gets an options message; an absent one means in place, own format.
  auto withOptions = std::make_shared<::CompressRequest>(*req);
  withOptions->mutable_options();
  log::Println("Compress " + CompactText(*withOptions));
  // Shared by every image of this request; the request copy keeps it alive.
  std::shared_ptr<const ::CompressOptions> options(withOptions, &withOptions->options());
  task::Manager().Compress(idsOf(req->ids()), std::move(options));
  res->set_success(true);
  return grpc::Status::OK;
}

grpc::Status QuorvRPC::Restore(grpc::ServerContext*, const ::IdsRequest* req, ::SuccessResponse* res) {
  log::Println("Restore " + CompactText(*req));
  task::Manager().Restore(idsOf(req->ids()));
  res->set_success(true);
  return grpc::Status::OK;
}

grpc::Status QuorvRPC::Remove(grpc::ServerContext*, const ::IdsRequest* req, ::SuccessResponse* res) {
  log::Println("Remove " + CompactText(*req));
  task::Manager().Remove(idsOf(req->ids()));
  res->set_success(true);
  return grpc::Status::OK;
}

grpc::Status QuorvRPC::CompressSync(grpc::ServerContext*, const ::CompressSyncRequest* req,
                                    ::CompressSyncResponse* res) {
  // options() of a request without options is the empty message.
  auto r = task::CompressSync(req->path(), req->options());
  // The status message carries any bytes, so the failure text goes out unchanged.
  if (r.err) return grpc::Status(grpc::StatusCode::UNKNOWN, r.err.Text());
  res->set_status(::CompressSyncResponse::SUCCESS);
  res->set_compressed_size(r.size);
  res->set_compressed_path(r.outputPath);
  res->set_type(r.format);
  return grpc::Status::OK;
}

grpc::Status QuorvRPC::Include(grpc::ServerContext*, const ::IncludeRequest* req,
                               grpc::ServerWriter<::IncludeProgressResponse>* stream) {
  IncludeProgress progress;

  // Only this thread sends until the final message, which is sent after it has ended.
  std::jthread sender([&] {
    ::IncludeProgressResponse msg;
    while (progress.Next(msg)) (void)stream->Write(msg);  // a client that left ends nothing
  });
  // Should the walk throw (memory), the sender must still end, or joining it would wait forever.
  struct DrainOnExit {
    IncludeProgress& progress;
    ~DrainOnExit() { progress.Drained(); }
  } drainOnExit{progress};

  const std::vector<std::string> paths(req->paths().begin(), req->paths().end());
  // The name collector takes each name as the walk hands it over, on the walking thread.
  const auto added = task::Manager().Include([&progress](const std::string& name) { progress.Take(name); }, paths);
  progress.Drained();
  sender.join();

  // One entry per new image, maybe a hundred thousand: an arena makes and frees them in bulk.
  google::protobuf::Arena arena;
  ::IncludeProgressResponse& last = *google::protobuf::Arena::CreateMessage<::IncludeProgressResponse>(&arena);
  last.set_included(added.size());
  last.set_sample_name(progress.Latest());
  last.set_done(true);
  last.mutable_images()->Reserve(static_cast<int>(added.size()));
  for (const auto& image : added) {
    ::TaskImageInfo* info = last.add_images();
    info->set_id(image->ID);
    info->set_path(image->Path);
    info->set_original_size(image->OriginalSize);
    // A compression queued meanwhile may already be running on it; its lock keeps the read whole.
    std::scoped_lock lock(image->Mutex());
    info->set_compressed_size(image->IsCompressed ? image->CompressedSize : 0);
  }
  (void)stream->Write(last);
  return grpc::Status::OK;
}

grpc::Status QuorvRPC::Images(grpc::ServerContext*, const ::EmptyRequest*, ::ImagesResponse* res) {
  const auto list = task::Manager().List();
  res->mutable_images()->Reserve(static_cast<int>(list.images.size()));
  for (const auto& item : list.images) {
    ::TaskImageInfo* info = res->add_images();
    info->set_id(item.image->ID);
    info->set_path(item.image->Path);
    info->set_original_size(item.image->OriginalSize);
    info->set_compressed_size(item.compressedSize);
    if (item.busy) res->add_busy(item.image->ID);
  }
  res->mutable_waiting()->Add(list.waiting.begin(), list.waiting.end());
  return grpc::Status::OK;
}

}  // namespace quorv::web
