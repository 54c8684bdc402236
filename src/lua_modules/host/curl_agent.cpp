#include "lua_modules/host/curl_agent.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "scheduler/blocking.h"
#include "scheduler/completion.h"
#include "scheduler/fiber.h"

namespace brivel::lua_modules {

namespace {

using Clock = std::chrono::steady_clock;

// How often transfers that wait without traffic are asked whether their call
// still wants them: curl only asks a transfer it acts on, and a silent peer
// gives it nothing to act on.
constexpr auto kStopCheckPeriod = std::chrono::seconds(1);

// One transfer handed to the agent. Lives on the parked fiber's stack.
struct Transfer {
  CURL* easy;
  const std::function<bool()>* stopped;
  Completion done;
  CURLcode result = CURLE_OK;
};

// The multi handle and its thread. Made on first use and never destroyed,
// so that a transfer during the process's exit finds it alive.
//
// curl is driven through its socket interface: it tells us which sockets to
// watch and when its next timeout is due, and each readiness event runs only
// the transfer it belongs to. (curl_multi_perform would walk every transfer
// on every wake-up: quadratic work with hundreds of waiting lambdas.)
class Agent {
 public:
  Agent() : multi_(curl_multi_init()) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!multi_ || epoll_ < 0 || wake_ < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Agent::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Agent::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    usable_ = true;
    std::thread([this] { run(); }).detach();
  }

  bool usable() const { return usable_; }

  CURLcode perform(CURL* easy, const std::function<bool()>* stopped) {
    Transfer transfer{easy, stopped, {}};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      arriving_.push_back(&transfer);
    }
    std::uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;  // a full counter still wakes the loop
    transfer.done.wait();
    return transfer.result;
  }

 private:
  // curl: start, change or stop watching `s`.
  static int on_socket(CURL*, curl_socket_t s, int what, void* agent, void* watched) {
    auto* self = static_cast<Agent*>(agent);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(self->epoll_, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = s;
    if (watched == nullptr) {
      // EEXIST: a descriptor number curl closed and has opened again.
      if (epoll_ctl(self->epoll_, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST) {
        epoll_ctl(self->epoll_, EPOLL_CTL_MOD, s, &ev);
      }
      curl_multi_assign(self->multi_, s, self);  // any non-null mark
    } else {
      epoll_ctl(self->epoll_, EPOLL_CTL_MOD, s, &ev);
    }
    return 0;
  }

  // curl: its next timeout is due in `ms` (-1: none).
  static int on_timer(CURLM*, long ms, void* agent) {
    auto* self = static_cast<Agent*>(agent);
    if (ms < 0) {
      self->timer_.reset();
    } else {
      self->timer_ = Clock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }

  void add_arrivals() {
    std::uint64_t count;
    ssize_t r = ::read(wake_, &count, sizeof count);
    (void)r;
    std::vector<Transfer*> arrivals;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      arrivals.swap(arriving_);
    }
    for (Transfer* t : arrivals) {
      curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
      if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        finish(t, CURLE_FAILED_INIT);
      } else {
        active_.insert(t);
      }
    }
  }

  void finish(Transfer* t, CURLcode result) {
    active_.erase(t);
    t->result = result;
    t->done.notify();  // the transfer may be gone from here on
  }

  void finish_done_transfers() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode result = msg->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      curl_multi_remove_handle(multi_, easy);
      finish(t, result);
    }
  }

  // Ends the transfers whose calls no longer want them, as their progress
  // callback would have.
  void end_stopped_transfers() {
    std::vector<Transfer*> stopped;
    for (Transfer* t : active_) {
      if (t->stopped != nullptr && *t->stopped && (*t->stopped)()) stopped.push_back(t);
    }
    for (Transfer* t : stopped) {
      curl_multi_remove_handle(multi_, t->easy);
      finish(t, CURLE_ABORTED_BY_CALLBACK);
    }
  }

  // Milliseconds until curl's timeout or the next stop check, whichever is
  // first; -1 for neither.
  int next_wait(Clock::time_point next_check) const {
    std::optional<Clock::time_point> due = timer_;
    if (!active_.empty()) due = due ? std::min(*due, next_check) : next_check;
    if (!due) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX / 2));
  }

  void run() {
    std::vector<epoll_event> events(256);
    Clock::time_point next_check = Clock::now() + kStopCheckPeriod;
    for (;;) {
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), next_wait(next_check));
      int running = 0;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wake_) {
          add_arrivals();
          continue;
        }
        std::uint32_t e = events[i].events;
        int flags = ((e & EPOLLIN) ? CURL_CSELECT_IN : 0) | ((e & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                    ((e & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
        curl_multi_socket_action(multi_, fd, flags, &running);
      }
      Clock::time_point now = Clock::now();
      if (timer_ && *timer_ <= now) {
        timer_.reset();
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      finish_done_transfers();
      if (now >= next_check) {
        end_stopped_transfers();
        next_check = now + kStopCheckPeriod;
      }
    }
  }

  CURLM* multi_;
  int epoll_ = -1;
  int wake_ = -1;
  bool usable_ = false;
  std::mutex mutex_;
  std::vector<Transfer*> arriving_;  // under mutex_
  // Only the agent's thread uses these.
  std::unordered_set<Transfer*> active_;
  std::optional<Clock::time_point> timer_;
};

Agent& agent() {
  static Agent* instance = new Agent();
  return *instance;
}

}  // namespace

CURLcode perform_transfer(CURL* easy, const std::function<bool()>* stopped) {
  if (Fiber::current_parkable() == nullptr || !agent().usable()) {
    ScopedBlocking waiting;
    return curl_easy_perform(easy);
  }
  return agent().perform(easy, stopped);
}

}  // namespace brivel::lua_modules
