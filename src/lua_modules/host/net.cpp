/*
 * Runs socket calls on non-blocking descriptors: connecting, sending and receiving try the system
 * call first and wait only when the kernel cannot finish at once. Those waits go through
 * wait_ready, which turns the call's CallTimer into a deadline for the I/O loop. One timer is
 * passed through all the waits of a call, so its total limit covers them together. Name lookup
 * takes no timer and reports a Status instead of an outcome number.
 */
#include "lua_modules/host/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>

#include "scheduler/io_loop.h"

namespace brivel::lua_modules::net {

namespace {

// Measured on the monotonic clock, so setting the system time neither shortens nor stretches a
// timeout.
double monotonic_time() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool peer_gone(int err) { return err == ECONNRESET || err == EPIPE || err == ECONNABORTED; }

}  // namespace

double wall_time() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

CallTimer::CallTimer(TimeoutSettings settings) : settings_(settings), start_(monotonic_time()) {}

double CallTimer::next_wait() const {
  if (settings_.total < 0) return settings_.block;
  // Clamped at zero because a negative result would mean no limit. With block 5 and total 8, a
  // wait starting 6 seconds into the call gets min(5, 2) = 2 seconds.
  double left = std::max(0.0, settings_.total - (monotonic_time() - start_));
  return settings_.block < 0 ? left : std::min(settings_.block, left);
}

int wait_ready(int fd, short events, const CallTimer& timer) {
  // On a worker fiber the wait parks the call and frees its core.
  double wait = timer.next_wait();
  std::optional<io::Clock::time_point> deadline;
  // A negative wait leaves the deadline empty, which means no time limit; the cap of 1e9 seconds
  // keeps the conversion to clock ticks in range.
  if (wait >= 0) {
    deadline = io::Clock::now() + std::chrono::duration_cast<io::Clock::duration>(
                                      std::chrono::duration<double>(std::min(wait, 1e9)));
  }
  return io::wait_fd(fd, static_cast<std::uint32_t>(events), deadline);
}

const char* error_text(int outcome) {
  if (outcome == ETIMEDOUT) return "timeout";
  // kClosed is -1 and not an errno value, so it must be caught before strerror.
  if (outcome == kClosed) return "closed";
  return std::strerror(outcome);
}

int open_socket(int family, int socktype) {
  int fd = ::socket(family, socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -io::last_errno();
  if (family == AF_INET6) {
    // An "inet6" socket is IPv6 only, as LuaSocket makes it.
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  return fd;
}

void close_socket(int fd) {
  if (fd >= 0) ::close(fd);
}

Status outcome_failure(int outcome) { return Status::Unavailable(error_text(outcome)); }

AddressList::~AddressList() {
  if (list_) ::freeaddrinfo(list_);
}

Result<AddressList> resolve(std::string_view host, std::string_view port, int family,
                            int socktype, bool passive) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  std::string host_text(host);
  std::string port_text(port);
  const char* node = host_text.c_str();
  // A null node together with AI_PASSIVE makes getaddrinfo return the wildcard address.
  if (passive && (host_text.empty() || host_text == "*")) node = nullptr;
  addrinfo* list = nullptr;
  int error = 0;
  int system_errno = 0;
  // The lookup may take seconds: a helper thread makes it while the call
  // is parked.
  io::run_blocking([&] {
    error = ::getaddrinfo(node, port_text.c_str(), &hints, &list);
    if (error != 0) list = nullptr;
    // errno belongs to the thread that made the lookup, so it is saved here, before control
    // returns to the caller.
    if (error == EAI_SYSTEM) system_errno = errno;
  });
  if (error == 0) return AddressList(list);
  const char* text = error == EAI_SYSTEM ? std::strerror(system_errno) : ::gai_strerror(error);
  return Status::Unavailable(text);
}

int connect_fd(int fd, const sockaddr* addr, socklen_t len, const CallTimer& timer) {
  int rc;
  do {
    rc = ::connect(fd, addr, len);
  } while (rc != 0 && io::last_errno() == EINTR);
  if (rc == 0) return 0;
  if (io::last_errno() != EINPROGRESS) return io::last_errno();
  // Writable only means that the attempt has ended; SO_ERROR below tells whether it succeeded,
  // with 0 for a connection.
  if (int waited = wait_ready(fd, POLLOUT, timer); waited != 0) return waited;
  int err = 0;
  socklen_t err_len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return io::last_errno();
  return err;
}

int send_all(int fd, const char* data, std::size_t size, std::size_t& sent,
             const CallTimer& timer) {
  sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, reported as kClosed, instead
    // of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    int err = io::last_errno();
    if (err == EINTR) continue;
    if (peer_gone(err)) return kClosed;
    if (!would_block(err)) return err;
    // Bytes already accepted stay counted in `sent` when the wait fails, so the caller can tell
    // how far a partial send got.
    if (int waited = wait_ready(fd, POLLOUT, timer); waited != 0) return waited;
  }
  return 0;
}

int recv_some(int fd, char* buf, std::size_t size, std::size_t& got, const CallTimer& timer) {
  got = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return 0;
    }
    // Zero means the peer shut down its side, provided `size` is above zero: an empty buffer would
    // give zero on a stream too.
    if (n == 0) return kClosed;
    int err = io::last_errno();
    if (err == EINTR) continue;
    if (peer_gone(err)) return kClosed;
    if (!would_block(err)) return err;
    if (int waited = wait_ready(fd, POLLIN, timer); waited != 0) return waited;
  }
}

bool address_text(const sockaddr* addr, socklen_t len, AddressText& out) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  // The numeric flags keep this from starting a reverse name lookup, which could block.
  if (::getnameinfo(addr, len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  out.host = host;
  out.port = std::atoi(port);
  out.family = addr->sa_family == AF_INET6 ? "inet6" : "inet";
  return true;
}

}  // namespace brivel::lua_modules::net
