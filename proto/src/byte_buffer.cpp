/*
 * Copies gRPC slices into one string, and wraps a string as a single-slice buffer.
 */
#include "brivel_proto/byte_buffer.h"

#include <vector>

namespace brivel::proto {

std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  // A failed Dump and an empty message both give an empty string.
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer to_byte_buffer(std::string bytes) {
  grpc::Slice slice(std::move(bytes));
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace brivel::proto
