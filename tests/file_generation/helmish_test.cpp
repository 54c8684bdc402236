// helmish::generate and quote: status codes, messages and quoting rules,
// with the parsed-template cache off and on; the cache's own rules.
#include "file_generation/helmish.h"

#include <gtest/gtest.h>

#include "file_generation/template_cache.h"
#include "util/memory_budget.h"

namespace brivel::helmish {
namespace {

using gotmpl::Value;

// Every case renders twice through a cache of the test's limit (0: off), so
// that with the cache on the second answer comes from the kept tree; both
// answers must be the same.
class Helmish : public ::testing::TestWithParam<std::size_t> {
 protected:
  Result<std::string> generate(std::string_view text, const Value& data) {
    Result<std::string> first = helmish::generate(text, data, &cache_);
    Result<std::string> second = helmish::generate(text, data, &cache_);
    EXPECT_EQ(first.ok(), second.ok()) << text;
    if (first.ok() && second.ok()) {
      EXPECT_EQ(*first, *second) << text;
    } else if (!first.ok() && !second.ok()) {
      EXPECT_EQ(first.status().code, second.status().code) << text;
      EXPECT_EQ(first.status().message, second.status().message) << text;
    }
    return second;
  }

  TemplateCache cache_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(TemplateCache, Helmish, ::testing::Values(0, kDefaultTemplateCacheLimit),
                         [](const auto& info) { return info.param ? "Cached" : "Uncached"; });

TEST_P(Helmish, StatusCodesAndMessages) {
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

TEST_P(Helmish, Quote) {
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

TEST_P(Helmish, NumbersFromDataPrintByTheIntegerRule) {
  Value data = Value::map({{"a", Value::f64(3)}, {"b", Value::f64(2.5)}, {"c", Value::f64(-2.5)},
                           {"d", Value::f64(1e30)}, {"e", Value::f64(-0.0)}});
  EXPECT_EQ(*generate("{{.a}} {{.b}} {{.c}} {{.d}} {{.e}}", data), "3 2.5 -2.5 1000000000000000000000000000000 0");
}

TEST_P(Helmish, InvalidUtf8OutputFails) {
  Value data = Value::map({{"bad", Value::text(std::string("a\xff", 2))}});
  auto r = generate("{{.bad}}", data);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code, StatusCode::kInternal);
  EXPECT_EQ(r.status().message, "unable to convert output to uft-8: invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(TemplateCache, AChangedByteRendersTheNewText) {
  TemplateCache cache(kDefaultTemplateCacheLimit);
  Value data = Value::map({{"x", Value::text("1")}});
  EXPECT_EQ(*generate("a{{ .x }}", data, &cache), "a1");
  EXPECT_EQ(*generate("b{{ .x }}", data, &cache), "b1");
  EXPECT_EQ(*generate("a{{ .x }}", data, &cache), "a1");
  EXPECT_EQ(cache.counts().hits, 1u);
  EXPECT_EQ(cache.counts().entries, 2u);
}

TEST(TemplateCache, ParseFailuresAreReportedOnEveryCallAndNeverKept) {
  TemplateCache cache(kDefaultTemplateCacheLimit);
  for (int call = 0; call < 3; ++call) {
    auto r = generate("{{ .name ", Value(), &cache);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code, StatusCode::kInvalidArgument);
    EXPECT_EQ(r.status().message, "template: :1:unclosed action");
  }
  EXPECT_EQ(cache.counts().entries, 0u);
  EXPECT_EQ(cache.counts().misses, 3u);
}

// The least recently used trees go first; an evicted or never kept text
// still renders, and every byte kept is charged to the budget until its
// last user lets go.
TEST(TemplateCache, StaysWithinItsLimitAndItsBudget) {
  MemoryBudget budget(std::size_t{1} << 30);
  Value data = Value::map({{"x", Value::text("v")}});
  auto text = [](int n) { return "template " + std::to_string(n) + " {{ .x }}"; };
  {
    // Room for a few small trees.
    TemplateCache measure(kDefaultTemplateCacheLimit, budget);
    ASSERT_TRUE(generate(text(0), data, &measure).ok());
    const std::size_t one = measure.counts().bytes;
    ASSERT_GT(one, text(0).size());

    TemplateCache cache(3 * one + one / 2, budget);
    for (int n = 0; n < 20; ++n) {
      EXPECT_EQ(*generate(text(n), data, &cache), "template " + std::to_string(n) + " v");
      EXPECT_LE(cache.counts().bytes, cache.limit());
    }
    EXPECT_EQ(cache.counts().entries, 3u);
    EXPECT_EQ(cache.counts().evictions, 17u);
    // The newest is kept, the oldest was evicted and is parsed again.
    std::uint64_t misses = cache.counts().misses;
    EXPECT_TRUE(generate(text(19), data, &cache).ok());
    EXPECT_EQ(cache.counts().misses, misses);
    EXPECT_TRUE(generate(text(0), data, &cache).ok());
    EXPECT_EQ(cache.counts().misses, misses + 1);

    // A tree held while it is evicted stays valid and charged.
    auto held = cache.find(text(0));
    ASSERT_TRUE(held);
    for (int n = 100; n < 110; ++n) ASSERT_TRUE(generate(text(n), data, &cache).ok());
    EXPECT_EQ(cache.find(text(0)), nullptr);
    EXPECT_EQ(*held->execute(data), "template 0 v");
    EXPECT_GT(budget.in_use(), cache.counts().bytes + measure.counts().bytes);
    held.reset();
    EXPECT_EQ(budget.in_use(), cache.counts().bytes + measure.counts().bytes);

    // A tree bigger than the whole limit is rendered but not kept.
    std::string big(4 * one, 'x');
    EXPECT_EQ(generate(big + "{{ .x }}", data, &cache)->size(), big.size() + 1);
    EXPECT_EQ(cache.find(big + "{{ .x }}"), nullptr);
  }
  EXPECT_EQ(budget.in_use(), 0u);

  // A budget without room keeps nothing, and rendering goes on.
  MemoryBudget full(16);
  TemplateCache starved(kDefaultTemplateCacheLimit, full);
  EXPECT_EQ(*generate(text(1), data, &starved), "template 1 v");
  EXPECT_EQ(starved.counts().entries, 0u);
  EXPECT_EQ(full.in_use(), 0u);
}

// One value tree is read by many renderings of kept trees; none of them
// changes it (compared against an equal tree built separately).
TEST(TemplateCache, SharedDataIsNotChangedByRenderings) {
  auto build = [] {
    return Value::map({{"name", Value::text("web")},
                       {"labels", Value::map({{"b", Value::f64(2)}, {"a", Value::text("x")}})},
                       {"list", Value::list({Value::f64(1.5), Value::boolean(true)})}});
  };
  const Value data = build();
  const Value pristine = build();
  TemplateCache cache(kDefaultTemplateCacheLimit);
  const char* templates[] = {
      "{{ range $k, $v := .labels }}{{ $k }}={{ $v | quote }} {{ end }}",
      "{{ $x := .name }}{{ with .labels }}{{ .a | upper }}{{ end }}{{ $x }}",
      "{{ index .list 0 }} {{ len .labels }} {{ split \",\" \"a,b\" }} {{ printf \"%v\" . }}",
  };
  for (int round = 0; round < 3; ++round) {
    for (const char* t : templates) ASSERT_TRUE(generate(t, data, &cache).ok()) << t;
  }
  EXPECT_TRUE(data == pristine);
  EXPECT_EQ(*generate("{{ range $k, $v := .labels }}{{ $k }}{{ end }}", data, &cache), "ab");
}

}  // namespace
}  // namespace brivel::helmish
