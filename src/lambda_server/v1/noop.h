#pragma once
#include "brivel/lambda/v1/lambda_service.pb.h"

namespace brivel::noop {

// Discards the request and answers with an empty response. Never fails,
// never touches the store, never logs.
inline lambda::v1::NoopResponse handle(const lambda::v1::NoopRequest& /*request*/) { return {}; }

}  // namespace brivel::noop
