#include "lambda_server/app_opts.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string_view>

#include "util/status.h"

namespace brivel {

namespace {

// CLI11 lets a flag take "=value"; this command line has no options with
// values, so any "--name=..." is refused up front.
Status check_no_flag_values(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() > 2 && arg.substr(0, 2) == "--" && arg.find('=') != std::string_view::npos) {
      return Status::InvalidArgument("The flag " + std::string(arg) + " does not take a value");
    }
  }
  return Status::Ok();
}

// The settings the service reads from its environment, one line each in the
// usage text. The README's settings table has the details; a setting added
// there belongs here too (the start-up tests compare the two).
struct EnvSetting {
  const char* name;
  const char* meaning;
};
constexpr EnvSetting kEnvSettings[] = {
    {"STORE_URL", "Store service address (default http://127.0.0.1:3001; https:// for TLS)"},
    {"PORT", "gRPC listen port (default 3002)"},
    {"LISTEN_ADDRESS", "IPv4 or IPv6 address the gRPC port binds (default 0.0.0.0)"},
    {"TLS_CERT_FILE", "PEM certificate: the gRPC port speaks TLS only (with TLS_KEY_FILE)"},
    {"TLS_KEY_FILE", "PEM private key of TLS_CERT_FILE; both re-read when they change"},
    {"TLS_CLIENT_CA_FILE", "PEM CA: clients must present a certificate it issued (mTLS)"},
    {"STORE_CA_FILE", "PEM CA trusted for an https:// store besides the system's roots"},
    {"STORE_TLS_CERT_FILE", "PEM client certificate for the store (with STORE_TLS_KEY_FILE)"},
    {"STORE_TLS_KEY_FILE", "PEM private key of STORE_TLS_CERT_FILE"},
    {"LAMBDA_MEMORY_LIMIT", "bytes one call may hold (default 1 GiB)"},
    {"MEMORY_BUDGET", "bytes all calls may hold (default 3/4 of RAM or of the cgroup limit)"},
    {"LAMBDA_TIME_LIMIT", "milliseconds a run may take (default: no limit)"},
    {"CODE_CACHE_LIMIT", "bytes of compiled scripts kept (default 64 MiB; 0 turns it off)"},
    {"TRANSPORT_MEMORY_LIMIT", "bytes gRPC may hold for unread requests (default 1/8 of RAM, >= 64 MiB)"},
    {"CPU_SLOTS", "lambdas run at once (default: the CPUs the process may use)"},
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

std::string environment_help() {
  std::size_t width = 0;
  for (const auto& setting : kEnvSettings) width = std::max(width, std::string_view(setting.name).size());
  std::ostringstream out;
  out << "Environment (read once at start-up; details in the README):\n";
  for (const auto& setting : kEnvSettings) {
    std::string name = setting.name;
    out << "  " << name << std::string(width - name.size() + 2, ' ') << setting.meaning << "\n";
  }
  return out.str();
}

}  // namespace

CommandLineOutcome parse_command_line(int argc, const char* const* argv) {
  AppOpts opts;
  CLI::App app{"Runs Lua lambdas from a Store service on request (gRPC brivel.lambda.v1.Lambda).",
               kAppName};
  app.set_version_flag("-V,--version", std::string(kAppName) + " " + kAppVersion,
                       "Print the name and version and exit");
  app.footer(environment_help());
  app.allow_extras(false);
  app.failure_message(CLI::FailureMessage::help);
  app.positionals_at_end(false);
  for (auto* flag :
       {app.add_flag("-d,--debug", opts.debug, "Log at debug level"),
        app.add_flag("-s,--systemd", opts.systemd,
                     "Log lines without a timestamp (the journal adds its own)"),
        app.add_flag("-t,--trace", opts.trace, "Log at trace level (wins over --debug)")}) {
    flag->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    flag->disable_flag_override();
  }

  if (Status flags = check_no_flag_values(argc, argv); !flags.ok()) {
    std::cerr << flags.message << "\n" << app.help();
    return {std::nullopt, 1};
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return {std::nullopt, code == 0 ? 0 : 1};
  }
  return {opts, 0};
}

std::string log_directive(const AppOpts& opts) {
  if (opts.trace) return "brivel_lambda_server=trace";
  if (opts.debug) return "brivel_lambda_server=debug";
  return "brivel_lambda_server=info";
}

}  // namespace brivel
