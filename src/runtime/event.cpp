#include "runtime/event.h"

#include <cmath>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "logging/logging.h"
#include "runtime/table_walk.h"
#include "util/quote.h"
#include "lua/call.h"
#include "lua/errors.h"
#include "lua/state.h"
#include "util/number_format.h"
#include "util/utf8.h"
#include "util/base64.h"

namespace brivel::runtime {

namespace {

using logging::Level;
using logging::kTargetRunLambda;

Status invalid(std::string message) { return Status::InvalidArgument(std::move(message)); }

Status run_time_exceeded() { return Status::DeadlineExceeded(lua::kRunTimeExceeded); }

// ---------------------------------------------------------------------------
// JSON -> Lua

void push_json(lua_State* L, const json::Value& v) {
  luaL_checkstack(L, 4, "event nested too deeply");
  switch (v.type()) {
    case json::Value::Type::kNull:
      lua::push_null(L);
      break;
    case json::Value::Type::kBool:
      lua_pushboolean(L, v.as_bool());
      break;
    case json::Value::Type::kUnsigned:
    case json::Value::Type::kSigned:
    case json::Value::Type::kDouble:
      lua_pushnumber(L, v.number_as_double());
      break;
    case json::Value::Type::kString:
      lua_pushlstring(L, v.as_string().data(), v.as_string().size());
      break;
    case json::Value::Type::kArray: {
      const json::Array& items = v.as_array();
      lua_createtable(L, static_cast<int>(items.size()), 0);
      int i = 1;
      for (const auto& item : items) {
        push_json(L, item);
        lua_rawseti(L, -2, i++);
      }
      lua::push_array_marker(L);
      lua_setmetatable(L, -2);
      break;
    }
    case json::Value::Type::kObject: {
      const json::Object& object = v.as_object();
      lua_createtable(L, 0, static_cast<int>(object.size()));
      for (const auto& member : object) {
        lua_pushlstring(L, member.key.data(), member.key.size());
        push_json(L, member.value);
        lua_rawset(L, -3);
      }
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Lua -> JSON, first pass: the value as JSON text.

// Deeper than this, the text cannot be read back anyway (the reader stops at
// 128 levels); the walk stops here so that a hostile depth cannot exhaust
// the thread's stack.
constexpr int kMaxWalkDepth = 2000;

// Two ways the first pass stops that encode_json finishes itself, marked by
// codes that no value error uses: past the depth bound the text is read back
// first (the reader's error names the position), and past the size bound the
// message gives the length of the text as written.
constexpr StatusCode kStoppedTooDeep = StatusCode::kOutOfRange;
constexpr StatusCode kStoppedTooLarge = StatusCode::kResourceExhausted;

// How many values the walk writes between two looks at the clock: a
// million-node table must still stop at the run's deadline, and reading the
// clock per value would cost more than writing most values.
constexpr unsigned kValuesPerClockCheck = 4096;

class FirstPass {
 public:
  // Writing stops once the text passes `max_bytes`: a table that holds the
  // same subtable twice is written twice, so a few lines of Lua can ask for
  // an exponentially large text.
  FirstPass(lua_State* L, std::size_t max_bytes)
      : L_(L),
        max_bytes_(max_bytes),
        walk_(L, {kMaxWalkDepth, Status(kStoppedTooDeep, "recursion limit exceeded"),
                  invalid("recursive table detected")}) {}

  // Appends the value at idx to `text`; `depth` is the depth a table there
  // would have. Value errors are INVALID_ARGUMENT.
  Status value(int idx, int depth);
  std::string text;

 private:
  Status table(int idx, int depth);
  void string_value(int idx);
  Status key(int idx);

  lua_State* L_;
  std::size_t max_bytes_;
  TableWalk walk_;
  unsigned until_clock_check_ = kValuesPerClockCheck;
};

// The returned event's text, its read-back object and the written result
// exist at once, each about as large as the text.
std::size_t max_event_text(lua_State* L) { return lua::host_memory_left(L) / 4; }

Status cannot_serialize(lua_State* L, int idx) {
  return invalid(std::string("cannot serialize <") + lua_typename(L, lua_type(L, idx)) + ">");
}

void FirstPass::string_value(int idx) {
  std::size_t len = 0;
  const char* s = lua_tolstring(L_, idx, &len);
  std::string_view bytes(s, len);
  if (is_valid_utf8(bytes)) {
    json::append_string(text, bytes);
    return;
  }
  // Not text: written as the list of its byte values.
  text += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) text += ',';
    json::append_unsigned(text, static_cast<unsigned char>(bytes[i]));
  }
  text += ']';
}

Status FirstPass::value(int idx, int depth) {
  if (text.size() > max_bytes_) return Status(kStoppedTooLarge, "");
  if (--until_clock_check_ == 0) {
    until_clock_check_ = kValuesPerClockCheck;
    if (lua::run_time_expired(L_)) return run_time_exceeded();
  }
  switch (lua_type(L_, idx)) {
    case LUA_TNIL:
      text += "null";
      return Status::Ok();
    case LUA_TBOOLEAN:
      text += lua_toboolean(L_, idx) ? "true" : "false";
      return Status::Ok();
    case LUA_TNUMBER: {
      double x = lua_tonumber(L_, idx);
      if (auto i = integer_class(x)) {
        json::append_signed(text, *i);
      } else {
        json::append_double(text, x);  // NaN and infinities become null
      }
      return Status::Ok();
    }
    case LUA_TSTRING:
      string_value(idx);
      return Status::Ok();
    case LUA_TTABLE:
      return table(idx, depth);
    case LUA_TLIGHTUSERDATA:
      if (lua::is_null(L_, idx)) {
        text += "null";
        return Status::Ok();
      }
      return invalid("cannot serialize <lightuserdata>");
    default:
      return cannot_serialize(L_, idx);
  }
}

Status FirstPass::key(int idx) {
  switch (lua_type(L_, idx)) {
    case LUA_TSTRING: {
      std::size_t len = 0;
      const char* s = lua_tolstring(L_, idx, &len);
      if (!is_valid_utf8(std::string_view(s, len))) return invalid("key must be a string");
      json::append_string(text, std::string_view(s, len));
      return Status::Ok();
    }
    case LUA_TNUMBER: {
      double x = lua_tonumber(L_, idx);
      if (auto i = integer_class(x)) {
        text += '"';
        json::append_signed(text, *i);
        text += '"';
      } else if (std::isfinite(x)) {
        text += '"';
        json::append_double(text, x);
        text += '"';
      } else {
        return invalid("float key must be finite (got NaN or +/-inf)");
      }
      return Status::Ok();
    }
    case LUA_TBOOLEAN:
      text += lua_toboolean(L_, idx) ? "\"true\"" : "\"false\"";
      return Status::Ok();
    case LUA_TTABLE:
      return invalid("key must be a string");
    case LUA_TLIGHTUSERDATA:
      if (lua::is_null(L_, idx)) return invalid("key must be a string");
      return invalid("cannot serialize <lightuserdata>");
    default:
      return cannot_serialize(L_, idx);
  }
}

// A table with a length or the array marker is written as an array of
// t[1] .. t[#t], any other as an object of all its pairs. The closing
// bracket is written even when the walk stops inside, so that the text
// stays as long as what a read-back would see.
Status FirstPass::table(int idx, int depth) {
  return walk_.table(idx, depth, [&](int t) {
    luaL_checkstack(L_, 4, "returned value nested too deeply");
    std::size_t length = lua_objlen(L_, t);
    if (length > 0 || lua::has_array_marker(L_, t)) {
      text += '[';
      Status status = walk_.items(t, length, [&](std::size_t i, int item) {
        if (i > 1) text += ',';
        return value(item, depth + 1);
      });
      text += ']';
      return status;
    }
    text += '{';
    bool first = true;
    Status status = walk_.pairs(t, [&](int k, int v) {
      if (!first) text += ',';
      first = false;
      Status written = key(k);
      if (!written.ok()) return written;
      text += ':';
      return value(v, depth + 1);
    });
    text += '}';
    return status;
  });
}

// ---------------------------------------------------------------------------
// The handler's result

int index_data_protected(lua_State* L) {
  // Stack: the table. Ordinary indexing, so __index is honoured.
  lua_getfield(L, 1, "data");
  return 1;
}

// A value that is neither a table nor a string, written at the top level:
// numbers positionally, never with an exponent; nullopt for values that
// give no JSON at all (nil, functions, userdata, the null value, ...).
std::optional<std::string> top_level_text(lua_State* L, int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TBOOLEAN:
      return lua_toboolean(L, idx) ? "true" : "false";
    case LUA_TNUMBER: {
      double x = lua_tonumber(L, idx);
      if (auto i = integer_class(x)) return std::to_string(*i);
      if (!std::isfinite(x)) return "null";
      return format_positional(x);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

Result<json::Value> parse_event(std::optional<std::string_view> event_json,
                                std::optional<std::string_view> event_data) {
  BRIVEL_LOG(Level::kTrace, kTargetRunLambda, "parse_event()");
  json::Value event = json::Object();
  if (event_json) {
    json::ParseResult<json::Value> parsed = json::parse(*event_json);
    if (!parsed.ok()) {
      std::string text = parsed.error().to_string();
      BRIVEL_LOG(Level::kWarn, kTargetRunLambda, "Failed parsing event",
                 {{"e", parsed.error().diagnostic()}});
      return invalid(std::move(text));
    }
    event = std::move(parsed).value();
  }
  if (event_data) {
    if (event.is_null()) event = json::Object();
    if (!event.is_object()) {
      // There is no object to hold "data"; refuse instead of dropping either.
      return invalid("event_data cannot be combined with an event_json that is not a JSON object "
                     "or null");
    }
    event.as_object().set("data", base64_encode(*event_data, Base64Padding::kNone));
    BRIVEL_LOG(Level::kDebug, kTargetRunLambda, "Supplemental event data has been mixed in",
               {{"len", event_data->size()}});
  }
  return event;
}

void push_event(lua_State* L, const json::Value& event) { push_json(L, event); }

Result<std::optional<std::string>> encode_json(lua_State* L, int idx) {
  if (idx < 0) idx = lua_gettop(L) + idx + 1;
  int type = lua_type(L, idx);
  if (type == LUA_TSTRING) {
    FirstPass pass(L, max_event_text(L));
    (void)pass.value(idx, 1);  // a string always writes
    return std::optional<std::string>(std::move(pass.text));
  }
  if (type != LUA_TTABLE) return top_level_text(L, idx);
  FirstPass pass(L, max_event_text(L));
  Status walked = pass.value(idx, 1);
  if (walked.code == kStoppedTooLarge) {
    return Status::Internal(
        "returned event too large: its JSON text passed the memory left to the call (" +
        std::to_string(pass.text.size()) + " bytes written)");
  }
  if (!walked.ok() && walked.code != kStoppedTooDeep) return walked;
  // Second pass: read the text back as an object and write it out again.
  // This also reports what cannot be read back: a top-level array, or
  // nesting beyond the reader's limit (in which case the partial text of a
  // walk that stopped early carries the same error).
  json::ParseResult<json::Object> object = json::parse_object(pass.text);
  if (lua::run_time_expired(L)) return run_time_exceeded();
  if (!object.ok()) return invalid(object.error().to_string());
  if (!walked.ok()) return invalid(std::move(walked.message));
  return std::optional<std::string>(json::write(json::Value(std::move(object).value())));
}

Result<ReturnedEvent> parse_returned_event(lua_State* L, int idx) {
  if (idx < 0) idx = lua_gettop(L) + idx + 1;

  // "data" comes out first, as raw bytes; the rest is written as JSON.
  BRIVEL_LOG(Level::kTrace, kTargetRunLambda, "extract_event_data()");
  std::optional<std::string> event_data;
  if (lua_type(L, idx) == LUA_TTABLE) {
    lua_pushcfunction(L, index_data_protected);
    lua_pushvalue(L, idx);
    if (Status s = lua::pcall(L, 1, 1); !s.ok()) {
      BRIVEL_LOG(Level::kError, kTargetRunLambda, "Failed looking for data field in returned event",
                 {logging::quoted("e", s.message)});
      return s;
    }
    bool found = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (found) {
      lua_pushliteral(L, "data");
      lua_rawget(L, idx);
      lua_pushliteral(L, "data");
      lua_pushnil(L);
      lua_rawset(L, idx);
      if (lua_type(L, -1) != LUA_TSTRING) {
        std::string found_type(lua::conversion_type_name(L, -1));
        lua_pop(L, 1);
        return invalid("the data field of the returned event must be a string, found " +
                       found_type);
      }
      std::size_t len = 0;
      const char* bytes = lua_tolstring(L, -1, &len);
      event_data = std::string(bytes, len);
      lua_pop(L, 1);
    }
  }

  Result<std::optional<std::string>> json_text = encode_json(L, idx);
  if (!json_text.ok()) return json_text.status();

  if (logging::enabled(Level::kDebug, kTargetRunLambda)) {
    std::string shown = json_text->has_value() ? "Some(" + debug_quote(**json_text) + ")"
                                               : std::string("None");
    logging::write(Level::kDebug, kTargetRunLambda,
                   "Lambda response is event: " + shown + ", len(event_data): " +
                       std::to_string(event_data ? event_data->size() : 0));
  }
  return ReturnedEvent{std::move(*json_text), std::move(event_data)};
}

}  // namespace brivel::runtime
