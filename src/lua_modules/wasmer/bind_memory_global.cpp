// Memories (with their views, types and page counts) and globals (with their
// types and mutability).
#include "lua_modules/wasmer/objects.h"

namespace brivel::lua_modules::wasmer {

namespace {

// An optional store argument must be the object's own store: these objects
// cannot move between stores.
void check_optional_store(lua_State* L, int idx, const StorePtr& own, const char* function) {
  // A missing or nil store passes, so scripts can leave the argument out.
  if (lua_isnoneornil(L, idx)) return;
  StoreObject* store = check_object<StoreObject>(L, idx, function);
  if (store->store != own) {
    std::string cause = "the object belongs to a different store";
    lua::raise_owned_arg_error(L, idx, function, cause);
  }
}

// A different store gives false, but an argument that is not a Store raises an error.
bool is_from_store(lua_State* L, const StorePtr& own, const char* function) {
  return check_object<StoreObject>(L, 2, function)->store == own;
}

// Scripts receive a Pages object rather than a number, and read the count from it with index 0.
void push_pages(lua_State* L, uint64_t count) { push_object<PagesObject>(L, count); }

// --- Memory ---

interp::Memory& memory_of(lua_State* L, const char* function) {
  // The reference is reached through the object in slot 1, so callers that allocate must call this
  // again afterwards, as memory_ty does.
  return *check_self<MemoryObject>(L, function)->item.memory();
}

int memory_new_from_existing(lua_State* L) {
  constexpr const char* kFunction = "Memory.new_from_existing";
  // Positions count from base: with base 1 the store is in slot 2 and the memory in slot 3.
  int base = factory_offset(L);
  StoreObject* store = check_object<StoreObject>(L, base + 1, kFunction);
  MemoryObject* memory = check_object<MemoryObject>(L, base + 2, kFunction);
  // The store argument is only compared with the memory's own store. A mismatch raises, so the new
  // object cannot pair a memory with a foreign store.
  if (memory->item.store != store->store) {
    std::string cause = "the memory belongs to a different store";
    lua::raise_owned_arg_error(L, base + 2, kFunction, cause);
  }
  // The callback repeats the check when push_copy asks for the source, because the pointer fetched
  // above may not outlive an allocation.
  push_copy<MemoryObject>(L, [L, base] {
    return &check_object<MemoryObject>(L, base + 2, kFunction)->item;
  });
  return 1;
}

int memory_clone(lua_State* L) {
  check_self<MemoryObject>(L, "Memory.clone");
  push_copy<MemoryObject>(L, [L] { return &check_self<MemoryObject>(L, "Memory.clone")->item; });
  return 1;
}

int memory_eq(lua_State* L) {
  MemoryObject* self = check_self<MemoryObject>(L, "Memory.eq");
  MemoryObject* other = check_object<MemoryObject>(L, 2, "Memory.eq");
  lua_pushboolean(L, self->item.same_as(other->item));
  return 1;
}

int memory_ne(lua_State* L) {
  MemoryObject* self = check_self<MemoryObject>(L, "Memory.ne");
  MemoryObject* other = check_object<MemoryObject>(L, 2, "Memory.ne");
  lua_pushboolean(L, !self->item.same_as(other->item));
  return 1;
}

int memory_is_from_store(lua_State* L) {
  MemoryObject* self = check_self<MemoryObject>(L, "Memory.is_from_store");
  lua_pushboolean(L, is_from_store(L, self->item.store, "Memory.is_from_store"));
  return 1;
}

int memory_ty(lua_State* L) {
  // Only checks self before the allocation; the type is read afterwards.
  memory_of(L, "Memory.ty");
  MemoryTypeObject* object = push_object<MemoryTypeObject>(L);
  const interp::MemoryType& type = memory_of(L, "Memory.ty").type();  // after the allocation
  // The limits are copied into plain fields, so the MemoryType object is a snapshot and needs
  // neither the memory nor its store.
  object->minimum = type.limits.initial;
  // Without a declared maximum the field stays unset, which scripts see as nil and the text form
  // shows as none.
  if (type.limits.has_max) object->maximum = type.limits.max;
  object->shared = type.limits.is_shared;
  return 1;
}

int memory_view(lua_State* L) {
  MemoryObject* self = check_self<MemoryObject>(L, "Memory.view");
  check_optional_store(L, 2, self->item.store, "Memory.view");
  // The view keeps its own copy of the memory item, so it does not depend on the Memory object it
  // was made from.
  push_copy<MemoryViewObject>(L, [L] { return &check_self<MemoryObject>(L, "Memory.view")->item; });
  return 1;
}

int memory_tostring(lua_State* L) {
  interp::Memory& memory = memory_of(L, "Memory.__tostring");
  // lua_pushfstring reads an int for %d, so the count must be cast. PageSize is the number of
  // pages, not the bytes in one: two pages give Memory(2 pages).
  lua_pushfstring(L, "Memory(%d pages)", static_cast<int>(memory.PageSize()));
  return 1;
}

const luaL_Reg kMemoryMethods[] = {{"clone", memory_clone},
                                   {"eq", memory_eq},
                                   {"ne", memory_ne},
                                   {"is_from_store", memory_is_from_store},
                                   {"ty", memory_ty},
                                   {"view", memory_view},
                                   {"__tostring", memory_tostring},
                                   {nullptr, nullptr}};

// --- Memory view: the memory's current size (views follow growth) ---

int view_data_size(lua_State* L) {
  MemoryViewObject* self = check_self<MemoryViewObject>(L, "MemoryView.data_size");
  // This is the size in bytes: a memory of 2 pages reports 131072. The count is read at each call,
  // so it includes later growth.
  lua_pushnumber(L, static_cast<double>(self->memory.memory()->ByteSize()));
  return 1;
}

int view_size(lua_State* L) {
  MemoryViewObject* self = check_self<MemoryViewObject>(L, "MemoryView.size");
  // Same memory as data_size but counted in pages, so 131072 bytes appear here as 2.
  push_pages(L, self->memory.memory()->PageSize());
  return 1;
}

const luaL_Reg kMemoryViewMethods[] = {
    {"data_size", view_data_size}, {"size", view_size}, {nullptr, nullptr}};

// --- Memory type ---

int memory_type_fields(lua_State* L) {
  // Tests instead of checking, so a wrong first argument gives nil like an unknown field and
  // raises no error.
  auto* self = test_object<MemoryTypeObject>(L, 1);
  std::string_view field = string_key(L, 2);
  if (!self) {
    lua_pushnil(L);
  } else if (field == "minimum") {
    push_pages(L, self->minimum);
  } else if (field == "maximum") {
    // Dereferencing the optional is allowed only when it is set; an unlimited memory answers nil.
    if (self->maximum) {
      push_pages(L, *self->maximum);
    } else {
      lua_pushnil(L);
    }
  } else if (field == "shared") {
    lua_pushboolean(L, self->shared);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int memory_type_tostring(lua_State* L) {
  // Copied first: each push may run finalizers.
  MemoryTypeObject self = *check_self<MemoryTypeObject>(L, "MemoryType.__tostring");
  lua_pushfstring(L, "MemoryType(minimum=%d, ", static_cast<int>(self.minimum));
  // Each branch pushes exactly one piece, which keeps the count of 3 given to lua_concat right.
  // Minimum 1, no maximum and not shared gives MemoryType(minimum=1, maximum=none, shared=false).
  if (self.maximum) {
    lua_pushfstring(L, "maximum=%d, ", static_cast<int>(*self.maximum));
  } else {
    lua_pushliteral(L, "maximum=none, ");
  }
  lua_pushstring(L, self.shared ? "shared=true)" : "shared=false)");
  lua_concat(L, 3);
  return 1;
}

const luaL_Reg kMemoryTypeMethods[] = {{"__tostring", memory_type_tostring}, {nullptr, nullptr}};

// --- Page count: pages[0] is the number of 64 KiB pages ---

int pages_index(lua_State* L) {
  auto* self = test_object<PagesObject>(L, 1);
  // The type test comes first because lua_tonumber would also accept the string "0". Another index
  // gives nil, so pages[1] is nil.
  if (self && lua_type(L, 2) == LUA_TNUMBER && lua_tonumber(L, 2) == 0) {
    lua_pushnumber(L, static_cast<double>(self->count));
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int pages_tostring(lua_State* L) {
  auto* self = check_self<PagesObject>(L, "Pages.__tostring");
  lua_pushfstring(L, "%d pages", static_cast<int>(self->count));
  return 1;
}

const luaL_Reg kPagesMethods[] = {{"__tostring", pages_tostring}, {nullptr, nullptr}};

// --- Global ---

interp::Global& global_of(lua_State* L, const char* function) {
  // As with memory_of, the reference must not be kept across an allocation.
  return *check_self<GlobalObject>(L, function)->item.global();
}

int global_clone(lua_State* L) {
  check_self<GlobalObject>(L, "Global.clone");
  push_copy<GlobalObject>(L, [L] { return &check_self<GlobalObject>(L, "Global.clone")->item; });
  return 1;
}

int global_eq(lua_State* L) {
  GlobalObject* self = check_self<GlobalObject>(L, "Global.eq");
  GlobalObject* other = check_object<GlobalObject>(L, 2, "Global.eq");
  lua_pushboolean(L, self->item.same_as(other->item));
  return 1;
}

int global_ne(lua_State* L) {
  GlobalObject* self = check_self<GlobalObject>(L, "Global.ne");
  GlobalObject* other = check_object<GlobalObject>(L, 2, "Global.ne");
  lua_pushboolean(L, !self->item.same_as(other->item));
  return 1;
}

int global_get(lua_State* L) {
  GlobalObject* self = check_self<GlobalObject>(L, "Global.get");
  check_optional_store(L, 2, self->item.store, "Global.get");
  // The Value object is created before the global is read, so no C++ value is alive if the
  // allocation raises, and the value returned is the one the global holds afterwards.
  ValueObject* object = push_object<ValueObject>(L);
  self = check_self<GlobalObject>(L, "Global.get");  // after the allocation
  interp::Global& global = *self->item.global();
  bool ok = false;
  try {
    // The type is passed along with the raw value so that the new Value knows which wasm type it
    // holds.
    object->value = WasmValue::make(self->item.store, global.type().type, global.Get());
    ok = true;
  } catch (...) {
  }
  // The flag moves the raise out of the try block and its handler, so the exception is cleaned up
  // first.
  if (!ok) lua::raise_out_of_memory(L);
  return 1;
}

int global_is_from_store(lua_State* L) {
  GlobalObject* self = check_self<GlobalObject>(L, "Global.is_from_store");
  lua_pushboolean(L, is_from_store(L, self->item.store, "Global.is_from_store"));
  return 1;
}

int global_ty(lua_State* L) {
  const interp::GlobalType& type = global_of(L, "Global.ty").type();
  // Both parts are copied to locals before push_object, because its allocation may run finalizers
  // that free the Global object and leave type dangling.
  interp::ValueType value_type = type.type;
  bool is_mutable = type.mut == interp::Mutability::Var;
  push_object<GlobalTypeObject>(L, value_type, is_mutable);
  return 1;
}

int global_tostring(lua_State* L) {
  const interp::GlobalType& type = global_of(L, "Global.__tostring").type();
  // Mutable globals are shown as var and the others as const, followed by the value type's name.
  lua_pushfstring(L, "Global(%s %s)", type.mut == interp::Mutability::Var ? "var" : "const",
                  type_name(type.type));
  return 1;
}

const luaL_Reg kGlobalMethods[] = {{"clone", global_clone},
                                   {"eq", global_eq},
                                   {"ne", global_ne},
                                   {"get", global_get},
                                   {"is_from_store", global_is_from_store},
                                   {"ty", global_ty},
                                   {"__tostring", global_tostring},
                                   {nullptr, nullptr}};

// --- Global type ---

int global_type_fields(lua_State* L) {
  auto* self = test_object<GlobalTypeObject>(L, 1);
  std::string_view field = string_key(L, 2);
  // ty is given as a plain string, while mutability is an object with methods of its own.
  if (self && field == "ty") {
    lua_pushstring(L, type_name(self->type));
  } else if (self && field == "mutability") {
    // Copied before the push, since the allocation may free the object self points to.
    bool is_mutable = self->is_mutable;
    push_object<MutabilityObject>(L, is_mutable);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int global_type_tostring(lua_State* L) {
  auto* self = check_self<GlobalTypeObject>(L, "GlobalType.__tostring");
  lua_pushfstring(L, "GlobalType(%s %s)", self->is_mutable ? "var" : "const",
                  type_name(self->type));
  return 1;
}

const luaL_Reg kGlobalTypeMethods[] = {{"__tostring", global_type_tostring}, {nullptr, nullptr}};

// --- Mutability ---

int mutability_eq(lua_State* L) {
  auto* self = check_self<MutabilityObject>(L, "Mutability.eq");
  auto* other = check_object<MutabilityObject>(L, 2, "Mutability.eq");
  // Compares the flags and not the objects. Each read of mutability creates a new object, so two
  // reads from one type are equal here without being the same userdata.
  lua_pushboolean(L, self->is_mutable == other->is_mutable);
  return 1;
}

int mutability_ne(lua_State* L) {
  auto* self = check_self<MutabilityObject>(L, "Mutability.ne");
  auto* other = check_object<MutabilityObject>(L, 2, "Mutability.ne");
  lua_pushboolean(L, self->is_mutable != other->is_mutable);
  return 1;
}

int mutability_is_mutable(lua_State* L) {
  lua_pushboolean(L, check_self<MutabilityObject>(L, "Mutability.is_mutable")->is_mutable);
  return 1;
}

int mutability_tostring(lua_State* L) {
  auto* self = check_self<MutabilityObject>(L, "Mutability.__tostring");
  // The capitalised forms Var and Const belong to this class; Global and GlobalType print them in
  // lower case.
  lua_pushstring(L, self->is_mutable ? "Var" : "Const");
  return 1;
}

const luaL_Reg kMutabilityMethods[] = {{"eq", mutability_eq},
                                       {"ne", mutability_ne},
                                       {"is_mutable", mutability_is_mutable},
                                       {"__tostring", mutability_tostring},
                                       {nullptr, nullptr}};

// The one constructor wraps a memory that already exists; this table has no entry that creates a
// new one.
const luaL_Reg kMemoryFactory[] = {{"new_from_existing", memory_new_from_existing},
                                   {nullptr, nullptr}};

}  // namespace

const lua::HostClass MemoryObject::kClass{"Memory", kMemoryMethods};
const lua::HostClass MemoryViewObject::kClass{"MemoryView", kMemoryViewMethods};
// The extra function resolves the fields minimum, maximum and shared. Classes here without one
// offer only their methods.
const lua::HostClass MemoryTypeObject::kClass{"MemoryType", kMemoryTypeMethods,
                                         memory_type_fields};
// Uses the same hook for a number key, which is what makes pages[0] work.
const lua::HostClass PagesObject::kClass{"Pages", kPagesMethods, pages_index};
const lua::HostClass GlobalObject::kClass{"Global", kGlobalMethods};
const lua::HostClass GlobalTypeObject::kClass{"GlobalType", kGlobalTypeMethods,
                                         global_type_fields};
const lua::HostClass MutabilityObject::kClass{"Mutability", kMutabilityMethods};

// Only Memory gets a factory here. The type, view, page and mutability objects come from methods
// and fields of other objects, and Globals from calls such as Exports.get_global.
void register_memory_global(lua_State* L) {
  add_factory(L, "Memory", kMemoryFactory);
}

}  // namespace brivel::lua_modules::wasmer
