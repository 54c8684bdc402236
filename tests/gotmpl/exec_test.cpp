// Execution: the language's constructs over data, the printing rules, and
// the execution failure texts.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "gotmpl/template.h"
#include "test_support.h"
#include "scheduler/fiber.h"
#include "scheduler/stack.h"

namespace brivel::gotmpl {
namespace {

using testing::exec_err;
using testing::render;

Value sample_data() {
  return Value::map({
      {"name", Value::text("web")},
      {"port", Value::f64(8080)},
      {"ratio", Value::f64(2.5)},
      {"neg", Value::f64(-2.5)},
      {"on", Value::boolean(true)},
      {"off", Value::boolean(false)},
      {"empty", Value::text("")},
      {"zero", Value::f64(0)},
      {"nested", Value::map({{"inner", Value::map({{"deep", Value::text("D")}})}, {"n", Value::f64(3)}})},
      {"items", Value::list({Value::text("a"), Value::text("b"), Value::text("c")})},
      {"none", Value::nil()},
  });
}

TEST(Exec, LanguageConstructs) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"only text", "only text"},
      {"a{{/* comment */}}b", "ab"},
      {"{{.name}}:{{.port}}", "web:8080"},
      {"{{.ratio}} {{.neg}} {{.nested.n}}", "2.5 -2.5 3"},
      {"{{.missing}}", "<no value>"},
      {"{{.none}}", "nil"},
      {"{{.on}} {{.off}}", "true false"},
      {"{{.nested.inner.deep}} {{$.nested.inner.deep}}", "D D"},
      {"{{(.nested).inner.deep}}", "D"},
      {"{{with .nested}}{{.inner.deep}}{{$.name}}{{end}}", "Dweb"},
      {"{{with .missing}}yes{{else}}no{{end}}", "no"},
      {"{{if .on}}1{{end}}{{if .off}}2{{else}}3{{end}}", "13"},
      {"{{if .off}}1{{else if .empty}}2{{else if .zero}}3{{else if .port}}4{{else}}5{{end}}", "4"},
      {"{{if .items}}L{{end}}{{if .nested}}M{{end}}{{if .none}}N{{end}}", "LM"},
      {"{{range .items}}[{{.}}]{{end}}", "[a][b][c]"},
      {"{{range $i, $v := .items}}{{$i}}={{$v}} {{end}}", "0=a 1=b 2=c "},
      {"{{range $v := .items}}{{$v}}{{end}}", "abc"},
      {"{{range .missing}}x{{else}}empty{{end}}", "empty"},
      {"{{range .none}}x{{else}}empty{{end}}", "empty"},
      {"{{$x := .name}}{{$x}}{{$y := 2}}{{$y}}", "web2"},
      {"{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"{{.name | printf \"%s!\"}}", "web!"},
      {"{{\"a\" | printf \"%s%s\" \"b\"}}", "ba"},
      {"{{ printf \"%d\" (len .items) }}", "3"},
      {"{{define \"t\"}}[{{.}}]{{end}}{{template \"t\" .name}}{{template \"t\"}}", "[web][<no value>]"},
      {"{{block \"b\" .port}}<{{.}}>{{end}}", "<8080>"},
      {"{{define \"b\"}}override{{end}}{{block \"b\" .}}default{{end}}", "ERR"},
      {"{{define \"t\"}}{{$}}{{end}}{{template \"t\" 5}}", "5"},
      {"  {{- .name -}}  \n", "web"},
      {"{{ now.Unix | printf \"%T\" }}", "int"},
      {"{{ true }}{{ nil | print }}", "ERR"},
  };
  Value data = sample_data();
  for (const auto& c : cases) {
    std::string got = render(c.text, data);
    if (std::string(c.want) == "ERR") {
      EXPECT_EQ(got.rfind("ERR(", 0), 0u) << c.text << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(Exec, RangeOverMapVisitsEveryEntryOnce) {
  Value data = Value::map({{"m", Value::map({{"x", Value::f64(1)}, {"y", Value::f64(2)}, {"z", Value::f64(3)}})}});
  std::string out = render("{{range $k, $v := .m}}{{$k}}{{$v}};{{end}}", data);
  std::set<std::string> seen;
  std::size_t start = 0;
  for (std::size_t p = out.find(';'); p != std::string::npos; p = out.find(';', start)) {
    seen.insert(out.substr(start, p - start));
    start = p + 1;
  }
  EXPECT_EQ(seen, (std::set<std::string>{"x1", "y2", "z3"}));
  EXPECT_EQ(start, out.size());
}

// A range's key and element variables point into the range's collection
// and are re-pointed each iteration, and plain reads are printed from where
// the value lies: nested ranges, reads after an inner range, the else
// branch, $ and functions held in the data must all still read right.
TEST(Exec, RangeVariablesAndPlainReads) {
  NativeFunction called = [](std::span<const Value> args) -> Result<Value> {
    return Value::text(args.size() == 1 && args[0].is_map() ? "called" : "wrong");
  };
  Value data = Value::map({
      {"name", Value::text("web")},
      {"hosts", Value::map({
                    {"a", Value::map({{"name", Value::text("alpha")},
                                      {"ports", Value::list({Value::u64(1), Value::u64(2)})}})},
                    {"b", Value::map({{"name", Value::text("beta")}, {"ports", Value::list({Value::u64(3)})}})},
                })},
      {"none", Value::nil()},
      {"fn", Value::function(called)},
      {"obj", Value::map({{"fn", Value::function(called)}})},
  });
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{range $k, $v := .hosts}}{{range $i, $p := $v.ports}}{{$k}}{{$i}}:{{$p}} {{end}}{{$k}}={{$v.name}};{{end}}",
       "a0:1 a1:2 a=alpha;b0:3 b=beta;"},
      {"{{range $v := .hosts}}{{range $v.ports}}{{.}}{{$.name}}{{end}}|{{end}}", "1web2web|3web|"},
      {"{{range $k, $v := .hosts}}{{$k}}{{end}}{{range $k, $v := .hosts}}{{$v.name}}{{end}}", "abalphabeta"},
      {"{{range $v := .none}}x{{else}}{{$v}}{{end}}", "nil"},
      {"{{range $v := .hosts}}{{$v.missing}}{{end}}", "<no value><no value>"},
      {"{{.fn}} {{.obj.fn}} {{$o := .obj}}{{$o.fn}}", "called called called"},
      {"{{range $k, $v := .hosts}}{{$k | printf \"%s!\"}}{{$v.name | len}}{{end}}", "a!5b!4"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, data), c.want) << c.text;
}

// Maps come in any order (a Lua table's entries do) and with repeated keys
// (the number key 1 and the text key 1): each key is read once, and
// printing walks the keys in byte order.
TEST(Exec, MapsAreFoundAndPrintedByKeyWhateverOrderTheyWereBuiltIn) {
  std::vector<std::pair<std::string, Value>> entries;
  for (const char* k : {"m", "b", "key10", "key2", "a", "b", "key1", "\xc3\xa9", "Z", "long-prefix-b",
                        "long-prefix-a"}) {
    entries.emplace_back(k, Value::text(std::string("v") + k));
  }
  Value data = Value::map(std::move(entries));
  EXPECT_EQ(data.as_map().size(), 10u);
  for (const char* k : {"m", "b", "key10", "key2", "a", "key1", "\xc3\xa9", "Z", "long-prefix-a"}) {
    ASSERT_NE(data.find(k), nullptr) << k;
    EXPECT_EQ(data.find(k)->as_text(), std::string("v") + k);
  }
  EXPECT_EQ(data.find("key"), nullptr);
  EXPECT_EQ(data.find("zz"), nullptr);
  EXPECT_EQ(render("{{ range $k, $v := . }}{{ $k }},{{ end }}", data), "Z,a,b,key1,key10,key2,long-prefix-a,long-prefix-b,m,\xc3\xa9,");
}

// A conversion that records where each Lua entry went relies on this: each
// entry's position in the built map, and one of two entries with one key
// marked dropped.
TEST(Exec, MapTellsWhereEachEntryWent) {
  std::vector<Map::Entry> entries;
  for (const char* k : {"m", "b", "key10", "a", "b", "key1"}) entries.emplace_back(k, Value::text(k));
  std::vector<std::uint32_t> placed;
  Map map(std::span<Map::Entry>(entries), &placed);
  ASSERT_EQ(placed.size(), 6u);
  ASSERT_EQ(map.size(), 5u);
  const char* keys[] = {"m", "b", "key10", "a", "b", "key1"};
  int dropped = 0;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (placed[i] == Map::kDropped) {
      ++dropped;
      EXPECT_STREQ(keys[i], "b");
      continue;
    }
    ASSERT_LT(placed[i], map.size());
    EXPECT_EQ((map.begin() + placed[i])->first, keys[i]);
  }
  EXPECT_EQ(dropped, 1);
}

