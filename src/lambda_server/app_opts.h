#pragma once
#include <optional>
#include <string>

#include "util/version.h"

namespace brivel {

// The parsed command line.
struct AppOpts {
  bool debug = false;
  bool systemd = false;
  bool trace = false;
};

inline constexpr const char* kAppName = "brivel-lambda-server-new";
inline constexpr const char* kAppVersion = kProjectVersion;  // set by project() in CMakeLists.txt

struct CommandLineOutcome {
  std::optional<AppOpts> opts;  // set when the process should go on
  int exit_code = 0;            // otherwise: exit with this status
};

// Parses argv. Help and version are printed on stdout (exit 0); errors and
// usage on stderr (exit 1).
CommandLineOutcome parse_command_line(int argc, const char* const* argv);

// "brivel_lambda_server=trace|debug|info" from the flags.
std::string log_directive(const AppOpts& opts);

}  // namespace brivel
