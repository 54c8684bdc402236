#pragma once
// A Lua state prepared by the service's own preparation
// (prepare_lambda_state): the libraries, guards and host modules every
// call's state holds, so no test passes on a state the service never makes.
#include <lua.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/prepared_state.h"
#include "lua/state.h"

namespace brivel::lua_modules::testing {

class LuaFixture {
 public:
  // A state over the service's allocator, which also owns the host
  // resources and counts the host memory of its script: its allocations
  // and host memory together fail past `memory_limit` bytes.
  explicit LuaFixture(std::size_t memory_limit = lua::kDefaultMemoryLimit)
      : owned_(std::make_unique<lua::State>(memory_limit)), L_(owned_->get()) {
    open();
  }
  ~LuaFixture() { close(); }
  LuaFixture(const LuaFixture&) = delete;
  LuaFixture& operator=(const LuaFixture&) = delete;

  lua_State* state() const { return L_; }
  bool entry_points_ok() const { return entry_status_ == 0; }

  // Closes the state (collecting every object in it).
  void close() {
    owned_.reset();
    L_ = nullptr;
  }

  // Runs `code` and returns tostring of its first result, or "error: " and
  // the error's text.
  std::string eval(std::string_view code) {
    int top = lua_gettop(L_);
    std::string out;
    if (luaL_loadbuffer(L_, code.data(), code.size(), "=test") != 0 ||
        lua_pcall(L_, 0, 1, 0) != 0) {
      out = "error: " + to_text(-1);
    } else {
      out = to_text(-1);
    }
    lua_settop(L_, top);
    return out;
  }

 private:
  void open() { entry_status_ = runtime::prepare_lambda_state(L_).ok() ? 0 : 1; }

  std::string to_text(int idx) {
    idx = lua_gettop(L_) + idx + 1;
    lua_getglobal(L_, "tostring");
    lua_pushvalue(L_, idx);
    lua_call(L_, 1, 1);
    std::size_t len = 0;
    const char* s = lua_tolstring(L_, -1, &len);
    std::string text = s ? std::string(s, len) : std::string("(no text)");
    lua_pop(L_, 1);
    return text;
  }

  std::unique_ptr<lua::State> owned_;
  lua_State* L_;
  int entry_status_ = 0;
};

}  // namespace brivel::lua_modules::testing
