#pragma once
#include <string_view>

namespace brivel::proto {
// Encoded FileDescriptorSet of every protocol file of the service and its
// imports, compiled into the binary for server reflection.
extern const std::string_view kDescriptorSet;
}  // namespace brivel::proto
