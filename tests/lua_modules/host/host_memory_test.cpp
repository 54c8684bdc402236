// Data a script makes the host hold (HTTP bodies and their decoded copies,
// Base64 results, received bytes) stays within the state's memory limit, and
// every charge is given back: the service budget is where it was once the
// state is closed.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "lua_fixture.h"
#include "peers.h"
#include "util/memory_budget.h"

namespace brivel::lua_modules::testing {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::size_t budget_in_use() { return MemoryBudget::service().in_use(); }

// Sends `head`, then 'x' bytes until the client stops taking them, `limit`
// bytes went out, or 10 s passed; `sent` counts the body bytes.
void stream_body(int fd, const std::string& head, std::size_t limit, std::atomic<std::size_t>& sent,
                 const std::atomic<bool>& stopping) {
  write_all(fd, head);
  const std::string block(64 * 1024, 'x');
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sent < limit && !stopping && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;  // the client went away
    sent += static_cast<std::size_t>(n);
  }
}

void clear_proxies() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY"}) {
    ::unsetenv(name);
  }
}

struct BodyCase {
  const char* name;
  const char* head;
};

// A body far past the limit must stop the transfer soon after the limit,
// not be downloaded whole and then refused.
TEST(HostMemory, HttpBodyPastTheLimitStopsTheTransfer) {
  clear_proxies();
  const BodyCase cases[] = {
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 3221225472\r\n\r\n"},
      {"read until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  constexpr std::size_t kStreamLimit = 256 * kMiB;
  for (const BodyCase& c : cases) {
    std::atomic<std::size_t> sent{0};
    TcpPeer server([&](int fd, const std::atomic<bool>& stopping) {
      read_until(fd, "\r\n\r\n");
      stream_body(fd, c.head, kStreamLimit, sent, stopping);
    });
    std::size_t before = budget_in_use();
    {
      LuaFixture lua(8 * kMiB);
      ASSERT_TRUE(lua.entry_points_ok());
      EXPECT_EQ(lua.eval("return select(2, pcall(require('socket.http').request, "
                         "'http://127.0.0.1:" + std::to_string(server.port()) + "/'))"),
                "not enough memory")
          << c.name;
    }
    EXPECT_EQ(budget_in_use(), before) << c.name;
    // The limit plus what the loopback buffers hold; far below the stream.
    EXPECT_LT(sent.load(), 64 * kMiB) << c.name;
  }
}

struct HttpFitCase {
  const char* content_type;
  std::size_t body_bytes;
  unsigned char byte;
  const char* expected;  // the body's length as Lua sees it, or the error
};

// A body counts once as it arrives, its decoded copy (when there is one)
// once more, and the Lua string once more until the host's copies go.
TEST(HostMemory, HttpBodyAndItsDecodedCopyAreCounted) {
  clear_proxies();
  const HttpFitCase cases[] = {
      {"text/plain", 3 * kMiB, 'a', "3145728"},  // valid UTF-8 is not copied
      {"text/plain; charset=iso-8859-1", 1 * kMiB, 0xE9, "2097152"},
      {"text/plain; charset=iso-8859-1", 3 * kMiB, 0xE9, "not enough memory"},
  };
  for (const HttpFitCase& c : cases) {
    std::string body(c.body_bytes, static_cast<char>(c.byte));
    HttpPeer server({{"/body", http_response("200 OK", c.content_type, body)}});
    std::size_t before = budget_in_use();
    {
      LuaFixture lua(8 * kMiB);
      ASSERT_TRUE(lua.entry_points_ok());
      EXPECT_EQ(lua.eval("local ok, body = pcall(require('socket.http').request, '" +
                         server.url("/body") + "') return ok and #body or body"),
                c.expected)
          << c.content_type << " " << c.body_bytes;
    }
    EXPECT_EQ(budget_in_use(), before);
  }
}

struct Base64Case {
  std::size_t limit_mib;
  const char* code;  // leaves the input in `s` and the function in `f`
  const char* expected;  // the result's length, or the error
};

// b64 and unb64 build their result in host memory before Lua copies it.
// Until that copy was counted the failing cases fitted: the input, the
// host's result and Lua's copy of it (in MiB) pass the limit only together.
TEST(HostMemory, Base64ResultsAreCounted) {
  const Base64Case cases[] = {
      {48, "s, f = string.rep('x', 4 * 2^20), require('mime').b64", "5592408"},  // 4 + 5.3 + 5.3
      {48, "s, f = string.rep('x', 15 * 2^20), require('mime').b64", "not enough memory"},  // 15+20+20
      {36, "s, f = string.rep('QUFB', 2^20), require('mime').unb64", "3145728"},  // 4 + 3 + 3
      {36, "s, f = string.rep('QUFB', 4 * 2^20), require('mime').unb64", "not enough memory"},  // 16+12+12
  };
  for (const Base64Case& c : cases) {
    std::size_t before = budget_in_use();
    {
      LuaFixture lua(c.limit_mib * kMiB);
      ASSERT_TRUE(lua.entry_points_ok());
      EXPECT_EQ(lua.eval(std::string("jit.off() ") + c.code +
                         " collectgarbage() collectgarbage() "
                         "local ok, r = pcall(f, s) return ok and #r or r"),
                c.expected)
          << c.code;
    }
    EXPECT_EQ(budget_in_use(), before) << c.code;
  }
}

// A peer that sends without end: receiving everything (or a huge count)
// runs out of the state's memory, as a Lua error, instead of the host's.
TEST(HostMemory, ReceivingMoreThanTheLimitFails) {
  for (const char* pattern : {"'*a'", "2^40"}) {
    std::atomic<std::size_t> sent{0};
    TcpPeer peer([&](int fd, const std::atomic<bool>& stopping) {
      stream_body(fd, "", 256 * kMiB, sent, stopping);
    });
    LuaFixture lua(8 * kMiB);
    ASSERT_TRUE(lua.entry_points_ok());
    EXPECT_EQ(lua.eval("jit.off() local c = require('socket').connect('127.0.0.1', " +
                       std::to_string(peer.port()) + ") c:settimeout(5) "
                       "local ok, err = pcall(c.receive, c, " + pattern + ") "
                       "c:close() return err"),
              "not enough memory")
        << pattern;
    lua.close();
    EXPECT_LT(sent.load(), 64 * kMiB) << pattern;
  }
}

}  // namespace
}  // namespace brivel::lua_modules::testing
