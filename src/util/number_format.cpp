#include "util/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace brivel {

ShortestDigits shortest_digits(double x) {
  ShortestDigits d;
  if (x == 0) {
    d.buffer[0] = '0';
    d.count = 1;
    d.point = 1;
    return d;
  }
  // to_chars gives the shortest round-trip form as d[.ddd]e[+-]NN.
  char text[32];
  const auto res = std::to_chars(text, text + sizeof text, std::fabs(x), std::chars_format::scientific);
  const char* p = text;
  for (; *p != 'e'; ++p) {
    if (*p != '.') d.buffer[d.count++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exponent);
  d.point = exponent + 1;
  return d;
}

std::optional<int64_t> integer_class(double x) {
  if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) return std::nullopt;
  double t = std::trunc(x);
  if (std::fabs(x - t) < 0x1p-52) return static_cast<int64_t>(t);
  return std::nullopt;
}

std::string format_positional(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  const ShortestDigits d = shortest_digits(x);
  const std::string_view digits = d.digits();
  std::string out = x < 0 ? "-" : "";
  if (d.point >= d.count) {
    out += digits;
    out.append(static_cast<std::size_t>(d.point - d.count), '0');
  } else if (d.point > 0) {
    out += digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(d.point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += digits;
  }
  return out;
}

std::string format_lua_number(double x) {
  // LuaJIT writes every NaN as "nan", whatever its sign bit (0/0 has it set
  // on x86).
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  // An integer of at most 14 digits is all %.14g would write, and table
  // keys are mostly such integers: print it without the formatter.
  if (x > -1e14 && x < 1e14 && x == std::trunc(x) && !(x == 0 && std::signbit(x))) {
    auto end = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(x)).ptr;
    return std::string(buf, end);
  }
  std::snprintf(buf, sizeof buf, "%.14g", x);
  return buf;
}

}  // namespace brivel
