#include "lambda_server/app_opts.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string_view>

#include "util/status.h"

namespace brivel {

namespace {

// CLI11 lets a flag take "=value"; this command line has no options with
// values, so any "--name=..." is refused up front.
Status check_no_flag_values(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() > 2 && arg.substr(0, 2) == "--" && arg.find('=') != std::string_view::npos) {
      return Status::InvalidArgument("The flag " + std::string(arg) + " does not take a value");
    }
  }
  return Status::Ok();
}

}  // namespace

CommandLineOutcome parse_command_line(int argc, const char* const* argv) {
  AppOpts opts;
  CLI::App app{"", kAppName};
  app.set_version_flag("-V,--version", std::string(kAppName) + " " + kAppVersion);
  app.allow_extras(false);
  app.failure_message(CLI::FailureMessage::help);
  app.positionals_at_end(false);
  for (auto* flag : {app.add_flag("-d,--debug", opts.debug), app.add_flag("-s,--systemd", opts.systemd),
                     app.add_flag("-t,--trace", opts.trace)}) {
    flag->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    flag->disable_flag_override();
  }

  if (Status flags = check_no_flag_values(argc, argv); !flags.ok()) {
    std::cerr << flags.message << "\n" << app.help();
    return {std::nullopt, 1};
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return {std::nullopt, code == 0 ? 0 : 1};
  }
  return {opts, 0};
}

std::string log_directive(const AppOpts& opts) {
  if (opts.trace) return "brivel_lambda_server=trace";
  if (opts.debug) return "brivel_lambda_server=debug";
  return "brivel_lambda_server=info";
}

}  // namespace brivel
