#include "run/cases.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "json/reader.h"
#include "json/writer.h"
#include "run/invocation.h"
#include "run/local_files.h"

namespace brivel::run {

namespace {

namespace fs = std::filesystem;

struct CaseResult {
  std::string name;
  std::string failure;  // empty: passed
  double seconds = 0;
};

struct SuiteResult {
  std::string file;
  std::vector<CaseResult> cases;
};

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const json::Value* member(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.as_object().find(key) : nullptr;
}

const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// Equal as JSON values: numbers by value, so 1 and 1.0 are the same. With
// `subset`, an expected object only needs its own members to match.
bool json_matches(const json::Value& expected, const json::Value& got, bool subset) {
  if (expected.is_number() && got.is_number()) {
    return expected.number_as_double() == got.number_as_double();
  }
  if (expected.type() != got.type()) return false;
  if (expected.is_array()) {
    const json::Array& e = expected.as_array();
    const json::Array& g = got.as_array();
    if (e.size() != g.size()) return false;
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (!json_matches(e[i], g[i], subset)) return false;
    }
    return true;
  }
  if (expected.is_object()) {
    const json::Object& e = expected.as_object();
    const json::Object& g = got.as_object();
    if (!subset && e.size() != g.size()) return false;
    for (const auto& m : e) {
      const json::Value* found = g.find(m.key);
      if (found == nullptr || !json_matches(m.value, *found, subset)) return false;
    }
    return true;
  }
  return expected == got;
}

std::string check_error(const json::Value& expected, const Status& got) {
  if (got.ok()) return "expected a failure, the run succeeded";
  std::string got_text = std::string(status_code_upper_name(got.code)) + ": " + got.message;
  if (const std::string* code = string_member(expected, "code");
      code != nullptr && *code != status_code_upper_name(got.code)) {
    return "expected code " + *code + ", got " + got_text;
  }
  if (const std::string* part = string_member(expected, "message_includes");
      part != nullptr && got.message.find(*part) == std::string::npos) {
    return "expected a message including " + json::write(json::Value(*part)) + ", got " + got_text;
  }
  return "";
}

std::string check_json(const json::Value& expect, const std::optional<std::string>& got) {
  const json::Value* exact = member(expect, "json");
  const json::Value* includes = member(expect, "json_includes");
  if (exact == nullptr && includes == nullptr) return "";
  if (exact != nullptr && exact->is_null()) {
    return got ? "expected no JSON, got " + *got : "";
  }
  if (!got) return "expected JSON, the handler returned none";
  auto parsed = json::parse(*got);
  if (!parsed.ok()) return "the answer is not JSON: " + *got;
  if (exact != nullptr && !json_matches(*exact, *parsed, false)) {
    return "expected JSON " + json::write(*exact) + ", got " + *got;
  }
  if (includes != nullptr && !json_matches(*includes, *parsed, true)) {
    return "expected JSON including " + json::write(*includes) + ", got " + *got;
  }
  return "";
}

std::string check_files(const json::Value& expected, const LocalFiles& files) {
  if (!expected.is_array()) return "\"files\" must be a list";
  const auto& got = files.files();
  std::string listed;
  for (const LocalFile& f : got) listed += (listed.empty() ? "" : ", ") + f.record.filename;
  if (expected.as_array().size() != got.size()) {
    return "expected " + std::to_string(expected.as_array().size()) + " generated files, got " +
           std::to_string(got.size()) + " (" + listed + ")";
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    const json::Value& e = expected.as_array()[i];
    const std::string* name = string_member(e, "filename");
    const std::string* contents = string_member(e, "contents");
    if (name != nullptr && *name != got[i].record.filename) {
      return "expected file " + std::to_string(i + 1) + " named " + *name + ", got " +
             got[i].record.filename;
    }
    if (contents != nullptr && *contents != got[i].contents) {
      return "file " + got[i].record.filename + " holds " + json::write(json::Value(got[i].contents)) +
             ", expected " + json::write(json::Value(*contents));
    }
  }
  return "";
}

// Runs one case; answers why it failed, or "" when it passed.
std::string run_case(const std::string& script, const json::Value& c, const runtime::RunLimits& limits,
                     lua::CodeCache& cache) {
  Invocation invocation{script, std::nullopt, std::nullopt};
  if (const json::Value* event = member(c, "event")) invocation.event_json = json::write(*event);
  if (const std::string* text = string_member(c, "event_json")) invocation.event_json = *text;
  if (const std::string* data = string_member(c, "data")) invocation.event_data = *data;
  const json::Value* expect = member(c, "expect");
  if (expect == nullptr || !expect->is_object()) return "the case has no \"expect\" object";

  LocalFiles files;
  Result<runtime::ReturnedEvent> answer = invoke(invocation, files, limits, &cache);
  if (const json::Value* error = member(*expect, "error")) {
    return check_error(*error, answer.ok() ? Status::Ok() : answer.status());
  }
  if (!answer.ok()) {
    return "failed: " + std::string(status_code_upper_name(answer.status().code)) + ": " +
           answer.status().message;
  }
  if (std::string why = check_json(*expect, answer->json); !why.empty()) return why;
  if (const std::string* data = string_member(*expect, "data")) {
    if (!answer->data) return "expected data, the answer has none";
    if (*answer->data != *data) return "expected data " + json::write(json::Value(*data)) + ", got " +
                                       json::write(json::Value(*answer->data));
  }
  if (const json::Value* expected_files = member(*expect, "files")) {
    return check_files(*expected_files, files);
  }
  return "";
}

// A case file that cannot be used counts as one failed case.
SuiteResult run_suite(const std::string& path, const runtime::RunLimits& limits,
                      lua::CodeCache& cache) {
  SuiteResult suite{path, {}};
  auto fail_file = [&](std::string why) {
    suite.cases.push_back({"(case file)", std::move(why), 0});
    return suite;
  };
  auto text = read_text(path);
  if (!text) return fail_file("cannot read " + path);
  auto parsed = json::parse(*text);
  if (!parsed.ok()) return fail_file(path + ": " + parsed.error().to_string());
  const std::string* script_name = string_member(*parsed, "script");
  const json::Value* cases = member(*parsed, "cases");
  if (script_name == nullptr || cases == nullptr || !cases->is_array()) {
    return fail_file(path + ": a case file needs \"script\" and a list of \"cases\"");
  }
  fs::path script_path = fs::path(path).parent_path() / *script_name;
  auto script = read_text(script_path);
  if (!script) return fail_file("cannot read the script " + script_path.string());

  int index = 0;
  for (const json::Value& c : cases->as_array()) {
    ++index;
    const std::string* name = string_member(c, "name");
    auto started = std::chrono::steady_clock::now();
    std::string why = run_case(*script, c, limits, cache);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    suite.cases.push_back({name ? *name : "case " + std::to_string(index), std::move(why), took.count()});
  }
  return suite;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n': out += "&#10;"; break;
      default:
        // XML 1.0 has no way to write the other control characters.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r') {
          out += '?';
        } else {
          out += c;
        }
    }
  }
  return out;
}

