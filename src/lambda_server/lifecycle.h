#pragma once
// The process's dealings with its service manager: termination signals for
// a graceful drain, and readiness notifications for systemd.
#include <functional>
#include <string>
#include <string_view>

namespace brivel::lifecycle {

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it
// starts afterwards; call it before any other thread exists, so that only
// the watcher below ever takes them.
void block_termination_signals();

// Takes the first SIGTERM or SIGINT on a thread of its own and runs
// `on_signal` there; later ones stay blocked (the drain's grace period
// bounds how long the process lives on).
void watch_termination_signals(std::function<void(int signal)> on_signal);

// Sends `state` (such as "READY=1") to the service manager's socket
// (NOTIFY_SOCKET), if there is one; failures are ignored, as systemd's own
// client does.
void notify_service_manager(const std::string& socket, std::string_view state);

}  // namespace brivel::lifecycle
