#pragma once
// What a lambda's script may not do to the process that runs it: end it
// (os.exit), load bytecode (crafted LuaJIT bytecode can corrupt memory),
// recurse through coroutines until the worker's native stack overflows, or
// keep its core past an optional run-time limit.
#include <lua.hpp>

#include <optional>

#include "lua/state.h"

namespace brivel::runtime {

// Replaces os.exit, load, loadstring, loadfile, dofile, require's file
// loader, coroutine.resume and coroutine.wrap with guarded versions. Run it
// right after the standard libraries are opened, inside a protected call.
int install_guards(lua_State* L);

// Stops the state's script once `deadline` (or the caller's abandonment,
// when `abandoned` is given) has passed, JIT-compiled loops included: the
// JIT is switched off for good in this state, since compiled code does not
// run hooks. A stopped run raises lua::kRunTimeExceeded, and keeps raising
// at every instruction so that pcall cannot swallow it.
void limit_run_time(lua_State* L, lua::Deadline deadline, const std::atomic<bool>* abandoned);

}  // namespace brivel::runtime
