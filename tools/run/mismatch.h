#pragma once
// How an answer differs from what a case expects, written for the author to
// see at a glance: the JSON path of the first difference, a line diff for
// texts, and bytes that are not text as Base64.
#include <string>
#include <string_view>

#include "json/value.h"

namespace brivel::run {

// "" when `got` matches `expected` (numbers by value, so 1 and 1.0 are the
// same); otherwise the first difference, e.g. "$.order.units: expected 4,
// got 3". With `subset`, an expected object only needs its own members.
std::string json_difference(const json::Value& expected, const json::Value& got, bool subset);

// The lines that differ between two texts, with two lines of context:
// "- " lines are only in `expected`, "+ " lines only in `got`, each change
// showing the expected lines first. Each line ends with '\n'.
std::string line_diff(std::string_view expected, std::string_view got);

// Bytes for a message: a JSON string when they are UTF-8 text, else
// "base64:..." (so that a report never carries broken text).
std::string show_bytes(std::string_view bytes);

}  // namespace brivel::run
