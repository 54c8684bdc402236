#pragma once
// Lua plumbing shared by the wasmer bindings beyond the host-class and
// argument kits (lua/userdata.h, lua/args.h): text pushed from objects'
// values, factories, and Lua functions kept as host functions.
//
// Every wasmer object is a host object of its own class (lua/userdata.h).
// Any allocation of Lua memory may run finalizers, so a binding never keeps
// a pointer into an object's value across an allocation: it makes its new
// userdata first and fetches what it copies afterwards (lua::push_copy),
// and copies text into C++ before pushing it.
#include <lua.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "lua/args.h"
#include "lua/errors.h"
#include "lua/state.h"
#include "lua/userdata.h"

namespace brivel::lua_modules::wasmer {

// The host-class kit's typed layer, which every binding uses.
using lua::check_object;
using lua::check_self;
using lua::push_copy;
using lua::push_empty_object;
using lua::push_object;
using lua::test_object;

// Pushes a copy of C++ text that may live in an object's value: pushing
// allocates, and a finalizer run by that allocation may free the original.
void push_string_copy(lua_State* L, std::string_view text);

// Pushes a std::string; raises only on Lua's own out-of-memory.
inline void push_string(lua_State* L, std::string_view text) {
  lua_pushlstring(L, text.data(), text.size());
}

// Pushes the text that `format` makes (format may throw); an empty or
// failed result is Lua's out-of-memory error. Returns 1, for __tostring.
template <typename Format>
int push_formatted(lua_State* L, Format format) {
  std::string text;
  try {
    text = format();
  } catch (...) {
  }
  if (text.empty()) lua::raise_out_of_memory(L);
  push_string(L, text);
  return 1;
}

// The key at idx when it is a string, else an empty view (field lookups).
inline std::string_view string_key(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TSTRING) return {};
  std::size_t len = 0;
  const char* data = lua_tolstring(L, idx, &len);
  return std::string_view(data, len);
}

// 1 when a factory method was called with the colon syntax (the factory
// itself as first argument), else 0; argument positions start after it.
int factory_offset(lua_State* L);

// Registry references for Lua functions that become host functions. The
// state's recycler of released references is made with the first one.
struct LuaFunctionRef;
std::shared_ptr<LuaFunctionRef> make_function_ref(lua_State* L, int idx);

}  // namespace brivel::lua_modules::wasmer
