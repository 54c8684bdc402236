#include "runtime/sandbox.h"

#include <luajit.h>

#include <string>

#include "lua/errors.h"
#include "lua/lazy_module.h"

namespace brivel::runtime {

namespace {

// Every loader refuses bytecode: LuaJIT does not verify it, and crafted
// bytecode reads and writes memory at will. The stack check runs before each
// coroutine resume, which nests on the native stack like a C call.
constexpr const char kGuardsSource[] = R"lua(
local check_stack, exit_refused, note_finalizers = ...
local load, loadfile, error, find = load, loadfile, error, string.find
local resume, wrap = coroutine.resume, coroutine.wrap
local package, searchpath = package, package.searchpath
local WRONG_MODE = "attempt to load chunk with wrong mode"
local BINARY_REFUSED = "attempt to load a binary chunk (only Lua source can be loaded)"

-- The mode that LuaJIT is asked for: text only, or nothing if text was not allowed.
local function text_mode(mode)
  if mode == nil or find(mode, "t", 1, true) then return "t" end
  return ""
end

local function refused_binary(mode, f, message)
  if f == nil and message == WRONG_MODE and text_mode(mode) == "t" then
    return nil, BINARY_REFUSED
  end
  return f, message
end

local function load_text(chunk, chunkname, mode, env)
  return refused_binary(mode, load(chunk, chunkname, text_mode(mode), env))
end
_G.load = load_text
_G.loadstring = load_text

local function loadfile_text(filename, mode, env)
  return refused_binary(mode, loadfile(filename, text_mode(mode), env))
end
_G.loadfile = loadfile_text

_G.dofile = function(filename)
  local f, message = loadfile_text(filename)
  if f == nil then error(message, 0) end
  return f()
end

package.loaders[2] = function(name)
  local filename, not_found = searchpath(name, package.path)
  if filename == nil then return not_found end
  local f, message = loadfile_text(filename)
  if f == nil then
    error("error loading module '" .. name .. "' from file '" .. filename .. "':\n\t" .. message, 0)
  end
  return f
end

os.exit = exit_refused

-- Objects that may have finalizers: the call's end runs them.
local newproxy = newproxy
_G.newproxy = function(...)
  note_finalizers()
  return newproxy(...)
end
for _, name in ipairs({ "open", "popen", "tmpfile", "lines", "input", "output" }) do
  local open = io[name]
  io[name] = function(...)
    note_finalizers()
    return open(...)
  end
end

coroutine.resume = function(co, ...)
  check_stack()
  return resume(co, ...)
end
coroutine.wrap = function(f)
  local resume_wrapped = wrap(f)
  return function(...)
    check_stack()
    return resume_wrapped(...)
  end
end
)lua";

const std::string& guards_bytecode() {
  static const std::string bytecode = lua::compile_to_bytecode(kGuardsSource, "=sandbox");
  return bytecode;
}

int check_stack(lua_State* L) {
  // Level 2: the script that resumed, not the guard itself.
  if (lua::native_stack_low()) lua::raise_stack_overflow(L, 2);
  return 0;
}

int exit_refused(lua_State* L) {
  lua::raise_error(L, "os.exit is disabled: a lambda cannot end the service");
}

int jit_stays_off(lua_State*) { return 0; }

int note_finalizers(lua_State* L) {
  lua::note_finalizers(L);
  return 0;
}

constexpr int kHookInstructions = 10000;

void time_limit_hook(lua_State* L, lua_Debug*) {
  if (!lua::run_time_expired(L)) return;
  // From now on every instruction raises, so that a pcall in the script
  // only delays the end by one instruction.
  lua_sethook(L, time_limit_hook, LUA_MASKCOUNT, 1);
  lua::raise_error(L, lua::kRunTimeExceeded);
}

thread_local LineObserver* t_line_observer = nullptr;

// Lines go to the observer; the count events that the run-time limit asked
// for go on to its hook.
void observing_hook(lua_State* L, lua_Debug* ar) {
  if (ar->event == LUA_HOOKLINE) {
    if (t_line_observer != nullptr) t_line_observer->on_line(L, ar);
    return;
  }
  time_limit_hook(L, ar);
}

void keep_jit_off(lua_State* L) {
  luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
  // jit.on would bring compiled loops back, and they never see the hook.
  lua_getglobal(L, "jit");
  if (lua_istable(L, -1)) {
    lua_pushcfunction(L, jit_stays_off);
    lua_setfield(L, -2, "on");
  }
  lua_pop(L, 1);
}

}  // namespace

ScopedLineObserver::ScopedLineObserver(LineObserver* observer) : previous_(t_line_observer) {
  t_line_observer = observer;
}

ScopedLineObserver::~ScopedLineObserver() { t_line_observer = previous_; }

void observe_lines(lua_State* L) {
  if (t_line_observer == nullptr) return;
  keep_jit_off(L);
  bool time_limited = lua_gethook(L) == time_limit_hook;
  lua_sethook(L, observing_hook, LUA_MASKLINE | (time_limited ? LUA_MASKCOUNT : 0),
              time_limited ? lua_gethookcount(L) : 0);
}

int install_guards(lua_State* L) {
  lua::push_compiled_chunk(L, guards_bytecode(), "=sandbox");
  lua_pushcfunction(L, check_stack);
  lua_pushcfunction(L, exit_refused);
  lua_pushcfunction(L, note_finalizers);
  lua_call(L, 3, 0);
  return 0;
}

void limit_run_time(lua_State* L, lua::Deadline deadline, const std::atomic<bool>* abandoned) {
  lua::set_deadline(L, deadline, abandoned);
  keep_jit_off(L);
  lua_sethook(L, time_limit_hook, LUA_MASKCOUNT, kHookInstructions);
}

}  // namespace brivel::runtime
