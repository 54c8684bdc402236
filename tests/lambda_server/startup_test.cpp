// Start-up of the real binary: flags, store connection, listen address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "fake_store.h"
#include "grpc_call.h"
#include "service_process.h"
#include "test_certs.h"

namespace brivel::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// A nullopt value stands for a variable left unset, so RUST_LOG has no say in which log lines
// appear. Tests that need more settings copy the map and assign by name, which adds a variable or
// replaces one set here.
Env base_env(const FakeStore& store, int port) {
  return {{"STORE_URL", store.url()}, {"PORT", std::to_string(port)}, {"RUST_LOG", std::nullopt}};
}

TEST(CommandLine, HelpVersionAndRefusedArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Both texts are matched as substrings. An empty one matches any output, because find() of an
    // empty string returns 0 and not npos, so a case states only the stream it cares about.
    std::string stdout_has;
    std::string stderr_has;
  };
  // Give every case at least one argument: the loop reads args[0] for its failure messages. "-dd"
  // is the short spelling of a repeated flag and is refused just as "--debug --debug" is.
  const Case cases[] = {
      {{"-V"}, 0, "brivel-lambda-server-new 2.2.6", ""},
      {{"--version"}, 0, "brivel-lambda-server-new 2.2.6", ""},
      {{"-h"}, 0, "Usage:", ""},
      {{"--debug", "--debug"}, 1, "", "Usage:"},
      {{"-dd"}, 1, "", "Usage:"},
      {{"--debug=true"}, 1, "", "Usage:"},
      {{"-d", "--trace=yes"}, 1, "", "The flag --trace=yes does not take a value\n"},
      {{"--nope"}, 1, "", "Usage:"},
      {{"positional"}, 1, "", "Usage:"},
  };
  for (const auto& c : cases) {
    // No store is running: these must all end before any connection. The
    // bad settings show that the command line is looked at first.
    ServiceProcess p(BRIVEL_SERVICE_BINARY, c.args,
                     {{"STORE_URL", "http://127.0.0.1:1"}, {"CPU_SLOTS", "x"}, {"LOG_FORMAT", "x"}});
    auto status = p.wait_exit();
    // The optional is empty if the process has not ended, so this must stop the test before the
    // next line dereferences it.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status) << c.args[0];
    EXPECT_NE(p.stdout_text().find(c.stdout_has), std::string::npos) << c.args[0];
    EXPECT_NE(p.log().find(c.stderr_has), std::string::npos) << c.args[0] << ": " << p.log();
    // Trying the address in STORE_URL would log this text, as the store-down test below shows, so
    // its absence means no connection was tried.
    EXPECT_EQ(p.log().find("Failed connecting"), std::string::npos);
  }
}

// The usage text describes each flag and has one line for every setting of
// the README's environment table, so that a new setting cannot be left out.
TEST(CommandLine, HelpDescribesEachFlagAndEveryDocumentedSetting) {
  ServiceProcess p(BRIVEL_SERVICE_BINARY, {"--help"}, {{"STORE_URL", "http://127.0.0.1:1"}});
  ASSERT_EQ(p.wait_exit(), std::optional<int>(0));
  const std::string help = p.stdout_text();
  for (const char* flag : {"--debug", "--systemd", "--trace", "--version", "--help"}) {
    // The description must start on the flag's own line: the pattern allows only spaces between
    // the flag and the first visible character. A flag followed directly by a newline, with its
    // text on the next line, does not match.
    std::regex described(std::string(flag) + R"( +\S[^\n]*\n)");
    EXPECT_TRUE(std::regex_search(help, described)) << flag << " has no description:\n" << help;
  }

  std::ifstream readme(BRIVEL_README);
  ASSERT_TRUE(readme) << BRIVEL_README;
  // Captures the backquoted name in the first cell of a table row: a row starting with "| `PORT`
  // |" gives PORT. Names in running text or in later cells are not picked up.
  const std::regex setting_row(R"(^\| `([A-Z][A-Z0-9_]+)` \|)");
  std::vector<std::string> settings;
  for (std::string line; std::getline(readme, line);) {
    std::smatch m;
    // push_back stores a string of its own. The match itself points into `line`, which the next
    // getline overwrites.
    if (std::regex_search(line, m, setting_row)) settings.push_back(m[1]);
  }
  // Without this floor, a README whose table changed its layout would give an empty list, and the
  // loop below would pass without checking anything.
  ASSERT_GE(settings.size(), 11u) << "the README's settings table was not found";
  for (const auto& name : settings) {
    // The newline and two spaces tie the name to the start of its line. PORT is therefore not
    // satisfied by the line for ADMIN_PORT, nor TLS_CERT_FILE by the one for STORE_TLS_CERT_FILE.
    std::regex listed("\n  " + name + " +\\S[^\n]*\n");
    EXPECT_TRUE(std::regex_search(help, listed)) << name << " has no line of its own:\n" << help;
  }
}

