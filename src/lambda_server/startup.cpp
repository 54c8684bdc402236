#include "lambda_server/startup.h"

#include <arpa/inet.h>
#include <signal.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "brivel_proto/decode.h"
#include "brivel_proto/descriptor_set.h"
#include "lambda_server/admin/http_listener.h"
#include "lambda_server/admin/readiness.h"
#include "lambda_server/admin/routes.h"
#include "lambda_server/bind_address.h"
#include "lambda_server/lifecycle.h"
#include "logging/logging.h"
#include "metrics/metrics.h"
#include "metrics/process_metrics.h"
#include "util/quote.h"
#include "lambda_server/reflection.h"
#include "lambda_server/store_health.h"
#include "lambda_server/tls_config.h"
#include "lambda_server/v1/service.h"
#include "store/store_client.h"
#include "util/memory_budget.h"
#include "util/utf8.h"

namespace brivel::startup {

namespace {

constexpr std::string_view kDefaultStoreUrl = "http://127.0.0.1:3001";
constexpr std::string_view kDefaultPort = "3002";

struct StoreAddress {
  std::string text;    // as configured
  std::string scheme;  // empty for an authority-only address
  std::string host;    // without brackets for IPv6 literals
  std::string target;  // what the gRPC channel dials: host:port
  bool tls = false;
};

// Settings for running in production; all unset by default.
struct OpsSettings {
  std::optional<uint16_t> admin_port;                 // ADMIN_PORT
  BindAddress admin_address;                          // ADMIN_LISTEN_ADDRESS
  std::optional<std::chrono::seconds> shutdown_grace;  // SHUTDOWN_GRACE_SECONDS
  std::size_t lambda_id_limit = 0;                    // METRICS_LAMBDA_ID_LIMIT
  // READINESS_HOLD_SECONDS: how long the store may fail before /readyz
  // turns 503. Every replica asks the same store, so at once would take the
  // whole fleet out of the balancer for one blip; five seconds cover a store
  // restart and the channel's first reconnect (about a second) with a
  // probe period to spare, while a real outage still empties the fleet
  // within seconds. A drain turns it 503 at once whatever this says.
  std::chrono::seconds readiness_hold{5};
  bool grpc_health = false;  // GRPC_HEALTH=1
};

using logging::Level;
using logging::kTargetMain;

constexpr const char* kDefaultCaBundle = "/etc/ssl/certs/ca-certificates.crt";

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Characters allowed anywhere in a URI (RFC 3986 unreserved, reserved and
// the percent sign).
bool is_uri_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr && c != '\0';
}

Status invalid_address(std::string_view text, std::string_view reason) {
  return Status::InvalidArgument("invalid store address " + debug_quote(text) + ": " +
                                 std::string(reason));
}

grpc::ChannelArguments store_channel_arguments() {
  grpc::ChannelArguments args;
  // Our own code checks response sizes so that the texts are ours.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // Nothing reads channelz here; it would count and time every store call.
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  return args;
}

// Opens the channel and waits, without a timeout, until it is connected or
// has failed to connect.
bool connect_eagerly(grpc::Channel& channel) {
  grpc_connectivity_state state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    channel.WaitForStateChange(state, gpr_inf_future(GPR_CLOCK_MONOTONIC));
    state = channel.GetState(true);
  }
  return true;
}

// Explains why a port could not be bound by trying it once ourselves.
std::string bind_failure_reason(const BindAddress& host, uint16_t port) {
  int fd = ::socket(host.family, SOCK_STREAM, 0);
  if (fd < 0) return std::strerror(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr;
  socklen_t length = host.to_sockaddr(port, addr);
  std::string reason;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    int err = errno;
    reason = std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
  } else {
    reason = logging::last_library_error();
    if (reason.empty()) reason = "the server could not be started";
  }
  ::close(fd);
  return reason;
}

// Strict port text: ASCII digits only, 0..65535, no blanks or signs.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// Parses STORE_URL's value as a URI: [scheme "://"] authority [path].
Result<StoreAddress> parse_store_address(std::string_view text) {
  if (text.empty()) return invalid_address(text, "empty string");
  for (char c : text) {
    if (!is_uri_char(c)) return invalid_address(text, "invalid uri character");
  }
  StoreAddress address;
  address.text = std::string(text);
  std::string_view rest = text;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, sep);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) {
      return invalid_address(text, "invalid scheme");
    }
    for (char c : scheme) {
      if (!is_scheme_char(c)) return invalid_address(text, "invalid scheme");
    }
    address.scheme = std::string(scheme);
    rest = rest.substr(sep + 3);
  } else if (rest[0] == '/') {
    // A path alone: a valid URI, but without a host to connect to.
    return invalid_address(text, "the address has no host");
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return invalid_address(text, "the address has no host");

  std::string_view host = authority;
  std::string_view port;
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid_address(text, "invalid authority");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid_address(text, "invalid authority");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return invalid_address(text, "the address has no host");
  if (!port.empty() && !parse_port(port)) return invalid_address(text, "invalid port number");

  address.host = std::string(host);
  address.tls = address.scheme == "https";
  std::string port_text = !port.empty() ? std::string(port) : address.tls ? "443" : "80";
  bool ipv6 = address.host.find(':') != std::string::npos;
  address.target = (ipv6 ? "[" + address.host + "]" : address.host) + ":" + port_text;
  return address;
}

