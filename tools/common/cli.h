#pragma once
// What the command-line tools share, so that brivel-run's output cannot
// drift from brivel-invoke's: exit codes, reading an input file, and a
// failure written as "CODE: message" on stderr.
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "util/status.h"

namespace brivel::cli {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The whole file, or nullopt when it cannot be read.
inline std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// A failed call: the status code's name and its message; exit status 1.
inline int report_failure(const Status& status) {
  std::cerr << status_code_upper_name(status.code);
  if (!status.message.empty()) std::cerr << ": " << status.message;
  std::cerr << "\n";
  return kExitFailure;
}

}  // namespace brivel::cli
