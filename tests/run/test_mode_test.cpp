// brivel-run test: case files, their report lines, the exit status and the
// JUnit XML that CI reads.
#include <gtest/gtest.h>

#include <string>

#include "subprocess.h"

namespace brivel::run {
namespace {

using brivel::testing::run_command;
using brivel::testing::read_file;
using brivel::testing::TempDir;
using brivel::testing::write_file;

const std::string kRun = BRIVEL_RUN;

// A lambda that echoes, fails on request and writes a file on request.
constexpr const char* kScript = R"(
local seen = 0
return { handler = function(e, c)
  seen = seen + 1
  if e.fail then error(e.fail) end
  if e.file then c:generateFileFromContents(e.file, 'x' .. seen) end
  return { seen = seen, name = e.name, nested = { a = 1, b = 2 } }
end })";

class TestMode : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.file("lambda.lua"), kScript);
    write_file(dir_.file("good.cases.json"), R"({
  "script": "lambda.lua",
  "cases": [
    {"name": "exact", "event": {"name": "a"},
     "expect": {"json": {"seen": 1, "name": "a", "nested": {"b": 2, "a": 1.0}}}},
    {"name": "each case starts fresh", "event": {}, "expect": {"json_includes": {"seen": 1}}},
    {"name": "subset", "event": {"name": "b"}, "expect": {"json_includes": {"nested": {"a": 1}}}},
    {"name": "expected failure", "event": {"fail": "nope"},
     "expect": {"error": {"code": "INTERNAL", "message_includes": "nope"}}},
    {"name": "bad event", "event_json": "[", "expect": {"error": {"code": "INVALID_ARGUMENT"}}},
    {"name": "files", "event": {"file": "f.txt"},
     "expect": {"files": [{"filename": "f.txt", "contents": "x1"}]}}
  ]})");
    write_file(dir_.file("bad.cases.json"), R"({
  "script": "lambda.lua",
  "cases": [
    {"name": "wrong json & <escaped>", "event": {"name": "a"}, "expect": {"json": {"name": "a"}}},
    {"name": "unexpected failure", "event": {"fail": "boom"}, "expect": {"json_includes": {}}},
    {"name": "wrong code", "event": {"fail": "x"}, "expect": {"error": {"code": "NOT_FOUND"}}},
    {"name": "wrong file", "event": {"file": "g.txt"},
     "expect": {"files": [{"filename": "g.txt", "contents": "other"}]}},
    {"name": "passes", "event": {}, "expect": {}}
  ]})");
  }
  TempDir dir_;
};

TEST_F(TestMode, PassingCasesReportOkAndExitZero) {
  auto r = run_command({kRun, "test", dir_.file("good.cases.json")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok    " + dir_.file("good.cases.json") + ": each case starts fresh\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\n6 passed, 0 failed\n")) << r.out;
}

TEST_F(TestMode, FailingCasesSayWhyAndExitOne) {
  auto r = run_command({kRun, "test", dir_.file("good.cases.json"), dir_.file("bad.cases.json"),
                        dir_.file("missing.cases.json")});
  EXPECT_EQ(r.exit_code, 1);
  for (const char* why : {"wrong json & <escaped>: expected JSON {\"name\":\"a\"}, got",
                          "unexpected failure: failed: INTERNAL: runtime error:",
                          "wrong code: expected code NOT_FOUND, got INTERNAL:",
                          "wrong file: file g.txt holds \"x1\", expected \"other\"",
                          "(case file): cannot read"}) {
    EXPECT_NE(r.out.find(why), std::string::npos) << why << "\n" << r.out;
  }
  EXPECT_TRUE(r.out.ends_with("\n7 passed, 5 failed\n")) << r.out;
}

TEST_F(TestMode, JunitXmlListsEveryCase) {
  std::string xml_path = dir_.file("report.xml");
  auto r = run_command({kRun, "test", "--junit", xml_path, dir_.file("bad.cases.json")});
  EXPECT_EQ(r.exit_code, 1);
  std::string xml = read_file(xml_path);
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n")) << xml;
  EXPECT_NE(xml.find("tests=\"5\" failures=\"4\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("name=\"wrong json &amp; &lt;escaped&gt;\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<failure message=\"expected code NOT_FOUND"), std::string::npos) << xml;
  EXPECT_NE(xml.find("name=\"passes\" time=\""), std::string::npos) << xml;
}

TEST_F(TestMode, TimeLimitStopsACaseThatNeverEnds) {
  write_file(dir_.file("loop.lua"), "return { handler = function() while true do end end }");
  write_file(dir_.file("loop.cases.json"), R"({"script": "loop.lua", "cases": [
    {"name": "loops", "event": {}, "expect": {"json": {}}}]})");
  auto r = run_command({kRun, "test", "--time-limit", "100", dir_.file("loop.cases.json")},
                       "", {}, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("loops: failed: "), std::string::npos) << r.out;
}

TEST_F(TestMode, TimeLimitStopsTheConversionOfAHugeResult) {
  // Built at once, seconds to turn into JSON: a million small tables.
  write_file(dir_.file("huge.lua"),
             "return { handler = function() local row = {} for i = 1, 1000 do row[i] = { i } end "
             "local t = {} for i = 1, 1000 do t[i] = row end return { t = t } end }");
  write_file(dir_.file("huge.cases.json"), R"({"script": "huge.lua", "cases": [
    {"name": "huge", "event": {}, "expect": {"json": {}}}]})");
  auto r = run_command({kRun, "test", "--time-limit", "200", dir_.file("huge.cases.json")},
                       "", {}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("run time limit exceeded"), std::string::npos) << r.out;
}

TEST_F(TestMode, UsageErrorsExitTwo) {
  EXPECT_EQ(run_command({kRun, "test"}).exit_code, 2);
  EXPECT_EQ(run_command({kRun, "test", "--junit"}).exit_code, 2);
}

}  // namespace
}  // namespace brivel::run
