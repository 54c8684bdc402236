/*
 * Stores lambdas and uploaded files in one SQLite database. Each public operation leases a
 * connection from a pool, takes a cached statement from it, binds, steps and copies the results
 * into protobuf messages before the statement is reset and the connection goes back. The
 * declaration order carries this: lease first, then transaction, then statement use, so that they
 * unwind in reverse. A file is split over two tables joined by seq, which also gives the creation
 * order of listings. The mutex guards only the list of idle connections, never a query.
 */
#include "store_db.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "util/utf8.h"

namespace brivel::dev_store {

namespace {

// Runs on every open, so each statement must do nothing when its table or index already exists.
// For the same reason, editing a column here does not change a database file made earlier.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS lambdas (
  id         TEXT PRIMARY KEY NOT NULL,
  script     TEXT NOT NULL,
  created_s  INTEGER NOT NULL,
  created_ns INTEGER NOT NULL,
  updated_s  INTEGER,
  updated_ns INTEGER
);
-- seq is the creation order; AUTOINCREMENT never reuses a number.
CREATE TABLE IF NOT EXISTS files (
  seq        INTEGER PRIMARY KEY AUTOINCREMENT,
  id         TEXT NOT NULL UNIQUE,
  filename   TEXT NOT NULL,
  size       INTEGER NOT NULL,
  md5        BLOB NOT NULL,
  created_s  INTEGER NOT NULL,
  created_ns INTEGER NOT NULL
);
-- The service's duplicate check asks by name, digest and length together.
CREATE INDEX IF NOT EXISTS files_by_name ON files (filename, md5, size);
CREATE INDEX IF NOT EXISTS files_by_md5 ON files (md5, size);
-- Contents live apart so that record lookups never page through file bytes.
CREATE TABLE IF NOT EXISTS file_contents (
  seq  INTEGER PRIMARY KEY REFERENCES files (seq) ON DELETE CASCADE,
  data BLOB NOT NULL
);
)sql";

struct Timestamp {
  std::int64_t seconds;
  std::int32_t nanos;
};

// Splits one nanosecond count: 1'700'000'000'250'000'000 becomes 1'700'000'000 seconds and
// 250'000'000 nanos. The remainder is below one billion, so it fits 32 bits.
Timestamp now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return {ns / 1'000'000'000, static_cast<std::int32_t>(ns % 1'000'000'000)};
}

void set_timestamp(google::protobuf::Timestamp* ts, std::int64_t s, std::int64_t ns) {
  ts->set_seconds(s);
  ts->set_nanos(static_cast<std::int32_t>(ns));
}

// SQLite stores text without checking its encoding, so the check has to come before the insert.
// `what` names the offending field in the message.
Status require_utf8(std::string_view text, std::string_view what) {
  if (auto err = check_utf8(text)) {
    return Status::InvalidArgument(std::string(what) + " is not valid UTF-8: " + err->to_string());
  }
  return Status::Ok();
}

// A random (version 4) UUID in its usual text form.
Result<std::string> new_file_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Status::Internal("no random bytes for a file id");
  // The high half of byte 6 becomes the version, 4, and the low half stays random: 0xff turns into
  // 0x4f.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, the UUID variant: 0xff turns into 0xbf, so this digit is 8,
  // 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // 32 hex digits and 4 hyphens.
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[b[i] >> 4]);
    id.push_back(kHex[b[i] & 0x0f]);
  }
  return id;
}

// Returns the 16 raw bytes, not hex. The md5 column holds them in this form, so a filter's hash
// must be raw as well to match.
Result<std::string> md5_of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    return Status::Internal("MD5 digest failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), len);
}

// Reads columns by position, so it depends on the order in kLambdaColumns. The strings are copied
// because the views end with the next step or reset.
pb::Lambda lambda_from_row(Statement& row) {
  pb::Lambda lambda;
  lambda.set_id(std::string(row.column_text(0)));
  lambda.set_script(std::string(row.column_text(1)));
  set_timestamp(lambda.mutable_created_at(), row.column_int64(2), row.column_int64(3));
  // updated_s is NULL until the script is first replaced; updated_at is then left unset, not zero,
  // so callers can test for its presence.
  if (!row.column_is_null(4)) {
    set_timestamp(lambda.mutable_updated_at(), row.column_int64(4), row.column_int64(5));
  }
  return lambda;
}

