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
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const std::string queued(64 * 1024, 'x');
  ASSERT_EQ(send(client, queued.data(), queued.size(), 0), static_cast<ssize_t>(queued.size()));

  sockaddr_storage client_address{};
  length = sizeof client_address;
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
