#pragma once
// gRPC 1.51 gives all callback-API servers and channels of a process one
// shared completion queue with threads of its own, made on first use and torn
// down when the last user goes. When tests make and drop servers and channels
// one after another, the queue is torn down and made again, and under
// AddressSanitizer one of its old threads was seen freeing it twice. Tests
// call this before they make a server or a channel: it keeps one user alive
// until the process ends, so the queue is made once and never torn down.
namespace brivel::testing {

void keep_grpc_callback_queue();

}  // namespace brivel::testing