// Shared by both lambda queries; a change of order here needs the same change in lambda_from_row.
constexpr const char* kLambdaColumns = "id, script, created_s, created_ns, updated_s, updated_ns";

}  // namespace

// Puts the connection back into the pool along with its prepared statements. The lease refers to
// its StoreDatabase, which must therefore outlive it.
StoreDatabase::Lease::~Lease() {
  if (!conn_) return;  // moved from
  std::lock_guard lock(owner_.mu_);
  owner_.idle_.push_back(std::move(conn_));
}

Result<StoreDatabase::Lease> StoreDatabase::acquire() {
  {
    // The lock covers only the look into the pool. Opening a new connection touches the disk and
    // happens after it is released, so other calls need not wait for that.
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // Takes the connection returned last.
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(conn));
    }
  }
  // The pool grows to the largest number of calls served at once.
  auto conn = Connection::open(path_);
  if (!conn.ok()) return std::move(conn).status();
  return Lease(*this, std::move(conn).value());
}

// Leasing a connection right away makes a bad path fail here and not at the first call; the
// connection then stays in the pool for later use. `db` is declared before the lease because the
// lease's destructor still uses it.
Result<std::unique_ptr<StoreDatabase>> StoreDatabase::open(const std::string& path) {
  std::unique_ptr<StoreDatabase> db(new StoreDatabase(path));
  auto lease = db->acquire();
  if (!lease.ok()) return std::move(lease).status();
  // Two processes opening the same new file take turns on the write lock, and a schema that fails
  // halfway is rolled back as a whole.
  WriteTransaction tx(**lease);
  if (Status s = tx.begin(); !s.ok()) return s;
  if (Status s = (*lease)->exec(kSchema); !s.ok()) return s;
  if (Status s = tx.commit(); !s.ok()) return s;
  return db;
}

// Creates the lambda or replaces its script in one statement, which SQLite commits by itself, so
// no WriteTransaction is needed.
Status StoreDatabase::put_lambda(std::string_view id, std::string_view script) {
  if (Status s = require_utf8(id, "lambda id"); !s.ok()) return s;
  if (Status s = require_utf8(script, "lambda script"); !s.ok()) return s;
  auto lease = acquire();
  if (!lease.ok()) return std::move(lease).status();
  // The time is bound once, as the creation time. On a conflict the new row's creation time
  // becomes the update time and the old created columns stay: stored at second 100 and replaced at
  // 200, the row has created_s 100 and updated_s 200.
  auto stmt = (*lease)->prepared(
      "INSERT INTO lambdas (id, script, created_s, created_ns) VALUES (?1, ?2, ?3, ?4)"
      " ON CONFLICT (id) DO UPDATE SET script = excluded.script,"
      " updated_s = excluded.created_s, updated_ns = excluded.created_ns");
  if (!stmt.ok()) return std::move(stmt).status();
  // Declared after the lease, so the statement is reset before its connection can be handed to
  // another call.
  StatementUse use(**stmt);
  Timestamp ts = now();
  use->bind_text(1, id);
  use->bind_text(2, script);
  use->bind_int64(3, ts.seconds);
  use->bind_int64(4, ts.nanos);
  return use->run();
}

Result<pb::Lambda> StoreDatabase::find_lambda(std::string_view id) {
  auto lease = acquire();
  if (!lease.ok()) return std::move(lease).status();
  auto stmt = (*lease)->prepared(std::string("SELECT ") + kLambdaColumns + " FROM lambdas WHERE id = ?1");
  if (!stmt.ok()) return std::move(stmt).status();
  StatementUse use(**stmt);
  use->bind_text(1, id);
  auto row = use->step();
  if (!row.ok()) return std::move(row).status();
  // No row is a normal outcome for SQLite; it becomes an error only here.
  if (!*row) return Status::NotFound("no lambda with id \"" + std::string(id) + "\"");
  return lambda_from_row(*use);
}

