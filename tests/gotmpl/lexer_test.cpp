/*
 * Turns the lexer's item stream for a short template text into one line of text and compares it
 * with an expected line. The helper lex_all drives the lexer until it delivers the end item or an
 * error, so the case tables need just an input and a string. The last test calls the lexer
 * directly, because it needs item positions, which the one-line form leaves out.
 */
#include "gotmpl/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivel::gotmpl {
namespace {

// Items rendered as "type:text" for compact expectations.
std::string lex_all(std::string_view input) {
  // Indexed by the numeric value of ItemType, so the order must follow the enumerators; one
  // inserted in the middle would shift the names after it.
  static const char* names[] = {"err", "bool", "char", "charconst", ":=", "EOF", "field", "ident", "{{", "(",
                                "num", "|", "raw", "}}", ")", "sp", "str", "text", "var", "block", ".",
                                "define", "else", "end", "if", "nil", "range", "template", "with"};
  Lexer lex(input);
  std::string out;
  // The bound keeps a lexer that reaches neither the end nor an error from hanging the test.
  for (int guard = 0; guard < 1000; ++guard) {
    Item it = lex.next();
    if (!out.empty()) out += ' ';
    out += names[static_cast<int>(it.type)];
    bool self_describing = it.type == ItemType::kEOF || it.type == ItemType::kLeftDelim ||
                           it.type == ItemType::kRightDelim || it.type == ItemType::kSpace ||
                           it.type == ItemType::kColonEquals || it.type == ItemType::kLeftParen ||
                           it.type == ItemType::kRightParen || it.type == ItemType::kPipe || it.type == ItemType::kDot;
    if (!self_describing) {
      out += ':';
      out += std::string(it.val);
    }
    if (it.type == ItemType::kEOF || it.type == ItemType::kError) break;
  }
  return out;
}

// Blanks inside an action are items of their own, and .a.b arrives as two field items. A sign or
// dot can open a number, as in -1.5e3 and .5, while a lone . is the dot item.
TEST(Lexer, ItemsOfEachKind) {
  struct {
    const char* input;
    const char* want;
  } cases[] = {
      {"", "EOF"},
      {"plain text", "text:plain text EOF"},
      {"a{{.x}}b", "text:a {{ field:.x }} text:b EOF"},
      {"{{ .a.b }}", "{{ sp field:.a field:.b sp }} EOF"},
      {"{{$x := 1}}", "{{ var:$x sp := sp num:1 }} EOF"},
      {"{{$}}", "{{ var:$ }} EOF"},
      {"{{range $i, $v := .}}", "{{ range:range sp var:$i char:, sp var:$v sp := sp . }} EOF"},
      {"{{\"a\\\"b\" `r` 'c' -1.5e3 0x1F true nil}}",
       "{{ str:\"a\\\"b\" sp raw:`r` sp charconst:'c' sp num:-1.5e3 sp num:0x1F sp bool:true sp nil:nil }} EOF"},
      {"{{if}}{{else}}{{end}}{{with}}{{define}}{{block}}{{template}}",
       "{{ if:if }} {{ else:else }} {{ end:end }} {{ with:with }} {{ define:define }} {{ block:block }} "
       "{{ template:template }} EOF"},
      {"{{(f .x) | g}}", "{{ ( ident:f sp field:.x ) sp | sp ident:g }} EOF"},
      {"{{.}}", "{{ . }} EOF"},
      {"{{.5}}", "{{ num:.5 }} EOF"},
      // Tabs separate like blanks; control characters inside quotes are text.
      {"{{\t1\t\"\x01\"}}", "{{ sp num:1 sp str:\"\x01\" }} EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex_all(c.input), c.want) << c.input;
}

// A trim marker also takes the blank that sets it off, so {{- .x -}} yields no sp item, but with
// two blanks before -}} one remains. A comment yields no item, which leaves two text items side by
// side.
TEST(Lexer, TrimMarkersAndComments) {
  struct {
    const char* input;
    const char* want;
  } cases[] = {
      {"a  {{- .x -}}  b", "text:a {{ field:.x }} text:b EOF"},
      {"a \n{{- /* c */ -}}\n b", "text:a text:b EOF"},
      {"a {{/* c */}} b", "text:a  text: b EOF"},
      {"a {{-3}}", "text:a  {{ num:-3 }} EOF"},  // no blank after '-': a number
      {"{{.x  -}} y", "{{ field:.x sp }} text:y EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex_all(c.input), c.want) << c.input;
}

// Items before the error are still delivered, but the one being read is lost: {{ .a# }} gives sp
// and then the error, without a field.
TEST(Lexer, ErrorsStopTheItemStream) {
  struct {
    const char* input;
    const char* want;
  } cases[] = {
      {"{{", "{{ err:unclosed action"},
      {"{{.x\n}}", "{{ field:.x err:unclosed action"},
      {"{{/* x", "err:unclosed comment"},
      {"{{/* x */ .y}}", "err:comment end before closing delimiter"},
      {"{{ ) }}", "{{ sp ) err:unexpected right paren )"},
      {"{{ (x }}", "{{ sp ( ident:x sp err:unclosed left paren"},
      {"{{ : }}", "{{ sp err:expected :="},
      {"{{ € }}", "{{ sp err:unrecognized character in action €"},
      // Control characters are not punctuation: refused where an item starts.
      {"{{ \x01 }}", "{{ sp err:unrecognized character in action \x01"},
      {"{{\x1f}}", "{{ err:unrecognized character in action \x1f"},
      {"{{ 1\x7f}}", "{{ sp num:1 err:unrecognized character in action \x7f"},
      {"{{ .a\x01 }}", "{{ sp err:bad character \x01"},
      {"{{ .a# }}", "{{ sp err:bad character #"},
      {"{{ 'a }}", "{{ sp err:unterminated character constant"},
      {"{{ 12ab }}", "{{ sp err:bad number syntax: 12a"},
      {"{{ \"abc }}", "{{ sp err:unterminated quoted string"},
      {"{{ `abc }}", "{{ sp err:unterminated raw quoted string"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex_all(c.input), c.want) << c.input;
}

TEST(Lexer, LinesCountNewlinesBeforeTheItem) {
  std::string_view input = "a\nb{{ `x\ny` .z}}\n{{.w}}";
  Lexer lex(input);
  int z_line = 0, w_line = 0;
  for (Item it = lex.next(); it.type != ItemType::kEOF && it.type != ItemType::kError; it = lex.next()) {
    if (it.val == ".z") z_line = line_at(input, it.pos);
    if (it.val == ".w") w_line = line_at(input, it.pos);
  }
  EXPECT_EQ(z_line, 3);
  EXPECT_EQ(w_line, 4);
}

}  // namespace
}  // namespace brivel::gotmpl
