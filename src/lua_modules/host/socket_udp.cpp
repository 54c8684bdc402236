// Methods of UDP socket objects, following LuaSocket's conventions: failures
// of the operation come back as nil plus a message; misuse raises.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "lua/args.h"
#include "lua/errors.h"
#include "lua/state.h"
#include "lua_modules/host/socket_object.h"
#include "lua_modules/host/socket_options.h"
#include "scheduler/io_loop.h"

namespace brivel::lua_modules {

namespace {

constexpr double kDefaultDatagramSize = 8192;
constexpr double kMaxDatagramSize = 65536;

// The size argument of receive/receivefrom.
std::size_t datagram_size(lua_State* L, const char* method) {
  double size = lua::opt_number_arg(L, 2, method).value_or(kDefaultDatagramSize);
  if (!(size >= 0)) lua::raise_arg_error(L, 2, method, "invalid datagram size");
  return static_cast<std::size_t>(std::min(size, kMaxDatagramSize));
}

// A buffer of `size` bytes: the socket's own, or a temporary userdata the
// collector reclaims (plain bytes: it needs no finalizer).
char* datagram_buffer(lua_State* L, Socket* s, std::size_t size) {
  if (size <= sizeof s->buffer) return s->buffer;
  return static_cast<char*>(lua::new_plain_userdata(L, size));
}

// One datagram into buf. 0 with `got` set, ETIMEDOUT or errno.
int receive_datagram(Socket* s, char* buf, std::size_t size, std::size_t& got, sockaddr_storage* from,
                     socklen_t* from_len) {
  net::CallTimer timer(s->timeout);
  for (;;) {
    ssize_t n = ::recvfrom(s->fd, buf, size, 0, reinterpret_cast<sockaddr*>(from), from_len);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return 0;
    }
    int err = io::last_errno();
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return err;
    if (int waited = net::wait_ready(s->fd, POLLIN, timer)) return waited;
  }
}

// receive([size]): the next datagram (at most size bytes, 8192 by default).
int udp_receive(lua_State* L) {
  Socket* s = check_socket(L, 1, kUdpBit, "receive");
  std::size_t size = datagram_size(L, "receive");
  if (int bad = usable(s)) return push_failure(L, bad);
  char* buf = datagram_buffer(L, s, size);
  std::size_t got = 0;
  if (int outcome = receive_datagram(s, buf, size, got, nullptr, nullptr)) {
    return push_failure(L, outcome);
  }
  lua_pushlstring(L, buf, got);
  return 1;
}

// receivefrom([size]): the next datagram and the sender's address and port.
int udp_receivefrom(lua_State* L) {
  Socket* s = check_socket(L, 1, kUdpBit, "receivefrom");
  std::size_t size = datagram_size(L, "receivefrom");
  if (int bad = usable(s)) return push_failure(L, bad);
  char* buf = datagram_buffer(L, s, size);
  std::size_t got = 0;
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  if (int outcome = receive_datagram(s, buf, size, got, &from, &from_len)) {
    return push_failure(L, outcome);
  }
  lua_pushlstring(L, buf, got);
  bool known;
  {
    net::AddressText sender;
    known = net::address_text(reinterpret_cast<sockaddr*>(&from), from_len, sender);
    if (known) {
      lua_pushlstring(L, sender.host.data(), sender.host.size());
      lua_pushinteger(L, sender.port);
    }
  }
  if (!known) return push_failure(L, "unknown address family");
  return 3;
}

// Sends one datagram to the first address of host/port. A failure's message
// is the text the Lua caller sees.
Status send_datagram(lua_State* L, Socket* s, std::string_view data, std::string_view host,
                     std::string_view port, std::size_t& sent) {
  Result<net::AddressList> resolved = net::resolve(host, port, s->family, SOCK_DGRAM,
                                                   /*passive=*/false);
  if (!resolved.ok()) return std::move(resolved).status();
  const addrinfo* ai = resolved->first();
  if (int outcome = ensure_descriptor(L, s, ai->ai_family)) return net::outcome_failure(outcome);
  net::CallTimer timer(s->timeout);
  for (;;) {
    ssize_t n = ::sendto(s->fd, data.data(), data.size(), MSG_NOSIGNAL, ai->ai_addr, ai->ai_addrlen);
    if (n >= 0) {
      sent = static_cast<std::size_t>(n);
      return Status::Ok();
    }
    int err = io::last_errno();
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return net::outcome_failure(err);
    if (int waited = net::wait_ready(s->fd, POLLOUT, timer)) return net::outcome_failure(waited);
  }
}

// sendto(datagram, address, port): the number of bytes sent.
int udp_sendto(lua_State* L) {
  Socket* s = check_socket(L, 1, kUdpBit, "sendto");
  std::string_view data = lua::bytes_arg(L, 2, "sendto");
  std::string_view host = lua::text_arg(L, 3, "sendto");
  std::string_view port = lua::text_arg(L, 4, "sendto");
  if (s->closed) return push_failure(L, net::kClosed);
  std::size_t sent = 0;
  if (Status done = send_datagram(L, s, data, host, port, sent); !done.ok()) {
    return push_failure(L, done);
  }
  lua_pushnumber(L, static_cast<double>(sent));
  return 1;
}

// setpeername(address, port) fixes the peer; setpeername("*") drops it.
int udp_setpeername(lua_State* L) {
  Socket* s = check_socket(L, 1, kUdpBit, "setpeername");
  std::string_view host = lua::text_arg(L, 2, "setpeername");
  if (host == "*") {
    if (int bad = usable(s)) return push_failure(L, bad);
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    if (::connect(s->fd, &unspecified, sizeof unspecified) != 0 && io::last_errno() != EAFNOSUPPORT) {
      return push_failure(L, io::last_errno());
    }
  } else {
    std::string_view port = lua::text_arg(L, 3, "setpeername");
    if (s->closed) return push_failure(L, net::kClosed);
    net::CallTimer timer(s->timeout);
    if (Status connected = connect_socket(L, s, host, port, timer); !connected.ok()) {
      return push_failure(L, connected);
    }
  }
  lua_pushinteger(L, 1);
  return 1;
}

// setsockname(address, port): binds the socket; address "*" means any.
int udp_setsockname(lua_State* L) { return bind_method(L, kUdpBit, "setsockname"); }

int udp_setoption(lua_State* L) {
  Socket* s = check_socket(L, 1, kUdpBit, "setoption");
  return set_socket_option(L, s, OptionScope::kUdp);
}

}  // namespace

const luaL_Reg kUdpMethods[] = {
    {"close", socket_close},         {"getfd", socket_getfd},
    {"receive", udp_receive},        {"receivefrom", udp_receivefrom},
    {"sendto", udp_sendto},          {"setoption", udp_setoption},
    {"setpeername", udp_setpeername}, {"setsockname", udp_setsockname},
    {"settimeout", socket_settimeout}, {nullptr, nullptr},
};

}  // namespace brivel::lua_modules