Result<std::vector<pb::Lambda>> StoreDatabase::list_lambdas() {
  auto lease = acquire();
  if (!lease.ok()) return std::move(lease).status();
  auto stmt = (*lease)->prepared(std::string("SELECT ") + kLambdaColumns + " FROM lambdas ORDER BY id");
  if (!stmt.ok()) return std::move(stmt).status();
  StatementUse use(**stmt);
  std::vector<pb::Lambda> out;
  for (;;) {
    auto row = use->step();
    if (!row.ok()) return std::move(row).status();
    if (!*row) return out;
    out.push_back(lambda_from_row(*use));
  }
}

// Returns matching files with their seq, so that a caller merging several results can restore the
// creation order. A null `id` means no restriction by id.
Result<std::vector<std::pair<std::int64_t, pb::FileInfo>>> StoreDatabase::query_files(
    Connection& conn, const pb::FileInfoFilter& filter, const std::string* id) {
  // One statement text per combination of present fields; each is prepared
  // once per connection and picks its index by itself.
  std::string sql = "SELECT seq, id, filename, size, created_s, created_ns FROM files WHERE 1";
  // The parameters have fixed numbers, so a left-out condition does not shift the others: with
  // only a hash and an id the text uses ?2 and ?4. Three optional fields and the id give at most
  // 16 texts per connection.
  if (filter.has_filename()) sql += " AND filename = ?1";
  if (filter.has_hash()) sql += " AND md5 = ?2";
  if (filter.has_length()) sql += " AND size = ?3";
  if (id) sql += " AND id = ?4";
  sql += " ORDER BY seq";
  auto stmt = conn.prepared(sql);
  if (!stmt.ok()) return std::move(stmt).status();
  StatementUse use(**stmt);
  // These tests must mirror the ones that built the text. A condition whose parameter stayed
  // unbound would compare with NULL and match nothing.
  if (filter.has_filename()) use->bind_text(1, filter.filename());
  if (filter.has_hash()) use->bind_blob(2, filter.hash());
  if (filter.has_length()) use->bind_int64(3, filter.length());
  if (id) use->bind_text(4, *id);
  std::vector<std::pair<std::int64_t, pb::FileInfo>> out;
  for (;;) {
    auto row = use->step();
    if (!row.ok()) return std::move(row).status();
    if (!*row) return out;
    pb::FileInfo info;
    info.set_id(std::string(use->column_text(1)));
    info.set_filename(std::string(use->column_text(2)));
    // The narrowing loses nothing for rows written by insert_file, which refuses contents above
    // UINT32_MAX.
    info.set_size(static_cast<std::uint32_t>(use->column_int64(3)));
    set_timestamp(info.mutable_created_at(), use->column_int64(4), use->column_int64(5));
    out.emplace_back(use->column_int64(0), std::move(info));
  }
}

// An empty id list means any id, not an empty result. Ids given are combined with the filter's
// other fields, and an id without a match simply adds no row.
Result<std::vector<pb::FileInfo>> StoreDatabase::find_file_infos(const pb::FileInfoFilter& filter) {
  auto lease = acquire();
  if (!lease.ok()) return std::move(lease).status();
  std::vector<std::pair<std::int64_t, pb::FileInfo>> rows;
  if (filter.ids().empty()) {
    auto r = query_files(**lease, filter, nullptr);
    if (!r.ok()) return std::move(r).status();
    rows = std::move(r).value();
  } else {
    // Each id is a unique-index lookup; a repeated id must not repeat its record.
    std::set<std::string> ids(filter.ids().begin(), filter.ids().end());
    for (const std::string& id : ids) {
      auto r = query_files(**lease, filter, &id);
      if (!r.ok()) return std::move(r).status();
      for (auto& row : *r) rows.push_back(std::move(row));
    }
    // The set yields ids in text order, so the rows are put back into creation order: id "a" with
    // seq 7 and "b" with seq 3 come out as "b", "a".
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::vector<pb::FileInfo> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.second));
  return out;
}

