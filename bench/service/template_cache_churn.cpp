// Many distinct templates cycled through a small template cache: every
// call of a later pass misses, parses, keeps and evicts. Checks every
// answer and prints the service's RSS after each pass, which must stay flat
// once the cache is full.
//   template_cache_churn SERVICE_BINARY [TEMPLATES] [PASSES] [CACHE_LIMIT_BYTES]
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

// One lambda renders the template the event names: about 1 KB of text
// around a range, distinct for every n.
constexpr const char* kScript = R"(return { handler = function(event, context)
  local t = string.rep("line of template text " .. event.n .. "\n", 40) ..
            "{{ range $k, $v := .values }}{{ $k }}={{ $v | quote }};{{ end }}"
  local f = context:generateFileFromHelmTemplate(t, { values = { a = event.n, b = "x" } }, "f" .. event.n)
  return { size = f.size }
end })";

std::size_t rendered_size(int n) {
  std::string line = "line of template text " + std::to_string(n) + "\n";
  return line.size() * 40 + ("a=\"" + std::to_string(n) + "\";b=\"x\";").size();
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
    std::fprintf(stderr, "usage: %s SERVICE_BINARY [TEMPLATES] [PASSES] [CACHE_LIMIT_BYTES]\n", argv[0]);
    return 2;
  }
  const int templates = argc > 2 ? std::atoi(argv[2]) : 5000;
  const int passes = argc > 3 ? std::atoi(argv[3]) : 4;
  const std::string limit = argc > 4 ? argv[4] : std::to_string(1 << 20);

  FakeStore store;
  store.put_lambda("churn", kScript);
  int port = pick_free_port();
  ServiceProcess service(argv[1], {},
                         {{"STORE_URL", store.url()}, {"PORT", std::to_string(port)},
                          {"TEMPLATE_CACHE_LIMIT", limit}, {"ADMIN_PORT", std::nullopt}});
  if (!service.wait_for_log("for http\n") || !wait_for_port(port)) {
    std::fprintf(stderr, "the service did not start:\n%s", service.log().c_str());
    return 1;
  }
  auto channel = local_channel(port);
  std::printf("%d templates of about 1 KiB, template cache limit %s bytes\n", templates, limit.c_str());
  std::printf("RSS before the first call: %ld KiB\n", rss_kib(service.pid()));
  for (int pass = 1; pass <= passes; ++pass) {
    for (int n = 0; n < templates; ++n) {
      lambda::v1::RunLambdaRequest request;
      request.set_lambda_id("churn");
      request.set_event_json("{\"n\":" + std::to_string(n) + "}");
      RawReply reply = raw_call(channel, "/brivel.lambda.v1.Lambda/RunLambda",
                                {request.SerializeAsString()});
      lambda::v1::RunLambdaResponse response;
      if (reply.message) response.ParseFromString(*reply.message);
      std::string want = "{\"size\":" + std::to_string(rendered_size(n)) + "}";
      if (!reply.status.ok() || response.event_json() != want) {
        std::fprintf(stderr, "pass %d, template %d: wrong answer %s %s (wanted %s)\n", pass, n,
                     reply.status.error_message().c_str(), response.event_json().c_str(), want.c_str());
        return 1;
      }
    }
    store.clear_calls();
    std::printf("RSS after pass %d: %ld KiB\n", pass, rss_kib(service.pid()));
    std::fflush(stdout);
  }
  std::printf("every answer correct\n");
  return 0;
}