TEST(Exec, FailureTexts) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{.missing.field}}", "only maps and objects have fields"},
      {"{{.name.x}}", "only maps and objects have fields"},
      {"{{template \"nope\"}}", "template nope not defined"},
      {"{{.name 1}}", "name has arguments but cannot be invoked as function"},
      {"{{ 1 | .name }}", "name has arguments but cannot be invoked as function"},
      {"{{ 1 2 }}", "can't give argument to non-function 1"},
      {"{{$x := 1}}{{ 2 | $x }}", "can't give argument to non-function $x"},
      {"{{ (print 1) 2 }}", "can't give argument to non-function print 1"},
      {"{{ nil }}", "cannot evaluate command: nil"},
      {"{{range .name}}{{end}}", "invalid range web"},
      {"{{range 5}}{{end}}", "invalid range 5"},
      {"{{ base64decode \"/w==\" }}", "unable to convert output to uft-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  Value data = sample_data();
  for (const auto& c : cases) EXPECT_EQ(render(c.text, data), exec_err(c.want)) << c.text;
}

TEST(Exec, TemplateDepthLimit) {
  // Infinite self-invocation stops at the limit with the exact text, without
  // overflowing the stack of this (default-sized) thread.
  EXPECT_EQ(render("{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}"),
            exec_err("exceeded max template depth"));
  // With an if/with/range around each level the native frames per level grow.
  Value data = Value::map({{"l", Value::list({Value::f64(1)})}});
  EXPECT_EQ(render("{{define \"r\"}}{{if 1}}{{with .l}}{{range $x := .}}{{template \"r\" $}}{{end}}{{end}}{{end}}{{end}}"
                   "{{template \"r\" .}}",
                   data),
            exec_err("exceeded max template depth"));
}