// Checks, digest, id and statements are all done before the transaction begins, so the write lock
// is not held while a large file is hashed, and a failure up to there has nothing to roll back.
Result<pb::FileInfo> StoreDatabase::insert_file(std::string_view filename, std::string_view contents) {
  if (Status s = require_utf8(filename, "filename"); !s.ok()) return s;
  // Exactly 4294967295 bytes still pass; one more would not fit the 32-bit size in FileInfo.
  if (contents.size() > UINT32_MAX) {
    return Status::ResourceExhausted("a file must be smaller than 4 GiB");
  }
  auto digest = md5_of(contents);
  if (!digest.ok()) return std::move(digest).status();
  auto id = new_file_id();
  if (!id.ok()) return std::move(id).status();
  auto lease = acquire();
  if (!lease.ok()) return std::move(lease).status();
  Connection& conn = **lease;
  auto insert_info = conn.prepared(
      "INSERT INTO files (id, filename, size, md5, created_s, created_ns)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6) RETURNING seq");
  if (!insert_info.ok()) return std::move(insert_info).status();
  auto insert_data = conn.prepared("INSERT INTO file_contents (seq, data) VALUES (?1, ?2)");
  if (!insert_data.ok()) return std::move(insert_data).status();

  Timestamp ts = now();
  // Covers both inserts, so a record never exists without its contents. Each early return below
  // leaves the transaction uncommitted and its destructor rolls back.
  WriteTransaction tx(conn);
  if (Status s = tx.begin(); !s.ok()) return s;
  std::int64_t seq = 0;
  {
    // The inner scope resets the statement before the next insert and the commit.
    StatementUse use(**insert_info);
    use->bind_text(1, *id);
    use->bind_text(2, filename);
    use->bind_int64(3, static_cast<std::int64_t>(contents.size()));
    use->bind_blob(4, *digest);
    use->bind_int64(5, ts.seconds);
    use->bind_int64(6, ts.nanos);
    auto row = use->step();
    if (!row.ok()) return std::move(row).status();
    if (!*row) return Status::Internal("database error: insert returned no row");
    // Read before the next step, which ends the row and its column values.
    seq = use->column_int64(0);
    // RETURNING statements finish their work only when stepped to the end.
    if (auto done = use->step(); !done.ok()) return std::move(done).status();
  }
  {
    StatementUse use(**insert_data);
    use->bind_int64(1, seq);
    // An empty file is bound as a zero-length blob, which satisfies NOT NULL and later reads back
    // as an empty string.
    use->bind_blob(2, contents);
    if (Status s = use->run(); !s.ok()) return s;
  }
  if (Status s = tx.commit(); !s.ok()) return s;

  // Built from the values just stored, including the same `ts`, so no second query is needed.
  pb::FileInfo info;
  info.set_id(std::move(id).value());
  info.set_size(static_cast<std::uint32_t>(contents.size()));
  info.set_filename(std::string(filename));
  set_timestamp(info.mutable_created_at(), ts.seconds, ts.nanos);
  return info;
}

// Loads the whole file into memory. An empty file gives an empty string, while an unknown id gives
// NotFound.
Result<std::string> StoreDatabase::read_file(std::string_view id) {
  auto lease = acquire();
  if (!lease.ok()) return std::move(lease).status();
  auto stmt = (*lease)->prepared(
      "SELECT c.data FROM files f JOIN file_contents c ON c.seq = f.seq WHERE f.id = ?1");
  if (!stmt.ok()) return std::move(stmt).status();
  StatementUse use(**stmt);
  use->bind_text(1, id);
  auto row = use->step();
  if (!row.ok()) return std::move(row).status();
  if (!*row) return Status::NotFound("no file with id \"" + std::string(id) + "\"");
  // The copy is needed because the view points into SQLite's memory, which `use` gives up on
  // return.
  return std::string(use->column_blob(0));
}

}  // namespace brivel::dev_store
