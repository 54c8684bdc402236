// The function table: its exact contents, the built-ins and the Sprig set,
// with their argument checks.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace brivel::gotmpl {
namespace {

using testing::exec_err;
using testing::render;

// Runs small templates through render and checks the text that comes back, so a case covers
// parsing, argument passing, the function itself and the printing of its result together. A failed
// execution comes back in that same text, wrapped with "ERR(" in front, and exec_err builds the
// wrapped form from the expected message. Most tests are tables of template and wanted text walked
// by one loop, with the template as the failure note. The tests share no state and can run in any
// order; only the name check reads helmish::function_table() directly.
TEST(Functions, TableHasExactlyTheFiftyNames) {
  std::vector<std::string> want = {
      "and", "or", "not", "len", "index", "print", "println", "printf", "urlquery", "call", "eq", "ne", "lt", "le",
      "gt", "ge", "base64encode", "base64decode", "base32encode", "base32decode", "abbrev", "abbrevboth", "upper",
      "lower", "initials", "randAlphaNumeric", "randAlpha", "randAscii", "randNumeric", "untitle", "replace",
      "plural", "trunc", "join", "split", "substring", "trim", "trimAll", "trimSuffix", "trimPrefix", "contains",
      "hasSuffix", "hasPrefix", "nospace", "repeat", "indent", "nindent", "now", "default", "quote"};
  // Vector equality compares position by position and names() is expected in sorted order, so
  // sorting here lets the list above stay grouped by purpose.
  std::sort(want.begin(), want.end());
  // Full equality catches an extra or repeated name as well as a missing one, so adding a function
  // to the table means adding it here too.
  EXPECT_EQ(helmish::function_table().names(), want);
}

TEST(Functions, Builtins) {
  // The é takes two bytes in UTF-8, so len of "héllo" is 6. The key "1" is a text, yet index .m 1
  // reaches it with a number.
  Value data = Value::map({
      {"list", Value::list({Value::f64(10), Value::f64(20)})},
      {"m", Value::map({{"k", Value::text("v")}, {"1", Value::text("one")}})},
      {"s", Value::text("héllo")},
  });
  // and gives back the first empty argument or else the last, so "and 1 0 2" is 0 and "and 1 2" is
  // 2; or mirrors that, and "or 0 \"\"" ends in an empty text, which leaves the trailing space.
  // print puts a space only between neighbours that are both not texts, whereas println always
  // does. eq wants every further argument to equal the first, so "eq 1 1 2" is false, and 1
  // against "1" is unequal rather than a failure.
  struct {
    const char* text;
    std::string want;
  } cases[] = {
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" 3}} {{or 0 \"\"}}", "0 2 3 "},
      {"{{not 0}} {{not .s}}", "true false"},
      {"{{len .s}} {{len .list}} {{len .m}}", "6 2 2"},
      {"{{index .list 1}} {{index .m \"k\"}} {{index .m 1}} {{index .m \"zz\"}}", "20 v one <no value>"},
      {"{{print 1 2 \"a\" 3 \"b\" \"c\" true false}}", "1 2a3bctrue false"},
      {"{{println 1 \"a\" .missing}}", "1 a <no value>\n"},
      {"{{urlquery \"a b&c=d/é\"}}", "a+b%26c%3Dd%2F%C3%A9"},
      {"{{eq 1 1}} {{eq 1 1 1}} {{eq 1 1 2}} {{eq 1 2 1}} {{eq \"a\" \"a\"}} {{eq 1 \"1\"}}",
       "true true false false true false"},
      {"{{eq 3 3.0}} {{eq .list.missing .missing}} {{eq nil}}", "ERR"},
      {"{{ne 1 2}} {{ne \"a\" \"a\"}}", "true false"},
      {"{{lt 1 2}} {{le 2 2}} {{gt 1.5 1}} {{ge -1 0}} {{lt \"a\" \"b\"}} {{lt false true}}",
       "true true true false true true"},
  };
  for (const auto& c : cases) {
    std::string got = render(c.text, data);
    if (c.want == "ERR") {
      // rfind with position 0 tests only the start of the text. The output that the row's first eq
      // would have written must therefore not come before the failure.
      EXPECT_EQ(got.rfind("ERR(", 0), 0u) << c.text;
    } else {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(Functions, BuiltinFailures) {
  // A wrong argument count names the bound it broke, "at least" for open-ended functions and
  // "exactly" for fixed ones. Other messages quote the printed value. Indexing a text fails,
  // unlike a missing map key, which gives <no value>.
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{eq 1}}", "eq requires at least 2 argument(s)"},
      {"{{ne 1}}", "ne requires exactly 2 argument(s)"},
      {"{{lt 1 2 3}}", "lt requires exactly 2 argument(s)"},
      {"{{not 1 2}}", "not requires exactly 1 argument(s)"},
      {"{{len 3}}", "unable to call len on 3"},
      {"{{index 1}}", "index requires at least 2 argument(s)"},
      {"{{index \"s\" 1}}", "unable to get 1 in s"},
      {"{{printf}}", "printf requires at least 1 argument(s)"},
      {"{{printf 1}}", "printf requires a format string"},
      {"{{call 1}}", "call requires the first argument to be a function"},
      {"{{lt 1 \"a\"}}", "unable to compare 1 and a"},
      {"{{and}}", "and requires at least 1 argument(s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text), exec_err(c.want)) << c.text;
}

// The nil constant reaches every function as a value of its own. Functions
// that take any value treat it as empty (and print it as "nil"); functions
// that need a text, a number or a collection refuse it.
TEST(Functions, NilArguments) {
  // One number is enough to show how a list is printed inside a failure text, as [10].
  Value data = Value::map({{"list", Value::list({Value::f64(10)})}});
  // print writes nil, but printf follows Go's forms: <nil> for %v and %T, and a mismatch text for
  // %s and %d. Equality looks at the value, not at emptiness, so nil differs from 0, "" and false.
  // join accepts nil as its collection and gives an empty text, which is why only its separator
  // appears among the typed cases below.
  struct {
    const char* text;
    const char* want;
  } renders[] = {
      {"{{print nil}}|{{print nil 1 \"a\" nil}}|{{println nil \"a\"}}", "nil|nil 1anil|nil a\n"},
      {"{{printf \"%v %s %d %T\" nil nil nil nil}}", "<nil> %!s(<nil>) %!d(<nil>) <nil>"},
      {"{{urlquery nil}}", "nil"},
      {"{{and nil 1}} {{and 1 nil}} {{or nil 0}} {{or nil \"x\"}} {{not nil}}", "nil nil 0 x true"},
      {"{{eq nil nil}} {{eq nil 0}} {{eq \"\" nil}} {{eq 1 2 nil}} {{ne nil nil}} {{ne nil false}}",
       "true false false false false true"},
      {"{{default \"d\" nil}} {{default nil \"v\"}} {{default nil nil}}", "d v nil"},
      {"[{{join \",\" nil}}]", "[]"},
  };
  for (const auto& c : renders) EXPECT_EQ(render(c.text, data), c.want) << c.text;

  // Ordering refuses nil even against itself, although eq nil nil is true.
  struct {
    const char* text;
    const char* want;
  } failures[] = {
      {"{{call nil}}", "call requires the first argument to be a function"},
      {"{{len nil}}", "unable to call len on nil"},
      {"{{index nil 0}}", "unable to get 0 in nil"},
      {"{{index .list nil}}", "unable to get nil in [10]"},
      {"{{lt nil 1}}", "unable to compare nil and 1"},
      {"{{ge nil nil}}", "unable to compare nil and nil"},
      {"{{printf nil}}", "printf requires a format string"},
  };
  for (const auto& c : failures) EXPECT_EQ(render(c.text, data), exec_err(c.want)) << c.text;

  // Every Sprig parameter that wants a text or an integer, given nil.
  const char* typed[] = {
      "{{base64encode nil}}", "{{base64decode nil}}", "{{base32encode nil}}", "{{base32decode nil}}",
      "{{abbrev nil \"abcdef\"}}", "{{abbrev 5 nil}}", "{{abbrevboth nil 5 \"abcdef\"}}",
      "{{abbrevboth 1 nil \"abcdef\"}}", "{{abbrevboth 1 5 nil}}", "{{upper nil}}", "{{lower nil}}",
      "{{initials nil}}", "{{untitle nil}}", "{{randAlphaNumeric nil}}", "{{randAlpha nil}}", "{{randAscii nil}}",
      "{{randNumeric nil}}", "{{replace nil \"b\" \"a\"}}", "{{replace \"a\" nil \"a\"}}",
      "{{replace \"a\" \"b\" nil}}", "{{plural nil \"b\" 1}}", "{{plural \"a\" nil 1}}",
      "{{plural \"a\" \"b\" nil}}", "{{trunc nil \"a\"}}", "{{trunc 1 nil}}", "{{join nil .list}}",
      "{{split nil \"a\"}}", "{{split \",\" nil}}", "{{substring nil 1 \"a\"}}", "{{substring 0 nil \"a\"}}",
      "{{substring 0 1 nil}}", "{{trim nil}}", "{{trimAll nil \"a\"}}", "{{trimAll \"a\" nil}}",
      "{{trimSuffix nil \"a\"}}", "{{trimSuffix \"a\" nil}}", "{{trimPrefix nil \"a\"}}",
      "{{trimPrefix \"a\" nil}}", "{{contains nil \"a\"}}", "{{contains \"a\" nil}}", "{{hasSuffix nil \"a\"}}",
      "{{hasSuffix \"a\" nil}}", "{{hasPrefix nil \"a\"}}", "{{hasPrefix \"a\" nil}}", "{{nospace nil}}",
      "{{repeat nil \"a\"}}", "{{repeat 1 nil}}", "{{indent nil \"a\"}}", "{{indent 1 nil}}",
      "{{nindent nil \"a\"}}", "{{nindent 1 nil}}",
  };
  // Each call has the right number of arguments and exactly one nil, so the conversion failure can
  // come only from that position.
  for (const char* text : typed) {
    EXPECT_EQ(render(text, data), exec_err("unable to convert argument from value")) << text;
  }
  // now takes no parameters, so a nil still counts as one argument too many and the count check
  // answers, not the conversion.
  EXPECT_EQ(render("{{now nil}}"), exec_err("now requires exactly 0 argument(s)"));
}

TEST(Functions, Sprig) {
  // The nil in the list must vanish from join without leaving a doubled separator: a, 2, nil, 1.5
  // gives "a-2-1.5".
  Value data = Value::map({
      {"list", Value::list({Value::text("a"), Value::f64(2), Value::nil(), Value::f64(1.5)})},
      {"zero", Value::f64(0)},
  });
  // Malformed base64 and base32 input does not stop the template: the decoder's message becomes
  // the output. Abbreviation widths include the dots, so width 5 leaves "he..."; width 3 returns
  // the text unchanged. split gives a map keyed _0, _1 and so on and keeps empty pieces, so
  // "a,b,,c" has 4 entries. substring excludes its end; a negative start means 0 and a negative
  // end means the end of the text. The characters @, [ and { sit next to the ASCII letter ranges
  // and must survive a case change.
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{base64encode \"hello\"}} {{base64decode \"aGVsbG8=\"}}", "aGVsbG8= hello"},
      {"{{base64decode \"aGVsbG8\"}}", "illegal base64 data at input byte 4"},
      {"{{base64decode \"a$==\"}}", "illegal base64 data at input byte 1"},
      {"{{base32encode \"hello\"}} {{base32decode \"NBSWY3DP\"}}", "NBSWY3DP hello"},
      {"{{base32decode \"NBSWY3D\"}}", "illegal base32 data at input byte 0"},
      {"{{abbrev 5 \"hello world\"}} {{abbrev 3 \"hello world\"}} {{abbrev 20 \"hi\"}}", "he... hello world hi"},
      {"{{abbrevboth 5 10 \"1234 5678 9123\"}}", "...5678..."},
      {"{{abbrevboth 0 10 \"1234 5678 9123\"}}", "1234 56..."},
      {"{{upper \"héllo\"}} {{lower \"HÉLLO\"}}", "HÉLLO héllo"},
      {"{{upper \"var_1-z@A[{\"}} {{lower \"VAR_1-Z@a[{\"}} {{upper \"\"}}", "VAR_1-Z@A[{ var_1-z@a[{ "},
      {"{{initials \"first  last\"}}", "fl"},
      {"{{untitle \"Hello World\"}}", "hello world"},
      {"{{replace \"a\" \"b\" \"banana\"}} {{replace \"\" \"-\" \"ab\"}}", "bbnbnb -a-b-"},
      {"{{plural \"one\" \"many\" 1}} {{plural \"one\" \"many\" 2}}", "one many"},
      {"{{trunc 3 \"abcdef\"}} {{trunc -2 \"abcdef\"}} {{trunc 10 \"ab\"}}", "abc ef ab"},
      {"{{join \"-\" .list}} {{join \",\" \"solo\"}}", "a-2-1.5 solo"},
      {"{{$m := split \",\" \"a,b,,c\"}}{{$m._0}}{{$m._1}}{{$m._2}}{{$m._3}} {{len $m}}", "abc 4"},
      {"{{substring 1 3 \"abcdef\"}} {{substring -1 2 \"abcdef\"}} {{substring 2 -1 \"abcdef\"}}", "bc ab cdef"},
      {"{{trim \"  a b \\n\"}}|{{trimAll \"xy\" \"xyaxbyx\"}}|{{trimSuffix \".go\" \"a.go\"}}|{{trimPrefix \"a\" \"abc\"}}",
       "a b|axb|a|bc"},
      {"{{contains \"ell\" \"hello\"}} {{hasSuffix \"lo\" \"hello\"}} {{hasPrefix \"x\" \"hello\"}}",
       "true true false"},
      {"{{nospace \" a b\\tc\\n\"}}", "abc"},
      {"{{repeat 3 \"ab\"}}|{{repeat 0 \"ab\"}}", "ababab|"},
      {"{{indent 2 \"a\\nb\"}}|{{nindent 2 \"a\"}}", "  a\n  b|\n  a"},
      {"{{default \"d\" \"\"}} {{default \"d\" \"x\"}} {{default \"d\" .zero}} {{default \"d\" .missing}} "
       "{{.missing | default \"p\"}} {{default \"d\" false}} {{default \"d\" 5}}",
       "d x d d p d 5"},
      {"{{len (randAlphaNumeric 12)}} {{len (randAlpha 5)}} {{len (randAscii 7)}} {{len (randNumeric 9)}} "
       "{{randAlpha 0}}|{{randNumeric -3}}|",
       "12 5 7 9 ||"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, data), c.want) << c.text;
}

TEST(Functions, RandomTextsUseTheirAlphabets) {
  std::string digits = render("{{randNumeric 200}}");
  // npos means that no character falls outside the alphabet. An empty text would pass as well; the
  // lengths are checked in the Sprig cases.
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  std::string letters = render("{{randAlpha 200}}");
  EXPECT_EQ(letters.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  std::string ascii = render("{{randAscii 200}}");
  // The range is printable ASCII, from space to tilde.
  for (char c : ascii) EXPECT_TRUE(c >= 32 && c <= 126);
  // Two separate renders must differ; with 32 random characters a chance match is negligible.
  EXPECT_NE(render("{{randAlphaNumeric 32}}"), render("{{randAlphaNumeric 32}}"));
}

TEST(Functions, NowGivesUnixSeconds) {
  std::string got = render("{{now.Unix}}");
  // This must stop the test: an empty text would pass the digit check below and then make stoll
  // throw.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.find_first_not_of("0123456789"), std::string::npos) << got;
  // The value moves with the clock, so only a lower bound can be checked.
  EXPECT_GT(std::stoll(got), 1600000000LL);
}

TEST(Functions, SprigFailures) {
  // A piped value is added as the last argument, so "a" | upper "b" passes two. Texts and
  // fractions are not turned into integers: "3" and 1.5 are both refused as a repeat count. A
  // negative count fails in repeat, while the random functions give an empty text for one. Sizes
  // of 20000000 are over the 16777216-byte limit.
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{default \"x\"}}", "default requires exactly 2 argument(s)"},
      {"{{default 1 2 3}}", "default requires exactly 2 argument(s)"},
      {"{{upper}}", "upper requires at least 1 argument(s)"},
      {"{{\"a\" | upper \"b\"}}", "upper requires exactly 1 argument(s)"},
      {"{{upper 1}}", "unable to convert argument from value"},
      {"{{repeat \"3\" \"a\"}}", "unable to convert argument from value"},
      {"{{repeat 1.5 \"a\"}}", "unable to convert argument from value"},
      {"{{repeat -1 \"a\"}}", "strings: negative Repeat count"},
      {"{{substring 4 2 \"abcdef\"}}", "substring: slice bounds out of range [4:2] with length 6"},
      {"{{indent 20000000 \"a\"}}", "indent: result exceeds the limit of 16777216 bytes"},
      {"{{randAlpha 20000000}}", "randAlpha: result exceeds the limit of 16777216 bytes"},
  };
  // Comparing with exec_err also proves that the message arrived as a failure and not as ordinary
  // output, as the decoders' messages do.
  for (const auto& c : cases) EXPECT_EQ(render(c.text), exec_err(c.want)) << c.text;
}

}  // namespace
}  // namespace brivel::gotmpl
