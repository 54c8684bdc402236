#pragma once
// Host classes: C++ values that Lua sees as userdata of a named class. Every
// host class of the service (the lambda's Context, FileInfo, the socket
// family, the wasmer objects) is described by one HostClass constant and made
// with the functions here.
//
// One metatable per class and state, made by the class's first object (most
// states never make most classes) and kept in the registry under the
// HostClass's address.
//
// Metamethods are reachable from Lua through getmetatable, so a script can
// call them with any value, or call __gc twice. host_value therefore checks
// that it was given a live object of this very class, and __gc destroys the
// value only once; afterwards the object has no value and every method
// refuses it like a foreign one.
//
// The value lives outside Lua memory, held by a HostResource that the state
// adopts: if __gc has not destroyed it by the end of the call (a script may
// keep the object, or remove __gc), the state deletes it then. The block in
// Lua memory only points at it and needs no finalizer of its own, so making
// host objects never costs the call's end the full close of the state.
//
// Any allocation of Lua memory may run finalizers, which are Lua code a
// script can replace, and which can call any __gc by hand. So the userdata
// is made first (that may raise), then the value is built in C++ (that may
// throw) and stored: no C++ object with a destructor is ever live across a
// Lua error, and no pointer into another object's value is kept across an
// allocation.
#include <lua.hpp>

#include <cstddef>
#include <string_view>
#include <utility>

#include "lua/errors.h"
#include "lua/state.h"

namespace brivel::lua {

// What a class's metatable holds. Define one per class as a constant with
// static storage: its address is the class's identity.
struct HostClass {
  const char* name;  // __name, and the type that argument errors expect
  // Null-terminated, or null. Names starting with "__" are metamethods and go
  // into the metatable; the others are methods, served by __index.
  const luaL_Reg* methods = nullptr;
  // (self, key) -> value or nil: read-only fields, asked before the methods.
  lua_CFunction fields = nullptr;
  // __gc; by default it deletes the value once (collect_host_value).
  lua_CFunction gc = nullptr;
  // Last touches on the finished metatable on top of the stack (it may
  // replace __index). It runs once per state, before the metatable is kept.
  void (*finish)(lua_State* L) = nullptr;
};

// The block of every host object.
struct HostBlock {
  HostResource* owner;  // what __gc deletes; null before the value exists and after
  void* value;          // the value inside `owner`
};

// The value of one object, owned by its block and adopted by the state.
template <typename T>
struct HostValue final : HostResource {
  template <typename... Args>
  explicit HostValue(Args&&... args) : value{std::forward<Args>(args)...} {}
  T value;
};

// Pushes the class's metatable. It is registered only once complete, so a
// memory error halfway (which a script may catch) leaves nothing half-built.
void push_class_metatable(lua_State* L, const HostClass& cls);

// Pushes a new object of `cls` without a value yet.
HostBlock* push_host_block(lua_State* L, const HostClass& cls);

// Pushes a new object of `cls` whose value is `size` bytes of plain data
// (uninitialised) inside the block itself, counted as Lua memory like the
// rest of the block. For values without a destructor, whose outside
// resources are adopted by the state on their own (a socket's descriptor):
// they need no owner. Such a class's __gc releases what the value holds
// instead of deleting it; the value stays valid as long as the object.
void* push_host_block_with_value(lua_State* L, const HostClass& cls, std::size_t size);

// Gives the object at idx the metatable of `cls` (an object that changes
// class, as a socket does when it connects).
void set_host_class(lua_State* L, int idx, const HostClass& cls);

// Gives a block its value, owned by `owner`, which the state adopts. Runs
// no Lua code.
void set_host_value(lua_State* L, HostBlock* block, HostResource* owner, void* value);

// Gives a block a value of type T built from args; false when building
// throws (nothing is then changed).
template <typename T, typename... Args>
bool emplace_host_value(lua_State* L, HostBlock* block, Args&&... args) {
  HostValue<T>* held = nullptr;
  try {
    held = new HostValue<T>(std::forward<Args>(args)...);
  } catch (...) {
    return false;
  }
  set_host_value(L, block, held, &held->value);
  return true;
}

// The value of the object at idx when it is a live object of `cls`, else
// null. Before the class's first object the registry holds nil under its
// key, which no metatable equals.
void* host_value(lua_State* L, int idx, const HostClass& cls);

// What the default __gc does: deletes the value of the object at index 1
// when it is a live object of `cls`, and nothing otherwise.
int collect_host_value(lua_State* L, const HostClass& cls);

// Raises "bad argument #idx to `function`: error converting Lua <type> to
// <cls.name>", or the same for `self`.
[[noreturn]] void raise_class_arg_error(lua_State* L, int idx, std::string_view function,
                                        const HostClass& cls, bool is_self);

// The typed layer, for value types that name their class as a static member
// `kClass` (a HostClass).

// The value of the object at idx when it is of T's class, else null.
template <typename T>
T* test_object(lua_State* L, int idx) {
  return static_cast<T*>(host_value(L, idx, T::kClass));
}

// The value of the object a method was called on; raises the `self`
// argument error otherwise.
template <typename T>
T* check_self(lua_State* L, std::string_view function) {
  if (T* object = test_object<T>(L, 1)) return object;
  raise_class_arg_error(L, 1, function, T::kClass, true);
}

// The value of the object argument at idx; raises its argument error
// otherwise.
template <typename T>
T* check_object(lua_State* L, int idx, std::string_view function) {
  if (T* object = test_object<T>(L, idx)) return object;
  raise_class_arg_error(L, idx, function, T::kClass, false);
}

// Pushes an object of T's class with no value yet.
template <typename T>
HostBlock* push_empty_object(lua_State* L) {
  return push_host_block(L, T::kClass);
}

// Pushes a new object of T's class built from args; raises "not enough
// memory" if building throws. The args must not refer into another object's
// value (use push_copy): making the userdata may run finalizers.
template <typename T, typename... Args>
T* push_object(lua_State* L, Args&&... args) {
  HostBlock* block = push_empty_object<T>(L);
  if (!emplace_host_value<T>(L, block, std::forward<Args>(args)...)) raise_out_of_memory(L);
  return static_cast<T*>(block->value);
}

// Pushes a new object of T's class copied from what `source()` points to.
// source runs once the userdata exists and fetches from the Lua stack again;
// it may raise (the object it reads may be gone by then).
template <typename T, typename Source>
T* push_copy(lua_State* L, Source source) {
  HostBlock* block = push_empty_object<T>(L);
  if (!emplace_host_value<T>(L, block, *source())) raise_out_of_memory(L);
  return static_cast<T*>(block->value);
}

}  // namespace brivel::lua
