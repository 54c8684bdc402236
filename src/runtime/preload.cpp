#include "runtime/preload.h"

#include <string>
#include <string_view>

#include "logging/logging.h"
#include "runtime/sandbox.h"
#include "lua/call.h"
#include "lua/errors.h"
#include "lua/lazy_module.h"
#include "lua/state.h"
#include "lua/text_form.h"
#include "lua_modules/modules.h"

namespace embedded {
extern const std::string_view kInspectLua;
}

namespace brivel::runtime {

namespace {

struct Library {
  const char* name;
  lua_CFunction open;
};

// In the order LuaJIT opens them; debug and ffi are left out on purpose.
constexpr Library kSafeLibraries[] = {
    {"", luaopen_base},         {LUA_LOADLIBNAME, luaopen_package}, {LUA_TABLIBNAME, luaopen_table},
    {LUA_IOLIBNAME, luaopen_io}, {LUA_OSLIBNAME, luaopen_os},         {LUA_STRLIBNAME, luaopen_string},
    {LUA_MATHLIBNAME, luaopen_math}, {LUA_BITLIBNAME, luaopen_bit},   {LUA_JITLIBNAME, luaopen_jit},
};

int disabled_loadlib(lua_State* L) {
  lua::raise_error(L, "package.loadlib is disabled in safe mode");
}

int refuse_c_module(lua_State* L) {
  lua_pushliteral(L, "\n\tcan't load C modules in safe mode");
  return 1;
}

// A state lives for one call, and every trace the JIT compiles in it is
// thrown away at the call's end with the machine code it was written to.
// At LuaJIT's default (a loop or function is compiled after 56 runs), a
// lambda that fills tables in a few short loops spent two fifths of its
// call compiling. Loops that run long enough to repay compiling still are.
constexpr const char* kJitHotLoop = "hotloop=1000";

void tune_jit(lua_State* L) {
  lua_getglobal(L, "jit");
  lua_getfield(L, -1, "opt");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "start");
    lua_pushstring(L, kJitHotLoop);
    lua_call(L, 1, 0);
  }
  lua_pop(L, 2);
}

int open_libraries_protected(lua_State* L) {
  lua_gc(L, LUA_GCSTOP, 0);
  for (const auto& lib : kSafeLibraries) {
    lua_pushcfunction(L, lib.open);
    lua_pushstring(L, lib.name);
    lua_call(L, 1, 0);
  }
  lua_gc(L, LUA_GCRESTART, -1);
  tune_jit(L);

  lua_getglobal(L, "package");
  lua_pushcfunction(L, disabled_loadlib);
  lua_setfield(L, -2, "loadlib");
  lua_getfield(L, -1, "loaders");
  lua_pushcfunction(L, refuse_c_module);
  lua_rawseti(L, -2, 3);
  lua_pushnil(L);
  lua_rawseti(L, -2, 4);
  lua_pop(L, 2);
  install_guards(L);
  return 0;
}

// The work of print without raising: the text, or the error to raise.
Result<std::string> print_text(lua_State* L) { return print_args(L, 1, lua_gettop(L)); }

int lua_print(lua_State* L) {
  // The level check comes first: when info lines are not written, the
  // arguments are never looked at and print cannot fail.
  if (!logging::enabled(logging::Level::kInfo, logging::kTargetPreload)) return 0;
  {
    Result<std::string> text = print_text(L);
    if (text.ok()) {
      logging::write(logging::Level::kInfo, logging::kTargetPreload, *text);
      return 0;
    }
    lua_pushlstring(L, text.status().message.data(), text.status().message.size());
  }
  std::size_t len = 0;
  const char* message = lua_tolstring(L, -1, &len);
  lua::raise_runtime_error(L, std::string_view(message, len));
}

int install_print(lua_State* L) {
  lua_pushcfunction(L, lua_print);
  lua_setglobal(L, "print");
  return 0;
}

// inspect's module function, as the registration chunk
// "package.preload['inspect'] = function()\n<text>\nend\n" would give it
// (same lines), compiled once per process and loaded on first require.
const lua::LazyModule& inspect_module() {
  static const lua::LazyModule module = [] {
    std::string text = "return function()\n";
    text += "-- inspect.lua, as installed by Debian's lua-inspect package\n";
    text += embedded::kInspectLua;
    text += "\nend\n";
    return lua::LazyModule(std::move(text), "=inspect");
  }();
  return module;
}

int register_inspect(lua_State* L) {
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "preload");
  lua::register_lazy_module(L, lua_gettop(L), "inspect", inspect_module());
  lua_pop(L, 2);
  return 0;
}

Status run_protected(lua_State* L, lua_CFunction f) {
  lua_pushcfunction(L, f);
  return lua::pcall(L, 0, 0);
}

}  // namespace

Status open_safe_libraries(lua_State* L) { return run_protected(L, open_libraries_protected); }

Result<std::string> print_args(lua_State* L, int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) {
    Result<std::string> text = lua::text_form(L, i);
    if (!text.ok()) return text.status();
    if (i > first) out += '\t';
    out += *text;
  }
  return out;
}

Status preload(lua_State* L) {
  const lua_CFunction steps[] = {install_print, lua_modules::open_crc16, lua_modules::open_socket,
                                 lua_modules::open_wasmer, register_inspect};
  // Nothing collectable exists yet; collecting while the modules register
  // would only slow preparation down.
  lua_gc(L, LUA_GCSTOP, 0);
  Status status = Status::Ok();
  for (lua_CFunction step : steps) {
    status = run_protected(L, step);
    if (!status.ok()) break;
  }
  // As after a completed cycle: the next one starts once memory has grown by
  // the pause factor, not at the lambda's first allocation (which would mark
  // everything registered above, in a state that lives for one call).
  lua_gc(L, LUA_GCRESTART, -1);
  return status;
}

}  // namespace brivel::runtime
