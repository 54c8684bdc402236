#pragma once
// What the command-line tools share, so that brivel-run's flags and output
// cannot drift from brivel-invoke's: exit codes, reading an input file, the
// event's flags, the answer on stdout, and a failure written as
// "CODE: message" on stderr, and --version.
#include <CLI/CLI.hpp>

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

// --version: the tool's name and the project's version.
inline void add_version(CLI::App& app) {
  app.set_version_flag("--version", app.get_name() + " " + BRIVEL_VERSION);
}

// A failed call: the status code's name and its message; exit status 1.
inline int report_failure(const Status& status) {
  std::cerr << status_code_upper_name(status.code);
  if (!status.message.empty()) std::cerr << ": " << status.message;
  std::cerr << "\n";
  return kExitFailure;
}

// The event's flags, and where the answer's raw data goes.
struct EventFlags {
  std::optional<std::string> json, json_file, data, data_file, out_data;

  void add_to(CLI::App& app) {
    auto* json_flag = app.add_option("--json", json, "event JSON text");
    json_flag->excludes(app.add_option("--json-file", json_file, "file holding the event JSON"));
    auto* data_flag = app.add_option("--data", data, "raw event data, as text");
    data_flag->excludes(app.add_option("--data-file", data_file, "file holding the raw event data"));
    app.add_option("--out-data", out_data, "write the answer's event_data to this file");
  }

  // The event's JSON and raw data as given, inline or read from their files;
  // a flag not given leaves its part absent (not empty). Fails with "cannot
  // read FILE".
  Status read(std::optional<std::string>& event_json, std::optional<std::string>& event_data) const {
    event_json = json;
    event_data = data;
    if (json_file && !(event_json = read_file(*json_file))) return cannot_read(*json_file);
    if (data_file && !(event_data = read_file(*data_file))) return cannot_read(*data_file);
    return Status::Ok();
  }

  // The answer: its JSON on stdout; its raw data into --out-data, or only
  // its length on stderr. Either part may be absent (null). Fails with
  // "cannot write FILE".
  Status write_answer(const std::string* answer_json, const std::string* answer_data) const {
    if (answer_json != nullptr) std::cout << *answer_json << "\n" << std::flush;
    if (answer_data == nullptr) return Status::Ok();
    if (!out_data) {
      std::cerr << "event_data: " << answer_data->size() << " bytes\n";
      return Status::Ok();
    }
    std::ofstream out(*out_data, std::ios::binary | std::ios::trunc);
    out.write(answer_data->data(), static_cast<std::streamsize>(answer_data->size()));
    if (!out.flush()) return Status::Internal("cannot write " + *out_data);
    return Status::Ok();
  }

 private:
  static Status cannot_read(const std::string& path) {
    return Status::InvalidArgument("cannot read " + path);
  }
};

}  // namespace brivel::cli
