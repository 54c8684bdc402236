#pragma once
// The diagnostic form of a text, as log lines and error messages show it:
// in double quotes, with quotation marks, backslashes and control
// characters escaped, so that it always stays on one line.
#include <string>
#include <string_view>

namespace brivel {

std::string debug_quote(std::string_view text);

}  // namespace brivel
