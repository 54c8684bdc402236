// The whole system on loopback: brivel-store-dev with the examples loaded,
// brivel_lambda_server_new against it, and calls through brivel-invoke, the
// way a user drives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "dev_stack.h"
#include "subprocess.h"

namespace brivel::e2e {
namespace {

using brivel::testing::CommandResult;
using brivel::testing::free_loopback_port;
using brivel::testing::run_command;
using brivel::testing::read_file;
using brivel::testing::TempDir;
using namespace std::chrono_literals;

const std::string kStoreDev = BRIVEL_STORE_DEV;
const std::string kInvoke = BRIVEL_INVOKE;
const std::string kExamples = BRIVEL_EXAMPLES_DIR;

// The value of a top-level string member in compact JSON ("id":"...").
std::string json_string_member(const std::string& json, const std::string& key) {
  // A plain text search that expects no space after the colon and no escaped quote in the value.
  // For {"id":"f1"} and key "id" the marker is found at 1, at moves to 7 and the next quote is at
  // 9, which gives "f1". A missing key gives an empty string.
  std::string marker = "\"" + key + "\":\"";
  auto at = json.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return json.substr(at, json.find('"', at) - at);
}

// All tests of the suite share one database, one store and one service, so stored files and log
// text carry over from one test to the next.
class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    db_ = dir_->file("store.db");
    for (const auto& entry : std::filesystem::directory_iterator(kExamples)) {
      if (entry.path().extension() != ".lua") continue;
      // The file's stem becomes the lambda id, so "hello.lua" is called as "hello". Loading
      // happens before the store server starts on the same database.
      ASSERT_TRUE(put_lambda(db_, entry.path().stem().string(), entry.path().string()));
    }
    stack_ = new DevStack();
    ASSERT_TRUE(start_dev_stack(db_, *stack_));
    service_address_ = stack_->service_address;
  }

  static void TearDownTestSuite() {
    // Deleting the stack kills the service first and then the store, as members are destroyed in
    // reverse order. The directory goes last because it holds the database they use.
    delete stack_;
    delete dir_;
  }

