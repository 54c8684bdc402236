#pragma once
// The Lua state every RunLambda call runs in: prepared once per worker fiber
// (libraries, guards, host modules) and brought back to that prepared image
// after each call (lua/state.h ReusableState).
#include "lua/state.h"

namespace brivel::runtime {

// Opens the libraries and registers the host modules: what every call's
// state holds before its script is loaded.
Status prepare_lambda_state(lua_State* L);

// The reusable state of the fiber that runs the caller (or of the thread,
// off the worker pool's fibers). Call it before the task's first wait and
// keep the reference: the task may go on on another thread.
lua::ReusableState& prepared_state_here();

}  // namespace brivel::runtime
