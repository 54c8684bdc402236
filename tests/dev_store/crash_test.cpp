// Kill -9 of the store in the middle of a burst of uploads must lose no
// upload it acknowledged and leave no half-written file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "brivel/store/v1/store_service.grpc.pb.h"
#include "store_db.h"
#include "subprocess.h"

namespace brivel::dev_store {
namespace {

using brivel::testing::Server;
using brivel::testing::TempDir;
using namespace std::chrono_literals;

// What a client sent and the id it got back, kept in the test's memory so that it survives the
// server.
struct Acknowledged {
  std::string id;
  std::string filename;
  std::string contents;
};

// The text after the last space of the server's listening line, or an empty string when none
// appears within ten seconds.
std::string address_of(Server& server) {
  auto line = server.wait_for_line(" on 127.0.0.1:", 10s);
  return line ? line->substr(line->rfind(' ') + 1) : "";
}

// The first column of the first row, or -1 if the query fails or has no row, so a broken query
// can't pass for a count of 0.
std::int64_t query_int(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    value = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return value;
}

// The text belongs to the statement, so it is copied into `value` before sqlite3_finalize frees
// it.
std::string query_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string value;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return value;
}

TEST(StoreDevCrash, KillDuringUploadBurstLosesNoAcknowledgedFile) {
  // The clients could send 4 * 400 = 1600 files, far more than the 120 waited for, so the kill
  // lands while uploads are still under way.
  constexpr int kThreads = 4;
  constexpr int kMaxPerThread = 400;
  constexpr std::size_t kAcksBeforeKill = 120;

  TempDir dir;
  const std::string db_path = dir.file("store.db");
  // Held by pointer so that the server object can be destroyed before the test opens the database.
  auto server = std::make_unique<Server>(
      std::vector<std::string>{BRIVEL_STORE_DEV, "serve", "--db", db_path, "--listen", "127.0.0.1:0"});
  const std::string address = address_of(*server);
  ASSERT_NE(address, "") << server->stderr_text();

  std::mutex mu;
  std::vector<Acknowledged> acked;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      auto stub = pb::Store::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
      // Seeded with the thread's number: each client sends different data, and the same data on
      // every run.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < kMaxPerThread && !stop; ++i) {
        Acknowledged file;
        file.filename = "burst/" + std::to_string(t) + "/" + std::to_string(i);
        // From 1 to 40000 bytes, never empty.
        file.contents.resize(1 + rng() % 40000);
        for (char& c : file.contents) c = static_cast<char>(rng());
        grpc::ClientContext ctx;
        // Bounds each call, so that a client can't block the join below once the server is dead.
        ctx.set_deadline(std::chrono::system_clock::now() + 10s);
        pb::StreamUploadedFileResponse response;
        auto writer = stub->StreamUploadedFile(&ctx, &response);
        pb::StreamUploadedFileRequest m;
        m.mutable_file_info()->set_filename(file.filename);
        m.set_chunk(file.contents);
        writer->Write(m);
        writer->WritesDone();
        if (!writer->Finish().ok()) break;  // the server is gone
        file.id = response.file_info().id();
        // Only an upload answered with OK gets here. One cut off by the kill isn't recorded, and
        // the test makes no claim about it. The lock is taken after the call, so uploads still
        // overlap.
        std::lock_guard lock(mu);
        acked.push_back(std::move(file));
      }
    });
  }

  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (acked.size() >= kAcksBeforeKill) break;
    }
    // Giving up only leaves the loop. The threads must be joined before an assertion may return
    // from the test, since destroying a joinable thread ends the process.
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(2ms);
  }
  // SIGKILL can't be caught, so no shutdown code runs. It comes before `stop`, while the clients
  // are still sending.
  server->signal(SIGKILL);
  stop = true;
  for (auto& c : clients) c.join();
  server.reset();
  ASSERT_GE(acked.size(), kAcksBeforeKill) << "the burst did not get going";

  // The database is consistent and holds no file without its full contents.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(query_text(raw, "PRAGMA integrity_check"), "ok");
  // The LEFT JOIN keeps a file that has no contents row, with c.seq as NULL; an inner join would
  // drop it from the count.
  EXPECT_EQ(query_int(raw,
                      "SELECT count(*) FROM files f LEFT JOIN file_contents c ON c.seq = f.seq"
                      " WHERE c.seq IS NULL OR length(c.data) != f.size"),
            0);
  sqlite3_close(raw);

  auto opened = StoreDatabase::open(db_path);
  ASSERT_TRUE(opened.ok()) << opened.status().message;
  // Checks one direction only: each acknowledged file must be there, while further files are
  // allowed.
  for (const auto& file : acked) {
    pb::FileInfoFilter filter;
    filter.add_ids(file.id);
    auto found = (*opened)->find_file_infos(filter);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u) << "lost " << file.filename;
    EXPECT_EQ(found->front().filename(), file.filename);
    auto contents = (*opened)->read_file(file.id);
    ASSERT_TRUE(contents.ok());
    // Compared inside EXPECT_TRUE so that a failure doesn't print up to 40000 random bytes.
    EXPECT_TRUE(*contents == file.contents) << "contents differ for " << file.filename;
  }
}

}  // namespace
}  // namespace brivel::dev_store
