#pragma once
// Moving message bytes in and out of gRPC's byte buffers.
#include <grpcpp/support/byte_buffer.h>

#include <string>

namespace brivel::proto {

// The buffer's bytes as one string (empty for an invalid buffer).
std::string to_string(const grpc::ByteBuffer& buffer);

// A buffer holding `bytes`.
grpc::ByteBuffer to_byte_buffer(std::string bytes);

}  // namespace brivel::proto
