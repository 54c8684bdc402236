/*
 * Reads a JSON case file into a CaseFile, or returns the list of mistakes found in it. An
 * unreadable file, broken JSON or a top level that is not an object ends the reading at once with
 * one message. After that, the readers descend from the file to its cases and on to their stubs
 * and expectations, sharing one Checker that gathers messages while reading goes on. A reader may
 * therefore return a partly filled value after a mistake, and read_case_file hands out the result
 * only when the Checker holds no errors.
 */
#include "run/case_file.h"

#include <algorithm>
#include <filesystem>

#include "common/cli.h"
#include "json/reader.h"
#include "json/writer.h"
#include "util/base64.h"
#include "util/status.h"

namespace brivel::run {

namespace {

namespace fs = std::filesystem;

using Keys = std::vector<std::string_view>;

// Each list must agree with the reader of its object: a key that is read but not listed is refused
// as unknown, and one that is listed but not read is silently accepted. The views point at string
// literals, so they stay valid for the whole run.
const Keys kFileKeys = {"script", "cases"};
const Keys kCaseKeys = {"name", "event", "event_json", "data", "data_base64", "http", "network",
                        "expect"};
const Keys kExpectKeys = {"json", "json_includes", "data", "data_base64", "error", "files"};
const Keys kErrorKeys = {"code", "message_includes"};
const Keys kFileExpectKeys = {"filename", "contents"};
const Keys kStubKeys = {"method", "url", "status", "headers", "body"};

// Restricted Damerau-Levenshtein distance: a swap of two neighbours counts
// as one slip, as in "scirpt".
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 and
  // column 0 compare with the empty string, which costs one edit per character.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // When the last two characters are each other's swap, the cost builds on the prefixes before
      // both. For "scirpt" against "script", d[4][4] becomes d[2][2] + 1 = 1, where substitutions
      // alone would give 2. The guards on i and j keep the indices from going below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Collects the mistakes of one case file. `where` is the part of the file
// a message is about: empty for the top level, else `case "NAME"`.
class Checker {
 public:
  explicit Checker(std::string path) : path_(std::move(path)) {}

  // Only records the message and lets the caller go on, so one pass can report several mistakes. A
  // typical line is: cases.json: case "adds": "expect" is missing.
  void error(const std::string& where, const std::string& what) {
    errors_.push_back(path_ + ": " + (where.empty() ? "" : where + ": ") + what);
  }

  // Refuses every key of `object` that is not in `known`; `prefix` names
  // the object inside its case ("expect.error.").
  void known_keys(const json::Object& object, const Keys& known, const std::string& where,
                  const std::string& prefix) {
    for (const auto& member : object) {
      if (std::find(known.begin(), known.end(), member.key) != known.end()) continue;
      std::string what = "unknown key " + in_quotes(prefix + member.key);
      // An empty result means that no known key is near enough, and the message then goes out
      // without a suggestion.
      if (std::string near = closest_name(member.key, known); !near.empty()) {
        what += " (did you mean " + in_quotes(near) + "?)";
      }
      error(where, what);
    }
  }

  // The member when it is present with the wanted type; a mistake when it
  // has another.
  const json::Value* typed(const json::Object& object, std::string_view key, json::Value::Type type,
                           const char* wanted, const std::string& where, const std::string& prefix) {
    const json::Value* v = object.find(key);
    // Absent and mistyped members both come back as null, but only the mistyped one is reported. A
    // caller that requires the member asks contains() afterwards, so that a wrong type is not also
    // called missing.
    if (v == nullptr) return nullptr;
    // Asking for either number type accepts whatever is_number() accepts, so range and whole
    // values are left for the caller to check.
    bool number_wanted = type == json::Value::Type::kUnsigned || type == json::Value::Type::kSigned;
    if (number_wanted ? !v->is_number() : v->type() != type) {
      error(where, in_quotes(prefix + std::string(key)) + " must be " + wanted);
      return nullptr;
    }
    return v;
  }

  // The result points into the parsed document and must not outlive it.
  const std::string* text(const json::Object& object, std::string_view key, const std::string& where,
                          const std::string& prefix = "") {
    const json::Value* v = typed(object, key, json::Value::Type::kString, "a string", where, prefix);
    return v == nullptr ? nullptr : &v->as_string();
  }

  // Raw bytes given either as text (`key`) or as Base64 (`key`_base64).
  std::optional<std::string> bytes(const json::Object& object, const std::string& key,
                                   const std::string& where, const std::string& prefix) {
    // Both keys are read before either is used, so a wrong type in one is reported even when the
    // other is fine.
    const std::string* plain = text(object, key, where, prefix);
    const std::string* encoded = text(object, key + "_base64", where, prefix);
    if (plain != nullptr && encoded != nullptr) {
      error(where, "give " + in_quotes(prefix + key) + " or " + in_quotes(prefix + key + "_base64") +
                       ", not both");
      return std::nullopt;
    }
    // An empty string still counts as given and yields empty bytes, while nullopt means that no
    // usable value was found.
    if (plain != nullptr) return *plain;
    if (encoded == nullptr) return std::nullopt;
    Result<std::string> decoded = base64_decode(*encoded);
    if (!decoded.ok()) {
      error(where, in_quotes(prefix + key + "_base64") + " is not Base64: " + decoded.status().message);
      return std::nullopt;
    }
    return std::move(decoded).value();
  }

