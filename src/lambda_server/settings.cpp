#include "lambda_server/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "util/memory_budget.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace brivel::settings {

namespace {

constexpr std::string_view kDefaultStoreUrl = "http://127.0.0.1:3001";
constexpr std::string_view kDefaultPort = "3002";

// What --help says of each variable read below. The README's settings
// table has the details; a setting added there belongs here too (the
// start-up tests compare the two, and the settings tests this list with
// what is read).
constexpr Documented kDocumented[] = {
    {"STORE_URL", "Store service address (default http://127.0.0.1:3001; https:// for TLS)"},
    {"PORT", "gRPC listen port (default 3002)"},
    {"LISTEN_ADDRESS", "IPv4 or IPv6 address the gRPC port binds (default 0.0.0.0)"},
    {"TLS_CERT_FILE", "PEM certificate: the gRPC port speaks TLS only (with TLS_KEY_FILE)"},
    {"TLS_KEY_FILE", "PEM private key of TLS_CERT_FILE; both re-read when they change"},
    {"TLS_CLIENT_CA_FILE", "PEM CA: clients must present a certificate it issued (mTLS)"},
    {"TLS_HANDSHAKE_TIMEOUT_SECONDS", "seconds a TLS client has to finish its handshake (default 5)"},
    {"MAX_PENDING_HANDSHAKES", "TLS handshakes in progress at once; the oldest past it are closed (default 512)"},
    {"STORE_CA_FILE", "PEM CA trusted for an https:// store besides the system's roots"},
    {"STORE_TLS_CERT_FILE", "PEM client certificate for the store (with STORE_TLS_KEY_FILE)"},
    {"STORE_TLS_KEY_FILE", "PEM private key of STORE_TLS_CERT_FILE"},
    {"LAMBDA_MEMORY_LIMIT", "bytes one call may hold (default 1 GiB)"},
    {"MEMORY_BUDGET", "bytes all calls may hold (default 3/4 of RAM or of the cgroup limit)"},
    {"LAMBDA_TIME_LIMIT", "milliseconds a run may take (default: no limit)"},
    {"CODE_CACHE_LIMIT", "bytes of compiled scripts kept (default 64 MiB; 0 turns it off)"},
    {"TEMPLATE_CACHE_LIMIT", "bytes of parsed templates kept (default 4 MiB; 0 turns it off)"},
    {"TRANSPORT_MEMORY_LIMIT", "bytes gRPC may hold for unread requests (default 1/8 of RAM, >= 64 MiB)"},
    {"MAX_STREAMS_PER_CONNECTION", "calls in progress one connection may hold (default 1024)"},
    {"MAX_METADATA_BYTES", "bytes of metadata (headers) one request may carry (default 16384)"},
    {"RESET_RATE_LIMIT", "calls a connection may cancel per second before it is closed (default 100)"},
    {"CPU_SLOTS", "lambdas run at once (default: the CPUs the process may use)"},
    {"WORKER_IDLE_SECONDS", "seconds idle capacity beyond a warm core is kept after a burst (default 5)"},
    {"LOG_FORMAT", "text (default) or json, one object per line with call ids"},
    {"ADMIN_PORT", "HTTP port of /metrics, /healthz, /readyz (default: none; 0: any free)"},
    {"ADMIN_LISTEN_ADDRESS", "IPv4 or IPv6 address the admin port binds (default 0.0.0.0)"},
    {"SHUTDOWN_GRACE_SECONDS", "on SIGTERM/SIGINT, drain and give calls this long (default: no drain)"},
    {"METRICS_LAMBDA_ID_LIMIT", "lambda ids with metric series of their own (default 0)"},
    {"GRPC_HEALTH", "1 serves grpc.health.v1.Health, following the store (default 0)"},
    {"READINESS_HOLD_SECONDS", "seconds the store may fail before /readyz says 503 (default 5)"},
    {"NOTIFY_SOCKET", "systemd's socket for READY=1 and STOPPING=1 (set by systemd)"},
    {"SSL_CERT_FILE", "PEM roots for https:// (default /etc/ssl/certs/ca-certificates.crt)"},
};

// The variables through the lookup, in the forms the settings take. Some
// settings have always taken any bytes, others only UTF-8 text (a value
// that is not counts as unset); each keeps its own.
class Environment {
 public:
  explicit Environment(const Lookup& lookup) : lookup_(lookup) {}

