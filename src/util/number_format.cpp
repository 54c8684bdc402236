#include "util/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace brivel {

namespace {

// Shortest round-trip digits of a finite, non-zero |x| and the decimal
// exponent of the first digit: x = 0.d1d2... * 10^(point).
struct Digits {
  std::string digits;
  int point = 0;  // number of digits before the decimal point
};

Digits shortest_digits(double x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = s.find('e');
  Digits d;
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  d.point = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
  return d;
}

}  // namespace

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
  Digits d = shortest_digits(x);
  std::string out = x < 0 ? "-" : "";
  int n = static_cast<int>(d.digits.size());
  if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
  } else if (d.point > 0) {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  }
  return out;
}

std::string format_json_double(double x) {
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  Digits d = shortest_digits(x);
  std::string out = x < 0 ? "-" : "";
  int n = static_cast<int>(d.digits.size());
  int kk = d.point;
  if (kk >= n && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits.substr(0, 1);
    if (n > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string format_lua_number(double x) {
  if (std::isnan(x)) return std::signbit(x) ? "-nan" : "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14g", x);
  return buf;
}

}  // namespace brivel
