// helmish::generate and quote: status codes, messages and quoting rules.
#include "file_generation/helmish.h"

#include <gtest/gtest.h>

namespace brivel::helmish {
namespace {

using gotmpl::Value;

TEST(Helmish, StatusCodesAndMessages) {
  Value data = Value::map({{"name", Value::text("abc")}});
  auto ok = generate("name: {{ .name }}", data);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "name: abc");

  auto parse = generate("{{ .name ", data);
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.status().code, StatusCode::kInvalidArgument);
  EXPECT_EQ(parse.status().message, "template: :1:unclosed action");

  auto exec = generate("{{ .Values.replicas }}", data);
  ASSERT_FALSE(exec.ok());
  EXPECT_EQ(exec.status().code, StatusCode::kInternal);
  EXPECT_EQ(exec.status().message, "only maps and objects have fields");

  auto text_only = generate("no actions here\n", Value());
  ASSERT_TRUE(text_only.ok());
  EXPECT_EQ(*text_only, "no actions here\n");
  EXPECT_EQ(*generate("", data), "");
}

TEST(Helmish, Quote) {
  Value data = Value::map({
      {"plain", Value::text("abc")},
      {"quoted", Value::text("\"abc\"")},
      {"one", Value::text("\"")},
      {"open", Value::text("\"abc")},
      {"inner", Value::text("a\"b\\c\n")},
      {"port", Value::f64(8080)},
      {"frac", Value::f64(2.5)},
      {"on", Value::boolean(true)},
      {"m", Value::map({{"k", Value::text("v")}})},
  });
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{ quote .plain }}", "\"abc\""},
      {"{{ quote .quoted }}", "\"abc\""},
      {"{{ quote .one }}", "\"\"\""},
      {"{{ quote .open }}", "\"\"abc\""},
      {"{{ quote .inner }}", "\"a\"b\\c\n\""},
      {"{{ quote .port }} {{ quote .frac }} {{ quote .on }} {{ quote false }}", "\"8080\" \"2.5\" \"true\" \"false\""},
      {"{{ .plain | quote }}", "\"abc\""},
      {"{{ quote .plain 1 2 }}", "\"abc\""},
  };
  for (const auto& c : cases) {
    auto r = generate(c.text, data);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.status().message;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  for (const char* bad : {"{{ quote .missing }}", "{{ quote .m }}", "{{ quote nil }}"}) {
    auto r = generate(bad, data);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.status().code, StatusCode::kInternal);
    EXPECT_EQ(r.status().message, "A literal arg is required requires exactly 1 argument(s)") << bad;
  }
  auto none = generate("{{ quote }}", data);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().code, StatusCode::kInternal);
  EXPECT_EQ(none.status().message, "quote requires at least 1 argument(s)");
}

TEST(Helmish, NumbersFromDataPrintByTheIntegerRule) {
  Value data = Value::map({{"a", Value::f64(3)}, {"b", Value::f64(2.5)}, {"c", Value::f64(-2.5)},
                           {"d", Value::f64(1e30)}, {"e", Value::f64(-0.0)}});
  EXPECT_EQ(*generate("{{.a}} {{.b}} {{.c}} {{.d}} {{.e}}", data), "3 2.5 -2.5 1000000000000000000000000000000 0");
}

TEST(Helmish, InvalidUtf8OutputFails) {
  Value data = Value::map({{"bad", Value::text(std::string("a\xff", 2))}});
  auto r = generate("{{.bad}}", data);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code, StatusCode::kInternal);
  EXPECT_EQ(r.status().message, "unable to convert output to uft-8: invalid utf-8 sequence of 1 bytes from index 1");
}

}  // namespace
}  // namespace brivel::helmish
