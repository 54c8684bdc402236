// The per-connection bounds of the adapter, in-process: the stream cap, the
// reset rule (a rate, and resets being most of the connection's calls, with
// refusals past the cap counted as resets), the reset of a closed
// connection, and the peer texts the transport gives.
#include "lambda_server/v1/connection_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace brivel {
namespace {

using Admission = ConnectionGuard::Admission;

TEST(ConnectionGuard, CapsCallsInProgressPerConnection) {
  ConnectionGuard guard({/*max_streams=*/2, /*max_resets_per_second=*/100});
  EXPECT_EQ(guard.admit("ipv4:127.0.0.1:1"), Admission::kAdmitted);
  EXPECT_EQ(guard.admit("ipv4:127.0.0.1:1"), Admission::kAdmitted);
  EXPECT_EQ(guard.admit("ipv4:127.0.0.1:1"), Admission::kTooManyStreams);
  EXPECT_EQ(guard.admit("ipv4:127.0.0.1:2"), Admission::kAdmitted);  // another connection
  guard.answered("ipv4:127.0.0.1:1");
  EXPECT_EQ(guard.admit("ipv4:127.0.0.1:1"), Admission::kAdmitted);
}

// Admits and ends `count` calls on `peer`, reset or answered.
// A socket listening on 127.0.0.1 at a port of the kernel's choosing
// (written to `address`); -1 when it cannot be made.
int listen_on_loopback(sockaddr_in& address) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) close(listener);
    return -1;
  }
  return listener;
}

// A client connected to the listener, and the listener's end of it;
// false when either cannot be made.
bool connect_and_accept(int listener, const sockaddr_in& address, int& client, int& accepted) {
  client = socket(AF_INET, SOCK_STREAM, 0);
  if (client < 0 || connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  accepted = accept(listener, nullptr, nullptr);
  return accepted >= 0;
}

void churn(ConnectionGuard& guard, const std::string& peer, int count, bool reset) {
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(guard.admit(peer), Admission::kAdmitted);
    guard.answered(peer);
    guard.finished(peer, reset);
  }
}

TEST(ConnectionGuard, ClosesAConnectionWhoseCallsAreMostlyResets) {
  ConnectionGuard guard({1024, 10});
  // A busy client that cancels some calls: resets past the rate, but fewer
  // than its answered calls.
  churn(guard, "ipv4:127.0.0.1:1", 50, false);
  churn(guard, "ipv4:127.0.0.1:1", 20, true);
  EXPECT_EQ(guard.admit("ipv4:127.0.0.1:1"), Admission::kAdmitted);
  // A client that only resets.
  churn(guard, "ipv4:127.0.0.1:2", 11, true);
  EXPECT_EQ(guard.admit("ipv4:127.0.0.1:2"), Admission::kConnectionClosed);
}

// Under a flood of resets the calls' ends lag far behind their arrivals, so
// the calls still held pile up to the cap: what arrives past it counts as
// resets at once, and a client that keeps pushing past the cap is closed.
TEST(ConnectionGuard, ClosesAConnectionThatKeepsPushingPastTheCap) {
  ConnectionGuard guard({/*max_streams=*/4, /*max_resets_per_second=*/10});
  const std::string peer = "ipv4:127.0.0.1:1";
  for (int i = 0; i < 4; ++i) ASSERT_EQ(guard.admit(peer), Admission::kAdmitted);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(guard.admit(peer), Admission::kTooManyStreams) << i;
  EXPECT_EQ(guard.admit(peer), Admission::kConnectionClosed);
  EXPECT_EQ(guard.admit(peer), Admission::kConnectionClosed);
  // A client that answers its calls is only refused past the cap.
  const std::string busy = "ipv4:127.0.0.1:2";
  churn(guard, busy, 50, false);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(guard.admit(busy), Admission::kAdmitted);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(guard.admit(busy), Admission::kTooManyStreams) << i;
}

