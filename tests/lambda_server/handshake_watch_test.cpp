// Which stalled TLS handshakes the watch closes past its bound: from the
// sources that hold the most, those whose key exchange is still to do, then
// the oldest; never one too new to judge. And which new connections the
// acceptor refuses outright.
#include "lambda_server/handshake_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

namespace brivel {
namespace {

using Clock = std::chrono::steady_clock;

// A handshake from `source`, first seen `age_ms` ago, with descriptor fd.
PendingHandshake pending(const std::string& source, int age_ms, int fd, bool closable = true,
                         bool unread = false) {
  return {source, Clock::time_point() + std::chrono::hours(1) - std::chrono::milliseconds(age_ms), fd,
          closable, unread};
}

std::vector<int> sorted(std::vector<int> fds) {
  std::sort(fds.begin(), fds.end());
  return fds;
}

TEST(HandshakesToClose, TakesTheOldestFromTheSourcesThatHoldTheMost) {
  struct Case {
    const char* name;
    std::vector<PendingHandshake> pending;
    std::size_t max_pending;
    std::vector<int> closed;
  };
  const std::vector<Case> cases = {
      {"within the bound", {pending("a", 9, 1), pending("a", 8, 2)}, 2, {}},
      {"one source: its oldest",
       {pending("a", 5, 1), pending("a", 9, 2), pending("a", 1, 3), pending("a", 7, 4)}, 2, {2, 4}},
      // The flood's source is cut back; the other client's older handshake stays.
      {"a flood does not push out another source",
       {pending("fresh", 50, 9), pending("flood", 40, 1), pending("flood", 30, 2), pending("flood", 20, 3),
        pending("flood", 10, 4)},
       3, {1, 2}},
      // Even shares: the older candidate goes first.
      {"ties by age", {pending("a", 10, 1), pending("b", 20, 2), pending("a", 5, 3), pending("b", 6, 4)}, 3, {2}},
      // Handshakes whose key exchange is still to do go before older ones
      // that wait on their client.
      {"waiting on us first",
       {pending("a", 90, 1), pending("a", 10, 2, true, true), pending("a", 20, 3, true, true),
        pending("a", 5, 4)},
       2, {2, 3}},
      {"then the oldest", {pending("a", 90, 1), pending("a", 10, 2, true, true), pending("a", 50, 3)}, 1, {1, 2}},
      // Too new to judge: left for the next sweep, even past the bound,
      // unless their source holds more than the whole bound by itself.
      {"new ones are left",
       {pending("a", 30, 1), pending("a", 0, 2, false), pending("b", 0, 3, false)}, 2, {1}},
      {"another source is not taken for the flood's new ones",
       {pending("fresh", 50, 9), pending("flood", 0, 2, false), pending("flood", 0, 3, false)}, 2, {}},
      {"a flood past the bound loses its new ones too",
       {pending("fresh", 50, 9), pending("flood", 40, 1), pending("flood", 3, 2, false),
        pending("flood", 2, 3, false), pending("flood", 1, 4, false)},
       2, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sorted(handshakes_to_close(c.pending, c.max_pending)), c.closed) << c.name;
  }
}

// A source floods when it holds the bound in handshakes that have waited
// through a sweep; new ones do not count, nor do other sources' ones.
TEST(FloodingSources, HoldTheBoundInHandshakesThatHaveWaited) {
  std::vector<PendingHandshake> waiting = {pending("flood", 90, 1), pending("flood", 80, 2),
                                           pending("flood", 0, 3, false), pending("fresh", 70, 4)};
  EXPECT_EQ(flooding_sources(waiting, 2), (std::unordered_set<std::string>{"flood"}));
  EXPECT_TRUE(flooding_sources(waiting, 3).empty()) << "its new one does not count";
}

// The acceptor refuses a connection only while more wait behind it and its
// source is flooding; each finding of the watch replaces the last.
TEST(HandshakeAdmission, RefusesAFloodingSourceOnlyWhileTheQueueIsBehind) {
  HandshakeAdmission admission;
  EXPECT_TRUE(admission.admit("flood", true));
  admission.publish({"flood"});
  EXPECT_FALSE(admission.admit("flood", true));
  EXPECT_FALSE(admission.admit("flood", true));
  EXPECT_TRUE(admission.admit("fresh", true)) << "another source";
  EXPECT_TRUE(admission.admit("flood", false)) << "nothing queued behind it: the watch cuts back the oldest";
  EXPECT_EQ(admission.take_refused(), 2u);
  EXPECT_EQ(admission.take_refused(), 0u);
  admission.publish({});
  EXPECT_TRUE(admission.admit("flood", true));
}

}  // namespace
}  // namespace brivel
