#pragma once
// The IP address a listener binds to: LISTEN_ADDRESS for the service port,
// ADMIN_LISTEN_ADDRESS for the admin port. Unset means all IPv4 interfaces.
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "util/status.h"

namespace brivel {

struct BindAddress {
  int family = AF_INET;          // AF_INET or AF_INET6
  std::string host = "0.0.0.0";  // canonical text, without brackets

  // "0.0.0.0" or "[::1]": the host as it stands before ":port".
  std::string shown() const { return family == AF_INET6 ? "[" + host + "]" : host; }
  // "0.0.0.0:3002" or "[::1]:3002": the form gRPC binds and logs show.
  std::string with_port(uint16_t port) const { return shown() + ":" + std::to_string(port); }
  // The socket address for bind(2); returns its length.
  socklen_t to_sockaddr(uint16_t port, sockaddr_storage& out) const;
};

// Parses an IPv4 or IPv6 literal ("127.0.0.1", "::1", "[::1]").
Result<BindAddress> parse_bind_address(const std::string& text);

// Why a listener could not be set up, from errno:
// "Address already in use (os error 98)".
std::string bind_error_text(int err);

}  // namespace brivel
