#pragma once
#include <string_view>

namespace brivel::proto {
// Encoded FileDescriptorSet of every protocol file of the service and its
// imports, compiled into the binary for server reflection.
extern const std::string_view kDescriptorSet;
// The same for grpc.health.v1 (health.proto), when that service is served.
extern const std::string_view kHealthDescriptorSet;
}  // namespace brivel::proto
