// QuorvRPC: the implementation of the RPC service `Service` (schema in rpcpb/rpc.proto). It holds no
// state; one value of it is registered with the gRPC server at start-up.
//
// It is built on gRPC's callback API: each method returns the reactor that serves its call. The
// methods are registered in their raw form (ServiceGrpc::WithRawCallbackMethod_*, see
// rpcpb/rename_service.cmake for the class name) and decode their requests themselves
// (rpc_codec.h), so that a request that cannot be decoded is answered INTERNAL, as by any typed gRPC
// method. A method not overridden here answers UNIMPLEMENTED. Handlers are spread over files by
// concern: handlers.cpp has the ones that act on task images, streams.cpp the two subscription
// streams.
//
// Unary handlers do their work where gRPC runs them: through the in-process channel, that is the
// calling thread itself, so a unary call costs no thread hand-over. They may wait for the task
// manager's lock. Streaming handlers only set up their reactor (stream_reactor.h) and return; what
// they send comes from threads of their own or from the compression workers, and a client that
// goes away reaches them as a cancellation, without any polling.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include "app/web/rpcpb/rpc.grpc.pb.h"

namespace quorv::web {

// Every method of the schema in raw callback form: a method left out here would be served by a
// synchronous handler of the generated base class.
using QuorvRPCBase = ::ServiceGrpc::WithRawCallbackMethod_Compress<
    ::ServiceGrpc::WithRawCallbackMethod_Restore<::ServiceGrpc::WithRawCallbackMethod_Remove<
        ::ServiceGrpc::WithRawCallbackMethod_CompressSync<::ServiceGrpc::WithRawCallbackMethod_Include<
            ::ServiceGrpc::WithRawCallbackMethod_CompressProgress<::ServiceGrpc::WithRawCallbackMethod_SubscribeTick<
                ::ServiceGrpc::WithRawCallbackMethod_Images<::ServiceGrpc::Service>>>>>>>>;

class QuorvRPC final : public QuorvRPCBase {
 public:
  using Unary = grpc::ServerUnaryReactor;
  using Stream = grpc::ServerWriteReactor<grpc::ByteBuffer>;
  using Bytes = grpc::ByteBuffer;

  // Task images (handlers.cpp). Only CompressSync ends with an error status of its own.
  Unary* Compress(grpc::CallbackServerContext* ctx, const Bytes* req, Bytes* res) override;     // CompressRequest
  Unary* Restore(grpc::CallbackServerContext* ctx, const Bytes* req, Bytes* res) override;      // IdsRequest
  Unary* Remove(grpc::CallbackServerContext* ctx, const Bytes* req, Bytes* res) override;       // IdsRequest
  Unary* CompressSync(grpc::CallbackServerContext* ctx, const Bytes* req, Bytes* res) override;  // CompressSyncRequest
  Stream* Include(grpc::CallbackServerContext* ctx, const Bytes* req) override;                  // IncludeRequest
  // Every image held, for a client that comes later; never waits for a running compression.
  Unary* Images(grpc::CallbackServerContext* ctx, const Bytes* req, Bytes* res) override;  // EmptyRequest

  // Subscription streams (streams.cpp), both on an EmptyRequest.
  Stream* CompressProgress(grpc::CallbackServerContext* ctx, const Bytes* req) override;
  Stream* SubscribeTick(grpc::CallbackServerContext* ctx, const Bytes* req) override;
};

}  // namespace quorv::web
