// brivel-run and the service give the same answer: one table of lambdas and
// events, each run through brivel-invoke against the service (with the dev
// store) and through brivel-run, comparing exit status, stdout, the answer's
// raw data and the failure line (status code name and message, tracebacks
// included; table addresses aside).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "dev_stack.h"
#include "subprocess.h"

namespace brivel::e2e {
namespace {

using brivel::testing::CommandResult;
using brivel::testing::run_command;
using brivel::testing::read_file;
using brivel::testing::TempDir;
using brivel::testing::write_file;

const std::string kStoreDev = BRIVEL_STORE_DEV;
const std::string kInvoke = BRIVEL_INVOKE;
const std::string kRun = BRIVEL_RUN;

std::string without_addresses(const std::string& text) {
  // Addresses differ from process to process, so "table: 0x55d0" becomes "table: 0x?" on both
  // sides before messages are compared.
  return std::regex_replace(text, std::regex("0x[0-9a-f]+"), "0x?");
}

// A row is one script with one event. An empty optional leaves the flag out of the command line
// altogether, which is not the same as passing an empty value.
struct Row {
  const char* name;
  std::string script;
  std::optional<std::string> json;
  std::optional<std::string> data;
};

// Each row's outcome is named in its `name`; the comparison is the test.
const Row kRows[] = {
    {"success", "return { handler = function(e) return { hi = e.name, n = 1.5 } end }",
     R"({"name":"Ada"})", std::nullopt},
    {"raw data", "return { handler = function(e) return { data = 'raw\\0bytes', got = e.data } end }",
     "{}", "abc"},
    {"no answer", "return { handler = function() end }", std::nullopt, std::nullopt},
    {"syntax error", "return { handler = function( end }", std::nullopt, std::nullopt},
    {"runtime error",
     "local M = {}\nfunction M.handler(e)\n  error('boom: ' .. e.why)\nend\nreturn M",
     R"({"why":"because"})", std::nullopt},
    {"error with a table value", "return { handler = function() error({ code = 1 }) end }",
     std::nullopt, std::nullopt},
    {"module not a table", "return 5", std::nullopt, std::nullopt},
    {"no handler", "return { handle = function() end }", std::nullopt, std::nullopt},
    {"result not JSON", "return { handler = function() return { f = print } end }", std::nullopt,
     std::nullopt},
    {"bad event", "return { handler = function(e) return e end }", "{\"a\":", std::nullopt},
    {"event data beside an array", "return { handler = function(e) return e end }", "[1]", "x"},
    {"template does not parse",
     "return { handler = function(e, c) return c:generateFileFromHelmTemplate('{{ .x', {}, 'a') end }",
     std::nullopt, std::nullopt},
    {"template fails while rendering",
     "return { handler = function(e, c)\n"
     "  return c:generateFileFromHelmTemplate('{{ .name.first }}', { name = 'web' }, 'a')\nend }",
     std::nullopt, std::nullopt},
    {"file generation with de-duplication",
     "return { handler = function(e, c)\n"
     "  local a = c:generateFileFromContents('same.txt', 'one')\n"
     "  local b = c:generateFileFromContents('same.txt', 'one')\n"
     "  local d = c:generateFileFromContents('same.txt', 'two')\n"
     "  local t = c:generateFileFromHelmTemplate('n={{ .n }}', { n = 3 }, 't.txt')\n"
     "  return { same = a.id == b.id, differ = a.id ~= d.id, name = a.filename, size = a.size,\n"
     "           t = t.size }\nend }",
     std::nullopt, std::nullopt},
    {"host modules",
     "local crc16 = require('crc16')\nlocal url = require('socket.url')\n"
     "return { handler = function()\n"
     "  return { crc = crc16.compute('123456789'), host = url.parse('http://a.b/c').host,\n"
     "           inspect = require('inspect')({ 1 }), wasmer = type(require('wasmer')) }\nend }",
     std::nullopt, std::nullopt},
    {"context misuse",
     "return { handler = function(e, c) return c.generateFileFromContents(nil) end }",
     std::nullopt, std::nullopt},
};

// The suite shares one store and one service, and the position of a row in kRows gives its id: the
// first is "row0". The tests count through the table in the same order, and some name "row0" or
// "row13" directly, so new rows belong at the end unless those names are changed too.
class SameAnswer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    db_ = dir_->file("store.db");
    int index = 0;
    for (const Row& row : kRows) {
      std::string id = "row" + std::to_string(index++);
      write_file(dir_->file(id + ".lua"), row.script);
      // Broken scripts must be accepted here as well; their errors are expected from the call, not
      // from loading. The .lua file stays in dir_, since brivel-run reads that same copy.
      ASSERT_TRUE(put_lambda(db_, id, dir_->file(id + ".lua")));
    }
    stack_ = new DevStack();
    ASSERT_TRUE(start_dev_stack(db_, *stack_));
    store_address_ = stack_->store_address;
    service_address_ = stack_->service_address;
  }

  static void TearDownTestSuite() {
    // Both servers must be gone before the directory with their database is removed.
    delete stack_;
    delete dir_;
  }

  static std::vector<std::string> event_args(const Row& row, const std::string& out_data) {
    std::vector<std::string> args;
    if (row.json) args.insert(args.end(), {"--json", *row.json});
    if (row.data) args.insert(args.end(), {"--data", *row.data});
    // Passed for each row, with or without event data, so that raw data in an answer goes to a
    // file that can be compared byte for byte.
    args.insert(args.end(), {"--out-data", out_data});
    return args;
  }

  static TempDir* dir_;
  static std::string db_;
  static DevStack* stack_;
  static std::string store_address_;
  static std::string service_address_;
};

