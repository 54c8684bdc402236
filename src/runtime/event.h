#pragma once
// The event going into a lambda and the result coming out of it.
#include <lua.hpp>

#include <optional>
#include <string>

#include <string_view>

#include "json/value.h"
#include "util/status.h"

namespace brivel::runtime {

// The event from its JSON text and raw data, each optional (absent is not
// the same as empty): the parsed JSON (an empty object when absent), with
// the data mixed in as unpadded Base64 under "data". Failure:
// INVALID_ARGUMENT.
Result<json::Value> parse_event(std::optional<std::string_view> event_json,
                                std::optional<std::string_view> event_data);

// What a run answers: the returned event as JSON text (none for a handler
// that returned nothing) and the raw bytes of its "data" field.
struct ReturnedEvent {
  std::optional<std::string> json;
  std::optional<std::string> data;
};

// Pushes the event as a Lua value: JSON null as the null value, arrays as
// tables carrying the array marker. Raises a Lua error (memory) on failure.
void push_event(lua_State* L, const json::Value& event);

// The handler's first result (at idx) as the answer: "data" taken out as
// raw bytes, the rest written as JSON text. Runs Lua code (an __index
// metamethod), so call it with the state in protected mode. The conversion
// counts against the run's time: past its deadline it stops with
// DEADLINE_EXCEEDED and lua::kRunTimeExceeded.
Result<ReturnedEvent> parse_returned_event(lua_State* L, int idx);

// The JSON text of a Lua value, or nullopt for values that give no JSON.
// Failure: INVALID_ARGUMENT with the encoder's text; DEADLINE_EXCEEDED
// once the run's deadline has passed.
Result<std::optional<std::string>> encode_json(lua_State* L, int idx);

}  // namespace brivel::runtime
