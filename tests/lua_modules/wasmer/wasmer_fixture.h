#pragma once
// What both wasmer test suites start from: a state prepared by the
// service's own preparation (prepare_lambda_state, which registers the
// wasmer module), FIXTURES set to the compiled fixtures,
// and the helpers every snippet may use: W (the module), bytes(name) (a
// compiled fixture) and eq(actual, expected).
#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>

#include "runtime/prepared_state.h"
#include "lua/errors.h"

namespace wasmer_testing {

inline const char* const kCommonPrelude = R"lua(
W = require("wasmer")
function bytes(name)
  local f = assert(io.open(FIXTURES .. "/" .. name, "rb"))
  local data = f:read("*a")
  f:close()
  return data
end
function eq(actual, expected)
  if actual ~= expected then
    error("expected " .. tostring(expected) .. ", got " .. tostring(actual), 2)
  end
end
)lua";

// Runs a chunk; "" when it succeeds, else the error's text.
inline std::string run_chunk(lua_State* L, const std::string& code) {
  if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 || lua_pcall(L, 0, 0, 0) != 0) {
    std::string text = brivel::lua::is_host_error(L, -1)
                           ? std::string(brivel::lua::host_error_text(L, -1))
                           : std::string(lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
    lua_pop(L, 1);
    return text.empty() ? "(empty error)" : text;
  }
  return "";
}

// Prepares the state as the service does, and runs the common prelude.
inline void open_wasmer_state(lua_State* L) {
  brivel::Status prepared = brivel::runtime::prepare_lambda_state(L);
  ASSERT_TRUE(prepared.ok()) << prepared.message;
  lua_pushstring(L, WASMER_FIXTURE_DIR);
  lua_setglobal(L, "FIXTURES");
  ASSERT_EQ(run_chunk(L, kCommonPrelude), "");
}

}  // namespace wasmer_testing
