#include "scheduler/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#if defined(__x86_64__)
extern "C" {
void brivel_fiber_switch(void** save_sp, void* load_sp);
void brivel_fiber_trampoline();
void brivel_fiber_main(brivel::Fiber* fiber) { fiber->run_body(); }
}
#endif

namespace brivel {

namespace {

thread_local Fiber* t_current = nullptr;

// AddressSanitizer must be told about every switch, or it takes the other
// stack's frames for overflows.
void asan_start_switch(void** fake_stack, const void* bottom, std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#else
  (void)fake_stack, (void)bottom, (void)size;
#endif
}

void asan_finish_switch(void* fake_stack, const void** bottom, std::size_t* size) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fake_stack, bottom, size);
#else
  (void)fake_stack, (void)bottom, (void)size;
#endif
}

void context_switch(void** save_sp, void* load_sp) {
#if defined(__x86_64__)
  brivel_fiber_switch(save_sp, load_sp);
#else
  (void)save_sp, (void)load_sp;
#endif
}

}  // namespace

bool Fiber::supported() {
#if defined(__x86_64__)
  return true;
#else
  return false;
#endif
}

Fiber::Fiber(FiberScheduler* scheduler) : scheduler_(scheduler) {
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  mapping_bytes_ = kStackBytes + page;
  void* m = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  mapping_ = static_cast<char*>(m);
  if (mprotect(mapping_, page, PROT_NONE) != 0) {
    munmap(mapping_, mapping_bytes_);
    throw std::bad_alloc();
  }
  stack_low_ = mapping_ + page;

  // The first frame, as brivel_fiber_switch pops it: x87 control word and
  // MXCSR at their power-on values, r15..r13 zero, r12 this fiber, rbx and
  // rbp zero (rbp ends frame-pointer walks), then the trampoline as return
  // address. The trampoline starts with a 16-byte aligned stack pointer.
  auto* top = reinterpret_cast<std::uint64_t*>(mapping_ + mapping_bytes_ - 16);
  std::uint64_t* frame = top - 9;
  frame[0] = 0x037F;
  frame[1] = 0x1F80;
  frame[2] = frame[3] = frame[4] = 0;
  frame[5] = reinterpret_cast<std::uintptr_t>(this);
  frame[6] = frame[7] = 0;
#if defined(__x86_64__)
  frame[8] = reinterpret_cast<std::uintptr_t>(&brivel_fiber_trampoline);
#endif
  sp_ = frame;
}

Fiber::~Fiber() {
  if (mapping_ != nullptr) munmap(mapping_, mapping_bytes_);
}

void Fiber::start(std::function<void()> body) {
  body_ = std::move(body);
  finished_ = false;
}

Fiber* Fiber::current() { return t_current; }

Fiber* Fiber::current_parkable() {
  Fiber* fiber = t_current;
  return fiber != nullptr && fiber->scheduler_ != nullptr ? fiber : nullptr;
}

bool Fiber::resume() {
  // Always comes back on this thread: the fiber switches back to return_sp_.
  Fiber* outer = t_current;
  t_current = this;
  void* fake_stack = nullptr;
  asan_start_switch(&fake_stack, stack_low_, kStackBytes);
  context_switch(&return_sp_, sp_);
  asan_finish_switch(fake_stack, nullptr, nullptr);
  t_current = outer;
  return finished_;
}

bool Fiber::arrive_parked() {
  std::atomic<int>* arrivals = parked_on_;
  parked_on_ = nullptr;
  return arrivals->fetch_add(1, std::memory_order_acq_rel) == 1;
}

void Fiber::park(std::atomic<int>* arrivals) {
  parked_on_ = arrivals;
  switch_out();
}

void Fiber::switch_out() {
  asan_start_switch(&asan_fake_stack_, return_stack_bottom_, return_stack_size_);
  context_switch(&sp_, return_sp_);
  // Possibly on another thread from here on.
  asan_finish_switch(asan_fake_stack_, &return_stack_bottom_, &return_stack_size_);
}

void Fiber::run_body() noexcept {
  asan_finish_switch(nullptr, &return_stack_bottom_, &return_stack_size_);
  for (;;) {
    body_();
    body_ = nullptr;
    finished_ = true;
    switch_out();
  }
}

}  // namespace brivel
