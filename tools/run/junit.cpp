/*
 * Writes suite results as JUnit XML. write_junit builds the whole document in memory, passing file
 * names, case names and failure texts through xml_text, and then writes it out in one go. xml_text
 * repairs the encoding before it escapes markup, so its second pass can rely on valid UTF-8.
 */
#include "run/junit.h"

#include <fstream>
#include <sstream>

#include "util/utf8.h"

namespace brivel::run {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The text with every byte that is not part of valid UTF-8 replaced.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (std::optional<Utf8Error> bad = check_utf8(text)) {
    out.append(text.substr(0, bad->valid_up_to));
    out += kReplacement;
    // Skips at least one byte, so the loop moves forward and ends even when error_len is 0.
    std::size_t skip = bad->valid_up_to + std::max<std::size_t>(bad->error_len, 1);
    text.remove_prefix(std::min(skip, text.size()));
  }
  out.append(text);
  return out;
}

std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

}  // namespace

// In attributes quotes, newlines and tabs are escaped too: a quote would end the value, and an XML
// parser turns a literal newline or tab there into a space.
std::string xml_text(std::string_view text, bool attribute) {
  std::string clean = valid_utf8(text);
  std::string out;
  out.reserve(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    char c = clean[i];
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += attribute ? "&quot;" : "\""; continue;
      case '\n': out += attribute ? "&#10;" : "\n"; continue;
      case '\r': out += "&#13;"; continue;
      case '\t': out += attribute ? "&#9;" : "\t"; continue;
      default: break;
    }
    auto byte = static_cast<unsigned char>(c);
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    bool non_character = byte == 0xEF && i + 2 < clean.size() &&
                         static_cast<unsigned char>(clean[i + 1]) == 0xBF &&
                         (static_cast<unsigned char>(clean[i + 2]) & 0xFE) == 0xBE;
    // XML 1.0 does not allow these characters even as references, so they are replaced; tab,
    // newline and carriage return were dealt with above.
    if (byte < 0x20 || non_character) {
      out += kReplacement;
      // The loop's own ++i steps past the third byte.
      if (non_character) i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

bool write_junit(const std::string& path, const std::vector<SuiteResult>& suites) {
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  for (const SuiteResult& suite : suites) {
    int failures = 0;
    for (const CaseResult& c : suite.cases) failures += c.failure.empty() ? 0 : 1;
    xml << "  <testsuite name=\"" << xml_text(suite.file, true) << "\" tests=\"" << suite.cases.size()
        << "\" failures=\"" << failures << "\">\n";
    for (const CaseResult& c : suite.cases) {
      xml << "    <testcase classname=\"" << xml_text(suite.file, true) << "\" name=\""
          << xml_text(c.name, true) << "\" time=\"" << c.seconds << "\"";
      if (c.failure.empty()) {
        xml << "/>\n";
        continue;
      }
      // The first line is the summary CI lists; the body keeps every detail.
      xml << ">\n      <failure message=\"" << xml_text(first_line(c.failure), true) << "\">"
          << xml_text(c.failure, false) << "</failure>\n    </testcase>\n";
    }
    xml << "  </testsuite>\n";
  }
  xml << "</testsuites>\n";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << xml.str();
  // Flushing first lets a late write error, such as a full disk, reach the result; a failed open
  // gives false as well.
  return static_cast<bool>(out.flush());
}

}  // namespace brivel::run
