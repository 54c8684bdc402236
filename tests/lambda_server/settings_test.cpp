// The settings reader, given a map in place of the process environment.
#include "lambda_server/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace brivel::settings {
namespace {

using Env = std::map<std::string, std::string>;

// Runs the settings reader on in-memory maps and checks the values, the errors and the set of
// variables it asks for. A map is wrapped in a lookup that answers nullopt for a missing name,
// which keeps "unset" apart from "set to an empty string". The reader returns one Settings whose
// parts carry their own errors, and a helper picks the first of these in start-up order. Tests
// that go on to read values first assert that there is no such error, since the parts are
// dereferenced without further checks.
Lookup lookup_in(const Env& env) {
  return [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The lookup holds a reference to env, not a copy. That is enough here: env lasts until read has
// returned, even when the caller passed a temporary map.
Settings read_from(const Env& env) { return read(lookup_in(env)); }

// The parts of Settings are results of different types. Turning them into optional messages lets
// first_error put them in one list.
template <typename T>
std::optional<std::string> error_of(const Result<T>& result) {
  if (result.ok()) return std::nullopt;
  return result.status().message;
}

// The first error, in the order start-up reports them; empty when none.
std::string first_error(const Settings& s) {
  // The order of this list is what the error cases below rely on: with errors in several parts,
  // the earliest one listed is returned. Errors within one part, such as service, are already
  // reduced to one by the reader.
  for (const std::optional<std::string>& error :
       {error_of(s.cpu_slots), error_of(s.worker_idle), error_of(s.logging), error_of(s.service), error_of(s.store.address),
        error_of(s.store.extra_roots), error_of(s.store.identity), error_of(s.listener)}) {
    if (error) return *error;
  }
  return "";
}

TEST(Settings, UnsetMeansTheDefaults) {
  const Settings s = read_from({});
  // Must stop the test on failure, because the lines below dereference the results, which hold no
  // value when there was an error.
  ASSERT_EQ(first_error(s), "");
  EXPECT_FALSE(s.lifecycle.block_termination_signals);
  EXPECT_EQ(s.lifecycle.notify_socket, "");
  EXPECT_EQ(*s.cpu_slots, 0u);
  EXPECT_EQ(*s.worker_idle, std::chrono::seconds(5));
  EXPECT_FALSE(s.logging->json);

  const LimitSettings& limits = s.service->limits;
  EXPECT_EQ(limits.run.memory_bytes, lua::kDefaultMemoryLimit);
  // An absent optional says that no limit was given, which a number such as 0 could not express
  // without taking on a second meaning.
  EXPECT_FALSE(limits.run.run_time.has_value());
  EXPECT_EQ(limits.run.code_cache_bytes, lua::kDefaultCodeCacheLimit);
  EXPECT_EQ(limits.run.template_cache_bytes, helmish::kDefaultTemplateCacheLimit);
  EXPECT_FALSE(limits.memory_budget.has_value());
  // Just a lower bound is checked, 64 << 20 = 67108864 bytes (64 MiB), so the default may be
  // larger than that.
  EXPECT_GE(limits.transport_bytes, std::size_t{64} << 20);

  const OpsSettings& ops = s.service->ops;
  EXPECT_FALSE(ops.admin_port.has_value());
  // Port 1 is arbitrary and serves to get the address out as text.
  EXPECT_EQ(ops.admin_address.with_port(1), "0.0.0.0:1");
  EXPECT_FALSE(ops.shutdown_grace.has_value());
  EXPECT_EQ(ops.lambda_id_limit, 0u);
  EXPECT_EQ(ops.readiness_hold, std::chrono::seconds(5));
  EXPECT_FALSE(ops.grpc_health);

  EXPECT_EQ(s.store.address->text, "http://127.0.0.1:3001");
  EXPECT_EQ(s.store.address->target, "127.0.0.1:3001");
  EXPECT_FALSE(s.store.address->tls);
  EXPECT_EQ(s.store.root_bundle, "/etc/ssl/certs/ca-certificates.crt");
  // Two layers: the arrow goes through the result, which is good, to the optional inside it, which
  // is empty because no file was named.
  EXPECT_FALSE(s.store.extra_roots->has_value());
  EXPECT_FALSE(s.store.identity->has_value());

  EXPECT_EQ(s.listener->host.with_port(s.listener->port), "0.0.0.0:3002");
  EXPECT_FALSE(s.listener->tls.has_value());
  EXPECT_EQ(s.listener->tls_handshake_timeout, std::chrono::seconds(5));
  EXPECT_EQ(s.listener->max_pending_handshakes, 512u);
}

TEST(Settings, GoodValuesReachTheirFields) {
  const Settings s = read_from({
      {"CPU_SLOTS", "9000"},  // capped at 4096
      {"WORKER_IDLE_SECONDS", "0"},
      {"TLS_HANDSHAKE_TIMEOUT_SECONDS", "0"},  // at least a second
      {"MAX_PENDING_HANDSHAKES", "20"},
      {"LOG_FORMAT", "json"},
      {"LAMBDA_MEMORY_LIMIT", "1000"},
      {"LAMBDA_TIME_LIMIT", "250"},
      {"CODE_CACHE_LIMIT", "0"},
      {"TEMPLATE_CACHE_LIMIT", "4096"},
      {"MEMORY_BUDGET", "123"},
      {"TRANSPORT_MEMORY_LIMIT", "456"},
      {"ADMIN_PORT", "0"},
      {"ADMIN_LISTEN_ADDRESS", "[::1]"},
      {"SHUTDOWN_GRACE_SECONDS", "30"},
      {"METRICS_LAMBDA_ID_LIMIT", "7"},
      {"GRPC_HEALTH", "1"},
      {"READINESS_HOLD_SECONDS", "999999"},  // capped at a day
      {"NOTIFY_SOCKET", "@notify"},
      {"STORE_URL", "https://store.example:8443/x"},
      {"SSL_CERT_FILE", "/roots.pem"},
      {"STORE_CA_FILE", "/store-ca.pem"},
      {"STORE_TLS_CERT_FILE", "/client.crt"},
      {"STORE_TLS_KEY_FILE", "/client.key"},
      {"LISTEN_ADDRESS", "127.0.0.1"},
      {"PORT", "0"},
      {"TLS_CERT_FILE", "/server.crt"},
      {"TLS_KEY_FILE", "/server.key"},
      {"TLS_CLIENT_CA_FILE", "/clients.pem"},
  });
  ASSERT_EQ(first_error(s), "");
  // With a grace period given the flag is on, unlike in the defaults test, where no such variable
  // is set.
  EXPECT_TRUE(s.lifecycle.block_termination_signals);
  EXPECT_EQ(s.lifecycle.notify_socket, "@notify");
  // Values out of range are pulled to the nearest bound and not refused: 9000 slots become 4096, a
  // handshake timeout of 0 becomes 1 second, and a hold of 999999 seconds becomes 86400. A worker
  // idle time of 0 is in range and stays 0.
  EXPECT_EQ(*s.cpu_slots, 4096u);
  EXPECT_EQ(*s.worker_idle, std::chrono::seconds(0));
  EXPECT_EQ(s.listener->tls_handshake_timeout, std::chrono::seconds(1));
  EXPECT_EQ(s.listener->max_pending_handshakes, 20u);
  EXPECT_TRUE(s.logging->json);

  const LimitSettings& limits = s.service->limits;
  EXPECT_EQ(limits.run.memory_bytes, 1000u);
  EXPECT_EQ(limits.run.run_time, std::chrono::milliseconds(250));
  // An explicit 0 is kept and not replaced by the default cache size.
  EXPECT_EQ(limits.run.code_cache_bytes, 0u);
  EXPECT_EQ(limits.run.template_cache_bytes, 4096u);
  EXPECT_EQ(limits.memory_budget, std::optional<std::size_t>(123));
  EXPECT_EQ(limits.transport_bytes, 456u);

  const OpsSettings& ops = s.service->ops;
  // Port 0 is a value that was given, so the optional must hold 0 and not be empty.
  EXPECT_EQ(ops.admin_port, std::optional<uint16_t>(0));
  // The address was given with brackets and must come out with one pair, not two.
  EXPECT_EQ(ops.admin_address.with_port(9), "[::1]:9");
  EXPECT_EQ(ops.shutdown_grace, std::chrono::seconds(30));
  EXPECT_EQ(ops.lambda_id_limit, 7u);
  EXPECT_TRUE(ops.grpc_health);
  EXPECT_EQ(ops.readiness_hold, std::chrono::seconds(86400));

  // The scheme decides tls, the path "/x" is dropped, and host and port remain as the target.
  EXPECT_EQ(s.store.address->target, "store.example:8443");
  EXPECT_TRUE(s.store.address->tls);
  EXPECT_EQ(s.store.root_bundle, "/roots.pem");
  // describe names the variable together with the quoted path, so a message built from it tells
  // which setting to correct. The star opens the result and the arrow the optional inside it.
  EXPECT_EQ((*s.store.extra_roots)->describe(), "STORE_CA_FILE \"/store-ca.pem\"");
  EXPECT_EQ((*s.store.identity)->certificate.describe(), "STORE_TLS_CERT_FILE \"/client.crt\"");
  EXPECT_EQ((*s.store.identity)->key.describe(), "STORE_TLS_KEY_FILE \"/client.key\"");

  EXPECT_EQ(s.listener->host.with_port(s.listener->port), "127.0.0.1:0");
  const ServerTlsFiles& tls = *s.listener->tls;
  EXPECT_EQ(tls.identity.certificate.describe(), "TLS_CERT_FILE \"/server.crt\"");
  EXPECT_EQ(tls.identity.key.describe(), "TLS_KEY_FILE \"/server.key\"");
  EXPECT_EQ(tls.client_ca->describe(), "TLS_CLIENT_CA_FILE \"/clients.pem\"");
}

// Some settings have always taken empty or non-UTF-8 values as unset; the
// service relies on these staying so.
TEST(Settings, EmptyOrNonUtf8ValuesThatCountAsUnset) {
  // Not a rule for all settings: an empty LAMBDA_TIME_LIMIT or STORE_CA_FILE is an error, as the
  // cases further down show.
  const Settings empty = read_from(
      {{"LOG_FORMAT", ""}, {"GRPC_HEALTH", ""}, {"SSL_CERT_FILE", ""}, {"NOTIFY_SOCKET", ""}});
  ASSERT_EQ(first_error(empty), "");
  EXPECT_FALSE(empty.logging->json);
  EXPECT_FALSE(empty.service->ops.grpc_health);
  EXPECT_EQ(empty.store.root_bundle, "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(empty.lifecycle.notify_socket, "");

  // A lone 0xff byte is not valid UTF-8 in any position.
  const std::string bytes = "\xff";
  // These five fall back to their defaults, whereas the same byte in LOG_FORMAT or LISTEN_ADDRESS
  // is reported as an error.
  const Settings s = read_from({{"CPU_SLOTS", bytes},
                                {"ADMIN_PORT", bytes},
                                {"SHUTDOWN_GRACE_SECONDS", bytes},
                                {"STORE_URL", bytes},
                                {"PORT", bytes}});
  ASSERT_EQ(first_error(s), "");
  EXPECT_EQ(*s.cpu_slots, 0u);
  EXPECT_FALSE(s.service->ops.admin_port.has_value());
  EXPECT_FALSE(s.service->ops.shutdown_grace.has_value());
  // No drain comes of it, so the signals must keep ending the process.
  EXPECT_FALSE(s.lifecycle.block_termination_signals);
  EXPECT_EQ(s.store.address->target, "127.0.0.1:3001");
  EXPECT_EQ(s.listener->port, 3002);
}

// Each case's first variable is the bad one named; a second, where given,
// is also bad but comes later in the same step.
TEST(Settings, EachBadValueIsNamedWithItsMessage) {
  // error is the whole message, not a prefix, so a change of wording in the reader has to be made
  // here too.
  struct Case {
    Env env;
    std::string error;
  };
  const Case cases[] = {
      {{{"CPU_SLOTS", "two"}}, "invalid CPU_SLOTS: \"two\" is not a whole number"},
      {{{"WORKER_IDLE_SECONDS", "5s"}}, "invalid WORKER_IDLE_SECONDS: \"5s\" is not a whole number"},
      {{{"TLS_HANDSHAKE_TIMEOUT_SECONDS", "-3"}},
       "invalid TLS_HANDSHAKE_TIMEOUT_SECONDS: \"-3\" is not a whole number"},
      {{{"MAX_PENDING_HANDSHAKES", "0"}}, "invalid MAX_PENDING_HANDSHAKES: must be at least 1"},
      {{{"LOG_FORMAT", "yaml"}}, "invalid LOG_FORMAT: \"yaml\" (json or text)"},
      {{{"LOG_FORMAT", "\xff"}}, "invalid LOG_FORMAT: \"\xff\" (json or text)"},
      {{{"LAMBDA_MEMORY_LIMIT", "1k"}, {"LAMBDA_TIME_LIMIT", "x"}},
       "invalid LAMBDA_MEMORY_LIMIT: \"1k\" is not a whole number"},
      {{{"LAMBDA_TIME_LIMIT", ""}, {"CODE_CACHE_LIMIT", "x"}},
       "invalid LAMBDA_TIME_LIMIT: \"\" is not a whole number"},
      {{{"CODE_CACHE_LIMIT", " 1"}, {"MEMORY_BUDGET", "x"}},
       "invalid CODE_CACHE_LIMIT: \" 1\" is not a whole number"},
      {{{"TEMPLATE_CACHE_LIMIT", "4M"}, {"MEMORY_BUDGET", "x"}},
       "invalid TEMPLATE_CACHE_LIMIT: \"4M\" is not a whole number"},
      {{{"MEMORY_BUDGET", "99999999999999999999"}, {"ADMIN_PORT", "x"}},
       "invalid MEMORY_BUDGET: \"99999999999999999999\" is not a whole number"},
      {{{"ADMIN_PORT", "70000"}, {"ADMIN_LISTEN_ADDRESS", "x"}}, "invalid ADMIN_PORT: \"70000\""},
      {{{"ADMIN_LISTEN_ADDRESS", "localhost"}, {"SHUTDOWN_GRACE_SECONDS", "x"}},
       "invalid ADMIN_LISTEN_ADDRESS: \"localhost\" is not an IPv4 or IPv6 address"},
      {{{"SHUTDOWN_GRACE_SECONDS", "-1"}, {"METRICS_LAMBDA_ID_LIMIT", "x"}},
       "invalid SHUTDOWN_GRACE_SECONDS: \"-1\" is not a whole number"},
      {{{"METRICS_LAMBDA_ID_LIMIT", "1.5"}, {"GRPC_HEALTH", "x"}},
       "invalid METRICS_LAMBDA_ID_LIMIT: \"1.5\" is not a whole number"},
      {{{"GRPC_HEALTH", "yes"}, {"READINESS_HOLD_SECONDS", "x"}},
       "invalid GRPC_HEALTH: \"yes\" (0 or 1)"},
      {{{"READINESS_HOLD_SECONDS", "5s"}, {"TRANSPORT_MEMORY_LIMIT", "x"}},
       "invalid READINESS_HOLD_SECONDS: \"5s\" is not a whole number"},
      {{{"TRANSPORT_MEMORY_LIMIT", "1 "}},
       "invalid TRANSPORT_MEMORY_LIMIT: \"1 \" is not a whole number"},
      {{{"STORE_URL", "http://"}}, "invalid store address \"http://\": the address has no host"},
      {{{"STORE_CA_FILE", ""}}, "invalid STORE_CA_FILE: empty"},
      {{{"STORE_TLS_CERT_FILE", ""}, {"STORE_TLS_KEY_FILE", ""}},
       "invalid STORE_TLS_CERT_FILE: empty"},
      {{{"STORE_TLS_CERT_FILE", "/c.pem"}},
       "STORE_TLS_KEY_FILE is not set: STORE_TLS_CERT_FILE and STORE_TLS_KEY_FILE go together"},
      {{{"LISTEN_ADDRESS", "\xff"}, {"PORT", "x"}},
       "invalid LISTEN_ADDRESS: \"\xff\" is not an IPv4 or IPv6 address"},
      {{{"PORT", " 3002"}, {"TLS_CERT_FILE", ""}},
       "invalid socket address syntax: \"0.0.0.0: 3002\""},
      {{{"LISTEN_ADDRESS", "::1"}, {"PORT", "70000"}},
       "invalid socket address syntax: \"[::1]:70000\""},
      {{{"TLS_KEY_FILE", ""}, {"TLS_CLIENT_CA_FILE", ""}}, "invalid TLS_KEY_FILE: empty"},
      {{{"TLS_CLIENT_CA_FILE", ""}, {"TLS_CERT_FILE", "/c.pem"}},
       "invalid TLS_CLIENT_CA_FILE: empty"},
      {{{"TLS_CLIENT_CA_FILE", "/ca.pem"}},
       "TLS_CLIENT_CA_FILE needs TLS_CERT_FILE and TLS_KEY_FILE"},
      {{{"TLS_KEY_FILE", "/k.pem"}, {"TLS_CLIENT_CA_FILE", "/ca.pem"}},
       "TLS_CERT_FILE is not set: TLS_CERT_FILE and TLS_KEY_FILE go together"},
  };
  for (const Case& c : cases) {
    // Equality on the first error checks two things at once: the text of the message and, where a
    // case has two bad values, which of them is reported.
    EXPECT_EQ(first_error(read_from(c.env)), c.error);
  }
}

// --help lists the settings (and the README's table is held to that list):
// a variable read here but not listed, or listed but never read, fails.
TEST(Settings, TheVariablesReadAreTheOnesDocumented) {
  std::set<std::string> read_names;
  // Answers "unset" to everything and notes the names. A variable therefore has to be looked up
  // even when nothing else is set; one read just when another is present would be missing from
  // this set.
  read([&read_names](const char* name) -> std::optional<std::string> {
    read_names.insert(name);
    return std::nullopt;
  });
  std::set<std::string> documented_names;
  for (const Documented& setting : documented()) documented_names.insert(setting.name);
  // Sets ignore order and repeats, so reading a variable twice or listing the settings in another
  // order does not matter.
  EXPECT_EQ(read_names, documented_names);
}

}  // namespace
}  // namespace brivel::settings
