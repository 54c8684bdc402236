/*
 * Checks the text the JSON writer produces, then feeds it to the reader to see that nothing is
 * lost. Fixed tables give exact output for strings and numbers, while sweeps over many doubles
 * check the rules for their form and their way back through the reader. The random sweeps use
 * fixed seeds, so a failure repeats from run to run.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "json/reader.h"

namespace brivel::json {
namespace {

std::string written_double(double x) {
  std::string out;
  append_double(out, x);
  return out;
}

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  // The string with a NUL is built with an explicit length, or it would end at the first zero
  // byte. The prefix shows that append_string adds to its buffer and keeps what was there.
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x0b\x1b", "\"\\u000b\\u001b\""},
      // Slash, DEL and non-ASCII bytes (valid or not) pass unchanged.
      {"/\x7f\xC3\xA9\xF0\x9F\x98\x80\xFF", "\"/\x7f\xC3\xA9\xF0\x9F\x98\x80\xFF\""},
  };
  for (const auto& [text, expected] : cases) {
    std::string out = "prefix:";
    append_string(out, text);
    EXPECT_EQ(out, "prefix:" + expected);
  }
}

TEST(JsonWriter, WritesNumbers) {
  EXPECT_EQ(write(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(write(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(write(Value(-42)), "-42");
  // Whole doubles keep a fraction or an exponent, which sets 1.0 apart from the integer 1. The
  // literal 9007199254740993.0 is 2^53 + 1, which no double holds, so it is already rounded to
  // 9007199254740992 before the writer sees it.
  const std::pair<double, std::string> doubles[] = {
      {1.0, "1.0"},
      {-1.5, "-1.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1234.5678, "1234.5678"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1.5e-7, "1.5e-7"},
      {9.99e-6, "9.99e-6"},
      {1e308, "1e308"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, expected] : doubles) {
    EXPECT_EQ(write(Value(value)), expected) << value;
  }
}

// Across the whole range: positional exactly for magnitudes in [1e-5, 1e16),
// with a fractional digit; otherwise one digit before the point and an
// exponent without "+" or leading zeros.
TEST(JsonWriter, DoubleFormFollowsMagnitude) {
  auto check = [](double x) {
    const std::string text = written_double(x);
    const double magnitude = std::fabs(x);
    const std::size_t e = text.find('e');
    if (magnitude >= 1e-5 && magnitude < 1e16) {
      ASSERT_EQ(e, std::string::npos) << text;
      ASSERT_NE(text.find('.'), std::string::npos) << text;
      ASSERT_NE(text.back(), '.') << text;
    } else {
      ASSERT_NE(e, std::string::npos) << text;
      // A minus sign moves the first digit to index 1: in "-1.5e-7" index 2 must be the point,
      // while "1e16" has its e right after the digit.
      const std::size_t first_digit = x < 0 ? 1 : 0;
      ASSERT_TRUE(e == first_digit + 1 || text[first_digit + 1] == '.') << text;
      const std::string exponent = text.substr(e + 1);
      ASSERT_NE(exponent[0], '+') << text;
      ASSERT_NE(exponent[exponent[0] == '-' ? 1 : 0], '0') << text;
    }
  };
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    double x = std::bit_cast<double>(rng());
    // Zero is left out because it is written as 0.0 although its magnitude is below 1e-5.
    if (!std::isfinite(x) || x == 0) continue;
    check(x);
  }
  // Products that underflow to zero or overflow to infinity at the ends of the range are skipped.
  // The multiplier just under ten tests the limits closely: with e = 15 it stays positional, while
  // 1.0 with e = 16 takes an exponent.
  for (int e = -330; e <= 308; ++e) {
    for (double m : {1.0, 1.5, 9.999999999999999}) {
      double x = m * std::pow(10.0, e);
      if (!std::isfinite(x) || x == 0) continue;
      check(x);
      check(-x);
    }
  }
}

TEST(JsonWriter, WritesCompactTextInKeyOrder) {
  Object inner;
  inner.set("z", Value(Array{Value(1), Value(nullptr), Value(true)}));
  inner.set("a", Value("x\ny"));
  Object outer;
  outer.set("b", Value(std::move(inner)));
  outer.set("a", Value(Array{}));
  outer.set("c", Value(Object{}));
  EXPECT_EQ(write(Value(std::move(outer))), "{\"a\":[],\"b\":{\"a\":\"x\\ny\",\"z\":[1,null,true]},\"c\":{}}");
}

TEST(JsonWriter, RoundTripsThroughTheReader) {
  // Each text is already in the writer's own form, with sorted keys, no spaces and its choice of
  // escapes, because the output is compared with it byte by byte.
  const std::string texts[] = {
      "null",
      "[true,false,0,-1,18446744073709551615,-9223372036854775808,1.5,-0.0,1e300,5e-324]",
      "{\"\":\"\",\"a\":{\"b\":[[],{}]},\"esc\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0000\\u001f/\xC3\xA9\"}",
      "\"\xF0\x9F\x98\x80\"",
  };
  for (const auto& text : texts) {
    auto first = parse(text);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_EQ(write(first.value()), text);
    auto second = parse(write(first.value()));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value(), first.value());
  }
}

TEST(JsonWriter, EveryDoubleReadsBackUnchanged) {
  std::mt19937_64 rng(777);
  for (int i = 0; i < 100000; ++i) {
    double x = std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    auto back = parse(written_double(x));
    ASSERT_TRUE(back.ok()) << written_double(x);
    // Comparing bits tells -0.0 from 0.0, which == treats as equal.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back.value().as_double()), std::bit_cast<std::uint64_t>(x))
        << written_double(x);
  }
}

}  // namespace
}  // namespace brivel::json
