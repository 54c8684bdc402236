// The pool that runs lambdas: every task runs, at most one per CPU slot uses
// the CPU, and a waiting task parks (or, blocking its thread, lends its slot
// out) so that others run meanwhile.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "lambda_server/worker_pool.h"
#include "scheduler/blocking.h"
#include "scheduler/completion.h"
#include "scheduler/fiber.h"
#include "scheduler/io_loop.h"

namespace brivel {
namespace {

using namespace std::chrono_literals;

// Counts the tasks inside a region and remembers the most seen at once.
struct Occupancy {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void enter() {
    int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
  void leave() { --now; }
};

TEST(WorkerPool, RunsEveryTaskAndDrainsOnDestruction) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(2, 8);
    for (int i = 0; i < 2000; ++i) pool.post([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 2000);
}

TEST(WorkerPool, NoMoreTasksUseTheCpuThanThereAreSlots) {
  Occupancy cpu;
  {
    WorkerPool pool(2, 8);
    for (int i = 0; i < 40; ++i) {
      pool.post([&] {
        cpu.enter();
        std::this_thread::sleep_for(1ms);
        cpu.leave();
      });
    }
  }
  EXPECT_EQ(cpu.most.load(), 2);
}

TEST(WorkerPool, AWaitingTaskLendsItsSlotAndGetsItBack) {
  Occupancy cpu;
  std::promise<void> store_answer;
  std::shared_future<void> answered = store_answer.get_future().share();
  std::atomic<bool> waiter_timed_out{false};
  {
    WorkerPool pool(1, 4);
    // The only slot's task waits for something that a later task provides.
    pool.post([&] {
      cpu.enter();
      cpu.leave();
      {
        ScopedBlocking waiting;
        waiter_timed_out = answered.wait_for(10s) != std::future_status::ready;
      }
      cpu.enter();
      std::this_thread::sleep_for(2ms);
      cpu.leave();
    });
    pool.post([&] {
      cpu.enter();
      store_answer.set_value();
      std::this_thread::sleep_for(2ms);
      cpu.leave();
    });
    for (int i = 0; i < 10; ++i) {
      pool.post([&] {
        cpu.enter();
        std::this_thread::sleep_for(1ms);
        cpu.leave();
      });
    }
  }
  EXPECT_FALSE(waiter_timed_out.load());
  EXPECT_EQ(cpu.most.load(), 1);
}

TEST(WorkerPool, AParkedTaskLeavesItsThreadToOthers) {
  if (!Fiber::supported()) GTEST_SKIP() << "no fibers on this machine";
  // One thread: the first task can only get its answer from the second task
  // if waiting parks the task instead of blocking the thread.
  std::atomic<Completion*> waiting{nullptr};
  std::atomic<bool> notified{false};
  auto notify_once = [&] {
    Completion* c = nullptr;
    while ((c = waiting.load()) == nullptr) std::this_thread::yield();
    if (!notified.exchange(true)) c->notify();
  };
  std::atomic<bool> waiter_done{false};
  std::atomic<bool> answered_by_task{false};
  std::thread watchdog;
  {
    WorkerPool pool(1, 1);
    pool.post([&] {
      Completion done;
      waiting = &done;
      done.wait();
      waiter_done = true;
    });
    pool.post([&] {
      answered_by_task = !notified.load();
      notify_once();
    });
    watchdog = std::thread([&] {
      for (int i = 0; i < 1000 && !waiter_done; ++i) std::this_thread::sleep_for(10ms);
      notify_once();  // a broken pool would hang without this
    });
  }
  watchdog.join();
  EXPECT_TRUE(waiter_done.load());
  EXPECT_TRUE(answered_by_task.load());
}

TEST(WorkerPool, DrainsParkedTasksAndBoundsTheTasksUnderWay) {
  if (!Fiber::supported()) GTEST_SKIP() << "no fibers on this machine";
  std::mutex mutex;
  std::vector<Completion*> parked;
  Occupancy under_way;
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  // Answers every parked task now and then, from outside the pool.
  std::thread answerer([&] {
    while (!stop) {
      std::this_thread::sleep_for(2ms);
      std::lock_guard<std::mutex> lock(mutex);
      for (Completion* c : parked) c->notify();
      parked.clear();
    }
  });
  {
    WorkerPool pool(1, 2);
    for (int i = 0; i < 600; ++i) {
      pool.post([&] {
        under_way.enter();
        Completion answer;
        {
          std::lock_guard<std::mutex> lock(mutex);
          parked.push_back(&answer);
        }
        answer.wait();
        under_way.leave();
        ++done;
      });
    }
  }
  stop = true;
  answerer.join();
  EXPECT_EQ(done.load(), 600);
  EXPECT_GT(under_way.most.load(), 16);   // many waits overlap on one slot
  EXPECT_LE(under_way.most.load(), 256);  // but only so many Lua states live
}

}  // namespace
}  // namespace brivel

namespace brivel {
namespace {

TEST(WorkerPool, TryPostRefusesPastTheQueueBound) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  {
    // One slot and one thread, held by a task that waits without lending
    // the slot out: everything posted next waits in the queue.
    WorkerPool pool(1, 1, 2);
    std::promise<void> started;
    pool.post([&] {
      started.set_value();
      released.wait();
    });
    started.get_future().wait();
    EXPECT_TRUE(pool.try_post([&] { ++ran; }));
    EXPECT_TRUE(pool.try_post([&] { ++ran; }));
    EXPECT_FALSE(pool.try_post([&] { ++ran; }));
    release.set_value();
  }
  EXPECT_EQ(ran.load(), 2);
}

TEST(WorkerPool, SleepingAndWaitingTasksHoldNoSlot) {
  if (!Fiber::supported()) GTEST_SKIP() << "no fibers on this machine";
  // One slot: a task that sleeps and one that waits for a descriptor park,
  // so a third task runs to its end before either wait is over.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<int> order{0};
  std::atomic<int> sleeper_done{0}, reader_done{0}, quick_done{0};
  {
    WorkerPool pool(1, 1);
    pool.post([&] {
      io::sleep_until(io::Clock::now() + 200ms);
      sleeper_done = ++order;
    });
    pool.post([&] {
      EXPECT_EQ(io::wait_fd(fds[0], EPOLLIN, io::Clock::now() + 5s), 0);
      reader_done = ++order;
    });
    pool.post([&] {
      quick_done = ++order;
      ASSERT_EQ(::write(fds[1], "x", 1), 1);
    });
  }
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(quick_done.load(), 1);
  EXPECT_EQ(reader_done.load(), 2);
  EXPECT_EQ(sleeper_done.load(), 3);
}

TEST(IoLoop, WaitsEndAtTheirDeadlineOnAndOffFibers) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Off a fiber: the blocking form.
  EXPECT_EQ(io::wait_fd(fds[0], EPOLLIN, io::Clock::now() + 20ms), ETIMEDOUT);
  if (Fiber::supported()) {
    std::atomic<int> outcome{-1};
    {
      WorkerPool pool(1, 1);
      pool.post([&] { outcome = io::wait_fd(fds[0], EPOLLIN, io::Clock::now() + 20ms); });
    }
    EXPECT_EQ(outcome.load(), ETIMEDOUT);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace brivel
