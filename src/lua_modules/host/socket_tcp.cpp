// Methods of TCP socket objects, following LuaSocket's conventions: failures
// of the operation come back as nil plus a message ("timeout", "closed" or
// the system's text); misuse (wrong argument types) raises.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "lua/args.h"
#include "lua/errors.h"
#include "lua_modules/host/socket_object.h"
#include "lua_modules/host/socket_options.h"
#include "scheduler/io_loop.h"

namespace brivel::lua_modules {

namespace {

// Refills the receive buffer when it is empty. 0 or an outcome.
int fill_buffer(Socket* s, const net::CallTimer& timer) {
  if (s->first < s->last) return 0;
  s->first = s->last = 0;
  std::size_t got = 0;
  int outcome = net::recv_some(s->fd, s->buffer, sizeof s->buffer, got, timer);
  s->last = got;
  return outcome;
}

// The indexes move before the copy: adding to the buffer can run a
// finalizer, and a script's finalizer can close this very socket (which
// empties the buffer) while its bytes are being copied.
void consume(Socket* s, luaL_Buffer* out, std::size_t n) {
  std::size_t at = s->first;
  s->first += n;
  luaL_addlstring(out, s->buffer + at, n);
}

// A line up to LF; CRs are dropped and the LF is consumed.
int receive_line(Socket* s, luaL_Buffer* out, const net::CallTimer& timer) {
  for (;;) {
    if (int outcome = fill_buffer(s, timer)) return outcome;
    while (s->first < s->last) {
      char c = s->buffer[s->first++];
      if (c == '\n') return 0;
      if (c != '\r') luaL_addchar(out, c);
    }
  }
}

// Everything until the peer closes; a close is success here.
int receive_all(Socket* s, luaL_Buffer* out, const net::CallTimer& timer) {
  for (;;) {
    int outcome = fill_buffer(s, timer);
    if (outcome == net::kClosed) return 0;
    if (outcome) return outcome;
    consume(s, out, s->last - s->first);
  }
}

int receive_count(Socket* s, luaL_Buffer* out, std::size_t wanted, const net::CallTimer& timer) {
  while (wanted > 0) {
    if (int outcome = fill_buffer(s, timer)) return outcome;
    std::size_t n = std::min(wanted, s->last - s->first);
    consume(s, out, n);
    wanted -= n;
  }
  return 0;
}

enum class Pattern { kLine, kAll, kCount };

// receive([pattern [, prefix]]): pattern "*l" (default), "*a" or a byte
// count. Returns the data, or nil, the error and the partial data (prefix
// included).
int tcp_receive(lua_State* L) {
  Socket* s = check_socket(L, 1, kAnyTcp, "receive");
  Pattern pattern = Pattern::kLine;
  std::size_t wanted = 0;
  if (lua_type(L, 2) == LUA_TNUMBER) {
    double n = lua_tonumber(L, 2);
    if (!(n >= 0 && n < 9007199254740992.0)) {
      lua::raise_arg_error(L, 2, "receive", "invalid receive pattern");
    }
    pattern = Pattern::kCount;
    wanted = static_cast<std::size_t>(n);
  } else if (!lua_isnoneornil(L, 2)) {
    std::string_view p = lua::bytes_arg(L, 2, "receive");
    if (p == "*l" || p == "l") {
      pattern = Pattern::kLine;
    } else if (p == "*a" || p == "a") {
      pattern = Pattern::kAll;
    } else {
      lua::raise_arg_error(L, 2, "receive", "invalid receive pattern");
    }
  }
  std::optional<std::string_view> prefix = lua::opt_bytes_arg(L, 3, "receive");
  if (int bad = usable(s)) return push_failure(L, bad);

  lua_settop(L, 3);
  net::CallTimer timer(s->timeout);
  luaL_Buffer out;
  luaL_buffinit(L, &out);
  if (prefix) luaL_addlstring(&out, prefix->data(), prefix->size());
  int outcome = 0;
  switch (pattern) {
    case Pattern::kLine:
      outcome = receive_line(s, &out, timer);
      break;
    case Pattern::kAll:
      outcome = receive_all(s, &out, timer);
      break;
    case Pattern::kCount:
      outcome = receive_count(s, &out, wanted, timer);
      break;
  }
  luaL_pushresult(&out);
  if (outcome == 0) return 1;
  lua_pushnil(L);
  lua_pushstring(L, net::error_text(outcome));
  lua_pushvalue(L, -3);  // nil, error, partial
  return 3;
}

// Lua-style index into a string of `size` bytes, clamped to [0, size + 1].
long clamp_index(double index, std::size_t size) {
  double n = static_cast<double>(size);
  if (std::isnan(index)) return 0;
  if (index < 0) index = n + index + 1;
  return static_cast<long>(std::clamp(std::trunc(index), 0.0, n + 1));
}

// send(data [, i [, j]]): sends bytes i..j; returns the index of the last
// byte sent, or nil, the error and that index.
int tcp_send(lua_State* L) {
  Socket* s = check_socket(L, 1, kAnyTcp, "send");
  std::string_view data = lua::bytes_arg(L, 2, "send");
  long start = clamp_index(lua::opt_number_arg(L, 3, "send").value_or(1), data.size());
  long end = clamp_index(lua::opt_number_arg(L, 4, "send").value_or(-1), data.size());
  start = std::max(start, 1L);
  end = std::min(end, static_cast<long>(data.size()));
  if (int bad = usable(s)) return push_failure(L, bad);

  std::size_t sent = 0;
  int outcome = 0;
  if (start <= end) {
    net::CallTimer timer(s->timeout);
    outcome = net::send_all(s->fd, data.data() + start - 1, static_cast<std::size_t>(end - start + 1),
                            sent, timer);
  }
  double last = static_cast<double>(sent) + static_cast<double>(start) - 1;
  if (outcome == 0) {
    lua_pushnumber(L, last);
    return 1;
  }
  lua_pushnil(L);
  lua_pushstring(L, net::error_text(outcome));
  lua_pushnumber(L, last);
  return 3;
}

// bind(address, port): address "*" binds every local address.
int tcp_bind(lua_State* L) { return bind_method(L, kMasterBit, "bind"); }

// connect(address, port): on success the object becomes a connected socket.
int tcp_connect(lua_State* L) {
  Socket* s = check_socket(L, 1, kMasterBit, "connect");
  std::string_view host = lua::text_arg(L, 2, "connect");
  std::string_view port = lua::text_arg(L, 3, "connect");
  if (s->closed) return push_failure(L, net::kClosed);
  net::CallTimer timer(s->timeout);
  if (Status connected = connect_socket(L, s, host, port, timer); !connected.ok()) {
    return push_failure(L, connected);
  }
  set_socket_kind(L, 1, SocketKind::kClient);
  lua_pushinteger(L, 1);
  return 1;
}

// listen([backlog]): on success the object becomes a listening socket.
int tcp_listen(lua_State* L) {
  Socket* s = check_socket(L, 1, kMasterBit | kServerBit, "listen");
  double backlog = lua::opt_number_arg(L, 2, "listen").value_or(32);
  if (int bad = usable(s)) return push_failure(L, bad);
  int n = std::isnan(backlog) ? 0 : static_cast<int>(std::clamp(backlog, 0.0, 65535.0));
  if (::listen(s->fd, n) != 0) return push_failure(L, io::last_errno());
  set_socket_kind(L, 1, SocketKind::kServer);
  lua_pushinteger(L, 1);
  return 1;
}

// shutdown([how]): "both" (default), "send" or "receive".
int tcp_shutdown(lua_State* L) {
  Socket* s = check_socket(L, 1, kClientBit | kServerBit, "shutdown");
  std::optional<std::string_view> how_arg = lua::opt_bytes_arg(L, 2, "shutdown");
  std::string_view how = how_arg.value_or("both");
  int mode;
  if (how == "both") {
    mode = SHUT_RDWR;
  } else if (how == "send") {
    mode = SHUT_WR;
  } else if (how == "receive") {
    mode = SHUT_RD;
  } else {
    lua::raise_arg_error(L, 2, "shutdown", "invalid shutdown method");
  }
  if (int bad = usable(s)) return push_failure(L, bad);
  if (::shutdown(s->fd, mode) != 0) return push_failure(L, io::last_errno());
  lua_pushinteger(L, 1);
  return 1;
}

int tcp_setoption(lua_State* L) {
  Socket* s = check_socket(L, 1, kAnyTcp, "setoption");
  return set_socket_option(L, s, OptionScope::kTcp);
}

}  // namespace

const luaL_Reg kMasterMethods[] = {
    {"bind", tcp_bind},       {"close", socket_close},         {"connect", tcp_connect},
    {"getfd", socket_getfd},  {"getsockname", socket_getsockname}, {"listen", tcp_listen},
    {"receive", tcp_receive}, {"send", tcp_send},              {"setoption", tcp_setoption},
    {nullptr, nullptr},
};

const luaL_Reg kClientMethods[] = {
    {"close", socket_close},     {"getfd", socket_getfd},          {"getsockname", socket_getsockname},
    {"receive", tcp_receive},    {"send", tcp_send},               {"setoption", tcp_setoption},
    {"settimeout", socket_settimeout}, {"shutdown", tcp_shutdown}, {nullptr, nullptr},
};

const luaL_Reg kServerMethods[] = {
    {"close", socket_close},           {"getfd", socket_getfd},     {"getsockname", socket_getsockname},
    {"listen", tcp_listen},            {"receive", tcp_receive},    {"send", tcp_send},
    {"setoption", tcp_setoption},      {"settimeout", socket_settimeout}, {"shutdown", tcp_shutdown},
    {nullptr, nullptr},
};

}  // namespace brivel::lua_modules
