/*
 * Carries a RunLambda call from its decoded request to one use of `done`. The event is parsed on
 * the calling thread, the script is fetched through an asynchronous store lookup, and the store's
 * callback posts a job that runs the script on a worker. Each stage either ends the call through
 * `done` or hands its state to the next by value or shared pointer. The caller's `answered` flag
 * is looked at before the parse, after the fetch and again on the worker, so a call that is
 * already over skips the work still ahead.
 */
#include "lambda_server/v1/run_lambda.h"

#include <chrono>
#include <memory>

#include "logging/logging.h"
#include "metrics/metrics.h"
#include "runtime/event.h"
#include "runtime/runtime.h"
#include "store/file_sink.h"

namespace brivel::run_lambda {

namespace {

using lambda::v1::RunLambdaResponse;
using logging::Level;
using logging::kTargetRunLambda;

// Runs the lambda on this worker and encodes its answer.
Result<RunLambdaResponse> run_script(const std::string& script, const json::Value& event,
                                     store::StoreChannel channel, const runtime::RunLimits& limits,
                                     const Caller& caller, lua::CodeCache* cache,
                                     helmish::TemplateCache* templates) {
  store::StoreFileSink files(std::move(channel));
  std::optional<std::chrono::system_clock::time_point> caller_deadline;
  // The largest time point stands for "no deadline" and becomes an empty optional here.
  if (caller.deadline != std::chrono::system_clock::time_point::max()) {
    caller_deadline = caller.deadline;
  }
  // `answered` goes in as a raw pointer; the job's own `caller` keeps the flag alive until the run
  // returns.
  runtime::Outcome outcome =
      runtime::run({script, event, files, limits, caller_deadline, caller.answered.get(), cache,
                    templates});
  if (!outcome.ok()) {
    metrics::count_lambda_error(outcome.failure->kind);
    return std::move(outcome.failure->status);
  }
  RunLambdaResponse response;
  if (outcome.answer.json) response.set_event_json(std::move(*outcome.answer.json));
  if (outcome.answer.data) response.set_event_data(std::move(*outcome.answer.data));
  return response;
}

// Whether the call has been answered already (cancelled by its caller, or
// timed out): its remaining steps are skipped, and `done` ignores what they
// would answer.
bool abandoned(const Caller& caller) {
  // A caller without a flag never counts as abandoned. The acquire load pairs with the exchange by
  // which the answering party claims the call.
  return caller.answered && caller.answered->load(std::memory_order_acquire);
}

Status abandoned_status() { return Status::Cancelled("the caller has gone"); }

}  // namespace

void handle(const LambdaGrpcServerV1& server, lambda::v1::RunLambdaRequest request, Caller caller,
            Done done) {
  // Held here too: the caller (with its labels) moves into the store's callback.
  std::shared_ptr<const logging::CallLabels> labels = caller.labels;
  logging::CallScope labelled(labels.get());
  BRIVEL_LOG(Level::kTrace, kTargetRunLambda, "handle()");
  // A call reset right after it arrived costs no store fetch and no state.
  if (abandoned(caller)) return done(abandoned_status());
  // Parsing comes before the fetch, so a malformed event is answered without asking the store.
  Result<json::Value> parsed = runtime::parse_event(
      request.has_event_json() ? std::optional<std::string_view>(request.event_json()) : std::nullopt,
      request.has_event_data() ? std::optional<std::string_view>(request.event_data()) : std::nullopt);
  if (!parsed.ok()) return done(std::move(parsed).status());
  auto event_value = std::make_shared<json::Value>(std::move(parsed).value());

  store::StoreClient client(server.store_channel);
  store::pb::FindLambdaRequest find;
  find.set_id(request.lambda_id());
  // The callback may outlive this function and `server`, so it captures copies of the server's
  // members. `caller` and `done` are moved from after this statement.
  client.find_lambda(find, [channel = server.store_channel, workers = server.workers,
                            limits = server.limits, cache = server.code_cache,
                            templates = server.template_cache,
                            caller = std::move(caller), event_value, done = std::move(done)](
                               Result<store::pb::FindLambdaResponse> found) mutable {
    if (!found.ok()) {
      // An unknown lambda id is the caller's mistake, not the store's.
      metrics::count_lambda_error(found.status().code == StatusCode::kNotFound
                                      ? metrics::FailureKind::kNotFound
                                      : metrics::FailureKind::kStore);
      return done(std::move(found).status());
    }
    // The metrics count this as a store failure, although the caller receives NotFound.
    if (!found->has_lambda()) {
      metrics::count_lambda_error(metrics::FailureKind::kStore);
      return done(Status::NotFound("the store answered FindLambda without a lambda"));
    }
    if (abandoned(caller)) return done(abandoned_status());
    auto script = std::make_shared<std::string>(std::move(*found->mutable_lambda()->mutable_script()));
    // `done` is copied into the job, not moved, because the refusal branch below still needs it;
    // `caller` and `channel` are gone by then.
    bool queued = workers->try_post([channel = std::move(channel), limits, cache, templates,
                                     caller = std::move(caller), event_value, script, done] {
      logging::CallScope labelled(caller.labels.get());
      // The call may have ended while the job waited in the queue.
      if (abandoned(caller)) return done(abandoned_status());
      done(run_script(*script, *event_value, channel, limits, caller, cache, templates));
    });
    if (!queued) {
      done(Status::ResourceExhausted(
          "the service is overloaded: " + std::to_string(workers->max_queued()) +
          " calls already wait for a worker"));
    }
  });
}

}  // namespace brivel::run_lambda
