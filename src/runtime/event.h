#pragma once
// The event going into a lambda and the result coming out of it.
#include <lua.hpp>

#include <optional>
#include <string>

#include "brivel/lambda/v1/lambda_service.pb.h"
#include "json/value.h"
#include "util/status.h"

namespace brivel::event {

// The event from event_json and event_data: the parsed JSON (an empty
// object when absent), with event_data mixed in as unpadded Base64 under
// "data". Failure: INVALID_ARGUMENT.
Result<json::Value> parse_event(const lambda::v1::RunLambdaRequest& request);

// Pushes the event as a Lua value: JSON null as the null value, arrays as
// tables carrying the array marker. Raises a Lua error (memory) on failure.
void push_event(lua_State* L, const json::Value& event);

// The handler's first result (at idx) as the response: "data" taken out as
// raw event_data, the rest written as JSON text. Runs Lua code (an __index
// metamethod), so call it with the state in protected mode.
Result<lambda::v1::RunLambdaResponse> parse_returned_event(lua_State* L, int idx);

// The JSON text of a Lua value, or nullopt for values that give no JSON.
// Failure: INVALID_ARGUMENT with the encoder's text.
Result<std::optional<std::string>> encode_json(lua_State* L, int idx);

}  // namespace brivel::event