  // The value as set, whatever its bytes.
  std::optional<std::string> raw(const char* name) const { return lookup_(name); }

  // The value when it is UTF-8; one that is not counts as unset.
  std::optional<std::string> text(const char* name) const {
    std::optional<std::string> value = raw(name);
    if (value && !is_valid_utf8(*value)) return std::nullopt;
    return value;
  }

  // A whole number; nullopt when unset, an error when set to anything else.
  Result<std::optional<std::uint64_t>> count(const char* name) const {
    std::optional<std::string> value = text(name);
    if (!value) return std::optional<std::uint64_t>();
    std::uint64_t number = 0;
    const char* end = value->data() + value->size();
    auto [stop, error] = std::from_chars(value->data(), end, number);
    if (value->empty() || error != std::errc() || stop != end) {
      return Status::InvalidArgument(std::string("invalid ") + name + ": " + debug_quote(*value) +
                                     " is not a whole number");
    }
    return std::optional<std::uint64_t>(number);
  }

  // The address, or 0.0.0.0 when unset.
  Result<BindAddress> bind_address(const char* name) const {
    std::optional<std::string> value = raw(name);
    if (!value) return BindAddress{};
    Result<BindAddress> address = parse_bind_address(*value);
    if (!address.ok()) {
      return Status::InvalidArgument(std::string("invalid ") + name + ": " +
                                     address.status().message);
    }
    return address;
  }

  OptionalFile file(const char* name) const { return read_file_setting(lookup_, name); }

