/*
 * Feeds JSON texts to the two entry points, parse and parse_object, and checks either the error
 * with its position or the value that results. Most cases go through error_text or
 * object_error_text, which turn both outcomes into one string: the error text, or "ok: " and the
 * value written back by the JSON writer. The tests therefore depend on the writer as well, and a
 * change in its output can fail them. Number types, exact values and error fields are checked on
 * the result itself.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "json/writer.h"

namespace brivel::json {
namespace {

// Success is marked with "ok: ", so that a text accepted by mistake shows its value in the failure
// message and cannot be taken for an error.
std::string error_text(std::string_view input) {
  auto result = parse(input);
  if (result.ok()) return "ok: " + write(result.value());
  return result.error().to_string();
}

std::string object_error_text(std::string_view input) {
  auto result = parse_object(input);
  if (result.ok()) return "ok: " + write(result.value());
  return result.error().to_string();
}

// nested_arrays(3) gives [[[]]], so the depth equals the number of opening brackets. It must not
// be negative, since it becomes a string length.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// prefix, then count copies of c, then suffix. (Built by appending: GCC 12
// warns falsely about a literal added to a temporary string.)
std::string padded(std::string prefix, std::size_t count, char c, std::string_view suffix = "") {
  prefix.append(count, c);
  prefix.append(suffix);
  return prefix;
}

// The input is a std::string, not a pointer, because some cases are built at run time.
struct ErrorCase {
  std::string input;
  std::string expected;
};

TEST(JsonReader, ErrorsCarryDescriptionAndPosition) {
  const ErrorCase cases[] = {
      // Empty and blank texts: the position is the end of the text.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      // What follows the value.
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"0x1", "trailing characters at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      // Values that do not start or do not finish.
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,,2]", "expected value at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tx", "expected ident at line 1 column 2"},
      {"nan", "expected ident at line 1 column 2"},
      // Arrays and objects.
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      // Lines count line feeds; the column restarts after each.
      {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
      {"[1,\r\n2,\n\n  }", "expected value at line 4 column 3"},
      {"1.\n", "invalid number at line 2 column 0"},
      // Strings.
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01" "b\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
      // Invalid UTF-8 is reported just past the closing quotation mark.
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"[\"ok\", \"\xC3\"]", "invalid unicode code point at line 1 column 10"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
      {"{\"\xF5\x80\x80\x80\":1}", "invalid unicode code point at line 1 column 7"},
      // Errors before the closing quotation mark win over invalid UTF-8.
      {"\"\xFF\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // Numbers.
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1.5e309", "number out of range at line 1 column 7"},
      {"[1.8e308]", "number out of range at line 1 column 8"},
      {padded("1", 400, '0'), "number out of range at line 1 column 401"},
      // An exponent beyond 32 bits is reported at the digit that overflows.
      {"1e99999999999", "number out of range at line 1 column 12"},
      // Nesting: 128 levels are one too many, whatever the kind.
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
      {[] {
         // Each level adds five bytes, so the brace that opens level 128 is byte 127 * 5 + 1 =
         // 636, the column expected below.
         std::string s;
         for (int i = 0; i < 128; ++i) s += "{\"k\":";
         return s;
       }(),
       "recursion limit exceeded at line 1 column 636"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.input), c.expected) << "input: " << c.input;
  }
}

// The same failure is seen in three forms: separate fields, the quoted diagnostic and the status.
// They must agree, because a caller may use whichever is at hand.
TEST(JsonReader, ErrorFieldsMatchItsText) {
  auto result = parse("[\n  1,\n  }");
  // An assertion that ends the test, since the lines below read the error and there is none after
  // a success.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().description, "expected value");
  EXPECT_EQ(result.error().line, 3u);
  EXPECT_EQ(result.error().column, 3u);
  EXPECT_EQ(result.error().diagnostic(), "Error(\"expected value\", line: 3, column: 3)");
  // As a Result, the failure is the status callers pass on.
  EXPECT_EQ(result.status().code, StatusCode::kInvalidArgument);
  EXPECT_EQ(result.status().message, "expected value at line 3 column 3");

  // The description holds a backslash of its own. The diagnostic quotes the text and so doubles
  // it, unlike the plain form in the table above.
  auto control = parse("\"\x01\"");
  ASSERT_FALSE(control.ok());
  EXPECT_EQ(control.error().diagnostic(),
            "Error(\"control character (\\\\u0000-\\\\u001F) found while parsing a string\", line: 1, column: 2)");
}

struct ValueCase {
  std::string input;
  std::string written;  // the value written back in compact form
};

// Reading and writing back brings out what the reader keeps. Blanks and needless escapes such as
// \/ disappear, and members are ordered by the bytes of their keys: the empty key, Z, a, then é.
// The integer -0 becomes 0, but -0.0 keeps its sign. Too small a number is rounded to zero,
// whereas too large a one is an error; a zero with a huge exponent is still zero. In the last case
// the 1 is digit 401 after the point, so 1e-401 times 1e400 gives 0.1.
TEST(JsonReader, ReadsValues) {
  const ValueCase cases[] = {
      {"null", "null"},
      {"true", "true"},
      {" \t\r\nfalse \t\r\n", "false"},
      {"0", "0"},
      {"-0", "0"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[1,[2,[3]],{}]", "[1,[2,[3]],{}]"},
      {"{ \"b\" : [ true , null ] , \"a\" : { } }", "{\"a\":{},\"b\":[true,null]}"},
      // Later duplicates win; members come out in key order.
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
      {"{\"b\":1,\"a\":2,\"b\":{\"x\":0},\"a\":4}", "{\"a\":4,\"b\":{\"x\":0}}"},
      {"{\"\xC3\xA9\":1,\"Z\":2,\"a\":3,\"\":4}", "{\"\":4,\"Z\":2,\"a\":3,\"\xC3\xA9\":1}"},
      // Escapes.
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"\"\\u0041\\u00e9\\u20AC\"", "\"A\xC3\xA9\xE2\x82\xAC\""},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\uDBFF\\uDFFF\"", "\"\xF4\x8F\xBF\xBF\""},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"\"h\xC3\xA9llo \xF0\x9F\x98\x80 w\xE2\x82\xAC\"", "\"h\xC3\xA9llo \xF0\x9F\x98\x80 w\xE2\x82\xAC\""},
      {"\"a long string that crosses several eight-byte words\\n with an escape\"",
       "\"a long string that crosses several eight-byte words\\n with an escape\""},
      // Numbers.
      {"1.5", "1.5"},
      {"-0.0", "-0.0"},
      {"1E2", "100.0"},
      {"1e+2", "100.0"},
      {"2.5e-3", "0.0025"},
      {"1e16", "1e16"},
      {"1e308", "1e308"},
      {"1e-320", "1e-320"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0e99999999999", "0.0"},
      {"0.000e99999999999", "0.0"},
      {"1e-99999999999", "0.0"},
      {"-1e-99999999999", "-0.0"},
      {"123456789012345678901234567890", "1.2345678901234568e29"},
      {padded("0.", 400, '0', "1e400"), "0.1"},
  };
  for (const auto& c : cases) {
    // A parse failure yields a text without the "ok: " mark, so it cannot match and appears in the
    // test output.
    EXPECT_EQ(error_text(c.input), "ok: " + c.written) << "input: " << c.input;
  }
}

// The accepting side of the limit: the error table refuses 128 levels, so together the two tests
// fix it exactly.
TEST(JsonReader, NestingUpTo127LevelsIsAccepted) {
  auto result = parse(nested_arrays(127));
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(write(result.value()), nested_arrays(127));

  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"k\":";
  // The number 1 is the innermost value and does not count as a level; the 127 braces close the
  // objects opened above.
  objects += padded("1", 127, '}');
  EXPECT_TRUE(parse(objects).ok());
}

// The type follows from the text and the range. Without a fraction or exponent, a number from 0 to
// 2^64 - 1 is unsigned and a negative one down to -2^63 is signed; one step beyond either end
// becomes a double. 1.0 and 1e0 are doubles although their values are whole, and -0 counts as
// unsigned.
TEST(JsonReader, IntegersKeepTheirExactForm) {
  struct NumberCase {
    std::string input;
    Value::Type type;
  };
  const NumberCase cases[] = {
      {"0", Value::Type::kUnsigned},
      {"-0", Value::Type::kUnsigned},
      {"18446744073709551615", Value::Type::kUnsigned},
      {"-1", Value::Type::kSigned},
      {"-9223372036854775808", Value::Type::kSigned},
      {"18446744073709551616", Value::Type::kDouble},
      {"-9223372036854775809", Value::Type::kDouble},
      {"1.0", Value::Type::kDouble},
      {"1e0", Value::Type::kDouble},
  };
  for (const auto& c : cases) {
    auto result = parse(c.input);
    ASSERT_TRUE(result.ok()) << c.input;
    EXPECT_EQ(result.value().type(), c.type) << c.input;
  }
  EXPECT_EQ(parse("18446744073709551615").value().as_unsigned(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808").value().as_signed(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse("18446744073709551616").value().as_double(), 18446744073709551616.0);
  // The text is -(2^63 + 1), which no double can hold, so it rounds to -2^63. The value above is
  // 2^64 and is exact.
  EXPECT_EQ(parse("-9223372036854775809").value().as_double(), -9223372036854775808.0);
  // This is 2^53 + 1, the first whole number a double cannot represent; it survives only if the
  // integer is not read by way of a double.
  EXPECT_EQ(parse("9007199254740993").value().as_unsigned(), 9007199254740993u);
}

// Conversion has to be correctly rounded, not merely close, so the doubles are compared for
// equality. The cases sit where a shortcut would go wrong: 9007199254740995 lies halfway between
// ...994 and ...996 and goes to the one with the even significand. 72057594037927933 is just past
// the midpoint below 2^56 and so rounds up to it. The subnormal range and a number with 31 digits
// before the point are covered too.
TEST(JsonReader, DoublesAreTheNearestOnes) {
  const std::pair<std::string, double> cases[] = {
      {"9007199254740993.0", 9007199254740992.0},  // halfway: ties to even
      {"9007199254740995.0", 9007199254740996.0},
      {"0.1", 0.1},
      {"1.7976931348623157e308", DBL_MAX},
      {"2.2250738585072014e-308", DBL_MIN},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"7.2057594037927933e16", 72057594037927936.0},
      {padded("1", 30, '0', ".5e-30"), 1.0},
  };
  for (const auto& [input, expected] : cases) {
    auto result = parse(input);
    ASSERT_TRUE(result.ok()) << input << ": " << result.error().to_string();
    EXPECT_EQ(result.value().as_double(), expected) << input;
  }
  // Equality cannot tell -0.0 from 0.0, so the sign bit is checked separately, both for a written
  // zero and for one reached by underflow.
  EXPECT_TRUE(std::signbit(parse("-0.0").value().as_double()));
  EXPECT_TRUE(std::signbit(parse("-1e-400").value().as_double()));
}

// An array is refused at its opening bracket without reading on, so [ alone gives the same error
// as [1,2]. A scalar is read to its end first, because the message quotes its value; the column is
// then its last byte, 2 for -5. In the last case the object is itself level 1, so the 127th
// bracket is level 128, at column 5 + 127 = 132.
TEST(JsonReader, ObjectEntryPointRefusesOtherKinds) {
  const ErrorCase cases[] = {
      {"[]", "invalid type: sequence, expected a map at line 1 column 1"},
      {"[1,2]", "invalid type: sequence, expected a map at line 1 column 1"},
      {"[", "invalid type: sequence, expected a map at line 1 column 1"},
      {"  [1]", "invalid type: sequence, expected a map at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected a map at line 1 column 1"},
      {"-5", "invalid type: integer `-5`, expected a map at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected a map at line 1 column 3"},
      {"1e20", "invalid type: floating point `1e20`, expected a map at line 1 column 4"},
      {"\"a\"", "invalid type: string \"a\", expected a map at line 1 column 3"},
      {"\"q\\\"\\n\"", "invalid type: string \"q\\\"\\n\", expected a map at line 1 column 7"},
      {"true", "invalid type: boolean `true`, expected a map at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected a map at line 1 column 5"},
      {"null", "invalid type: null, expected a map at line 1 column 4"},
      // Syntax errors inside the scalar come first.
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // Objects read like any other value.
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"a\":[1,]}", "trailing comma at line 1 column 9"},
      {padded("{\"a\":", 127, '['), "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(object_error_text(c.input), c.expected) << "input: " << c.input;
  }
}

// The later b replaces the earlier one even though the kind changes from array to null, and blanks
// around the object are accepted.
TEST(JsonReader, ObjectEntryPointReadsObjects) {
  auto result = parse_object(" {\"b\":[1,{\"y\":2,\"x\":1}],\"a\":\"s\",\"b\":null} ");
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(write(result.value()), "{\"a\":\"s\",\"b\":null}");
  // Key order applies to nested objects as well, not just to the outermost one.
  EXPECT_EQ(write(parse_object("{\"n\":{\"y\":2,\"x\":1}}").value()), "{\"n\":{\"x\":1,\"y\":2}}");
}

}  // namespace
}  // namespace brivel::json
