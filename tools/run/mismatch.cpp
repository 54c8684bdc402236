/*
 * Compares an expected value with the one a run gave and words the result for a reader. JSON is
 * walked recursively until the first difference, carrying the path along. Texts are cut into
 * lines, aligned through a longest common subsequence table, and printed with only the
 * neighbourhood of each change. Lines are views into the caller's texts, which must stay alive
 * until the output string is built.
 */
#include "run/mismatch.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "json/writer.h"
#include "util/base64.h"
#include "util/utf8.h"

namespace brivel::run {

namespace {

// Past this many cells the diff's table would cost more than it shows;
// the texts are then shown from their first differing line on.
constexpr std::size_t kMaxDiffCells = 4'000'000;
constexpr std::size_t kContextLines = 2;

// Decides between `.key` and a quoted key in brackets; an empty key or one that starts with a
// digit gets brackets.
bool plain_name(std::string_view key) {
  if (key.empty() || std::isdigit(static_cast<unsigned char>(key[0]))) return false;
  return std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

std::string member_path(const std::string& path, std::string_view key) {
  if (plain_name(key)) return path + "." + std::string(key);
  return path + "[" + json::write(json::Value(key)) + "]";
}

std::string shown(const json::Value& value) { return json::write(value); }

// Returns "" for a match, so callers stop at the first text that is not empty. `subset` is handed
// down and so holds at every depth.
std::string difference(const json::Value& expected, const json::Value& got, bool subset,
                       const std::string& path) {
  // Comes before the type check, since equal numbers may be stored as different types.
  if (expected.is_number() && got.is_number()) {
    if (expected.number_as_double() == got.number_as_double()) return "";
    return path + ": expected " + shown(expected) + ", got " + shown(got);
  }
  // Past this point both sides have the same type, so `got` can be read as whatever `expected` is.
  if (expected.type() != got.type()) {
    return path + ": expected " + shown(expected) + ", got " + shown(got);
  }
  if (expected.is_array()) {
    const json::Array& e = expected.as_array();
    const json::Array& g = got.as_array();
    // Shared positions come before the lengths: expected [1,2,3] against [1,5] reports "$[1]:
    // expected 2, got 5", not the item count. The lengths must agree even with `subset`.
    for (std::size_t i = 0; i < std::min(e.size(), g.size()); ++i) {
      std::string why = difference(e[i], g[i], subset, path + "[" + std::to_string(i) + "]");
      if (!why.empty()) return why;
    }
    if (e.size() == g.size()) return "";
    return path + ": expected " + std::to_string(e.size()) + " items, got " + std::to_string(g.size());
  }
  if (expected.is_object()) {
    const json::Object& e = expected.as_object();
    const json::Object& g = got.as_object();
    for (const auto& m : e) {
      const json::Value* found = g.find(m.key);
      if (found == nullptr) {
        return member_path(path, m.key) + ": expected " + shown(m.value) + ", got nothing";
      }
      std::string why = difference(m.value, *found, subset, member_path(path, m.key));
      if (!why.empty()) return why;
    }
    if (subset) return "";
    for (const auto& m : g) {
      if (!e.contains(m.key)) return member_path(path, m.key) + ": not expected, got " + shown(m.value);
    }
    return "";
  }
  if (expected == got) return "";
  return path + ": expected " + shown(expected) + ", got " + shown(got);
}

// Each line keeps its '\n', so a last line without one differs from the same line with it. An
// empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, take));
    text.remove_prefix(take);
  }
  return lines;
}

struct DiffLine {
  char mark;  // ' ', '-' or '+'
  std::string_view text;
};

// The longest common subsequence's edit script, deletions before insertions.
std::vector<DiffLine> edit_script(const std::vector<std::string_view>& a,
                                  const std::vector<std::string_view>& b) {
  // One flat table: a row per line of `a` would be an allocation each.
  const std::size_t width = b.size() + 1;
  // lcs(i, j) is the length of the longest common subsequence of `a` from i and `b` from j. The
  // extra row and column stay zero and stand for a text that has run out.
  std::vector<std::uint32_t> table((a.size() + 1) * width);
  auto lcs = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * width + j]; };
  // Filled from the end because each cell needs its neighbours at i + 1 and j + 1.
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      lcs(i, j) = a[i] == b[j] ? lcs(i + 1, j + 1) + 1 : std::max(lcs(i + 1, j), lcs(i, j + 1));
    }
  }
  std::vector<DiffLine> script;
  std::size_t i = 0, j = 0;
  // Walks forward, dropping the line whose loss keeps the longer common rest. A tie takes the
  // deletion: for "x" against "y" both neighbours are 0, so "- x" comes before "+ y".
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      script.push_back({' ', a[i++]});
      ++j;
    } else if (j == b.size() || (i < a.size() && lcs(i + 1, j) >= lcs(i, j + 1))) {
      script.push_back({'-', a[i++]});
    } else {
      script.push_back({'+', b[j++]});
    }
  }
  return script;
}

void append_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += ' ';
  // A line without '\n' gets one plus a note, so that the next entry starts on its own line and
  // the reader sees what differs.
  if (!line.empty() && line.back() == '\n') {
    out.append(line);
  } else {
    out.append(line);
    out += "\n\\ no newline at the end\n";
  }
}

}  // namespace

std::string json_difference(const json::Value& expected, const json::Value& got, bool subset) {
  return difference(expected, got, subset, "$");
}

std::string line_diff(std::string_view expected, std::string_view got) {
  std::vector<std::string_view> a = split_lines(expected), b = split_lines(got);
  // Used only when the table would be too big; edit_script gets the whole texts, since the equal
  // lines before a change serve as its context.
  std::size_t same = 0;
  while (same < a.size() && same < b.size() && a[same] == b[same]) ++same;
  std::string out;
  // Counts the table's real cells: two texts of 1999 lines need exactly 4,000,000 and are still
  // aligned, while 2000 lines each need 4,004,001 and are not.
  if ((a.size() + 1) * (b.size() + 1) > kMaxDiffCells) {
    for (std::size_t i = same; i < a.size(); ++i) append_line(out, '-', a[i]);
    for (std::size_t i = same; i < b.size(); ++i) append_line(out, '+', b[i]);
    return out;
  }
  std::vector<DiffLine> script = edit_script(a, b);
  // Show the changed lines and the context around them; "..." marks a gap.
  std::vector<bool> keep(script.size(), false);
  for (std::size_t k = 0; k < script.size(); ++k) {
    if (script[k].mark == ' ') continue;
    // Guards the unsigned subtraction, which would wrap for a change in the first two lines.
    std::size_t from = k >= kContextLines ? k - kContextLines : 0;
    std::size_t to = std::min(script.size(), k + kContextLines + 1);
    for (std::size_t n = from; n < to; ++n) keep[n] = true;
  }
  bool gap = false;
  for (std::size_t k = 0; k < script.size(); ++k) {
    if (!keep[k]) {
      gap = true;
      continue;
    }
    // Gaps at the start and end get no mark. Changes at 5 and 12 keep 3 to 7 and 10 to 14 with
    // "..." between; changes at 5 and 10 keep 3 to 12 unbroken.
    if (gap && !out.empty()) out += "  ...\n";
    gap = false;
    append_line(out, script[k].mark, script[k].text);
  }
  return out;
}

std::string show_bytes(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return json::write(json::Value(bytes));
  return "base64:" + base64_encode(bytes);
}

}  // namespace brivel::run
