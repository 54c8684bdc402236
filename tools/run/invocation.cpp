#include "run/invocation.h"

namespace brivel::run {

Result<runtime::ReturnedEvent> invoke(const Invocation& invocation, FileSink& files,
                                    const runtime::RunLimits& limits, lua::CodeCache* cache) {
  Result<json::Value> event = runtime::parse_event(invocation.event_json, invocation.event_data);
  if (!event.ok()) return std::move(event).status();
  std::optional<lua::Deadline> deadline;
  if (limits.run_time) deadline = std::chrono::steady_clock::now() + *limits.run_time;
  runtime::Outcome outcome = runtime::run(
      {invocation.script, *event, files, limits.memory_bytes, deadline, nullptr, cache});
  if (!outcome.ok()) return std::move(outcome.failure->status);
  return std::move(outcome.answer);
}

}  // namespace brivel::run
