/*
 * Runs the cases of case files against the lambda runtime and turns their results into console
 * lines, an exit status and the optional JUnit and coverage reports. A Runner reads a case file
 * and its script, then hands the selected cases one at a time to run_case, which puts the case's
 * HTTP stubs in place, invokes the script and compares the answer with the expectation. The check
 * functions share one convention: an empty string means a match, other text is the failure, with
 * its summary on the first line. Watch mode keeps one Runner for its reruns, so the code cache and
 * the watched paths carry over.
 */
#include "run/cases.h"

#include <strings.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <variant>

#include "common/cli.h"
#include "json/reader.h"
#include "json/writer.h"
#include "logging/logging.h"
#include "run/case_file.h"
#include "run/coverage.h"
#include "run/invocation.h"
#include "run/junit.h"
#include "run/local_files.h"
#include "run/mismatch.h"
#include "run/watch.h"
#include "runtime/test_doubles.h"
#include "util/utf8.h"

namespace brivel::run {

namespace {

// Ends each line with a newline even when the text lacks the last one: "a\nb" with prefix "> "
// gives "> a\n> b\n". A trailing newline adds no blank line, and empty text gives an empty result.
std::string indented(std::string_view text, std::string_view prefix) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out += prefix;
    out.append(text.substr(start, end - start));
    out += '\n';
    start = end + 1;
  }
  return out;
}

// The code is compared before the message, and a field the case leaves out is not checked, so an
// expectation with neither accepts whatever failure comes.
std::string check_error(const ExpectedError& expected, const Status& got) {
  if (got.ok()) return "expected a failure, the run succeeded";
  std::string got_text = std::string(status_code_upper_name(got.code)) + ": " + got.message;
  if (expected.code && *expected.code != status_code_upper_name(got.code)) {
    return "expected code " + *expected.code + ", got " + got_text;
  }
  if (expected.message_includes && got.message.find(*expected.message_includes) == std::string::npos) {
    // Writing the text as a JSON string quotes and escapes it, so a newline in it cannot break the
    // summary line.
    return "expected a message including " + json::write(json::Value(*expected.message_includes)) +
           ", got " + got_text;
  }
  return "";
}

std::string check_json(const Expectation& expect, const std::optional<std::string>& got) {
  if (!expect.json && !expect.json_includes) return "";
  // A JSON null asks for no JSON at all, so this has to come before the next check, which would
  // fail a handler that returned none.
  if (expect.json && expect.json->is_null()) {
    return got ? "expected no JSON, got " + *got : "";
  }
  if (!got) return "expected JSON, the handler returned none";
  auto parsed = json::parse(*got);
  if (!parsed.ok()) return "the answer is not JSON: " + *got;
  if (expect.json) {
    // The last argument picks the comparison: false wants the exact value, true lets the answer
    // hold members the case does not list.
    if (std::string why = json_difference(*expect.json, *parsed, false); !why.empty()) {
      return why + "\nexpected JSON " + json::write(*expect.json) + "\ngot " + *got;
    }
  }
  if (expect.json_includes) {
    if (std::string why = json_difference(*expect.json_includes, *parsed, true); !why.empty()) {
      return why + "\nexpected JSON including " + json::write(*expect.json_includes) + "\ngot " + *got;
    }
  }
  return "";
}

// Short texts side by side; longer ones as a line diff; bytes that are not
// text by their sizes and the first byte that differs.
std::string file_difference(const std::string& name, const std::string& expected,
                            const std::string& got) {
  constexpr std::size_t kShortText = 80;
  auto is_short = [](const std::string& text) {
    return text.size() <= kShortText && text.find('\n') == std::string::npos;
  };
  if (!is_valid_utf8(expected) || !is_valid_utf8(got)) {
    // The offset counts from 0. When one content is the start of the other, the loop stops at the
    // shorter length: 3 expected bytes against the same 3 and one more differ from byte 3.
    std::size_t at = 0;
    while (at < expected.size() && at < got.size() && expected[at] == got[at]) ++at;
    return "file " + name + " holds " + std::to_string(got.size()) + " bytes, expected " +
           std::to_string(expected.size()) + "; they differ from byte " + std::to_string(at);
  }
  if (is_short(expected) && is_short(got)) {
    return "file " + name + " holds " + show_bytes(got) + ", expected " + show_bytes(expected);
  }
  return "file " + name + " differs (- expected, + got):\n" + line_diff(expected, got);
}

// Files are matched by position, not looked up by name, so their order counts. Comparing the sizes
// first keeps expected[i] in range below, and an empty expected list demands that no file was
// generated.
std::string check_files(const std::vector<ExpectedFile>& expected, const LocalFiles& files) {
  const auto& got = files.files();
  std::string listed;
  for (const LocalFile& f : got) listed += (listed.empty() ? "" : ", ") + f.record.filename;
  if (expected.size() != got.size()) {
    return "expected " + std::to_string(expected.size()) + " generated files, got " +
           std::to_string(got.size()) + " (" + listed + ")";
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    const ExpectedFile& e = expected[i];
    if (e.filename && *e.filename != got[i].record.filename) {
      return "expected file " + std::to_string(i + 1) + " named " + *e.filename + ", got " +
             got[i].record.filename;
    }
    if (e.contents && *e.contents != got[i].contents) {
      return file_difference(got[i].record.filename, *e.contents, got[i].contents);
    }
  }
  return "";
}

