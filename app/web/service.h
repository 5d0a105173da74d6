// QuorvRPC: the implementation of the RPC service `Service` (schema in rpcpb/rpc.proto). It holds no
// state; one value of it is registered with the gRPC server at start-up.
//
// The generated base class is ServiceGrpc::Service (see rpcpb/rename_service.cmake). Methods not
// overridden here answer UNIMPLEMENTED (the base class does that). Handlers are spread over files
// by concern: handlers.cpp has the ones that act on task images, streams.cpp the two subscription
// streams.
//
// Handlers run on gRPC's server threads, several at once. A handler that waits must wait in short
// steps and return once ServerContext::IsCancelled() says the client has gone.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include "app/web/rpcpb/rpc.grpc.pb.h"

namespace quorv::web {

class QuorvRPC final : public ::ServiceGrpc::Service {
 public:
  // Task images (handlers.cpp). Only CompressSync ends with an error status of its own.
  grpc::Status Compress(grpc::ServerContext* ctx, const ::CompressRequest* req, ::SuccessResponse* res) override;
  grpc::Status Restore(grpc::ServerContext* ctx, const ::IdsRequest* req, ::SuccessResponse* res) override;
  grpc::Status Remove(grpc::ServerContext* ctx, const ::IdsRequest* req, ::SuccessResponse* res) override;
  grpc::Status CompressSync(grpc::ServerContext* ctx, const ::CompressSyncRequest* req,
                            ::CompressSyncResponse* res) override;
  grpc::Status Include(grpc::ServerContext* ctx, const ::IncludeRequest* req,
                       grpc::ServerWriter<::IncludeProgressResponse>* stream) override;
  // Every image held, for a client that comes later; never waits for a running compression.
  grpc::Status Images(grpc::ServerContext* ctx, const ::EmptyRequest* req, ::ImagesResponse* res) override;

  // Subscription streams (streams.cpp).
  grpc::Status CompressProgress(grpc::ServerContext* ctx, const ::EmptyRequest* req,
                                grpc::ServerWriter<::CompressProgressResponse>* stream) override;
  grpc::Status SubscribeTick(grpc::ServerContext* ctx, const ::EmptyRequest* req,
                             grpc::ServerWriter<::Tick>* stream) override;
};

}  // namespace quorv::web
