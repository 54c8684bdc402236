#include "lua_modules/host/curl_agent.h"

#include <mutex>
#include <thread>
#include <vector>

#include "util/blocking.h"
#include "util/completion.h"
#include "util/fiber.h"

namespace brivel::lua_modules {

namespace {

// One transfer handed to the agent. Lives on the parked fiber's stack.
struct Transfer {
  CURL* easy;
  Completion done;
  CURLcode result = CURLE_OK;
};

// The multi handle and its thread. Made on first use and never destroyed,
// so that a transfer during the process's exit finds it alive.
class Agent {
 public:
  Agent() : multi_(curl_multi_init()) {
    if (multi_ != nullptr) std::thread([this] { run(); }).detach();
  }

  bool usable() const { return multi_ != nullptr; }

  CURLcode perform(CURL* easy) {
    Transfer transfer{easy, {}};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      arriving_.push_back(&transfer);
    }
    curl_multi_wakeup(multi_);
    transfer.done.wait();
    return transfer.result;
  }

 private:
  void add_arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Transfer* t : arriving_) {
      curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
      if (CURLMcode rc = curl_multi_add_handle(multi_, t->easy); rc != CURLM_OK) {
        t->result = CURLE_FAILED_INIT;
        t->done.notify();
      }
    }
    arriving_.clear();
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
      t->result = result;
      t->done.notify();  // the transfer may be gone from here on
    }
  }

  void run() {
    for (;;) {
      add_arrivals();
      int running = 0;
      curl_multi_perform(multi_, &running);
      finish_done_transfers();
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<Transfer*> arriving_;
};

Agent& agent() {
  static Agent* instance = new Agent();
  return *instance;
}

}  // namespace

CURLcode perform_transfer(CURL* easy) {
  if (Fiber::current_parkable() == nullptr || !agent().usable()) {
    ScopedBlocking waiting;
    return curl_easy_perform(easy);
  }
  return agent().perform(easy);
}

}  // namespace brivel::lua_modules