  std::vector<std::string>& errors() { return errors_; }

 private:
  std::string path_;
  std::vector<std::string> errors_;
};

// Tries the names of codes 0 to kUnauthenticated, so a code numbered above that would be unknown
// here. `near` must not be null; it is written only when the name is unknown, and becomes empty
// when nothing is similar.
bool known_status_code(std::string_view name, std::string* near) {
  Keys names;
  for (int c = 0; c <= static_cast<int>(StatusCode::kUnauthenticated); ++c) {
    names.push_back(status_code_upper_name(static_cast<StatusCode>(c)));
  }
  if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  *near = closest_name(name, names);
  return false;
}

// Both members are optional, so an empty object still yields an ExpectedError, with its fields at
// their defaults.
ExpectedError read_error(Checker& check, const json::Object& object, const std::string& where) {
  check.known_keys(object, kErrorKeys, where, "expect.error.");
  ExpectedError expected;
  if (const std::string* code = check.text(object, "code", where, "expect.error.")) {
    std::string near;
    if (!known_status_code(*code, &near)) {
      check.error(where, "unknown status code " + in_quotes(*code) +
                             (near.empty() ? "" : " (did you mean " + in_quotes(near) + "?)"));
    }
    // Stored even when the code is unknown; the error recorded above keeps it from reaching the
    // caller of read_case_file.
    expected.code = *code;
  }
  if (const std::string* part = check.text(object, "message_includes", where, "expect.error.")) {
    expected.message_includes = *part;
  }
  return expected;
}

std::vector<ExpectedFile> read_files(Checker& check, const json::Array& list, const std::string& where) {
  std::vector<ExpectedFile> files;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string prefix = "expect.files[" + std::to_string(i) + "].";
    if (!list[i].is_object()) {
      // The prefix ends in a dot, ready for a member name. Here the entry itself is meant, so the
      // dot is cut off and the message says "expect.files[0]". The entries after it are still
      // checked.
      check.error(where, in_quotes(prefix.substr(0, prefix.size() - 1)) + " must be an object");
      continue;
    }
    const json::Object& object = list[i].as_object();
    check.known_keys(object, kFileExpectKeys, where, prefix);
    ExpectedFile file;
    if (const std::string* name = check.text(object, "filename", where, prefix)) file.filename = *name;
    if (const std::string* contents = check.text(object, "contents", where, prefix)) {
      file.contents = *contents;
    }
    files.push_back(std::move(file));
  }
  return files;
}

Expectation read_expect(Checker& check, const json::Object& object, const std::string& where) {
  check.known_keys(object, kExpectKeys, where, "expect.");
  Expectation expect;
  // Any JSON value can be expected, so these two are copied without a type check.
  if (const json::Value* exact = object.find("json")) expect.json = *exact;
  if (const json::Value* some = object.find("json_includes")) expect.json_includes = *some;
  expect.data = check.bytes(object, "data", where, "expect.");
  if (const json::Value* error =
          check.typed(object, "error", json::Value::Type::kObject, "an object", where, "expect.")) {
    expect.error = read_error(check, error->as_object(), where);
  }
  if (const json::Value* files =
          check.typed(object, "files", json::Value::Type::kArray, "a list", where, "expect.")) {
    expect.files = read_files(check, files->as_array(), where);
  }
  return expect;
}

std::vector<HttpStub> read_stubs(Checker& check, const json::Array& list, const std::string& where) {
  std::vector<HttpStub> stubs;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string prefix = "http[" + std::to_string(i) + "].";
    if (!list[i].is_object()) {
      check.error(where, in_quotes(prefix.substr(0, prefix.size() - 1)) + " must be an object");
      continue;
    }
    const json::Object& object = list[i].as_object();
    check.known_keys(object, kStubKeys, where, prefix);
    HttpStub stub;
    if (const std::string* method = check.text(object, "method", where, prefix)) stub.method = *method;
    // Methods are kept in upper case, so "get" becomes "GET". The parameter is an unsigned char
    // because toupper is undefined for negative values other than EOF.
    std::transform(stub.method.begin(), stub.method.end(), stub.method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (const std::string* url = check.text(object, "url", where, prefix)) {
      stub.url = *url;
    } else if (!object.contains("url")) {
      // Only an absent url lands here; one of the wrong type was already reported by text().
      check.error(where, in_quotes(prefix + "url") + " is missing");
    }
    if (const json::Value* status =
            check.typed(object, "status", json::Value::Type::kSigned, "a number", where, prefix)) {
      double code = status->number_as_double();
      // The range is tested first, so the cast in this condition sees only values from 100 to 599.
      // Comparing with the truncated value then refuses fractions: 200.5 becomes 200 and differs.
      if (code < 100 || code > 599 || code != static_cast<long>(code)) {
        check.error(where, in_quotes(prefix + "status") + " must be an HTTP status (100 to 599)");
      }
      stub.status = static_cast<long>(code);
    }
    if (const json::Value* headers =
            check.typed(object, "headers", json::Value::Type::kObject, "an object", where, prefix)) {
      for (const auto& h : headers->as_object()) {
        // A bad header is left out and the remaining ones are still read.
        if (!h.value.is_string()) {
          check.error(where, in_quotes(prefix + "headers." + h.key) + " must be a string");
          continue;
        }
        stub.headers.emplace_back(h.key, h.value.as_string());
      }
    }
    if (const std::string* body = check.text(object, "body", where, prefix)) stub.body = *body;
    stubs.push_back(std::move(stub));
  }
  return stubs;
}

Case read_case(Checker& check, const json::Value& value, std::size_t index) {
  Case c;
  // Places count from 1, so index 0 becomes "case 1". This stays the case's name when the file
  // gives none.
  c.name = "case " + std::to_string(index + 1);
  if (!value.is_object()) {
    check.error(c.name, "a case must be an object");
    return c;
  }
  const json::Object& object = value.as_object();
  // Messages name the case by its name, or by its place when it has none.
  std::string where = c.name;
  // The name is looked up before any other check so that the messages below can use it. One of the
  // wrong type leaves `where` at the case's place, and text() reports it under that.
  if (const json::Value* name = object.find("name"); name != nullptr && name->is_string()) {
    c.name = name->as_string();
    where = "case " + in_quotes(c.name);
  }
  check.known_keys(object, kCaseKeys, where, "");
  check.text(object, "name", where);  // a name that is not text is a mistake too

  const json::Value* event = object.find("event");
  const std::string* event_text = check.text(object, "event_json", where);
  if (event != nullptr && event_text != nullptr) {
    check.error(where, "give \"event\" or \"event_json\", not both");
  }
  // "event" may be any JSON value and is written out as text again, while "event_json" is taken
  // word for word with no check that it is JSON.
  if (event != nullptr) c.event_json = json::write(*event);
  if (event_text != nullptr) c.event_json = *event_text;
  c.event_data = check.bytes(object, "data", where, "");
  if (const json::Value* stubs = check.typed(object, "http", json::Value::Type::kArray, "a list", where, "")) {
    c.http = read_stubs(check, stubs->as_array(), where);
  }
  if (const json::Value* network =
          check.typed(object, "network", json::Value::Type::kBool, "true or false", where, "")) {
    c.network = network->as_bool();
  }
  if (const json::Value* expect =
          check.typed(object, "expect", json::Value::Type::kObject, "an object", where, "")) {
    c.expect = read_expect(check, expect->as_object(), where);
  } else if (!object.contains("expect")) {
    // An empty "expect" object is enough to pass; only its absence is a mistake here, since
    // typed() has reported a wrong type.
    check.error(where, "\"expect\" is missing");
  }
  return c;
}

}  // namespace

