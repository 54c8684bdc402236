/*
 * Converts listener addresses between text and socket form. parse_bind_address accepts a literal
 * and stores its family and canonical text without brackets; to_sockaddr later reads that text
 * back into the structure for the chosen family.
 */
#include "lambda_server/bind_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "util/quote.h"

namespace brivel {

socklen_t BindAddress::to_sockaddr(uint16_t port, sockaddr_storage& out) const {
  // Clears the fields not set below, such as the IPv6 scope id and flow info.
  std::memset(&out, 0, sizeof out);
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
  return sizeof(sockaddr_in);
}

std::string bind_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Result<BindAddress> parse_bind_address(const std::string& text) {
  std::string literal = text;
  // The size test also keeps front() and back() off an empty string.
  bool bracketed = literal.size() >= 2 && literal.front() == '[' && literal.back() == ']';
  if (bracketed) literal = literal.substr(1, literal.size() - 2);
  // Printing back what inet_pton read gives one canonical text, so that
  // the log shows "::1" whichever way it was written.
  char canonical[INET6_ADDRSTRLEN] = {};
  in6_addr v6{};
  in_addr v4{};
  if (!bracketed && ::inet_pton(AF_INET, literal.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, canonical, sizeof canonical);
    return BindAddress{AF_INET, canonical};
  }
  if (::inet_pton(AF_INET6, literal.c_str(), &v6) == 1) {
    ::inet_ntop(AF_INET6, &v6, canonical, sizeof canonical);
    return BindAddress{AF_INET6, canonical};
  }
  return Status::InvalidArgument(debug_quote(text) + " is not an IPv4 or IPv6 address");
}

}  // namespace brivel
