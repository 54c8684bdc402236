#include "lua_modules/host/socket_object.h"

#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <new>

#include "lua/args.h"
#include "lua/errors.h"
#include "lua/state.h"
#include "lua/userdata.h"
#include "scheduler/io_loop.h"

namespace brivel::lua_modules {

// Deleted by the object's __gc or, failing that, by the state after
// lua_close: it must not reach back into the object or the state.
class SocketDescriptor final : public lua::HostResource {
 public:
  explicit SocketDescriptor(int fd) : fd_(fd) {}
  ~SocketDescriptor() override { net::close_socket(fd_); }

 private:
  int fd_;
};

namespace {

int socket_gc(lua_State* L);

// One class per kind, named as LuaSocket names its classes. A kind's
// metatable is built by its first socket: most lambdas never open one.
const lua::HostClass kKinds[] = {
    {"tcp{master}", kMasterMethods, nullptr, socket_gc},
    {"tcp{client}", kClientMethods, nullptr, socket_gc},
    {"tcp{server}", kServerMethods, nullptr, socket_gc},
    {"udp", kUdpMethods, nullptr, socket_gc},
};

const lua::HostClass& kind_class(SocketKind kind) { return kKinds[static_cast<int>(kind)]; }

// The socket at idx when it is of one of the kinds in `mask`, else null.
Socket* find_socket(lua_State* L, int idx, unsigned mask) {
  for (int k = 0; k < 4; ++k) {
    if (!(mask & (1u << k))) continue;
    if (void* value = lua::host_value(L, idx, kKinds[k])) return static_cast<Socket*>(value);
  }
  return nullptr;
}

// The metatables are reachable from Lua, so __gc may be called by a script
// with any value: act only on our own sockets. The object stays valid (and
// closed): its block holds the Socket, and the descriptor is the only thing
// the socket owns outside Lua memory.
int socket_gc(lua_State* L) {
  if (Socket* s = find_socket(L, 1, kAnyTcp | kUdpBit)) close_socket_object(s);
  return 0;
}

}  // namespace

Socket* push_socket(lua_State* L, SocketKind kind, int family, int socktype) {
  static_assert(alignof(Socket) <= alignof(lua::HostBlock));
  auto* s = static_cast<Socket*>(
      lua::push_host_block_with_value(L, kind_class(kind), sizeof(Socket)));
  s->fd = -1;
  s->descriptor = nullptr;
  s->family = family;
  s->socktype = socktype;
  s->closed = false;
  s->timeout = {};
  s->first = s->last = 0;
  return s;
}

Socket* check_socket(lua_State* L, int idx, unsigned mask, const char* method) {
  if (Socket* s = find_socket(L, idx, mask)) return s;
  char cause[128];
  int len = std::snprintf(cause, sizeof cause, "expected a socket object (");
  const char* sep = "";
  for (int k = 0; k < 4 && len < static_cast<int>(sizeof cause); ++k) {
    if (!(mask & (1u << k))) continue;
    len += std::snprintf(cause + len, sizeof cause - len, "%s%s", sep, kKinds[k].name);
    sep = " or ";
  }
  if (len < static_cast<int>(sizeof cause)) std::snprintf(cause + len, sizeof cause - len, ")");
  lua::raise_named_arg_error(L, "self", method, cause);
}

void set_socket_kind(lua_State* L, int idx, SocketKind kind) {
  lua::set_host_class(L, idx, kind_class(kind));
}

int push_failure(lua_State* L, int outcome) { return push_failure(L, net::error_text(outcome)); }

int push_failure(lua_State* L, const char* message) {
  lua_pushnil(L);
  lua_pushstring(L, message);
  return 2;
}

int push_failure(lua_State* L, const Status& failure) {
  lua_pushnil(L);
  lua_pushlstring(L, failure.message.data(), failure.message.size());
  return 2;
}

int attach_descriptor(lua_State* L, Socket* s, int fd) {
  auto* owner = new (std::nothrow) SocketDescriptor(fd);
  if (owner == nullptr) {
    net::close_socket(fd);
    return ENOMEM;
  }
  // Not charged to the state: the descriptor limit bounds how many exist.
  lua::adopt_host_resource(L, owner);
  close_descriptor(s);
  s->descriptor = owner;
  s->fd = fd;
  return 0;
}

void close_descriptor(Socket* s) {
  delete s->descriptor;
  s->descriptor = nullptr;
  s->fd = -1;
}

void close_socket_object(Socket* s) {
  close_descriptor(s);
  s->closed = true;
  s->first = s->last = 0;
}

int ensure_descriptor(lua_State* L, Socket* s, int family) {
  if (s->fd >= 0 && s->family == family) return 0;
  int fd = net::open_socket(family, s->socktype);
  if (fd < 0) return -fd;
  if (int outcome = attach_descriptor(L, s, fd)) return outcome;
  s->family = family;
  return 0;
}

int usable(const Socket* s) {
  if (s->closed) return net::kClosed;
  if (s->fd < 0) return EBADF;
  return 0;
}

namespace {

// Tries `attempt` (address -> 0 or errno) on each address of host/port,
// with a descriptor of the address's family, until one works; ETIMEDOUT
// ends the round (the call's time is used up).
template <typename Attempt>
Status on_first_address(lua_State* L, Socket* s, std::string_view host, std::string_view port,
                        bool passive, Attempt attempt) {
  Result<net::AddressList> resolved = net::resolve(host, port, s->family, s->socktype, passive);
  if (!resolved.ok()) return std::move(resolved).status();
  int outcome = EADDRNOTAVAIL;
  for (const addrinfo* ai = resolved->first(); ai; ai = ai->ai_next) {
    outcome = ensure_descriptor(L, s, ai->ai_family);
    if (outcome != 0) continue;
    outcome = attempt(ai);
    if (outcome == 0) return Status::Ok();
    if (outcome == ETIMEDOUT) break;
  }
  return net::outcome_failure(outcome);
}

}  // namespace

Status bind_socket(lua_State* L, Socket* s, std::string_view host, std::string_view port) {
  return on_first_address(L, s, host, port, /*passive=*/true, [s](const addrinfo* ai) {
    return ::bind(s->fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : io::last_errno();
  });
}

Status connect_socket(lua_State* L, Socket* s, std::string_view host, std::string_view port,
                      const net::CallTimer& timer) {
  return on_first_address(L, s, host, port, /*passive=*/false, [s, &timer](const addrinfo* ai) {
    return net::connect_fd(s->fd, ai->ai_addr, ai->ai_addrlen, timer);
  });
}

int bind_method(lua_State* L, unsigned mask, const char* method) {
  Socket* s = check_socket(L, 1, mask, method);
  std::string_view host = lua::text_arg(L, 2, method);
  std::string_view port = lua::text_arg(L, 3, method);
  if (s->closed) return push_failure(L, net::kClosed);
  if (Status bound = bind_socket(L, s, host, port); !bound.ok()) return push_failure(L, bound);
  lua_pushinteger(L, 1);
  return 1;
}

int socket_close(lua_State* L) {
  Socket* s = check_socket(L, 1, kAnyTcp | kUdpBit, "close");
  close_socket_object(s);
  lua_pushinteger(L, 1);
  return 1;
}

int socket_getfd(lua_State* L) {
  Socket* s = check_socket(L, 1, kAnyTcp | kUdpBit, "getfd");
  lua_pushinteger(L, s->fd);
  return 1;
}

// settimeout(value [, mode]): mode "b" limits each wait, "t" (or "r") the
// whole call; nil or a negative value removes the limit.
int socket_settimeout(lua_State* L) {
  Socket* s = check_socket(L, 1, kClientBit | kServerBit | kUdpBit, "settimeout");
  std::optional<double> value = lua::opt_number_arg(L, 2, "settimeout");
  double seconds = value && !std::isnan(*value) && *value >= 0 ? *value : -1;
  std::optional<std::string_view> mode = lua::opt_bytes_arg(L, 3, "settimeout");
  char m = mode && !mode->empty() ? (*mode)[0] : 'b';
  switch (m) {
    case 'b':
      s->timeout.block = seconds;
      break;
    case 't':
    case 'r':
      s->timeout.total = seconds;
      break;
    default:
      lua::raise_arg_error(L, 3, "settimeout", "invalid timeout mode");
  }
  lua_pushinteger(L, 1);
  return 1;
}

// getsockname(): address, port and family ("inet"/"inet6").
int socket_getsockname(lua_State* L) {
  Socket* s = check_socket(L, 1, kAnyTcp, "getsockname");
  if (int bad = usable(s)) return push_failure(L, bad);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(s->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return push_failure(L, io::last_errno());
  }
  bool ok;
  {
    net::AddressText text;
    ok = net::address_text(reinterpret_cast<sockaddr*>(&addr), len, text);
    if (ok) {
      lua_pushlstring(L, text.host.data(), text.host.size());
      lua_pushinteger(L, text.port);
      lua_pushstring(L, text.family);
    }
  }
  if (!ok) return push_failure(L, "unknown address family");
  return 3;
}

}  // namespace brivel::lua_modules
