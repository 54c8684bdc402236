// The transport's opt-in settings through the real binary: TLS and mTLS on
// the service port with certificate renewal, the bind addresses of both
// listeners, and TLS towards the store. Certificates are made per test.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include "admin_client.h"
#include "brivel/lambda/v1/lambda_service.pb.h"
#include "fake_store.h"
#include "grpc_call.h"
#include "service_process.h"
#include "test_certs.h"

namespace brivel::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;
using namespace std::chrono_literals;

constexpr const char* kNoop = "/brivel.lambda.v1.Lambda/Noop";
constexpr const char* kRunLambda = "/brivel.lambda.v1.Lambda/RunLambda";
constexpr const char* kHello = "return { handler = function() return { ok = true } end }";

// The service against `store_url`, listening on 127.0.0.1 only, with the
// other transport settings unset unless `extra` gives them. Ready once it
// has sent READY=1 (it listens).
struct Service {
  Service(const std::string& store_url, const Env& extra) {
    Env env = {{"STORE_URL", store_url},
               {"PORT", std::to_string(port)},
               {"NOTIFY_SOCKET", notify.path()},
               {"ADMIN_PORT", std::nullopt},
               {"SHUTDOWN_GRACE_SECONDS", std::nullopt},
               {"LISTEN_ADDRESS", "127.0.0.1"},
               {"ADMIN_LISTEN_ADDRESS", "127.0.0.1"},
               {"TLS_CERT_FILE", std::nullopt},
               {"TLS_KEY_FILE", std::nullopt},
               {"TLS_CLIENT_CA_FILE", std::nullopt},
               {"STORE_CA_FILE", std::nullopt},
               {"STORE_TLS_CERT_FILE", std::nullopt},
               {"STORE_TLS_KEY_FILE", std::nullopt}};
    for (const auto& [name, value] : extra) env[name] = value;
    process =
        std::make_unique<ServiceProcess>(BRIVEL_SERVICE_BINARY, std::vector<std::string>{}, env);
    // Until READY=1, or the process has ended, within 10 s.
    for (int i = 0; i < 100 && !ready; ++i) {
      ready = notify.receive(100ms) == "READY=1";
      if (!ready && process->log().find("Error: ") != std::string::npos) break;
    }
  }
  std::string log() const { return process->log(); }

  int port = pick_free_port();
  NotifySocket notify;
  std::unique_ptr<ServiceProcess> process;
  bool ready = false;
};

// A channel with a connection of its own (channels in one process otherwise
// share connections), to `target` or 127.0.0.1:port.
std::shared_ptr<grpc::Channel> fresh_channel(const std::string& target,
                                             std::shared_ptr<grpc::ChannelCredentials> credentials,
                                             grpc::ChannelArguments args = {}) {
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, credentials, args);
}

std::string local(int port) { return "127.0.0.1:" + std::to_string(port); }

// TLS to 127.0.0.1:port trusting `ca_file`, optionally with a client
// certificate. The test certificates name localhost.
std::shared_ptr<grpc::Channel> tls_channel(int port, const std::string& ca_file,
                                           const std::optional<CertFiles>& client = std::nullopt) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = read_file(ca_file);
  if (client) {
    tls.pem_cert_chain = read_file(client->cert);
    tls.pem_private_key = read_file(client->key);
  }
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  return fresh_channel(local(port), grpc::SslCredentials(tls), args);
}

std::shared_ptr<grpc::Channel> plain_channel(const std::string& target) {
  return fresh_channel(target, grpc::InsecureChannelCredentials());
}

grpc::StatusCode noop(const std::shared_ptr<grpc::Channel>& channel) {
  RawCallOptions options;
  options.timeout = 5s;
  return raw_call(channel, kNoop, {""}, options).status.error_code();
}

grpc::StatusCode run_hello(const std::shared_ptr<grpc::Channel>& channel,
                           std::chrono::milliseconds timeout = 10s) {
  lambda::v1::RunLambdaRequest request;
  request.set_lambda_id("hello");
  RawCallOptions options;
  options.timeout = timeout;
  return raw_call(channel, kRunLambda, {request.SerializeAsString()}, options).status.error_code();
}

