-- socket.except: written for this server (newtry, protect), after the exception module of the LuaSocket family
--
-- newtry(finalizer) returns a `try` function: given a true first value it
-- returns all its arguments; given nil or false it runs the finalizer and
-- raises the second argument wrapped in a marked table. protect(f) returns
-- a function that calls f and turns such a wrapped error back into the
-- usual nil, message results; any other error passes through unchanged.
local setmetatable, getmetatable, error, pcall, select =
      setmetatable, getmetatable, error, pcall, select

local _M = {}

local wrapped = { __tostring = function(e) return tostring(e[1]) end }

local function do_nothing() end

function _M.newtry(finalizer)
    finalizer = finalizer or do_nothing
    return function(...)
        if (...) then return ... end
        finalizer()
        error(setmetatable({ (select(2, ...)) }, wrapped), 0)
    end
end

local function finish(ok, ...)
    if ok then return ... end
    local e = (...)
    if getmetatable(e) == wrapped then return nil, e[1] end
    error(e, 0)
end

function _M.protect(f)
    return function(...)
        return finish(pcall(f, ...))
    end
end

return _M