TempDir* SameAnswer::dir_ = nullptr;
std::string SameAnswer::db_;
DevStack* SameAnswer::stack_ = nullptr;
std::string SameAnswer::store_address_;
std::string SameAnswer::service_address_;

TEST_F(SameAnswer, BrivelRunAndTheServiceAnswerAlike) {
  int index = 0;
  for (const Row& row : kRows) {
    // Adds the row's name to any failure message, as the id gives only a number.
    SCOPED_TRACE(row.name);
    std::string id = "row" + std::to_string(index++);
    std::vector<std::string> service{kInvoke, "--server", service_address_, "--timeout", "20", id};
    // Each side writes to its own data file; with a shared one, the second run could hide a
    // difference.
    for (auto& a : event_args(row, dir_->file(id + ".service.data"))) service.push_back(a);
    // Each row gets its own folder for generated files, so no row finds files left by another.
    std::vector<std::string> local{kRun, dir_->file(id + ".lua"), "--files", dir_->file(id + ".files")};
    for (auto& a : event_args(row, dir_->file(id + ".local.data"))) local.push_back(a);

    CommandResult by_service = run_command(service);
    CommandResult by_run = run_command(local);
    // Only equality is checked, not a certain code, so a row on which both sides fail alike
    // passes.
    EXPECT_EQ(by_run.exit_code, by_service.exit_code) << by_run.err;
    EXPECT_EQ(by_run.out, by_service.out);
    // The "raw data" row puts a zero byte inside its answer, so this comparison must not stop at
    // the first zero.
    EXPECT_EQ(read_file(dir_->file(id + ".local.data")), read_file(dir_->file(id + ".service.data")));
    // On success stderr is left out of the comparison.
    if (by_service.exit_code != 0) {
      // brivel-invoke prints the status alone; brivel-run's log lines come first.
      std::string expected = without_addresses(by_service.err);
      std::string got = without_addresses(by_run.err);
      // Must stop here when got is shorter: the unsigned subtraction below would wrap around and
      // substr would throw.
      ASSERT_GE(got.size(), expected.size()) << got;
      // Compares the tail only. If got has 120 characters and expected has 40, the text from 80 on
      // must match.
      EXPECT_EQ(got.substr(got.size() - expected.size()), expected) << got;
    }
  }
}

TEST_F(SameAnswer, LocalFilesAreWrittenWithAManifestAndReusedAcrossRuns) {
  // The number is the row's zero-based position in kRows, so a row added or removed before it
  // would make this test run another script.
  const std::string script = dir_->file("row13.lua");  // file generation with de-duplication
  const std::string folder = dir_->file("files-twice");
  auto first = run_command({kRun, script, "--files", folder});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Runs on the folder the first run left behind. The checks below look at the manifest after both
  // runs, so files that were added again would show up as extra ids.
  auto second = run_command({kRun, script, "--files", folder});
  ASSERT_EQ(second.exit_code, 0) << second.err;

  // Three distinct files (two of same.txt, the template's t.txt), each once.
  std::string manifest = read_file(folder + "/manifest.json");
  // Group 1 is the bare id. The pattern expects compact JSON, with no space after the colon.
  const std::regex id_member("\"id\":\"([^\"]+)\"");
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(manifest.begin(), manifest.end(), id_member);
       it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1]);
  }
  // Has to be an ASSERT, because the lines below index the first three ids.
  ASSERT_EQ(ids.size(), 3u) << manifest;
  // Files are stored under their id, not their filename, which lets the two versions of same.txt
  // lie side by side. The checks also fix the order of the manifest: it follows the order of the
  // calls in the script.
  EXPECT_EQ(read_file(folder + "/" + ids[0]), "one");
  EXPECT_EQ(read_file(folder + "/" + ids[1]), "two");
  EXPECT_EQ(read_file(folder + "/" + ids[2]), "n=3");
  EXPECT_NE(manifest.find("\"filename\":\"t.txt\""), std::string::npos) << manifest;
}

TEST_F(SameAnswer, WithStoreFilesGoToTheStore) {
  const std::string script = dir_->file("files-to-store.lua");
  // This script is not a row and is never put into the store as a lambda; only brivel-run reads
  // it.
  write_file(script,
             "return { handler = function(e, c) local f = c:generateFileFromContents('x.txt', 'stored')\n"
             "  return { id = f.id } end }");
  auto r = run_command({kRun, script, "--store", "http://" + store_address_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::smatch id;
  // The match refers to the text of r.out instead of copying it, so r must stay alive and
  // unchanged until id[1] has been used.
  ASSERT_TRUE(std::regex_search(r.out, id, std::regex("\"id\":\"([^\"]+)\""))) << r.out;
  // Reads through the database path, while brivel-run was given only the store's address; finding
  // the text here shows that it went through the server.
  auto cat = run_command({kStoreDev, "cat-file", "--db", db_, id[1]});
  EXPECT_EQ(cat.out, "stored") << cat.err;
}

TEST_F(SameAnswer, UsageErrorsExitTwoAndUnreadableInputsOne) {
  const std::string script = dir_->file("row0.lua");
  EXPECT_EQ(run_command({kRun}).exit_code, 2);
  EXPECT_EQ(run_command({kRun, script, "--json", "{}", "--json-file", "x"}).exit_code, 2);
  // The two targets for generated files exclude each other. The address plays no part, as the
  // expected code is that of a usage error.
  EXPECT_EQ(run_command({kRun, script, "--files", "a", "--store", "http://127.0.0.1:1"}).exit_code, 2);
  auto missing = run_command({kRun, dir_->file("missing.lua")});
  // The command line is well formed and only the file is absent, hence 1 and not 2.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace brivel::e2e
