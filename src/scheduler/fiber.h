#pragma once
// Stackful coroutines for the worker pool. A task that has to wait for the
// store parks its fiber, and the thread goes on with other work at once; a
// thread that slept in the kernel instead would cost two context switches
// and a hand-over of its core per wait.
//
// A parked fiber may be resumed by another thread than the one it ran on.
// A function that waits (scheduler/completion.h), directly or through its
// callees, must therefore not use thread state both before and after the
// wait: the compiler may keep a thread_local's address, errno's location or
// pthread_self() in a register across the call. Read thread state in a
// function that does not wait (and is defined in another file).
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace brivel {

class Fiber;

// Whoever resumes fibers: told when a parked fiber may run again.
class FiberScheduler {
 public:
  virtual ~FiberScheduler() = default;
  // Called once per park, from any thread, when the fiber may be resumed.
  virtual void make_ready(Fiber* fiber) = 0;
};

class Fiber {
 public:
  // False on machines without our context switch; nothing else here may be
  // used then.
  static bool supported();

  // Maps a stack of kStackBytes (touched pages only cost memory) below a
  // guard page. Throws std::bad_alloc when the stack cannot be mapped.
  explicit Fiber(FiberScheduler* scheduler);
  // Only for a fiber that is not running and not parked.
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // The same size as a thread's default stack, so code behaves alike on both.
  static constexpr std::size_t kStackBytes = std::size_t{8} << 20;

  // Gives an idle (new or finished) fiber the body its next resume() runs.
  void start(std::function<void()> body);

  // Runs the fiber on the calling thread until its body has finished (true)
  // or it has parked (false). After false, call arrive_parked().
  bool resume();

  // After resume() returned false: counts the fiber's switch-out as one of
  // the two arrivals of its park; true when the completion came first, so
  // that the fiber may be resumed at once.
  bool arrive_parked();

  // From the fiber itself: leaves it until both the completion and the
  // switch-out have arrived at `arrivals` (which starts at 0), and the
  // scheduler has resumed it.
  void park(std::atomic<int>* arrivals);

  FiberScheduler* scheduler() const { return scheduler_; }

  // Something that lives as long as the fiber, for the tasks it runs one
  // after another to reuse (a prepared Lua state). Deleted with the fiber.
  class Local {
   public:
    virtual ~Local() = default;
  };
  Local* local() const { return local_.get(); }
  void set_local(std::unique_ptr<Local> local) { local_ = std::move(local); }
  // What the task running on the fiber tells its log lines by (the logger's
  // call labels); it goes with the fiber across threads. Null when none.
  const void* log_labels() const { return log_labels_; }
  void set_log_labels(const void* labels) { log_labels_ = labels; }
  // The lowest address of the usable stack.
  const char* stack_low() const { return stack_low_; }

  // The fiber the calling thread runs, or nullptr.
  static Fiber* current();
  // That fiber when a scheduler resumes it, so that a wait may park it;
  // nullptr otherwise (the wait then blocks the thread).
  static Fiber* current_parkable();

  void run_body() noexcept;  // the fiber's main loop; entered by the trampoline

 private:
  void switch_out();

  FiberScheduler* scheduler_;
  char* mapping_ = nullptr;
  std::size_t mapping_bytes_ = 0;
  char* stack_low_ = nullptr;
  void* sp_ = nullptr;         // the fiber's saved stack pointer
  void* return_sp_ = nullptr;  // the resuming thread's saved stack pointer
  std::function<void()> body_;
  std::unique_ptr<Local> local_;
  const void* log_labels_ = nullptr;
  bool finished_ = false;
  std::atomic<int>* parked_on_ = nullptr;
  // AddressSanitizer's view of the stacks we switch between.
  void* asan_fake_stack_ = nullptr;
  const void* return_stack_bottom_ = nullptr;
  std::size_t return_stack_size_ = 0;
};

}  // namespace brivel
