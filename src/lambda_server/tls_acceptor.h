#pragma once
// Accepts the TLS port's connections on a thread of its own and hands each
// to the gRPC server, which then does the handshake. The library's own
// listener takes connections strictly in their order of arrival and pays a
// handshake's set-up for each before it reaches the next, so during a flood
// of connections that will stall, a fresh client waits in the kernel's
// accept queue behind every one of them. Here each connection is weighed
// as it is accepted (HandshakeWatch::admit): while connections are still
// queued behind it and its client's address is flooding, it is reset at
// once, for a few microseconds instead of a handshake's set-up, so the
// queue drains and the fresh client from elsewhere is not kept waiting.
#include <grpcpp/server_builder.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "lambda_server/bind_address.h"
#include "util/status.h"

namespace brivel {

class TlsAcceptor {
 public:
  // Answers whether a connection from `peer` may start its handshake;
  // `behind` says whether more connections wait in the accept queue.
  using Admission = std::function<bool(const sockaddr_storage& peer, bool behind)>;

  // Binds and listens on host:port (port 0 picks one); accepting starts
  // with `start`, once the server is running.
  static Result<std::unique_ptr<TlsAcceptor>> listen(const BindAddress& host, uint16_t port);
  ~TlsAcceptor();
  TlsAcceptor(const TlsAcceptor&) = delete;
  TlsAcceptor& operator=(const TlsAcceptor&) = delete;

  uint16_t port() const { return port_; }
  // `server` must be started and outlive `stop`.
  void start(std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> server, Admission admit);
  // Stops accepting and closes the listening socket; clients are refused
  // from then on. Call before the server shuts down: a connection handed to
  // a server that has would be left open.
  void stop();

 private:
  TlsAcceptor(int listen_fd, int wake_fd, uint16_t port)
      : listen_fd_(listen_fd), wake_fd_(wake_fd), port_(port) {}
  void run();
  // Accepts everything queued, handing over or refusing each connection.
  void accept_queued();

  int listen_fd_;
  int wake_fd_;  // an eventfd that ends `run`
  uint16_t port_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> server_;
  Admission admit_;
  std::thread thread_;
};

}  // namespace brivel
