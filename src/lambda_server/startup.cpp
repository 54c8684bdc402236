#include "lambda_server/startup.h"

#include <arpa/inet.h>
#include <signal.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brivel_proto/decode.h"
#include "brivel_proto/descriptor_set.h"
#include "lambda_server/admin/http_listener.h"
#include "lambda_server/admin/readiness.h"
#include "lambda_server/admin/routes.h"
#include "lambda_server/bind_address.h"
#include "lambda_server/handshake_watch.h"
#include "lambda_server/lifecycle.h"
#include "logging/logging.h"
#include "lua/state.h"
#include "metrics/metrics.h"
#include "metrics/process_metrics.h"
#include "util/quote.h"
#include "lambda_server/reflection.h"
#include "lambda_server/settings.h"
#include "lambda_server/store_health.h"
#include "lambda_server/tls_acceptor.h"
#include "lambda_server/tls_config.h"
#include "lambda_server/v1/service.h"
#include "store/channel.h"
#include "util/memory_budget.h"

namespace brivel::startup {

namespace {

using logging::Level;
using logging::kTargetMain;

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
    reason = bind_error_text(errno);
  } else {
    reason = logging::last_library_error();
    if (reason.empty()) reason = "the server could not be started";
  }
  ::close(fd);
  return reason;
}

// The compiled-script cache's use, for the metrics page.
void add_code_cache_samples(const lua::CodeCache& cache, std::vector<metrics::Sample>& samples) {
  namespace family = metrics::family;
  lua::CodeCache::Counts counts = cache.counts();
  samples.push_back({&family::kCodeCacheHits, "", static_cast<double>(counts.hits)});
  samples.push_back({&family::kCodeCacheMisses, "", static_cast<double>(counts.misses)});
  samples.push_back({&family::kCodeCacheEvictions, "", static_cast<double>(counts.evictions)});
  samples.push_back({&family::kCodeCacheBytes, "", static_cast<double>(counts.bytes)});
  samples.push_back({&family::kCodeCacheLimit, "", static_cast<double>(cache.limit())});
}

// The parsed-template cache's use, for the metrics page.
void add_template_cache_samples(const helmish::TemplateCache& cache,
                                std::vector<metrics::Sample>& samples) {
  namespace family = metrics::family;
  helmish::TemplateCache::Counts counts = cache.counts();
  samples.push_back({&family::kTemplateCacheHits, "", static_cast<double>(counts.hits)});
  samples.push_back({&family::kTemplateCacheMisses, "", static_cast<double>(counts.misses)});
  samples.push_back({&family::kTemplateCacheEvictions, "", static_cast<double>(counts.evictions)});
  samples.push_back({&family::kTemplateCacheBytes, "", static_cast<double>(counts.bytes)});
  samples.push_back({&family::kTemplateCacheLimit, "", static_cast<double>(cache.limit())});
}

// The fibers the pool keeps and the heap their Lua states hold, so that
// capacity kept after a burst shows apart from load.
void add_pool_holdings(const WorkerPool& pool, std::vector<metrics::Sample>& samples) {
  namespace family = metrics::family;
  WorkerPool::Holdings held = pool.holdings();
  samples.push_back({&family::kWorkerFibers, "state=\"in_use\"",
                     static_cast<double>(held.fibers_in_use)});
  samples.push_back({&family::kWorkerFibers, "state=\"idle\"", static_cast<double>(held.fibers_idle)});
  // The two are read at slightly different moments; in use is what is not
  // idle, never below zero.
  std::size_t all = lua::all_states_bytes_held();
  std::size_t idle = std::min(all, held.idle_state_bytes);
  samples.push_back({&family::kWorkerStateBytes, "state=\"in_use\"", static_cast<double>(all - idle)});
  samples.push_back({&family::kWorkerStateBytes, "state=\"idle\"", static_cast<double>(idle)});
}