  static CommandResult invoke(std::vector<std::string> args) {
    std::vector<std::string> argv{kInvoke, "--server", service_address_, "--timeout", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The default limit of run_command applies on top of the tool's own timeout, so a hung call
    // ends with exit code -1 instead of blocking the suite.
    return run_command(argv);
  }

  static std::string cat_file(const std::string& id) {
    auto r = run_command({kStoreDev, "cat-file", "--db", db_, id});
    // An ASSERT cannot be used here, since it needs a function that returns void. On failure the
    // test goes on with whatever was printed.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  static TempDir* dir_;
  static std::string db_;
  static DevStack* stack_;
  static std::string service_address_;
};

TempDir* EndToEnd::dir_ = nullptr;
std::string EndToEnd::db_;
DevStack* EndToEnd::stack_ = nullptr;
std::string EndToEnd::service_address_;

TEST_F(EndToEnd, ServiceStartsAgainstTheDevStoreAndAnswersNoop) {
  auto noop = invoke({"--noop"});
  EXPECT_EQ(noop.exit_code, 0) << noop.err;
  EXPECT_EQ(noop.err, "noop: ok\n");
  const std::string log = stack_->service->stderr_text();
  EXPECT_NE(log.find("Connected to store service"), std::string::npos) << log;
}

TEST_F(EndToEnd, InvokeReportsFailuresWithTheStatusName) {
  TempDir scratch;
  // The port has been released again and nothing is expected to listen there, so a call to it
  // cannot connect.
  const std::string nobody = "127.0.0.1:" + std::to_string(free_loopback_port());
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::string err_prefix;
  };
  // These are whole command lines instead of calls to invoke, because several rows must leave out
  // arguments that invoke adds. Exit code 1 stands for a failed call or an unreadable input, 2 for
  // wrong usage.
  const Case cases[] = {
      {{kInvoke, "--server", nobody, "--timeout", "10", "hello"}, 1, "UNAVAILABLE: "},
      {{kInvoke, "--server", service_address_, "hello", "--json-file", scratch.file("missing.json")}, 1,
       "brivel-invoke: cannot read "},
      {{kInvoke, "--server", service_address_}, 2, "LAMBDA_ID is required"},
      {{kInvoke, "hello", "--json", "{}", "--json-file", "x"}, 2, "--json excludes --json-file"},
      {{kInvoke, "hello", "--data", "x", "--data-file", "x"}, 2, "--data excludes --data-file"},
  };
  for (const auto& c : cases) {
    auto r = run_command(c.argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // With position 0, rfind can match only at the very start, which makes this a prefix check.
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(EndToEnd, UnknownLambdaGivesTheStoresNotFound) {
  auto r = invoke({"no-such-lambda"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "NOT_FOUND: no lambda with id \"no-such-lambda\"\n");
}

TEST_F(EndToEnd, HelloAndEchoExamples) {
  auto hello = invoke({"hello", "--json", R"({"name":"Ada"})"});
  ASSERT_EQ(hello.exit_code, 0) << hello.err;
  EXPECT_EQ(hello.out, "{\"message\":\"Hello, Ada!\"}\n");

  TempDir scratch;
  auto echo = invoke({"echo", "--json", R"({"n":1})", "--data", "hi", "--out-data", scratch.file("data")});
  ASSERT_EQ(echo.exit_code, 0) << echo.err;
  EXPECT_EQ(echo.out, "{\"n\":1}\n");
  EXPECT_EQ(read_file(scratch.file("data")), "aGk");  // the Base64 text of the input

  auto no_out_file = invoke({"echo", "--data", "hi"});
  ASSERT_EQ(no_out_file.exit_code, 0) << no_out_file.err;
  EXPECT_EQ(no_out_file.out, "{}\n");
  // The count is that of the Base64 text "aGk", not of the two input bytes. Without --out-data the
  // tool reports the size on stderr instead of saving the data.
  EXPECT_EQ(no_out_file.err, "event_data: 3 bytes\n");
}

TEST_F(EndToEnd, WriteFileExampleStoresTheFileOnceAndItReadsBack) {
  const std::vector<std::string> args{"write_file", "--json",
                                      R"({"filename":"shopping.txt","items":["tea","milk"]})"};
  auto first = invoke(args);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string id = json_string_member(first.out, "id");
  // The helper returns an empty string when there is no id, so stop here before asking the store
  // for a file without a name.
  ASSERT_NE(id, "") << first.out;
  EXPECT_NE(first.out.find("\"filename\":\"shopping.txt\""), std::string::npos) << first.out;
  // The size follows from the contents checked below: "1. tea\n" has 7 bytes and "2. milk\n" has
  // 8.
  EXPECT_NE(first.out.find("\"size\":15"), std::string::npos) << first.out;
  EXPECT_EQ(cat_file(id), "1. tea\n2. milk\n");

  // Same name and contents: the store's record is found and reused.
  auto second = invoke(args);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(json_string_member(second.out, "id"), id);
}

TEST_F(EndToEnd, RenderTemplateExampleStoresTheRenderedYaml) {
  auto r = invoke({"render_template", "--json", R"({"name":"Web","replicas":3,"image":"nginx:1.25"})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"filename\":\"Web-config.yaml\""), std::string::npos) << r.out;
  // The whole text is compared, so spacing counts too. The name appears as given in metadata but
  // in lower case as the service, and the number 3 comes out as a quoted string.
  EXPECT_EQ(cat_file(json_string_member(r.out, "id")),
            "apiVersion: v1\n"
            "kind: ConfigMap\n"
            "metadata:\n"
            "  name: Web\n"
            "data:\n"
            "  replicas: \"3\"\n"
            "  service: web\n"
            "  image: \"nginx:1.25\"\n");
}

TEST_F(EndToEnd, PrettyPrintExampleAnswersAndLogs) {
  auto r = invoke({"pretty_print", "--json", R"({"user":{"id":7,"tags":["a","b"]}})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The event has one top-level key, "user", hence 1. In the shape below, the backslashes are part
  // of the raw answer, where JSON escapes the inner quotes.
  EXPECT_NE(r.out.find(R"("keys":1)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("shape":"{ user = { id = 7, tags = { \"a\", \"b\" } } }")"), std::string::npos)
      << r.out;
  // The reader thread may pick up the log line after the call has returned, so wait for it instead
  // of looking at the text once.
  auto logged = stack_->service->wait_for_line("handler got", 5s);
  ASSERT_TRUE(logged) << stack_->service->stderr_text();
  EXPECT_NE(logged->find("brivel_lambda_server_new::preload"), std::string::npos) << *logged;
}

}  // namespace
}  // namespace brivel::e2e
