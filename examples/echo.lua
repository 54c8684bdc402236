-- echo: returns the event it was given, and shows how raw bytes travel.
--
-- Raw request data (brivel-invoke --data) reaches the handler as Base64
-- text in event.data: the standard alphabet without "=" padding. On the way
-- out it is the other way round: a string in the returned table's `data`
-- field is sent as raw bytes (event_data), not as JSON. Echoing the event
-- therefore answers with the Base64 text of the input as event_data.
--
--   brivel-invoke echo --json '{"n":1}' --data hi --out-data answer.bin
--   {"n":1}                      (answer.bin holds the three bytes aGk)
return {
  handler = function(event, context)
    return event
  end,
}
