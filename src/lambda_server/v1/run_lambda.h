#pragma once
// One RunLambda call from the decoded request to the response or status.
#include <functional>

#include "brivel/lambda/v1/lambda_service.pb.h"
#include "lambda_server/v1/service.h"
#include "util/status.h"

namespace brivel::run_lambda {

using Done = std::function<void(Result<lambda::v1::RunLambdaResponse>)>;

// Parses the event, fetches the lambda from the store (asynchronously), then
// runs it on a worker thread. `done` is called exactly once, on whichever
// thread finished the call.
void handle(const LambdaGrpcServerV1& server, lambda::v1::RunLambdaRequest request, Done done);

}  // namespace brivel::run_lambda
