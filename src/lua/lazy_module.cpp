#include "lua/lazy_module.h"

namespace brivel::lua {

namespace {

const char kLoaderFactoryKey = 0;

int append_bytes(lua_State*, const void* data, std::size_t size, void* out) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return 0;
}

}  // namespace

std::string compile_to_bytecode(const std::string& text, const char* chunk_name) {
  std::string bytecode;
  lua_State* scratch = luaL_newstate();
  if (scratch == nullptr) return bytecode;
  if (luaL_loadbuffer(scratch, text.data(), text.size(), chunk_name) != 0 ||
      lua_dump(scratch, append_bytes, &bytecode) != 0) {
    bytecode.clear();
  }
  lua_close(scratch);
  return bytecode;
}

void push_compiled_chunk(lua_State* L, const std::string& bytecode, const char* chunk_name) {
  if (bytecode.empty()) luaL_error(L, "host chunk %s does not compile", chunk_name);
  if (luaL_loadbuffer(L, bytecode.data(), bytecode.size(), chunk_name) != 0) lua_error(L);
}

namespace {

// Called by a loader as load_module(module, loader_environment, ...): loads
// the module function, gives it the environment and calls it with the rest.
int load_module(lua_State* L) {
  const auto* module = static_cast<const LazyModule*>(lua_touserdata(L, 1));
  const std::string& bytecode = module->bytecode();
  if (luaL_loadbuffer(L, bytecode.data(), bytecode.size(), module->chunk_name()) != 0) {
    lua_error(L);
  }
  lua_call(L, 0, 1);
  lua_pushvalue(L, 2);
  lua_setfenv(L, -2);
  lua_replace(L, 2);
  const int nargs = lua_gettop(L) - 2;
  lua_call(L, nargs, LUA_MULTRET);
  return lua_gettop(L) - 1;
}

// make_loader(module) returns a loader bound to that module. The loader
// reads its own environment with the getfenv of the pristine base library.
const std::string& loader_factory_bytecode() {
  static const std::string bytecode = compile_to_bytecode(
      "local load_module, getfenv = ...\n"
      "return function(module)\n"
      "  return function(...) return load_module(module, getfenv(1), ...) end\n"
      "end\n",
      "=preload");
  return bytecode;
}

// Pushes this state's make_loader, creating it on first use.
void push_loader_factory(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kLoaderFactoryKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  const std::string& factory = loader_factory_bytecode();
  if (luaL_loadbuffer(L, factory.data(), factory.size(), "=preload") != 0) lua_error(L);
  lua_pushcfunction(L, load_module);
  lua_getglobal(L, "getfenv");
  lua_call(L, 2, 1);
  lua_pushlightuserdata(L, const_cast<char*>(&kLoaderFactoryKey));
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

}  // namespace

LazyModule::LazyModule(std::string function_text, const char* chunk_name)
    : function_text_(std::move(function_text)),
      chunk_name_(chunk_name),
      bytecode_(compile_to_bytecode(function_text_, chunk_name)) {}

void register_lazy_module(lua_State* L, int preload, const char* name, const LazyModule& module) {
  if (module.bytecode().empty()) {
    // Report the compiler's own message (a build defect, never a request's).
    const std::string& text = module.function_text();
    if (luaL_loadbuffer(L, text.data(), text.size(), module.chunk_name()) == 0) {
      luaL_error(L, "module %s does not compile", name);
    }
    lua_error(L);
  }
  push_loader_factory(L);
  lua_pushlightuserdata(L, const_cast<LazyModule*>(&module));
  lua_call(L, 1, 1);
  lua_setfield(L, preload, name);
}

}  // namespace brivel::lua
