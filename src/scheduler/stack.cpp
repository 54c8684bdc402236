/*
 * Finds the low end of the stack the caller runs on: a running fiber supplies its own, while a
 * plain thread asks pthread once and keeps the answer in thread-local variables.
 */
#include "scheduler/stack.h"

#include <pthread.h>

#include <cstddef>

#include "scheduler/fiber.h"

namespace brivel {

namespace {

const char* thread_stack_low() {
  pthread_attr_t attr;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  return static_cast<const char*>(addr);
}

// Found once per thread: pthread_getattr_np reads /proc for the main thread.
thread_local const char* t_thread_stack_low = nullptr;
// A flag of its own, because nullptr is also an answer worth keeping: a failed lookup is not
// repeated.
thread_local bool t_thread_stack_known = false;

}  // namespace

const char* current_stack_low() {
  if (Fiber* fiber = Fiber::current()) return fiber->stack_low();
  if (!t_thread_stack_known) {
    t_thread_stack_low = thread_stack_low();
    t_thread_stack_known = true;
  }
  return t_thread_stack_low;
}

}  // namespace brivel
