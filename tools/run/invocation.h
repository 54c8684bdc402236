#pragma once
// One event through the lambda runtime, as the service would run it: the
// event's intake, then the run in this thread's prepared state.
#include <optional>
#include <string>

#include "file_generation/file_sink.h"
#include "lua/code_cache.h"
#include "runtime/runtime.h"

namespace brivel::run {

struct Invocation {
  const std::string& script;
  std::optional<std::string> event_json;  // absent is not the same as empty
  std::optional<std::string> event_data;
};

// The answer, or the status the service would answer with (the event's
// INVALID_ARGUMENT included).
Result<runtime::ReturnedEvent> invoke(const Invocation& invocation, FileSink& files,
                                    const runtime::RunLimits& limits, lua::CodeCache* cache);

}  // namespace brivel::run
