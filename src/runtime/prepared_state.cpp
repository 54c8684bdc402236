/*
 * Gives each fiber, or each thread outside fibers, its own Lua state, built on first use and
 * reused afterwards.
 */
#include "runtime/prepared_state.h"

#include <memory>

#include "runtime/preload.h"
#include "scheduler/fiber.h"

namespace brivel::runtime {

namespace {

struct FiberState final : Fiber::Local {
  lua::ReusableState state{prepare_lambda_state};
};

thread_local std::unique_ptr<lua::ReusableState> t_state;

}  // namespace

Status prepare_lambda_state(lua_State* L) {
  // Libraries must open first: preload replaces base's print and fills package.preload.
  if (Status s = open_safe_libraries(L); !s.ok()) return s;
  return preload(L);
}

lua::ReusableState& prepared_state_here() {
  if (Fiber* fiber = Fiber::current()) {
    if (fiber->local() == nullptr) fiber->set_local(std::make_unique<FiberState>());
    // The unchecked cast requires that a fiber's local is only ever a FiberState.
    return static_cast<FiberState*>(fiber->local())->state;
  }
  if (!t_state) t_state = std::make_unique<lua::ReusableState>(prepare_lambda_state);
  return *t_state;
}

}  // namespace brivel::runtime
