#pragma once
// Waits for descriptors and timers without holding a core. A fiber of the
// worker pool that waits for a socket, a sleep or a blocking library call
// parks (scheduler/completion.h): its thread and CPU slot go on with other calls,
// and it is resumed on a pool thread once its wait is over. One thread of
// ours watches every descriptor and timer with epoll; blocking library calls
// that have no descriptor (name resolution) run on a few helper threads.
//
// Off a fiber (tests, tools) every wait simply blocks the calling thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace brivel::io {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` (EPOLLIN, EPOLLOUT; errors and
// hang-ups always count as ready) or `deadline` passes. 0 when ready,
// ETIMEDOUT at the deadline, else an errno value. A descriptor that epoll
// cannot watch (a regular file) is ready at once.
int wait_fd(int fd, std::uint32_t events, std::optional<Clock::time_point> deadline);

// Waits until `deadline`.
void sleep_until(Clock::time_point deadline);

// errno, read through a call the compiler cannot see into. A fiber may go on
// on another thread after a wait, and errno's address, which the compiler
// may keep from before the wait, would then be the old thread's: code that
// waits reads errno only through this.
int last_errno();

// Runs `work` on a helper thread and waits for it to end. For library calls
// that block without a descriptor to wait on (getaddrinfo). `work` must not
// touch Lua.
void run_blocking(const std::function<void()>& work);

}  // namespace brivel::io
