// Status and grpc::Status convert both ways without loss; the codes' numbers
// are checked where the conversion is defined.
#include "util/grpc_status.h"

#include <gtest/gtest.h>

namespace brivel {
namespace {

TEST(GrpcStatus, KeepsCodeAndMessageBothWays) {
  for (int code = 0; code <= static_cast<int>(StatusCode::kUnauthenticated); ++code) {
    const Status ours(static_cast<StatusCode>(code), "why " + std::to_string(code));
    const grpc::Status theirs = to_grpc_status(ours);
    EXPECT_EQ(theirs.error_code(), static_cast<grpc::StatusCode>(code));
    const Status back = from_grpc_status(theirs);
    EXPECT_EQ(back.code, ours.code);
    EXPECT_EQ(back.message, ours.message);
  }
}

}  // namespace
}  // namespace brivel
