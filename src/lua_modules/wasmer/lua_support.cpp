#include "lua_modules/wasmer/lua_support.h"

#include <cmath>

#include "lua_modules/wasmer/runtime.h"

namespace brivel::lua_modules::wasmer {

namespace {

constexpr const char* kRecyclerKey = "wasmer.ref_recycler";
constexpr const char* kFactoryMarker = "__wasmer_factory";

// __index for classes with read-only fields: upvalue 1 is the methods table,
// upvalue 2 the class's field reader (self, key -> value or nil).
int index_with_fields(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 2);
  lua_call(L, 2, 1);
  if (!lua_isnil(L, -1)) return 1;
  lua_pop(L, 1);
  lua_pushvalue(L, 2);
  lua_rawget(L, lua_upvalueindex(1));
  return 1;
}

bool is_metamethod(const char* name) { return name[0] == '_' && name[1] == '_'; }

struct RecyclerHolder {
  std::shared_ptr<RefRecycler> recycler;
};

int gc_recycler(lua_State* L) {
  auto* holder = static_cast<RecyclerHolder*>(lua_touserdata(L, 1));
  holder->~RecyclerHolder();
  return 0;
}

// Registers a new recycler holder and returns it.
RecyclerHolder* install_ref_recycler(lua_State* L) {
  void* block = lua_newuserdata(L, sizeof(RecyclerHolder));
  auto* holder = new (block) RecyclerHolder();
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, gc_recycler);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  try {
    holder->recycler = std::make_shared<RefRecycler>();
  } catch (...) {
  }
  if (!holder->recycler) raise_out_of_memory(L);
  lua_setfield(L, LUA_REGISTRYINDEX, kRecyclerKey);
  return holder;
}

// The state's recycler holder, made on first use: states that never turn a
// Lua function into a host function never need one. The registry keeps the
// holder alive, so the pointer stays valid after the pop.
RecyclerHolder* recycler_holder(lua_State* L) {
  lua_getfield(L, LUA_REGISTRYINDEX, kRecyclerKey);
  auto* holder = static_cast<RecyclerHolder*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return holder ? holder : install_ref_recycler(L);
}

}  // namespace

// Both tables are made at their final size.
void push_class_metatable(lua_State* L, const void* context, lua_CFunction gc) {
  const ClassDef& cls = *static_cast<const ClassDef*>(context);
  int method_count = 0;
  int metamethod_count = 0;
  for (const luaL_Reg* r = cls.methods; r->name; ++r) {
    ++(is_metamethod(r->name) ? metamethod_count : method_count);
  }
  lua_createtable(L, 0, metamethod_count + 3);  // plus __name, __gc, __index
  lua_pushstring(L, cls.name);
  lua_setfield(L, -2, "__name");
  lua_pushcfunction(L, gc);
  lua_setfield(L, -2, "__gc");
  lua_createtable(L, 0, method_count);
  for (const luaL_Reg* r = cls.methods; r->name; ++r) {
    lua_pushcfunction(L, r->func);
    lua_setfield(L, is_metamethod(r->name) ? -3 : -2, r->name);
  }
  if (cls.fields) {
    lua_pushcfunction(L, cls.fields);
    lua_pushcclosure(L, index_with_fields, 2);
  }
  lua_setfield(L, -2, "__index");
}

void raise_message(lua_State* L, std::string& message) {
  lua_pushlstring(L, message.data(), message.size());
  message.clear();
  message.shrink_to_fit();
  std::size_t len = 0;
  const char* text = lua_tolstring(L, -1, &len);
  lua::raise_error(L, std::string_view(text, len));
}

void raise_out_of_memory(lua_State* L) { lua::raise_error(L, lua::kNotEnoughMemory); }

void raise_argument(lua_State* L, int idx, std::string_view function, std::string& cause,
                    bool is_self) {
  lua_pushlstring(L, cause.data(), cause.size());
  cause.clear();
  cause.shrink_to_fit();
  std::size_t len = 0;
  const char* text = lua_tolstring(L, -1, &len);
  if (is_self) lua::raise_named_arg_error(L, "self", function, std::string_view(text, len));
  lua::raise_arg_error(L, idx, function, std::string_view(text, len));
}

void raise_type_error(lua_State* L, int idx, std::string_view function, std::string_view wanted,
                      bool is_self) {
  std::string cause = lua::conversion_error(lua::conversion_type_name(L, idx), wanted);
  raise_argument(L, idx, function, cause, is_self);
}

void push_string_copy(lua_State* L, std::string_view text) {
  std::string copy;
  bool ok = false;
  try {
    copy.assign(text);
    ok = true;
  } catch (...) {
  }
  if (!ok) raise_out_of_memory(L);
  push_string(L, copy);
}

std::string_view check_bytes(lua_State* L, int idx, std::string_view function) {
  if (lua_type(L, idx) != LUA_TSTRING) lua::raise_conversion_arg_error(L, idx, function, "string");
  std::size_t len = 0;
  const char* data = lua_tolstring(L, idx, &len);
  return std::string_view(data, len);
}

std::string_view check_name(lua_State* L, int idx, std::string_view function) {
  int type = lua_type(L, idx);
  if (type != LUA_TSTRING && type != LUA_TNUMBER) {
    lua::raise_conversion_arg_error(L, idx, function, "String", "expected string or number");
  }
  std::size_t len = 0;
  const char* data = lua_tolstring(L, idx, &len);
  std::string_view text(data, len);
  lua::check_utf8_arg(L, idx, function, text);
  return text;
}

double check_integer(lua_State* L, int idx, std::string_view function, std::string_view wanted,
                     double min, double max) {
  if (lua_type(L, idx) != LUA_TNUMBER) lua::raise_conversion_arg_error(L, idx, function, wanted);
  double x = lua_tonumber(L, idx);
  if (!(x >= min && x <= max) || std::trunc(x) != x) {
    lua::raise_conversion_arg_error(L, idx, function, wanted, "out of range");
  }
  return x;
}

int factory_offset(lua_State* L) {
  if (lua_type(L, 1) != LUA_TUSERDATA || !lua_getmetatable(L, 1)) return 0;
  lua_getfield(L, -1, kFactoryMarker);
  bool is_factory = lua_toboolean(L, -1);
  lua_pop(L, 2);
  return is_factory ? 1 : 0;
}

std::shared_ptr<LuaFunctionRef> make_function_ref(lua_State* L, int idx) {
  RecyclerHolder* holder = recycler_holder(L);
  RefRecycler* recycler = holder->recycler.get();
  // Hand back references whose holders are gone before taking a new one.
  while (!recycler->released.empty()) {
    int old = recycler->released.back();
    recycler->released.pop_back();
    luaL_unref(L, LUA_REGISTRYINDEX, old);
  }
  lua_pushvalue(L, idx);
  int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  std::shared_ptr<LuaFunctionRef> fn;
  try {
    fn = std::make_shared<LuaFunctionRef>(holder->recycler, ref);
  } catch (...) {
  }
  if (!fn) {
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    raise_out_of_memory(L);
  }
  return fn;
}

}  // namespace brivel::lua_modules::wasmer
