// Parse failures: every message with its location, and the shapes the
// parser accepts.
#include <gtest/gtest.h>

#include "gotmpl/parser.h"
#include "test_support.h"

namespace brivel::gotmpl {
namespace {

using testing::parse_err;
using testing::render;

TEST(Parser, FailureTexts) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{", "template: :1:unclosed action"},
      {"a\n\n{{.x", "template: :3:unclosed action"},
      {"{{/* x", "template: :1:unclosed comment"},
      {"{{/* x */ .y}}", "template: :1:comment end before closing delimiter"},
      {"{{ print ) }}", "template: :1:unexpected ) in input"},
      {"{{ : }}", "template: :1:expected :="},
      {"{{ € }}", "template: :1:unrecognized character in action €"},
      {"{{ \x01 }}", "template: :1:unrecognized character in action \x01"},
      {"a\n{{ print \x7f }}", "template: :2:unrecognized character in action \x7f"},
      {"{{ .a# }}", "template: :1:bad character #"},
      {"{{ 'a }}", "template: :1:unterminated character constant"},
      {"{{ 12ab }}", "template: :1:bad number syntax: 12a"},
      {"{{ \"abc }}", "template: :1:unterminated quoted string"},
      {"{{ `abc }}", "template: :1:unterminated raw quoted string"},
      {"{{if .x}}a", "template: :1:unexpected EOF"},
      {"{{if .x}}\n\na", "template: :3:unexpected EOF"},
      {"{{end}}", "template: :1:unexpected {{end}}"},
      {"{{else}}", "template: :1:unexpected {{else}}"},
      {"{{ = }}", "template: :1:unexpected = in command"},
      {"{{range .}}{{else}}{{else}}{{end}}", "template: :1:expected end; found {{else}}"},
      {"{{with $a, $b := .}}{{end}}", "template: :1:to many decalarations in with"},
      {"{{range $a, $b, $c := .}}{{end}}", "template: :1:to many decalarations in range"},
      {"{{if}}{{end}}", "template: :1:missing value for if"},
      {"{{}}", "template: :1:missing value for command"},
      {"{{ . | 1 }}", "template: :1:non executable command in pipeline stage 2"},
      {"{{ print | print | \"x\" }}", "template: :1:non executable command in pipeline stage 3"},
      {"{{ \"x\".y }}", "template: :1:unexpected . after term \"x\""},
      {"{{ ..y }}", "template: :1:unexpected . after term ."},
      {"{{ nosuch 1 }}", "template: :1:function nosuch not defined"},
      {"{{ (print 1 }}", "template: :1:unclosed left paren"},
      {"{{ \"\\q\" }}", "template: :1:unable to unqote string: \"\\q\""},
      {"{{ $x }}", "template: :1:undefined variable $x"},
      {"{{if true}}{{$x := 1}}{{end}}{{$x}}", "template: :1:undefined variable $x"},
      {"{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}", "template: :1:template multiple definitions of template a"},
      {"{{define \"a\"}}x{{else}}y{{end}}", "template: :1:unexpected {{else}} in define clause"},
      {"{{define a}}{{end}}", "template: :1:unexpected a in define clause"},
      {"{{define \"x\" 1}}{{end}}", "template: :1:unexpected 1 in define clause"},
      {"{{define \"x\" .y}}{{end}}", "template: :1:unexpected .y in define clause"},
      {"{{template x}}", "template: :1:unexpected x in template clause"},
      {"{{block \"b\" .}}x", "template: :1:unexpected EOF"},
      {"{{ 1e999 }}", "template: :1:illegal number syntax: 1e999"},
      {"{{ + }}", "template: :1:illegal number syntax: +"},
      {"{{ break }}", "template: :1:function break not defined"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text), parse_err(c.want)) << c.text;
}

// Function names are resolved while parsing, so the error is INVALID_ARGUMENT, not the INTERNAL
// that exec_err stands for.
TEST(Parser, UnknownFunctionFailsBeforeAnythingRuns) {
  // The first action would fail at execution; the parse failure wins.
  EXPECT_EQ(render("{{ .a.b }}{{ undefinedfn }}"), parse_err("template: :1:function undefinedfn not defined"));
}

// Both texts are also left unclosed, so the depth error has to come up before the parser reaches
// the end of the input. The limits must stay above the 9000 levels that the next test requires.
TEST(Parser, NestingIsBoundedWithoutCrashing) {
  std::string deep_parens(20000, '(');
  EXPECT_EQ(render("{{" + deep_parens), parse_err("template: :1:max expression depth exceeded"));
  std::string deep_ifs;
  // One block more than 10000, so the limit on open blocks may not be raised past that without
  // changing this test.
  for (int i = 0; i < 10001; ++i) deep_ifs += "{{if 1}}";
  EXPECT_EQ(render(deep_ifs), parse_err("template: :1:max nesting depth exceeded"));
}

// Parsing and execution both have to cope with this depth, since the text is rendered and not
// merely parsed.
TEST(Parser, DeepButAllowedNestingParsesAndRuns) {
  std::string text;
  for (int i = 0; i < 9000; ++i) text += "{{with .}}";
  text += "x";
  for (int i = 0; i < 9000; ++i) text += "{{end}}";
  // The data must be a non-empty value: with skips its body otherwise, and the x in the middle
  // would not be printed. Dot stays true at each level, because each with sets it to the same
  // value.
  EXPECT_EQ(render(text, Value::boolean(true)), "x");
  std::string parens = "{{" + std::string(9000, '(') + "1" + std::string(9000, ')') + "}}";
  EXPECT_EQ(render(parens), "1");
}

// Literals are read and then printed in plain form, so the base is lost: 0x1F gives 16 + 15 = 31,
// and 017 is octal, 8 + 7 = 15. A character constant prints as its code, 97 for 'a'. The largest
// unsigned 64-bit integer must come through without rounding, and floats drop a zero fraction and,
// at these sizes, the exponent.
TEST(Parser, NumberLiterals) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{ 42 }}", "42"},        {"{{ -7 }}", "-7"},     {"{{ +3 }}", "3"},
      {"{{ 0x1F }}", "31"},      {"{{ 017 }}", "15"},    {"{{ 2.5 }}", "2.5"},
      {"{{ 2.0 }}", "2"},        {"{{ 1e3 }}", "1000"},  {"{{ .5 }}", "0.5"},
      {"{{ 'a' }}", "97"},       {"{{ '\\n' }}", "10"},  {"{{ 18446744073709551615 }}", "18446744073709551615"},
      {"{{ -1.5e-7 }}", "-0.00000015"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace brivel::gotmpl
