// Imports, Exports and Instance: named items going into an instance and
// coming out of it.
#include "lua_modules/wasmer/objects.h"

namespace brivel::lua_modules::wasmer {

namespace {

// --- Items ---

constexpr std::string_view kItemKinds = "Function, Memory, Global or function";

[[noreturn]] void raise_not_an_item(lua_State* L, int value_idx, int arg_pos,
                                    std::string_view function) {
  std::string detail = "expected ";
  detail += kItemKinds;
  std::string cause =
      lua::conversion_error(lua::conversion_type_name(L, value_idx), "Extern", detail);
  // A Lua error may leave this function without running destructors, so detail gives up its buffer
  // first. clear alone keeps the capacity; shrink_to_fit asks for it to be released.
  detail.clear();
  detail.shrink_to_fit();
  lua::raise_owned_arg_error(L, arg_pos, function, cause);
}

// The pointer leads into the object at idx, so it is usable only while that object lives. Null
// means that none of the three classes matched.
const Extern* object_item(lua_State* L, int idx) {
  if (auto* f = test_object<FunctionObject>(L, idx)) return &f->item;
  if (auto* m = test_object<MemoryObject>(L, idx)) return &m->item;
  if (auto* g = test_object<GlobalObject>(L, idx)) return &g->item;
  return nullptr;
}

// Failures travel as codes so that the Lua error can be raised after the C++ values of the
// insertion are destroyed.
enum class InsertResult { Done, OutOfMemory, TargetGone };

// Never raises: `fn` (a Lua function's reference) dies here on every path.
InsertResult insert_function(ExportsData* target, std::string_view name,
                             std::shared_ptr<LuaFunctionRef> fn) {
  // fn is a by-value parameter, so this early return releases the reference too.
  if (target == nullptr) return InsertResult::TargetGone;
  try {
    Extern item;
    item.kind = ExternKind::Function;
    item.lua_function = std::move(fn);
    target->insert(std::string(name), std::move(item));
    return InsertResult::Done;
  } catch (...) {
    return InsertResult::OutOfMemory;
  }
}

// Inserts the value at value_idx (a function, memory or global object, or a
// Lua function) under `name` into the exports that `target()` fetches (null
// when they are gone), or raises the argument error for it. Making a Lua
// function's reference allocates, so the target is fetched after it.
template <typename Target>
void insert_or_raise(lua_State* L, int value_idx, std::string_view name, int arg_pos,
                     std::string_view function, Target target) {
  InsertResult result = InsertResult::Done;
  if (lua_type(L, value_idx) == LUA_TFUNCTION) {
    result = insert_function(target(), name, make_function_ref(L, value_idx));
  } else if (const Extern* item = object_item(L, value_idx)) {
    ExportsData* exports = target();
    // Starts with the failure answer. If insert throws, the empty catch leaves OutOfMemory in
    // place, and only a finished insert changes it to Done.
    result = exports ? InsertResult::OutOfMemory : InsertResult::TargetGone;
    try {
      if (exports) {
        exports->insert(std::string(name), *item);
        result = InsertResult::Done;
      }
    } catch (...) {
    }
  } else {
    raise_not_an_item(L, value_idx, arg_pos, function);
  }
  // Raised here, after the try block and its temporary string are gone, because a Lua error may
  // skip C++ destructors.
  if (result == InsertResult::OutOfMemory) lua::raise_out_of_memory(L);
  if (result == InsertResult::TargetGone) {
    // Reported against argument 1, because it is the Exports object that went away and not the
    // value being inserted.
    lua::raise_class_arg_error(L, 1, function, ExportsObject::kClass, true);
  }
}

// Looks up an item of one kind; raises when it is missing or of another kind.
const Extern& find_item(lua_State* L, const ExportsData& exports, std::string_view name,
                        ExternKind kind) {
  // The message is joined on the Lua stack instead of in a std::string, so raising leaves no
  // buffer behind. A lookup of "add" that fails gives: export "add" not found.
  const Extern* item = exports.find(name);
  if (!item) {
    lua_pushliteral(L, "export \"");
    push_string(L, name);
    lua_pushliteral(L, "\" not found");
    lua_concat(L, 3);
    lua::raise_error(L, lua_tostring(L, -1));
  }
  // A name that exists with another kind gets its own error, which names both the kind found and
  // the kind asked for. Callers can therefore use the result as the requested kind without testing
  // it.
  if (item->kind != kind) {
    lua_pushliteral(L, "export \"");
    push_string(L, name);
    lua_pushfstring(L, "\" is a %s, not a %s", extern_kind_name(item->kind),
                    extern_kind_name(kind));
    lua_concat(L, 3);
    lua::raise_error(L, lua_tostring(L, -1));
  }
  return *item;
}

// --- Exports ---

int push_new_exports(lua_State* L) {
  // The object is on the Lua stack before its data exists, so Lua can collect it if make_shared
  // throws.
  ExportsObject* object = push_object<ExportsObject>(L);
  try {
    object->data = std::make_shared<ExportsData>();
  } catch (...) {
    // The null pointer serves as the failure flag. Raising waits until the handler has ended,
    // since a Lua error thrown from inside it could skip the cleanup of the caught exception.
    object = nullptr;
  }
  if (!object) lua::raise_out_of_memory(L);
  return 1;
}

int exports_new(lua_State* L) { return push_new_exports(L); }

// The reference leads into data held by the object in slot 1. Callers fetch it again after a step
// that may allocate, because a finalizer could have changed or freed the object.
ExportsData& exports_of(lua_State* L, const char* function) {
  return *check_self<ExportsObject>(L, function)->data;
}

int exports_clone(lua_State* L) {
  // The result is dropped: this call only rejects a bad self before anything is allocated.
  exports_of(L, "Exports.clone");
  ExportsObject* object = push_object<ExportsObject>(L);
  const ExportsData& self = exports_of(L, "Exports.clone");  // after the allocation
  try {
    // Copies the entry list itself, not just the pointer to it, so a later insert into the clone
    // does not appear in the source, nor the other way round.
    object->data = std::make_shared<ExportsData>(self);
  } catch (...) {
    object = nullptr;
  }
  if (!object) lua::raise_out_of_memory(L);
  return 1;
}

int exports_contains(lua_State* L) {
  exports_of(L, "Exports.contains");
  std::string_view name = lua::text_arg(L, 2, "Exports.contains");
  // The exports are fetched a second time because text_arg ran in between. The first fetch makes
  // sure a bad self is reported before a bad name.
  lua_pushboolean(L, exports_of(L, "Exports.contains").find(name) != nullptr);
  return 1;
}

int exports_eq(lua_State* L) {
  ExportsData& self = exports_of(L, "Exports.eq");
  ExportsObject* other = check_object<ExportsObject>(L, 2, "Exports.eq");
  lua_pushboolean(L, self.same_as(*other->data));
  return 1;
}

// The three getters differ only in the name used for errors and the kind. The first lookup rejects
// a missing or mismatched name before an object is made; then an empty object is pushed, the
// lookup is repeated and its result is copied in.
int exports_get(lua_State* L, const char* function, ExternKind kind) {
  exports_of(L, function);
  std::string_view name = lua::text_arg(L, 2, function);
  find_item(L, exports_of(L, function), name, kind);  // raises for a missing item
  lua::HostBlock* box = push_empty_extern(L, kind);
  // Found again: finalizers run by the allocation may have changed the exports.
  const Extern& item = find_item(L, exports_of(L, function), name, kind);
  if (!emplace_extern(L, box, item)) lua::raise_out_of_memory(L);
  return 1;
}

int exports_get_function(lua_State* L) {
  return exports_get(L, "Exports.get_function", ExternKind::Function);
}
int exports_get_global(lua_State* L) {
  return exports_get(L, "Exports.get_global", ExternKind::Global);
}
int exports_get_memory(lua_State* L) {
  return exports_get(L, "Exports.get_memory", ExternKind::Memory);
}

int exports_insert(lua_State* L) {
  exports_of(L, "Exports.insert");
  std::string_view name = lua::text_arg(L, 2, "Exports.insert");
  // The callback tests instead of checking: if self has been freed it returns null, and
  // insert_or_raise turns that into an error once its C++ values are gone.
  insert_or_raise(L, 3, name, 3, "Exports.insert", [L]() -> ExportsData* {
    auto* self = test_object<ExportsObject>(L, 1);
    return self ? self->data.get() : nullptr;
  });
  return 0;
}

int exports_is_empty(lua_State* L) {
  lua_pushboolean(L, exports_of(L, "Exports.is_empty").entries.empty());
  return 1;
}

int exports_len(lua_State* L) {
  lua_pushnumber(L, static_cast<double>(exports_of(L, "Exports.len").entries.size()));
  return 1;
}

int exports_tostring(lua_State* L) {
  const ExportsData& self = exports_of(L, "Exports.__tostring");
  // Lists names only, in stored order: entries add and mem give Exports(add, mem), and an empty
  // list gives Exports().
  return push_formatted(L, [&] {
    std::string text = "Exports(";
    for (std::size_t i = 0; i < self.entries.size(); ++i) {
      if (i) text += ", ";
      text += self.entries[i].first;
    }
    return text + ")";
  });
}

const luaL_Reg kExportsMethods[] = {{"clone", exports_clone},
                                    {"contains", exports_contains},
                                    {"eq", exports_eq},
                                    {"get_function", exports_get_function},
                                    {"get_global", exports_get_global},
                                    {"get_memory", exports_get_memory},
                                    {"insert", exports_insert},
                                    {"is_empty", exports_is_empty},
                                    {"len", exports_len},
                                    {"__tostring", exports_tostring},
                                    {nullptr, nullptr}};

// --- Imports ---

int imports_new(lua_State* L) {
  // ImportsObject holds its data directly, whereas ExportsObject holds a shared pointer, so no
  // make_shared step follows here.
  push_object<ImportsObject>(L);
  return 1;
}

ImportsData& imports_of(lua_State* L, const char* function) {
  return check_self<ImportsObject>(L, function)->data;
}

int imports_clone(lua_State* L) {
  imports_of(L, "Imports.clone");
  // The source is given as a callback, so self is looked up when push_copy asks for it and no
  // pointer is held across its allocation.
  push_copy<ImportsObject>(L, [L] { return &imports_of(L, "Imports.clone"); });
  return 1;
}

int imports_contains_namespace(lua_State* L) {
  imports_of(L, "Imports.contains_namespace");
  std::string_view ns = lua::text_arg(L, 2, "Imports.contains_namespace");
  lua_pushboolean(L, imports_of(L, "Imports.contains_namespace").find(ns) != nullptr);
  return 1;
}

int imports_exists(lua_State* L) {
  imports_of(L, "Imports.exists");
  std::string_view ns = lua::text_arg(L, 2, "Imports.exists");
  std::string_view name = lua::text_arg(L, 3, "Imports.exists");
  const ExportsData* exports = imports_of(L, "Imports.exists").find(ns);
  // A missing namespace and a missing name both give false; neither is an error.
  lua_pushboolean(L, exports && exports->find(name));
  return 1;
}

int imports_get_namespace_exports(lua_State* L) {
  constexpr const char* kFunction = "Imports.get_namespace_exports";
  imports_of(L, kFunction);
  std::string_view ns = lua::text_arg(L, 2, kFunction);
  // An unknown namespace yields nil, unlike the Exports getters, which raise for an unknown name.
  if (!imports_of(L, kFunction).find(ns)) {
    lua_pushnil(L);
    return 1;
  }
  ExportsObject* object = push_object<ExportsObject>(L);
  const ExportsData* exports = imports_of(L, kFunction).find(ns);  // after the allocation
  // The second lookup can fail although the first one succeeded. The nil then lies above the
  // unused Exports object and is the one value returned.
  if (!exports) {
    lua_pushnil(L);
    return 1;
  }
  try {
    // The script gets a copy of the namespace, so inserting into the returned Exports does not
    // alter the Imports.
    object->data = std::make_shared<ExportsData>(*exports);
  } catch (...) {
    object = nullptr;
  }
  if (!object) lua::raise_out_of_memory(L);
  return 1;
}

// Pushes an Exports object built from a table of name -> item. Only this
// function holds the new object, so no script can free it meanwhile.
void push_exports_from_table(lua_State* L, int table_idx, const char* function) {
  push_new_exports(L);
  int exports_idx = lua_gettop(L);
  // lua_next reads the previous key from the top of the stack, and nil starts the traversal.
  lua_pushnil(L);
  while (lua_next(L, table_idx)) {
    // This test must come before lua_tolstring, which converts a number key in place and would
    // confuse the next lua_next call.
    if (lua_type(L, -2) != LUA_TSTRING) {
      std::string cause = lua::conversion_error(lua::conversion_type_name(L, -2), "String",
                                                "table keys name the items");
      lua::raise_owned_arg_error(L, table_idx, function, cause);
    }
    std::size_t len = 0;
    const char* key = lua_tolstring(L, -2, &len);
    // The value is on top of the stack with its key just below. Errors name the table's position,
    // since an item inside it has no argument number of its own.
    insert_or_raise(L, lua_gettop(L), std::string_view(key, len), table_idx, function,
                    [L, exports_idx] { return test_object<ExportsObject>(L, exports_idx)->data.get(); });
    // Drops the value but keeps the key, which the next lua_next call needs.
    lua_pop(L, 1);
  }
}

int imports_register_namespace(lua_State* L) {
  constexpr const char* kFunction = "Imports.register_namespace";
  imports_of(L, kFunction);
  std::string_view ns = lua::text_arg(L, 2, kFunction);
  int exports_idx = 3;
  // A table is first turned into a temporary Exports object, so both forms share the code below.
  // With three arguments, that object lands in slot 4 and exports_idx becomes 4.
  if (lua_type(L, 3) == LUA_TTABLE) {
    push_exports_from_table(L, 3, kFunction);
    exports_idx = lua_gettop(L);
  } else if (!test_object<ExportsObject>(L, 3)) {
    lua::raise_conversion_arg_error(L, 3, kFunction, "Exports", "expected Exports or table");
  }
  // Both fetched after the allocations above.
  ImportsData& self = imports_of(L, kFunction);
  const ExportsData& exports = *check_object<ExportsObject>(L, exports_idx, kFunction)->data;
  bool ok = false;
  try {
    self.register_namespace(std::string(ns), exports);
    ok = true;
  } catch (...) {
  }
  // Raised outside the try block, after the temporary name string is destroyed.
  if (!ok) lua::raise_out_of_memory(L);
  return 0;
}

int imports_tostring(lua_State* L) {
  const ImportsData& self = imports_of(L, "Imports.__tostring");
  return push_formatted(L, [&] {
    std::string text = "Imports(";
    // The flag spans both loops, so separators come out right across namespaces. A namespace env
    // holding log and mem gives Imports(env.log, env.mem), and an empty namespace adds nothing.
    bool first = true;
    for (const auto& [ns, exports] : self.namespaces) {
      for (const auto& entry : exports.entries) {
        if (!first) text += ", ";
        first = false;
        text += ns + "." + entry.first;
      }
    }
    return text + ")";
  });
}

const luaL_Reg kImportsMethods[] = {{"clone", imports_clone},
                                    {"contains_namespace", imports_contains_namespace},
                                    {"exists", imports_exists},
                                    {"get_namespace_exports", imports_get_namespace_exports},
                                    {"register_namespace", imports_register_namespace},
                                    {"__tostring", imports_tostring},
                                    {nullptr, nullptr}};

// --- Instance ---

int instance_new(lua_State* L) {
  constexpr const char* kFunction = "Instance.new";
  // Argument positions are counted from base: with base 0 the module is in slot 1 and the imports
  // in slot 2, with base 1 they are in slots 2 and 3.
  int base = factory_offset(L);
  check_object<ModuleObject>(L, base + 1, kFunction);
  // Imports may be left out or nil, and instantiate then gets a null pointer.
  bool has_imports = !lua_isnoneornil(L, base + 2);
  if (has_imports) check_object<ImportsObject>(L, base + 2, kFunction);
  // Pushed before any C++ value exists, because the allocation may raise. The object stays empty
  // until instantiation has succeeded.
  lua::HostBlock* box = push_empty_object<InstanceObject>(L);
  // Instantiating can run the module's start function and, through its imports, Lua code that
  // creates further instances, so the remaining stack is tested first.
  if (lua::native_stack_low()) lua::raise_stack_overflow(L);
  // Fetched after the allocation; instantiate() copies what it keeps using.
  const ModuleObject* module = check_object<ModuleObject>(L, base + 1, kFunction);
  const ImportsData* imports =
      has_imports ? &check_object<ImportsObject>(L, base + 2, kFunction)->data : nullptr;
  // Declared outside the try block so that the error is raised after the shared pointer to the
  // instance data has been released.
  Status made;
  try {
    auto data = std::make_shared<InstanceData>();
    made = instantiate(module->data, imports, L, data.get());
    // The object is filled only after success. On failure, the error below is raised and the empty
    // object is not returned.
    if (made.ok() && !lua::emplace_host_value<InstanceObject>(L, box, std::move(data))) {
      made = out_of_memory();
    }
  } catch (...) {
    made = out_of_memory();
  }
  if (!made.ok()) lua::raise_owned_error(L, made.message);
  return 1;
}

InstanceData& instance_of(lua_State* L, const char* function) {
  return *check_self<InstanceObject>(L, function)->data;
}

int instance_fields(lua_State* L) {
  // Resolves the one field, exports. Another key, or a first argument that is not an Instance,
  // gives nil and no error.
  if (test_object<InstanceObject>(L, 1) && string_key(L, 2) == "exports") {
    push_copy<ExportsObject>(L, [L] { return &instance_of(L, "Instance.exports").exports; });
    return 1;
  }
  lua_pushnil(L);
  return 1;
}

int instance_clone(lua_State* L) {
  check_self<InstanceObject>(L, "Instance.clone");
  // Copies the shared pointer, so clone and source use the same InstanceData and Instance.eq finds
  // them equal.
  push_copy<InstanceObject>(L, [L] { return &check_self<InstanceObject>(L, "Instance.clone")->data; });
  return 1;
}

// A ref identifies an object only within its store, so equal refs from two stores do not mean the
// same instance. Both parts have to match.
bool same_instance(const InstanceData& a, const InstanceData& b) {
  return a.store == b.store && a.instance.ref() == b.instance.ref();
}

int instance_eq(lua_State* L) {
  InstanceData& self = instance_of(L, "Instance.eq");
  InstanceObject* other = check_object<InstanceObject>(L, 2, "Instance.eq");
  lua_pushboolean(L, same_instance(self, *other->data));
  return 1;
}

int instance_ne(lua_State* L) {
  InstanceData& self = instance_of(L, "Instance.ne");
  InstanceObject* other = check_object<InstanceObject>(L, 2, "Instance.ne");
  lua_pushboolean(L, !same_instance(self, *other->data));
  return 1;
}

int instance_module(lua_State* L) {
  instance_of(L, "Instance.module");
  push_copy<ModuleObject>(L, [L] { return &instance_of(L, "Instance.module").module; });
  return 1;
}

int instance_tostring(lua_State* L) {
  // Called only for its check of self; the text carries no details of the instance.
  instance_of(L, "Instance.__tostring");
  lua_pushliteral(L, "Instance");
  return 1;
}

const luaL_Reg kInstanceMethods[] = {{"clone", instance_clone},
                                     {"eq", instance_eq},
                                     {"ne", instance_ne},
                                     {"module", instance_module},
                                     {"__tostring", instance_tostring},
                                     {nullptr, nullptr}};

// Both names lead to the same function, so default also gives an empty Imports.
const luaL_Reg kImportsFactory[] = {
    {"new", imports_new}, {"default", imports_new}, {nullptr, nullptr}};
const luaL_Reg kExportsFactory[] = {
    {"new", exports_new}, {"default", exports_new}, {nullptr, nullptr}};
const luaL_Reg kInstanceFactory[] = {{"new", instance_new}, {nullptr, nullptr}};

}  // namespace

const lua::HostClass ImportsObject::kClass{"Imports", kImportsMethods};
const lua::HostClass ExportsObject::kClass{"Exports", kExportsMethods};
const lua::HostClass InstanceObject::kClass{"Instance", kInstanceMethods,
                                       instance_fields};

void register_imports_exports(lua_State* L) {
  add_factory(L, "Imports", kImportsFactory);
  add_factory(L, "Exports", kExportsFactory);
  add_factory(L, "Instance", kInstanceFactory);
}

}  // namespace brivel::lua_modules::wasmer
