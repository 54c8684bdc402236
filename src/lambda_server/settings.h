#pragma once
// The service's settings: every environment variable it reads, read once at
// start-up and checked here, then handed to the parts that use them.
//
// A bad value is kept with the step of start-up that first needs it and
// reported by that step, so that a process says what is wrong where it
// always has: a bad CPU_SLOTS before the workers start, a bad PORT only
// once the store has answered (a store that is down is the first thing to
// fix), a bad STORE_CA_FILE after the system's roots have been read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lambda_server/bind_address.h"
#include "runtime/limits.h"
#include "store/settings.h"
#include "util/environment.h"
#include "util/status.h"

namespace brivel::settings {

// The service port's TLS: TLS_CERT_FILE, TLS_KEY_FILE, TLS_CLIENT_CA_FILE.
struct ServerTlsFiles {
  KeyPairFiles identity;
  std::optional<FileSetting> client_ca;  // unset: clients need no certificate
};

inline constexpr std::chrono::seconds kDefaultTlsHandshakeTimeout{5};
// A handshake in progress holds about 70 KB that the transport's quota does
// not see; 512 of them hold about 36 MB, half the smallest transport limit,
// and are far more than honest clients ever have in progress at once (each
// finishes within milliseconds).
inline constexpr std::size_t kDefaultMaxPendingHandshakes = 512;

// The gRPC listener.
struct ListenerSettings {
  BindAddress host;                   // LISTEN_ADDRESS
  uint16_t port = 0;                  // PORT
  std::optional<ServerTlsFiles> tls;  // unset: plain text
  // TLS_HANDSHAKE_TIMEOUT_SECONDS: how long a connection to the TLS port
  // may take to finish its handshake and send its HTTP/2 settings.
  std::chrono::seconds tls_handshake_timeout = kDefaultTlsHandshakeTimeout;
  // MAX_PENDING_HANDSHAKES: TLS connections that may be in their handshake
  // at once; past it the ones that have waited longest are closed.
  std::size_t max_pending_handshakes = kDefaultMaxPendingHandshakes;
};

inline constexpr std::chrono::seconds kDefaultWorkerIdle{5};

// What one client connection may ask of the service port. The defaults are
// far past what gRPC clients do (a channel multiplexes about a hundred
// calls, sends a few hundred bytes of metadata and cancels a call only when
// its caller gives up), and close to what servers of the protocol allow.
struct ClientBounds {
  // MAX_STREAMS_PER_CONNECTION: calls in progress on one connection,
  // advertised to the client (SETTINGS_MAX_CONCURRENT_STREAMS).
  std::size_t max_streams_per_connection = 1024;
  // MAX_METADATA_BYTES: a request's metadata (headers), advertised as
  // SETTINGS_MAX_HEADER_LIST_SIZE.
  std::size_t max_metadata_bytes = 16384;
  // RESET_RATE_LIMIT: calls one connection may cancel within a second
  // before it is closed, when they are most of its calls.
  std::size_t max_resets_per_second = 100;
};

// What calls may use.
struct LimitSettings {
  runtime::RunLimits run;  // LAMBDA_MEMORY_LIMIT, LAMBDA_TIME_LIMIT, CODE_CACHE_LIMIT
  std::optional<std::size_t> memory_budget;  // MEMORY_BUDGET; unset: the budget's own default
  // Bytes the gRPC transport may hold for requests not yet read
  // (TRANSPORT_MEMORY_LIMIT).
  std::size_t transport_bytes = 0;
  ClientBounds clients;
};

// Settings for running in production; all off by default.
struct OpsSettings {
  std::optional<uint16_t> admin_port;                  // ADMIN_PORT
  BindAddress admin_address;                           // ADMIN_LISTEN_ADDRESS
  std::optional<std::chrono::seconds> shutdown_grace;  // SHUTDOWN_GRACE_SECONDS
  std::size_t lambda_id_limit = 0;                     // METRICS_LAMBDA_ID_LIMIT
  // READINESS_HOLD_SECONDS: how long the store may fail before /readyz
  // turns 503. Every replica asks the same store, so at once would take the
  // whole fleet out of the balancer for one blip; five seconds cover a store
  // restart and the channel's first reconnect (about a second) with a
  // probe period to spare, while a real outage still empties the fleet
  // within seconds. A drain turns it 503 at once whatever this says.
  std::chrono::seconds readiness_hold{5};
  bool grpc_health = false;  // GRPC_HEALTH=1
};

// What serving needs before it asks the store anything.
struct ServiceSettings {
  LimitSettings limits;
  OpsSettings ops;
};

struct LogSettings {
  bool json = false;  // LOG_FORMAT=json
};

// The process's dealings with its service manager.
struct LifecycleSettings {
  // SHUTDOWN_GRACE_SECONDS is set (as text), whatever its value: the termination
  // signals are blocked before any thread exists, for a drain to take them.
  bool block_termination_signals = false;
  std::string notify_socket;  // NOTIFY_SOCKET; empty: none
};

// Every setting, each group with the error of its first bad value.
struct Settings {
  LifecycleSettings lifecycle;        // cannot be wrong
  Result<std::size_t> cpu_slots;      // CPU_SLOTS, 0: one per CPU; before the workers start
  Result<std::chrono::seconds> worker_idle;  // WORKER_IDLE_SECONDS; with CPU_SLOTS
  Result<LogSettings> logging;        // before logging starts
  Result<ServiceSettings> service;    // before the store is asked
  store::StoreSettings store;         // while connecting to the store
  Result<ListenerSettings> listener;  // once the store has answered
};

Settings read(const Lookup& lookup);

// The variables read above, with what each means: one line each in --help.
struct Documented {
  const char* name;
  const char* meaning;
};
std::span<const Documented> documented();

}  // namespace brivel::settings
