// TCP and UDP socket objects against local peers: results, LuaSocket-style
// failures, timeouts, misuse, and descriptors released with the state.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "lua_fixture.h"
#include "peers.h"

namespace brivel::lua_modules::testing {
namespace {

// Puts the decimal port in place of each PORT in a copy of the script. The search starts over
// after a replacement and still ends, because digits cannot form the marker again. A script must
// not use PORT inside another word, since that would be replaced too.
std::string with_port(std::string code, int port) {
  const std::string marker = "PORT";
  for (std::size_t at = code.find(marker); at != std::string::npos; at = code.find(marker)) {
    code.replace(at, marker.size(), std::to_string(port));
  }
  return code;
}

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  // The zeroed address below asks for port 0, so the kernel picks a free port, which getsockname
  // then reads back. The socket is bound but listen is not called, and it is closed before the
  // number is returned.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // INADDR_LOOPBACK is in host byte order, while the address field holds network order.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname reads this as the size of the buffer and writes the size of the address back, so
  // it must be set before the call.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // addr is a local copy, so the port is still there after the close; it is stored in network
  // order and must be swapped for use in a script.
  return ntohs(addr.sin_port);
}

// Sends `script` pieces with short pauses, then closes (or stays silent
// until the test ends when `then_wait` is set).
TcpPeer scripted_peer(std::vector<std::string> pieces, bool then_wait = false) {
  // The captures are copies because the handler runs after this function has returned, when
  // references to its parameters would dangle. Returning from the handler ends the connection, so
  // then_wait holds it open by looping until stopping is set, which is checked about every 20 ms.
  return TcpPeer([pieces, then_wait](int fd, const std::atomic<bool>& stopping) {
    for (const std::string& p : pieces) {
      write_all(fd, p);
      // The pause makes it likely that the pieces reach the client as separate reads, so that a
      // line split between two pieces has to be joined.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    while (then_wait && !stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
}

TEST(TcpSocket, ReceivePatterns) {
  // The client sees one stream, line1 CR LF abcdef LF rest-tail, whatever the piece borders. The
  // calls take line1, then ab with x put in front, then cdef, then rest-tail once the peer closes.
  // The last call finds no data left and gives nil, closed and an empty partial result.
  TcpPeer peer = scripted_peer({"line1\r\nab", "cdef\nrest", "-tail"});
  LuaFixture lua;
  EXPECT_EQ(lua.eval(with_port(R"(
    local socket = require('socket')
    local c = socket.connect('127.0.0.1', PORT)
    c:settimeout(5)
    local r = {}
    r[#r + 1] = c:receive()           -- "*l" by default, CR dropped
    r[#r + 1] = c:receive(2, 'x')     -- a byte count, with prefix
    r[#r + 1] = c:receive('*l')
    r[#r + 1] = c:receive('a')        -- until the peer closes
    local data, err, partial = c:receive()
    r[#r + 1] = tostring(data) .. '/' .. err .. '/' .. partial
    c:close()
    return table.concat(r, '|')
  )", peer.port())),
            "line1|xab|cdef|rest-tail|nil/closed/");
}

TEST(TcpSocket, SendReportsLastIndex) {
  std::atomic<std::size_t> received{0};
  // The handler answers with the number of bytes it read, which checks that the ranges given to
  // send really arrived. The newline after the number is needed because the client reads the
  // answer as a line.
  TcpPeer peer([&](int fd, const std::atomic<bool>&) {
    std::string data = read_until(fd, "END");
    received = data.size();
    write_all(fd, std::to_string(data.size()) + "\n");
  });
  LuaFixture lua;
  // send returns the index of the last byte sent, not a count: bytes 3 to 5 give 5, and start -2
  // in abc sends bc and gives 3. An empty string gives 0. The peer counts 1000000 + 3 + 2 + 0 + 3
  // = 1000008 bytes.
  EXPECT_EQ(lua.eval(with_port(R"(
    local c = require('socket').connect('127.0.0.1', PORT)
    c:settimeout(5)
    local big = string.rep('x', 1000000)
    local a = c:send(big)
    local b = c:send('0123456789', 3, 5)
    local d = c:send('abc', -2)
    local e = c:send('', 1)
    local f = c:send('END')
    return table.concat({a, b, d, e, f, c:receive()}, ',')
  )", peer.port())),
            "1000000,5,3,0,3,1000008");
}

TEST(TcpSocket, TimeoutsReturnPartialData) {
  // The peer must stay connected after abc; if it closed, the client would report closed where
  // timeout is expected.
  TcpPeer peer = scripted_peer({"abc"}, /*then_wait=*/true);
  LuaFixture lua;
  // No newline follows abc, so the first receive times out and hands it over as the partial
  // result. That also consumes it: the second call returns just its prefix p, not pabc. The lower
  // bound of 0.15 s leaves some slack below the 0.2 s limit, and the upper bound shows that the
  // wait did end.
  EXPECT_EQ(lua.eval(with_port(R"(
    local socket = require('socket')
    local c = socket.connect('127.0.0.1', PORT)
    c:settimeout(0.2)
    local t = socket.gettime()
    local data, err, partial = c:receive()
    local waited = socket.gettime() - t
    c:settimeout(nil)
    c:settimeout(0.1, 't')
    local _, err2, partial2 = c:receive(10, 'p')
    c:close()
    return tostring(data) .. ' ' .. err .. ' ' .. partial .. ' ' .. err2 .. ' ' .. partial2 .. ' ' ..
           tostring(waited >= 0.15 and waited < 3)
  )", peer.port())),
            "nil timeout abc timeout p true");
}

TEST(TcpSocket, ZeroTimeoutDoesNotWait) {
  // The peer sends nothing and keeps the connection open, so neither data nor a close can end the
  // receive.
  TcpPeer peer = scripted_peer({}, /*then_wait=*/true);
  LuaFixture lua;
  // A timeout of 0 means that receive returns at once when nothing is there; it does not mean
  // waiting without limit, which is what nil stands for.
  EXPECT_EQ(lua.eval(with_port(R"(
    local socket = require('socket')
    local c = socket.connect('127.0.0.1', PORT)
    c:settimeout(0)
    local t = socket.gettime()
    local _, err = c:receive(1)
    c:close()
    return err .. ' ' .. tostring(socket.gettime() - t < 0.5)
  )", peer.port())),
            "timeout true");
}

TEST(TcpSocket, ClosedSocketsReportClosed) {
  TcpPeer peer = scripted_peer({}, /*then_wait=*/true);
  LuaFixture lua;
  // Closing twice gives 1 both times, and getfd then gives -1. The other methods return nil and
  // closed instead of raising, and failure joins those two values into one word for the
  // comparison.
  EXPECT_EQ(lua.eval(with_port(R"(
    local c = require('socket').connect('127.0.0.1', PORT)
    local r = {c:close(), c:close(), c:getfd()}
    local function failure(...) local a, b = ... return tostring(a) .. ':' .. b end
    r[#r + 1] = failure(c:receive())
    r[#r + 1] = failure(c:send('x'))
    r[#r + 1] = failure(c:getsockname())
    r[#r + 1] = failure(c:setoption('tcp-nodelay', true))
    r[#r + 1] = failure(c:shutdown())
    return table.concat(r, ' ')
  )", peer.port())),
            "1 1 -1 nil:closed nil:closed nil:closed nil:closed nil:closed");
}

TEST(TcpSocket, PeerResetAndShutdown) {
  // Without then_wait the peer hangs up shortly after its line, so the second receive reports
  // closed.
  TcpPeer peer = scripted_peer({"bye\n"});
  LuaFixture lua;
  // shutdown('send') ends the client's writing side but leaves reading open, so bye still arrives.
  // A later write fails with a broken pipe, which on a POSIX system also raises SIGPIPE unless
  // that is suppressed; the script must see closed instead. The loop stops at the first failed
  // send. In the last message the argument is #2 because self counts as #1.
  EXPECT_EQ(lua.eval(with_port(R"(
    local socket = require('socket')
    local c = socket.connect('127.0.0.1', PORT)
    c:settimeout(5)
    local s = c:shutdown('send')              -- the peer still reads nothing: fine
    local line = c:receive()
    local _, err = c:receive()
    -- Writing to a peer that went away must not kill the process (SIGPIPE).
    local sent, send_err
    for i = 1, 50 do
      sent, send_err = c:send(string.rep('z', 65536))
      if not sent then break end
    end
    local ok, bad = pcall(c.shutdown, c, 'sideways')
    c:close()
    return line .. ' ' .. err .. ' ' .. tostring(send_err) .. ' ' .. tostring(s) .. ' ' .. tostring(bad)
  )", peer.port())),
            "bye closed closed 1 bad argument #2 to `shutdown`: invalid shutdown method");
}

TEST(TcpSocket, RefusedAndUnresolvableConnections) {
  int port = closed_port();
  LuaFixture lua;
  // The same refusal takes two forms: socket.connect raises the error, while the connect method of
  // a master returns nil and the text. The master keeps its kind after the failure and does not
  // become a client. A bad host name and an unknown service name give different resolver texts, so
  // the port argument may be a string but must name a port or service.
  EXPECT_EQ(lua.eval(with_port(R"(
    local socket = require('socket')
    local ok, err = pcall(socket.connect, '127.0.0.1', PORT)
    local m = socket.tcp()
    local r, merr = m:connect('127.0.0.1', PORT)
    local name = getmetatable(m).__name
    m:close()
    local ok2, err2 = pcall(socket.connect, 'bad..name', 80)
    local ok3, err3 = pcall(socket.connect, '127.0.0.1', 'http-ish')
    return tostring(err) .. ' | ' .. tostring(r) .. ' ' .. merr .. ' ' .. name .. ' | ' .. tostring(err2) ..
           ' | ' .. tostring(err3)
  )", port)),
            "Connection refused | nil Connection refused tcp{master} | Name or service not known | "
            "Servname not supported for ai_socktype");
}

TEST(TcpSocket, MasterBindListenAndKinds) {
  LuaFixture lua;
  // socket.tcp() opens no descriptor, so getfd gives -1 and setoption fails until bind has made
  // one, whereas socket.tcp4() has one from the start. listen turns the same object from
  // tcp{master} into tcp{server} and may be called again. Receiving on a listening socket returns
  // the system's error text, and the host '*' binds to the wildcard address.
  EXPECT_EQ(lua.eval(R"(
    local socket = require('socket')
    local m = socket.tcp()
    local r = {m:getfd()}
    local _, err = m:setoption('reuseaddr', true)   -- no descriptor before bind/connect
    r[#r + 1] = err
    r[#r + 1] = m:bind('127.0.0.1', 0)
    r[#r + 1] = m:setoption('reuseaddr', true)
    local host, port, family = m:getsockname()
    r[#r + 1] = host .. ' ' .. family .. ' ' .. tostring(port > 0)
    r[#r + 1] = m:listen()
    r[#r + 1] = getmetatable(m).__name
    r[#r + 1] = m:listen(5)
    local _, rerr = m:receive()
    r[#r + 1] = rerr
    m:close()
    local s = socket.bind('*', 0, 8)
    local shost = s:getsockname()
    r[#r + 1] = getmetatable(s).__name .. ' ' .. shost
    s:close()
    local t4 = socket.tcp4()
    r[#r + 1] = tostring(t4:getfd() >= 0)
    t4:close()
    return table.concat(r, ' | ')
  )"),
            "-1 | Bad file descriptor | 1 | 1 | 127.0.0.1 inet true | 1 | tcp{server} | 1 | "
            "Transport endpoint is not connected | tcp{server} 0.0.0.0 | true");
}

TEST(TcpSocket, BindFailuresRaise) {
  LuaFixture lua;
  // The first socket must stay open during both attempts, since it is what keeps the port taken.
  // As with connect, the module function raises and the method returns nil and the text. The last
  // address comes from a range reserved for documentation, so a machine is not expected to own it.
  EXPECT_EQ(lua.eval(R"(
    local socket = require('socket')
    local s = socket.bind('127.0.0.1', 0)
    local _, port = s:getsockname()
    local ok, err = pcall(socket.bind, '127.0.0.1', port)
    local m = socket.tcp4()
    local r, merr = m:bind('127.0.0.1', port)
    m:close()
    s:close()
    local ok2, err2 = pcall(socket.bind, '203.0.113.9', 0)
    return tostring(err) .. ' | ' .. tostring(r) .. ' ' .. merr .. ' | ' .. tostring(err2)
  )"),
            "Address already in use | nil Address already in use | Cannot assign requested address");
}

// One call that goes wrong, with the text it must give. The code finds the module in the global
// socket, which the test sets before the first row.
struct MisuseCase {
  const char* code;
  const char* expected;
};

TEST(TcpSocket, MisuseRaisesArgumentErrors) {
  // Arguments are numbered as the function receives them: in a method self is #1, so a bad receive
  // pattern is #2, while in socket.connect the host is #1. Option names and patterns are checked
  // before the descriptor, since socket.tcp() has none and still gives the argument error. The
  // rows about option values use tcp4(), which has one. The complete linger table is there to show
  // that the valid form returns 1.
  const MisuseCase cases[] = {
      {"return select(2, pcall(socket.connect, {}, 1))",
       "bad argument #1 to `connect`: error converting Lua table to String (expected string or "
       "number)"},
      {"return select(2, pcall(socket.connect, '127.0.0.1'))",
       "bad argument #2 to `connect`: error converting Lua nil to String (expected string or "
       "number)"},
      {"return select(2, pcall(socket.connect, '127.0.0.1', 1, nil, nil, 'ipx'))",
       "bad argument #5 to `connect`: invalid family"},
      {"local m = socket.tcp() return select(2, pcall(m.receive, nil))",
       "bad argument `self` to `receive`: expected a socket object (tcp{master} or tcp{client} or "
       "tcp{server})"},
      {"local m = socket.tcp() return select(2, pcall(m.bind, socket.udp(), '*', 0))",
       "bad argument `self` to `bind`: expected a socket object (tcp{master})"},
      {"local m = socket.tcp() return select(2, pcall(m.receive, m, '*x'))",
       "bad argument #2 to `receive`: invalid receive pattern"},
      {"local m = socket.tcp() return select(2, pcall(m.receive, m, -1))",
       "bad argument #2 to `receive`: invalid receive pattern"},
      {"local m = socket.tcp() return select(2, pcall(m.receive, m, {}))",
       "bad argument #2 to `receive`: error converting Lua table to String (expected string or "
       "number)"},
      {"local m = socket.tcp() return select(2, pcall(m.send, m))",
       "bad argument #2 to `send`: error converting Lua nil to String (expected string or number)"},
      {"local m = socket.tcp() return select(2, pcall(m.setoption, m, 'nope', true))",
       "bad argument #2 to `setoption`: unsupported option `nope'"},
      {"local m = socket.tcp() return select(2, pcall(m.setoption, m, 'broadcast', true))",
       "bad argument #2 to `setoption`: unsupported option `broadcast'"},
      {"local m = socket.tcp4() return select(2, pcall(m.setoption, m, 'keepalive', 1))",
       "bad argument #3 to `setoption`: boolean expected"},
      {"local m = socket.tcp4() return select(2, pcall(m.setoption, m, 'linger', {on = true}))",
       "bad argument #3 to `setoption`: number 'timeout' field expected"},
      {"local m = socket.tcp4() return m:setoption('linger', {on = true, timeout = 0})", "1"},
      {"local u = socket.udp() return select(2, pcall(u.settimeout, u, 1, 'x'))",
       "bad argument #3 to `settimeout`: invalid timeout mode"},
      {"local u = socket.udp() return select(2, pcall(u.settimeout, u, {}))",
       "bad argument #2 to `settimeout`: error converting Lua table to number (expected number)"},
      {"local u = socket.udp() return select(2, pcall(u.receive, u, -1))",
       "bad argument #2 to `receive`: invalid datagram size"},
      {"local u = socket.udp() return select(2, pcall(u.sendto, u, 'x', '127.0.0.1'))",
       "bad argument #4 to `sendto`: error converting Lua nil to String (expected string or "
       "number)"},
      // __gc is reachable through the metatable: it must ignore foreign values.
      {"local gc = getmetatable(socket.tcp()).__gc gc(io.stdout) gc({}) gc(1) gc() "
       "return io.type(io.stdout)",
       "file"},
      {"return select(2, pcall(socket.tcp().settimeout, socket.tcp(), 1))",
       "attempt to call a nil value"},  // masters have no settimeout
  };
  LuaFixture lua;
  // The module is kept in a global because each row is a chunk of its own and would not see a
  // local. All rows share this one state, so their order must not matter.
  lua.eval("socket = require('socket')");
  for (const MisuseCase& c : cases) {
    std::string got = lua.eval(c.code);
    // This text comes from Lua itself and not from the socket module, so it is searched for inside
    // the result instead of being compared whole.
    if (std::string(c.expected) == "attempt to call a nil value") {
      EXPECT_NE(got.find(c.expected), std::string::npos) << c.code << " -> " << got;
    } else {
      // The whole text is compared, which fixes the argument number, the function name and the
      // wording that scripts see.
      EXPECT_EQ(got, c.expected) << c.code;
    }
  }
}

TEST(UdpSocket, SendAndReceive) {
  // The peer sends each datagram back with echo: in front, so an answer is five bytes longer than
  // what was sent: 20000 bytes come back as 20005, and an empty datagram comes back as the bare
  // prefix.
  UdpEchoPeer peer;
  LuaFixture lua;
  // receive(4) takes echo from the answer to truncate me, and the rest of that datagram is
  // dropped. The later receive shows this: it times out instead of returning the remainder.
  // setpeername('*') removes the peer set earlier. After close, receive gives closed and getfd
  // gives -1.
  EXPECT_EQ(lua.eval(with_port(R"(
    local socket = require('socket')
    local u = socket.udp()
    u:settimeout(5)
    local r = {u:sendto('ping', '127.0.0.1', PORT)}
    local data, host, port = u:receivefrom()
    r[#r + 1] = data .. ' ' .. host .. ' ' .. tostring(port == PORT)
    r[#r + 1] = u:setpeername('127.0.0.1', PORT)
    u:sendto('', '127.0.0.1', PORT)            -- empty datagrams are datagrams
    r[#r + 1] = u:receive()
    u:sendto(string.rep('b', 20000), '127.0.0.1', PORT)
    r[#r + 1] = #u:receive(30000)
    u:sendto('truncate me', '127.0.0.1', PORT)
    r[#r + 1] = u:receive(4)
    r[#r + 1] = u:setpeername('*')
    u:settimeout(0.1)
    local _, err = u:receive()
    r[#r + 1] = err
    u:close()
    local _, cerr = u:receive()
    r[#r + 1] = cerr .. ' ' .. u:getfd()
    local v = socket.udp4()
    r[#r + 1] = v:setsockname('127.0.0.1', 0)
    r[#r + 1] = v:setoption('broadcast', true)
    v:close()
    return table.concat(r, ' | ')
  )", peer.port())),
            "4 | echo:ping 127.0.0.1 true | 1 | echo: | 20005 | echo | 1 | timeout | closed -1 | 1 | 1");
}

TEST(UdpSocket, Failures) {
  LuaFixture lua;
  // The three failures come back as nil and a text, not as raised errors. A socket without a
  // descriptor yet reports Bad file descriptor, which differs from the closed reported after
  // close().
  EXPECT_EQ(lua.eval(R"(
    local socket = require('socket')
    local u = socket.udp()
    local r = {}
    local _, err = u:receive()            -- no descriptor yet
    r[#r + 1] = err
    local _, err2 = u:sendto('x', 'bad..name', 9)
    r[#r + 1] = err2
    local _, err3 = u:setsockname('203.0.113.9', 0)
    r[#r + 1] = err3
    u:close()
    return table.concat(r, ' | ')
  )"),
            "Bad file descriptor | Name or service not known | Cannot assign requested address");
}

TEST(SocketLua, SourcesAndSinksWithLtn12) {
  // Reading up to the newline lets the peer answer while the client keeps its connection open.
  // Returning after the write closes the peer's side, which is what ends the until-closed source.
  TcpPeer peer([](int fd, const std::atomic<bool>&) {
    std::string got = read_until(fd, "\n");
    write_all(fd, "you said " + got);
  });
  LuaFixture lua;
  // The keep-open sink leaves the socket usable once its source runs dry, so the answer can be
  // read from it. The until-closed source closes the socket at the end, hence the -1. The
  // parentheses around ltn12.sink.table(t) cut its results to one; its second result, the table,
  // would otherwise be passed to pump.all as the step function.
  EXPECT_EQ(lua.eval(with_port(R"(
    local socket = require('socket')
    local ltn12 = require('ltn12')
    local c = socket.connect4('127.0.0.1', PORT)
    c:settimeout(5)
    ltn12.pump.all(ltn12.source.string('hello\n'), socket.sink('keep-open', c))
    local t = {}
    ltn12.pump.all(socket.source('until-closed', c), (ltn12.sink.table(t)))
    return table.concat(t) .. '|' .. c:getfd()
  )", peer.port())),
            "you said hello\n|-1");
}

TEST(SocketLifetime, OpenSocketsAreClosedWithTheState) {
  // Counted before the peer and the fixture exist. The inner block destroys both, the Lua state
  // first, before the count is taken again.
  int before = open_descriptor_count();
  {
    TcpPeer peer([](int, const std::atomic<bool>&) {});  // accepts and hangs up at once
    LuaFixture lua;
    // keep is a global so that the collector cannot take the sockets: 20 rounds of three make the
    // 60 returned. The masters in m are not kept and may be collected at any time.
    std::string result = lua.eval(with_port(R"(
      local socket = require('socket')
      keep = {}
      for i = 1, 20 do
        keep[#keep + 1] = socket.connect('127.0.0.1', PORT)
        keep[#keep + 1] = socket.udp4()
        keep[#keep + 1] = socket.bind('127.0.0.1', 0)
        local m = socket.tcp() m:bind('127.0.0.1', 0)   -- garbage, never closed
      end
      return #keep
    )", peer.port()));
    EXPECT_EQ(result, "60");
    // 60 kept sockets and the listener make 61. This is a lower bound because some of the
    // uncollected masters may still be open as well.
    EXPECT_GE(open_descriptor_count(), before + 61);  // the peer's listening socket too
    // Failures must not leave descriptors behind either.
    lua.eval("for i = 1, 20 do pcall(require('socket').connect, '127.0.0.1', 1) end");
    // A failing bind has to give back the descriptor it opened before raising; one left behind
    // would show in the final count, unless the state itself released it.
    lua.eval("for i = 1, 20 do pcall(require('socket').bind, '203.0.113.9', 0) end");
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

// The state closes what the script opened even when the objects' finalizers
// were taken away (removed, or replaced by a script function).
TEST(SocketLifetime, DescriptorsCloseWithTheStateWithoutFinalizers) {
  int before = open_descriptor_count();
  {
    TcpPeer peer([](int, const std::atomic<bool>&) {});
    LuaFixture lua;
    // Sockets of a kind share one metatable, so changing it through a sample also affects those
    // made later. Odd samples, the master and the server, get an empty function; even ones, the
    // client and the UDP socket, lose __gc. Two full collections follow because an object with a
    // finalizer is freed in the cycle after the one that runs it.
    EXPECT_EQ(lua.eval(with_port(R"(
      local socket = require('socket')
      local samples = {socket.tcp4(), socket.connect('127.0.0.1', PORT), socket.bind('127.0.0.1', 0),
                       socket.udp4()}
      for i, s in ipairs(samples) do
        local mt = getmetatable(s)
        if i % 2 == 0 then mt.__gc = nil else mt.__gc = function() end end
      end
      samples = nil
      local opened = 0
      for i = 1, 10 do
        local m = socket.tcp() m:bind('127.0.0.1', 0)
        local c = socket.connect('127.0.0.1', PORT)
        local l = socket.bind('127.0.0.1', 0)
        local u = socket.udp() u:setsockname('127.0.0.1', 0)
        opened = opened + 4
      end
      collectgarbage() collectgarbage()
      return opened
    )", peer.port())),
              "40");
    // The loop's 40 sockets and the 4 samples are still open although their objects may have been
    // collected: without a working finalizer, it falls to the state to close them.
    EXPECT_GE(open_descriptor_count(), before + 44);  // the samples and the peer's listener too
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

// Every metamethod and method is reachable from Lua: called by hand with
// any self, twice, or after __gc, none may crash, and a collected object
// must never close a descriptor number that another socket has since got.
TEST(SocketLifetime, MetamethodsCalledByHandStaySafe) {
  int before = open_descriptor_count();
  {
    LuaFixture lua;
    // After gc(victim) its descriptor number is free and heir may receive the same one, so the
    // third gc and the close must not touch it. The working bind and getsockname of heir at the
    // end show that. selves starts with nil, so the loop counts to 12; ipairs would stop at once.
    // Results of the pcall are ignored, since raising an error is allowed and crashing is not.
    EXPECT_EQ(lua.eval(R"(
      local socket = require('socket')
      local master = socket.tcp4()
      local server = socket.bind('127.0.0.1', 0)
      local udp = socket.udp4()
      local victim = socket.tcp4()
      local gc = getmetatable(victim).__gc
      gc(victim)
      gc(victim)
      -- The victim's descriptor number is free again; a new socket may get it.
      local heir = socket.tcp4()
      gc(victim)
      victim:close()
      local calls = 0
      local selves = {nil, false, 1, 'x', {}, io.stdout, print, coroutine.create(print), master,
                      server, udp, victim}
      for _, s in ipairs({master, server, udp, victim}) do
        local mt = getmetatable(s)
        local fns = {}
        for _, v in pairs(mt) do if type(v) == 'function' then fns[#fns + 1] = v end end
        for _, v in pairs(mt.__index) do fns[#fns + 1] = v end
        for _, f in ipairs(fns) do
          for i = 1, 12 do
            -- Short waits only: some selves are real sockets.
            pcall(f, selves[i], 0, '*', 0)
            calls = calls + 1
          end
        end
      end
      local _, victim_err = victim:receive()
      local bound = heir:bind('127.0.0.1', 0)
      local host = heir:getsockname()
      return table.concat({tostring(calls > 100), victim:getfd(), victim_err, tostring(bound), host}, ' ')
    )"),
              "true -1 closed 1 127.0.0.1");
  }
  // The calls by hand may close the sockets early and open others, yet the total must come out
  // even once the state is gone.
  EXPECT_EQ(open_descriptor_count(), before);
}

// setoption reads its table values with metamethods; a script that recurses
// through them must get a stack overflow error, not overflow the native
// stack.
TEST(SocketLifetime, RecursionThroughOptionMetamethodsRaises) {
  LuaFixture lua;
  // The table has no fields of its own, so reading one calls __index, which calls setoption with
  // the same table and reads again. Each round nests another native call. tcp4() is used because
  // the option values are read on a socket that already has a descriptor.
  std::string got = lua.eval(R"(
    local m = require('socket').tcp4()
    local value = setmetatable({}, {__index = function(t) return m:setoption('linger', t) end})
    local ok, err = pcall(m.setoption, m, 'linger', value)
    m:close()
    return tostring(ok) .. ' ' .. tostring(err)
  )");
  // Two fragments are looked for, as the error may carry more text around them: false shows that
  // pcall caught it, and the second check shows which error it was.
  EXPECT_NE(got.find("false"), std::string::npos) << got;
  EXPECT_NE(got.find("stack overflow"), std::string::npos) << got;
}

// A socket object is a large userdata: when the state has no room left for
// one, creating a socket must fail without leaving a descriptor open.
TEST(SocketLifetime, SocketsThatDoNotFitInMemoryLeaveNoDescriptor) {
  int before = open_descriptor_count();
  {
    // 4 shifted left by 20 bits is 4194304 bytes, or 4 MiB. Preparation has to fit in that, which
    // the next line checks, so that later failures come from the sockets and not from a half-built
    // state.
    LuaFixture lua(std::size_t{4} << 20);
    ASSERT_TRUE(lua.entry_points_ok());
    // The functions are put in locals first, so the loop needs no table lookups once memory is
    // full. fill loops without end and stops by a failed allocation, which pcall catches; the
    // global hog keeps what was allocated alive. Stopping the collector keeps it from making room
    // during the loop. Ten rounds with two failed creations each give 20.
    EXPECT_EQ(lua.eval(R"(
      -- This LuaJIT can crash when memory runs out inside compiled code;
      -- what is tested here is the socket functions, so interpret only.
      jit.off()
      local socket = require('socket')
      local tcp4, udp4, pcall = socket.tcp4, socket.udp4, pcall
      local function fill(size) while true do hog = {hog, string.rep('x', size)} end end
      -- Fill the state with ever smaller pieces until not even small ones
      -- fit; from here on nothing may allocate outside pcall.
      pcall(fill, 65536)
      pcall(fill, 4096)
      pcall(fill, 256)
      collectgarbage('stop')
      local failures = 0
      for i = 1, 10 do
        if not pcall(tcp4) then failures = failures + 1 end
        if not pcall(udp4) then failures = failures + 1 end
      end
      hog = nil  -- room for the result
      collectgarbage('restart')
      collectgarbage()
      return failures
    )"),
              "20");
  }
  // Equal counts show that a creation that failed for lack of memory has not left its descriptor
  // open beyond the life of the state.
  EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
}  // namespace brivel::lua_modules::testing
