// brivel-store-dev: a Store server on SQLite for running the lambda service
// on one machine, plus the commands to load lambdas and look at stored files.
#include <CLI/CLI.hpp>
#include <absl/synchronization/mutex.h>
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/grpcpp.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "common/cli.h"
#include "server.h"
#include "store_db.h"
#include "store_service.h"

namespace {

using namespace brivel::dev_store;

using brivel::cli::kExitFailure;
using brivel::cli::kExitUsage;

// Returns the exit status as well as printing, so a command can end with return fail(...). The
// text goes to stderr, which keeps stdout clean for the rows or bytes a command produces.
int fail(const std::string& message) {
  std::cerr << "brivel-store-dev: " << message << "\n";
  return kExitFailure;
}

// Only the message is shown; the status code's name is dropped, unlike in report_failure.
int fail(const brivel::Status& status) { return fail(status.message); }

// Formats in UTC and drops the nanoseconds: seconds 0 gives "1970-01-01T00:00:00Z". That is 20
// characters, so the buffer has room to spare for four-digit years.
std::string rfc3339(const google::protobuf::Timestamp& ts) {
  std::time_t t = static_cast<std::time_t>(ts.seconds());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// "127.0.0.1:0" with port 41234 chosen -> "127.0.0.1:41234".
std::string with_port(const std::string& listen, int port) {
  // The last colon is the one before the port, so an IPv6 address keeps its own: "[::1]:0" with
  // port 5000 gives "[::1]:5000". Without a colon the port is simply appended.
  auto colon = listen.rfind(':');
  return (colon == std::string::npos ? listen : listen.substr(0, colon)) + ":" + std::to_string(port);
}

// Runs until SIGINT or SIGTERM. The database, the service and the running server are declared in
// that order because each uses the one before it; they are destroyed in reverse, so the serving
// thread has ended before the service and database go.
int serve(const std::string& db_path, const std::string& listen, std::uint64_t max_file_size) {
  // Termination signals are taken by sigwait below, never by a handler; they
  // must be blocked before gRPC starts its threads so every thread inherits it.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Requests with text fields that are not UTF-8 are answered with a status
  // that names the field; protobuf's own log line about them is noise here.
  google::protobuf::SetLogHandler(nullptr);

  // Opening also creates the schema, so an unusable database file ends the command before any port
  // is bound.
  auto db = StoreDatabase::open(db_path);
  if (!db.ok()) return fail(db.status());
  StoreService service(**db, max_file_size);

  auto running = start_server(service, listen, max_file_size);
  if (!running) return fail("cannot listen on " + listen);

  // Printed only once the port is bound, and flushed, so whoever started the server can wait for
  // this line and read the real port from it, even when port 0 was asked for.
  std::cerr << "brivel-store-dev: serving " << db_path << " on " << with_port(listen, running->port())
            << std::endl;

  int signal = 0;
  // A signal that arrived since the mask was set is still pending and is picked up here at once,
  // so an early Ctrl-C is not lost.
  sigwait(&stop_signals, &signal);
  std::cerr << "brivel-store-dev: stopping on signal " << signal << std::endl;
  // Calls under way get two seconds to finish before they are cancelled. A stop by signal counts
  // as success, hence the exit status 0.
  running->shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return 0;
}

// The file's bytes, or stdin's for "-".
brivel::Result<std::string> read_input(const std::string& file) {
  // A file that is really named "-" can still be given as "./-".
  if (file != "-") {
    std::optional<std::string> text = brivel::cli::read_file(file);
    if (!text) return brivel::Status(brivel::StatusCode::kNotFound, "cannot open " + file);
    return std::move(*text);
  }
  std::ostringstream out;
  // Empty input sets the fail bit on the string stream, not on std::cin, so it still yields an
  // empty string here.
  out << std::cin.rdbuf();
  if (std::cin.bad()) return brivel::Status(brivel::StatusCode::kInternal, "cannot read stdin");
  return out.str();
}

// SQLite's own "unable to open database file" does not say why.
std::optional<std::string> missing_folder(const std::string& db_path) {
  // "data/dev.db" is checked for "data", while a bare "dev.db" has an empty parent and passes,
  // since it lands in the current folder. The error_code overload keeps a failed lookup from
  // throwing; it then counts as not a directory.
  std::filesystem::path folder = std::filesystem::path(db_path).parent_path();
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return std::nullopt;
  return "the folder " + folder.string() + " does not exist (the database file " + db_path +
         " would be made in it)";
}

// The input is read and the folder checked before the database is opened, because opening creates
// the file: a mistyped script path must not leave an empty database behind.
int put_lambda(const std::string& db_path, const std::string& id, const std::string& file) {
  auto script = read_input(file);
  if (!script.ok()) return fail(script.status());
  if (auto why = missing_folder(db_path)) return fail(*why);
  auto db = StoreDatabase::open(db_path);
  if (!db.ok()) return fail(db.status());
  if (auto s = (*db)->put_lambda(id, *script); !s.ok()) return fail(s);
  std::cerr << "brivel-store-dev: stored lambda " << id << " (" << script->size() << " bytes)\n";
  return 0;
}

// A database file that does not exist yet is created by the open, so the result is an empty list
// and exit status 0, not an error.
int list_lambdas(const std::string& db_path) {
  auto db = StoreDatabase::open(db_path);
  if (!db.ok()) return fail(db.status());
  auto lambdas = (*db)->list_lambdas();
  if (!lambdas.ok()) return fail(lambdas.status());
  for (const auto& l : *lambdas) {
    // updated_at is absent until a script has been replaced for the first time; until then the
    // creation is the last change.
    const auto& changed = l.has_updated_at() ? l.updated_at() : l.created_at();
    std::cout << l.id() << "\t" << l.script().size() << "\t" << rfc3339(changed) << "\n";
  }
  return 0;
}

int list_files(const std::string& db_path) {
  auto db = StoreDatabase::open(db_path);
  if (!db.ok()) return fail(db.status());
  // A filter with no ids and no fields set matches every file, and the rows come in creation
  // order.
  auto files = (*db)->find_file_infos(pb::FileInfoFilter());
  if (!files.ok()) return fail(files.status());
  for (const auto& f : *files) {
    // The filename is the last column because it is free text: a tab inside it cannot shift the
    // other columns.
    std::cout << f.id() << "\t" << f.size() << "\t" << rfc3339(f.created_at()) << "\t" << f.filename()
              << "\n";
  }
  return 0;
}

int cat_file(const std::string& db_path, const std::string& id) {
  auto db = StoreDatabase::open(db_path);
  if (!db.ok()) return fail(db.status());
  auto contents = (*db)->read_file(id);
  if (!contents.ok()) return fail(contents.status());
  // No newline is added, so redirected output equals the stored file byte for byte.
  std::cout.write(contents->data(), static_cast<std::streamsize>(contents->size()));
  // Flushing first brings a full disk or closed output to light while the exit status can still
  // report it.
  std::cout.flush();
  return std::cout ? 0 : fail("cannot write to stdout");
}

}  // namespace

int main(int argc, char** argv) {
  // Debian's absl checks every mutex lock for deadlock cycles, and gRPC locks
  // on every call; a debugging aid this server has no use for.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  CLI::App app("A Store server on SQLite for running brivel_lambda_server_new locally",
               "brivel-store-dev");
  // Exactly one subcommand must be given, which the dispatch at the end of main relies on.
  app.require_subcommand(1);
  brivel::cli::add_version(app);

