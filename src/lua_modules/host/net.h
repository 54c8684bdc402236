#pragma once
// Non-blocking socket primitives with LuaSocket-style timeouts. Nothing here
// touches Lua, so every function may hold C++ objects freely.
#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/status.h"

namespace brivel::lua_modules::net {

// Seconds since the Unix epoch, with a fractional part.
double wall_time();

// A socket's timeout settings: `block` limits each single wait, `total`
// limits a whole call. Negative means no limit.
struct TimeoutSettings {
  double block = -1;
  double total = -1;
};

// The timing of one call: the deadline for the next wait.
class CallTimer {
 public:
  explicit CallTimer(TimeoutSettings settings);
  // Seconds the next wait may take; negative for no limit.
  double next_wait() const;

 private:
  TimeoutSettings settings_;
  double start_;
};

// Outcome of a socket operation: 0 on success, otherwise an errno value.
// ETIMEDOUT stands for "timeout"; kClosed for a peer that went away.
inline constexpr int kClosed = -1;

// Waits until fd is ready for `events` (POLLIN/POLLOUT). 0 when ready,
// ETIMEDOUT when the timer ran out, else errno.
int wait_ready(int fd, short events, const CallTimer& timer);

// The text a Lua caller sees for an outcome: "timeout", "closed" or the
// system's text for the errno value. Points to static storage.
const char* error_text(int outcome);

// A failed outcome as a status whose message is its error_text.
Status outcome_failure(int outcome);

// A new non-blocking, close-on-exec socket, or -errno.
int open_socket(int family, int socktype);

void close_socket(int fd);

// The addresses a lookup found; owns the resolver's list.
class AddressList {
 public:
  explicit AddressList(addrinfo* list) : list_(list) {}
  ~AddressList();
  AddressList(AddressList&& other) noexcept : list_(other.list_) { other.list_ = nullptr; }
  AddressList& operator=(AddressList&&) = delete;
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;

  const addrinfo* first() const { return list_; }

 private:
  addrinfo* list_;
};

// Resolution of host/port into addresses. `host` "*" (or empty) means any
// address when `passive` is set. A failure's message is the resolver's text
// for the failed lookup, as the Lua caller sees it.
Result<AddressList> resolve(std::string_view host, std::string_view port, int family,
                            int socktype, bool passive);

// Connects fd (non-blocking) to addr, waiting up to the timer. 0 or errno.
int connect_fd(int fd, const sockaddr* addr, socklen_t len, const CallTimer& timer);

// Sends as much of data as possible; `sent` receives the byte count. 0,
// ETIMEDOUT, kClosed or errno.
int send_all(int fd, const char* data, std::size_t size, std::size_t& sent,
             const CallTimer& timer);

// One recv into buf, waiting for data first. 0 with `got` > 0, ETIMEDOUT,
// kClosed (orderly shutdown or reset), or errno.
int recv_some(int fd, char* buf, std::size_t size, std::size_t& got, const CallTimer& timer);

// Numeric host and port of an address, and its family as "inet"/"inet6".
struct AddressText {
  std::string host;
  int port = 0;
  const char* family = "inet";
};
bool address_text(const sockaddr* addr, socklen_t len, AddressText& out);

}  // namespace brivel::lua_modules::net
