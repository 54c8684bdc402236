// Many distinct scripts cycled through a small code cache: every call of a
// later pass misses, compiles, inserts and evicts. Checks every answer and
// prints the service's RSS after each pass, which must stay flat once the
// cache is full.
//   code_cache_churn SERVICE_BINARY [SCRIPTS] [PASSES] [CACHE_LIMIT_BYTES]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "brivel/lambda/v1/lambda_service.pb.h"
#include "fake_store.h"
#include "grpc_call.h"
#include "service_process.h"

using namespace brivel;
using namespace brivel::testing;

namespace {

// About 2 KB of source: thirty small functions, then a handler that
// answers with the script's own number.
std::string script_for(int n) {
  std::string s = "local M = {}\n";
  for (int f = 0; f < 30; ++f) {
    s += "function M.f" + std::to_string(f) + "(x) local y = x * " + std::to_string(f + n) +
         " if y > 9 then y = y % 7 end return y end\n";
  }
  s += "M.handler = function(event) return { n = " + std::to_string(n) + " * 100 + M.f3(2) } end\n";
  s += "return M\n";
  return s;
}

// Built in two steps: "s" + to_string(n) trips a false -Wrestrict in g++ 12.
std::string lambda_id(int n) {
  std::string id = "s";
  id += std::to_string(n);
  return id;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SERVICE_BINARY [SCRIPTS] [PASSES] [CACHE_LIMIT_BYTES]\n", argv[0]);
    return 2;
  }
  const int scripts = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int passes = argc > 3 ? std::atoi(argv[3]) : 4;
  const std::string limit = argc > 4 ? argv[4] : std::to_string(8 << 20);

  FakeStore store;
  std::size_t source_bytes = 0;
  for (int n = 0; n < scripts; ++n) {
    std::string script = script_for(n);
    source_bytes += script.size();
    store.put_lambda(lambda_id(n), script);
  }
  int port = pick_free_port();
  ServiceProcess service(argv[1], {},
                         {{"STORE_URL", store.url()}, {"PORT", std::to_string(port)},
                          {"CODE_CACHE_LIMIT", limit}, {"ADMIN_PORT", std::nullopt}});
  if (!service.wait_for_log("for http\n") || !wait_for_port(port)) {
    std::fprintf(stderr, "the service did not start:\n%s", service.log().c_str());
    return 1;
  }
  auto channel = local_channel(port);
  std::printf("%d scripts, %zu KiB of source, cache limit %s bytes\n", scripts, source_bytes / 1024,
              limit.c_str());
  std::printf("RSS before the first call: %ld KiB\n", rss_kib(service.pid()));
  for (int pass = 1; pass <= passes; ++pass) {
    for (int n = 0; n < scripts; ++n) {
      lambda::v1::RunLambdaRequest request;
      request.set_lambda_id(lambda_id(n));
      RawReply reply = raw_call(channel, "/brivel.lambda.v1.Lambda/RunLambda",
                                {request.SerializeAsString()});
      lambda::v1::RunLambdaResponse response;
      if (reply.message) response.ParseFromString(*reply.message);
      int y = 2 * (3 + n) > 9 ? 2 * (3 + n) % 7 : 2 * (3 + n);
      std::string want = "{\"n\":" + std::to_string(n * 100 + y) + "}";
      if (!reply.status.ok() || response.event_json() != want) {
        std::fprintf(stderr, "pass %d, script %d: wrong answer %s %s (wanted %s)\n", pass, n,
                     reply.status.error_message().c_str(), response.event_json().c_str(), want.c_str());
        return 1;
      }
    }
    std::printf("RSS after pass %d: %ld KiB\n", pass, rss_kib(service.pid()));
    std::fflush(stdout);
  }
  std::printf("every answer correct\n");
  return 0;
}
