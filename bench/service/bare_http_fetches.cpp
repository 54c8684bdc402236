// The CPU that HTTP fetches cost libcurl on their own, with nothing around
// them: COUNT GETs of URL, AT_ONCE at a time, with the options the service's
// HTTP client sets (a fresh connection per fetch, closed after it), driven
// the way the service drives curl (its socket interface on an epoll loop,
// one thread). The floor under what a lambda's fetch can cost the service.
//   bare_http_fetches URL COUNT AT_ONCE
// Prints the process's CPU time per fetch in microseconds.
#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Runs a fixed number of HTTP GETs through libcurl's multi interface and prints the average CPU
// time of one. curl reports the sockets it wants watched through on_socket and its next deadline
// through on_timer, and both record this in the shared Loop. main waits on epoll, hands readiness
// and expired deadlines back to curl, and lets reap collect finished transfers so that start_fetch
// can begin more. The callbacks run inside curl calls made by main on the same thread, so Loop
// needs no lock, but it must outlive the multi handle that points to it.
struct Loop {
  int epoll = -1;
  CURLM* multi = nullptr;
  std::optional<Clock::time_point> timer;  // curl's next timeout
};

int on_socket(CURL*, curl_socket_t s, int what, void* data, void*) {
  auto* loop = static_cast<Loop*>(data);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop->epoll, EPOLL_CTL_DEL, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  // CURL_POLL_INOUT has both bits set, so testing them separately covers reading, writing and both
  // at once.
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  ev.data.fd = s;
  // Changing a socket that epoll does not know yet fails, and it is then added. This way no list
  // of registered sockets is needed.
  if (epoll_ctl(loop->epoll, EPOLL_CTL_MOD, s, &ev) != 0) epoll_ctl(loop->epoll, EPOLL_CTL_ADD, s, &ev);
  return 0;
}

// A negative ms means curl wants no timer; any other value replaces the earlier deadline. With 0
// the deadline is already due, and main acts on it in its loop, because curl must not be called
// back into from here.
int on_timer(CURLM*, long ms, void* data) {
  auto& timer = static_cast<Loop*>(data)->timer;
  if (ms < 0) {
    timer.reset();
  } else {
    timer = Clock::now() + std::chrono::milliseconds(ms);
  }
  return 0;
}

// curl treats a return value other than the number of bytes it passed as a write error and ends
// the transfer.
std::size_t append(char* bytes, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(bytes, size * count);
  return size * count;
}

// Adds user and system time over the whole process. For example, 1 s and 250000 us of user time
// with 500000 us of system time give 1.75.
double cpu_seconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

void start_fetch(Loop& loop, const char* url) {
  CURL* easy = curl_easy_init();
  // The body must live as long as the transfer, so it is on the heap. The handle carries it twice:
  // as the target for append, and as the private pointer from which reap gets it back to delete
  // it.
  auto* body = new std::string();
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  // Bounds each fetch to 60 seconds, so a server that never answers becomes a failure and does not
  // keep main looping forever.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, body);
  // Adding a handle makes curl ask for a very short timeout through on_timer; the transfer gets
  // going when main acts on that timeout.
  curl_multi_add_handle(loop.multi, easy);
}

// Removes finished fetches; returns how many finished, and counts failures.
int reap(Loop& loop, int* failed) {
  int finished = 0, left = 0;
  while (CURLMsg* msg = curl_multi_info_read(loop.multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // A failed fetch still counts as finished, or main would never reach its total. An HTTP error
    // status such as 404 is not a failure here, since the transfer itself succeeded.
    if (msg->data.result != CURLE_OK) ++*failed;
    std::string* body = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &body);
    curl_multi_remove_handle(loop.multi, msg->easy_handle);
    curl_easy_cleanup(msg->easy_handle);
    delete body;
    ++finished;
  }
  return finished;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL COUNT AT_ONCE\n", argv[0]);
    return 2;
  }
  const char* url = argv[1];
  const int count = std::atoi(argv[2]);
  const int at_once = std::atoi(argv[3]);
  // atoi gives 0 for text that is not a number, so such arguments end here as well.
  if (count <= 0 || at_once <= 0) return 2;

  curl_global_init(CURL_GLOBAL_DEFAULT);
  Loop loop;
  loop.epoll = epoll_create1(EPOLL_CLOEXEC);
  loop.multi = curl_multi_init();
  curl_multi_setopt(loop.multi, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(loop.multi, CURLMOPT_SOCKETDATA, &loop);
  curl_multi_setopt(loop.multi, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(loop.multi, CURLMOPT_TIMERDATA, &loop);

  const double started_cpu = cpu_seconds();
  int started = 0, finished = 0, failed = 0, running = 0;
  epoll_event events[256];
  while (finished < count) {
    // Tops up the fetches in flight. With COUNT 10 and AT_ONCE 8, eight start at first, and once
    // two or more have finished the last two follow.
    while (started < count && started - finished < at_once) {
      start_fetch(loop, url);
      ++started;
    }
    int wait_ms = 1000;
    if (loop.timer) {
      // Rounded up so that 0.4 ms left waits 1 ms; rounding down would give 0 and spin until the
      // deadline. The clamp turns a past deadline into 0 and caps long waits at a second.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*loop.timer - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 1000));
    }
    int n = epoll_wait(loop.epoll, events, 256, wait_ms);
    for (int i = 0; i < n; ++i) {
      std::uint32_t e = events[i].events;
      int flags = ((e & EPOLLIN) ? CURL_CSELECT_IN : 0) | ((e & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                  ((e & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
      curl_multi_socket_action(loop.multi, events[i].data.fd, flags, &running);
    }
    if (loop.timer && *loop.timer <= Clock::now()) {
      // Cleared before the call, because curl may set a new deadline through on_timer during it,
      // and clearing afterwards would lose that one.
      loop.timer.reset();
      curl_multi_socket_action(loop.multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    finished += reap(loop, &failed);
  }
  const double used = cpu_seconds() - started_cpu;
  // Seconds to microseconds per fetch: 0.5 s over 1000 fetches prints 500. Failed fetches are part
  // of the average.
  std::printf("%.0f\n", used / count * 1e6);
  if (failed > 0) std::fprintf(stderr, "%d of %d fetches failed\n", failed, count);
  curl_multi_cleanup(loop.multi);
  close(loop.epoll);
  curl_global_cleanup();
  return failed > 0 ? 1 : 0;
}