// A connection closed for churn is reset: the frames its client queued and
// the service has not read yet are dropped, not parsed into more calls, and
// the client learns at once.
TEST(ResetConnectionsTo, DropsWhatTheClientQueuedAndResetsIt) {
  sockaddr_in address{};
  int listener = listen_on_loopback(address);
  ASSERT_GE(listener, 0);
  int client = -1, accepted = -1;
  ASSERT_TRUE(connect_and_accept(listener, address, client, accepted));
  const std::string queued(64 * 1024, 'x');
  ASSERT_EQ(send(client, queued.data(), queued.size(), 0), static_cast<ssize_t>(queued.size()));

  sockaddr_storage client_address{};
  socklen_t length = sizeof client_address;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&client_address), &length), 0);
  EXPECT_EQ(reset_connections_to(client_address, ntohs(address.sin_port)), 1u);
  EXPECT_EQ(reset_connections_to(client_address, static_cast<uint16_t>(ntohs(address.sin_port) + 1)), 0u);

  char buffer[16];
  errno = 0;
  EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), -1);  // nothing of the queued bytes
  EXPECT_EQ(errno, ECONNRESET);
  errno = 0;
  EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  for (int fd : {client, accepted, listener}) close(fd);
}

// The handshake watch lists thousands of sockets many times a second and
// looks up the addresses of new ones only: a socket it knew is recognised
// by its descriptor and inode, and a new socket that takes a closed one's
// descriptor is not mistaken for it.
TEST(AcceptedSockets, LooksUpOnlySocketsTheCallerDoesNotKnow) {
  sockaddr_in address{};
  int listener = listen_on_loopback(address);
  ASSERT_GE(listener, 0);
  const uint16_t port = ntohs(address.sin_port);
  auto key_of_local = [](int fd) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    return endpoint_key(local);
  };
  int client = -1, accepted = -1;
  ASSERT_TRUE(connect_and_accept(listener, address, client, accepted));

  std::vector<AcceptedSocket> first = accepted_sockets(port);
  ASSERT_EQ(first.size(), 1u);  // not the listener, not the client's end
  EXPECT_EQ(first[0].fd, accepted);
  EXPECT_FALSE(first[0].known);
  EXPECT_EQ(endpoint_key(first[0].peer), key_of_local(client));
  const AcceptedSocket seen = first[0];
  auto known = [&seen](int fd, ino_t inode) { return fd == seen.fd && inode == seen.inode; };

  std::vector<AcceptedSocket> again = accepted_sockets(port, known);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].known);

  close(accepted);
  close(client);
  int next_client = -1, next_accepted = -1;
  ASSERT_TRUE(connect_and_accept(listener, address, next_client, next_accepted));
  ASSERT_EQ(next_accepted, seen.fd);  // the lowest free descriptor: the closed one's
  std::vector<AcceptedSocket> after = accepted_sockets(port, known);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0].known);
  EXPECT_NE(after[0].inode, seen.inode);
  EXPECT_EQ(endpoint_key(after[0].peer), key_of_local(next_client));
  for (int fd : {next_client, next_accepted, listener}) close(fd);
}

TEST(ParsePeer, ReadsTheTransportsPeerTexts) {
  auto v4 = parse_peer("ipv4:10.1.2.3:5000");
  ASSERT_TRUE(v4);
  const auto& a4 = reinterpret_cast<const sockaddr_in&>(*v4);
  EXPECT_EQ(a4.sin_family, AF_INET);
  EXPECT_EQ(ntohs(a4.sin_port), 5000);
  EXPECT_EQ(ntohl(a4.sin_addr.s_addr), 0x0a010203u);
  for (const char* text : {"ipv6:[::1]:443", "ipv6:[fe80::1%eth0]:80"}) {
    auto v6 = parse_peer(text);
    ASSERT_TRUE(v6) << text;
    EXPECT_EQ(v6->ss_family, AF_INET6) << text;
  }
  for (const char* bad : {"", "unix:/tmp/s", "ipv4:127.0.0.1", "ipv4:127.0.0.1:70000",
                          "ipv4:127.0.0.1:", "ipv4:1.2.3:80", "ipv6:::1:80", "ipv4:127.0.0.1:8a"}) {
    EXPECT_FALSE(parse_peer(bad)) << bad;
  }
}

}  // namespace
}  // namespace brivel
