#pragma once
// Runs WebAssembly code on behalf of a Lua call: a slice of instructions at a
// time, so that a call stops at the state's run-time limit, and with
// memory.grow and table.grow going through host_memory.h so that growth
// counts against the state's memory limit.
#include <lua.hpp>

#include "lua_modules/wasmer/runtime.h"

namespace brivel::lua_modules::wasmer {

// Instructions run between two looks at the clock.
inline constexpr int kSliceInstructions = 100000;

// Prepares compiled code before it becomes a Module: every memory.grow and
// table.grow is made to stop the interpreter so that run_function can do the
// grow itself. Returns what attach_grow_sites needs.
struct GrowSites;
std::shared_ptr<GrowSites> take_grow_sites(interp::ModuleDesc* desc);
void attach_grow_sites(interp::Module& module, std::shared_ptr<GrowSites> sites);

// Calls `func` (holding it for the run); false with `trap` set when it traps,
// runs out of time or has an uncaught exception.
bool run_function(StoreBox& box, lua_State* L, const interp::Func::Ptr& func,
                  const interp::Values& params, interp::Values* results,
                  interp::Trap::Ptr* trap);

}  // namespace brivel::lua_modules::wasmer
