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
#include "runtime/event.h"
#include "util/status.h"

namespace brivel::runtime {

// What one run may use (LAMBDA_MEMORY_LIMIT, LAMBDA_TIME_LIMIT).
struct RunLimits {
  std::size_t memory_bytes = lua::kDefaultMemoryLimit;
  // None: runs are never interrupted, whatever the caller's deadline.
  std::optional<std::chrono::milliseconds> run_time;
  // Bytes of compiled scripts kept between calls (CODE_CACHE_LIMIT; 0: off).
  std::size_t code_cache_bytes = lua::kDefaultCodeCacheLimit;
  // Bytes of parsed templates kept between calls (TEMPLATE_CACHE_LIMIT; 0: off).
  std::size_t template_cache_bytes = helmish::kDefaultTemplateCacheLimit;
};

// Why a run failed, by the step that failed (the metrics count by it).
enum class FailureKind {
  kPreparation,  // the prepared state could not be made
  kSyntax,       // the script does not compile
  kRuntime,      // Lua code raised: the script's chunk, the handler, a host call
  kConversion,   // a value of the wrong type: the module, its handler, the event, the result
};

struct Failure {
  FailureKind kind;
  Status status;  // the code and message the caller answers with
};

struct Outcome {
  event::ReturnedEvent answer;  // when ok()
  std::optional<Failure> failure;
  bool ok() const { return !failure.has_value(); }
};

// One run's inputs. The references must outlive the call.
struct Run {
  const std::string& script;
  const json::Value& event;
  FileSink& files;
  std::size_t memory_bytes = lua::kDefaultMemoryLimit;
  // When set, the run stops at this time (or once `abandoned` is set).
  std::optional<lua::Deadline> deadline;
  const std::atomic<bool>* abandoned = nullptr;
  // Compiled scripts shared by every run; null when the cache is off.
  lua::CodeCache* code_cache = nullptr;
  // Parsed templates shared by every run; null when the cache is off.
  helmish::TemplateCache* template_cache = nullptr;
};

// Runs the lambda in the calling fiber's (or thread's) prepared state and
// leaves that state as prepared. Each failure is logged once, with target
// brivel_lambda_server_new::v1::run_lambda.
Outcome run(const Run& run);

}  // namespace brivel::runtime