// The operating system's trusted roots as PEM text. Fails when the bundle
// is missing, unreadable or holds no certificate.
Result<std::string> load_root_certificates() {
  const char* path = std::getenv("SSL_CERT_FILE");
  if (path == nullptr || *path == '\0') path = kDefaultCaBundle;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Status::FailedPrecondition(std::string("no trusted root certificates: cannot read ") +
                                      path);
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string pem = buffer.str();

  // Count the certificates that actually parse; a bundle without any is as
  // good as none (gRPC would otherwise fall back to roots of its own).
  int count = 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++count;
    X509_free(cert);
  }
  BIO_free(bio);
  if (count == 0) {
    return Status::FailedPrecondition(std::string("no trusted root certificates found in ") + path);
  }
  return pem;
}

// The environment variable's value, or nullopt when unset or not UTF-8.
std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A whole number from the environment; nullopt when unset, an error when
// set to anything else.
Result<std::optional<std::uint64_t>> read_count(const char* name) {
  std::optional<std::string> text = read_env(name);
  if (!text) return std::optional<std::uint64_t>();
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (text->empty() || error != std::errc() || end != text->data() + text->size()) {
    return Status::InvalidArgument(std::string("invalid ") + name + ": " + debug_quote(*text) +
                                   " is not a whole number");
  }
  return std::optional<std::uint64_t>(value);
}

// An eighth of the memory the process may use (Lua's budget is three
// quarters), and at least 64 MiB, so that a dozen requests of the largest
// size still fit at once.
std::size_t default_transport_limit() {
  return std::max<std::size_t>(MemoryBudget::process_memory() / 8, std::size_t{64} << 20);
}

Result<RunLimits> read_run_limits() {
  RunLimits limits;
  Result<std::optional<std::uint64_t>> memory = read_count("LAMBDA_MEMORY_LIMIT");
  if (!memory.ok()) return memory.status();
  if (*memory) limits.memory_bytes = static_cast<std::size_t>(**memory);
  Result<std::optional<std::uint64_t>> time = read_count("LAMBDA_TIME_LIMIT");
  if (!time.ok()) return time.status();
  if (*time) limits.run_time = std::chrono::milliseconds(**time);
  Result<std::optional<std::uint64_t>> cache = read_count("CODE_CACHE_LIMIT");
  if (!cache.ok()) return cache.status();
  limits.code_cache_bytes = static_cast<std::size_t>(cache->value_or(lua::kDefaultCodeCacheLimit));
  Result<std::optional<std::uint64_t>> budget = read_count("MEMORY_BUDGET");
  if (!budget.ok()) return budget.status();
  if (*budget) MemoryBudget::service().set_limit(static_cast<std::size_t>(**budget));
  return limits;
}

