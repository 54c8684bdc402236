// brivel-invoke: calls RunLambda (or Noop) on a running brivel_lambda_server_new
// and prints the answer: event_json on stdout, event_data to a file or its
// length on stderr. A failed call prints the status and exits 1.
#include <CLI/CLI.hpp>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "brivel/lambda/v1/lambda_service.grpc.pb.h"
#include "common/cli.h"
#include "store/settings.h"
#include "util/status.h"
#include "util/grpc_status.h"

namespace {

namespace lambda = ::brivel::lambda::v1;

using brivel::cli::kExitFailure;
using brivel::cli::kExitUsage;
using brivel::cli::read_file;

int fail(const std::string& message) {
  std::cerr << "brivel-invoke: " << message << "\n";
  return kExitFailure;
}


struct Options {
  std::string server = "127.0.0.1:3002";
  bool tls = false;
  std::optional<std::string> ca_file, cert_file, key_file, server_name;
  std::string lambda_id;
  brivel::cli::EventFlags event;
  double timeout_seconds = 0;
  bool noop = false;
};

// Both fields are optional on the wire; a flag that is not given leaves its
// field absent, which the service tells apart from an empty value.
std::optional<int> fill_request(const Options& opts, lambda::RunLambdaRequest& request) {
  request.set_lambda_id(opts.lambda_id);
  std::optional<std::string> json, data;
  if (brivel::Status read = opts.event.read(json, data); !read.ok()) return fail(read.message);
  if (json) request.set_event_json(std::move(*json));
  if (data) request.set_event_data(std::move(*data));
  return std::nullopt;
}

int write_response(const Options& opts, const lambda::RunLambdaResponse& response) {
  const std::string* json = response.has_event_json() ? &response.event_json() : nullptr;
  const std::string* data = response.has_event_data() ? &response.event_data() : nullptr;
  if (brivel::Status written = opts.event.write_answer(json, data); !written.ok()) {
    return fail(written.message);
  }
  if (response.has_stderr()) std::cerr << response.stderr();
  return 0;
}

// TLS from the flags: the server is verified against --ca-file (default:
// the system's roots), and --cert with --key are presented when the server
// asks for a client certificate.
std::optional<int> tls_credentials(const Options& opts,
                                   std::shared_ptr<grpc::ChannelCredentials>& credentials) {
  grpc::SslCredentialsOptions tls;
  // gRPC would fall back to a roots file of its own; the system's is the
  // one the user keeps up to date.
  const std::optional<std::string> ca_file =
      opts.ca_file ? opts.ca_file
                   : brivel::store::root_bundle_path(brivel::settings::process_environment());
  const std::pair<const std::optional<std::string>*, std::string*> files[] = {
      {&ca_file, &tls.pem_root_certs},
      {&opts.cert_file, &tls.pem_cert_chain},
      {&opts.key_file, &tls.pem_private_key}};
  for (const auto& [path, field] : files) {
    if (!*path) continue;
    auto text = read_file(**path);
    if (!text) return fail("cannot read " + **path);
    *field = std::move(*text);
  }
  credentials = grpc::SslCredentials(tls);
  return std::nullopt;
}

// gRPC names only the transport's symptom ("Socket closed", a failed
// handshake); the usual cause is a TLS setting that does not match the
// port's. A port where nothing listens needs no hint.
std::optional<std::string> transport_hint(const Options& opts, const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE ||
      status.error_message().find("Connection refused") != std::string::npos) {
    return std::nullopt;
  }
  if (!opts.tls) {
    return "a port that speaks TLS closes plain-text connections: try --tls (with --ca-file for a "
           "private CA)";
  }
  if (!opts.cert_file) {
    return "a port that requires a client certificate closes connections without one: give --cert "
           "and --key; a plain-text port needs no --tls";
  }
  return "check that --ca-file holds the CA of the server's certificate (or --server-name its name) "
         "and that the server trusts the CA of --cert";
}

int report_status(const Options& opts, const grpc::Status& status) {
  int exit_code = brivel::cli::report_failure(
      brivel::Status(brivel::from_grpc_status(status).code, status.error_message()));
  if (auto hint = transport_hint(opts, status)) std::cerr << "brivel-invoke: hint: " << *hint << "\n";
  return exit_code;
}

int invoke(const Options& opts) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);  // a lambda may answer with large data
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  if (opts.tls) {
    if (auto failed = tls_credentials(opts, credentials)) return *failed;
    // The name checked against the server's certificate, when it is not
    // the host of --server (an IP address, a tunnel).
    if (opts.server_name) args.SetSslTargetNameOverride(*opts.server_name);
  }
  auto channel = grpc::CreateCustomChannel(opts.server, credentials, args);
  auto stub = lambda::Lambda::NewStub(channel);

  grpc::ClientContext ctx;
  if (opts.timeout_seconds > 0) {
    ctx.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         std::chrono::duration<double>(opts.timeout_seconds)));
  }

  if (opts.noop) {
    lambda::NoopResponse response;
    grpc::Status status = stub->Noop(&ctx, lambda::NoopRequest(), &response);
    if (!status.ok()) return report_status(opts, status);
    std::cerr << "noop: ok\n";
    return 0;
  }

  lambda::RunLambdaRequest request;
  if (auto failed = fill_request(opts, request)) return *failed;
  lambda::RunLambdaResponse response;
  grpc::Status status = stub->RunLambda(&ctx, request, &response);
  if (!status.ok()) return report_status(opts, status);
  return write_response(opts, response);
}

}  // namespace

// The library's own lines ("Handshake failed", ...) would only repeat the
// call's status, less readably.
void silent(gpr_log_func_args*) {}

int main(int argc, char** argv) {
  gpr_set_log_function(silent);
  Options opts;
  CLI::App app("Call RunLambda on a brivel_lambda_server_new", "brivel-invoke");
  brivel::cli::add_version(app);
  app.add_option("--server", opts.server, "service address HOST:PORT")->capture_default_str();
  auto* id_opt = app.add_option("LAMBDA_ID", opts.lambda_id, "id of the stored lambda");
  opts.event.add_to(app);
  app.add_option("--timeout", opts.timeout_seconds, "give up after this many seconds (default: wait)")
      ->check(CLI::NonNegativeNumber);
  auto* noop = app.add_flag("--noop", opts.noop, "call Noop instead of RunLambda");
  auto* tls = app.add_flag("--tls", opts.tls, "connect with TLS");
  app.add_option("--ca-file", opts.ca_file, "trust this CA for the server (default: the system's roots)")
      ->needs(tls);
  auto* cert = app.add_option("--cert", opts.cert_file, "client certificate (PEM) for mTLS")->needs(tls);
  auto* key = app.add_option("--key", opts.key_file, "the client certificate's private key (PEM)")->needs(tls);
  cert->needs(key);
  key->needs(cert);
  app.add_option("--server-name", opts.server_name,
                 "name to verify in the server's certificate (default: the host of --server)")
      ->needs(tls);
  noop->excludes(id_opt);

  try {
    app.parse(argc, argv);
    if (!opts.noop && id_opt->count() == 0) throw CLI::RequiredError("LAMBDA_ID");
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }
  return invoke(opts);
}
