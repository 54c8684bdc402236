// Clients that try to take the service down through its ports, through the
// real binary: raw HTTP/2 frames (tests/support/h2_raw_client.py) for stream
// resets, held streams, oversized header blocks and the compressed flag, and
// plain TCP clients that stall on the admin port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>

#include "admin_client.h"
#include "brivel/lambda/v1/lambda_service.pb.h"
#include "fake_store.h"
#include "grpc_call.h"
#include "json/reader.h"
#include "service_process.h"

namespace brivel::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;
using namespace std::chrono_literals;

constexpr const char* kRunLambda = "/brivel.lambda.v1.Lambda/RunLambda";
constexpr const char* kFindLambda = "/brivel.store.v1.Store/FindLambda";
constexpr const char* kHello = "return { handler = function() return { ok = true } end }";
constexpr const char* kInProgress = R"(brivel_grpc_calls_in_progress{method="RunLambda"})";

// The service against a fake store that holds "hello", with an admin port.
struct HostileTarget {
  explicit HostileTarget(const Env& extra = {}) {
    store.put_lambda("hello", kHello);
    Env env = {{"STORE_URL", store.url()},
               {"PORT", std::to_string(port)},
               {"ADMIN_PORT", std::to_string(admin_port)},
               {"LISTEN_ADDRESS", "127.0.0.1"},
               {"ADMIN_LISTEN_ADDRESS", "127.0.0.1"},
               {"SHUTDOWN_GRACE_SECONDS", std::nullopt},
               {"LAMBDA_TIME_LIMIT", std::nullopt},
               {"MAX_STREAMS_PER_CONNECTION", std::nullopt},
               {"MAX_METADATA_BYTES", std::nullopt},
               {"RESET_RATE_LIMIT", std::nullopt}};
    for (const auto& [name, value] : extra) env[name] = value;
    process = std::make_unique<ServiceProcess>(BRIVEL_SERVICE_BINARY, std::vector<std::string>{}, env);
    EXPECT_TRUE(process->wait_for_log("Admin listening on")) << process->log();
  }

  double metric(const std::string& sample) const {
    auto values = parse_metrics(http_get(admin_port, "/metrics").body);
    auto found = values.find(sample);
    return found == values.end() ? 0 : found->second;
  }

  grpc::StatusCode hello() const {
    lambda::v1::RunLambdaRequest request;
    request.set_lambda_id("hello");
    RawCallOptions options;
    options.timeout = 10s;
    return raw_call(local_channel(port), kRunLambda, {request.SerializeAsString()}, options)
        .status.error_code();
  }

  // The raw client's argv for `mode` against the service port.
  std::vector<std::string> client(std::vector<std::string> mode, bool ack = true) const {
    std::vector<std::string> argv = {"/usr/bin/python3", H2_RAW_CLIENT, "--port", std::to_string(port)};
    if (!ack) argv.push_back("--no-ack");
    argv.insert(argv.end(), mode.begin(), mode.end());
    return argv;
  }

  FakeStore store;
  int port = pick_free_port();
  int admin_port = pick_free_port();
  std::unique_ptr<ServiceProcess> process;
};

// The client's one-line JSON report.
json::Object report_of(const std::string& out) {
  json::ParseResult<json::Object> parsed = json::parse_object(out.substr(0, out.find('\n')));
  EXPECT_TRUE(parsed.ok()) << out;
  return parsed.ok() ? std::move(parsed).value() : json::Object();
}

