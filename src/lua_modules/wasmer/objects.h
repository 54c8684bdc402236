#pragma once
// The C++ values behind the wasmer Lua objects, one struct per Lua class,
// and the functions that register each group of classes and factories.
#include <lua.hpp>

#include <memory>
#include <optional>

#include "lua_modules/wasmer/lua_support.h"
#include "lua_modules/wasmer/runtime.h"

namespace brivel::lua_modules::wasmer {

struct StoreObject {
  static const lua::HostClass kClass;
  StorePtr store;
};

struct ModuleObject {
  static const lua::HostClass kClass;
  std::shared_ptr<ModuleData> data;
};

struct ImportsObject {
  static const lua::HostClass kClass;
  ImportsData data;
};

struct ExportsObject {
  static const lua::HostClass kClass;
  std::shared_ptr<ExportsData> data;
};

struct InstanceObject {
  static const lua::HostClass kClass;
  std::shared_ptr<InstanceData> data;
};

struct FunctionObject {
  static const lua::HostClass kClass;
  Extern item;
};

struct MemoryObject {
  static const lua::HostClass kClass;
  Extern item;
};

struct MemoryViewObject {
  static const lua::HostClass kClass;
  Extern memory;
};

struct MemoryTypeObject {
  static const lua::HostClass kClass;
  uint64_t minimum = 0;
  std::optional<uint64_t> maximum;
  bool shared = false;
};

struct PagesObject {
  static const lua::HostClass kClass;
  uint64_t count = 0;
};

struct GlobalObject {
  static const lua::HostClass kClass;
  Extern item;
};

struct GlobalTypeObject {
  static const lua::HostClass kClass;
  interp::ValueType type = interp::ValueType::I32;
  bool is_mutable = false;
};

struct MutabilityObject {
  static const lua::HostClass kClass;
  bool is_mutable = false;
};

struct ValueObject {
  static const lua::HostClass kClass;
  WasmValue value;
};

struct BytePointerObject {
  static const lua::HostClass kClass;
  uint32_t offset = 0;
};

// Pushes an empty object for a store item of `kind` (function, memory or
// global; tables and tags have no Lua class and raise), to be given its item
// by emplace_extern once the item has been fetched again.
lua::HostBlock* push_empty_extern(lua_State* L, ExternKind kind);
bool emplace_extern(lua_State* L, lua::HostBlock* box, const Extern& item);

// Each takes the `wasmer` table at the top of the stack and adds its
// factories to it. The classes of the objects need no registration: their
// metatables are built with their first object (push_object).
void register_store_module(lua_State* L);
void register_imports_exports(lua_State* L);
void register_memory_global(lua_State* L);
void register_value_pointer(lua_State* L);

// Sets `wasmer[name]` to a factory object whose methods are `methods`.
void add_factory(lua_State* L, const char* name, const luaL_Reg* methods);

}  // namespace brivel::lua_modules::wasmer
