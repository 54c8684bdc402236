// Function objects: exported WebAssembly functions, called from Lua with
// Values (or plain numbers), and Lua functions waiting to become host
// functions.
#include "lua/state.h"
#include "lua_modules/wasmer/objects.h"
#include "lua_modules/wasmer/values.h"

namespace brivel::lua_modules::wasmer {

namespace {

// The argument checks, the count message and the second self check all use this name, so they
// report the same function.
constexpr const char* kCall = "Function.call";

// Runs the call with the checked arguments at first_arg.. and fills the
// empty Value objects at first_result..; holds no C++ value once it returns.
Status invoke(lua_State* L, const Extern& function, int first_arg, int first_result) {
  // The parameter list, the copies and the boxed results can all throw, and an exception must not
  // travel up into the Lua call that led here.
  try {
    // Copies: the call holds the function and its store even if Lua code run
    // by a host function frees the Function object.
    Extern held = function;
    // Read through held rather than function, so the type does not depend on the Function object
    // surviving the call.
    const interp::FuncType& type = held.func()->type();
    interp::Values params;
    params.reserve(type.params.size());
    // Parameter i is read from slot first_arg + i. With first_arg 2, parameters 0 and 1 come from
    // slots 2 and 3, because slot 1 is the Function object.
    for (std::size_t i = 0; i < type.params.size(); ++i) {
      params.push_back(to_wasm_value(L, first_arg + static_cast<int>(i), type.params[i]));
    }
    interp::Values results(type.results.size());
    // A failed call returns before any Value object is filled. The caller then raises the message,
    // so the empty objects are not returned to the script.
    if (Status called = call_function(held, params, L, &results); !called.ok()) return called;
    for (std::size_t i = 0; i < results.size(); ++i) {
      int slot = first_result + static_cast<int>(i);
      auto* box = static_cast<lua::HostBlock*>(lua_touserdata(L, slot));
      // The casts are unchecked. They hold only because function_call pushed ValueObjects into
      // exactly these slots.
      static_cast<ValueObject*>(box->value)->value =
          WasmValue::make(held.store, type.results[i], results[i]);
    }
    return Status::Ok();
  } catch (...) {
    return out_of_memory();
  }
}

// Slot 1 still holds the Function object. Overwriting it with the Lua function gives the layout
// lua_call needs: the function first, its arguments right above it.
int call_lua_function(lua_State* L, int ref) {
  int nargs = lua_gettop(L) - 1;
  lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
  lua_replace(L, 1);
  lua_call(L, nargs, LUA_MULTRET);
  // lua_call has removed the function and its arguments, so only results are left. A function
  // returning three values leaves a top of 3, and all three go back to the script.
  return lua_gettop(L);
}

// Checks the arguments and creates the result objects before invoke runs, so invoke, which holds
// C++ containers, need not raise a Lua error itself. A wrapped Lua function skips this and takes
// any number of arguments.
int function_call(lua_State* L) {
  FunctionObject* self = check_self<FunctionObject>(L, kCall);
  if (self->item.is_lua_function()) return call_lua_function(L, self->item.lua_function->ref);
  const interp::FuncType& type = self->item.func()->type();
  int nargs = lua_gettop(L) - 1;
  int expected = static_cast<int>(type.params.size());
  if (nargs != expected) {
    lua_pushfstring(L, "wrong number of arguments to `%s`: expected %d, got %d", kCall, expected,
                    nargs);
    lua::raise_error(L, lua_tostring(L, -1));
  }
  for (int i = 0; i < expected; ++i) {
    check_wasm_value(L, i + 2, type.params[i], self->item.store, kCall, ConversionRole::Argument);
  }
  // Results go directly above what is on the stack now: if two arguments leave the top at 3, the
  // first result object is in slot 4.
  int first_result = lua_gettop(L) + 1;
  int result_count = static_cast<int>(type.results.size());
  // The count comes from the wasm type and may exceed the slots Lua guarantees a C function, so
  // the stack is grown before the pushes.
  luaL_checkstack(L, result_count + 2, "too many results");
  for (int i = 0; i < result_count; ++i) push_object<ValueObject>(L);
  // Wasm code can call host functions that run Lua, which can call back in here. Testing now turns
  // too deep a nesting into a Lua error.
  if (lua::native_stack_low()) lua::raise_stack_overflow(L);
  // The allocations above may have run finalizers: fetch the function again.
  self = check_self<FunctionObject>(L, kCall);
  Status called = invoke(L, self->item, 2, first_result);
  if (!called.ok()) lua::raise_owned_error(L, called.message);
  return result_count;
}

int function_clone(lua_State* L) {
  check_self<FunctionObject>(L, "Function.clone");
  push_copy<FunctionObject>(L, [L] { return &check_self<FunctionObject>(L, "Function.clone")->item; });
  return 1;
}

int function_eq(lua_State* L) {
  FunctionObject* self = check_self<FunctionObject>(L, "Function.eq");
  FunctionObject* other = check_object<FunctionObject>(L, 2, "Function.eq");
  lua_pushboolean(L, self->item.same_as(other->item));
  return 1;
}

int function_ne(lua_State* L) {
  FunctionObject* self = check_self<FunctionObject>(L, "Function.ne");
  FunctionObject* other = check_object<FunctionObject>(L, 2, "Function.ne");
  lua_pushboolean(L, !self->item.same_as(other->item));
  return 1;
}

int function_tostring(lua_State* L) {
  FunctionObject* self = check_self<FunctionObject>(L, "Function.__tostring");
  // A wrapped Lua function has no wasm type to print, so it is answered before func() is used.
  if (self->item.is_lua_function()) {
    lua_pushliteral(L, "Function(lua)");
    return 1;
  }
  return push_formatted(L, [&] { return format_func_type(self->item.func()->type()); });
}

const luaL_Reg kFunctionMethods[] = {{"call", function_call},
                                     {"clone", function_clone},
                                     {"eq", function_eq},
                                     {"ne", function_ne},
                                     {"__tostring", function_tostring},
                                     {nullptr, nullptr}};

}  // namespace

const lua::HostClass FunctionObject::kClass{"Function", kFunctionMethods};

// Creates the Lua object before its value is stored, which keeps the allocation, which may raise,
// apart from the copy made by emplace_extern.
lua::HostBlock* push_empty_extern(lua_State* L, ExternKind kind) {
  switch (kind) {
    case ExternKind::Function: return push_empty_object<FunctionObject>(L);
    case ExternKind::Memory: return push_empty_object<MemoryObject>(L);
    case ExternKind::Global: return push_empty_object<GlobalObject>(L);
    default:
      lua_pushfstring(L, "a %s has no Lua object", extern_kind_name(kind));
      lua::raise_error(L, lua_tostring(L, -1));
  }
}

// The box must come from push_empty_extern with the same kind, since item.kind picks the class
// that is written. The default case means Global only because push_empty_extern has already
// rejected the other kinds.
bool emplace_extern(lua_State* L, lua::HostBlock* box, const Extern& item) {
  switch (item.kind) {
    case ExternKind::Function: return lua::emplace_host_value<FunctionObject>(L, box, item);
    case ExternKind::Memory: return lua::emplace_host_value<MemoryObject>(L, box, item);
    default: return lua::emplace_host_value<GlobalObject>(L, box, item);
  }
}

}  // namespace brivel::lua_modules::wasmer
