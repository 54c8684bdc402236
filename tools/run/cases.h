#pragma once
// Test mode: case files that list events for one script and what each run
// must give back. The format (docs/authoring.md has an example):
//
//   { "script": "hello.lua",                      path relative to this file
//     "cases": [
//       { "name": "greets by name",
//         "event": {"name": "bob"},               or "event_json": "raw text"
//         "data": "raw bytes, as text",           optional
//         "expect": {
//           "json": {...},                        the answer's JSON, exactly
//           "json_includes": {...},               or these members (nested)
//           "data": "text",                       the answer's raw data
//           "error": {"code": "INTERNAL", "message_includes": "..."},
//           "files": [{"filename": "a.txt", "contents": "..."}] } } ] }
//
// "json": null expects no JSON at all (a handler that returned nothing).
// Every case runs in a fresh state with a file sink of its own.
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
};

// Runs every case, prints one line per case and "N passed, M failed";
// returns the process's exit status (1 when any case failed).
int run_case_files(const TestOptions& options);

}  // namespace brivel::run
