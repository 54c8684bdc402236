#include "gotmpl/stack.h"

#include <pthread.h>

#include <cstdint>

namespace brivel::gotmpl::detail {

namespace {

// Lowest address this thread may reach before switching stacks; found once
// per thread from the thread's stack attributes.
thread_local const char* t_stack_floor = nullptr;

const char* find_stack_floor() {
  pthread_attr_t attr;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  if (addr == nullptr || size <= kStackMarginBytes) {
    // Unknown stack: assume a conservative 1 MiB below the current frame.
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return reinterpret_cast<const char*>(here - (std::size_t{1} << 20) + kStackMarginBytes / 2);
  }
  return static_cast<const char*>(addr) + kStackMarginBytes;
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
  if (t_stack_floor == nullptr) t_stack_floor = find_stack_floor();
  auto here = reinterpret_cast<const char*>(__builtin_frame_address(0));
  return here < t_stack_floor;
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
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace brivel::gotmpl::detail