  // The subcommands share these variables for their options. That works because a single run
  // parses just one subcommand, so the others never write to them.
  std::string db_path;
  std::string listen = "127.0.0.1:3001";
  std::uint64_t max_file_size = kDefaultMaxFileSize;
  std::string id;
  std::string file;

  auto* serve_cmd = app.add_subcommand("serve", "serve the Store gRPC service");
  serve_cmd->add_option("--db", db_path, "database file (created if missing)")->required();
  serve_cmd->add_option("--listen", listen, "address to listen on (port 0: any free port)")
      ->capture_default_str();
  // The upper bound, 4294967295, is also the largest size insert_file accepts, so a higher limit
  // could not be honoured.
  serve_cmd->add_option("--max-file-size", max_file_size, "largest accepted upload in bytes")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{UINT32_MAX}));

  auto* put_cmd = app.add_subcommand("put-lambda", "create a lambda or replace its script");
  put_cmd->add_option("--db", db_path, "database file")->required();
  put_cmd->add_option("ID", id, "lambda id")->required();
  put_cmd->add_option("FILE", file, "Lua script file, or - for stdin")->required();

  auto* list_lambdas_cmd = app.add_subcommand("list-lambdas", "list lambdas: id, bytes, last change");
  list_lambdas_cmd->add_option("--db", db_path, "database file")->required();

  auto* list_files_cmd = app.add_subcommand("list-files", "list files: id, size, created, filename");
  list_files_cmd->add_option("--db", db_path, "database file")->required();

  auto* cat_cmd = app.add_subcommand("cat-file", "write a stored file's bytes to stdout");
  cat_cmd->add_option("--db", db_path, "database file")->required();
  cat_cmd->add_option("ID", id, "file id")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, the version or the error. It returns 0 for --help and --version;
    // the library's various error codes all become the usage status 2.
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }

  // A subcommand converts to true when it was the one parsed. Since one is required, cat-file is
  // what remains after the other four tests, and a new subcommand needs its own test above that
  // last line.
  if (*serve_cmd) return serve(db_path, listen, max_file_size);
  if (*put_cmd) return put_lambda(db_path, id, file);
  if (*list_lambdas_cmd) return list_lambdas(db_path);
  if (*list_files_cmd) return list_files(db_path);
  return cat_file(db_path, id);
}