// An expected error decides the result alone: the JSON, data and file expectations are not looked
// at then. Without one, a failed run fails the case, and the first mismatch among JSON, data and
// files is the one reported. A case that expects nothing passes when its run succeeds.
std::string check_answer(const Expectation& expect, const Result<runtime::ReturnedEvent>& answer,
                         const LocalFiles& files) {
  if (expect.error) return check_error(*expect.error, answer.ok() ? Status::Ok() : answer.status());
  if (!answer.ok()) {
    return "failed: " + std::string(status_code_upper_name(answer.status().code)) + ": " +
           answer.status().message;
  }
  if (std::string why = check_json(expect, answer->json); !why.empty()) return why;
  if (expect.data) {
    if (!answer->data) return "expected data, the answer has none";
    if (*answer->data != *expect.data) {
      return "expected data " + show_bytes(*expect.data) + ", got " + show_bytes(*answer->data);
    }
  }
  if (expect.files) return check_files(*expect.files, files);
  return "";
}

// The case's HTTP stubs as socket.http sees them, and the requests that
// none of them answered.
class StubbedNetwork {
 public:
  // The callback keeps this object's address and a reference to the case, so the object must stay
  // where it was built and the case must outlive it. scope_ is declared after stubs_ because it is
  // given the address of stubs_, and so it is also destroyed first.
  explicit StubbedNetwork(const Case& c)
      : stubs_([this, &c](std::string_view method, std::string_view url) { return answer(c, method, url); }),
        scope_(&stubs_) {}

  const std::vector<std::string>& unanswered() const { return unanswered_; }

 private:
  // The first stub with the same method and URL wins, compared byte for byte. Stubs are not used
  // up, so a repeated request gets the same answer again.
  std::optional<Result<runtime::StubbedHttpAnswer>> answer(const Case& c, std::string_view method,
                                                               std::string_view url) {
    for (const HttpStub& stub : c.http) {
      if (stub.method != method || stub.url != url) continue;
      runtime::StubbedHttpAnswer answer{stub.status, "", stub.body};
      for (const auto& [name, value] : stub.headers) {
        // 12 is the length of "content-type"; the name may be in either case, and the last such
        // header sets the type.
        if (name.size() == 12 && strncasecmp(name.c_str(), "content-type", 12) == 0) {
          answer.content_type = value;
        }
      }
      return answer;
    }
    if (c.network) return std::nullopt;
    std::string request = std::string(method) + " " + std::string(url);
    // Recorded as well as returned, because a script may handle the error and still answer;
    // run_case fails the case from this list.
    unanswered_.push_back(request);
    return Status::Unavailable("no HTTP stub for " + request);
  }

  std::vector<std::string> unanswered_;
  runtime::HttpStubs stubs_;
  runtime::ScopedHttpStubs scope_;
};

struct CaseRun {
  std::string failure;  // empty: passed
  std::string output;   // print and log lines, when they are captured
};

// The capture and the stubs live only in the inner block, around the invocation, so they are gone
// before the answer is checked. The list of unanswered requests is copied out there because it
// dies with the network object.
CaseRun run_case(const std::string& script, const Case& c, const runtime::RunLimits& limits,
                 lua::CodeCache* cache, bool capture) {
  CaseRun run;
  Invocation invocation{script, c.event_json, c.event_data};
  LocalFiles files;
  Result<runtime::ReturnedEvent> answer = Status::Internal("the case did not run");
  std::vector<std::string> unanswered;
  {
    std::optional<logging::CaptureScope> captured;
    if (capture) captured.emplace(&run.output);
    StubbedNetwork network(c);
    answer = invoke(invocation, files, limits, cache);
    unanswered = network.unanswered();
  }
  // Comes before the answer is checked, so a missing stub fails the case even when it expects an
  // error, and is named instead of the mismatch it may have caused.
  if (!unanswered.empty()) {
    run.failure = "no HTTP stub answers the request " + unanswered.front();
    for (std::size_t i = 1; i < unanswered.size(); ++i) run.failure += "\nnor " + unanswered[i];
    return run;
  }
  run.failure = check_answer(c.expect, answer, files);
  return run;
}

// Holds what outlasts a single case. The options are kept by reference, so they must outlive the
// runner.
class Runner {
 public:
  explicit Runner(const TestOptions& options) : options_(options) {
    limits_.run_time = options.time_limit;
    if (options.filter) filter_.emplace(*options.filter, std::regex::ECMAScript);
    if (!options.coverage_file.empty()) coverage_.emplace();
  }

