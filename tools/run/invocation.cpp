/*
 * Parses the event and runs the script with it, folding both kinds of failure into one Result, so
 * callers need not tell a rejected event from a failed run.
 */
#include "run/invocation.h"

namespace brivel::run {

Result<runtime::ReturnedEvent> invoke(const Invocation& invocation, FileSink& files,
                                    const runtime::RunLimits& limits, lua::CodeCache* cache) {
  Result<json::Value> event = runtime::parse_event(invocation.event_json, invocation.event_data);
  // The script does not run for a rejected event.
  if (!event.ok()) return std::move(event).status();
  runtime::Outcome outcome =
      runtime::run({invocation.script, *event, files, limits, std::nullopt, nullptr, cache});
  if (!outcome.ok()) return std::move(outcome.failure->status);
  return std::move(outcome.answer);
}

}  // namespace brivel::run
