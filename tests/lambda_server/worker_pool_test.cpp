// The pool that runs lambdas: every task runs, at most one per CPU slot uses
// the CPU, and a task waiting for the store lends its slot out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "lambda_server/worker_pool.h"
#include "util/blocking.h"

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

}  // namespace
}  // namespace brivel