// What the pool and the memory budget hold at scrape time.
std::vector<metrics::Sample> pool_samples(const WorkerPool& pool) {
  namespace family = metrics::family;
  std::vector<metrics::Sample> samples = {
      {&family::kWorkerTasks, "state=\"under_way\"", static_cast<double>(pool.under_way())},
      {&family::kWorkerTasks, "state=\"parked\"", static_cast<double>(pool.parked())},
      {&family::kWorkerTasks, "state=\"queued\"", static_cast<double>(pool.queued())},
      {&family::kWorkerCpuSlots, "", static_cast<double>(pool.cpu_slots())},
      {&family::kLuaMemory, "", static_cast<double>(MemoryBudget::service().in_use())},
      {&family::kLuaMemoryLimit, "", static_cast<double>(MemoryBudget::service().limit())},
  };
  add_pool_holdings(pool, samples);
  return samples;
}

struct AdminEndpoints {
  std::unique_ptr<admin::Readiness> readiness;
  std::unique_ptr<admin::HttpListener> listener;
};

Result<AdminEndpoints> start_admin(const settings::OpsSettings& ops,
                                   const store::StoreChannel& channel, WorkerPool& workers,
                                   const lua::CodeCache& cache,
                                   const helmish::TemplateCache& templates) {
  AdminEndpoints admin;
  admin.readiness =
      std::make_unique<admin::Readiness>(channel, std::chrono::seconds(1), ops.readiness_hold);
  const BindAddress& address = ops.admin_address;
  uint16_t port = *ops.admin_port;
  auto samples = [&workers, &cache, &templates] {
    std::vector<metrics::Sample> all = pool_samples(workers);
    add_code_cache_samples(cache, all);
    add_template_cache_samples(templates, all);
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
void drain(grpc::Server& server, LambdaServer& lambda, TlsAcceptor* acceptor, admin::Readiness* readiness,
           std::chrono::seconds grace, const std::string& notify_socket, int signal) {
  if (readiness != nullptr) readiness->start_draining();
  if (grpc::HealthCheckServiceInterface* health = server.GetHealthCheckService()) health->Shutdown();
  lambda.start_draining();
  logging::write(Level::kInfo, kTargetMain, "Draining: finishing calls in progress, refusing new ones",
                 {{"signal", signal == SIGINT ? "SIGINT" : "SIGTERM"},
                  {"grace_seconds", grace.count()}});
  lifecycle::notify_service_manager(notify_socket, "STOPPING=1");
  if (acceptor != nullptr) acceptor->stop();
  server.Shutdown(std::chrono::system_clock::now() + grace);
  DrainCounts counts = lambda.drain_counts();
  logging::write(Level::kInfo, kTargetMain, "Drained",
                 {{"finished", counts.finished}, {"cancelled", counts.cancelled}});
}

struct ListenAddress {
  std::string text;  // HOST:PORT, an IPv6 host in brackets
  BindAddress host;
  uint16_t port;
  // Plain text unless TLS_CERT_FILE and TLS_KEY_FILE are set.
  std::shared_ptr<grpc::ServerCredentials> credentials;
  // With TLS: how long a connection may take to finish its handshake, and
  // how many may be in theirs at once.
  std::optional<std::chrono::seconds> handshake_timeout;
  std::size_t max_pending_handshakes = 0;
};

ListenAddress listen_address(const settings::ListenerSettings& listener) {
  return ListenAddress{listener.host.with_port(listener.port), listener.host, listener.port,
                       grpc::InsecureServerCredentials(), std::nullopt};
}

// The service port's TLS; null when it speaks plain text.
Result<std::unique_ptr<tls::ServerTls>> start_server_tls(
    const std::optional<settings::ServerTlsFiles>& files) {
  if (!files) return std::unique_ptr<tls::ServerTls>();
  Result<std::unique_ptr<tls::ServerTls>> server_tls = tls::ServerTls::start(*files);
  if (!server_tls.ok()) return server_tls.status();
  logging::write(Level::kInfo, kTargetMain, "The service port speaks TLS",
                 {{"client_certificate",
                   (*server_tls)->requires_client_certificate() ? "required" : "not requested"}});
  return server_tls;
}

// A client that opens a TLS connection and stalls holds the handshake's
// buffers and keys (tens of kilobytes) until it leaves or the deadline
// passes; the library's own deadline is two minutes. The deadline also
// covers the client's first HTTP/2 settings.
void limit_handshakes(grpc::ServerBuilder& builder, const ListenAddress& address) {
  if (!address.handshake_timeout) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*address.handshake_timeout);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(std::min<std::int64_t>(ms.count(), INT32_MAX)));
}