TEST(Startup, ConnectsThenListensWithTheDocumentedLines) {
  FakeStore store;
  int port = pick_free_port();
  ServiceProcess p(BRIVEL_SERVICE_BINARY, {}, base_env(store, port));
  // This ends the later of the two expected lines, so once it is seen the connection line is in
  // the log as well.
  ASSERT_TRUE(p.wait_for_log("for http\n")) << p.log();
  std::regex connected(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  brivel_lambda_server_new\] Connected to store service store_url=http://127\.0\.0\.1:\d+\n)");
  std::string expected_listen =
      "INFO  brivel_lambda_server_new] Listening on 0.0.0.0:" + std::to_string(port) + " for http\n";
  std::string log = p.log();
  EXPECT_TRUE(std::regex_search(log, connected)) << log;
  EXPECT_NE(log.find(expected_listen), std::string::npos) << log;
  // A missing "Listening" would give npos and pass this comparison; the check above rules that
  // out.
  EXPECT_LT(log.find("Connected"), log.find("Listening"));
  // Must be an ASSERT, since the next line indexes the first call.
  ASSERT_EQ(store.calls_to("/brivel.store.v1.Store/Noop").size(), 1u);
  EXPECT_EQ(store.calls_to("/brivel.store.v1.Store/Noop")[0].messages.size(), 1u);
}

TEST(Startup, SystemdModeDropsTheTimestamp) {
  FakeStore store;
  ServiceProcess p(BRIVEL_SERVICE_BINARY, {"-s"}, base_env(store, pick_free_port()));
  ASSERT_TRUE(p.wait_for_log("for http\n")) << p.log();
  // rfind with position 0 can match only at the very start, so it returns 0 or npos. Anything
  // ahead of the bracketed level, such as a timestamp, fails the test.
  EXPECT_EQ(p.log().rfind("[INFO  brivel_lambda_server_new] Connected to store service", 0), 0u)
      << p.log();
}

TEST(Startup, StoreDownLogsTheErrorLineAndExitsOne) {
  int dead = pick_free_port();
  ServiceProcess p(BRIVEL_SERVICE_BINARY, {},
                   {{"STORE_URL", "http://127.0.0.1:" + std::to_string(dead)}, {"PORT", "0"}});
  // Comparing the optional with 1 also fails when the process is still running, because an empty
  // optional equals no number.
  ASSERT_EQ(p.wait_exit(), 1);
  std::string log = p.log();
  EXPECT_NE(log.find("ERROR brivel_lambda_server_new] Failed connecting to store service\n"),
            std::string::npos) << log;
  // The leading newline demands that the cause starts a line of its own, after the logged line,
  // which ends at "service".
  EXPECT_NE(log.find("\nError: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Listening"), std::string::npos);
}

TEST(Startup, StoreNoopErrorExitsOneWithoutTheConnectionLine) {
  FakeStore store;
  // The store is reachable and answers the call with an error, so neither the failed-connection
  // line nor the success line may appear.
  store.on("/brivel.store.v1.Store/Noop", [](const StoreCall&) {
    return StoreReply{grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "go away"), std::nullopt, {}};
  });
  ServiceProcess p(BRIVEL_SERVICE_BINARY, {}, base_env(store, pick_free_port()));
  ASSERT_EQ(p.wait_exit(), 1);
  EXPECT_EQ(p.log().find("Failed connecting"), std::string::npos) << p.log();
  EXPECT_EQ(p.log().find("Connected"), std::string::npos) << p.log();
  EXPECT_NE(p.log().find("Error: "), std::string::npos) << p.log();
}

