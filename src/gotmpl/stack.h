#pragma once
// Deep templates recurse deeply in the parser and the executor. Rather than
// bound the recursion by the caller's stack, recursion points check how much
// stack is left and continue on a fresh, large stack (a helper thread the
// caller waits for) when it runs low. No frame ever overflows a stack.
#include <cstddef>

namespace brivel::gotmpl::detail {

// Each fresh stack segment; reserved lazily by the kernel, so only the pages
// actually used cost memory.
inline constexpr std::size_t kStackSegmentBytes = std::size_t{256} << 20;
// Stack kept free below the point where we switch: enough for the deepest
// non-recursive call chain (a function call, printf, a value's printing).
inline constexpr std::size_t kStackMarginBytes = std::size_t{512} << 10;

// True when the current thread has less than the margin of stack left.
bool stack_is_low();

// Runs fn(arg) on a new thread with a kStackSegmentBytes stack and waits for
// it. Returns false when no thread could be started.
bool run_on_new_stack(void (*fn)(void*), void* arg);

template <typename F>
bool run_on_new_stack(F& f) {
  return run_on_new_stack([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

}  // namespace brivel::gotmpl::detail
