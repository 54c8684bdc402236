-- pretty_print: looks at values while developing a lambda.
--
-- print(...) writes to the service's log (standard error of
-- brivel_lambda_server_new), never to the answer. The inspect library,
-- loaded with require("inspect"), turns any Lua value into readable text.
--
--   brivel-invoke pretty_print --json '{"user":{"id":7,"tags":["a","b"]}}'
--   {"keys":1,"shape":"{ user = { id = 7, tags = { \"a\", \"b\" } } }"}
-- and in the service log:
--   [… INFO  brivel_lambda_server_new::preload] handler got { user = { … } }
local inspect = require("inspect")

return {
  handler = function(event, context)
    print("handler got", inspect(event, { newline = " ", indent = "" }))
    local keys = 0
    for _ in pairs(event) do keys = keys + 1 end
    return {
      keys = keys,
      shape = inspect(event, { newline = " ", indent = "" }),
    }
  end,
}