  // Runs the case files and reports them; true when all passed.
  bool run(const std::vector<std::string>& paths) {
    // A rerun's report covers what it ran: the lines of an edited script
    // would not match the counts of its older version.
    if (coverage_) coverage_.emplace();
    std::vector<SuiteResult> suites;
    int passed = 0, failed = 0, skipped = 0;
    for (const std::string& path : paths) {
      suites.push_back(run_file(path, passed, failed, skipped));
    }
    std::cout << passed << " passed, " << failed << " failed";
    if (filter_) std::cout << ", " << skipped << " not selected";
    std::cout << std::endl;
    // A report that cannot be written makes the run count as failed even when the cases passed,
    // and a JUnit failure returns before the coverage file is tried.
    if (!options_.junit_file.empty() && !write_junit(options_.junit_file, suites)) {
      std::cerr << "brivel-run: cannot write " << options_.junit_file << "\n";
      return false;
    }
    if (coverage_ && !coverage_->write_lcov(options_.coverage_file)) {
      std::cerr << "brivel-run: cannot write " << options_.coverage_file << "\n";
      return false;
    }
    return failed == 0;
  }

  // The files each case file depends on: itself and its script.
  const Dependencies& watched() const { return watched_; }

 private:
  SuiteResult run_file(const std::string& path, int& passed, int& failed, int& skipped) {
    SuiteResult suite{path, {}};
    // Set before the file is read, so a case file with mistakes is still watched and saving it
    // again triggers a rerun.
    watched_[path] = {path};
    auto read = read_case_file(path);
    if (auto* mistakes = std::get_if<std::vector<std::string>>(&read)) {
      for (const std::string& why : *mistakes) {
        ++failed;
        std::cout << "FAIL  " << why << "\n";
        suite.cases.push_back({"(case file)", why, 0});
      }
      return suite;
    }
    const CaseFile& file = std::get<CaseFile>(read);
    // Added before the script is read, so a script that cannot be read yet is watched too.
    watched_[path].push_back(file.script_path);
    std::optional<std::string> script = cli::read_file(file.script_path);
    if (!script) {
      ++failed;
      std::string why = "cannot read the script " + file.script_path;
      std::cout << "FAIL  " << path << ": (case file): " << why << "\n";
      suite.cases.push_back({"(case file)", why, 0});
      return suite;
    }
    // Under coverage every case compiles the script afresh, so that its
    // lines are counted from the source text.
    std::optional<runtime::ScopedLineObserver> observed;
    // start_script goes first, as it selects the script whose counts on_line adds to. The observer
    // then lives until the function returns, which spans the cases below.
    if (coverage_) {
      coverage_->start_script(file.script_path, *script);
      observed.emplace(&*coverage_);
    }
    lua::CodeCache* cache = coverage_ ? nullptr : &cache_;
    for (const Case& c : file.cases) {
      // The expression may match anywhere in the name: "greets" selects "greets by name". Cases
      // passed over are counted but get no entry in the suite.
      if (filter_ && !std::regex_search(c.name, *filter_)) {
        ++skipped;
        continue;
      }
      auto started = std::chrono::steady_clock::now();
      CaseRun run = run_case(*script, c, limits_, cache, options_.verbose);
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
      report(path, c.name, run);
      // The counting and the report read run.failure, so both must stay ahead of the move into the
      // suite's result.
      ++(run.failure.empty() ? passed : failed);
      suite.cases.push_back({c.name, std::move(run.failure), took.count()});
    }
    return suite;
  }

  void report(const std::string& path, const std::string& name, const CaseRun& run) {
    if (run.failure.empty()) {
      std::cout << "ok    " << path << ": " << name << "\n";
      return;
    }
    std::string_view failure = run.failure;
    // Without a newline this is npos, and substr then takes the whole failure as the summary.
    std::size_t first_end = failure.find('\n');
    std::cout << "FAIL  " << path << ": " << name << ": " << failure.substr(0, first_end) << "\n";
    if (first_end != std::string_view::npos) std::cout << indented(failure.substr(first_end + 1), "      ");
    // Passing cases have returned above, so captured output is shown for failing ones only.
    if (options_.verbose && !run.output.empty()) {
      std::cout << "      output:\n" << indented(run.output, "      | ");
    }
  }

  const TestOptions& options_;
  runtime::RunLimits limits_;
  lua::CodeCache cache_{lua::kDefaultCodeCacheLimit};
  std::optional<std::regex> filter_;
  std::optional<Coverage> coverage_;
  Dependencies watched_;
};

}  // namespace

// Without watch the first run decides the exit status.
int run_case_files(const TestOptions& options) {
  Runner runner(options);
  bool all_passed = runner.run(options.case_files);
  if (!options.watch) return all_passed ? 0 : 1;
  // Reruns the case files whose own file or script was saved.
  Status watching = watch_files([&runner] { return runner.watched(); },
                                [&runner](const std::vector<std::string>& changed) {
                                  std::cout << "\n" << std::flush;
                                  // The result is dropped here: in watch mode a failing case is
                                  // printed and the watch goes on.
                                  runner.run(changed);
                                },
                                [] { std::cerr << "brivel-run: watching for saves (Ctrl-C stops)\n"; });
  // Reached once watch_files returns, which ends the watch; the exit status is then 1 whatever the
  // cases gave.
  std::cerr << "brivel-run: " << watching.message << "\n";
  return 1;
}

}  // namespace brivel::run
