#pragma once
// Host objects as Lua userdata: one metatable per kind and state, made on
// the kind's first object, and a block that points at the C++ value.
//
// Metamethods are reachable from Lua through getmetatable, so a script can
// call them with any value, or call __gc twice. host_value therefore checks
// that it was given a live object of this very kind, and __gc destroys the
// value only once; afterwards the object has no value and every method
// refuses it like a foreign one.
//
// The value lives outside Lua memory, held by a HostResource that the state
// adopts: if __gc has not destroyed it by the end of the call (a script may
// keep the object, or remove __gc), the state deletes it then. The block in
// Lua memory only points at it and needs no finalizer of its own, so making
// host objects never costs the call's end the full close of the state.
#include <lua.hpp>

#include <cstddef>
#include <utility>

#include "lua/state.h"

namespace brivel::lua {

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

// How a kind's metatable is made: `make` pushes it complete, with `gc` as
// its __gc; `context` is passed along.
struct MetatableRecipe {
  void (*make)(lua_State* L, const void* context, lua_CFunction gc);
  const void* context;
  lua_CFunction gc;
};

// Pushes the metatable of `kind` (any address unique to the kind; it is the
// metatable's registry key). It is made by the kind's first object: nothing
// can reach it before, and most states never make most kinds. It is
// registered only once complete, so a memory error halfway (which a script
// may catch) leaves nothing half-built.
void push_host_metatable(lua_State* L, const void* kind, const MetatableRecipe& recipe);

// Pushes a new object of `kind` without a value yet.
HostBlock* push_host_block(lua_State* L, const void* kind, const MetatableRecipe& recipe);

// Pushes a new object of `kind` whose value is `size` bytes of plain data
// (uninitialised) inside the block itself, counted as Lua memory like the
// rest of the block. For values without a destructor, whose outside
// resources are adopted by the state on their own (a socket's descriptor):
// they need no owner. Such a kind's __gc releases what the value holds
// instead of deleting it; the value stays valid as long as the object.
void* push_host_block_with_value(lua_State* L, const void* kind, const MetatableRecipe& recipe,
                                 std::size_t size);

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

// The value of the object at idx when it is a live object of `kind`, else
// null. Before the kind's first object the registry holds nil under its
// key, which no metatable equals.
void* host_value(lua_State* L, int idx, const void* kind);

// What every host object's __gc does: deletes the value of the object at
// index 1 when it is a live object of `kind`, and nothing otherwise.
int collect_host_value(lua_State* L, const void* kind);

// A kind whose metatable a builder fills (everything but __gc).
template <typename T>
class HostObject {
 public:
  // Fills the metatable on top of the stack (everything but __gc).
  using MetatableBuilder = void (*)(lua_State* L);

  // Pushes a new object holding `value`. Raises on memory errors.
  static void push(lua_State* L, T value, MetatableBuilder build) {
    HostBlock* block = push_host_block(L, key(), MetatableRecipe{make, &build, collect});
    // Made once the block exists, so that a memory error leaves nothing behind.
    auto* held = new HostValue<T>(std::move(value));
    set_host_value(L, block, held, &held->value);
  }

  // The value of the object at idx, or nullptr when it is not a live object
  // of this type.
  static T* get(lua_State* L, int idx) { return static_cast<T*>(host_value(L, idx, key())); }

 private:
  static const void* key() {
    static const char unique = 0;
    return &unique;
  }

  static int collect(lua_State* L) { return collect_host_value(L, key()); }

  static void make(lua_State* L, const void* context, lua_CFunction gc) {
    lua_createtable(L, 0, 4);
    (*static_cast<const MetatableBuilder*>(context))(L);
    lua_pushcfunction(L, gc);
    lua_setfield(L, -2, "__gc");
  }
};

}  // namespace brivel::lua
