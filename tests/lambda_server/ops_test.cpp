// Production settings through the real binary: the admin listener's
// metrics and health endpoints, the graceful drain, the service-manager
// notifications, and the process without any of them.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "admin_client.h"
#include "brivel/lambda/v1/lambda_service.pb.h"
#include "brivel/store/v1/file_info_ops.pb.h"
#include "brivel/store/v1/lambda_ops.pb.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "fake_store.h"
#include "grpc_call.h"
#include "service_process.h"

namespace brivel::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;
using namespace std::chrono_literals;

// Full method paths, since calls go out as raw bytes through raw_call. The store paths also serve
// as keys for the fake store's handlers and for its record of calls.
constexpr const char* kRunLambda = "/brivel.lambda.v1.Lambda/RunLambda";
constexpr const char* kStoreNoop = "/brivel.store.v1.Store/Noop";
constexpr const char* kFindLambda = "/brivel.store.v1.Store/FindLambda";
constexpr const char* kHello = "return { handler = function() return { ok = true } end }";

// The environment of a service on `port`: none of the production settings
// unless `extra` gives them.
Env service_env(const std::string& store_url, int port, const Env& extra = {}) {
  Env env = {{"STORE_URL", store_url},
             {"PORT", std::to_string(port)},
             {"ADMIN_PORT", std::nullopt},
             {"SHUTDOWN_GRACE_SECONDS", std::nullopt},
             {"METRICS_LAMBDA_ID_LIMIT", std::nullopt},
             {"READINESS_HOLD_SECONDS", std::nullopt},
             {"CPU_SLOTS", std::nullopt},
             {"GRPC_HEALTH", std::nullopt},
             {"LOG_FORMAT", std::nullopt},
             {"NOTIFY_SOCKET", std::nullopt}};
  // Assignment through operator[] lets `extra` replace a default above as well as add a new name.
  // With insert, {"CPU_SLOTS", "3"} would lose to the empty entry already there.
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

// Returns status and raw message without checking either, because several tests expect the call to
// fail. The default timeout is well above the longest delay the store is given here (5 s), so a
// slow answer is not mistaken for a client timeout.
RawReply run_lambda(const std::shared_ptr<grpc::Channel>& channel, const std::string& id,
                    std::chrono::milliseconds timeout = 20s) {
  lambda::v1::RunLambdaRequest request;
  request.set_lambda_id(id);
  RawCallOptions options;
  options.timeout = timeout;
  return raw_call(channel, kRunLambda, {request.SerializeAsString()}, options);
}

// Polls `done` every 50 ms until it holds; false after `timeout`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // The condition is tried before the clock is looked at, so it runs at least once and a success
  // counts even if it comes late. A slow condition can overrun the timeout by its own duration.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A channel with a connection of its own: channels in one process otherwise
// share connections to the same address.
std::shared_ptr<grpc::Channel> fresh_connection(int port) {
  grpc::ChannelArguments args;
  // Without this the channel could ride on a connection opened before a drain began, and the
  // refused call in the Drain test would say nothing about new connections.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

// FindLambda answers with `script` after `delay`, for any id.
void serve_slowly(FakeStore& store, std::chrono::milliseconds delay) {
  // `delay` is captured by value because the store keeps the handler after this function has
  // returned. The handler replaces whatever was set for FindLambda before.
  store.on(kFindLambda, [delay](const StoreCall& call) {
    store::v1::FindLambdaRequest request;
    request.ParseFromString(call.messages.at(0));
    store::v1::FindLambdaResponse response;
    response.mutable_lambda()->set_id(request.id());
    response.mutable_lambda()->set_script(kHello);
    // The handler does not sleep; the delay travels with the reply. Tests count on the call
    // showing up in calls_to while its answer is still held back: that is how they know a run is
    // in progress.
    return StoreReply{grpc::Status::OK, response.SerializeAsString(), delay};
  });
}

// A service against a fake store, with an admin port.
struct AdminService {
  explicit AdminService(const Env& extra = {}) {
    Env settings = extra;
    // Set after copying `extra`, so the port always matches the one that get() asks.
    settings["ADMIN_PORT"] = std::to_string(admin_port);
    process = std::make_unique<ServiceProcess>(BRIVEL_SERVICE_BINARY, std::vector<std::string>{},
                                               service_env(store.url(), port, settings));
    // The log line shows that the admin listener is up before a test sends its first probe. EXPECT
    // is used because ASSERT cannot return from a constructor, so after a failed start the test
    // body still runs.
    EXPECT_TRUE(process->wait_for_log("Admin listening on 0.0.0.0:" + std::to_string(admin_port)))
        << process->log();
    channel = local_channel(port);
  }

  HttpReply get(const std::string& path) const { return http_get(admin_port, path); }

  // Order matters. The ports and the store must exist before the constructor body starts the
  // process with them, and members are destroyed in reverse, so the process is gone before the
  // store it calls.
  FakeStore store;
  int port = pick_free_port();
  int admin_port = pick_free_port();
  std::unique_ptr<ServiceProcess> process;
  std::shared_ptr<grpc::Channel> channel;
};

TEST(AdminMetrics, CountersFollowCallsAndStatuses) {
  AdminService service(Env{{"METRICS_LAMBDA_ID_LIMIT", "2"}});
  FakeStore& store = service.store;
  store.put_lambda("hello", kHello);
  store.put_lambda("second", kHello);
  // Uploads a file whose content is the same on each run, so the first run stores it and a later
  // one can be answered with a file the store already has.
  store.put_lambda("writer",
                   "return { handler = function(e, c) "
                   "return { id = c:generateFileFromContents('a.txt', 'abc').id } end }");
  auto& channel = service.channel;
  EXPECT_TRUE(raw_call(channel, "/brivel.lambda.v1.Lambda/Noop", {""}).status.ok());
  EXPECT_TRUE(raw_call(channel, "/brivel.lambda.v1.Lambda/Noop", {""}).status.ok());
  EXPECT_TRUE(run_lambda(channel, "hello").status.ok());
  // An unknown id must not take one of the two lambda id slots.
  EXPECT_EQ(run_lambda(channel, "missing").status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(run_lambda(channel, "second").status.ok());
  EXPECT_TRUE(run_lambda(channel, "writer").status.ok());
  // From here the store claims to know the file, so the second writer run skips the upload. That
  // gives two FindFileInfos calls but one StreamUploadedFile, one upload and one deduplicated.
  store.on("/brivel.store.v1.Store/FindFileInfos", [](const StoreCall&) {
    store::v1::FindFileInfosResponse found;
    found.add_file_infos()->set_id("already-there");
    return StoreReply{grpc::Status::OK, found.SerializeAsString(), {}};
  });
  EXPECT_TRUE(run_lambda(channel, "writer").status.ok());
  // A store that fails is counted apart from an unknown id.
  store.on(kFindLambda, [](const StoreCall&) {
    return StoreReply{grpc::Status(grpc::StatusCode::UNAVAILABLE, "store down"), "", {}};
  });
  EXPECT_EQ(run_lambda(channel, "hello").status.error_code(), grpc::StatusCode::UNAVAILABLE);
  // A method the service does not have is counted under the label "unknown" and not under the name
  // the client sent, so made-up names add no series.
  EXPECT_EQ(raw_call(channel, "/brivel.lambda.v1.Lambda/Nope", {""}).status.error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  // Six runs: hello, missing, second, writer twice, then hello with the store down; four are OK.
  // With a limit of 2, hello and second get their own id labels, and both writer runs plus the
  // missing one fall to __other__. The code cache misses for hello and writer, and hits for second
  // and the repeated writer; the two failed lookups bring no script to compile.
  const std::map<std::string, double> expected = {
      {R"(brivel_grpc_calls_total{method="Noop",code="OK"})", 2},
      {R"(brivel_grpc_calls_total{method="RunLambda",code="OK"})", 4},
      {R"(brivel_grpc_calls_total{method="RunLambda",code="NOT_FOUND"})", 1},
      {R"(brivel_grpc_calls_total{method="RunLambda",code="UNAVAILABLE"})", 1},
      {R"(brivel_grpc_calls_total{method="unknown",code="UNIMPLEMENTED"})", 1},
      {R"(brivel_grpc_calls_in_progress{method="RunLambda"})", 0},
      {"brivel_run_lambda_duration_seconds_count", 6},
      {R"(brivel_run_lambda_duration_seconds_bucket{le="+Inf"})", 6},
      {R"(brivel_run_lambda_by_id_total{lambda_id="hello",code="OK"})", 1},
      {R"(brivel_run_lambda_by_id_total{lambda_id="hello",code="UNAVAILABLE"})", 1},
      {R"(brivel_run_lambda_by_id_total{lambda_id="second",code="OK"})", 1},
      {R"(brivel_run_lambda_by_id_total{lambda_id="__other__",code="OK"})", 2},
      {R"(brivel_run_lambda_by_id_total{lambda_id="__other__",code="NOT_FOUND"})", 1},
      {R"(brivel_store_call_duration_seconds_count{method="FindLambda"})", 6},
      {R"(brivel_lambda_errors_total{kind="not_found"})", 1},
      {R"(brivel_lambda_errors_total{kind="store"})", 1},
      {R"(brivel_lambda_errors_total{kind="runtime"})", 0},
      {R"(brivel_store_call_duration_seconds_count{method="FindFileInfos"})", 2},
      {R"(brivel_store_call_duration_seconds_count{method="StreamUploadedFile"})", 1},
      {"brivel_uploads_total", 1},
      {"brivel_uploads_deduplicated_total", 1},
      {"brivel_draining", 0},
      // hello and second are the same text: compiled once.
      {"brivel_code_cache_misses_total", 2},
      {"brivel_code_cache_hits_total", 2},
      {"brivel_code_cache_evictions_total", 0},
      // No template rendered: the cache is there, empty, with its default limit.
      {"brivel_template_cache_misses_total", 0},
      {"brivel_template_cache_bytes", 0},
      {"brivel_template_cache_limit_bytes", 4194304},
  };
  std::map<std::string, double> seen;
  // The last call's counters land just after its answer has left.
  bool all_match = eventually([&] {
    // `seen` lives outside the lambda so that the last page fetched is still there for the checks
    // after the polling.
    HttpReply page = service.get("/metrics");
    if (page.status != 200) return false;
    seen = parse_metrics(page.body);
    for (const auto& [series, value] : expected) {
      // A series that is absent does not pass for zero: counters expected at 0, such as the
      // runtime errors, must be on the page already.
      if (!seen.count(series) || seen.at(series) != value) return false;
    }
    return true;
  });
  // Compares once more on the last page, so that a timeout names each series that is off. A
  // missing one shows as -1, which no expected value uses.
  for (const auto& [series, value] : expected) {
    EXPECT_EQ(seen.count(series) ? seen.at(series) : -1, value) << series;
  }
  EXPECT_TRUE(all_match);
  EXPECT_TRUE(seen.count("brivel_lua_memory_bytes"));
  // The standard process metrics and the build's version.
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    EXPECT_GT(seen.count(name) ? seen.at(name) : 0, 0) << name;
  }
  // Rough lower bounds that catch a wrong unit or origin: a start time counted from boot instead
  // of the Unix epoch, or memory given in kilobytes or pages instead of bytes.
  EXPECT_GT(seen["process_start_time_seconds"], 1.7e9);
  EXPECT_GT(seen["process_resident_memory_bytes"], 1e6);
  EXPECT_EQ(seen[R"(brivel_build_info{version="2.2.6"})"], 1);
  EXPECT_EQ(service.get("/nope").status, 404);
}

TEST(AdminHealth, ReadinessAsksTheStoreAtMostOncePerSecondAndNamesTheCause) {
  // With no hold, a failing store turns the answer to 503 as soon as the service notices it.
  AdminService service(Env{{"READINESS_HOLD_SECONDS", "0"}});
  EXPECT_EQ(service.get("/readyz").status, 200);
  service.store.on(kStoreNoop, [](const StoreCall&) {
    return StoreReply{grpc::Status(grpc::StatusCode::UNAVAILABLE, "disk on fire\nsecond line"),
                      std::nullopt, {}};
  });
  // Polled because the earlier good answer may be reused for up to a second before the store is
  // asked again.
  ASSERT_TRUE(eventually([&] { return service.get("/readyz").status == 503; }));
  // Cleared once the 503 is seen, so that the count below covers just the twenty probes and not
  // the polling before them.
  service.store.clear_calls();
  HttpReply reply;
  for (int i = 0; i < 20; ++i) reply = service.get("/readyz");
  EXPECT_EQ(reply.status, 503);
  // The line break in the store's message has become a space, which keeps the cause on one line.
  EXPECT_EQ(reply.body, "store Noop failed: UNAVAILABLE: disk on fire second line\n");
  // Twenty probes within well under a second: one store call, two if a
  // second boundary fell between them.
  EXPECT_LE(service.store.calls_to(kStoreNoop).size(), 2u);
  EXPECT_EQ(service.get("/healthz").status, 200);

  service.store.on(kStoreNoop, [](const StoreCall&) { return StoreReply{grpc::Status::OK, "", {}}; });
  EXPECT_TRUE(eventually([&] { return service.get("/readyz").status == 200; }));
}

TEST(AdminHealth, ReadinessFollowsTheStoreGoingAwayAndComingBack) {
  std::string db = ::testing::TempDir() + "/ready-" + std::to_string(::getpid()) + ".db";
  int store_port = pick_free_port();
  // Each start uses the same database and port, so the service finds the restarted store at the
  // URL it was given at its own start.
  auto start_store = [&] {
    auto store = std::make_unique<ServiceProcess>(
        BRIVEL_STORE_DEV,
        std::vector<std::string>{"serve", "--db", db, "--listen", "127.0.0.1:" + std::to_string(store_port)},
        Env{});
    EXPECT_TRUE(wait_for_port(store_port));
    return store;
  };
  auto store = start_store();
  int port = pick_free_port();
  int admin_port = pick_free_port();
  ServiceProcess service(BRIVEL_SERVICE_BINARY, {},
                         service_env("http://127.0.0.1:" + std::to_string(store_port), port,
                                     {{"ADMIN_PORT", std::to_string(admin_port)},
                                      {"READINESS_HOLD_SECONDS", "0"}}));
  ASSERT_TRUE(service.wait_for_log("Admin listening")) << service.log();
  EXPECT_EQ(http_get(admin_port, "/readyz").body, "ready\n");

  store.reset();  // SIGKILL
  HttpReply down;
  // The assignment inside the condition keeps the reply that ended the polling, so the body
  // checked next belongs to that same 503.
  EXPECT_TRUE(eventually([&] { return (down = http_get(admin_port, "/readyz")).status == 503; }));
  EXPECT_EQ(down.body.rfind("store Noop failed: ", 0), 0u) << down.body;
  // Liveness does not depend on the store: a 503 here would invite a supervisor to restart a
  // process that a restart cannot help.
  EXPECT_EQ(http_get(admin_port, "/healthz").status, 200);

  store = start_store();
  // Bounded by the store channel's reconnect backoff after a short outage.
  EXPECT_TRUE(eventually([&] { return http_get(admin_port, "/readyz").status == 200; }, 30s));
}

TEST(AdminHealth, ReadinessHoldsThroughAShortStoreFailureButNotADrain) {
  AdminService service(Env{{"READINESS_HOLD_SECONDS", "2"}, {"SHUTDOWN_GRACE_SECONDS", "5"}});
  service.store.on(kStoreNoop, [](const StoreCall&) {
    return StoreReply{grpc::Status(grpc::StatusCode::UNAVAILABLE, "blip"), std::nullopt, {}};
  });
  auto failing_from = std::chrono::steady_clock::now();
  // Still ready while the failure is younger than the hold, saying so.
  HttpReply held;
  // The held state is a passing one, between the first failed check and the end of the two
  // seconds, so the test polls for its text and keeps that reply for the checks below.
  ASSERT_TRUE(eventually([&] {
    held = service.get("/readyz");
    return held.body.find("store failing") != std::string::npos;
  }));
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body.rfind("ready (store failing for ", 0), 0u) << held.body;
  EXPECT_NE(held.body.find("UNAVAILABLE: blip"), std::string::npos) << held.body;
  ASSERT_TRUE(eventually([&] { return service.get("/readyz").status == 503; }));
  // The 503 must not come before the hold has run out, counted from the moment the store began to
  // fail.
  EXPECT_GE(std::chrono::steady_clock::now() - failing_from, 2s);

  // One success clears the failure; the next one is held again.
  service.store.on(kStoreNoop, [](const StoreCall&) { return StoreReply{grpc::Status::OK, "", {}}; });
  ASSERT_TRUE(eventually([&] { return service.get("/readyz").status == 200; }));
  service.store.on(kStoreNoop, [](const StoreCall&) {
    return StoreReply{grpc::Status(grpc::StatusCode::UNAVAILABLE, "again"), std::nullopt, {}};
  });
  ASSERT_TRUE(eventually([&] { return service.get("/readyz").body.find("again") != std::string::npos; }));
  // A drain does not wait for the hold. A call in progress keeps the
  // draining process up for the check: with none, it may exit first.
  serve_slowly(service.store, 1500ms);
  RawReply slow;
  std::thread caller([&] { slow = run_lambda(service.channel, "slow"); });
  // The signal must wait until the run has reached the store, or there may be no call to keep the
  // process up. EXPECT rather than ASSERT: returning here with the thread unjoined would end the
  // whole test program.
  EXPECT_TRUE(eventually([&] { return service.store.calls_to(kFindLambda).size() == 1; }));
  ::kill(service.process->pid(), SIGTERM);
  EXPECT_TRUE(service.process->wait_for_log("Draining"));
  EXPECT_EQ(service.get("/readyz").status, 503);
  caller.join();
}

// grpc.health.v1.Health/Check's answer: SERVING is 1, NOT_SERVING 2.
std::optional<int> health_status(const std::shared_ptr<grpc::Channel>& channel,
                                 grpc::StatusCode* code = nullptr) {
  RawReply reply = raw_call(channel, "/grpc.health.v1.Health/Check", {""});
  if (code != nullptr) *code = reply.status.error_code();
  // No value means that the call failed or brought no message, which keeps a service that is not
  // there apart from one that answers UNKNOWN (0).
  if (!reply.status.ok() || !reply.message) return std::nullopt;
  // Decodes the protobuf message by hand: byte 0x08 is the tag of field 1 as a varint, and the
  // next byte is its value. The bytes 08 01 give 1, SERVING. Proto3 leaves out a zero field, so
  // UNKNOWN comes as an empty message.
  if (reply.message->size() == 2 && (*reply.message)[0] == '\x08') return (*reply.message)[1];
  return 0;  // UNKNOWN (the field left out)
}

TEST(GrpcHealth, FollowsTheStoreAndTheDrainOnlyWhenOn) {
  AdminService service(Env{{"GRPC_HEALTH", "1"}, {"READINESS_HOLD_SECONDS", "0"},
                           {"SHUTDOWN_GRACE_SECONDS", "5"}});
  EXPECT_EQ(health_status(service.channel), 1);
  service.store.on(kStoreNoop, [](const StoreCall&) {
    return StoreReply{grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), std::nullopt, {}};
  });
  EXPECT_TRUE(eventually([&] { return health_status(service.channel) == 2; }));
  service.store.on(kStoreNoop, [](const StoreCall&) { return StoreReply{grpc::Status::OK, "", {}}; });
  EXPECT_TRUE(eventually([&] { return health_status(service.channel) == 1; }));
  // Reflection lists the service, and describes it.
  grpc::reflection::v1::ServerReflectionRequest list;
  list.set_list_services("*");
  grpc::reflection::v1::ServerReflectionRequest file;
  file.set_file_containing_symbol("grpc.health.v1.Health");
  const char* reflection = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
  RawReply listed = raw_call(service.channel, reflection, {list.SerializeAsString()});
  grpc::reflection::v1::ServerReflectionResponse services;
  ASSERT_TRUE(listed.message && services.ParseFromString(*listed.message));
  // The health service is expected as a third entry, after the others; the index below relies on
  // that order.
  ASSERT_EQ(services.list_services_response().service_size(), 3);
  EXPECT_EQ(services.list_services_response().service(2).name(), "grpc.health.v1.Health");
  RawReply described = raw_call(service.channel, reflection, {file.SerializeAsString()});
  grpc::reflection::v1::ServerReflectionResponse files;
  ASSERT_TRUE(described.message && files.ParseFromString(*described.message));
  EXPECT_EQ(files.file_descriptor_response().file_descriptor_proto_size(), 1);
  ::kill(service.process->pid(), SIGTERM);
  ASSERT_TRUE(service.process->wait_for_log("Draining"));
  // Not compared with 2, because a draining process may answer NOT_SERVING or fail the call
  // altogether; either is fine as long as it does not say SERVING.
  EXPECT_NE(health_status(service.channel), 1);
  EXPECT_EQ(service.process->wait_exit(10s), 0);

  AdminService without;
  // Starts as OK so that UNIMPLEMENTED below can come from nothing but the call itself.
  grpc::StatusCode code = grpc::StatusCode::OK;
  EXPECT_EQ(health_status(without.channel, &code), std::nullopt);
  EXPECT_EQ(code, grpc::StatusCode::UNIMPLEMENTED);
}

TEST(WorkerSlots, FollowTheCpusTheProcessMayUseOrTheSetting) {
  // Runs a whole service for each setting and reads its gauge. The binary is a parameter so that
  // another program can launch the service. If the gauge is missing, operator[] yields 0, which
  // matches neither expected count.
  auto slots_of = [](const std::string& binary, std::vector<std::string> args, const Env& extra) {
    FakeStore store;
    int port = pick_free_port();
    int admin_port = pick_free_port();
    Env env = service_env(store.url(), port, extra);
    env["ADMIN_PORT"] = std::to_string(admin_port);
    ServiceProcess service(binary, args, env);
    EXPECT_TRUE(service.wait_for_log("Admin listening")) << service.log();
    return parse_metrics(http_get(admin_port, "/metrics").body)["brivel_worker_cpu_slots"];
  };
  EXPECT_EQ(slots_of(BRIVEL_SERVICE_BINARY, {}, {{"CPU_SLOTS", "3"}}), 3);
  // taskset pins the service to CPU 0. On a machine with two or more CPUs, a count of 1 shows that
  // the allowed CPUs are counted, not the installed ones; with a single CPU both would be 1 and
  // prove nothing.
  if (std::thread::hardware_concurrency() >= 2) {
    EXPECT_EQ(slots_of("/usr/bin/taskset", {"-c", "0", BRIVEL_SERVICE_BINARY}, {}), 1);
  }
  FakeStore store;
  // A setting that does not parse must stop the start with exit code 1 and not fall back to a
  // default.
  ServiceProcess bad(BRIVEL_SERVICE_BINARY, {}, service_env(store.url(), pick_free_port(), {{"CPU_SLOTS", "two"}}));
  EXPECT_EQ(bad.wait_exit(), 1);
  EXPECT_NE(bad.log().find("Error: invalid CPU_SLOTS: \"two\" is not a whole number"), std::string::npos)
      << bad.log();
}

TEST(Drain, FinishesTheCallInProgressRefusesNewOnesAndExitsZero) {
  NotifySocket notify;
  AdminService service({{"SHUTDOWN_GRACE_SECONDS", "10"}, {"NOTIFY_SOCKET", notify.path()}});
  EXPECT_EQ(notify.receive(5s), "READY=1");
  // The numbers fit together: the answer takes 1.5 s, which leaves time for the checks during the
  // drain, and the 10 s grace period is long enough for the call to finish.
  serve_slowly(service.store, 1500ms);
  RawReply slow;
  std::thread caller([&] { slow = run_lambda(service.channel, "slow"); });
  ASSERT_TRUE(eventually([&] { return service.store.calls_to(kFindLambda).size() == 1; }));

  ::kill(service.process->pid(), SIGTERM);
  ASSERT_TRUE(service.process->wait_for_log("Draining")) << service.process->log();
  EXPECT_EQ(notify.receive(5s), "STOPPING=1");
  HttpReply ready = service.get("/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "draining: the service is shutting down\n");
  // "Draining" is logged just before the listener shuts: a connection made
  // in between would still be served.
  ASSERT_TRUE(eventually([&] { return !wait_for_port(service.port, 1ms); }));
  // An accepted call would come back OK after the store's 1.5 s, inside the 2 s timeout. So
  // UNAVAILABLE shows a refusal, as a mere timeout would give DEADLINE_EXCEEDED.
  RawReply refused = run_lambda(fresh_connection(service.port), "slow", 2s);
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::UNAVAILABLE) << refused.status.error_message();

  // `slow` is written by the caller's thread, so it may be read only after the join.
  caller.join();
  EXPECT_TRUE(slow.status.ok()) << slow.status.error_message();
  lambda::v1::RunLambdaResponse response;
  ASSERT_TRUE(slow.message && response.ParseFromString(*slow.message));
  EXPECT_EQ(response.event_json(), R"({"ok":true})");
  EXPECT_EQ(service.process->wait_exit(15s), 0);
  EXPECT_NE(service.process->log().find("Drained finished=1 cancelled=0"), std::string::npos)
      << service.process->log();
  // The refused call never got as far as the store: the one fetch is the slow call's.
  EXPECT_EQ(service.store.calls_to(kFindLambda).size(), 1u);
}

TEST(Drain, CutsOffCallsStillRunningWhenTheGracePeriodEnds) {
  AdminService service(Env{{"SHUTDOWN_GRACE_SECONDS", "1"}});
  // The answer is due after 5 s and the grace period ends after 1 s, so an exit within the 4 s
  // allowed below must come from cutting the call off. The exit code is still 0, since a drain
  // that cancels calls is an orderly end.
  serve_slowly(service.store, 5s);
  RawReply slow;
  std::thread caller([&] { slow = run_lambda(service.channel, "slow"); });
  ASSERT_TRUE(eventually([&] { return service.store.calls_to(kFindLambda).size() == 1; }));
  ::kill(service.process->pid(), SIGTERM);
  // Before the call would end by itself.
  EXPECT_EQ(service.process->wait_exit(4s), 0);
  caller.join();
  EXPECT_FALSE(slow.status.ok());
  EXPECT_NE(service.process->log().find("Drained finished=0 cancelled=1"), std::string::npos)
      << service.process->log();
}

TEST(Defaults, NothingElseListensAndSigtermEndsTheProcessAtOnce) {
  FakeStore store;
  serve_slowly(store, 5s);
  int port = pick_free_port();
  ServiceProcess service(BRIVEL_SERVICE_BINARY, {}, service_env(store.url(), port));
  // Without an admin port there is no "Admin listening" line to wait for, so the test waits for
  // the main listener's line and then for the port itself.
  ASSERT_TRUE(service.wait_for_log("for http\n")) << service.log();
  ASSERT_TRUE(wait_for_port(port));
  // Compares the whole set, so any additional listening port fails the test, not just an admin
  // one.
  EXPECT_EQ(listening_ports(service.pid()), std::set<int>{port});

  RawReply slow;
  std::thread caller([&] { slow = run_lambda(local_channel(port), "slow"); });
  ASSERT_TRUE(eventually([&] { return store.calls_to(kFindLambda).size() == 1; }));
  ::kill(service.pid(), SIGTERM);
  // With no grace period set, the signal itself ends the process: SIGTERM is 15, so the result is
  // 143, where a drain would give 0. The 2 s limit is below the store's 5 s delay, so the process
  // cannot have waited for the call.
  EXPECT_EQ(service.wait_exit(2s), 128 + SIGTERM);
  caller.join();
  EXPECT_FALSE(slow.status.ok());
  EXPECT_EQ(service.log().find("Admin"), std::string::npos);
  EXPECT_EQ(service.log().find("Draining"), std::string::npos);
}

}  // namespace
}  // namespace brivel::testing
