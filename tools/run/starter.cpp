/*
 * Creates a new lambda from two built-in templates by putting the given name in place of their
 * marker. Both target paths are checked before the first write, so an existing file stops the
 * whole step. The folder is not made here; if it is missing, opening the file fails and the error
 * comes back as a status.
 */
#include "run/starter.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <utility>

namespace brivel::run {

namespace {

// A starter lambda and its case file, which pass at once.
constexpr const char* kStarterScript = R"(-- %NAME%: answers a greeting for the event's name.
return {
  handler = function(event, context)
    local name = event.name or "world"
    if type(name) ~= "string" then
      error("name must be a string")
    end
    return { message = "Hello, " .. name .. "!" }
  end,
}
)";

// These expectations repeat the script's greeting, its default name and its error text, so a
// change to either template must be carried over to the other.
constexpr const char* kStarterCases = R"({
  "script": "%NAME%.lua",
  "cases": [
    {"name": "greets by name", "event": {"name": "Ada"},
     "expect": {"json": {"message": "Hello, Ada!"}}},
    {"name": "greets the world without a name", "event": {},
     "expect": {"json": {"message": "Hello, world!"}}},
    {"name": "refuses a name that is not text", "event": {"name": 7},
     "expect": {"error": {"code": "INTERNAL", "message_includes": "name must be a string"}}}
  ]
}
)";

// Searches from the start after each replacement, so `name` must not contain the marker itself or
// the loop would not end. The 6 is the marker's length.
std::string with_name(std::string text, const std::string& name) {
  for (std::size_t at; (at = text.find("%NAME%")) != std::string::npos;) text.replace(at, 6, name);
  return text;
}

}  // namespace

Status write_starter(const std::string& name, const std::string& folder) {
  namespace fs = std::filesystem;
  const fs::path script = (fs::path(folder) / (name + ".lua")).lexically_normal();
  const fs::path cases = (fs::path(folder) / (name + ".cases.json")).lexically_normal();
  for (const fs::path& path : {script, cases}) {
    if (fs::exists(path)) return Status::Internal(path.string() + " already exists; nothing was written");
  }
  for (const auto& [path, text] : {std::pair{script, kStarterScript}, std::pair{cases, kStarterCases}}) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << with_name(text, name);
    // Flushing first brings out errors that buffering would hide; it also fails if the file could
    // not be opened.
    if (!out.flush()) return Status::Internal("cannot write " + path.string());
  }
  std::cerr << "brivel-run: wrote " << script.string() << " and " << cases.string()
            << "; try: brivel-run test " << cases.string() << "\n";
  return Status::Ok();
}

}  // namespace brivel::run
