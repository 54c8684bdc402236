#pragma once
// One service process against one fake store, shared by a test suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "brivel/lambda/v1/lambda_service.pb.h"
#include "fake_store.h"
#include "grpc_call.h"
#include "service_process.h"

namespace brivel::testing {

struct LambdaReply {
  grpc::Status status;
  lambda::v1::RunLambdaResponse response;
};

// `text` as it appears inside a JSON string (quotes and backslashes escaped).
inline std::string json_escaped(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

class LambdaService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_service({}); }
  // Starts the store and the service, with `settings` added to its
  // environment; it is up once its log shows `ready_text`.
  static void start_service(const std::map<std::string, std::string>& settings,
                            const std::string& ready_text = "for http\n") {
    store_ = new FakeStore();
    port_ = pick_free_port();
    std::map<std::string, std::string> env = settings;
    env["STORE_URL"] = store_->url();
    env["PORT"] = std::to_string(port_);
    service_ = new ServiceProcess(BRIVEL_SERVICE_BINARY, {"--debug"}, {env.begin(), env.end()});
    ASSERT_TRUE(service_->wait_for_log(ready_text)) << service_->log();
    ASSERT_TRUE(wait_for_port(port_));
    channel_ = new std::shared_ptr<grpc::Channel>(local_channel(port_));
  }
  static void TearDownTestSuite() {
    delete channel_;
    delete service_;
    delete store_;
  }
  void SetUp() override { store_->clear_calls(); }

  // Stores `script` under a fresh id and runs it.
  static LambdaReply run(const std::string& script, std::optional<std::string> json = std::nullopt,
                         std::optional<std::string> data = std::nullopt,
                         const RawCallOptions& options = {}) {
    static std::atomic<int> counter{0};
    std::string id = "lambda-" + std::to_string(++counter);
    store_->put_lambda(id, script);
    return run_id(id, json, data, options);
  }

  static LambdaReply run_id(const std::string& id, std::optional<std::string> json = std::nullopt,
                            std::optional<std::string> data = std::nullopt,
                            const RawCallOptions& options = {}) {
    lambda::v1::RunLambdaRequest request;
    request.set_lambda_id(id);
    if (json) request.set_event_json(*json);
    if (data) request.set_event_data(*data);
    RawReply raw = raw_call(*channel_, "/brivel.lambda.v1.Lambda/RunLambda",
                            {request.SerializeAsString()}, options);
    LambdaReply reply{raw.status, {}};
    if (raw.message) reply.response.ParseFromString(*raw.message);
    return reply;
  }

  // The service's log from `mark` on (see log_mark()).
  static std::string log_since(std::size_t mark) { return service_->log().substr(mark); }
  static std::size_t log_mark() { return service_->log().size(); }
  // Waits (bounded) until `text` shows up in the log after `mark`.
  static bool log_has(std::size_t mark, const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (log_since(mark).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static FakeStore* store_;
  static ServiceProcess* service_;
  static std::shared_ptr<grpc::Channel>* channel_;
  static int port_;
};

inline FakeStore* LambdaService::store_ = nullptr;
inline ServiceProcess* LambdaService::service_ = nullptr;
inline std::shared_ptr<grpc::Channel>* LambdaService::channel_ = nullptr;
inline int LambdaService::port_ = 0;

}  // namespace brivel::testing
