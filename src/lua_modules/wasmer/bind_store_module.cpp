// Store and Module: where WebAssembly objects live, and compiled modules.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lua_modules/wasmer/objects.h"

namespace brivel::lua_modules::wasmer {

namespace {

// --- Store ---

int store_default(lua_State* L) {
  StoreObject* object = push_object<StoreObject>(L);
  try {
    // Creating the StoreBox can throw, and a C++ exception must not pass through Lua's C frames,
    // so failure is only recorded here as a null object.
    object->store = std::make_shared<StoreBox>(L);
  } catch (...) {
    object = nullptr;
  }
  // Raised after the handler has ended, since a Lua error that jumps out of a catch block would
  // skip the exception's cleanup.
  if (!object) lua::raise_out_of_memory(L);
  return 1;
}

// Compares the shared StoreBox pointers, not the userdata: two Store objects are the same when
// they hold one box, while two calls of Store.default give different stores.
int store_same(lua_State* L) {
  StoreObject* self = check_self<StoreObject>(L, "Store.same");
  StoreObject* other = check_object<StoreObject>(L, 2, "Store.same");
  lua_pushboolean(L, self->store == other->store);
  return 1;
}

int store_tostring(lua_State* L) {
  check_self<StoreObject>(L, "Store.__tostring");
  lua_pushliteral(L, "Store");
  return 1;
}

const luaL_Reg kStoreMethods[] = {
    {"same", store_same}, {"__tostring", store_tostring}, {nullptr, nullptr}};

// --- Module ---

// Compiles `source` into the store at store_idx (checked) and pushes the
// module, or raises the parser's message.
int push_compiled(lua_State* L, int store_idx, const ModuleSource& source, const char* function) {
  // The empty module goes on the stack before any C++ object exists and is filled only once
  // compilation succeeds. The push shifts relative positions, so store_idx must be an absolute
  // index.
  lua::HostBlock* box = push_empty_object<ModuleObject>(L);
  // Fetched after the allocation, which may have run finalizers.
  StorePtr* store = &check_object<StoreObject>(L, store_idx, function)->store;
  // Declared outside the try so that the error is raised after `data` has been destroyed; a Lua
  // error raised inside could skip its destructor.
  Status compiled;
  try {
    auto data = std::make_shared<ModuleData>();
    compiled = compile_module(*store, source, data.get());
    if (compiled.ok() && !lua::emplace_host_value<ModuleObject>(L, box, std::move(data))) {
      compiled = out_of_memory();
    }
  } catch (...) {
    compiled = out_of_memory();
  }
  if (!compiled.ok()) lua::raise_owned_error(L, compiled.message);
  return 1;
}

// The store is expected at base + 1 and the bytes at base + 2, where base comes from
// factory_offset. The store is checked first, so a wrong store is reported before wrong bytes.
int module_new(lua_State* L) {
  int base = factory_offset(L);
  check_object<StoreObject>(L, base + 1, "Module.new");
  std::string_view bytes = lua::binary_arg(L, base + 2, "Module.new");
  return push_compiled(L, base + 1, ModuleSource{bytes, "module.wat", true}, "Module.new");
}

int module_from_binary(lua_State* L) {
  int base = factory_offset(L);
  check_object<StoreObject>(L, base + 1, "Module.from_binary");
  std::string_view bytes = lua::binary_arg(L, base + 2, "Module.from_binary");
  return push_compiled(L, base + 1, ModuleSource{bytes, "module.wasm", false},
                       "Module.from_binary");
}

// An open file owned by a userdata, so that a Lua error while reading (out
// of memory) cannot leak the descriptor: __gc closes it.
struct FileGuard {
  // Null while there is nothing to close: before the open, after a failed one and after the normal
  // close.
  FILE* file;
};

// Clearing the pointer makes a second call harmless, as fclose must not see the same FILE twice.
int close_file_guard(lua_State* L) {
  auto* guard = static_cast<FileGuard*>(lua_touserdata(L, 1));
  if (guard && guard->file) {
    std::fclose(guard->file);
    guard->file = nullptr;
  }
  return 0;
}

// Reads a whole file and pushes its contents as a Lua string, or raises.
void push_file_contents(lua_State* L, const char* path) {
  auto* guard = static_cast<FileGuard*>(lua_newuserdata(L, sizeof(FileGuard)));
  // Set before the metatable is attached: the calls below can raise or collect garbage, and the
  // finalizer must not read an uninitialised pointer.
  guard->file = nullptr;
  // True only the first time in a Lua state. Either way the metatable is left on top of the stack
  // for lua_setmetatable.
  if (luaL_newmetatable(L, "wasmer.FileGuard")) {
    lua_pushcfunction(L, close_file_guard);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  int guard_index = lua_gettop(L);
  // Opened only once the guard has its finalizer, so no Lua allocation can fail between the open
  // and the handover of ownership.
  guard->file = std::fopen(path, "rb");
  if (!guard->file) {
    lua_pushfstring(L, "cannot open %s: %s", path, std::strerror(errno));
    lua::raise_error(L, lua_tostring(L, -1));
  }
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  for (;;) {
    char* chunk = luaL_prepbuffer(&buffer);
    std::size_t n = std::fread(chunk, 1, LUAL_BUFFERSIZE, guard->file);
    luaL_addsize(&buffer, n);
    // A short count means end of file or an error, which ferror tells apart below. A file of
    // exactly LUAL_BUFFERSIZE bytes takes a second read that returns 0.
    if (n < LUAL_BUFFERSIZE) break;
  }
  bool failed = std::ferror(guard->file) != 0;
  // Saved now because luaL_pushresult and fclose may change errno before the message is built.
  int read_errno = errno;
  luaL_pushresult(&buffer);
  // Closed at once rather than whenever the collector gets to the guard, and before a read error
  // is raised; the null then keeps __gc from closing it again.
  std::fclose(guard->file);
  guard->file = nullptr;
  if (failed) {
    lua_pushfstring(L, "cannot read %s: %s", path, std::strerror(read_errno));
    lua::raise_error(L, lua_tostring(L, -1));
  }
  // Drops the guard from beneath the string, so the net effect on the stack is one pushed value.
  lua_remove(L, guard_index);
}

int module_from_file(lua_State* L) {
  int base = factory_offset(L);
  check_object<StoreObject>(L, base + 1, "Module.from_file");
  std::string_view path = lua::text_arg(L, base + 2, "Module.from_file");
  // fopen stops at the first NUL, so "a.wasm", a NUL and ".txt" would open "a.wasm" instead of the
  // path that was given.
  if (path.find('\0') != std::string_view::npos) {
    std::string cause = "path contains a NUL byte";
    lua::raise_owned_arg_error(L, base + 2, "Module.from_file", cause);
  }
  push_file_contents(L, path.data());
  std::size_t len = 0;
  // The view points into the Lua string, which stays on the stack below the new module and so
  // cannot be collected while it is compiled.
  const char* data = lua_tolstring(L, -1, &len);
  return push_compiled(L, base + 1, ModuleSource{std::string_view(data, len), path, true},
                       "Module.from_file");
}

// Returns true or raises the validation message; it does not return false. The store is only
// type-checked, as validate_module takes just the bytes.
int module_validate(lua_State* L) {
  int base = factory_offset(L);
  check_object<StoreObject>(L, base + 1, "Module.validate");
  std::string_view bytes = lua::binary_arg(L, base + 2, "Module.validate");
  Status valid;
  try {
    valid = validate_module(bytes);
  } catch (...) {
    valid = out_of_memory();
  }
  if (!valid.ok()) lua::raise_owned_error(L, valid.message);
  lua_pushboolean(L, 1);
  return 1;
}

// Gives nil while no name is set.
int module_name(lua_State* L) {
  ModuleObject* self = check_self<ModuleObject>(L, "Module.name");
  if (self->data->name) {
    push_string_copy(L, *self->data->name);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int module_set_name(lua_State* L) {
  // This check makes a wrong self the first error reported. Its result is dropped because the
  // object is fetched again below.
  check_self<ModuleObject>(L, "Module.set_name");
  std::string_view name = lua::text_arg(L, 2, "Module.set_name");
  ModuleObject* self = check_self<ModuleObject>(L, "Module.set_name");  // after the conversion
  bool ok = false;
  try {
    // The new string is built in full before the assignment, so running out of memory leaves the
    // old name in place.
    self->data->name = std::string(name);
    ok = true;
  } catch (...) {
  }
  if (!ok) lua::raise_out_of_memory(L);
  lua_pushboolean(L, 1);
  return 1;
}

int module_serialize(lua_State* L) {
  ModuleObject* self = check_self<ModuleObject>(L, "Module.serialize");
  push_string_copy(L, self->data->binary);
  return 1;
}

int module_tostring(lua_State* L) {
  ModuleObject* self = check_self<ModuleObject>(L, "Module.__tostring");
  if (!self->data->name) {
    lua_pushliteral(L, "Module");
    return 1;
  }
  // A module named "demo" prints as Module(demo). The text is built inside the callback, which
  // leaves push_formatted in charge of the temporary string.
  return push_formatted(L, [&] { return "Module(" + *self->data->name + ")"; });
}

const luaL_Reg kModuleMethods[] = {{"name", module_name},
                                   {"set_name", module_set_name},
                                   {"serialize", module_serialize},
                                   {"__tostring", module_tostring},
                                   {nullptr, nullptr}};

const luaL_Reg kStoreFactory[] = {{"default", store_default}, {nullptr, nullptr}};
const luaL_Reg kModuleFactory[] = {{"new", module_new},
                                   {"from_binary", module_from_binary},
                                   {"from_file", module_from_file},
                                   {"validate", module_validate},
                                   {nullptr, nullptr}};

}  // namespace

const lua::HostClass StoreObject::kClass{"Store", kStoreMethods};
const lua::HostClass ModuleObject::kClass{"Module", kModuleMethods};

// Adds the constructor tables only; the methods of the objects they create come from the kClass
// definitions above.
void register_store_module(lua_State* L) {
  add_factory(L, "Store", kStoreFactory);
  add_factory(L, "Module", kModuleFactory);
}

}  // namespace brivel::lua_modules::wasmer