// The settings for production from the environment; an error names the
// bad variable.
Result<OpsSettings> read_ops_settings() {
  OpsSettings settings;
  if (std::optional<std::string> text = read_env("ADMIN_PORT")) {
    settings.admin_port = parse_port(*text);
    if (!settings.admin_port) {
      return Status::InvalidArgument("invalid ADMIN_PORT: " + debug_quote(*text));
    }
  }
  Result<BindAddress> admin_address = read_bind_address("ADMIN_LISTEN_ADDRESS");
  if (!admin_address.ok()) return admin_address.status();
  settings.admin_address = *admin_address;
  Result<std::optional<std::uint64_t>> grace = read_count("SHUTDOWN_GRACE_SECONDS");
  if (!grace.ok()) return grace.status();
  if (*grace) settings.shutdown_grace = std::chrono::seconds(**grace);
  Result<std::optional<std::uint64_t>> ids = read_count("METRICS_LAMBDA_ID_LIMIT");
  if (!ids.ok()) return ids.status();
  settings.lambda_id_limit = static_cast<std::size_t>(ids->value_or(0));
  if (std::optional<std::string> health = read_env("GRPC_HEALTH"); health && !health->empty()) {
    if (*health != "0" && *health != "1") {
      return Status::InvalidArgument("invalid GRPC_HEALTH: " + debug_quote(*health) + " (0 or 1)");
    }
    settings.grpc_health = *health == "1";
  }
  Result<std::optional<std::uint64_t>> hold = read_count("READINESS_HOLD_SECONDS");
  if (!hold.ok()) return hold.status();
  if (*hold) settings.readiness_hold = std::chrono::seconds(std::min<std::uint64_t>(**hold, 86400));
  return settings;
}

metrics::Sample gauge(std::string name, std::string help, std::string labels, double value) {
  return {std::move(name), std::move(help), "gauge", std::move(labels), value};
}

metrics::Sample counter(std::string name, std::string help, double value) {
  return {std::move(name), std::move(help), "counter", "", value};
}

// The compiled-script cache's use, for the metrics page.
void add_code_cache_samples(const lua::CodeCache& cache, std::vector<metrics::Sample>& samples) {
  lua::CodeCache::Counts counts = cache.counts();
  samples.push_back(counter("brivel_code_cache_hits_total",
                            "Calls whose script was found compiled in the code cache.",
                            static_cast<double>(counts.hits)));
  samples.push_back(counter("brivel_code_cache_misses_total",
                            "Calls whose script had to be compiled.",
                            static_cast<double>(counts.misses)));
  samples.push_back(counter("brivel_code_cache_evictions_total",
                            "Compiled scripts dropped from the code cache to stay within its limit.",
                            static_cast<double>(counts.evictions)));
  samples.push_back(gauge("brivel_code_cache_bytes",
                          "Bytes held by the code cache: scripts and their bytecode.", "",
                          static_cast<double>(counts.bytes)));
  samples.push_back(gauge("brivel_code_cache_limit_bytes", "The code cache's byte limit.", "",
                          static_cast<double>(cache.limit())));
}

// What the pool and the memory budget hold at scrape time.
std::vector<metrics::Sample> pool_samples(const WorkerPool& pool) {
  std::vector<metrics::Sample> samples;
  const char* help = "Lambda tasks by state: started and not finished, parked on a wait, queued.";
  samples.push_back(gauge("brivel_worker_tasks", help, "state=\"under_way\"",
                          static_cast<double>(pool.under_way())));
  samples.push_back(gauge("brivel_worker_tasks", help, "state=\"parked\"",
                          static_cast<double>(pool.parked())));
  samples.push_back(gauge("brivel_worker_tasks", help, "state=\"queued\"",
                          static_cast<double>(pool.queued())));
  samples.push_back(gauge("brivel_worker_cpu_slots", "Lambdas that may run at once.", "",
                          static_cast<double>(pool.cpu_slots())));
  samples.push_back(gauge("brivel_lua_memory_bytes",
                          "Bytes held by Lua states and the host buffers of their calls.", "",
                          static_cast<double>(MemoryBudget::service().in_use())));
  samples.push_back(gauge("brivel_lua_memory_limit_bytes", "The memory budget of all calls together.",
                          "", static_cast<double>(MemoryBudget::service().limit())));
  return samples;
}

struct AdminEndpoints {
  std::unique_ptr<admin::Readiness> readiness;
  std::unique_ptr<admin::HttpListener> listener;
};

