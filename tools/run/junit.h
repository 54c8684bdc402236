#pragma once
// The results of a test run as JUnit XML, which CI systems show as tests.
#include <string>
#include <string_view>
#include <vector>

namespace brivel::run {

struct CaseResult {
  std::string name;
  std::string failure;  // empty: passed
  double seconds = 0;
};

struct SuiteResult {
  std::string file;
  std::vector<CaseResult> cases;
};

// Text for XML 1.0 character data and attribute values: markup escaped,
// bytes that are not UTF-8 and characters XML cannot hold (controls other
// than tab and line breaks, U+FFFE, U+FFFF) replaced by U+FFFD.
std::string xml_text(std::string_view text, bool attribute);

// False when the file cannot be written.
bool write_junit(const std::string& path, const std::vector<SuiteResult>& suites);

}  // namespace brivel::run