// A chain of `links` maps, each holding the next under "next". Kept level by
// level so that it can be released from the outside in, without recursion.
struct Chain {
  explicit Chain(int links) {
    levels.push_back(Value::map({{"end", Value::boolean(true)}}));
    for (int i = 0; i < links; ++i) levels.push_back(Value::map({{"next", levels.back()}}));
  }
  ~Chain() {
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) *it = Value();
  }
  const Value& root() const { return levels.back(); }
  std::vector<Value> levels;
};

TEST(Exec, RecursionUpToTheLimitSucceeds) {
  // One invocation from the main template plus one per link.
  const char* text =
      "{{define \"down\"}}{{with .next}}{{template \"down\" .}}{{else}}ok{{end}}{{end}}{{template \"down\" .}}";
  Chain allowed(99999);
  EXPECT_EQ(render(text, allowed.root()), "ok");
  Chain too_deep(100000);
  EXPECT_EQ(render(text, too_deep.root()), exec_err("exceeded max template depth"));
}

TEST(Exec, BombsFailWithinLimits) {
  EXPECT_EQ(render("{{ repeat 100000000 \"xx\" }}"), exec_err("repeat: result exceeds the limit of 16777216 bytes"));
  EXPECT_EQ(render("{{range $a := split \"\" (repeat 4096 \"x\")}}{{repeat 8192 \"y\"}}{{end}}"),
            exec_err("template output exceeds the limit of 16777216 bytes"));
  // Exponential recursion: two invocations per level, unbounded depth.
  EXPECT_EQ(render("{{define \"t\"}}{{template \"t\"}}{{template \"t\"}}{{end}}{{template \"t\"}}"),
            exec_err("exceeded max template depth"));
}

// The step budget, exercised with a small limit so that the test stays fast
// (the default is 10,000,000 steps).
TEST(Exec, StepBudgetStopsRunawayTemplates) {
  ExecutionLimits limits;
  limits.max_steps = 100000;
  auto run = [&](const char* text) {
    auto t = Template::parse(text, helmish::function_table());
    EXPECT_TRUE(t.ok()) << text;
    auto r = t->execute(Value(), limits);
    return r.ok() ? *r : r.status().message;
  };
  const char* nested_ranges =
      "{{range $a := split \"\" (repeat 1000 \"x\")}}{{range $b := split \"\" (repeat 1000 \"x\")}}"
      "{{range $c := split \"\" (repeat 1000 \"x\")}}{{end}}{{end}}{{end}}";
  EXPECT_EQ(run(nested_ranges), "template execution exceeded the limit of 100000 steps");
  // Exponential recursion with bounded depth (2^60 invocations).
  EXPECT_EQ(run("{{define \"t\"}}{{if lt (len .) 60}}{{template \"t\" (print . \"x\")}}"
                "{{template \"t\" (print . \"x\")}}{{end}}{{end}}{{template \"t\" \"\"}}"),
            "template execution exceeded the limit of 100000 steps");
  EXPECT_EQ(run("{{range $a := split \"\" (repeat 100 \"x\")}}{{end}}ok"), "ok");
}