 private:
  const Lookup& lookup_;
};

// The service port's TLS files, or nullopt when it speaks plain text
// (neither TLS_CERT_FILE nor TLS_KEY_FILE set).
Result<std::optional<ServerTlsFiles>> read_server_tls(const Environment& env) {
  OptionalFile cert = env.file("TLS_CERT_FILE");
  if (!cert.ok()) return cert.status();
  OptionalFile key = env.file("TLS_KEY_FILE");
  if (!key.ok()) return key.status();
  OptionalFile ca = env.file("TLS_CLIENT_CA_FILE");
  if (!ca.ok()) return ca.status();
  if (!*cert && !*key && *ca)
    return Status::InvalidArgument("TLS_CLIENT_CA_FILE needs TLS_CERT_FILE and TLS_KEY_FILE");
  Result<std::optional<KeyPairFiles>> identity =
      pair_key_files(*cert, *key, "TLS_CERT_FILE", "TLS_KEY_FILE");
  if (!identity.ok()) return identity.status();
  if (!*identity) return std::optional<ServerTlsFiles>();
  return std::optional<ServerTlsFiles>(ServerTlsFiles{**identity, *ca});
}

// A bound of the service port: a whole number of at least 1 (a bound of 0
// would refuse every call), or the default when unset.
Result<std::size_t> read_bound(const Environment& env, const char* name, std::size_t fallback) {
  Result<std::optional<std::uint64_t>> value = env.count(name);
  if (!value.ok()) return value.status();
  if (!*value) return fallback;
  if (**value == 0) return Status::InvalidArgument(std::string("invalid ") + name + ": must be at least 1");
  return static_cast<std::size_t>(std::min<std::uint64_t>(**value, INT32_MAX));
}

// Where the gRPC listener binds and how it speaks.
Result<ListenerSettings> read_listener(const Environment& env) {
  Result<BindAddress> host = env.bind_address("LISTEN_ADDRESS");
  if (!host.ok()) return host.status();
  std::string port_text = env.text("PORT").value_or(std::string(kDefaultPort));
  std::optional<uint16_t> port = parse_port(port_text);
  if (!port) {
    return Status::InvalidArgument("invalid socket address syntax: " +
                                   debug_quote(host->shown() + ":" + port_text));
  }
  Result<std::optional<ServerTlsFiles>> tls = read_server_tls(env);
  if (!tls.ok()) return tls.status();
  Result<std::optional<std::uint64_t>> handshake = env.count("TLS_HANDSHAKE_TIMEOUT_SECONDS");
  if (!handshake.ok()) return handshake.status();
  std::chrono::seconds handshake_timeout = kDefaultTlsHandshakeTimeout;
  // At least a second, at most a day.
  if (*handshake) handshake_timeout = std::chrono::seconds(std::clamp<std::uint64_t>(**handshake, 1, 86400));
  Result<std::size_t> pending = read_bound(env, "MAX_PENDING_HANDSHAKES", kDefaultMaxPendingHandshakes);
  if (!pending.ok()) return pending.status();
  return ListenerSettings{*host, *port, *tls, handshake_timeout, *pending};
}

// An eighth of the memory the process may use (Lua's budget is three
// quarters), and at least 64 MiB, so that a dozen requests of the largest
// size still fit at once.
std::size_t default_transport_limit() {
  return std::max<std::size_t>(MemoryBudget::process_memory() / 8, std::size_t{64} << 20);
}

// The limits of calls, but for the transport's, which is read after the
// ops settings.
Result<LimitSettings> read_call_limits(const Environment& env) {
  LimitSettings limits;
  Result<std::optional<std::uint64_t>> memory = env.count("LAMBDA_MEMORY_LIMIT");
  if (!memory.ok()) return memory.status();
  if (*memory) limits.run.memory_bytes = static_cast<std::size_t>(**memory);
  Result<std::optional<std::uint64_t>> time = env.count("LAMBDA_TIME_LIMIT");
  if (!time.ok()) return time.status();
  if (*time) limits.run.run_time = std::chrono::milliseconds(**time);
  Result<std::optional<std::uint64_t>> cache = env.count("CODE_CACHE_LIMIT");
  if (!cache.ok()) return cache.status();
  limits.run.code_cache_bytes =
      static_cast<std::size_t>(cache->value_or(lua::kDefaultCodeCacheLimit));
  Result<std::optional<std::uint64_t>> templates = env.count("TEMPLATE_CACHE_LIMIT");
  if (!templates.ok()) return templates.status();
  limits.run.template_cache_bytes =
      static_cast<std::size_t>(templates->value_or(helmish::kDefaultTemplateCacheLimit));
  Result<std::optional<std::uint64_t>> budget = env.count("MEMORY_BUDGET");
  if (!budget.ok()) return budget.status();
  if (*budget) limits.memory_budget = static_cast<std::size_t>(**budget);
  return limits;
}

Result<ClientBounds> read_client_bounds(const Environment& env) {
  ClientBounds bounds;
  Result<std::size_t> streams =
      read_bound(env, "MAX_STREAMS_PER_CONNECTION", bounds.max_streams_per_connection);
  if (!streams.ok()) return streams.status();
  Result<std::size_t> metadata = read_bound(env, "MAX_METADATA_BYTES", bounds.max_metadata_bytes);
  if (!metadata.ok()) return metadata.status();
  Result<std::size_t> resets = read_bound(env, "RESET_RATE_LIMIT", bounds.max_resets_per_second);
  if (!resets.ok()) return resets.status();
  return ClientBounds{*streams, *metadata, *resets};
}

Result<bool> read_grpc_health(const Environment& env) {
  std::optional<std::string> health = env.text("GRPC_HEALTH");
  if (!health || health->empty()) return false;
  if (*health != "0" && *health != "1") {
    return Status::InvalidArgument("invalid GRPC_HEALTH: " + debug_quote(*health) + " (0 or 1)");
  }
  return *health == "1";
}

Result<OpsSettings> read_ops(const Environment& env) {
  OpsSettings ops;
  if (std::optional<std::string> text = env.text("ADMIN_PORT")) {
    ops.admin_port = parse_port(*text);
    if (!ops.admin_port) {
      return Status::InvalidArgument("invalid ADMIN_PORT: " + debug_quote(*text));
    }
  }
  Result<BindAddress> admin_address = env.bind_address("ADMIN_LISTEN_ADDRESS");
  if (!admin_address.ok()) return admin_address.status();
  ops.admin_address = *admin_address;
  Result<std::optional<std::uint64_t>> grace = env.count("SHUTDOWN_GRACE_SECONDS");
  if (!grace.ok()) return grace.status();
  if (*grace) ops.shutdown_grace = std::chrono::seconds(**grace);
  Result<std::optional<std::uint64_t>> ids = env.count("METRICS_LAMBDA_ID_LIMIT");
  if (!ids.ok()) return ids.status();
  ops.lambda_id_limit = static_cast<std::size_t>(ids->value_or(0));
  Result<bool> health = read_grpc_health(env);
  if (!health.ok()) return health.status();
  ops.grpc_health = *health;
  Result<std::optional<std::uint64_t>> hold = env.count("READINESS_HOLD_SECONDS");
  if (!hold.ok()) return hold.status();
  if (*hold) ops.readiness_hold = std::chrono::seconds(std::min<std::uint64_t>(**hold, 86400));
  return ops;
}

Result<ServiceSettings> read_service(const Environment& env) {
  Result<LimitSettings> limits = read_call_limits(env);
  if (!limits.ok()) return limits.status();
  Result<OpsSettings> ops = read_ops(env);
  if (!ops.ok()) return ops.status();
  Result<std::optional<std::uint64_t>> transport = env.count("TRANSPORT_MEMORY_LIMIT");
  if (!transport.ok()) return transport.status();
  limits->transport_bytes = transport->value_or(default_transport_limit());
  Result<ClientBounds> clients = read_client_bounds(env);
  if (!clients.ok()) return clients.status();
  limits->clients = *clients;
  return ServiceSettings{*limits, *ops};
}

Result<LogSettings> read_logging(const Environment& env) {
  std::optional<std::string> format = env.raw("LOG_FORMAT");
  if (!format || format->empty()) return LogSettings{};
  if (*format != "json" && *format != "text") {
    return Status::InvalidArgument("invalid LOG_FORMAT: \"" + *format + "\" (json or text)");
  }
  return LogSettings{*format == "json"};
}

// CPU_SLOTS, at most 4096.
Result<std::size_t> read_cpu_slots(const Environment& env) {
  Result<std::optional<std::uint64_t>> slots = env.count("CPU_SLOTS");
  if (!slots.ok()) return slots.status();
  return static_cast<std::size_t>(std::min<std::uint64_t>(slots->value_or(0), 4096));
}

// WORKER_IDLE_SECONDS, at most a day.
Result<std::chrono::seconds> read_worker_idle(const Environment& env) {
  Result<std::optional<std::uint64_t>> idle = env.count("WORKER_IDLE_SECONDS");
  if (!idle.ok()) return idle.status();
  if (!*idle) return kDefaultWorkerIdle;
  return std::chrono::seconds(std::min<std::uint64_t>(**idle, 86400));
}

LifecycleSettings read_lifecycle(const Environment& env) {
  // Signals are blocked only when a drain will take them: a grace period
  // that reads as unset (bytes that are not UTF-8) sets up no drain, and
  // blocked signals would then leave the process deaf to SIGTERM.
  return {env.text("SHUTDOWN_GRACE_SECONDS").has_value(),
          env.raw("NOTIFY_SOCKET").value_or(std::string())};
}

}  // namespace

Settings read(const Lookup& lookup) {
  Environment env(lookup);
  std::string url = env.text("STORE_URL").value_or(std::string(kDefaultStoreUrl));
  return {read_lifecycle(env), read_cpu_slots(env), read_worker_idle(env), read_logging(env),
          read_service(env), store::read_settings(lookup, url), read_listener(env)};
}

std::span<const Documented> documented() { return kDocumented; }

}  // namespace brivel::settings
