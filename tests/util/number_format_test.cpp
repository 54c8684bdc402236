// The shortest round-trip digits every number form is laid out from.
#include "util/number_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace brivel {
namespace {

TEST(ShortestDigits, GivesDigitsAndPoint) {
  struct Case {
    double x;
    const char* digits;
    int point;
  };
  const Case cases[] = {
      {0.0, "0", 1},
      {-0.0, "0", 1},
      {1.0, "1", 1},
      {-2.5, "25", 1},
      {1234.5, "12345", 4},
      {0.001, "1", -2},
      {0.1, "1", 0},
      {1e21, "1", 22},
      {9007199254740993.0, "9007199254740992", 16},
      {5e-324, "5", -323},
      {1.7976931348623157e308, "17976931348623157", 309},
  };
  for (const auto& c : cases) {
    const ShortestDigits d = shortest_digits(c.x);
    EXPECT_EQ(d.digits(), c.digits) << c.x;
    EXPECT_EQ(d.point, c.point) << c.x;
  }
}

// 0.d1d2...dn * 10^point reads back as |x|, for any finite double.
TEST(ShortestDigits, ReadBackExactly) {
  std::mt19937_64 rng(4242);
  for (int i = 0; i < 100000; ++i) {
    const double x = std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    const ShortestDigits d = shortest_digits(x);
    const std::string text = "0." + std::string(d.digits()) + "e" + std::to_string(d.point);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(back, std::fabs(x)) << text;
  }
}

// Integers take a shortcut past the formatter; on both sides of its bounds
// the text must be what LuaJIT's tostring writes (%.14g).
TEST(FormatLuaNumber, WritesWhatTostringWrites) {
  const double cases[] = {0.0,   -0.0,  1.0,   -1.0,   42.0,  1.5,   -2.25, 99999999999999.0,
                          -99999999999999.0, 1e14, -1e14, 123456789012345.0, 9007199254740993.0,
                          1e300, 0.1,   1e-7,  -1e15};
  for (double x : cases) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.14g", x);
    EXPECT_EQ(format_lua_number(x), expected) << expected;
  }
  EXPECT_EQ(format_lua_number(std::nan("")), "nan");
  EXPECT_EQ(format_lua_number(-HUGE_VAL), "-inf");
}

}  // namespace
}  // namespace brivel