Result<AdminEndpoints> start_admin(const OpsSettings& ops, const store::StoreChannel& channel,
                                   WorkerPool& workers, const lua::CodeCache& cache) {
  AdminEndpoints admin;
  admin.readiness =
      std::make_unique<admin::Readiness>(channel, std::chrono::seconds(1), ops.readiness_hold);
  const BindAddress& address = ops.admin_address;
  uint16_t port = *ops.admin_port;
  auto samples = [&workers, &cache] {
    std::vector<metrics::Sample> all = pool_samples(workers);
    add_code_cache_samples(cache, all);
    metrics::add_process_samples(all);
    return all;
  };
  auto listener =
      admin::HttpListener::start(address, port, admin::routes(*admin.readiness, samples));
  if (!listener.ok()) return listener.status();
  admin.listener = std::move(listener).value();
  logging::write(Level::kInfo, kTargetMain,
                 "Admin listening on " + address.with_port(admin.listener->port()) +
                     " for /metrics, /healthz and /readyz");
  return admin;
}

// Readiness turns false first, so that balancers stop sending; then the
// listener closes and calls in progress get until the deadline to finish.
void drain(grpc::Server& server, LambdaServer& lambda, admin::Readiness* readiness,
           std::chrono::seconds grace, int signal) {
  if (readiness != nullptr) readiness->start_draining();
  if (grpc::HealthCheckServiceInterface* health = server.GetHealthCheckService()) health->Shutdown();
  lambda.start_draining();
  logging::write(Level::kInfo, kTargetMain, "Draining: finishing calls in progress, refusing new ones",
                 {{"signal", signal == SIGINT ? "SIGINT" : "SIGTERM"},
                  {"grace_seconds", std::to_string(grace.count())}});
  lifecycle::notify_service_manager("STOPPING=1");
  server.Shutdown(std::chrono::system_clock::now() + grace);
  DrainCounts counts = lambda.drain_counts();
  logging::write(Level::kInfo, kTargetMain, "Drained",
                 {{"finished", std::to_string(counts.finished)},
                  {"cancelled", std::to_string(counts.cancelled)}});
}

struct Settings {
  RunLimits limits;
  OpsSettings ops;
  // Bytes the gRPC transport may hold for requests not yet read
  // (TRANSPORT_MEMORY_LIMIT).
  std::size_t transport_bytes = 0;
};

// Every setting but the two addresses, which are read where they are used.
Result<Settings> read_settings() {
  Result<RunLimits> limits = read_run_limits();
  if (!limits.ok()) return limits.status();
  Result<OpsSettings> ops = read_ops_settings();
  if (!ops.ok()) return ops.status();
  Result<std::optional<std::uint64_t>> transport = read_count("TRANSPORT_MEMORY_LIMIT");
  if (!transport.ok()) return transport.status();
  std::size_t transport_bytes = transport->value_or(default_transport_limit());
  return Settings{*limits, *ops, transport_bytes};
}

// The OS roots, plus STORE_CA_FILE's certificates and STORE_TLS_*'s client
// certificate when they are given.
std::shared_ptr<grpc::ChannelCredentials> store_credentials(const StoreAddress& address,
                                                            const std::string& roots,
                                                            const tls::StoreTls& extra) {
  if (!address.tls) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = extra.extra_roots.empty() ? roots : roots + "\n" + extra.extra_roots;
  if (extra.identity) {
    tls.pem_cert_chain = extra.identity->certificate_chain;
    tls.pem_private_key = extra.identity->private_key;
  }
  return grpc::SslCredentials(tls);
}

}  // namespace

Result<store::StoreChannel> connect_store(const std::string& store_url) {
  // TLS configuration is made whatever the scheme; its failure is reported
  // once the address has been parsed.
  Result<std::string> roots = load_root_certificates();

  Result<StoreAddress> address = parse_store_address(store_url);
  if (!address.ok()) return address.status();
  if (!roots.ok()) return roots.status();
  Result<tls::StoreTls> extra = tls::read_store_tls();
  if (!extra.ok()) return extra.status();

  store::StoreChannel channel = grpc::CreateCustomChannel(
      address->target, store_credentials(*address, *roots, *extra), store_channel_arguments());
  if (!connect_eagerly(*channel)) {
    logging::write(Level::kError, kTargetMain, "Failed connecting to store service");
    return Status::Unavailable("transport error: could not connect to the store at " +
                               address->target);
  }

  auto noop = store::StoreClient(channel).noop_blocking({});
  if (!noop.ok()) {
    const Status& s = noop.status();
    return Status(s.code, "status: " + std::string(status_code_camel_name(s.code)) +
                              ", message: " + debug_quote(s.message));
  }
  logging::write(Level::kInfo, kTargetMain, "Connected to store service",
                 {{"store_url", address->text}});
  return channel;
}

