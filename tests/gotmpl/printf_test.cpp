// printf: Go's formatted printing over template values.
#include <gtest/gtest.h>

#include "gotmpl/func_util.h"

namespace brivel::gotmpl {
namespace {

// Takes the arguments by value so that a case can pass a braced list or its stored vector alike.
std::string sprintf_values(std::string_view format, std::vector<Value> args) {
  return detail::go_sprintf(format, args);
}

// A float as such, without the data's integer rule.
Value raw(double d) { return Value::number(Number::f64(d)); }

// Width counts the sign but precision counts digits alone: -42 is -0000042 under %08d and -0042
// under %.4d. For text both count characters, not bytes, so %.2s keeps the two-byte é of héllo
// whole. Maps print in key order whatever the order of insertion. %#q uses backquotes unless the
// text contains one. A whole float made with Value::f64 prints as 1000000, whereas raw keeps Go's
// 1e+06.
TEST(Printf, VerbsFlagsWidthPrecision) {
  Value i = Value::i64(42), n = Value::i64(-42), f = Value::f64(3.14159), s = Value::text("héllo");
  struct {
    const char* format;
    std::vector<Value> args;
    const char* want;
  } cases[] = {
      {"%v %d %5d|%-5d|%05d", {i, i, i, i, i}, "42 42    42|42   |00042"},
      {"%+d % d %x %X %o %b %#x %#o %#b", {i, i, i, i, i, i, i, i, i}, "+42  42 2a 2A 52 101010 0x2a 052 0b101010"},
      {"%d %x %08d %.4d", {n, n, n, n}, "-42 -2a -0000042 -0042"},
      {"%c %q %U %#U", {Value::i64(0x263A), Value::i64('x'), Value::i64(0x263A), Value::i64(0x263A)},
       "☺ 'x' U+263A U+263A '☺'"},
      {"%v %f %.2f %8.3f %e %E %g %G", {f, f, f, f, f, f, f, f},
       "3.14159 3.141590 3.14    3.142 3.141590e+00 3.141590E+00 3.14159 3.14159"},
      {"%v %v %v %v", {raw(1e6), Value::f64(123456.5), Value::f64(1e-5), Value::f64(0.0001)},
       "1e+06 123456.5 1e-05 0.0001"},
      {"%.3g %#g %+.1f %08.2f %-8.2f|", {f, Value::f64(2.5), f, Value::f64(-3.5), f},
       "3.14 2.50000 +3.1 -0003.50 3.14    |"},
      {"%.2f %e", {Value::i64(3), Value::i64(1000)}, "3.00 1.000000e+03"},
      {"%b %x %v %x", {raw(1.0), raw(1.0), Value::f64(1e6), Value::f64(1.5)}, "4503599627370496p-52 0x1p+00 1000000 0x1.8p+00"},
      {"%s|%10s|%-10s|%.2s|%q|%x|% x|%#x|%X", {s, s, s, s, s, Value::text("hi"), Value::text("hi"), Value::text("hi"), Value::text("hi")},
       "héllo|     héllo|héllo     |hé|\"héllo\"|6869|68 69|0x6869|6869"},
      {"%+q %#q %q", {s, Value::text("a`b"), Value::text("tab\there\n")}, "\"h\\u00e9llo\" \"a`b\" \"tab\\there\\n\""},
      {"%#q", {Value::text("plain")}, "`plain`"},
      {"%t %v %5t", {Value::boolean(true), Value::boolean(false), Value::boolean(true)}, "true false  true"},
      {"%v %d %s", {Value::list({Value::i64(1), Value::text("a")}), Value::list({Value::i64(1), Value::i64(2)}),
                    Value::list({Value::text("x"), Value::text("y")})},
       "[1 a] [1 2] [x y]"},
      {"%v %#v", {Value::map({{"b", Value::i64(2)}, {"a", Value::text("x")}}), Value::map({{"a", Value::text("x")}})},
       "map[a:x b:2] map[string]interface {}{\"a\":\"x\"}"},
      {"%T %T %T %T %T %T %T",
       {i, f, s, Value::boolean(true), Value::list({}), Value::map(Map{}), Value::nil()},
       "int float64 string bool []interface {} map[string]interface {} <nil>"},
      {"%v %v %#v", {Value::nil(), Value(), Value::text("q")}, "<nil> <nil> \"q\""},
      {"%%|%5%|%c", {Value::i64('A')}, "%|%|A"},
  };
  for (const auto& c : cases) EXPECT_EQ(sprintf_values(c.format, c.args), c.want) << c.format;
}

// An explicit index also moves the position for what follows: after %[1]s a plain %s takes
// argument 2, hence "b a b". A star takes its width or precision from the arguments before the
// value is read, so %[2]*[1]d uses 5 as the width for 12. A negative width means left alignment:
// -4 pads 1 on the right to four columns.
TEST(Printf, ArgumentIndexesAndStar) {
  Value a = Value::text("a"), b = Value::text("b"), w = Value::i64(6), p = Value::i64(2);
  struct {
    const char* format;
    std::vector<Value> args;
    const char* want;
  } cases[] = {
      {"%[2]s %[1]s %s", {a, b}, "b a b"},
      {"%[1]s %[1]s", {a}, "a a"},
      {"%*d|%-*d|", {w, Value::i64(7), w, Value::i64(7)}, "     7|7     |"},
      {"%.*f", {p, Value::f64(3.14159)}, "3.14"},
      {"%[2]*[1]d", {Value::i64(12), Value::i64(5)}, "   12"},
      {"%*d", {Value::i64(-4), Value::i64(1)}, "1   "},
  };
  for (const auto& c : cases) EXPECT_EQ(sprintf_values(c.format, c.args), c.want) << c.format;
}

// Bad formats never fail the call; the complaint becomes part of the output, with the type and
// value of the argument. A bad star argument is used up and the value still prints, as in
// %!(BADWIDTH)1. A bad index suppresses the report of extra arguments, but an oversized width does
// not: it ends the format with NOVERB and leaves the 1 to be listed as EXTRA.
TEST(Printf, GoErrorForms) {
  struct {
    const char* format;
    std::vector<Value> args;
    const char* want;
  } cases[] = {
      {"%d", {Value::text("x")}, "%!d(string=x)"},
      {"%s", {Value::i64(5)}, "%!s(int=5)"},
      {"%d", {Value::f64(2.5)}, "%!d(float64=2.5)"},
      {"%t", {Value::i64(1)}, "%!t(int=1)"},
      {"%z", {Value::boolean(true)}, "%!z(bool=true)"},
      {"%d", {Value::nil()}, "%!d(<nil>)"},
      {"%d %d", {Value::i64(1)}, "1 %!d(MISSING)"},
      {"%v", {}, "%!v(MISSING)"},
      {"%d", {Value::i64(1), Value::text("x"), Value::f64(2.5)}, "1%!(EXTRA string=x, float64=2.5)"},
      {"x", {Value::nil()}, "x%!(EXTRA <nil>)"},
      {"%", {}, "%!(NOVERB)"},
      {"%[3]d", {Value::i64(1)}, "%!d(BADINDEX)"},
      {"%[x]d", {Value::i64(1)}, "%!d(BADINDEX)"},
      {"%*d", {Value::text("w"), Value::i64(1)}, "%!(BADWIDTH)1"},
      {"%.*d", {Value::text("p"), Value::i64(1)}, "%!(BADPREC)1"},
      {"%99999999d", {Value::i64(1)}, "%!(NOVERB)%!(EXTRA int=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sprintf_values(c.format, c.args), c.want) << c.format;
}

}  // namespace
}  // namespace brivel::gotmpl
