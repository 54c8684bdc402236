#pragma once
// Process-wide counters and histograms, rendered in the Prometheus text
// format by the admin listener.
//
// Nothing is recorded until enable() runs (only when an admin listener is
// configured): every recording function first reads one relaxed flag, so a
// process without the listener does no other work for metrics.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/catalogue.h"

namespace brivel::metrics {

using Duration = std::chrono::steady_clock::duration;

// lambda_id_limit: how many distinct lambda ids get series of their own
// (0: none); calls for further ids share the id "__other__".
void enable(std::size_t lambda_id_limit);
bool enabled();
bool labels_lambda_ids();

// The service's own gRPC methods; anything else counts as "unknown" so that
// callers cannot grow the label set.
enum class Method { kNoop, kRunLambda, kUnknown };

void call_started(Method method);
// `grpc_code` is the numeric status the service answered. `lambda_id` is
// used for RunLambda when labels_lambda_ids(); calls answered NOT_FOUND
// never take one of the limited lambda id slots.
void call_finished(Method method, int grpc_code, Duration elapsed, std::string_view lambda_id = {});

enum class StoreMethod { kNoop, kFindLambda, kFindFileInfos, kStreamUploadedFile, kOther };
StoreMethod store_method_from_path(std::string_view path);
void observe_store_call(StoreMethod method, Duration elapsed);

// Time to make a call's Lua state ready for the script (state, libraries,
// preloaded modules).
void observe_state_preparation(Duration elapsed);

// Why a lambda run failed, by the step that failed: the runtime's own steps
// and the adapter's fetch from the store. brivel_lambda_errors_total counts
// by it (a state that could not be prepared counts as `runtime`).
enum class FailureKind {
  kPreparation,  // the prepared state could not be made
  kSyntax,       // the script does not compile
  kRuntime,      // Lua code raised: the script's chunk, the handler, a host call
  kConversion,   // a value of the wrong type: the module, its handler, the event, the result
  kStore,        // the store failed to answer FindLambda
  kNotFound,     // the store has no lambda with the id asked for
};
void count_lambda_error(FailureKind kind);

// A generated file sent to the store, or found there already (nothing sent).
void count_upload();
void count_deduplicated_upload();

// A value read when the page is rendered (memory in use, pool occupancy).
struct Sample {
  const Family* family;  // from the catalogue
  std::string labels;    // rendered label set without braces, may be empty
  double value = 0;
};

// The whole exposition: recorded families, then `samples` (samples of the
// same family must be adjacent).
std::string render(const std::vector<Sample>& samples);

}  // namespace brivel::metrics
