# Runs AdaptLuaSource.cmake on the real lua-socket files (must succeed) and
# on altered copies (each must fail).
file(MAKE_DIRECTORY ${WORK_DIR})

function(run_adapt module source expect_success label)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DMODULE=${module} -DSOURCE=${source} -DOUTPUT=${WORK_DIR}/out.lua
            -P ${ADAPT_SCRIPT}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(expect_success AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${label}: adaptation failed unexpectedly: ${err}")
  elseif(NOT expect_success AND rc EQUAL 0)
    message(FATAL_ERROR "${label}: adaptation accepted an altered upstream file")
  endif()
endfunction()

# altered(<name> <source> <search> <replacement>) writes a changed copy.
function(altered name source search replacement)
  file(READ ${source} text)
  string(FIND "${text}" "${search}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "test setup: '${search}' not found in ${source}")
  endif()
  string(REPLACE "${search}" "${replacement}" text "${text}")
  file(WRITE ${WORK_DIR}/${name} "${text}")
endfunction()

run_adapt(ltn12 ${LUA_DIR}/ltn12.lua TRUE "ltn12 as installed")
run_adapt(socket.url ${LUA_DIR}/socket/url.lua TRUE "url as installed")
run_adapt(socket ${LUA_DIR}/socket.lua TRUE "socket as installed")

altered(ltn12_version.lua ${LUA_DIR}/ltn12.lua "LTN12 1.0.3" "LTN12 1.0.4")
run_adapt(ltn12 ${WORK_DIR}/ltn12_version.lua FALSE "ltn12 with another version")

altered(url_uses_socket.lua ${LUA_DIR}/socket/url.lua "return _M" "_M.x = socket.y\nreturn _M")
run_adapt(socket.url ${WORK_DIR}/url_uses_socket.lua FALSE "url using socket elsewhere")

altered(url_no_require.lua ${LUA_DIR}/socket/url.lua "local socket = require(\"socket\")" "local socket = {}")
run_adapt(socket.url ${WORK_DIR}/url_no_require.lua FALSE "url without its require line")

altered(socket_no_try.lua ${LUA_DIR}/socket.lua "_M.try = _M.newtry()" "_M.try = nil")
run_adapt(socket ${WORK_DIR}/socket_no_try.lua FALSE "socket without try")

altered(socket_bind_renamed.lua ${LUA_DIR}/socket.lua "function _M.bind(host, port, backlog)" "function _M.bind(host, port)")
run_adapt(socket ${WORK_DIR}/socket_bind_renamed.lua FALSE "socket with another bind signature")

altered(socket_protect.lua ${LUA_DIR}/socket.lua "return _M" "_M.protect = base.pcall\nreturn _M")
run_adapt(socket ${WORK_DIR}/socket_protect.lua FALSE "socket defining protect")

altered(socket_tail.lua ${LUA_DIR}/socket.lua "return _M" "return _M, 1")
run_adapt(socket ${WORK_DIR}/socket_tail.lua FALSE "socket returning something else")
