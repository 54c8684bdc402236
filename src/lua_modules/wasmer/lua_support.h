#pragma once
// Lua plumbing shared by the wasmer bindings: the object boxes, metatables,
// argument checks and the raising helpers.
//
// Every wasmer object is a host object (lua/userdata.h). The userdata is
// made first (that may raise), then the value is built in C++ (that may
// throw) and stored, so no C++ object with a destructor is ever live across
// a Lua error.
//
// Any allocation of Lua memory may run finalizers, which are Lua code a
// script can replace, and which can call any __gc by hand or change any
// object. So a binding never keeps a pointer into an object's value across
// an allocation: it makes its new userdata first and fetches what it copies
// afterwards (push_copy), and copies text into C++ before pushing it.
#include <lua.hpp>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lua/errors.h"
#include "lua/state.h"
#include "lua/userdata.h"

namespace brivel::lua_modules::wasmer {

using Box = lua::HostBlock;

// Raises `message` as a host error after clearing the string (so nothing is
// left to destroy when the error unwinds past its owner).
[[noreturn]] void raise_message(lua_State* L, std::string& message);
[[noreturn]] void raise_out_of_memory(lua_State* L);

// How a class's metatable is built. `fields`, when set, serves read-only
// fields before the methods are looked up.
struct ClassDef {
  const char* name;          // the type name in messages and __name
  const luaL_Reg* methods;   // null-terminated; metamethods start with "__"
  lua_CFunction fields = nullptr;
};

// The C++ value behind the userdata at idx when it is of class T, else null.
template <typename T>
T* test_object(lua_State* L, int idx) {
  return static_cast<T*>(lua::host_value(L, idx, &T::kClass));
}

// Raises the argument error for position idx (or `self`) with `cause`,
// clearing `cause` first.
[[noreturn]] void raise_argument(lua_State* L, int idx, std::string_view function,
                                 std::string& cause, bool is_self = false);

// Like lua::raise_conversion_arg_error, for the object a method was called on (or not).
[[noreturn]] void raise_type_error(lua_State* L, int idx, std::string_view function,
                                   std::string_view wanted, bool is_self);

template <typename T>
T* check_self(lua_State* L, std::string_view function) {
  if (T* object = test_object<T>(L, 1)) return object;
  raise_type_error(L, 1, function, T::kClass.name, true);
}

template <typename T>
T* check_object(lua_State* L, int idx, std::string_view function) {
  if (T* object = test_object<T>(L, idx)) return object;
  raise_type_error(L, idx, function, T::kClass.name, false);
}

// Deletes the value behind the userdata at index 1 if it is of this class.
// Also reached by a script calling __gc by hand, possibly on another object
// or while the object is in use: only a value of this class is deleted, only
// once, and whatever runs on it holds its own references (see runtime.h).
template <typename T>
int gc_object(lua_State* L) {
  return lua::collect_host_value(L, &T::kClass);
}

// Pushes the class's metatable, complete (the recipe of its host objects).
void push_class_metatable(lua_State* L, const void* cls, lua_CFunction gc);

// Pushes a userdata of the class with no value yet; the class's metatable
// is built by its first object.
template <typename T>
Box* push_empty_object(lua_State* L) {
  return lua::push_host_block(L, &T::kClass,
                              lua::MetatableRecipe{push_class_metatable, &T::kClass, gc_object<T>});
}

// Gives an empty userdata its value built from args; false when building
// throws. Runs no Lua code.
template <typename T, typename... Args>
bool emplace_value(lua_State* L, Box* box, Args&&... args) {
  return lua::emplace_host_value<T>(L, box, std::forward<Args>(args)...);
}

// Pushes a new object of class T built from args; raises "not enough memory"
// if building throws. The args must not refer into another object's value
// (use push_copy): making the userdata may run finalizers.
template <typename T, typename... Args>
T* push_object(lua_State* L, Args&&... args) {
  Box* box = push_empty_object<T>(L);
  if (!emplace_value<T>(L, box, std::forward<Args>(args)...)) raise_out_of_memory(L);
  return static_cast<T*>(box->value);
}

// Pushes a new object of class T copied from what `source()` points to.
// source runs once the userdata exists and fetches from the Lua stack again;
// it may raise (the object it reads may be gone by then).
template <typename T, typename Source>
T* push_copy(lua_State* L, Source source) {
  Box* box = push_empty_object<T>(L);
  if (!emplace_value<T>(L, box, *source())) raise_out_of_memory(L);
  return static_cast<T*>(box->value);
}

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
  if (text.empty()) raise_out_of_memory(L);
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

// A string argument taken byte for byte (modules may be binary).
std::string_view check_bytes(lua_State* L, int idx, std::string_view function);
// A string argument that names something: UTF-8 text (or a number).
std::string_view check_name(lua_State* L, int idx, std::string_view function);
// An integer argument within [min, max].
double check_integer(lua_State* L, int idx, std::string_view function, std::string_view wanted,
                     double min, double max);

// 1 when a factory method was called with the colon syntax (the factory
// itself as first argument), else 0; argument positions start after it.
int factory_offset(lua_State* L);

// Registry references for Lua functions that become host functions. The
// state's recycler of released references is made with the first one.
struct LuaFunctionRef;
std::shared_ptr<LuaFunctionRef> make_function_ref(lua_State* L, int idx);

}  // namespace brivel::lua_modules::wasmer
