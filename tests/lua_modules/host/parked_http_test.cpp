// HTTP transfers made from worker fibers go through the shared multi handle
// and park their fiber: the same results and failures as a transfer on a
// plain thread, many at once on one slot, and a transfer whose call gives
// up ends even when its peer stays silent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "lambda_server/worker_pool.h"
#include "lua_modules/host/http_client.h"
#include "peers.h"

namespace brivel {
namespace {

using lua_modules::HttpOptions;
using lua_modules::http_get;
using lua_modules::testing::http_response;
using lua_modules::testing::HttpPeer;

HttpPeer make_server() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  return HttpPeer({
      {"/ok", http_response("200 OK", "text/plain", "hello")},
      {"/missing", http_response("404 Not Found", "text/plain", "gone")},
      {"/redirect", http_response("302 Found", "text/plain", "", "Location: /ok\r\n")},
      {"/silent", ""},
  });
}

// "<body>|<status>", or "error <code>: <message>" with curl's elapsed time
// ("after 0 ms") left out, as it differs from run to run.
std::string outcome(const std::string& url, const HttpOptions& options) {
  auto r = http_get(url, options);
  if (!r.ok()) {
    static const std::regex kElapsed("after [0-9]+ ms");
    return "error " + std::to_string(static_cast<int>(r.status().code)) + ": " +
           std::regex_replace(r.status().message, kElapsed, "after N ms");
  }
  return std::string(r->body.view()) + "|" + std::to_string(r->status);
}

// Runs every request on its own task of a one-slot pool, all at once.
std::vector<std::string> on_fibers(const std::vector<std::string>& urls, const HttpOptions& options) {
  WorkerPool pool(1);
  std::vector<std::promise<std::string>> results(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    pool.post([&, i] { results[i].set_value(outcome(urls[i], options)); });
  }
  std::vector<std::string> out;
  for (auto& r : results) out.push_back(r.get_future().get());
  return out;
}

TEST(ParkedHttp, SameOutcomesAsOnAThread) {
  HttpPeer server = make_server();
  std::vector<std::string> urls = {server.url("/ok"), server.url("/missing"), server.url("/redirect"),
                                   "http://127.0.0.1:1/", "ftp://127.0.0.1/"};
  std::vector<std::string> expected;
  for (const std::string& url : urls) expected.push_back(outcome(url, {}));
  EXPECT_EQ(expected[0], "hello|200");
  EXPECT_EQ(on_fibers(urls, {}), expected);
}

TEST(ParkedHttp, ManyTransfersAtOnceOnOneSlot) {
  HttpPeer server = make_server();
  std::vector<std::string> urls(64, server.url("/ok"));
  for (const std::string& r : on_fibers(urls, {})) EXPECT_EQ(r, "hello|200");
}

TEST(ParkedHttp, SilentPeerTimesOut) {
  HttpPeer server = make_server();
  HttpOptions options;
  options.timeout_seconds = 1;
  std::string r = on_fibers({server.url("/silent")}, options)[0];
  EXPECT_NE(r.find("imed out"), std::string::npos) << r;
}

// curl asks the progress callback only when it acts on the transfer; a
// silent peer gives it nothing to act on, yet the call's end must end it.
TEST(ParkedHttp, ATransferTheCallGaveUpEndsWhileItsPeerIsSilent) {
  HttpPeer server = make_server();
  auto start = std::chrono::steady_clock::now();
  HttpOptions options;
  options.stopped = [start] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(1); };
  std::string r = on_fibers({server.url("/silent")}, options)[0];
  EXPECT_EQ(r, "error 4: run time limit exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace brivel
