#pragma once
// Lets code that is about to wait (for the store, say) tell the thread pool
// running it, so that the pool can let another task use the CPU meanwhile.
// Threads outside such a pool have no hooks and nothing happens.
namespace brivel {

class BlockingHooks {
 public:
  virtual ~BlockingHooks() = default;
  virtual void enter_blocking() = 0;
  virtual void leave_blocking() = 0;
};

// Installs the hooks of the current thread (nullptr removes them).
void set_thread_blocking_hooks(BlockingHooks* hooks);

// Marks a region in which the current thread waits without using the CPU.
class ScopedBlocking {
 public:
  ScopedBlocking();
  ~ScopedBlocking();
  ScopedBlocking(const ScopedBlocking&) = delete;
  ScopedBlocking& operator=(const ScopedBlocking&) = delete;

 private:
  BlockingHooks* hooks_;
};

}  // namespace brivel
