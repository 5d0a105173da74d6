// Encoding and decoding of the service's messages for its methods in raw form (requests and
// responses as bytes). The methods are registered raw so that a request that cannot be decoded is
// answered as the typed form of a gRPC method answers it, with INTERNAL: the callback form of a
// typed method would answer UNIMPLEMENTED.
#pragma once

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

namespace quorv::web {

// Decodes `in` into `msg`; INTERNAL when it is not a valid encoding of the message.
template <class T>
grpc::Status Decode(const grpc::ByteBuffer& in, T& msg) {
  grpc::ByteBuffer copy(in);  // shares the bytes; decoding empties the buffer it reads
  return grpc::SerializationTraits<T>::Deserialize(&copy, &msg);
}

// Encodes `msg` into `out`; an error when it cannot be encoded.
template <class T>
grpc::Status Encode(const T& msg, grpc::ByteBuffer& out) {
  bool own = false;
  return grpc::SerializationTraits<T>::Serialize(msg, &out, &own);
}

}  // namespace quorv::web
