#pragma once
// Running one lambda, whoever asks: the service for a RunLambda call, or the
// local runner. Given the script's text, the event, the run's limits, a file
// sink and the process logger, it loads the script (through the code
// cache), calls its handler in this fiber's prepared state and answers the
// returned event or a typed failure. Nothing here knows the wire protocol.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "file_generation/file_sink.h"
#include "file_generation/template_cache.h"
#include "json/value.h"
#include "lua/code_cache.h"
#include "lua/state.h"
#include "metrics/metrics.h"
#include "runtime/event.h"
#include "runtime/limits.h"
#include "util/status.h"

namespace brivel::runtime {

// Why a run failed, by the step that failed: the metrics' own kinds, so that
// a failure is counted under its kind without a translation.
using metrics::FailureKind;

struct Failure {
  FailureKind kind;
  Status status;  // the code and message the caller answers with
};

struct Outcome {
  ReturnedEvent answer;  // when ok()
  std::optional<Failure> failure;
  bool ok() const { return !failure.has_value(); }
};

// One run's inputs. The references must outlive the call.
struct Run {
  const std::string& script;
  const json::Value& event;
  FileSink& files;
  const RunLimits& limits;
  // What the caller waits until (a call's deadline); none for a local run.
  // With a time limit the run stops at whichever comes first, or once
  // `abandoned` is set. Without one, runs are never interrupted.
  std::optional<std::chrono::system_clock::time_point> caller_deadline;
  const std::atomic<bool>* abandoned = nullptr;
  // Compiled scripts shared by every run; null when the cache is off.
  lua::CodeCache* code_cache = nullptr;
  // Parsed templates shared by every run; null when the cache is off.
  helmish::TemplateCache* template_cache = nullptr;
};

// Runs the lambda in the calling fiber's (or thread's) prepared state and
// leaves that state as prepared. The one way in for the service and for
// brivel-run alike. Each failure is logged once, under the run's log target
// (logging::kTargetRunLambda, named after the service's adapter).
Outcome run(const Run& run);

}  // namespace brivel::runtime
