// brivel_lambda_server_new: runs stored Lua lambdas on request.
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>

#include <absl/synchronization/mutex.h>

#include "lambda_server/app_opts.h"
#include "lambda_server/lifecycle.h"
#include "lambda_server/settings.h"
#include "logging/logging.h"
#include "lambda_server/startup.h"
#include "lambda_server/worker_pool.h"

int main(int argc, char** argv) {
  using namespace brivel;
  // Read once, first; each group's error is reported below or by start-up
  // where that group is first needed.
  const settings::Settings settings = settings::read(settings::process_environment());
  // A drain needs the termination signals to reach one watcher thread, so
  // they are blocked before any thread exists; without the setting they
  // keep their default action and end the process at once.
  if (settings.lifecycle.block_termination_signals) lifecycle::block_termination_signals();
  // Before any gRPC object exists, so that nothing of the libraries reaches
  // standard error except through our filter.
  logging::capture_library_logs();
  // gRPC locks absl mutexes on every call, and this absl build checks each
  // lock for deadlock cycles (a debugging aid that costs a graph update per
  // lock); the service has no use for it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Every call receives its script and answers in buffers of tens of
  // kilobytes. With glibc's default, free memory past 128 KiB at the top
  // of a thread's heap goes back to the kernel, and the next call's buffer
  // faults every page in again; keeping a few MiB per heap avoids that.
  // Setting it turns off glibc's sliding mmap threshold, which would have
  // moved up past blocks of this size after their first free: fixed at
  // 4 MiB, a call's larger buffers (a 1 MB event) stay off mmap too.
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);

  CommandLineOutcome outcome = parse_command_line(argc, argv);
  if (!outcome.opts) return outcome.exit_code;
  const AppOpts& opts = *outcome.opts;

  if (!settings.cpu_slots.ok()) {
    std::cerr << "Error: " << settings.cpu_slots.status().message << '\n';
    return 1;
  }
  if (!settings.worker_idle.ok()) {
    std::cerr << "Error: " << settings.worker_idle.status().message << '\n';
    return 1;
  }
  std::unique_ptr<WorkerPool> workers;
  try {
    workers = std::make_unique<WorkerPool>(
        *settings.cpu_slots, 0, 0,
        std::chrono::duration_cast<std::chrono::milliseconds>(*settings.worker_idle));
  } catch (const std::system_error& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << '\n';
    return 1;
  }

  if (!settings.logging.ok()) {
    std::cerr << "Error: " << settings.logging.status().message << '\n';
    return 1;
  }
  logging::Config config = logging::config_from_directive(log_directive(opts));
  if (settings.logging->json) config.format = logging::Format::kJson;
  config.timestamps = !opts.systemd;
  config.color = ::isatty(STDERR_FILENO) == 1;
  logging::init(config);

  Status status = startup::run(settings, *workers);
  if (!status.ok()) {
    std::string line = "Error: " + status.message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    // Exit without unwinding: serving threads and the store channel may
    // still be alive and there is nothing to flush.
    std::_Exit(1);
  }
  std::_Exit(0);
}
