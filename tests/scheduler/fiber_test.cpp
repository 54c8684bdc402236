// Fibers and the waits that park them: a parked fiber may come back on
// another thread, a wait whose answer is already in does not park, and a
// wait off any fiber blocks its thread instead.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "scheduler/completion.h"
#include "scheduler/fiber.h"
#include "scheduler/stack.h"

namespace brivel {
namespace {

using namespace std::chrono_literals;

// The kernel's id of the calling thread. Not std::this_thread::get_id():
// pthread_self() is a const function, so the compiler may keep its value
// across a park, which is exactly what code on fibers must not rely on.
long thread_id() { return syscall(SYS_gettid); }

// Collects fibers that may run again; the test decides who resumes them.
class ReadyList final : public FiberScheduler {
 public:
  void make_ready(Fiber* fiber) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(fiber);
    changed_.notify_all();
  }
  Fiber* next() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !ready_.empty(); });
    Fiber* fiber = ready_.front();
    ready_.pop_front();
    return fiber;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Fiber*> ready_;
};

TEST(Fiber, ParkedFiberComesBackOnAnotherThreadWithTheAnswer) {
  if (!Fiber::supported()) GTEST_SKIP() << "no fibers on this machine";
  ReadyList scheduler;
  Fiber fiber(&scheduler);
  int answer = 0;
  long before = 0, after = 0;
  bool on_own_stack = false;
  std::thread notifier;
  fiber.start([&] {
    before = thread_id();
    on_own_stack = Fiber::current() == &fiber && current_stack_low() == fiber.stack_low();
    Completion done;
    notifier = std::thread([&] {
      std::this_thread::sleep_for(5ms);
      answer = 42;
      done.notify();
    });
    done.wait();
    after = thread_id();
    answer += 1;
  });

  ASSERT_FALSE(fiber.resume());  // parked
  EXPECT_EQ(Fiber::current(), nullptr);
  if (fiber.arrive_parked()) scheduler.make_ready(&fiber);
  Fiber* ready = scheduler.next();
  ASSERT_EQ(ready, &fiber);
  bool finished = false;
  std::thread([&] { finished = ready->resume(); }).join();
  notifier.join();

  EXPECT_TRUE(finished);
  EXPECT_TRUE(on_own_stack);
  EXPECT_EQ(answer, 43);
  EXPECT_EQ(before, thread_id());
  EXPECT_NE(after, before);
}

TEST(Fiber, AnAnswerThatIsAlreadyInDoesNotParkAndFibersRunAgain) {
  if (!Fiber::supported()) GTEST_SKIP() << "no fibers on this machine";
  ReadyList scheduler;
  Fiber fiber(&scheduler);
  int runs = 0;
  for (int i = 0; i < 3; ++i) {
    fiber.start([&] {
      Completion done;
      done.notify();
      done.wait();
      ++runs;
    });
    EXPECT_TRUE(fiber.resume());
  }
  EXPECT_EQ(runs, 3);
}

TEST(Completion, OffAnyFiberTheWaitBlocksTheThread) {
  Completion done;
  int answer = 0;
  std::thread notifier([&] {
    std::this_thread::sleep_for(5ms);
    answer = 7;
    done.notify();
  });
  done.wait();
  EXPECT_EQ(answer, 7);
  notifier.join();
  EXPECT_NE(current_stack_low(), nullptr);
}

}  // namespace
}  // namespace brivel
