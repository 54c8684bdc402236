#include "gotmpl/stack.h"

#include <pthread.h>

#include <cstdint>

#include "scheduler/blocking.h"
#include "scheduler/stack.h"

namespace brivel::gotmpl::detail {

namespace {

// For a thread whose stack is unknown: a conservative 1 MiB below the frame
// that first asked.
thread_local const char* t_unknown_stack_floor = nullptr;

// Lowest address the caller may reach before switching stacks.
const char* stack_floor() {
  if (const char* low = current_stack_low()) return low + kStackMarginBytes;
  if (t_unknown_stack_floor == nullptr) {
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    t_unknown_stack_floor =
        reinterpret_cast<const char*>(here - (std::size_t{1} << 20) + kStackMarginBytes / 2);
  }
  return t_unknown_stack_floor;
}

struct Trampoline {
  void (*fn)(void*);
  void* arg;
};

void* thread_main(void* p) {
  auto* t = static_cast<Trampoline*>(p);
  t->fn(t->arg);
  return nullptr;
}

}  // namespace

bool stack_is_low() {
  auto here = reinterpret_cast<const char*>(__builtin_frame_address(0));
  return here < stack_floor();
}

bool run_on_new_stack(void (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kStackSegmentBytes);
  Trampoline t{fn, arg};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, thread_main, &t);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  {
    // The new thread does the work meanwhile: this one lends its core out.
    ScopedBlocking waiting;
    pthread_join(thread, nullptr);
  }
  return true;
}

}  // namespace brivel::gotmpl::detail
