#include "lambda_server/tls_acceptor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace brivel {

namespace {

// Connections waiting in the listening socket's accept queue.
bool more_queued(int listen_fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  return info.tcpi_unacked > 0;  // a listener's queue length
}

// Closes with a reset: the client learns at once, and the kernel keeps no
// state for the connection.
void reset(int fd) {
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

}  // namespace

Result<std::unique_ptr<TlsAcceptor>> TlsAcceptor::listen(const BindAddress& host, uint16_t port) {
  int fd = ::socket(host.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::Unavailable(bind_error_text(errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets inherit it: answers are not held back for more.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // "::" takes IPv4 clients too, as the library's own listener does.
  if (host.family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_storage address;
  socklen_t length = host.to_sockaddr(port, address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int err = errno;
    ::close(fd);
    return Status::Unavailable(bind_error_text(err));
  }
  uint16_t bound_port = ntohs(host.family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                      : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return Status::Unavailable(bind_error_text(err));
  }
  return std::unique_ptr<TlsAcceptor>(new TlsAcceptor(fd, wake, bound_port));
}

TlsAcceptor::~TlsAcceptor() {
  stop();
  ::close(wake_fd_);
}

void TlsAcceptor::start(std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> server,
                        Admission admit) {
  server_ = std::move(server);
  admit_ = std::move(admit);
  thread_ = std::thread([this] { run(); });
}

void TlsAcceptor::stop() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void TlsAcceptor::run() {
  pollfd watched[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    if (watched[0].revents != 0) accept_queued();
  }
}

void TlsAcceptor::accept_queued() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors: the queue is left to the next round, after a
      // pause, rather than spinning on a socket that stays readable.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return;  // EAGAIN: the queue is empty
    }
    if (!admit_(peer, more_queued(listen_fd_))) {
      reset(fd);
      continue;
    }
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
    connection.listener_fd = listen_fd_;
    connection.fd = fd;
    server_->HandleNewConnection(&connection);
  }
}

}  // namespace brivel
