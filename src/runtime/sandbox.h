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

// Tools that measure which lines of a script run (the local runner's
// coverage) install an observer on their thread; the service installs none.
class LineObserver {
 public:
  // A new line is about to run; `ar` holds the event's line.
  virtual void on_line(lua_State* L, lua_Debug* ar) = 0;

 protected:
  ~LineObserver() = default;
};

// Installs `observer` on this thread for the scope's life.
class ScopedLineObserver {
 public:
  explicit ScopedLineObserver(LineObserver* observer);
  ~ScopedLineObserver();
  ScopedLineObserver(const ScopedLineObserver&) = delete;
  ScopedLineObserver& operator=(const ScopedLineObserver&) = delete;

 private:
  LineObserver* previous_;
};

// When this thread has an observer, gives the state a line hook that calls
// it (keeping the run-time limit's hook, when one is set), with the JIT off,
// since compiled code runs no hooks. Call it after limit_run_time.
void observe_lines(lua_State* L);

}  // namespace brivel::runtime
