# Script mode: cmake -DMODULE=<name> -DSOURCE=<file> -DOUTPUT=<file> -P AdaptLuaSource.cmake
#
# Prepares one LuaSocket Lua file for embedding: records where it came from
# in a leading comment line and applies the small adaptations our module set
# needs. Every adaptation first checks that the upstream text still has the
# lines it works on (exactly once); any surprise stops the build, so a new
# lua-socket release is looked at by a person before it ships.

file(READ "${SOURCE}" text)

function(fail why)
  message(FATAL_ERROR "${SOURCE} (module ${MODULE}): ${why}; the adaptation needs review")
endfunction()

# Number of occurrences of `needle` in `text`, into `out`.
function(count_occurrences out text needle)
  string(LENGTH "${text}" before)
  string(REPLACE "${needle}" "" rest "${text}")
  string(LENGTH "${rest}" after)
  string(LENGTH "${needle}" width)
  math(EXPR n "(${before} - ${after}) / ${width}")
  set(${out} ${n} PARENT_SCOPE)
endfunction()

# Fails unless the whole line `line` occurs exactly once.
function(expect_line_once text line)
  count_occurrences(n "\n${text}" "\n${line}\n")
  if(NOT n EQUAL 1)
    fail("expected the line '${line}' exactly once, found it ${n} times")
  endif()
endfunction()

function(expect_absent text needle)
  count_occurrences(n "${text}" "${needle}")
  if(NOT n EQUAL 0)
    fail("did not expect '${needle}' (found ${n} times)")
  endif()
endfunction()

if(NOT text MATCHES "\nreturn _M\n*$")
  fail("the module no longer ends with 'return _M'")
endif()

set(origin "LuaSocket 3.1.0, ${SOURCE} of Debian's lua-socket package")

if(MODULE STREQUAL "ltn12")
  expect_line_once("${text}" "_M._VERSION = \"LTN12 1.0.3\"")
  set(header "-- ltn12: ${origin}, unchanged")

elseif(MODULE STREQUAL "socket.url")
  # Upstream hangs its table on the `socket` module. Here socket.core requires
  # socket.url while socket.core itself is being built, before `socket`
  # exists, so the module keeps its table locally instead.
  expect_line_once("${text}" "_M._VERSION = \"URL 1.0.3\"")
  expect_line_once("${text}" "local socket = require(\"socket\")")
  expect_line_once("${text}" "socket.url = {}")
  expect_line_once("${text}" "local _M = socket.url")
  string(REPLACE "\nlocal socket = require(\"socket\")\n" "\n-- local socket = require(\"socket\")\n" text "${text}")
  string(REPLACE "\nsocket.url = {}\n" "\n-- socket.url = {}\n" text "${text}")
  string(REPLACE "\nlocal _M = socket.url\n" "\nlocal _M = {}\n" text "${text}")
  # Nothing else may still lean on `socket`.
  string(REPLACE "-- local socket = require(\"socket\")" "" rest "${text}")
  string(REPLACE "-- socket.url = {}" "" rest "${rest}")
  expect_absent("${rest}" "socket")
  set(header "-- socket.url: ${origin}, adapted to keep its module table locally")

elseif(MODULE STREQUAL "socket")
  # socket.core has no newtry/protect of its own: they come from
  # socket.except. socket.core's bind is the one lambdas get, so the Lua
  # redefinition is commented out.
  expect_line_once("${text}" "local socket = require(\"socket.core\")")
  expect_line_once("${text}" "local _M = socket")
  expect_line_once("${text}" "_M.try = _M.newtry()")
  expect_line_once("${text}" "function _M.bind(host, port, backlog)")
  count_occurrences(n "${text}" "newtry")
  if(NOT n EQUAL 1)
    fail("expected 'newtry' only in '_M.try = _M.newtry()'")
  endif()
  expect_absent("${text}" "protect")

  string(REPLACE "\nlocal socket = require(\"socket.core\")\n"
                 "\nlocal socket = require(\"socket.core\")\nlocal except = require(\"socket.except\")\n"
                 text "${text}")
  string(REPLACE "\n_M.try = _M.newtry()\n"
                 "\n_M.newtry = except.newtry\n_M.try = _M.newtry()\n_M.protect = except.protect\n"
                 text "${text}")

  # The bind definition runs from its header to the first unindented `end`.
  string(FIND "${text}" "\nfunction _M.bind(host, port, backlog)\n" start)
  math(EXPR start "${start} + 1")
  string(SUBSTRING "${text}" ${start} -1 tail)
  string(FIND "${tail}" "\nend\n" length)
  if(length EQUAL -1)
    fail("the definition of bind has no closing 'end' line")
  endif()
  math(EXPR length "${length} + 4")
  string(SUBSTRING "${tail}" 0 ${length} bind_block)
  count_occurrences(n "${bind_block}" "function _M.")
  if(NOT n EQUAL 1)
    fail("the definition of bind runs into another definition")
  endif()
  string(REPLACE "\n" "\n-- " commented "-- ${bind_block}")
  string(REPLACE "${bind_block}" "${commented}" text "${text}")
  set(header "-- socket: ${origin}, adapted: newtry/protect from socket.except, bind from socket.core")

else()
  fail("no adaptation is known for this module")
endif()

if(NOT text MATCHES "\n$")
  string(APPEND text "\n")
endif()
file(WRITE "${OUTPUT}" "${header}\n${text}")
