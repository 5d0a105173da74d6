// The method table of `Service`.
#include "app/web/service.h"

namespace quorv::web {

// Maps each "/Service/<Method>" path to its QuorvRPC handler, wrapped by rpc::Unary for a single
// answer or rpc::ServerStreaming for a stream.
const rpc::MethodTable& ServiceMethods() {
  // A function-local static is built once, on the first call; the language makes threads that call
  // it at the same time wait for that build.
  static const rpc::MethodTable table = {
      {"/Service/Compress", rpc::Unary(&QuorvRPC::Compress)},
      {"/Service/Restore", rpc::Unary(&QuorvRPC::Restore)},
      {"/Service/Remove", rpc::Unary(&QuorvRPC::Remove)},
      {"/Service/CompressSync", rpc::Unary(&QuorvRPC::CompressSync)},
      {"/Service/Include", rpc::ServerStreaming(&QuorvRPC::Include)},
      {"/Service/CompressProgress", rpc::ServerStreaming(&QuorvRPC::CompressProgress)},
      {"/Service/SubscribeTick", rpc::ServerStreaming(&QuorvRPC::SubscribeTick)},
      {"/Service/Images", rpc::Unary(&QuorvRPC::Images)},
      {"/Service/Events", rpc::ServerStreaming(&QuorvRPC::Events)},
  };
  return table;
}

}  // namespace quorv::web