namespace {

struct ListenAddress {
  std::string text;  // HOST:PORT, an IPv6 host in brackets
  BindAddress host;
  uint16_t port;
  // Plain text unless TLS_CERT_FILE and TLS_KEY_FILE are set.
  std::shared_ptr<grpc::ServerCredentials> credentials;
};

// Where the gRPC listener binds, from LISTEN_ADDRESS and PORT.
Result<ListenAddress> read_listen_address() {
  Result<BindAddress> host = read_bind_address("LISTEN_ADDRESS");
  if (!host.ok()) return host.status();
  std::string port_text = read_env("PORT").value_or(std::string(kDefaultPort));
  std::optional<uint16_t> port = parse_port(port_text);
  if (!port) {
    return Status::InvalidArgument("invalid socket address syntax: " +
                                   debug_quote(host->shown() + ":" + port_text));
  }
  return ListenAddress{host->with_port(*port), *host, *port, grpc::InsecureServerCredentials()};
}

// The service port's TLS from TLS_CERT_FILE, TLS_KEY_FILE and
// TLS_CLIENT_CA_FILE; null when they are unset.
Result<std::unique_ptr<tls::ServerTls>> start_server_tls() {
  Result<std::optional<tls::ServerFiles>> files = tls::read_server_files();
  if (!files.ok()) return files.status();
  if (!*files) return std::unique_ptr<tls::ServerTls>();
  Result<std::unique_ptr<tls::ServerTls>> server_tls = tls::ServerTls::start(**files);
  if (!server_tls.ok()) return server_tls.status();
  logging::write(Level::kInfo, kTargetMain, "The service port speaks TLS",
                 {{"client_certificate",
                   (*server_tls)->requires_client_certificate() ? "required" : "not requested"}});
  return server_tls;
}

// The gRPC server with the services it serves, which must outlive it
// (members go in reverse order: the server first).
struct GrpcListener {
  std::unique_ptr<ReflectionService> reflection;
  std::unique_ptr<LambdaServer> lambda;
  std::unique_ptr<grpc::Server> server;
};

Result<GrpcListener> start_grpc(const ListenAddress& address, store::StoreChannel channel,
                                const Settings& settings, WorkerPool& workers,
                                lua::CodeCache& cache) {
  logging::write(Level::kInfo, kTargetMain, "Listening on " + address.text + " for http");

  GrpcListener listener;
  std::vector<std::string_view> descriptor_sets = {proto::kDescriptorSet};
  std::vector<std::string> services = {"brivel.lambda.v1.Lambda",
                                       "grpc.reflection.v1.ServerReflection"};
  if (settings.ops.grpc_health) {
    descriptor_sets.push_back(proto::kHealthDescriptorSet);
    services.push_back("grpc.health.v1.Health");
  }
  // Read when the server is built: the library's own Check and Watch.
  grpc::EnableDefaultHealthCheckService(settings.ops.grpc_health);
  auto reflection = ReflectionService::create(descriptor_sets, std::move(services));
  if (!reflection.ok()) return reflection.status();
  listener.reflection = std::move(reflection).value();
  listener.lambda =
      std::make_unique<LambdaServer>(LambdaGrpcServerV1{
      std::move(channel), settings.limits, &workers, cache.enabled() ? &cache : nullptr});

  grpc::ServerBuilder builder;
  // What the transport holds for requests not yet handed to the service
  // (bytes of messages still arriving, connection and stream buffers) is
  // drawn from one quota; near its end the library refuses new streams and
  // cancels the ones holding the most. Without it a client announcing a
  // 1 GiB message gets a window for all of it.
  grpc::ResourceQuota quota("brivel-transport");
  quota.Resize(settings.transport_bytes);
  builder.SetResourceQuota(quota);
  int selected_port = 0;
  builder.AddListeningPort(address.text, address.credentials, &selected_port);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The adapter checks request sizes itself so that the status is ours; the
  // library refuses only what is far past the limit, before it is buffered.
  builder.SetMaxReceiveMessageSize(proto::kTransportReceiveLimit);
  builder.SetMaxSendMessageSize(-1);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.RegisterService(listener.reflection.get());
  builder.RegisterCallbackGenericService(listener.lambda.get());
  listener.server = builder.BuildAndStart();
  if (!listener.server || (selected_port == 0 && address.port != 0)) {
    return Status::Unavailable("failed to bind " + address.text + ": " +
                               bind_failure_reason(address.host, address.port));
  }
  return listener;
}

// Serves until the server stops. With a grace period, the first
// termination signal drains the server; without, signals keep their
// default action.
void serve(grpc::Server& server, LambdaServer& lambda, admin::Readiness* readiness,
           std::optional<std::chrono::seconds> shutdown_grace) {
  // The server stops waiting as soon as its calls are done; the drain's
  // last line comes after, and the process must not end before it.
  struct Drain {
    std::atomic<bool> started{false};
    std::promise<void> logged;
  };
  auto state = std::make_shared<Drain>();
  if (shutdown_grace) {
    lifecycle::watch_termination_signals(
        [&server, &lambda, readiness, grace = *shutdown_grace, state](int signal) {
          state->started.store(true);
          drain(server, lambda, readiness, grace, signal);
          state->logged.set_value();
        });
  }
  lifecycle::notify_service_manager("READY=1");
  server.Wait();
  if (state->started.load()) state->logged.get_future().wait();
}

}  // namespace

