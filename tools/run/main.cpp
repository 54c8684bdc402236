// brivel-run: runs a lambda's script on this machine, without the service
// or a store, through the same runtime that the service runs lambdas with.
// Its output follows brivel-invoke: the answer's event JSON on stdout, a
// failure's status code name and message on stderr (exit 1), usage errors
// exit 2. `brivel-run test` runs case files (run/cases.h); `brivel-run
// init NAME` writes a starter lambda with its case file.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "common/cli.h"
#include "logging/logging.h"
#include "run/cases.h"
#include "run/invocation.h"
#include "run/local_files.h"
#include "run/starter.h"
#include "store/channel.h"
#include "store/file_sink.h"
#include "store/settings.h"

namespace {

using namespace brivel;

using cli::kExitFailure;
using cli::kExitUsage;
using cli::read_file;
constexpr const char* kDefaultFilesFolder = "brivel-files";

int fail(const std::string& message) {
  std::cerr << "brivel-run: " << message << "\n";
  return kExitFailure;
}

struct Options {
  std::string script;
  cli::EventFlags event;
  std::optional<std::string> store;
  std::string files = kDefaultFilesFolder;
  std::optional<long long> time_limit_ms;
  std::optional<std::size_t> memory_limit;
};

// The service's log format and default filter, so that print reads the same.
void start_logging() {
  logging::Config config;
  config.color = isatty(STDERR_FILENO) != 0;
  logging::init(config);
}

// Where generated files go: a real store, or the folder.
Result<std::unique_ptr<FileSink>> open_files(const Options& opts) {
  if (opts.store) {
    Result<store::StoreChannel> channel =
        store::connect(store::read_settings(settings::process_environment(), *opts.store));
    if (!channel.ok()) return channel.status();
    // gRPC 1.51 tears its shared callback queue down when the last channel
    // goes, and one of the queue's threads can then free it twice (seen
    // under AddressSanitizer, about one run in sixty on a busy machine). The
    // process ends soon after the run, so the channel is kept until it does.
    static const auto* kept_for_the_process = new store::StoreChannel(*channel);
    (void)kept_for_the_process;
    return std::unique_ptr<FileSink>(std::make_unique<store::StoreFileSink>(std::move(*channel)));
  }
  Result<run::LocalFiles> folder = run::LocalFiles::in_folder(opts.files);
  if (!folder.ok()) return folder.status();
  return std::unique_ptr<FileSink>(std::make_unique<run::LocalFiles>(std::move(*folder)));
}

int run_once(const Options& opts) {
  auto script = read_file(opts.script);
  if (!script) return fail("cannot read " + opts.script);
  run::Invocation invocation{*script, std::nullopt, std::nullopt};
  if (Status read = opts.event.read(invocation.event_json, invocation.event_data); !read.ok()) {
    return fail(read.message);
  }
  runtime::RunLimits limits;
  limits.code_cache_bytes = 0;
  if (opts.time_limit_ms) limits.run_time = std::chrono::milliseconds(*opts.time_limit_ms);
  if (opts.memory_limit) limits.memory_bytes = *opts.memory_limit;

  start_logging();
  auto files = open_files(opts);
  if (!files.ok()) return fail(files.status().message);
  Result<runtime::ReturnedEvent> answer = run::invoke(invocation, **files, limits, nullptr);
  if (!answer.ok()) return cli::report_failure(answer.status());
  const std::string* json = answer->json ? &*answer->json : nullptr;
  const std::string* data = answer->data ? &*answer->data : nullptr;
  if (Status written = opts.event.write_answer(json, data); !written.ok()) return fail(written.message);
  return 0;
}

int test_cases(run::TestOptions& opts, std::optional<long long> time_limit_ms) {
  if (time_limit_ms) opts.time_limit = std::chrono::milliseconds(*time_limit_ms);
  if (opts.filter) {
    try {
      std::regex check(*opts.filter, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      std::cerr << "brivel-run: --filter is not a regular expression: " << e.what() << "\n";
      return kExitUsage;
    }
  }
  // Failures that a case expects would fill the screen with their log lines;
  // --verbose keeps them, and print's, for the cases that fail.
  logging::Config config;
  config.level = opts.verbose ? logging::Level::kInfo : logging::Level::kError;
  logging::init(config);
  return run::run_case_files(opts);
}

int run_main(int argc, char** argv) {
  Options opts;
  CLI::App app("Run a lambda's script locally, as the service would run it", "brivel-run");
  cli::add_version(app);
  app.footer("Commands: brivel-run test CASEFILE... runs case files; brivel-run init NAME writes a "
             "starter lambda (see brivel-run COMMAND --help)");
  auto* script = app.add_option("SCRIPT", opts.script, "the lambda's Lua script");
  opts.event.add_to(app);
  auto* files = app.add_option("--files", opts.files,
                               "folder for generated files and their manifest.json")
                    ->capture_default_str();
  auto* store = app.add_option("--store", opts.store, "send generated files to the store at this URL");
  files->excludes(store);
  app.add_option("--time-limit", opts.time_limit_ms, "stop the run after this many milliseconds")
      ->check(CLI::PositiveNumber);
  app.add_option("--memory-limit", opts.memory_limit, "memory the run may use, in bytes")
      ->check(CLI::PositiveNumber);

  run::TestOptions test;
  std::optional<long long> test_time_limit_ms;
  auto* test_cmd = app.add_subcommand("test", "run the cases of case files and report each");
  test_cmd->add_option("CASEFILE", test.case_files, "case files (NAME.cases.json)")->required();
  test_cmd->add_option("--junit", test.junit_file, "also write the results as JUnit XML to this file");
  test_cmd->add_option("--time-limit", test_time_limit_ms, "stop each case after this many milliseconds")
      ->check(CLI::PositiveNumber);
  test_cmd->add_flag("--verbose,-v", test.verbose, "show the print output and log lines of failing cases");
  test_cmd->add_option("--filter", test.filter, "run only the cases whose name this regular expression finds");
  test_cmd->add_option("--coverage", test.coverage_file, "write the scripts' line coverage (lcov) to this file");
  test_cmd->add_flag("--watch", test.watch, "rerun a case file when it or its script is saved");

  std::string init_name, init_folder = ".";
  auto* init_cmd = app.add_subcommand("init", "write a starter lambda NAME.lua and NAME.cases.json");
  init_cmd->add_option("NAME", init_name, "the lambda's name")
      ->required()
      ->check([](const std::string& name) {
        bool plain = !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
                                          std::string::npos;
        return plain ? std::string() : "a name is letters, digits, _ and -";
      });
  init_cmd->add_option("--dir", init_folder, "folder to write them in")->capture_default_str();

  try {
    app.parse(argc, argv);
    if (!*test_cmd && !*init_cmd && script->count() == 0) throw CLI::RequiredError("SCRIPT");
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }
  if (*test_cmd) return test_cases(test, test_time_limit_ms);
  if (*init_cmd) {
    Status written = run::write_starter(init_name, init_folder);
    return written.ok() ? 0 : fail(written.message);
  }
  return run_once(opts);
}

}  // namespace

int main(int argc, char** argv) { return run_main(argc, argv); }
