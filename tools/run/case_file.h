#pragma once
// Reading a case file: the JSON an author writes, checked strictly (every
// key at every level must be one this runner knows, with the right type),
// so that a misspelt expectation can never be dropped and let a case pass.
// The format (docs/authoring.md has the tables):
//
//   { "script": "hello.lua",                      path relative to this file
//     "cases": [
//       { "name": "greets by name",
//         "event": {"name": "bob"},               or "event_json": "raw text"
//         "data": "raw bytes, as text",           or "data_base64"
//         "http": [{"url": "...", "status": 200, "body": "..."}],
//         "expect": {
//           "json": {...},                        the answer's JSON, exactly
//           "json_includes": {...},               or these members (nested)
//           "data": "text",                       or "data_base64"
//           "error": {"code": "INTERNAL", "message_includes": "..."},
//           "files": [{"filename": "a.txt", "contents": "..."}] } } ] }
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.h"

namespace brivel::run {

// One answer that socket.http gets in test mode instead of the network.
struct HttpStub {
  std::string method = "GET";
  std::string url;
  long status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ExpectedFile {
  std::optional<std::string> filename;
  std::optional<std::string> contents;
};

struct ExpectedError {
  std::optional<std::string> code;  // a known status code name
  std::optional<std::string> message_includes;
};

struct Expectation {
  // "json": null expects no JSON at all (a handler that returned nothing).
  std::optional<json::Value> json;
  std::optional<json::Value> json_includes;
  std::optional<std::string> data;  // raw bytes, from "data" or "data_base64"
  std::optional<ExpectedError> error;
  std::optional<std::vector<ExpectedFile>> files;
};

struct Case {
  std::string name;
  std::optional<std::string> event_json;
  std::optional<std::string> event_data;
  std::vector<HttpStub> http;
  bool network = false;  // requests no stub matches go out to the network
  Expectation expect;
};

struct CaseFile {
  std::string path;
  std::string script_path;  // resolved against the case file's folder
  std::vector<Case> cases;
};

// The case file, or every mistake found in it, each naming the file, the
// case and the key ("a.cases.json: case \"x\": unknown key \"evnt\" (did
// you mean \"event\"?)"). A file with any mistake gives no cases at all.
std::variant<CaseFile, std::vector<std::string>> read_case_file(const std::string& path);

// The closest of `known` to `key` when it is near enough to be a slip of
// the keyboard; empty otherwise.
std::string closest_name(std::string_view key, const std::vector<std::string_view>& known);

}  // namespace brivel::run
