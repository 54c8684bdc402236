-- hello: the smallest useful lambda.
--
-- A script evaluates to a module table; the service calls its `handler`
-- with the event (built from the request's JSON) and a context object.
-- The table the handler returns is the answer, written back as JSON.
--
--   brivel-invoke hello --json '{"name":"Ada"}'
--   {"message":"Hello, Ada!"}
return {
  handler = function(event, context)
    local name = event.name or "world"
    return { message = "Hello, " .. name .. "!" }
  end,
}