TEST(Startup, BadPortValuesFailAfterConnecting) {
  FakeStore store;
  // 70000 is above the largest port, 65535. The padded values check that spaces around a valid
  // number are refused and not trimmed.
  for (std::string port : {"abc", "70000", "", " 3002", "-1", "3002 "}) {
    ServiceProcess p(BRIVEL_SERVICE_BINARY, {}, {{"STORE_URL", store.url()}, {"PORT", port}});
    ASSERT_EQ(p.wait_exit(), 1) << "PORT=" << port;
    EXPECT_NE(p.log().find("Connected to store service"), std::string::npos) << p.log();
    EXPECT_EQ(p.log().find("Listening"), std::string::npos) << p.log();
    EXPECT_NE(p.log().find("Error: "), std::string::npos) << p.log();
  }
}

TEST(Startup, PortZeroListensAndLogsPortZero) {
  FakeStore store;
  ServiceProcess p(BRIVEL_SERVICE_BINARY, {}, {{"STORE_URL", store.url()}, {"PORT", "0"}});
  // The log repeats the configured 0, not the port the system picked, so a test cannot learn the
  // real port from this line.
  EXPECT_TRUE(p.wait_for_log("Listening on 0.0.0.0:0 for http\n")) << p.log();
  // An empty result after 300 ms means the service is still running, so port 0 was accepted.
  EXPECT_FALSE(p.wait_exit(std::chrono::milliseconds(300)).has_value());
}

TEST(Startup, PortInUseFailsWithTheCause) {
  FakeStore store;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The wildcard address is also the one the service logs by default, so both want the same
  // address and port. sin_port stays 0, which lets the system choose a free one.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Valid only after getsockname has written the chosen port into addr; until then sin_port is 0.
  int port = ntohs(addr.sin_port);
  // Plain text, and TLS, whose listening socket the service binds itself.
  TempDir dir;
  CertFiles server = TestCa(dir, "ca").issue("server");
  for (bool tls : {false, true}) {
    Env env = base_env(store, port);
    if (tls) {
      env["TLS_CERT_FILE"] = server.cert;
      env["TLS_KEY_FILE"] = server.key;
    }
    ServiceProcess p(BRIVEL_SERVICE_BINARY, {}, env);
    EXPECT_EQ(p.wait_exit(), 1) << "tls " << tls;
    // This line is expected although the bind fails, so it announces the attempt and does not
    // prove that the port is open.
    EXPECT_NE(p.log().find("Listening on 0.0.0.0:" + std::to_string(port)), std::string::npos);
    EXPECT_NE(p.log().find("Error: "), std::string::npos);
    // 98 is Linux's number for EADDRINUSE. Both the plain-text and the TLS path must report the
    // cause in this same form.
    EXPECT_NE(p.log().find("Address already in use (os error 98)"), std::string::npos) << p.log();
  }
  ::close(fd);
}

TEST(Startup, UnusableStoreAddressesExitOneWithoutLogLines) {
  for (std::string url : {"", "http://", "/only/a/path", "http://exa mple:1", "http://h:99999"}) {
    ServiceProcess p(BRIVEL_SERVICE_BINARY, {}, {{"STORE_URL", url}});
    ASSERT_EQ(p.wait_exit(), 1) << url;
    // The error has to be the first thing in the log, so no log line may come before it.
    EXPECT_EQ(p.log().rfind("Error: ", 0), 0u) << url << ": " << p.log();
  }
}

TEST(Startup, MissingRootCertificatesStopEvenAPlainTextStore) {
  FakeStore store;
  std::string empty = ::testing::TempDir() + "/empty-bundle.pem";
  // Creates the file, or truncates one left by an earlier run, so the bundle exists but holds no
  // certificate.
  std::ofstream(empty).close();
  for (std::string bundle : {empty, std::string("/nonexistent/bundle.pem")}) {
    Env env = base_env(store, pick_free_port());
    env["SSL_CERT_FILE"] = bundle;
    ServiceProcess p(BRIVEL_SERVICE_BINARY, {}, env);
    ASSERT_EQ(p.wait_exit(), 1);
    EXPECT_EQ(p.log().rfind("Error: ", 0), 0u) << p.log();
    // One store serves both rounds, so a call made in either would show up here.
    EXPECT_TRUE(store.calls().empty());
  }
}

