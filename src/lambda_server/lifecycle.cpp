/*
 * Blocks the termination signals and waits for the first of them on a detached thread, and
 * separately sends one datagram to a service manager's Unix socket. Both signal functions build
 * the same set, since sigwait needs its signals already blocked.
 */
#include "lambda_server/lifecycle.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace brivel::lifecycle {

namespace {

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void block_termination_signals() {
  sigset_t set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watch_termination_signals(std::function<void(int signal)> on_signal) {
  std::thread([on_signal = std::move(on_signal)] {
    sigset_t set = termination_signals();
    int signal = 0;
    // sigwait returns an error number on failure and leaves no usable signal, so the wait is
    // repeated until it gives 0.
    while (sigwait(&set, &signal) != 0) {
    }
    on_signal(signal);
  }).detach();
}

void notify_service_manager(const std::string& socket, std::string_view state) {
  if (socket.empty()) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t length = socket.size();
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socket.data(), length);
  // "@name" is a socket in the abstract namespace.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The size covers just the name's own bytes: an abstract name is compared over its full length,
  // so trailing zeros would address another socket.
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  (void)!::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                  size);
  ::close(fd);
}

}  // namespace brivel::lifecycle
