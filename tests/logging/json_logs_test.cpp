// LOG_FORMAT=json through the real binary: every line of a RunLambda call,
// print output and failures included, names the lambda and the request.
#include <regex>

#include "lambda_service_fixture.h"

namespace brivel::testing {
namespace {

class JsonLogService : public LambdaService {
 protected:
  static void SetUpTestSuite() { start_service({{"LOG_FORMAT", "json"}}, "for http\""); }
};

TEST_F(JsonLogService, EachCallsLinesCarryItsLambdaAndRequestIds) {
  store_->put_lambda("printer", "return { handler = function(e) print('hello from ' .. e.who) "
                                "if e.fail then error('no') end return {} end }");
  auto mark = log_mark();
  RawCallOptions given;
  given.metadata = {{"x-request-id", "abc-123"}};
  EXPECT_TRUE(run_id("printer", R"({"who":"ada"})", std::nullopt, given).status.ok());
  ASSERT_TRUE(log_has(mark, "hello from ada"));
  EXPECT_TRUE(log_has(mark, R"("target":"brivel_lambda_server_new::preload","message":"hello from ada","lambda_id":"printer","request_id":"abc-123"})"))
      << log_since(mark);

  // Without an id, or with one that is not a plausible id, the service makes one.
  for (const std::string& bad : {std::string(), std::string(200, 'x'), std::string("a b")}) {
    mark = log_mark();
    RawCallOptions options;
    if (!bad.empty()) options.metadata = {{"x-request-id", bad}};
    EXPECT_FALSE(run_id("printer", R"({"who":"bob","fail":true})", std::nullopt, options).status.ok());
    ASSERT_TRUE(log_has(mark, "Failed calling handler function"));
    std::string log = log_since(mark);
    std::smatch printed, failed;
    ASSERT_TRUE(std::regex_search(log, printed, std::regex(R"re("message":"hello from bob","lambda_id":"printer","request_id":"([0-9a-f]{32})")re")))
        << log;
    ASSERT_TRUE(std::regex_search(log, failed, std::regex(R"re("level":"WARN".*"message":"Failed calling handler function","lambda_id":"printer","request_id":"([0-9a-f]{32})","e":)re")))
        << log;
    EXPECT_EQ(printed[1], failed[1]);
  }
  // Every line is one object.
  std::string log = service_->log();
  std::size_t start = log.find("{\"time\"");
  ASSERT_NE(start, std::string::npos);
  for (std::size_t at = start; at < log.size();) {
    std::size_t eol = log.find('\n', at);
    ASSERT_NE(eol, std::string::npos);
    EXPECT_EQ(log.compare(at, 9, "{\"time\":\""), 0) << log.substr(at, eol - at);
    EXPECT_EQ(log[eol - 1], '}') << log.substr(at, eol - at);
    at = eol + 1;
  }
}

}  // namespace
}  // namespace brivel::testing