// A bad setting is reported by the step of start-up that first needs it:
// the process's and serving's before the store is asked, the listener's
// once it has answered. Each case has a second bad setting, of a later
// step, which must not be the one named.
TEST(Startup, EachBadSettingIsReportedByTheStepThatNeedsIt) {
  FakeStore store;
  const std::string missing = "/nonexistent/file.pem";
  struct Case {
    Env env;
    // Holds the message alone; the loop adds the "Error: " prefix and the newline.
    std::string error;
    bool after_connecting;
  };
  // In the first case both CPU_SLOTS and LOG_FORMAT are bad and CPU_SLOTS must be named; the
  // second keeps the bad LOG_FORMAT and pairs it with a later setting. Moving a check in start-up
  // can therefore change which error a case sees.
  const Case cases[] = {
      {{{"CPU_SLOTS", "x"}, {"LOG_FORMAT", "yaml"}},
       "invalid CPU_SLOTS: \"x\" is not a whole number", false},
      {{{"LOG_FORMAT", "yaml"}, {"LAMBDA_MEMORY_LIMIT", "x"}},
       "invalid LOG_FORMAT: \"yaml\" (json or text)", false},
      {{{"TRANSPORT_MEMORY_LIMIT", "x"}, {"STORE_URL", "/path"}},
       "invalid TRANSPORT_MEMORY_LIMIT: \"x\" is not a whole number", false},
      {{{"ADMIN_PORT", "x"}, {"PORT", "x"}}, "invalid ADMIN_PORT: \"x\"", false},
      {{{"STORE_URL", "/path"}, {"SSL_CERT_FILE", missing}},
       "invalid store address \"/path\": the address has no host", false},
      {{{"SSL_CERT_FILE", missing}, {"STORE_CA_FILE", ""}},
       "no trusted root certificates: cannot read " + missing, false},
      {{{"STORE_CA_FILE", missing}, {"STORE_TLS_CERT_FILE", ""}},
       "cannot read STORE_CA_FILE \"" + missing + "\": No such file or directory", false},
      {{{"STORE_TLS_KEY_FILE", "k.pem"}, {"PORT", "x"}},
       "STORE_TLS_CERT_FILE is not set: STORE_TLS_CERT_FILE and STORE_TLS_KEY_FILE go together",
       false},
      {{{"LISTEN_ADDRESS", "::1"}, {"PORT", "x"}, {"TLS_CERT_FILE", ""}},
       "invalid socket address syntax: \"[::1]:x\"", true},
      {{{"TLS_CERT_FILE", ""}, {"ADMIN_PORT", "1"}}, "invalid TLS_CERT_FILE: empty", true},
      {{{"TLS_CERT_FILE", missing}, {"TLS_KEY_FILE", missing}},
       "cannot read TLS_CERT_FILE \"" + missing + "\": No such file or directory", true},
  };
  for (const auto& c : cases) {
    Env env = base_env(store, pick_free_port());
    // The case wins over the base: {"PORT", "x"} replaces the free port, while a case without
    // STORE_URL keeps the working store.
    for (const auto& [name, value] : c.env) env[name] = value;
    ServiceProcess p(BRIVEL_SERVICE_BINARY, {}, env);
    ASSERT_EQ(p.wait_exit(), 1) << c.error;
    const std::string log = p.log();
    const std::string line = "Error: " + c.error + "\n";
    if (c.after_connecting) {
      EXPECT_NE(log.find("Connected to store service"), std::string::npos) << log;
      // Connecting logs lines first, so only the end of the log is compared. The size test comes
      // first because the unsigned subtraction would wrap on a shorter log.
      EXPECT_TRUE(log.size() >= line.size() && log.substr(log.size() - line.size()) == line) << log;
    } else {
      // Before connecting, the error must be the entire output, with no log line around it.
      EXPECT_EQ(log, line);
    }
  }
}

}  // namespace
}  // namespace brivel::testing
