#pragma once
// Start-up: the store channel, the listen address, and serving.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lambda_server/worker_pool.h"
#include "util/status.h"

namespace brivel::startup {

inline constexpr std::string_view kDefaultStoreUrl = "http://127.0.0.1:3001";
inline constexpr std::string_view kDefaultPort = "3002";

struct StoreAddress {
  std::string text;    // as configured
  std::string scheme;  // empty for an authority-only address
  std::string host;    // without brackets for IPv6 literals
  std::string target;  // what the gRPC channel dials: host:port
  bool tls = false;
};

// Parses STORE_URL's value as a URI: [scheme "://"] authority [path].
Result<StoreAddress> parse_store_address(std::string_view text);

// Strict port text: ASCII digits only, 0..65535, no blanks or signs.
std::optional<uint16_t> parse_port(std::string_view text);

// The operating system's trusted roots as PEM text. Fails when the bundle
// is missing, unreadable or holds no certificate.
Result<std::string> load_root_certificates();

// The environment variable's value, or nullopt when unset or not UTF-8.
std::optional<std::string> read_env(const char* name);

// Settings for running in production; all unset by default.
struct OpsSettings {
  std::optional<uint16_t> admin_port;                 // ADMIN_PORT
  std::optional<std::chrono::seconds> shutdown_grace;  // SHUTDOWN_GRACE_SECONDS
  std::size_t lambda_id_limit = 0;                    // METRICS_LAMBDA_ID_LIMIT
};

// Reads them from the environment; an error names the bad variable.
Result<OpsSettings> read_ops_settings();

// Runs the start-up sequence and serves until the server stops. Returns the
// error that ended start-up, or OK when serving ended.
Status run(WorkerPool& workers);

}  // namespace brivel::startup