// The bounds a client learns from the transport's settings. The transport
// enforces them once the client has acknowledged those settings; the
// adapter enforces the same figures on calls that arrive before.
void bound_each_connection(grpc::ServerBuilder& builder, const settings::ClientBounds& bounds) {
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                             static_cast<int>(bounds.max_streams_per_connection));
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, static_cast<int>(bounds.max_metadata_bytes));
}

ClientLimits client_limits(const settings::ClientBounds& bounds) {
  return ClientLimits{{bounds.max_streams_per_connection, bounds.max_resets_per_second},
                      bounds.max_metadata_bytes};
}

// The gRPC server with the services it serves, which must outlive it
// (members go in reverse order: the server first).
struct GrpcListener {
  std::unique_ptr<ReflectionService> reflection;
  std::unique_ptr<LambdaServer> lambda;
  std::unique_ptr<grpc::Server> server;
  // With TLS; stopped before the server, whose sockets it shuts down.
  std::unique_ptr<HandshakeWatch> handshakes;
  // With TLS: takes the port's connections and hands them to the server
  // (the watch weighs each); stops first.
  std::unique_ptr<TlsAcceptor> acceptor;
};

Result<GrpcListener> start_grpc(const ListenAddress& address, store::StoreChannel channel,
                                const settings::ServiceSettings& settings, WorkerPool& workers,
                                lua::CodeCache& cache, helmish::TemplateCache& templates) {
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
  listener.lambda = std::make_unique<LambdaServer>(
      LambdaGrpcServerV1{std::move(channel), settings.limits.run, &workers,
                         cache.enabled() ? &cache : nullptr,
                         templates.enabled() ? &templates : nullptr},
      client_limits(settings.limits.clients));

  grpc::ServerBuilder builder;
  // What the transport holds for requests not yet handed to the service
  // (bytes of messages still arriving, connection and stream buffers) is
  // drawn from one quota; near its end the library refuses new streams and
  // cancels the ones holding the most. Without it a client announcing a
  // 1 GiB message gets a window for all of it.
  grpc::ResourceQuota quota("brivel-transport");
  quota.Resize(settings.limits.transport_bytes);
  builder.SetResourceQuota(quota);
  int selected_port = 0;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> tls_connections;
  if (address.handshake_timeout) {
    Result<std::unique_ptr<TlsAcceptor>> acceptor = TlsAcceptor::listen(address.host, address.port);
    if (!acceptor.ok()) {
      return Status::Unavailable("failed to bind " + address.text + ": " + acceptor.status().message);
    }
    listener.acceptor = std::move(acceptor).value();
    selected_port = listener.acceptor->port();
    tls_connections = builder.experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, address.credentials);
  } else {
    builder.AddListeningPort(address.text, address.credentials, &selected_port);
  }
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  limit_handshakes(builder, address);
  // The adapter checks request sizes itself so that the status is ours; the
  // library refuses only what is far past the limit, before it is buffered.
  builder.SetMaxReceiveMessageSize(proto::kTransportReceiveLimit);
  builder.SetMaxSendMessageSize(-1);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  bound_each_connection(builder, settings.limits.clients);
  builder.RegisterService(listener.reflection.get());
  builder.RegisterCallbackGenericService(listener.lambda.get());
  listener.server = builder.BuildAndStart();
  if (!listener.server || (selected_port == 0 && address.port != 0)) {
    return Status::Unavailable("failed to bind " + address.text + ": " +
                               bind_failure_reason(address.host, address.port));
  }
  listener.lambda->set_listen_port(static_cast<uint16_t>(selected_port));
  if (listener.acceptor) {
    listener.handshakes = std::make_unique<HandshakeWatch>(address.max_pending_handshakes,
                                                           static_cast<uint16_t>(selected_port));
    listener.acceptor->start(std::move(tls_connections),
                             [watch = listener.handshakes.get()](const sockaddr_storage& peer, bool behind) {
                               return watch->admit(peer, behind);
                             });
  }
  return listener;
}

