#pragma once
// The system as a user starts it, for the end-to-end tests: brivel-store-dev
// serving a database on loopback, and the service against it. The test
// target defines BRIVEL_STORE_DEV, BRIVEL_SERVICE and BRIVEL_INVOKE.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "subprocess.h"

namespace brivel::e2e {

struct DevStack {
  std::unique_ptr<testing::Server> store;
  std::unique_ptr<testing::Server> service;
  std::string store_address;    // HOST:PORT
  std::string service_address;  // HOST:PORT
};

// Puts the script at `path` into `db` as lambda `id`.
inline ::testing::AssertionResult put_lambda(const std::string& db, const std::string& id,
                                             const std::string& path) {
  auto put = testing::run_command({BRIVEL_STORE_DEV, "put-lambda", "--db", db, id, path});
  if (put.exit_code == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "put-lambda " << id << ": " << put.err;
}

// Serves `db` and starts the service against it; returns once the service
// answers Noop.
inline ::testing::AssertionResult start_dev_stack(const std::string& db, DevStack& stack) {
  using namespace std::chrono_literals;
  stack.store = std::make_unique<testing::Server>(
      std::vector<std::string>{BRIVEL_STORE_DEV, "serve", "--db", db, "--listen", "127.0.0.1:0"});
  auto line = stack.store->wait_for_line(" on 127.0.0.1:", 10s);
  if (!line) return ::testing::AssertionFailure() << stack.store->stderr_text();
  stack.store_address = line->substr(line->rfind(' ') + 1);

  // The service cannot report a port it was given as 0, so it gets one
  // that was free a moment ago.
  const std::string port = std::to_string(testing::free_loopback_port());
  stack.service_address = "127.0.0.1:" + port;
  stack.service = std::make_unique<testing::Server>(
      std::vector<std::string>{BRIVEL_SERVICE},
      std::vector<std::string>{"STORE_URL=http://" + stack.store_address, "PORT=" + port});
  if (!stack.service->wait_for_line("Listening on", 10s)) {
    return ::testing::AssertionFailure() << stack.service->stderr_text();
  }
  // Logged just before the port is bound: wait until a call gets through.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto noop = testing::run_command({BRIVEL_INVOKE, "--server", stack.service_address, "--noop"});
    if (noop.exit_code == 0) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(50ms);
  }
  return ::testing::AssertionFailure() << "service never answered Noop:\n"
                                       << stack.service->stderr_text();
}

}  // namespace brivel::e2e
