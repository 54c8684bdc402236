// The Store calls as a client sees them, against the dev store served
// in-process on a loopback port with a database in a temporary directory.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brivel/store/v1/store_service.grpc.pb.h"
#include "server.h"
#include "store_db.h"
#include "store_service.h"
#include "subprocess.h"

namespace brivel::dev_store {
namespace {

using brivel::testing::TempDir;

// The raw 16-byte digest, not its hex spelling, which is the form the hash filter compares with.
std::string md5(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

// Each test gets its own directory, database, service, server and client stub. The members are
// destroyed in reverse order of declaration, so each one goes before what it was built on, and the
// directory goes last.
class StoreServiceTest : public ::testing::Test {
 protected:
  // 5 * 1048576 = 5242880 bytes.
  static constexpr std::size_t kLimit = 5u << 20;  // above gRPC's 4 MiB default on purpose

  void SetUp() override {
    auto opened = StoreDatabase::open(dir_.file("store.db"));
    ASSERT_TRUE(opened.ok()) << opened.status().message;
    db_ = std::move(opened).value();
    service_ = std::make_unique<StoreService>(*db_, kLimit);
    // Port 0 lets the OS choose a free port, which is read back below to build the client's
    // address.
    running_ = start_server(*service_, "127.0.0.1:0", kLimit);
    ASSERT_TRUE(running_);
    grpc::ChannelArguments args;
    // -1 lifts the client's own limit on sending, so a large message is judged by the server.
    args.SetMaxSendMessageSize(-1);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(running_->port()),
                                             grpc::InsecureChannelCredentials(), args);
    stub_ = pb::Store::NewStub(channel);
  }

  // This also runs when SetUp stopped at a failed assertion, in which case there may be no server
  // yet.
  void TearDown() override {
    if (running_) running_->shutdown();
  }

  // Sends the messages as one upload stream.
  grpc::Status upload(const std::vector<pb::StreamUploadedFileRequest>& messages, pb::FileInfo* stored = nullptr) {
    grpc::ClientContext ctx;
    pb::StreamUploadedFileResponse response;
    auto writer = stub_->StreamUploadedFile(&ctx, &response);
    for (const auto& m : messages) {
      if (!writer->Write(m)) break;  // the server already answered
    }
    // Finish reports the server's verdict whether all messages were written or the loop broke off
    // early, so a refused Write needs no handling of its own.
    writer->WritesDone();
    grpc::Status status = writer->Finish();
    // Filled in whatever the status is, so the record means something only after the caller has
    // checked for OK.
    if (stored) *stored = response.file_info();
    return status;
  }

  // Uploads a file as a single message and returns its stored record. It uses EXPECT because
  // ASSERT can't be used in a function that returns a value; after a failure the test goes on with
  // whatever the response held.
  pb::FileInfo upload_file(const std::string& filename, const std::string& contents) {
    pb::StreamUploadedFileRequest m;
    m.mutable_file_info()->set_filename(filename);
    m.mutable_file_info()->set_size(static_cast<std::uint32_t>(contents.size()));
    m.set_chunk(contents);
    pb::FileInfo stored;
    grpc::Status status = upload({m}, &stored);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return stored;
  }

  // A caller that passes `status_out` takes over the check of the status. Without it, a failed
  // call is reported here, so that an empty result isn't mistaken for no match.
  std::vector<pb::FileInfo> find(const pb::FileInfoFilter& filter, grpc::Status* status_out = nullptr) {
    grpc::ClientContext ctx;
    pb::FindFileInfosRequest request;
    *request.mutable_filter() = filter;
    pb::FindFileInfosResponse response;
    grpc::Status status = stub_->FindFileInfos(&ctx, request, &response);
    if (status_out) *status_out = status;
    else EXPECT_TRUE(status.ok()) << status.error_message();
    return {response.file_infos().begin(), response.file_infos().end()};
  }

  // A filter with no field set matches every file. The count goes through the service, as a client
  // would see it.
  std::size_t stored_file_count() { return find(pb::FileInfoFilter()).size(); }

  TempDir dir_;
  std::unique_ptr<StoreDatabase> db_;
  std::unique_ptr<StoreService> service_;
  std::unique_ptr<RunningServer> running_;
  std::unique_ptr<pb::Store::Stub> stub_;
};

TEST_F(StoreServiceTest, NoopAnswersAndUnservedCallsAreUnimplemented) {
  {
    grpc::ClientContext ctx;
    pb::NoopResponse response;
    EXPECT_TRUE(stub_->Noop(&ctx, pb::NoopRequest(), &response).ok());
  }
  // A ClientContext serves one call only, so the second call needs another.
  grpc::ClientContext ctx;
  pb::CreateLambdaResponse response;
  grpc::Status status = stub_->CreateLambda(&ctx, pb::CreateLambdaRequest(), &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(StoreServiceTest, FindLambdaReturnsTheLatestScriptOrNotFoundNamingTheId) {
  ASSERT_TRUE(db_->put_lambda("hello", "return 1").ok());
  // The same id again replaces the script, so the lookup below must return this one.
  ASSERT_TRUE(db_->put_lambda("hello", "return { handler = function() end }").ok());

  grpc::ClientContext ctx;
  pb::FindLambdaRequest request;
  request.set_id("hello");
  pb::FindLambdaResponse response;
  ASSERT_TRUE(stub_->FindLambda(&ctx, request, &response).ok());
  EXPECT_EQ(response.lambda().id(), "hello");
  EXPECT_EQ(response.lambda().script(), "return { handler = function() end }");
  EXPECT_TRUE(response.lambda().has_created_at());
  EXPECT_TRUE(response.lambda().has_updated_at());

  for (std::string id : {"missing", ""}) {
    // The request and response are reused from call to call, but a context can't be.
    grpc::ClientContext ctx2;
    request.set_id(id);
    grpc::Status status = stub_->FindLambda(&ctx2, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "no lambda with id \"" + id + "\"");
  }
}

TEST_F(StoreServiceTest, TextFieldsThatAreNotUtf8AreRefusedNamingTheField) {
  grpc::ClientContext ctx;
  pb::FindLambdaRequest request;
  // Three good bytes come before 0xFF, which can't start a sequence. check_utf8 therefore reports
  // a valid length of 3 and an error of 1 byte, the figures in the message expected below.
  request.set_id("bad\xff");
  pb::FindLambdaResponse response;
  grpc::Status status = stub_->FindLambda(&ctx, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(),
            "cannot decode brivel.store.v1.FindLambdaRequest: field brivel.store.v1.FindLambdaRequest.id "
            "is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3");

  pb::StreamUploadedFileRequest upload_request;
  // 0xC3 announces a two-byte sequence, but "(" isn't a continuation byte. The bad field sits in a
  // nested message here, and the error must name that message's type.
  upload_request.mutable_file_info()->set_filename("\xc3(");
  upload_request.set_chunk("x");
  status = upload({upload_request});
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(status.error_message().find("field brivel.store.v1.FileInfo.filename is not valid UTF-8"),
            std::string::npos)
      << status.error_message();
  // The upload carried a chunk as well, and the refusal must come before it is stored.
  EXPECT_EQ(stored_file_count(), 0u);
}

TEST_F(StoreServiceTest, UploadConcatenatesChunksAndAnswersWithTheStoredRecord) {
  pb::StreamUploadedFileRequest first;
  first.mutable_file_info()->set_filename("conf/app.yaml");
  // The server assigns ids itself, so this value must not come back in the stored record.
  first.mutable_file_info()->set_id("client-chosen-id-is-ignored");
  first.set_chunk("key: ");
  pb::StreamUploadedFileRequest second;
  // The length of 7 keeps the embedded NUL and what follows it, so the test also covers binary
  // contents.
  second.set_chunk(std::string("v\0alue\n", 7));
  pb::FileInfo stored;
  ASSERT_TRUE(upload({first, second}, &stored).ok());

  EXPECT_EQ(stored.filename(), "conf/app.yaml");
  // The client declared no size. The 12 is counted from the chunks, 5 bytes and then 7.
  EXPECT_EQ(stored.size(), 12u);
  EXPECT_TRUE(stored.has_created_at());
  EXPECT_NE(stored.id(), "");
  EXPECT_NE(stored.id(), "client-chosen-id-is-ignored");
  // Read straight from the database, so that the stored bytes are checked and not just the answer.
  auto bytes = db_->read_file(stored.id());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, std::string("key: v\0alue\n", 12));

  // The same contents again are a new file with a new id.
  pb::FileInfo again = upload_file("conf/app.yaml", *bytes);
  // Uploading doesn't merge duplicates; a client that wants to avoid them has to search first.
  EXPECT_NE(again.id(), stored.id());
}

TEST_F(StoreServiceTest, EmptyFilesAndEmptyNamesAreStored) {
  pb::StreamUploadedFileRequest only_info;
  // Calling the mutable accessor is enough to mark the field as present, which the first message
  // needs even when it has nothing to say.
  only_info.mutable_file_info();  // present, all fields default
  pb::FileInfo stored;
  ASSERT_TRUE(upload({only_info}, &stored).ok());
  EXPECT_EQ(stored.size(), 0u);
  EXPECT_EQ(stored.filename(), "");

  pb::FileInfoFilter filter;
  filter.set_filename("");
  filter.set_hash(md5(""));
  // A field set to its default value still counts as present, so this looks for files of length
  // zero instead of leaving the length open.
  filter.set_length(0);
  auto found = find(filter);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id(), stored.id());
}

TEST_F(StoreServiceTest, BadUploadStreamsAreRefusedAndLeaveNothingStored) {
  pb::StreamUploadedFileRequest no_info;
  no_info.set_chunk("data");
  pb::StreamUploadedFileRequest with_info;
  with_info.mutable_file_info()->set_filename("big.bin");
  pb::StreamUploadedFileRequest half_limit;
  // Two of these add up to exactly kLimit, 2621440 + 2621440 = 5242880, so the single byte sent
  // after them is what crosses the limit.
  half_limit.set_chunk(std::string(kLimit / 2, 'a'));
  pb::StreamUploadedFileRequest one_byte;
  one_byte.set_chunk("b");

  struct Case {
    const char* name;
    std::vector<pb::StreamUploadedFileRequest> messages;
    grpc::StatusCode code;
    std::string message;
  };
  const std::string too_large = "file is larger than the upload limit of " + std::to_string(kLimit) + " bytes";
  // In the second case a later message does carry file_info, which must not make up for its
  // absence in the first. In the third no single message is too large, so the service has to add
  // up the chunks.
  const Case cases[] = {
      {"empty stream", {}, grpc::StatusCode::INVALID_ARGUMENT, "the upload stream carried no message"},
      {"first message without file_info", {no_info, with_info}, grpc::StatusCode::INVALID_ARGUMENT,
       "the first message of an upload must carry file_info"},
      {"limit plus one over three messages", {with_info, half_limit, half_limit, one_byte},
       grpc::StatusCode::RESOURCE_EXHAUSTED, too_large},
  };
  for (const auto& c : cases) {
    // The server may answer before the whole stream is sent; upload then stops writing and still
    // returns the status.
    grpc::Status status = upload(c.messages);
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
  }
  // Counted once after all the cases, so a file left behind by one of them would show here.
  EXPECT_EQ(stored_file_count(), 0u);

  // Exactly the limit, in a single message larger than gRPC's default
  // receive limit, is accepted.
  pb::StreamUploadedFileRequest whole = with_info;
  // With its file_info the message is slightly larger than kLimit, so the server's limit on
  // received messages has to leave room above the limit on file contents.
  whole.set_chunk(std::string(kLimit, 'z'));
  pb::FileInfo stored;
  grpc::Status status = upload({whole}, &stored);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(stored.size(), kLimit);
}

TEST_F(StoreServiceTest, CancelledUploadStoresNothing) {
  grpc::ClientContext ctx;
  pb::StreamUploadedFileResponse response;
  auto writer = stub_->StreamUploadedFile(&ctx, &response);
  pb::StreamUploadedFileRequest m;
  m.mutable_file_info()->set_filename("partial.txt");
  m.set_chunk("first half");
  // Makes sure that the stream is open and has taken a valid first message, so there is something
  // to abandon.
  ASSERT_TRUE(writer->Write(m));
  // Cancelled without WritesDone, so the client never declares the upload complete.
  ctx.TryCancel();
  EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The server learns of the cancellation asynchronously; give it time to
  // (wrongly) store the file before looking.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(stored_file_count(), 0u);
}

TEST_F(StoreServiceTest, FindFileInfosMatchesEveryPresentFieldInCreationOrder) {
  // Two files share both name and contents (a_x and a_x2), one shares only the name (a_y), one
  // only the contents (b_x), and a_long differs in length. This lets each filter field be told
  // apart from the others.
  const pb::FileInfo a_x = upload_file("a.txt", "x");
  const pb::FileInfo a_y = upload_file("a.txt", "y");
  const pb::FileInfo b_x = upload_file("b.txt", "x");
  const pb::FileInfo a_x2 = upload_file("a.txt", "x");
  const pb::FileInfo a_long = upload_file("a.txt", "xyz");

  // `fill` sets fields on an empty filter, and `expected` lists the ids in the exact order they
  // must come back.
  struct Case {
    const char* name;
    std::function<void(pb::FileInfoFilter&)> fill;
    std::vector<std::string> expected;
  };
  // Fields narrow the result together: the ids of b_x and a_y combined with the name "b.txt" leave
  // only b_x. The hash is compared as 16 raw bytes, so its 32-character hex spelling matches
  // nothing.
  const Case cases[] = {
      {"no field: everything", [](auto&) {}, {a_x.id(), a_y.id(), b_x.id(), a_x2.id(), a_long.id()}},
      {"filename", [](auto& f) { f.set_filename("a.txt"); }, {a_x.id(), a_y.id(), a_x2.id(), a_long.id()}},
      {"hash", [](auto& f) { f.set_hash(md5("x")); }, {a_x.id(), b_x.id(), a_x2.id()}},
      {"length", [](auto& f) { f.set_length(3); }, {a_long.id()}},
      {"length zero is a real filter", [](auto& f) { f.set_length(0); }, {}},
      {"empty filename is a real filter", [](auto& f) { f.set_filename(""); }, {}},
      {"the service's duplicate check",
       [](auto& f) {
         // Name, digest and length together pick out the files that equal a given one: of the four
         // named a.txt, only the first and the last "x" remain.
         f.set_filename("a.txt");
         f.set_hash(md5("x"));
         f.set_length(1);
       },
       {a_x.id(), a_x2.id()}},
      {"hash and wrong length", [](auto& f) { f.set_hash(md5("x")); f.set_length(2); }, {}},
      {"hash as hex text is not the digest", [](auto& f) { f.set_hash("9dd4e461268c8034f5c8564e155c67a6"); }, {}},
      {"ids, out of order and repeated, in creation order",
       [&](auto& f) {
         // The ids act as a set. The repeated one yields a single record, the unknown one is
         // passed over without an error, and the order of the request doesn't matter.
         f.add_ids(a_x2.id());
         f.add_ids(a_x.id());
         f.add_ids(a_x2.id());
         f.add_ids("no-such-id");
       },
       {a_x.id(), a_x2.id()}},
      {"ids and filename", [&](auto& f) { f.add_ids(b_x.id()); f.add_ids(a_y.id()); f.set_filename("b.txt"); },
       {b_x.id()}},
  };
  for (const auto& c : cases) {
    pb::FileInfoFilter filter;
    c.fill(filter);
    std::vector<std::string> ids;
    for (const auto& info : find(filter)) ids.push_back(info.id());
    // Comparing whole vectors checks the order as well as the members.
    EXPECT_EQ(ids, c.expected) << c.name;
  }

  // Records come back whole.
  pb::FileInfoFilter by_id;
  by_id.add_ids(a_long.id());
  auto found = find(by_id);
  ASSERT_EQ(found.size(), 1u);
  // Comparing the serialized form covers all fields at once, the creation time included, so the
  // answer to an upload must equal what a later search returns.
  EXPECT_EQ(found[0].SerializeAsString(), a_long.SerializeAsString());
}

TEST_F(StoreServiceTest, ConcurrentUploadsAndLookupsAllSucceed) {
  // 4 * 25 = 100 uploads, each followed by a lookup from the same thread, all through the one
  // stub.
  constexpr int kThreads = 4, kPerThread = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Appending (not "t" + ...) sidesteps a g++ 12 -Wrestrict false positive.
        std::string name = std::to_string(t);
        name.append("-").append(std::to_string(i));
        pb::StreamUploadedFileRequest m;
        m.mutable_file_info()->set_filename(name);
        m.set_chunk(name);
        // Failures are counted and checked after the join, because an ASSERT in here would only
        // leave the lambda and not end the test.
        if (!upload({m}).ok()) ++failures;
        pb::FileInfoFilter f;
        f.set_filename(name);
        grpc::Status status;
        // Names such as "2-17" are unique, so a thread must find exactly its own file as soon as
        // the upload is answered. The left side of || runs first, so `status` is set before it is
        // read.
        if (find(f, &status).size() != 1 || !status.ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Shows that no upload was lost or stored twice, which the per-name lookups alone can't prove
  // once later uploads have followed.
  EXPECT_EQ(stored_file_count(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace brivel::dev_store