TEST(Exec, RunsFromAThreadWithASmallStack) {
  // Callers' threads may have small stacks; deep recursion moves to fresh
  // stacks instead of overflowing this one.
  std::string result;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t t;
  auto body = [](void* p) -> void* {
    *static_cast<std::string*>(p) = render("{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}");
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, &result), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(result, exec_err("exceeded max template depth"));
}

// Runs `body` on a thread of `stack_bytes` whose stack is used up but for
// about `left_bytes` when `body` starts.
template <typename F>
void run_with_stack_left(std::size_t stack_bytes, std::size_t left_bytes, F body) {
  struct Job {
    std::size_t left;
    F* body;
  } job{left_bytes, &body};
  auto thread_main = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    const char* low = current_stack_low();
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::size_t use = here - reinterpret_cast<std::uintptr_t>(low) - j->left;
    // A variable-length frame that takes the stack down to `left`.
    [](std::size_t n, F* f) __attribute__((noinline)) {
      char* filler = static_cast<char*>(__builtin_alloca(n));
      filler[0] = 0;
      asm volatile("" : : "r"(filler) : "memory");
      (*f)();
    }(use, j->body);
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, thread_main, &job), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Exec, DeepTemplatesWithLittleStackLeft) {
  // Entered with almost no stack to spare, the engine still must not
  // overflow it: recursion of every kind continues on fresh stacks.
  std::string open = std::string(9000, '(');
  std::string close = std::string(9000, ')');
  std::string ifs, ends;
  for (int i = 0; i < 9000; ++i) {
    ifs += "{{if 1}}";
    ends += "{{end}}";
  }
  std::string recursion;
  run_with_stack_left(std::size_t{2} << 20, std::size_t{16} << 10, [&] {
    recursion = render("{{define \"r\"}}{{with .}}{{template \"r\" .}}{{end}}{{end}}{{template \"r\" .}}",
                       Value::boolean(true));
  });
  EXPECT_EQ(recursion, exec_err("exceeded max template depth"));
  // The rest both below and just above the margin that the engine keeps.
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"{{" + open + "1" + close + "}}", "1"},
      {ifs + "x" + ends, "x"},
      {"{{" + std::string(20000, '(') + "1", testing::parse_err("template: :1:max expression depth exceeded")},
      {"{{" + open + "print 1" + close + " 2}}",
       exec_err("can't give argument to non-function " + open.substr(1) + "print 1" + close.substr(1))},
  };
  Value data = Value::list({Value::f64(1)});
  // Deeply nested data: printing and comparing it recurse too. The results
  // must match those of a run with the whole main stack to spare.
  Chain one(3000), other(3000);
  Value deep = Value::map({{"a", one.root()}, {"b", other.root()}});
  const char* data_texts[] = {"{{.a}}", "{{printf \"%v\" .a}}", "{{eq .a .b}}", "{{lt .a 1}}"};
  std::vector<std::string> data_wants;
  for (const char* text : data_texts) data_wants.push_back(render(text, deep));
  for (std::size_t left : {std::size_t{16} << 10, std::size_t{600} << 10}) {
    for (const auto& c : cases) {
      std::string got;
      run_with_stack_left(std::size_t{2} << 20, left, [&] { got = render(c.text, data); });
      EXPECT_EQ(got, c.want) << c.text.substr(0, 80) << " with " << left << " bytes left";
    }
    for (std::size_t i = 0; i < std::size(data_texts); ++i) {
      std::string got;
      run_with_stack_left(std::size_t{2} << 20, left, [&] { got = render(data_texts[i], deep); });
      EXPECT_EQ(got, data_wants[i]) << data_texts[i] << " with " << left << " bytes left";
    }
  }
}

TEST(Exec, RunsOnAFiber) {
  if (!Fiber::supported()) GTEST_SKIP() << "no fibers on this machine";
  // The stack check must follow the fiber's stack, not its thread's. The
  // fiber is mapped before the thread that runs it, so the thread's stack
  // usually lies below the fiber's: a check against the thread's stack would
  // let the recursion run into the fiber's guard page.
  Fiber fiber(nullptr);
  std::string result;
  fiber.start([&] { result = render("{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}"); });
  bool finished = false;
  std::thread([&] { finished = fiber.resume(); }).join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(result, exec_err("exceeded max template depth"));
}

}  // namespace
}  // namespace brivel::gotmpl
