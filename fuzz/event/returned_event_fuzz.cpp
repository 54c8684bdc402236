// The handler's result as the response: any Lua value a script can build
// (shared and cyclic tables, invalid UTF-8, NaN keys, metatables whose
// metamethods raise, the array marker, the null value) must give a response
// or an error status, never a crash. The input is a small program that
// builds the value on a Lua stack.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "logging/logging.h"
#include "runtime/event.h"
#include "lua/state.h"

namespace {

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool more() const { return at < size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

constexpr int kMaxStack = 48;

void push_scalar(lua_State* L, Input& in, std::uint8_t op) {
  switch (op) {
    case 0: lua_pushnil(L); break;
    case 1: lua_pushboolean(L, in.byte() & 1); break;
    case 2: {
      double x = 0;
      std::uint8_t bytes[sizeof x];
      for (auto& b : bytes) b = in.byte();
      std::memcpy(&x, bytes, sizeof x);
      lua_pushnumber(L, x);
      break;
    }
    case 3: lua_pushinteger(L, static_cast<std::int8_t>(in.byte())); break;
    case 4: {
      char text[32];
      std::size_t len = in.byte() % sizeof text;
      for (std::size_t i = 0; i < len; ++i) text[i] = static_cast<char>(in.byte());
      lua_pushlstring(L, text, len);
      break;
    }
    case 5: lua_newtable(L); break;
    case 6: brivel::lua::push_null(L); break;
    default: luaL_loadstring(L, "return setmetatable({}, { __index = function() error('no') end })");
             lua_call(L, 0, 1);
  }
}

// Runs the program; the value on top is the handler's result.
int build_and_convert(lua_State* L) {
  Input& in = *static_cast<Input*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  while (in.more()) {
    std::uint8_t op = in.byte();
    int top = lua_gettop(L);
    if (op < 0x80) {
      if (top < kMaxStack) push_scalar(L, in, op % 8);
    } else if (op < 0xa0 && top >= 3 && lua_istable(L, top - 2) && !lua_isnil(L, top - 1) &&
               lua_tonumber(L, top - 1) == lua_tonumber(L, top - 1)) {
      lua_rawset(L, top - 2);  // t[k] = v, the value and key popped
    } else if (op < 0xc0 && top >= 1 && top < kMaxStack) {
      lua_pushvalue(L, 1 + in.byte() % top);  // shares a value: cycles and repeats
    } else if (op < 0xe0 && top >= 1 && lua_istable(L, top)) {
      brivel::lua::push_array_marker(L);
      lua_setmetatable(L, top);
    } else if (top >= 1) {
      lua_pop(L, 1);
    }
  }
  if (lua_gettop(L) == 0) lua_pushnil(L);
  (void)brivel::runtime::parse_returned_event(L, -1);
  return 0;
}

}  // namespace

extern "C" int returned_event_fuzz_one(const std::uint8_t* data, std::size_t size) {
  static const bool logging_ready = [] {
    brivel::logging::init(brivel::logging::config_from_directive("brivel_lambda_server=error"));
    return true;
  }();
  (void)logging_ready;
  brivel::lua::State state(std::size_t{64} << 20);
  Input in{data, size};
  lua_cpcall(state.get(), build_and_convert, &in);
  return 0;
}

#ifndef BRIVEL_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return returned_event_fuzz_one(data, size);
}
#endif
