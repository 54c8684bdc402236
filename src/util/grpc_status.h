#pragma once
// Status to and from grpc::Status, for the parts of the service that speak
// gRPC (the store client, the Lambda adapter, the tools). Header-only, so
// that brivel_util itself stays free of gRPC: only a target that links gRPC
// includes it. StatusCode numbers its codes as gRPC does, so the conversion
// keeps code and message as they are.
#include <grpcpp/support/status.h>

#include "util/status.h"

namespace brivel {

// Same number, same meaning.
constexpr bool same_code(StatusCode ours, grpc::StatusCode theirs) { return static_cast<int>(ours) == theirs; }
static_assert(same_code(StatusCode::kOk, grpc::StatusCode::OK));
static_assert(same_code(StatusCode::kCancelled, grpc::StatusCode::CANCELLED));
static_assert(same_code(StatusCode::kUnknown, grpc::StatusCode::UNKNOWN));
static_assert(same_code(StatusCode::kInvalidArgument, grpc::StatusCode::INVALID_ARGUMENT));
static_assert(same_code(StatusCode::kDeadlineExceeded, grpc::StatusCode::DEADLINE_EXCEEDED));
static_assert(same_code(StatusCode::kNotFound, grpc::StatusCode::NOT_FOUND));
static_assert(same_code(StatusCode::kAlreadyExists, grpc::StatusCode::ALREADY_EXISTS));
static_assert(same_code(StatusCode::kPermissionDenied, grpc::StatusCode::PERMISSION_DENIED));
static_assert(same_code(StatusCode::kResourceExhausted, grpc::StatusCode::RESOURCE_EXHAUSTED));
static_assert(same_code(StatusCode::kFailedPrecondition, grpc::StatusCode::FAILED_PRECONDITION));
static_assert(same_code(StatusCode::kAborted, grpc::StatusCode::ABORTED));
static_assert(same_code(StatusCode::kOutOfRange, grpc::StatusCode::OUT_OF_RANGE));
static_assert(same_code(StatusCode::kUnimplemented, grpc::StatusCode::UNIMPLEMENTED));
static_assert(same_code(StatusCode::kInternal, grpc::StatusCode::INTERNAL));
static_assert(same_code(StatusCode::kUnavailable, grpc::StatusCode::UNAVAILABLE));
static_assert(same_code(StatusCode::kDataLoss, grpc::StatusCode::DATA_LOSS));
static_assert(same_code(StatusCode::kUnauthenticated, grpc::StatusCode::UNAUTHENTICATED));

inline grpc::Status to_grpc_status(const Status& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message);
}

inline Status from_grpc_status(const grpc::Status& status) {
  return Status(static_cast<StatusCode>(status.error_code()), status.error_message());
}

}  // namespace brivel
