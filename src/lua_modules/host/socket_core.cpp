// socket.core: the module functions that make sockets, plus time helpers.
// Unlike socket methods, these raise their failures.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>

#include "lua/args.h"
#include "lua/errors.h"
#include "lua/functions.h"
#include "lua_modules/host/host_modules.h"
#include "lua_modules/host/socket_object.h"
#include "scheduler/io_loop.h"

namespace brivel::lua_modules {

namespace {

constexpr int kDefaultBacklog = 32;

// The error of a failed socket creation, bind or connect, raised after the
// socket object was closed: the collector only has to reclaim memory.
[[noreturn]] void raise_socket_failure(lua_State* L, Socket* s, const char* error) {
  close_socket_object(s);
  lua::raise_error(L, error);
}

// Pushes a socket of the given kind that has no descriptor yet (AF_UNSPEC:
// it gets one at its first bind or connect) or one of `family`. The object
// is made first: making it can raise (out of memory), and a descriptor
// opened before would then leak.
int push_new_socket(lua_State* L, SocketKind kind, int family, int socktype) {
  Socket* s = push_socket(L, kind, family, socktype);
  if (family != AF_UNSPEC) {
    int fd = net::open_socket(family, socktype);
    int outcome = fd < 0 ? -fd : attach_descriptor(L, s, fd);
    if (outcome != 0) raise_socket_failure(L, s, net::error_text(outcome));
  }
  return 1;
}

int core_tcp(lua_State* L) { return push_new_socket(L, SocketKind::kMaster, AF_UNSPEC, SOCK_STREAM); }
int core_tcp4(lua_State* L) { return push_new_socket(L, SocketKind::kMaster, AF_INET, SOCK_STREAM); }
int core_tcp6(lua_State* L) { return push_new_socket(L, SocketKind::kMaster, AF_INET6, SOCK_STREAM); }
int core_udp(lua_State* L) { return push_new_socket(L, SocketKind::kUdp, AF_UNSPEC, SOCK_DGRAM); }
int core_udp4(lua_State* L) { return push_new_socket(L, SocketKind::kUdp, AF_INET, SOCK_DGRAM); }
int core_udp6(lua_State* L) { return push_new_socket(L, SocketKind::kUdp, AF_INET6, SOCK_DGRAM); }

int core_gettime(lua_State* L) {
  lua_pushnumber(L, net::wall_time());
  return 1;
}

// sleep(seconds): returns after the time has passed; non-positive returns at once.
int core_sleep(lua_State* L) {
  double seconds = lua::number_arg(L, 1, "sleep");
  if (!(seconds > 0)) return 0;
  seconds = std::min(seconds, 1e9);  // ~31 years; keeps the time point in range
  // On a worker fiber the call parks and its core runs other calls.
  io::sleep_until(io::Clock::now() + std::chrono::duration_cast<io::Clock::duration>(
                                         std::chrono::duration<double>(seconds)));
  return 0;
}

// bind(address, port [, backlog]): a listening TCP socket on the address
// ("*" for every IPv4 address), with reuseaddr set.
int core_bind(lua_State* L) {
  std::string_view host = lua::text_arg(L, 1, "bind");
  std::string_view port = lua::text_arg(L, 2, "bind");
  double backlog = lua::opt_number_arg(L, 3, "bind").value_or(kDefaultBacklog);
  if (host == "*") host = "0.0.0.0";
  Socket* s = push_socket(L, SocketKind::kMaster, AF_UNSPEC, SOCK_STREAM);
  // Each candidate family gets a fresh descriptor with reuseaddr set before bind.
  // A failure's text goes onto the Lua stack, so that nothing is left to
  // destroy when it is raised.
  bool failed = false;
  {
    Result<net::AddressList> resolved =
        net::resolve(host, port, AF_UNSPEC, SOCK_STREAM, /*passive=*/true);
    if (!resolved.ok()) {
      failed = true;
      const std::string& text = resolved.status().message;
      lua_pushlstring(L, text.data(), text.size());
    } else {
      int outcome = EADDRNOTAVAIL;
      for (const addrinfo* ai = resolved->first(); ai; ai = ai->ai_next) {
        close_descriptor(s);
        outcome = ensure_descriptor(L, s, ai->ai_family);
        if (outcome != 0) continue;
        int on = 1;
        ::setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(s->fd, ai->ai_addr, ai->ai_addrlen) == 0) {
          outcome = 0;
          break;
        }
        outcome = io::last_errno();
      }
      if (outcome == 0) {
        int n = std::isnan(backlog) ? 0 : static_cast<int>(std::clamp(backlog, 0.0, 65535.0));
        if (::listen(s->fd, n) != 0) outcome = io::last_errno();
      }
      if (outcome != 0) {
        failed = true;
        lua_pushstring(L, net::error_text(outcome));
      }
    }
  }
  if (failed) raise_socket_failure(L, s, lua_tostring(L, -1));
  set_socket_kind(L, -1, SocketKind::kServer);
  return 1;
}

// connect(address, port [, locaddr [, locport [, family]]]): a connected
// TCP socket; IPv4 unless family is "inet6".
int core_connect(lua_State* L) {
  std::string_view host = lua::text_arg(L, 1, "connect");
  std::string_view port = lua::text_arg(L, 2, "connect");
  std::optional<std::string_view> local_host;
  std::string_view local_port = "0";
  if (!lua_isnoneornil(L, 3)) local_host = lua::text_arg(L, 3, "connect");
  if (!lua_isnoneornil(L, 4)) local_port = lua::text_arg(L, 4, "connect");
  int family = AF_INET;
  if (!lua_isnoneornil(L, 5)) {
    std::string_view name = lua::text_arg(L, 5, "connect");
    if (name == "inet6") {
      family = AF_INET6;
    } else if (name != "inet") {
      lua::raise_arg_error(L, 5, "connect", "invalid family");
    }
  }
  Socket* s = push_socket(L, SocketKind::kMaster, family, SOCK_STREAM);
  int fd = net::open_socket(family, SOCK_STREAM);
  int outcome = fd < 0 ? -fd : attach_descriptor(L, s, fd);
  if (outcome != 0) raise_socket_failure(L, s, net::error_text(outcome));
  bool failed;
  {
    Status result;
    if (local_host || local_port != "0") {
      result = bind_socket(L, s, local_host.value_or("*"), local_port);
    }
    if (result.ok()) {
      result = connect_socket(L, s, host, port, net::CallTimer(s->timeout));
    }
    failed = !result.ok();
    // The text goes onto the Lua stack so that nothing is left to destroy
    // when the error unwinds.
    if (failed) lua_pushlstring(L, result.message.data(), result.message.size());
  }
  if (failed) raise_socket_failure(L, s, lua_tostring(L, -1));
  set_socket_kind(L, -1, SocketKind::kClient);
  return 1;
}

// What require(name) does for a module whose loader is in package.preload
// and that nothing has loaded yet, without require's searcher round.
void require_preloaded(lua_State* L, int loaded, int preload, const char* name) {
  lua_getfield(L, preload, name);
  lua_pushstring(L, name);
  lua_call(L, 1, 1);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_pushboolean(L, 1);
  }
  lua_pushvalue(L, -1);
  lua_setfield(L, loaded, name);
}

}  // namespace

void push_socket_core(lua_State* L, int loaded, int preload) {
  lua_createtable(L, 0, 32);
  lua_pushliteral(L, "dns");
  lua_getfield(L, loaded, "socket.dns");
  lua_rawset(L, -3);
  lua_pushliteral(L, "headers");
  lua_getfield(L, loaded, "socket.headers");
  lua_rawset(L, -3);
  lua_pushliteral(L, "url");
  require_preloaded(L, loaded, preload, "socket.url");
  lua_rawset(L, -3);
  const luaL_Reg functions[] = {
      {"bind", core_bind},   {"connect", core_connect}, {"gettime", core_gettime},
      {"sleep", core_sleep}, {"tcp", core_tcp},         {"tcp4", core_tcp4},
      {"tcp6", core_tcp6},   {"udp", core_udp},         {"udp4", core_udp4},
      {"udp6", core_udp6},   {nullptr, nullptr},
  };
  lua::set_functions(L, functions);
  lua_pushliteral(L, "_SOCKETINVALID");
  lua_pushinteger(L, -1);
  lua_rawset(L, -3);
  lua_newtable(L);
  lua_setmetatable(L, -2);
}

}  // namespace brivel::lua_modules
