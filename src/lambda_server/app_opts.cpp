/*
 * Turns argv into an AppOpts or an exit status, and the options into a log directive.
 * parse_command_line sets up the CLI11 app with the environment settings as its footer, refuses
 * flags written with a value, then lets CLI11 parse; whatever stops the process comes back as an
 * empty opts with the exit code.
 */
#include "lambda_server/app_opts.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string_view>

#include "lambda_server/settings.h"
#include "util/status.h"

namespace brivel {

namespace {

// CLI11 lets a flag take "=value"; this command line has no options with
// values, so any "--name=..." is refused up front.
Status check_no_flag_values(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // What follows a bare -- is not an option, so an equals sign there is left for the parser to
    // judge.
    if (arg == "--") break;
    if (arg.size() > 2 && arg.substr(0, 2) == "--" && arg.find('=') != std::string_view::npos) {
      return Status::InvalidArgument("The flag " + std::string(arg) + " does not take a value");
    }
  }
  return Status::Ok();
}

// One line for each setting. The README's settings table has the details;
// the start-up tests hold the two to the same names.
std::string environment_help() {
  // Names are padded to the longest one plus two spaces: with a width of 14, a name of 4
  // characters gets 12 spaces.
  std::size_t width = 0;
  for (const auto& setting : settings::documented())
    width = std::max(width, std::string_view(setting.name).size());
  std::ostringstream out;
  out << "Environment (read once at start-up; details in the README):\n";
  for (const auto& setting : settings::documented()) {
    std::string name = setting.name;
    out << "  " << name << std::string(width - name.size() + 2, ' ') << setting.meaning << "\n";
  }
  return out.str();
}

}  // namespace

CommandLineOutcome parse_command_line(int argc, const char* const* argv) {
  AppOpts opts;
  CLI::App app{"Runs Lua lambdas from a Store service on request (gRPC brivel.lambda.v1.Lambda).",
               kAppName};
  app.set_version_flag("-V,--version", std::string(kAppName) + " " + kAppVersion,
                       "Print the name and version and exit");
  app.footer(environment_help());
  app.allow_extras(false);
  app.failure_message(CLI::FailureMessage::help);
  app.positionals_at_end(false);
  // Each flag is bound to a field of opts by reference, so opts must stay alive until parsing is
  // done.
  for (auto* flag :
       {app.add_flag("-d,--debug", opts.debug, "Log at debug level"),
        app.add_flag("-s,--systemd", opts.systemd,
                     "Log lines without a timestamp (the journal adds its own)"),
        app.add_flag("-t,--trace", opts.trace, "Log at trace level (wins over --debug)")}) {
    // Giving the same flag twice is an error instead of being silently accepted.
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
    // Help and version also arrive as a ParseError, with code 0; exit() prints the text, and
    // CLI11's various error codes are folded into 1.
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