json::Object run_client(const std::vector<std::string>& argv, std::string* out = nullptr) {
  CommandResult r = run_command(argv, "", {}, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (out != nullptr) *out = r.out;
  return report_of(r.out);
}

double number(const json::Object& report, std::string_view key) {
  const json::Value* v = report.find(key);
  return v != nullptr && v->is_number() ? v->number_as_double() : -1;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(ResetFlood, CancelledStreamsLeaveNothingBehindAndCostNoStoreFetch) {
  // A reset rate no flood here reaches: every stream is sent, whatever the
  // machine's speed (closing is the next test's subject).
  HostileTarget target(Env{{"RESET_RATE_LIMIT", "100000000"}});
  json::Object flood = run_client(target.client(
      {"reset-flood", "--connections", "4", "--streams", "4000", "--with-message", "--seconds", "20"}));
  EXPECT_EQ(number(flood, "streams"), 4000);
  EXPECT_EQ(target.hello(), grpc::StatusCode::OK);
  EXPECT_TRUE(eventually([&] { return target.metric(kInProgress) == 0; })) << target.metric(kInProgress);
  // A call reset before its answer skips the store fetch; only calls whose
  // reset came too late to see fetch their lambda.
  EXPECT_LT(target.store.calls_to(kFindLambda).size(), 4000u / 2);
}

TEST(ResetFlood, ConnectionPastTheResetRateIsClosed) {
  HostileTarget target(Env{{"RESET_RATE_LIMIT", "100"}});
  // Paced over four seconds, so that the closing lands while it sends.
  json::Object flood = run_client(target.client(
      {"reset-flood", "--connections", "2", "--streams", "20000", "--rate", "5000", "--seconds", "20"}));
  EXPECT_EQ(number(flood, "connections_closed"), 2);
  EXPECT_LT(number(flood, "streams"), 20000);
  EXPECT_TRUE(target.process->wait_for_log("Closing a connection that cancels calls faster"))
      << target.process->log();
  EXPECT_EQ(target.hello(), grpc::StatusCode::OK);
  EXPECT_TRUE(eventually([&] { return target.metric(kInProgress) == 0; }));
}

// No more than the advertised number of calls is ever in progress on one
// connection. The transport enforces its settings only once the client has
// acknowledged them, and then closes a connection that opens more streams;
// before, the adapter refuses the calls past the limit.
TEST(StreamCap, AdvertisedAndEnforcedWithOrWithoutAcknowledgement) {
  for (bool ack : {true, false}) {
    SCOPED_TRACE(ack ? "acknowledged" : "never acknowledged");
    // Refusals past the cap count as resets; a high reset rate keeps the
    // connection open, so that every refusal shows.
    HostileTarget target(Env{{"MAX_STREAMS_PER_CONNECTION", "50"}, {"RESET_RATE_LIMIT", "1000"}});
    Server holder(target.client({"hold-streams", "--streams", "300", "--hold", "30"}, ack));
    ASSERT_TRUE(eventually([&] { return !holder.stdout_text().empty(); }, 20s)) << holder.stderr_text();
    json::Object held = report_of(holder.stdout_text());
    const json::Value* settings = held.find("settings");
    ASSERT_TRUE(settings != nullptr && settings->is_object()) << holder.stdout_text();
    EXPECT_EQ(number(settings->as_object(), "max_concurrent_streams"), 50);
    double in_progress = target.metric(kInProgress);
    if (ack) {
      EXPECT_TRUE(held.find("closed")->as_bool()) << holder.stdout_text();
      EXPECT_LE(in_progress, 50);
    } else {
      EXPECT_EQ(in_progress, 50);
      EXPECT_EQ(number(held, "refused"), 250) << holder.stdout_text();
    }
    EXPECT_EQ(target.hello(), grpc::StatusCode::OK);
  }
}

TEST(StreamCap, AConnectionThatKeepsPushingPastTheCapIsClosed) {
  HostileTarget target(Env{{"MAX_STREAMS_PER_CONNECTION", "50"}, {"RESET_RATE_LIMIT", "100"}});
  Server holder(target.client({"hold-streams", "--streams", "400", "--hold", "30"}, /*ack=*/false));
  ASSERT_TRUE(eventually([&] { return !holder.stdout_text().empty(); }, 20s)) << holder.stderr_text();
  json::Object held = report_of(holder.stdout_text());
  EXPECT_TRUE(held.find("closed")->as_bool()) << holder.stdout_text();
  EXPECT_TRUE(eventually([&] { return target.metric(kInProgress) == 0; })) << target.metric(kInProgress);
  EXPECT_EQ(target.hello(), grpc::StatusCode::OK);
}

TEST(Metadata, OversizedBlocksAreRefusedAndOrdinaryOnesServed) {
  HostileTarget target;
  struct Case {
    const char* name;
    int entries;
    int entry_bytes;
    bool refused;
  };
  const Case cases[] = {{"a few entries", 10, 20, false},
                        {"2,000 entries", 2000, 16, true},
                        {"1 MiB block in CONTINUATION frames", 1024, 1024, true}};
  for (const Case& c : cases) {
    for (bool ack : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (ack ? ", acknowledged" : ", never acknowledged"));
      std::string out;
      json::Object answer = run_client(target.client({"big-metadata", "--entries",
                                                      std::to_string(c.entries), "--entry-bytes",
                                                      std::to_string(c.entry_bytes)},
                                                     ack),
                                       &out);
      double status = number(answer, "grpc_status");
      bool reset = number(answer, "rst") >= 0 || answer.find("goaway")->is_object();
      if (c.refused) {
        EXPECT_TRUE(status == 8 || reset) << out;
      } else {
        EXPECT_EQ(status, 0) << out;
      }
    }
  }
  EXPECT_EQ(target.hello(), grpc::StatusCode::OK);
}

TEST(Compression, CompressedFlagWithoutEncodingIsInternal) {
  HostileTarget target;
  json::Object flagged = run_client(target.client({"compressed", "--flag", "1"}));
  EXPECT_EQ(number(flagged, "grpc_status"), 13);
  const json::Value* message = flagged.find("grpc_message");
  ASSERT_TRUE(message != nullptr && message->is_string());
  EXPECT_NE(message->as_string().find("marked compressed"), std::string::npos) << message->as_string();
  json::Object plain = run_client(target.client({"compressed", "--flag", "0"}));
  EXPECT_EQ(number(plain, "grpc_status"), 0);
}

// A handler that returns at once a value that takes seconds to turn into
// JSON (a million small tables) is stopped at the time limit like a loop.
TEST(ReturnedValue, ConversionStopsAtTheTimeLimit) {
  HostileTarget target(Env{{"LAMBDA_TIME_LIMIT", "200"}});
  target.store.put_lambda("huge",
                          "return { handler = function() local row = {} for i = 1, 1000 do "
                          "row[i] = { i } end local t = {} for i = 1, 1000 do t[i] = row end "
                          "return { t = t } end }");
  lambda::v1::RunLambdaRequest request;
  request.set_lambda_id("huge");
  RawCallOptions options;
  options.timeout = 60s;
  RawReply reply = raw_call(local_channel(target.port), kRunLambda, {request.SerializeAsString()}, options);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(reply.status.error_message().rfind("run time limit exceeded\nstack traceback:", 0), 0u)
      << reply.status.error_message();
}

// Clients that connect to the admin port, send part of a request and wait.
std::vector<int> stall_admin_clients(int port, int count) {
  std::vector<int> fds;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      continue;
    }
    (void)!::write(fd, "GET /hea", 8);
    fds.push_back(fd);
  }
  return fds;
}

TEST(AdminPort, StalledClientsDoNotKeepHealthzFromAFreshClient) {
  HostileTarget target;
  std::vector<int> stalled = stall_admin_clients(target.admin_port, 200);
  EXPECT_EQ(stalled.size(), 200u);
  // Each probe would wait for a slot (or time out) if the stalled clients
  // held them all.
  for (int i = 0; i < 3; ++i) {
    HttpReply healthz = http_get(target.admin_port, "/healthz");
    EXPECT_EQ(healthz.status, 200);
  }
  for (int fd : stalled) ::close(fd);
  EXPECT_EQ(http_get(target.admin_port, "/healthz").status, 200);
}

}  // namespace
}  // namespace brivel::testing
