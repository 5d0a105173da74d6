// QuorvRPC: the methods of the RPC service `Service` (schema in rpcpb/rpc.proto) as plain
// functions, and the table the gRPC-Web dispatcher serves them from. It holds no state.
//
// Every handler runs on the thread of the connection that called it. Unary handlers answer there
// and may wait for the task manager's lock. Streaming handlers write their messages from that
// thread and wait there, on their stream, for the client to go (rpc::StreamWriter::Wait); what
// other threads have to send (compression events) they post to the stream. Handlers are spread
// over files by concern: handlers.cpp has the ones that act on task images, streams.cpp the
// subscription streams.
#pragma once

#include "app/web/rpc.h"
#include "app/web/rpcpb/rpc.pb.h"

namespace quorv::web {

struct QuorvRPC {
  // Task images (handlers.cpp). Only CompressSync ends with an error status of its own.
  static rpc::Status Compress(const ::CompressRequest& req, ::SuccessResponse& res);
  static rpc::Status Restore(const ::IdsRequest& req, ::SuccessResponse& res);
  static rpc::Status Remove(const ::IdsRequest& req, ::SuccessResponse& res);
  static rpc::Status CompressSync(const ::CompressSyncRequest& req, ::CompressSyncResponse& res);
  static rpc::Status Include(const ::IncludeRequest& req, rpc::StreamWriter<::IncludeProgressResponse>& out);
  // Every image held, for a client that comes later; never waits for a running compression.
  static rpc::Status Images(const ::EmptyRequest& req, ::ImagesResponse& res);

  // Subscription streams (streams.cpp).
  static rpc::Status CompressProgress(const ::EmptyRequest& req, rpc::StreamWriter<::CompressProgressResponse>& out);
  static rpc::Status SubscribeTick(const ::EmptyRequest& req, rpc::StreamWriter<::Tick>& out);
  // Every event, to every subscriber; ends with RESOURCE_EXHAUSTED for one that fell too far behind.
  static rpc::Status Events(const ::EmptyRequest& req, rpc::StreamWriter<::Event>& out);
};

// The nine methods by path ("/Service/<Method>").
const rpc::MethodTable& ServiceMethods();

}  // namespace quorv::web