Result<std::size_t> read_cpu_slots() {
  Result<std::optional<std::uint64_t>> slots = read_count("CPU_SLOTS");
  if (!slots.ok()) return slots.status();
  return static_cast<std::size_t>(std::min<std::uint64_t>(slots->value_or(0), 4096));
}

Status run(WorkerPool& workers) {
  Result<Settings> settings = read_settings();
  if (!settings.ok()) return settings.status();
  // Recording starts before the store's first call, so that it is counted.
  if (settings->ops.admin_port) metrics::enable(settings->ops.lambda_id_limit);

  Result<store::StoreChannel> channel = connect_store(read_env("STORE_URL").value_or(std::string(kDefaultStoreUrl)));
  if (!channel.ok()) return channel.status();

  Result<ListenAddress> address = read_listen_address();
  if (!address.ok()) return address.status();
  // Outlives the listener, whose handshakes read the certificates it stages.
  Result<std::unique_ptr<tls::ServerTls>> server_tls = start_server_tls();
  if (!server_tls.ok()) return server_tls.status();
  if (*server_tls) address->credentials = (*server_tls)->credentials();
  // Outlives the listener, whose calls use it.
  lua::CodeCache code_cache(settings->limits.code_cache_bytes);
  Result<GrpcListener> started =
      start_grpc(*address, *channel, *settings, workers, code_cache);
  if (!started.ok()) return started.status();
  GrpcListener grpc_listener = std::move(started).value();

  AdminEndpoints admin;
  if (settings->ops.admin_port) {
    Result<AdminEndpoints> admin_started = start_admin(settings->ops, *channel, workers, code_cache);
    if (!admin_started.ok()) return admin_started.status();
    admin = std::move(admin_started).value();
  }
  // With GRPC_HEALTH, the health service's status follows the store.
  std::unique_ptr<admin::Readiness> health_readiness;
  std::unique_ptr<StoreHealth> health;
  if (grpc::HealthCheckServiceInterface* service = grpc_listener.server->GetHealthCheckService()) {
    health_readiness = std::make_unique<admin::Readiness>(*channel, std::chrono::seconds(1),
                                                          settings->ops.readiness_hold);
    health = std::make_unique<StoreHealth>(*service, *health_readiness);
  }
  serve(*grpc_listener.server, *grpc_listener.lambda, admin.readiness.get(),
        settings->ops.shutdown_grace);
  return Status::Ok();
}

}  // namespace brivel::startup
