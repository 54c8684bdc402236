#include "scheduler/io_loop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "scheduler/blocking.h"
#include "scheduler/completion.h"
#include "scheduler/fiber.h"

namespace brivel::io {

namespace {

// One parked wait. Lives on the waiting fiber's stack until it is notified.
struct Waiter {
  int fd = -1;  // -1: a timer only
  Completion* done = nullptr;
  int result = 0;
  std::multimap<Clock::time_point, Waiter*>::iterator timer;
  bool has_timer = false;
};

// The epoll thread. Made on first use and never destroyed, so that a wait
// during the process's exit finds it alive.
class Loop {
 public:
  Loop() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake-up descriptor
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    std::thread([this] { run(); }).detach();
  }

  bool usable() const { return epoll_ >= 0 && wake_ >= 0; }

  // Registers the waiter; false when the descriptor cannot be watched
  // (with `result` set: 0 for an always-ready file, else the errno).
  bool add(Waiter& w, std::uint32_t events, std::optional<Clock::time_point> deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (w.fd >= 0) {
      epoll_event ev{};
      ev.events = events | EPOLLONESHOT;
      ev.data.ptr = &w;
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, w.fd, &ev) != 0) {
        w.result = errno == EPERM ? 0 : errno;
        return false;
      }
    }
    if (deadline) {
      bool earliest = timers_.empty() || *deadline < timers_.begin()->first;
      w.timer = timers_.emplace(*deadline, &w);
      w.has_timer = true;
      if (earliest) wake();
    }
    return true;
  }

 private:
  void wake() {
    std::uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;  // a full counter still wakes the loop
  }

  // Milliseconds to the earliest timer, -1 for none. mutex_ held.
  int next_timeout() const {
    if (timers_.empty()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX / 2));
  }

  // Ends a wait (mutex_ held); the caller notifies after unlocking.
  void finish(Waiter* w, int result, std::vector<Waiter*>& done) {
    if (w->fd >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, w->fd, nullptr);
    if (w->has_timer) timers_.erase(w->timer);
    w->has_timer = false;
    w->result = result;
    done.push_back(w);
  }

  void run() {
    std::vector<epoll_event> events(256);
    std::vector<Waiter*> done;
    for (;;) {
      int timeout;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        timeout = next_timeout();
      }
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      std::unique_lock<std::mutex> lock(mutex_);
      for (int i = 0; i < n; ++i) {
        auto* w = static_cast<Waiter*>(events[i].data.ptr);
        if (w == nullptr) {
          std::uint64_t count;
          ssize_t r = ::read(wake_, &count, sizeof count);
          (void)r;
          continue;
        }
        finish(w, 0, done);
      }
      Clock::time_point now = Clock::now();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        finish(timers_.begin()->second, ETIMEDOUT, done);
      }
      lock.unlock();
      // The waiter may be gone once notified: read nothing of it afterwards.
      for (Waiter* w : done) w->done->notify();
      done.clear();
    }
  }

  int epoll_ = -1;
  int wake_ = -1;
  std::mutex mutex_;
  std::multimap<Clock::time_point, Waiter*> timers_;
};

Loop& loop() {
  static Loop* instance = new Loop();
  return *instance;
}

// The blocking form, for threads that are not fibers.
int poll_fd(int fd, std::uint32_t events, std::optional<Clock::time_point> deadline) {
  short wanted = static_cast<short>(((events & EPOLLIN) ? POLLIN : 0) | ((events & EPOLLOUT) ? POLLOUT : 0));
  ScopedBlocking waiting;
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX / 2));
    }
    pollfd pfd{fd, wanted, 0};
    int n = ::poll(&pfd, 1, timeout);
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
    if (n == 0 && deadline && Clock::now() >= *deadline) return ETIMEDOUT;
  }
}

// Helper threads for run_blocking: started as needed, up to a few.
class BlockingPool {
 public:
  void run(const std::function<void()>& work, Completion& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.push_back({&work, &done});
    if (idle_ == 0 && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { serve(); }).detach();
    } else {
      ready_.notify_one();
    }
  }

 private:
  struct Job {
    const std::function<void()>* work;
    Completion* done;
  };
  static constexpr int kMaxThreads = 8;

  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
      Job job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*job.work)();
      job.done->notify();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  int threads_ = 0;
  int idle_ = 0;
};

BlockingPool& blocking_pool() {
  static BlockingPool* instance = new BlockingPool();
  return *instance;
}

}  // namespace

[[gnu::noipa]] int last_errno() { return errno; }

int wait_fd(int fd, std::uint32_t events, std::optional<Clock::time_point> deadline) {
  if (Fiber::current_parkable() == nullptr || !loop().usable()) {
    return poll_fd(fd, events, deadline);
  }
  Completion done;
  Waiter w;
  w.fd = fd;
  w.done = &done;
  if (!loop().add(w, events, deadline)) return w.result;
  done.wait();
  return w.result;
}

void sleep_until(Clock::time_point deadline) {
  if (Fiber::current_parkable() == nullptr || !loop().usable()) {
    ScopedBlocking waiting;
    std::this_thread::sleep_until(deadline);
    return;
  }
  Completion done;
  Waiter w;
  w.done = &done;
  loop().add(w, 0, deadline);
  done.wait();
}

void run_blocking(const std::function<void()>& work) {
  if (Fiber::current_parkable() == nullptr) {
    ScopedBlocking waiting;
    work();
    return;
  }
  Completion done;
  blocking_pool().run(work, done);
  done.wait();
}

}  // namespace brivel::io
