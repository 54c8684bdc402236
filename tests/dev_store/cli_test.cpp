// brivel-store-dev as a user runs it: the database commands, and `serve`
// sharing its database with them.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include <grpcpp/grpcpp.h>

#include "brivel/store/v1/store_service.grpc.pb.h"
#include "store_db.h"
#include "subprocess.h"

namespace brivel::dev_store {
namespace {

using brivel::testing::CommandResult;
using brivel::testing::run_command;
using brivel::testing::Server;
using brivel::testing::TempDir;
using namespace std::chrono_literals;

// The path of the binary under test, handed in as a macro when the tests are built.
const std::string kStoreDev = BRIVEL_STORE_DEV;

// Puts the program's path in front of the arguments and hands `input` over as standard input,
// which is what a "-" argument makes put-lambda read.
CommandResult store_dev(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv{kStoreDev};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, input);
}

// Binary mode keeps the bytes as given. The stream is a temporary, so the file is flushed and
// closed when the statement ends, before a command reads it.
void write_file(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// Starts `serve` on a port the OS picks and returns the address it reports.
std::string serve(Server& server) {
  auto line = server.wait_for_line(" on 127.0.0.1:", 10s);
  if (!line) return "";
  return line->substr(line->rfind(' ') + 1);
}

TEST(StoreDevCli, PutLambdaFromFileOrStdinCreatesThenReplaces) {
  TempDir dir;
  const std::string db = dir.file("s.db");
  write_file(dir.file("hello.lua"), "return 'v1'");
  auto put = store_dev({"put-lambda", "--db", db, "hello", dir.file("hello.lua")});
  ASSERT_EQ(put.exit_code, 0) << put.err;
  put = store_dev({"put-lambda", "--db", db, "echo", "-"}, "return 'from stdin'");
  ASSERT_EQ(put.exit_code, 0) << put.err;
  put = store_dev({"put-lambda", "--db", db, "hello", "-"}, "return 'v2'");
  ASSERT_EQ(put.exit_code, 0) << put.err;

  auto list = store_dev({"list-lambdas", "--db", db});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // The second column is the script's length in bytes: "return 'from stdin'" has 19 and "return
  // 'v2'" has 11. echo is listed first although hello was created before it.
  EXPECT_EQ(list.out.find("echo\t19\t"), 0u) << list.out;
  EXPECT_NE(list.out.find("\nhello\t11\t"), std::string::npos) << list.out;

  // Reads the database in the test's own process, to show that the last put replaced the script
  // for good.
  auto opened = StoreDatabase::open(db);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ((*opened)->find_lambda("hello")->script(), "return 'v2'");
}

TEST(StoreDevCli, RefusalsExitNonZeroAndStoreNothing) {
  TempDir dir;
  const std::string db = dir.file("s.db");
  // `err` is a piece of text that standard error must contain, not the whole message.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string err;
  };
  // Exit code 1 is for a command that was understood but failed, 2 for a command line that is
  // itself refused, such as a missing argument or a file size limit of zero.
  const Case cases[] = {
      {{"put-lambda", "--db", db, "bad", "-"}, "return '\xff'", 1, "lambda script is not valid UTF-8"},
      {{"put-lambda", "--db", db, "x", dir.file("missing.lua")}, "", 1, "cannot open"},
      {{"cat-file", "--db", db, "nope"}, "", 1, "no file with id \"nope\""},
      {{"put-lambda", "--db", db}, "", 2, "required"},
      {{"frobnicate"}, "", 2, ""},
      {{"serve", "--db", db, "--max-file-size", "0"}, "", 2, ""},
      {{"list-files", "--db", dir.file("no-such-dir/s.db")}, "", 1, "cannot open database"},
      {{"put-lambda", "--db", dir.file("no-such-dir/s.db"), "x", "-"}, "return 1", 1,
       "the folder " + dir.file("no-such-dir") + " does not exist"},
  };
  for (const auto& c : cases) {
    auto r = store_dev(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Both the script with the bad byte and the unreadable script file were aimed at this database,
  // and neither may have left a lambda in it.
  auto list = store_dev({"list-lambdas", "--db", db});
  EXPECT_EQ(list.out, "");
}

TEST(StoreDevCli, CatFileWritesTheStoredBytesAndListFilesShowsTheRecord) {
  TempDir dir;
  const std::string db = dir.file("s.db");
  // The explicit length keeps the bytes after the embedded NUL, which a plain literal would lose.
  std::string contents("bin\0\xff\n", 6);
  // Declared outside the block because the database handle is closed at its end, before the tool
  // opens the same file.
  std::string id;
  {
    auto opened = StoreDatabase::open(db);
    ASSERT_TRUE(opened.ok());
    auto info = (*opened)->insert_file("out/data.bin", contents);
    ASSERT_TRUE(info.ok());
    id = info->id();
  }
  auto cat = store_dev({"cat-file", "--db", db, id});
  ASSERT_EQ(cat.exit_code, 0) << cat.err;
  EXPECT_EQ(cat.out, contents);

  auto list = store_dev({"list-files", "--db", db});
  ASSERT_EQ(list.exit_code, 0);
  // The line starts with the id and the size, 6 bytes here, and ends with the file name.
  EXPECT_EQ(list.out.find(id + "\t6\t"), 0u) << list.out;
  EXPECT_NE(list.out.find("\tout/data.bin\n"), std::string::npos) << list.out;
}

TEST(StoreDevCli, ServeSeesLambdasPutWhileItRunsAndStopsOnSigterm) {
  TempDir dir;
  const std::string db = dir.file("s.db");
  Server server({kStoreDev, "serve", "--db", db, "--listen", "127.0.0.1:0"});
  std::string address = serve(server);
  ASSERT_NE(address, "") << server.stderr_text();

  // The put runs in a separate process after the server has started, so the lookup below succeeds
  // only if the server reads the database per call and not a copy from startup.
  auto put = store_dev({"put-lambda", "--db", db, "late", "-"}, "return 42");
  ASSERT_EQ(put.exit_code, 0) << put.err;

  auto stub = pb::Store::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  pb::FindLambdaRequest request;
  request.set_id("late");
  pb::FindLambdaResponse response;
  grpc::Status status = stub->FindLambda(&ctx, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.lambda().script(), "return 42");

  // A second server cannot take the same port.
  auto clash = run_command({kStoreDev, "serve", "--db", dir.file("other.db"), "--listen", address}, "", {}, 10s);
  // A database of its own leaves the port as the only thing the two servers compete for.
  EXPECT_EQ(clash.exit_code, 1);
  EXPECT_NE(clash.err.find("cannot listen on " + address), std::string::npos) << clash.err;

  server.signal(SIGTERM);
  // Exit code 0 shows that the server handled the signal and returned normally instead of being
  // ended by it.
  EXPECT_EQ(server.wait_exit(10s), 0);
}

}  // namespace
}  // namespace brivel::dev_store
