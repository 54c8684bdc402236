#pragma once
// Test mode: runs the cases of case files (run/case_file.h) through the
// service's runtime and reports each. Every case runs in a fresh state
// with a file sink of its own; socket.http requests get the case's stubs
// and never reach the network unless the case allows it.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brivel::run {

struct TestOptions {
  std::vector<std::string> case_files;
  std::string junit_file;  // empty: none
  // Each case stops after this long (a case that never ends would hold a
  // CI job until it is killed); none: the service's default, no limit.
  std::optional<std::chrono::milliseconds> time_limit;
  // Shows each failing case's print output and log lines.
  bool verbose = false;
  // Only the cases whose name this ECMAScript regular expression finds.
  std::optional<std::string> filter;
  std::string coverage_file;  // empty: none; else lcov line coverage
  // After the first run, reruns the case files whose case file or script
  // changes, until the process is stopped.
  bool watch = false;
};

// Runs every case, prints one line per case and "N passed, M failed";
// returns the process's exit status (1 when any case failed or any case
// file has a mistake).
int run_case_files(const TestOptions& options);

}  // namespace brivel::run
