#pragma once
// The dev store's data: lambdas and files in one SQLite database. Safe to use
// from many threads; each operation borrows a pooled connection (with its
// prepared statements) for its duration, so no call opens the database.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brivel/store/v1/file_info.pb.h"
#include "brivel/store/v1/file_info_ops.pb.h"
#include "brivel/store/v1/lambda.pb.h"
#include "sqlite.h"
#include "util/status.h"

namespace brivel::dev_store {

namespace pb = ::brivel::store::v1;

class StoreDatabase {
 public:
  // Opens the database at `path`, creating the file and its schema on first use.
  static Result<std::unique_ptr<StoreDatabase>> open(const std::string& path);

  // Creates the lambda or replaces its script. Both texts must be UTF-8.
  Status put_lambda(std::string_view id, std::string_view script);
  // NOT_FOUND naming the id when no such lambda exists.
  Result<pb::Lambda> find_lambda(std::string_view id);
  Result<std::vector<pb::Lambda>> list_lambdas();

  // The files that match every present field of `filter`, oldest first.
  Result<std::vector<pb::FileInfo>> find_file_infos(const pb::FileInfoFilter& filter);
  // Stores a file in one transaction and returns its new record.
  Result<pb::FileInfo> insert_file(std::string_view filename, std::string_view contents);
  // NOT_FOUND naming the id when no such file exists.
  Result<std::string> read_file(std::string_view id);

 private:
  // Hands out connections; a connection goes back to the idle list when the
  // lease ends, keeping its prepared statements for the next caller.
  class Lease {
   public:
    Lease(StoreDatabase& owner, std::unique_ptr<Connection> conn)
        : owner_(owner), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    ~Lease();
    Connection& operator*() { return *conn_; }
    Connection* operator->() { return conn_.get(); }

   private:
    StoreDatabase& owner_;
    std::unique_ptr<Connection> conn_;
  };

  explicit StoreDatabase(std::string path) : path_(std::move(path)) {}
  Result<Lease> acquire();
  Result<std::vector<std::pair<std::int64_t, pb::FileInfo>>> query_files(
      Connection& conn, const pb::FileInfoFilter& filter, const std::string* id);

  std::string path_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace brivel::dev_store