// Serves until the server stops. With a grace period, the first
// termination signal drains the server; without, signals keep their
// default action.
void serve(GrpcListener& listener, admin::Readiness* readiness,
           std::optional<std::chrono::seconds> shutdown_grace, const std::string& notify_socket) {
  grpc::Server& server = *listener.server;
  LambdaServer& lambda = *listener.lambda;
  TlsAcceptor* acceptor = listener.acceptor.get();
  // The server stops waiting as soon as its calls are done; the drain's
  // last line comes after, and the process must not end before it.
  struct Drain {
    std::atomic<bool> started{false};
    std::promise<void> logged;
  };
  auto state = std::make_shared<Drain>();
  if (shutdown_grace) {
    lifecycle::watch_termination_signals(
        [&server, &lambda, acceptor, readiness, grace = *shutdown_grace, notify_socket, state](int signal) {
          state->started.store(true);
          drain(server, lambda, acceptor, readiness, grace, notify_socket, signal);
          state->logged.set_value();
        });
  }
  lifecycle::notify_service_manager(notify_socket, "READY=1");
  server.Wait();
  if (state->started.load()) state->logged.get_future().wait();
}

// What every call, and the store's first call, draws on or counts in.
void apply_process_wide(const settings::ServiceSettings& service) {
  if (service.limits.memory_budget) {
    MemoryBudget::service().set_limit(*service.limits.memory_budget);
  }
  // Recording starts before the store's first call, so that it is counted.
  if (service.ops.admin_port) metrics::enable(service.ops.lambda_id_limit);
}

}  // namespace

// Each group of settings is checked where start-up first needs it
// (settings.h says why).
Status run(const settings::Settings& settings, WorkerPool& workers) {
  if (!settings.service.ok()) return settings.service.status();
  const settings::ServiceSettings& service = *settings.service;
  apply_process_wide(service);

  Result<store::StoreChannel> channel = store::connect(settings.store);
  if (!channel.ok()) return channel.status();

  if (!settings.listener.ok()) return settings.listener.status();
  ListenAddress address = listen_address(*settings.listener);
  // Outlives the listener, whose handshakes read the certificates it stages.
  Result<std::unique_ptr<tls::ServerTls>> server_tls = start_server_tls(settings.listener->tls);
  if (!server_tls.ok()) return server_tls.status();
  if (*server_tls) {
    address.credentials = (*server_tls)->credentials();
    address.handshake_timeout = settings.listener->tls_handshake_timeout;
    address.max_pending_handshakes = settings.listener->max_pending_handshakes;
  }
  // Outlives the listener, whose calls use it.
  lua::CodeCache code_cache(service.limits.run.code_cache_bytes);
  helmish::TemplateCache template_cache(service.limits.run.template_cache_bytes);
  Result<GrpcListener> started =
      start_grpc(address, *channel, service, workers, code_cache, template_cache);
  if (!started.ok()) return started.status();
  GrpcListener grpc_listener = std::move(started).value();

  AdminEndpoints admin;
  if (service.ops.admin_port) {
    Result<AdminEndpoints> admin_started =
        start_admin(service.ops, *channel, workers, code_cache, template_cache);
    if (!admin_started.ok()) return admin_started.status();
    admin = std::move(admin_started).value();
  }
  // With GRPC_HEALTH, the health service's status follows the store.
  std::unique_ptr<admin::Readiness> health_readiness;
  std::unique_ptr<StoreHealth> health;
  if (grpc::HealthCheckServiceInterface* checks = grpc_listener.server->GetHealthCheckService()) {
    health_readiness = std::make_unique<admin::Readiness>(*channel, std::chrono::seconds(1),
                                                          service.ops.readiness_hold);
    health = std::make_unique<StoreHealth>(*checks, *health_readiness);
  }
  serve(grpc_listener, admin.readiness.get(),
        service.ops.shutdown_grace, settings.lifecycle.notify_socket);
  return Status::Ok();
}

}  // namespace brivel::startup