std::string closest_name(std::string_view key, const Keys& known) {
  std::string best;
  // Starts one above the largest distance allowed, which is a third of the key's length but at
  // least 1. With the strict comparison below, a key of six letters may be 2 edits away and one of
  // three letters only 1.
  std::size_t best_distance = std::max<std::size_t>(1, key.size() / 3) + 1;
  for (std::string_view name : known) {
    std::size_t d = edit_distance(key, name);
    // Strictly smaller, so among equally near names the first in `known` wins.
    if (d < best_distance) {
      best_distance = d;
      best = name;
    }
  }
  return best;
}

std::variant<CaseFile, std::vector<std::string>> read_case_file(const std::string& path) {
  Checker check(path);
  std::optional<std::string> text = cli::read_file(path);
  if (!text) return std::vector<std::string>{path + ": cannot read the file"};
  json::ParseResult<json::Value> parsed = json::parse(*text);
  if (!parsed.ok()) return std::vector<std::string>{path + ": " + parsed.error().to_string()};
  if (!parsed->is_object()) return std::vector<std::string>{path + ": a case file must be an object"};
  const json::Object& top = parsed->as_object();
  check.known_keys(top, kFileKeys, "", "");

  CaseFile file{path, "", {}};
  if (const std::string* script = check.text(top, "script", "")) {
    // The script is joined to the case file's own directory: "tests/a.json" with "s.js" gives
    // "tests/s.js". An absolute script path replaces the directory, as the path operator defines.
    file.script_path = (fs::path(path).parent_path() / *script).string();
  } else if (!top.contains("script")) {
    check.error("", "\"script\" is missing");
  }
  if (const json::Value* cases = check.typed(top, "cases", json::Value::Type::kArray, "a list", "", "")) {
    for (std::size_t i = 0; i < cases->as_array().size(); ++i) {
      // The index goes along so that a case without a name can be reported by its place. An empty
      // list is accepted and gives a file with no cases.
      file.cases.push_back(read_case(check, cases->as_array()[i], i));
    }
  } else if (!top.contains("cases")) {
    check.error("", "\"cases\" is missing");
  }
  // One mistake anywhere withholds the whole CaseFile, so callers never see partly filled values.
  if (!check.errors().empty()) return std::move(check.errors());
  return file;
}

}  // namespace brivel::run
