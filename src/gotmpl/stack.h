#pragma once
// Deep templates recurse deeply in the parser and the executor. Rather than
// bound the recursion by the caller's stack, recursion points check how much
// stack is left and continue on a fresh, large stack (a helper thread the
// caller waits for) when it runs low. No frame ever overflows a stack.
#include <cstddef>

namespace brivel::gotmpl::detail {

#if defined(__SANITIZE_ADDRESS__)
#define BRIVEL_GOTMPL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIVEL_GOTMPL_ASAN 1
#endif
#endif

// Each fresh stack segment; reserved lazily by the kernel, so only the pages
// actually used cost memory. AddressSanitizer cannot clean up after an
// exception (a parse failure) that unwinds more than 64 MiB of one stack, and
// its frames are several times larger: there, segments are smaller and
// correspondingly more of them are allowed (kSegmentScale).
#ifdef BRIVEL_GOTMPL_ASAN
inline constexpr std::size_t kStackSegmentBytes = std::size_t{32} << 20;
#else
inline constexpr std::size_t kStackSegmentBytes = std::size_t{256} << 20;
#endif
inline constexpr int kSegmentScale = static_cast<int>((std::size_t{256} << 20) / kStackSegmentBytes);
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

// Calls f() on this stack, or on a fresh one when this one runs low: for
// recursions of bounded depth (nested data, nested parentheses) that may
// start with little stack left. False when a fresh stack was needed and none
// could be started; f was not called then.
template <typename F>
bool call_with_stack(F& f) {
  if (!stack_is_low()) {
    f();
    return true;
  }
  return run_on_new_stack(f);
}

}  // namespace brivel::gotmpl::detail