// Polls `done` every 100 ms until it holds; false after `timeout`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A line from the middle of a PEM key: what must never reach a log.
std::string key_material(const std::string& key_file) {
  std::string text = read_file(key_file);
  auto first = text.find('\n') + 1;
  return text.substr(first, text.find('\n', first) - first);
}


// A TLS client that sends its ClientHello to 127.0.0.1:port and then
// stalls: it never reads the answer nor goes on with the handshake.
class StalledHandshake {
 public:
  explicit StalledHandshake(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    // The ClientHello as OpenSSL writes it into memory; nothing is ever read.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    SSL_connect(ssl);  // wants to read: the ClientHello is in `out`
    char* hello = nullptr;
    long size = BIO_get_mem_data(out, &hello);
    sent_ = size > 0 && ::send(fd_, hello, static_cast<std::size_t>(size), MSG_NOSIGNAL) == size;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  ~StalledHandshake() {
    if (fd_ >= 0) ::close(fd_);
  }
  StalledHandshake(const StalledHandshake&) = delete;
  StalledHandshake& operator=(const StalledHandshake&) = delete;

  bool sent() const { return sent_; }
  // Whether the service has closed the connection within `timeout`: what
  // it sent is read and dropped until the end of the stream.
  bool closed_within(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;  // the end, or a reset
    }
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

class TransportTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestCa ca{dir, "service-ca"};
  CertFiles server = ca.issue("server");
  TestCa other_ca{dir, "other-ca"};
};

TEST_F(TransportTest, TlsPortServesTlsClientsAndRefusesPlainText) {
  FakeStore store;
  store.put_lambda("hello", kHello);
  Service service(store.url(), {{"TLS_CERT_FILE", server.cert}, {"TLS_KEY_FILE", server.key}});
  ASSERT_TRUE(service.ready) << service.log();
  EXPECT_TRUE(
      service.process->wait_for_log("The service port speaks TLS client_certificate=not requested"))
      << service.log();

  EXPECT_EQ(noop(tls_channel(service.port, ca.files().cert)), grpc::StatusCode::OK);
  EXPECT_EQ(run_hello(tls_channel(service.port, ca.files().cert)), grpc::StatusCode::OK);
  EXPECT_EQ(noop(plain_channel(local(service.port))), grpc::StatusCode::UNAVAILABLE);
  // A client that trusts another CA does not accept the service.
  EXPECT_EQ(noop(tls_channel(service.port, other_ca.files().cert)), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(TransportTest, MutualTlsAdmitsOnlyClientsWithCertificatesOfTheClientCa) {
  TestCa client_ca(dir, "client-ca");
  CertFiles client = client_ca.issue("client");
  CertFiles stranger = other_ca.issue("stranger");
  FakeStore store;
  Service service(store.url(), {{"TLS_CERT_FILE", server.cert},
                                {"TLS_KEY_FILE", server.key},
                                {"TLS_CLIENT_CA_FILE", client_ca.files().cert}});
  ASSERT_TRUE(service.ready) << service.log();

  const struct {
    const char* name;
    std::optional<CertFiles> certificate;
    grpc::StatusCode expected;
  } cases[] = {
      {"no certificate", std::nullopt, grpc::StatusCode::UNAVAILABLE},
      {"certificate of another CA", stranger, grpc::StatusCode::UNAVAILABLE},
      {"certificate of the client CA", client, grpc::StatusCode::OK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noop(tls_channel(service.port, ca.files().cert, c.certificate)), c.expected)
        << c.name;
  }

  // brivel-invoke's client side of the same.
  const std::vector<std::string> base = {BRIVEL_INVOKE, "--server", local(service.port), "--noop"};
  auto invoke = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_command(argv, "", {}, 20s);
  };
  const std::vector<std::string> tls = {"--tls", "--ca-file", ca.files().cert, "--server-name",
                                        "localhost"};
  std::vector<std::string> with_cert = tls;
  with_cert.insert(with_cert.end(), {"--cert", client.cert, "--key", client.key});
  EXPECT_EQ(invoke(with_cert).exit_code, 0) << invoke(with_cert).err;
  // A refused handshake reads as the status and one hint naming the flag,
  // without the library's own log lines.
  const struct {
    std::vector<std::string> flags;
    const char* flag_named;
  } refused[] = {{tls, "--cert and --key"}, {{"--timeout", "5"}, "try --tls"}};
  for (const auto& c : refused) {
    auto r = invoke(c.flags);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("UNAVAILABLE: ")) << r.err;
    EXPECT_NE(r.err.find("\nbrivel-invoke: hint: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.flag_named), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  }
  EXPECT_EQ(invoke({"--tls", "--cert", client.cert}).exit_code, 2) << "--cert needs --key";
}

TEST_F(TransportTest, RenewedCertificateReachesNewConnectionsAndOpenOnesKeepWorking) {
  // The files the service watches, replaced as a secret volume replaces them.
  std::string cert_file = dir.file("tls.crt");
  std::string key_file = dir.file("tls.key");
  replace_file(cert_file, read_file(server.cert));
  replace_file(key_file, read_file(server.key));
  FakeStore store;
  Service service(store.url(), {{"TLS_CERT_FILE", cert_file}, {"TLS_KEY_FILE", key_file}});
  ASSERT_TRUE(service.ready) << service.log();
  auto open = tls_channel(service.port, ca.files().cert);
  ASSERT_EQ(noop(open), grpc::StatusCode::OK);

  // A key that belongs to another certificate is not taken: the last good
  // pair keeps serving.
  CertFiles renewed = other_ca.issue("renewed");
  replace_file(key_file, read_file(renewed.key));
  EXPECT_TRUE(service.process->wait_for_log("cannot be used", 10s)) << service.log();
  EXPECT_EQ(noop(tls_channel(service.port, ca.files().cert)), grpc::StatusCode::OK);

  // Now the matching certificate, from another CA so that a client can tell
  // which one it was shown.
  replace_file(cert_file, read_file(renewed.cert));
  EXPECT_TRUE(eventually(
      [&] {
        return noop(tls_channel(service.port, other_ca.files().cert)) == grpc::StatusCode::OK;
      },
      10s))
      << service.log();
  EXPECT_EQ(noop(tls_channel(service.port, ca.files().cert)), grpc::StatusCode::UNAVAILABLE);
  // Trusting only the old CA, this channel could not connect again: its
  // call succeeds on the connection opened before the renewal.
  EXPECT_EQ(noop(open), grpc::StatusCode::OK);
  EXPECT_EQ(service.log().find(key_material(renewed.key)), std::string::npos);
}

TEST_F(TransportTest, BadTransportSettingsEndStartUp) {
  CertFiles stray = other_ca.issue("stray");
  const struct {
    const char* name;
    Env env;
    std::string expected;
  } cases[] = {
      {"missing certificate file",
       {{"TLS_CERT_FILE", dir.file("nope.crt")}, {"TLS_KEY_FILE", server.key}},
       "cannot read TLS_CERT_FILE \"" + dir.file("nope.crt") + "\": No such file or directory"},
      {"key of another certificate",
       {{"TLS_CERT_FILE", server.cert}, {"TLS_KEY_FILE", stray.key}},
       "the private key in TLS_KEY_FILE \"" + stray.key +
           "\" does not match the certificate in TLS_CERT_FILE"},
      {"a key where the certificate belongs",
       {{"TLS_CERT_FILE", server.key}, {"TLS_KEY_FILE", server.key}},
       "TLS_CERT_FILE \"" + server.key + "\" holds no PEM certificate"},
      {"a certificate where the key belongs",
       {{"TLS_CERT_FILE", server.cert}, {"TLS_KEY_FILE", server.cert}},
       "holds no unencrypted PEM private key"},
      {"a directory",
       {{"TLS_CERT_FILE", server.cert}, {"TLS_KEY_FILE", dir.path()}},
       "not a regular file"},
      {"certificate without key",
       {{"TLS_CERT_FILE", server.cert}},
       "TLS_KEY_FILE is not set: TLS_CERT_FILE and TLS_KEY_FILE go together"},
      {"empty setting",
       {{"TLS_CERT_FILE", ""}, {"TLS_KEY_FILE", server.key}},
       "invalid TLS_CERT_FILE: empty"},
      {"client CA without certificate",
       {{"TLS_CLIENT_CA_FILE", ca.files().cert}},
       "TLS_CLIENT_CA_FILE needs TLS_CERT_FILE and TLS_KEY_FILE"},
      {"client CA that is no certificate",
       {{"TLS_CERT_FILE", server.cert},
        {"TLS_KEY_FILE", server.key},
        {"TLS_CLIENT_CA_FILE", server.key}},
       "TLS_CLIENT_CA_FILE \"" + server.key + "\" holds no PEM certificate"},
      {"listen address",
       {{"LISTEN_ADDRESS", "localhost"}},
       "invalid LISTEN_ADDRESS: \"localhost\" is not an IPv4 or IPv6 address"},
      {"admin listen address",
       {{"ADMIN_PORT", "0"}, {"ADMIN_LISTEN_ADDRESS", "127.0.0.1:80"}},
       "invalid ADMIN_LISTEN_ADDRESS"},
      {"missing store CA", {{"STORE_CA_FILE", dir.file("nope.crt")}}, "cannot read STORE_CA_FILE"},
      {"store key without certificate",
       {{"STORE_TLS_KEY_FILE", server.key}},
       "STORE_TLS_CERT_FILE is not set: STORE_TLS_CERT_FILE and STORE_TLS_KEY_FILE go together"},
      {"store key of another certificate",
       {{"STORE_TLS_CERT_FILE", server.cert}, {"STORE_TLS_KEY_FILE", stray.key}},
       "does not match the certificate in STORE_TLS_CERT_FILE"},
  };
  FakeStore store;
  for (const auto& c : cases) {
    Service service(store.url(), c.env);
    EXPECT_EQ(service.process->wait_exit(), 1) << c.name;
    EXPECT_NE(service.log().find("Error: "), std::string::npos) << c.name;
    EXPECT_NE(service.log().find(c.expected), std::string::npos) << c.name << "\n" << service.log();
    EXPECT_EQ(service.log().find(key_material(stray.key)), std::string::npos) << c.name;
    EXPECT_EQ(service.log().find(key_material(server.key)), std::string::npos) << c.name;
  }
}

bool has_ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(BindAddress, BothListenersBindTheConfiguredAddress) {
  const struct {
    std::optional<std::string> address;  // both settings
    std::string shown;                   // as the logs show it
    std::string grpc_socket;             // what the gRPC socket is bound to
  } cases[] = {
      // Tests bind loopback only; the default (0.0.0.0) is the ops tests'.
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"::1", "[::1]", "[::1]"},
      {"[0:0::1]", "[::1]", "[::1]"},
  };
  FakeStore store;
  for (const auto& c : cases) {
    if (c.shown == "[::1]" && !has_ipv6_loopback()) {
      std::cout << "no IPv6 loopback: skipping " << *c.address << "\n";
      continue;
    }
    int admin_port = pick_free_port();
    Service service(store.url(), {{"LISTEN_ADDRESS", c.address},
                                  {"ADMIN_LISTEN_ADDRESS", c.address},
                                  {"ADMIN_PORT", std::to_string(admin_port)}});
    ASSERT_TRUE(service.ready) << service.log();
    std::string grpc_address = c.shown + ":" + std::to_string(service.port);
    std::string admin_address = c.shown + ":" + std::to_string(admin_port);
    // READY=1 may come before the reader thread has these lines.
    EXPECT_TRUE(service.process->wait_for_log("Listening on " + grpc_address + " for http"))
        << service.log();
    EXPECT_TRUE(service.process->wait_for_log("Admin listening on " + admin_address))
        << service.log();
    EXPECT_EQ(
        listening_addresses(service.process->pid()),
        (std::set<std::string>{c.grpc_socket + ":" + std::to_string(service.port), admin_address}));
    EXPECT_EQ(noop(plain_channel(grpc_address)), grpc::StatusCode::OK) << grpc_address;
  }
}

TEST(StoreTls, PrivateCaAndClientCertificateReachTheStore) {
  TempDir dir;
  TestCa store_ca(dir, "store-ca");
  TestCa client_ca(dir, "client-ca");
  CertFiles store_cert = store_ca.issue("store");
  CertFiles client = client_ca.issue("client");
  const struct {
    const char* name;
    bool store_wants_client_certificate;
    bool ca_setting;
    bool client_setting;
    bool connects;
  } cases[] = {
      {"private CA", false, true, false, true},
      {"OS roots only", false, false, false, false},
      {"client certificate", true, true, true, true},
      {"no client certificate", true, true, false, false},
  };
  for (const auto& c : cases) {
    FakeStore store(
        FakeStoreTls{read_file(store_cert.cert), read_file(store_cert.key),
                     c.store_wants_client_certificate ? read_file(client_ca.files().cert) : ""});
    store.put_lambda("hello", kHello);
    Env env;
    if (c.ca_setting) env["STORE_CA_FILE"] = store_ca.files().cert;
    if (c.client_setting) {
      env["STORE_TLS_CERT_FILE"] = client.cert;
      env["STORE_TLS_KEY_FILE"] = client.key;
    }
    Service service(store.url(), env);
    if (!c.connects) {
      EXPECT_EQ(service.process->wait_exit(), 1) << c.name;
      EXPECT_NE(service.log().find("Failed connecting to store service"), std::string::npos)
          << c.name << "\n"
          << service.log();
      continue;
    }
    ASSERT_TRUE(service.ready) << c.name << "\n" << service.log();
    // FindLambda goes over the same TLS connection.
    EXPECT_EQ(run_hello(plain_channel(local(service.port))), grpc::StatusCode::OK) << c.name;
  }
}


TEST_F(TransportTest, AStalledTlsHandshakeIsClosedAtItsDeadline) {
  FakeStore store;
  Service service(store.url(), {{"TLS_CERT_FILE", server.cert},
                                {"TLS_KEY_FILE", server.key},
                                {"TLS_HANDSHAKE_TIMEOUT_SECONDS", "1"}});
  ASSERT_TRUE(service.ready) << service.log();
  StalledHandshake stalled(service.port);
  ASSERT_TRUE(stalled.sent());
  auto start = std::chrono::steady_clock::now();
  // Open until the deadline, closed soon after it (the library's own
  // deadline is two minutes).
  EXPECT_FALSE(stalled.closed_within(500ms));
  EXPECT_TRUE(stalled.closed_within(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(TransportTest, StalledTlsHandshakesDoNotKeepAFreshClientOut) {
  FakeStore store;
  store.put_lambda("hello", kHello);
  Service service(store.url(), {{"TLS_CERT_FILE", server.cert}, {"TLS_KEY_FILE", server.key}});
  ASSERT_TRUE(service.ready) << service.log();
  std::vector<std::unique_ptr<StalledHandshake>> flood;
  for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<StalledHandshake>(service.port));
  for (const auto& stalled : flood) ASSERT_TRUE(stalled->sent());

  // While they all stall, a new client connects, shakes hands and is answered.
  EXPECT_EQ(run_hello(tls_channel(service.port, ca.files().cert), 2s), grpc::StatusCode::OK);
}

TEST_F(TransportTest, StalledTlsHandshakesPastTheBoundAreClosedEarly) {
  FakeStore store;
  store.put_lambda("hello", kHello);
  Service service(store.url(), {{"TLS_CERT_FILE", server.cert},
                                {"TLS_KEY_FILE", server.key},
                                {"TLS_HANDSHAKE_TIMEOUT_SECONDS", "60"},
                                {"MAX_PENDING_HANDSHAKES", "20"}});
  ASSERT_TRUE(service.ready) << service.log();
  std::vector<std::unique_ptr<StalledHandshake>> flood;
  for (int i = 0; i < 200; ++i) flood.push_back(std::make_unique<StalledHandshake>(service.port));
  for (const auto& stalled : flood) ASSERT_TRUE(stalled->sent());

  // A fresh client is answered while the flood is pending.
  EXPECT_EQ(run_hello(tls_channel(service.port, ca.files().cert), 2s), grpc::StatusCode::OK);

  // Long before the deadline, all but the bound's worth are closed; the
  // rest are left to it.
  std::vector<bool> closed(flood.size(), false);
  std::size_t closed_count = 0;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (closed_count < 180 && std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (!closed[i] && flood[i]->closed_within(20ms)) {
        closed[i] = true;
        ++closed_count;
      }
    }
  }
  EXPECT_GE(closed_count, 180u) << service.log();
  EXPECT_LT(closed_count, 200u) << service.log();
  EXPECT_TRUE(service.process->wait_for_log("Closing the oldest TLS handshakes past the pending limit"))
      << service.log();
}

}  // namespace
}  // namespace brivel::testing
