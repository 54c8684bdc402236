/*
 * Keeps one hooks pointer per thread and calls it around a wait.
 */
#include "scheduler/blocking.h"

namespace brivel {

namespace {
thread_local BlockingHooks* t_hooks = nullptr;
}  // namespace

void set_thread_blocking_hooks(BlockingHooks* hooks) { t_hooks = hooks; }

ScopedBlocking::ScopedBlocking() : hooks_(t_hooks) {
  if (hooks_) hooks_->enter_blocking();
}

// Leaves through the hooks saved at entry, even if the thread's were replaced since.
ScopedBlocking::~ScopedBlocking() {
  if (hooks_) hooks_->leave_blocking();
}

}  // namespace brivel
