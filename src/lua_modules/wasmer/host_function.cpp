// Lua functions as WebAssembly host functions.
//
// The interpreter calls the host function from deep inside its own C++
// frames, which a Lua error must never unwind. So the Lua side runs under
// lua_cpcall; a Lua error (or a result of the wrong count or type) becomes a
// trap carrying the error's text, and Function.call raises that text again.
#include <new>
#include <vector>

#include "lua/state.h"
#include "lua_modules/wasmer/objects.h"
#include "lua_modules/wasmer/values.h"

namespace brivel::lua_modules::wasmer {

namespace {

struct HostCall {
  const interp::FuncType* type;
  const interp::Values* params;
  interp::Values* results;
  const StorePtr* store;
  int function_ref;
};

constexpr std::string_view kHostFunctionName = "host function";

int run_host_call(lua_State* L) {
  auto* call = static_cast<HostCall*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  const interp::FuncType& type = *call->type;
  luaL_checkstack(L, static_cast<int>(type.params.size() + type.results.size()) + 4,
                  "too many host function arguments");
  lua_rawgeti(L, LUA_REGISTRYINDEX, call->function_ref);
  for (std::size_t i = 0; i < type.params.size(); ++i) {
    push_host_argument(L, type.params[i], (*call->params)[i], *call->store);
  }
  lua_call(L, static_cast<int>(type.params.size()), LUA_MULTRET);
  int got = lua_gettop(L);
  int expected = static_cast<int>(type.results.size());
  if (got != expected) {
    lua_pushfstring(L, "host function returned %d values, expected %d", got, expected);
    lua_error(L);
  }
  for (int i = 0; i < expected; ++i) {
    check_wasm_value(L, i + 1, type.results[i], *call->store, kHostFunctionName,
                     ConversionRole::HostResult);
  }
  for (int i = 0; i < expected; ++i) {
    (*call->results)[i] = to_wasm_value(L, i + 1, type.results[i]);
  }
  return 0;
}

std::string error_text(lua_State* L, int idx) {
  if (lua::is_host_error(L, idx)) return std::string(lua::host_error_text(L, idx));
  if (lua_type(L, idx) == LUA_TSTRING || lua_type(L, idx) == LUA_TNUMBER) {
    std::size_t len = 0;
    const char* text = lua_tolstring(L, idx, &len);
    return std::string(text, len);
  }
  return std::string("(error object is a ") + lua_typename(L, lua_type(L, idx)) + " value)";
}

wabt::Result fail(StoreBox& box, interp::Trap::Ptr* out_trap, const std::string& message) {
  *out_trap = interp::Trap::New(box.store, message);
  return wabt::Result::Error;
}

// The interpreter has popped the arguments off its stack: references among
// them are rooted nowhere until Lua holds their Value objects, and the Lua
// code run meanwhile may collect the store.
std::vector<interp::Object::Ptr> root_references(interp::Store& store,
                                                 const interp::FuncType& type,
                                                 const interp::Values& params) {
  std::vector<interp::Object::Ptr> roots;
  for (std::size_t i = 0; i < type.params.size(); ++i) {
    if (!interp::IsReference(type.params[i])) continue;
    interp::Ref ref = params[i].Get<interp::Ref>();
    if (ref != interp::Ref::Null) roots.emplace_back(store, ref);
  }
  return roots;
}

}  // namespace

interp::Func::Ptr make_host_function(StoreBox& box, const interp::FuncType& type,
                                     std::shared_ptr<LuaFunctionRef> fn) {
  // The function lives in the store, so it refers to the box by plain
  // pointer (a shared one would keep the store alive through itself).
  StoreBox* owner = &box;
  interp::FuncType func_type = type;
  auto callback = [owner, fn, func_type](interp::Thread&, const interp::Values& params,
                                         interp::Values& results,
                                         interp::Trap::Ptr* out_trap) -> wabt::Result {
    StoreBox& box = *owner;
    try {
      lua_State* L = box.active_thread;
      if (!L) return fail(box, out_trap, "host function called outside a Lua call");
      if (box.call_depth >= kMaxCallDepth) return fail(box, out_trap, "call stack exhausted");
      // Stores nest through host functions too (wasm -> Lua -> another
      // store's wasm -> ...), which no store's depth counts.
      if (lua::native_stack_low()) return fail(box, out_trap, "C stack overflow");
      if (!lua_checkstack(L, static_cast<int>(params.size()) + 8)) {
        return fail(box, out_trap, "stack overflow");
      }
      // Only reached inside a call that holds the store.
      StorePtr store = box.shared_from_this();
      std::vector<interp::Object::Ptr> roots = root_references(box.store, func_type, params);
      results.resize(func_type.results.size());
      HostCall call{&func_type, &params, &results, &store, fn->ref};
      if (lua_cpcall(L, run_host_call, &call) == 0) return wabt::Result::Ok;
      std::string message = error_text(L, -1);
      lua_pop(L, 1);
      return fail(box, out_trap, message);
    } catch (const std::bad_alloc&) {
      return fail(box, out_trap, lua::kNotEnoughMemory);
    }
  };
  return interp::HostFunc::New(box.store, type, std::move(callback));
}

}  // namespace brivel::lua_modules::wasmer