bool write_junit(const std::string& path, const std::vector<SuiteResult>& suites) {
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  for (const SuiteResult& suite : suites) {
    int failures = 0;
    for (const CaseResult& c : suite.cases) failures += c.failure.empty() ? 0 : 1;
    xml << "  <testsuite name=\"" << xml_escape(suite.file) << "\" tests=\"" << suite.cases.size()
        << "\" failures=\"" << failures << "\">\n";
    for (const CaseResult& c : suite.cases) {
      xml << "    <testcase classname=\"" << xml_escape(suite.file) << "\" name=\""
          << xml_escape(c.name) << "\" time=\"" << c.seconds << "\"";
      if (c.failure.empty()) {
        xml << "/>\n";
      } else {
        xml << ">\n      <failure message=\"" << xml_escape(c.failure) << "\"/>\n    </testcase>\n";
      }
    }
    xml << "  </testsuite>\n";
  }
  xml << "</testsuites>\n";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << xml.str();
  return static_cast<bool>(out.flush());
}

}  // namespace

int run_case_files(const TestOptions& options) {
  lua::CodeCache cache(lua::kDefaultCodeCacheLimit);
  runtime::RunLimits limits;
  limits.run_time = options.time_limit;
  std::vector<SuiteResult> suites;
  int passed = 0, failed = 0;
  for (const std::string& path : options.case_files) {
    suites.push_back(run_suite(path, limits, cache));
    for (const CaseResult& c : suites.back().cases) {
      if (c.failure.empty()) {
        ++passed;
        std::cout << "ok    " << path << ": " << c.name << "\n";
      } else {
        ++failed;
        std::cout << "FAIL  " << path << ": " << c.name << ": " << c.failure << "\n";
      }
    }
  }
  std::cout << passed << " passed, " << failed << " failed" << std::endl;
  if (!options.junit_file.empty() && !write_junit(options.junit_file, suites)) {
    std::cerr << "brivel-run: cannot write " << options.junit_file << "\n";
    return 1;
  }
  return failed > 0 ? 1 : 0;
}

}  // namespace brivel::run
