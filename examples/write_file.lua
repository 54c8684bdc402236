-- write_file: stores a generated file through the context.
--
-- context:generateFileFromContents(filename, contents) writes the file into
-- the store and returns a FileInfo with the fields id, filename and size.
-- If the store already holds a file with the same name and contents, that
-- file's record is returned and nothing is written again.
--
--   brivel-invoke write_file --json '{"filename":"shopping.txt","items":["tea","milk"]}'
--   {"filename":"shopping.txt","id":"…","size":15}
--
-- The stored bytes can be read back with `brivel-store-dev cat-file`.
return {
  handler = function(event, context)
    local lines = {}
    for i, item in ipairs(event.items or {}) do
      lines[#lines + 1] = i .. ". " .. tostring(item)
    end
    local file = context:generateFileFromContents(event.filename or "list.txt",
                                                  table.concat(lines, "\n") .. "\n")
    return { id = file.id, filename = file.filename, size = file.size }
  end,
}
