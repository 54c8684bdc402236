#pragma once
// One RunLambda call from the decoded request to the response or status.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "brivel/lambda/v1/lambda_service.pb.h"
#include "logging/logging.h"
#include "lambda_server/v1/service.h"
#include "util/status.h"

namespace brivel::run_lambda {

using Done = std::function<void(Result<lambda::v1::RunLambdaResponse>)>;

// What the caller of one call is waiting for: its deadline, and a flag that
// is set once the call has been answered otherwise (timed out, cancelled).
// With a run-time limit, a run stops when either comes first.
struct Caller {
  std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max();
  std::shared_ptr<const std::atomic<bool>> answered;
  // What the call's JSON log lines carry; null unless lines are JSON.
  std::shared_ptr<const logging::CallLabels> labels;
};

// Parses the event, fetches the lambda from the store (asynchronously), then
// runs it on a worker thread. `done` is called exactly once, on whichever
// thread finished the call.
void handle(const LambdaGrpcServerV1& server, lambda::v1::RunLambdaRequest request, Caller caller,
            Done done);

}  // namespace brivel::run_lambda
