#pragma once
// A wait for one result that another thread delivers (a store answer, say).
// On a worker pool's fiber the wait parks the fiber, so the thread runs other
// tasks meanwhile; anywhere else it blocks the thread, marked with
// ScopedBlocking so that a pool can lend the thread's core out.
//
//   Completion done;                      // on the thread that will wait
//   start_async([&] { ...store the result...; done.notify(); });
//   done.wait();                          // the result is visible now
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace brivel {

class Fiber;

class Completion {
 public:
  // Must be made by the code that will wait (it notes the running fiber).
  Completion();
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Called exactly once, after the result has been stored. Touches nothing
  // of the Completion afterwards: the waiter may destroy it at once.
  void notify();
  // Called exactly once by the waiting code; returns after notify().
  void wait();

 private:
  Fiber* fiber_;                  // nullptr: wait on the condition variable
  std::atomic<int> arrivals_{0};  // fiber waits: notify() and the switch-out
  std::mutex mutex_;
  std::condition_variable notified_;
  bool done_ = false;
};

}  // namespace brivel
