// Lambdas that wait (sleep, a socket that does not answer) hold no core: a
// hello call made while more of them wait than there are cores answers
// before any of them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lambda_service_fixture.h"
#include "peers.h"

namespace brivel::testing {
namespace {

using lua_modules::testing::TcpPeer;

TEST_F(LambdaService, WaitingLambdasLeaveTheCoresToOthers) {
  // Accepts one connection at a time and never writes; the kernel completes
  // the other handshakes meanwhile, so every receive below waits.
  TcpPeer silent([](int, const std::atomic<bool>& stopping) {
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  const std::string sleeper = "local socket = require('socket') return { handler = function() socket.sleep(3) return { slept = true } end }";
  const std::string receiver =
      "local socket = require('socket') return { handler = function() local c = assert(socket.connect('127.0.0.1', " +
      std::to_string(silent.port()) +
      ")) c:settimeout(3) local line, err = c:receive() c:close() return { err = err } end }";
  std::atomic<int> waiters_done{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&, i] {
      LambdaReply r = run(i % 2 ? receiver : sleeper);
      EXPECT_TRUE(r.status.ok()) << r.status.error_message();
      EXPECT_TRUE(r.response.event_json() == R"({"slept":true})" ||
                  r.response.event_json() == R"({"err":"timeout"})")
          << r.response.event_json();
      ++waiters_done;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let them start waiting
  LambdaReply hello = run("return { handler = function() return { hello = 1 } end }");
  int done_before_hello = waiters_done.load();
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(hello.status.ok()) << hello.status.error_message();
  EXPECT_EQ(done_before_hello, 0);
}

}  // namespace
}  // namespace brivel::testing
