// brivel-run test: case files, their report lines, the exit status and the
// JUnit XML that CI reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "subprocess.h"

namespace brivel::run {
namespace {

using brivel::testing::run_command;
using brivel::testing::read_file;
using brivel::testing::TempDir;
using brivel::testing::write_file;

// Path of the built program, the first element of the commands below. The tests start it as a
// separate process, so they see what a user or CI sees: standard output, standard error and the
// exit status.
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

// Each test works in its own temporary directory, which SetUp fills with a shared lambda and two
// case files. Tests that need another script write it beside them.
class TestMode : public ::testing::Test {
 protected:
  // The case files name their script without a directory, so it has to be found beside the case
  // file. Several tests depend on the number of cases: good.cases.json has six that pass,
  // bad.cases.json has four that fail and one that passes.
  void SetUp() override {
    write_file(dir_.file("lambda.lua"), kScript);
    // The script counts its calls in seen, so the second case expecting 1 again proves that each
    // case loads the script anew; a shared state would give 2. The same counter makes the file's
    // contents "x1". The first case lists nested keys in another order and writes 1 as 1.0, and
    // both must count as equal.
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
    // The first name holds characters that need escaping in XML. In "unexpected failure" the empty
    // json_includes asks nothing of the answer, so the error alone makes the case fail; in the
    // same way the empty expect of "passes" is met by any answer.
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
  // A member, so the directory lasts as long as the test and each test gets its own.
  TempDir dir_;
};

// The plain run: each passing case gets a line with its file and name, and a summary closes the
// output.
TEST_F(TestMode, PassingCasesReportOkAndExitZero) {
  auto r = run_command({kRun, "test", dir_.file("good.cases.json")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok    " + dir_.file("good.cases.json") + ": each case starts fresh\n"),
            std::string::npos)
      << r.out;
  // The summary must be the last thing printed; the leading line break makes sure it has a line of
  // its own.
  EXPECT_TRUE(r.out.ends_with("\n6 passed, 0 failed\n")) << r.out;
}

// A failed case or an unreadable file must not stop the run: the remaining files are still
// processed and counted.
TEST_F(TestMode, FailingCasesSayWhyAndExitOne) {
  auto r = run_command({kRun, "test", dir_.file("good.cases.json"), dir_.file("bad.cases.json"),
                        dir_.file("missing.cases.json")});
  EXPECT_EQ(r.exit_code, 1);
  // One reason per kind of failure: a JSON difference with its path and both documents, an error
  // where an answer was expected, the wrong status code, the wrong file contents, and a case file
  // that cannot be read. Only the stable start of the longer messages is compared.
  for (const std::string& why : std::vector<std::string>{"wrong json & <escaped>: $.nested: not expected, got {\"a\":1,\"b\":2}\n"
                          "      expected JSON {\"name\":\"a\"}\n      got {",
                          "unexpected failure: failed: INTERNAL: runtime error:",
                          "wrong code: expected code NOT_FOUND, got INTERNAL:",
                          "wrong file: file g.txt holds \"x1\", expected \"other\"\n",
                          "FAIL  " + dir_.file("missing.cases.json") + ": cannot read the file"}) {
    EXPECT_NE(r.out.find(why), std::string::npos) << why << "\n" << r.out;
  }
  // 6 cases of the good file and 1 of the bad one pass; 4 fail, and the missing file counts as one
  // more failure, which makes 5.
  EXPECT_TRUE(r.out.ends_with("\n7 passed, 5 failed\n")) << r.out;
}

// The report is looked at as text here; whether it parses is tested separately below.
TEST_F(TestMode, JunitXmlListsEveryCase) {
  std::string xml_path = dir_.file("report.xml");
  // The exit status stays 1 with --junit, so CI notices the failure even without reading the
  // report.
  auto r = run_command({kRun, "test", "--junit", xml_path, dir_.file("bad.cases.json")});
  EXPECT_EQ(r.exit_code, 1);
  std::string xml = read_file(xml_path);
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n")) << xml;
  // The counts cover the five cases of bad.cases.json, of which only "passes" succeeds.
  EXPECT_NE(xml.find("tests=\"5\" failures=\"4\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("name=\"wrong json &amp; &lt;escaped&gt;\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<failure message=\"expected code NOT_FOUND"), std::string::npos) << xml;
  // Passing cases are listed as well, with a time; its value changes from run to run, so the check
  // stops at the opening quote.
  EXPECT_NE(xml.find("name=\"passes\" time=\""), std::string::npos) << xml;
}

// Whatever a case's name or answer holds, the file is well-formed XML and
// each failure's details are in its element's body.
TEST_F(TestMode, JunitXmlParsesForEveryOutcomeAndAnyBytes) {
  // The raised text collects what breaks XML: a lone lead byte that is not UTF-8, control
  // characters and U+FFFF, which XML 1.0 does not allow, and the sequence that would close a CDATA
  // section. The raw string leaves the escapes to Lua.
  write_file(dir_.file("bytes.lua"), R"(return { handler = function(e)
    if e.raise then error(e.raise .. "\xC3\x01\x1b\xEF\xBF\xBF]]>") end
    return { data = "\xC3(\x00\x02" } end })");
  // The first case puts a control character into the name itself. The last one passes by giving
  // the same binary answer as Base64, so each outcome occurs: a mismatch, an error and a pass.
  write_file(dir_.file("bytes.cases.json"), "{\"script\": \"bytes.lua\", \"cases\": ["
             "{\"name\": \"raw \\u0001 name\", \"event\": {}, \"expect\": {\"data\": \"x\"}},"
             "{\"name\": \"raises\", \"event\": {\"raise\": \"<&>\"}, \"expect\": {}},"
             "{\"name\": \"passes\", \"event\": {}, \"expect\": {\"data_base64\": \"wygAAg==\"}}]}");
  // The unknown key "extra" spoils the whole file, so no case has a name to report; the report
  // must still show the mistake, under "(case file)".
  write_file(dir_.file("mistake.cases.json"), R"({"script": "bytes.lua", "cases": [], "extra": 1})");
  std::string xml_path = dir_.file("report.xml");
  auto r = run_command({kRun, "test", "--junit", xml_path, dir_.file("bytes.cases.json"),
                        dir_.file("mistake.cases.json")});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // A strict parser reads the report, and the script ends with an error if it is not well-formed.
  // It prints one line start per case, with the message attribute and the element's text kept
  // apart by "||", which the checks below rely on.
  auto parsed = run_command({"/usr/bin/python3", "-c", R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
for case in root.iter('testcase'):
    failure = case.find('failure')
    print(case.get('name'), '|', 'ok' if failure is None else failure.get('message') + ' || ' + (failure.text or ''))
)", xml_path});
  // Fatal, because the searches below mean nothing without the parsed output; the raw report is
  // printed to show what the parser rejected.
  ASSERT_EQ(parsed.exit_code, 0) << parsed.err << read_file(xml_path);
  // A byte or character that XML cannot hold must appear as U+FFFD, as in the first name. The
  // binary answer is shown as Base64 in the message instead.
  for (const char* line : {"raw \xEF\xBF\xBD name | expected data \"x\", got base64:wygAAg==",
                           "raises | failed: INTERNAL: runtime error:",
                           "passes | ok", "(case file) | "}) {
    EXPECT_NE(parsed.out.find(line), std::string::npos) << line << "\n" << parsed.out;
  }
  // The failure's body keeps the traceback that follows its first line.
  EXPECT_NE(parsed.out.find("|| failed: INTERNAL: runtime error: [string \"lambda\"]:2: <&>\xEF\xBF\xBD"),
            std::string::npos)
      << parsed.out;
  EXPECT_NE(parsed.out.find("stack traceback"), std::string::npos) << parsed.out;
}

// The handler never returns and calls nothing, so the limit has to interrupt running Lua code.
TEST_F(TestMode, TimeLimitStopsACaseThatNeverEnds) {
  write_file(dir_.file("loop.lua"), "return { handler = function() while true do end end }");
  write_file(dir_.file("loop.cases.json"), R"({"script": "loop.lua", "cases": [
    {"name": "loops", "event": {}, "expect": {"json": {}}}]})");
  // The 20 seconds are given to run_command and are separate from the limit being tested.
  auto r = run_command({kRun, "test", "--time-limit", "100", dir_.file("loop.cases.json")},
                       "", {}, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The loop must count as an ordinary failed case; the exact reason after "failed: " is left open
  // here.
  EXPECT_NE(r.out.find("loops: failed: "), std::string::npos) << r.out;
}

// The time limit has to cover the work after the handler has returned as well, since the answer
// still has to be converted.
TEST_F(TestMode, TimeLimitStopsTheConversionOfAHugeResult) {
  // Built at once, seconds to turn into JSON: a million small tables.
  write_file(dir_.file("huge.lua"),
             "return { handler = function() local row = {} for i = 1, 1000 do row[i] = { i } end "
             "local t = {} for i = 1, 1000 do t[i] = row end return { t = t } end }");
  // All 1000 entries of t refer to the same row of 1000 small tables, so the script builds only
  // about a thousand tables, while the conversion visits 1000 * 1000 of them.
  write_file(dir_.file("huge.cases.json"), R"({"script": "huge.lua", "cases": [
    {"name": "huge", "event": {}, "expect": {"json": {}}}]})");
  auto r = run_command({kRun, "test", "--time-limit", "200", dir_.file("huge.cases.json")},
                       "", {}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The reason is checked in full here, because a failure alone could also come from the answer
  // not being equal to {}.
  EXPECT_NE(r.out.find("run time limit exceeded"), std::string::npos) << r.out;
}

// Mistakes on the command line give 2, so a caller can tell them from failing cases, which give 1.
TEST_F(TestMode, UsageErrorsExitTwo) {
  // No case file is given.
  EXPECT_EQ(run_command({kRun, "test"}).exit_code, 2);
  // The option is the last word, so its path is missing.
  EXPECT_EQ(run_command({kRun, "test", "--junit"}).exit_code, 2);
  // The parenthesis is never closed, so the pattern is invalid; the case file is a good one, which
  // leaves the filter as the only cause.
  EXPECT_EQ(run_command({kRun, "test", "--filter", "(", dir_.file("good.cases.json")}).exit_code, 2);
}

// A mistake anywhere in a case file is refused with the file, the case and
// the key, and none of that file's cases runs (the lambda would write a
// file for any case that ran).
TEST_F(TestMode, CaseFileMistakesAreRefusedAndNothingRuns) {
  write_file(dir_.file("marks.lua"), R"(return { handler = function(e, c)
    c:generateFileFromContents("ran.txt", "x") return { ok = true } end })");
  // Each row has one mistake at a different depth, from the top of the file down to a list element
  // such as expect.files[0]. A misspelt key must be named with its full path and, where a known
  // key is close, with a suggestion; the last row has none close enough to offer.
  const struct {
    const char* body;  // the file's JSON, with a case that would pass
    // What follows the path in the FAIL line, so it starts with the colon.
    const char* message;
  } mistakes[] = {
      {R"({"scirpt": "marks.lua", "cases": []})",
       R"(: unknown key "scirpt" (did you mean "script"?))"},
      {R"({"cases": []})", R"(: "script" is missing)"},
      {R"({"script": "marks.lua", "cases": {}})", R"(: "cases" must be a list)"},
      {R"({"script": "marks.lua", "cases": [{"name": "n", "evnt": {}, "expect": {}}]})",
       R"(: case "n": unknown key "evnt" (did you mean "event"?))"},
      {R"({"script": "marks.lua", "cases": [{"name": "n", "expect": {"json_include": {"ok": false}}}]})",
       R"(: case "n": unknown key "expect.json_include" (did you mean "json_includes"?))"},
      {R"({"script": "marks.lua", "cases": [{"name": "n", "expect": {"error": {"mesage_includes": "x"}}}]})",
       R"(: case "n": unknown key "expect.error.mesage_includes" (did you mean "message_includes"?))"},
      {R"({"script": "marks.lua", "cases": [{"name": "n", "expect": {"files": [{"contnts": ""}]}}]})",
       R"(: case "n": unknown key "expect.files[0].contnts" (did you mean "contents"?))"},
      {R"({"script": "marks.lua", "cases": [{"name": "n", "http": [{"url": "u", "stauts": 1}], "expect": {}}]})",
       R"(: case "n": unknown key "http[0].stauts" (did you mean "status"?))"},
      {R"({"script": "marks.lua", "cases": [{"name": "n", "expect": {"error": {"code": "INTERNALL"}}}]})",
       R"(: case "n": unknown status code "INTERNALL" (did you mean "INTERNAL"?))"},
      {R"({"script": "marks.lua", "cases": [{"name": "n", "event_json": {}, "expect": {}}]})",
       R"(: case "n": "event_json" must be a string)"},
      {R"({"script": "marks.lua", "cases": [{"name": "n", "expect": {"data_base64": "!"}}]})",
       R"(: case "n": "expect.data_base64" is not Base64)"},
      {R"({"script": "marks.lua", "cases": [{"name": "n", "event": {}}]})",
       R"(: case "n": "expect" is missing)"},
      {R"({"script": "marks.lua", "cases": [{"event": {}, "expect": {"x": 1}}]})",
       R"(: case 2: unknown key "expect.x")"},
  };
  // Takes nothing from the rows: an empty event and an empty expect, which any answer meets.
  std::string passing = R"({"name": "would pass", "event": {}, "expect": {}})";
  for (const auto& m : mistakes) {
    std::string body = m.body;
    // Every file also holds a case that would pass, after the mistake.
    if (auto list = body.find("\"cases\": ["); list != std::string::npos) {
      // The searched text is 10 characters long, so this is the position just after the opening
      // bracket.
      std::size_t at = list + 10;
      // The passing case goes to the front of the list, with a comma only if something follows:
      // "[]" becomes a list of one, while a list with a case gets two. This is why the unnamed
      // case in the last row is reported as case 2. The row whose "cases" is an object has no
      // bracket to find and stays as it is.
      body.insert(at, body[at] == ']' ? passing : passing + ", ");
    }
    const std::string path = dir_.file("mistake.cases.json");
    write_file(path, body);
    auto r = run_command({kRun, "test", path}, "", {}, std::chrono::seconds(20));
    // A mistake in a case file counts as a failure (1), not as wrong usage of the command (2).
    EXPECT_EQ(r.exit_code, 1) << body;
    EXPECT_NE(r.out.find("FAIL  " + path + m.message), std::string::npos) << body << "\n" << r.out;
    // The passing case stands before the mistake, so a runner that checked cases one at a time
    // while running them would already have printed an "ok " line.
    EXPECT_EQ(r.out.find("ok "), std::string::npos) << body << "\n" << r.out;
  }
}

// Mismatches name the JSON path that differs; binary data shows as Base64.
TEST_F(TestMode, MismatchesSayWhereTheAnswerDiffers) {
  // Both extras depend on the event: without note the key is absent from the answer, and without
  // bin there is no data. The bytes C3 28 are not valid UTF-8, which makes them count as binary.
  write_file(dir_.file("order.lua"), R"(return { handler = function(e)
    return { order = { units = 3, lines = { "a", "b" }, note = e.note }, data = e.bin and "\xC3\x28" } end })");
  // "extra" uses json, which must match completely, so the additional note is an error;
  // json_includes would have accepted it.
  write_file(dir_.file("order.cases.json"), R"({"script": "order.lua", "cases": [
    {"name": "units", "event": {}, "expect": {"json_includes": {"order": {"units": 4}}}},
    {"name": "lines", "event": {}, "expect": {"json_includes": {"order": {"lines": ["a", "c"]}}}},
    {"name": "missing", "event": {}, "expect": {"json_includes": {"order": {"id": 1}}}},
    {"name": "extra", "event": {"note": "n"}, "expect": {"json": {"order": {"units": 3, "lines": ["a", "b"]}}}},
    {"name": "binary", "event": {"bin": true}, "expect": {"data": "x"}},
    {"name": "binary as base64", "event": {"bin": true}, "expect": {"data_base64": "wyg="}}]})");
  auto r = run_command({kRun, "test", dir_.file("order.cases.json")});
  EXPECT_EQ(r.exit_code, 1);
  // Paths start at $ and count list elements from 0, so the second line of the order is lines[1].
  // An absent key is shown as "nothing", which keeps it apart from a null.
  for (const char* why : {": units: $.order.units: expected 4, got 3\n",
                          ": lines: $.order.lines[1]: expected \"c\", got \"b\"\n",
                          ": missing: $.order.id: expected 1, got nothing\n",
                          ": extra: $.order.note: not expected, got \"n\"\n",
                          ": binary: expected data \"x\", got base64:wyg=\n",
                          "ok    " }) {
    EXPECT_NE(r.out.find(why), std::string::npos) << why << "\n" << r.out;
  }
  // Only "binary as base64" passes, because wyg= stands for exactly the two bytes returned.
  EXPECT_TRUE(r.out.ends_with("\n1 passed, 5 failed\n")) << r.out;
}

// Files are compared as a line diff: expected lines first, then got. Files
// too long for the diff's table show their lines from the first that differs.
TEST_F(TestMode, FileMismatchesShowALineDiff) {
  write_file(dir_.file("lines.lua"), R"(return { handler = function(e, c)
    if e.long then
      c:generateFileFromContents("l.txt", string.rep("same\n", 2500) .. "got\n")
    else
      c:generateFileFromContents("l.txt", "1\n2\n3\nthree\n5\n6\n7\n8\n9\n10\neleven\n")
    end end })");
  std::string long_expected;
  // The backslash is doubled so that the JSON text holds an escape; a real line break is not
  // allowed inside a JSON string.
  for (int i = 0; i < 2500; ++i) long_expected += "same\\n";
  write_file(dir_.file("lines.cases.json"), R"({"script": "lines.lua", "cases": [
    {"name": "diff", "event": {}, "expect": {"files": [{"contents": "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n"}]}},
    {"name": "long", "event": {"long": true}, "expect": {"files": [{"contents": ")" +
                                                 long_expected + R"(expected\n"}]}}]})");
  auto r = run_command({kRun, "test", dir_.file("lines.cases.json")});
  EXPECT_NE(r.out.find(": diff: file l.txt differs (- expected, + got):\n"
                       "        2\n        3\n      - 4\n      + three\n        5\n        6\n"
                       "        ...\n"
                       "        9\n        10\n      - 11\n      + eleven\n"),
            std::string::npos)
      << r.out;
  // None of the 2500 equal lines may appear, so the different pair follows the heading directly.
  // If the check fails, only the last 2000 characters are printed.
  EXPECT_TRUE(r.out.ends_with(": long: file l.txt differs (- expected, + got):\n"
                              "      - expected\n      + got\n0 passed, 2 failed\n"))
      << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
}

// --filter picks cases by name; --verbose shows a failing case's print
// output and log lines, and nothing of the cases that pass.
TEST_F(TestMode, FilterAndVerbose) {
  // Prints before it fails, so the output has to be kept until the case's result is known.
  write_file(dir_.file("talk.lua"), R"(return { handler = function(e)
    print("said " .. e.word) if e.fail then error("broke") end return {} end })");
  write_file(dir_.file("talk.cases.json"), R"({"script": "talk.lua", "cases": [
    {"name": "quiet pass", "event": {"word": "calm"}, "expect": {}},
    {"name": "loud fail", "event": {"word": "loud", "fail": true}, "expect": {}},
    {"name": "other", "event": {"word": "x"}, "expect": {}}]})");
  // The filter is a regular expression searched for anywhere in the name: it finds "quiet pass"
  // and "loud fail" but not "other".
  auto r = run_command({kRun, "test", "--verbose", "--filter", "pass|fail", dir_.file("talk.cases.json")});
  EXPECT_EQ(r.exit_code, 1);
  // print goes through the log, so its text appears as an INFO line, indented below the failing
  // case.
  EXPECT_NE(r.out.find("      output:\n      | [INFO  brivel_lambda_server_new::preload] said loud\n"),
            std::string::npos)
      << r.out;
  // The warning about the failed handler belongs to the same case and is shown with the printed
  // text.
  EXPECT_NE(r.out.find("      | [WARN  brivel_lambda_server_new::v1::run_lambda] Failed calling handler"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("said calm"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("other"), std::string::npos) << r.out;
  // Cases left out by the filter are counted apart, and do not appear as passed or failed.
  EXPECT_TRUE(r.out.ends_with("\n1 passed, 1 failed, 1 not selected\n")) << r.out;
}

// socket.http gets the case's stubs; a request no stub answers fails the
// case and is shown, and none reaches the network.
TEST_F(TestMode, HttpStubsAnswerRequestsOffline) {
  // Uses the simple form of http.request, which returns the body and then the status code.
  write_file(dir_.file("fetch.lua"), R"(local http = require("socket.http")
return { handler = function(e)
  local body, status = http.request(e.url)
  return { body = body, status = status } end })");
  write_file(dir_.file("fetch.cases.json"), R"({"script": "fetch.lua", "cases": [
    {"name": "stubbed", "event": {"url": "http://api.test/v1?q=1"},
     "http": [{"url": "http://api.test/other", "body": "no"},
              {"method": "get", "url": "http://api.test/v1?q=1", "status": 201,
               "headers": {"Content-Type": "text/plain; charset=iso-8859-1"}, "body": "caf\u00e9"}],
     "expect": {"json": {"body": "caf\u00c3\u00a9", "status": 201}}},
    {"name": "unstubbed", "event": {"url": "http://127.0.0.1:9/x"}, "expect": {}}]})");
  auto r = run_command({kRun, "test", dir_.file("fetch.cases.json")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("ok    " + dir_.file("fetch.cases.json") + ": stubbed\n"), std::string::npos)
      << r.out;
  // The empty expect would accept any answer, so what fails the case is the unanswered request
  // itself, and the message has to show its method and URL.
  EXPECT_NE(r.out.find(": unstubbed: no HTTP stub answers the request GET http://127.0.0.1:9/x\n"),
            std::string::npos)
      << r.out;
}

// Coverage lists the lines the cases ran: every case runs the chunk (lines
// 1, 2, 7 and 8: the function is assigned at its "end") and the handler; the
// branch not taken reads 0, lines without code are left out, and the
// answers stay the same.
TEST_F(TestMode, CoverageCountsTheLinesTheCasesRan) {
  write_file(dir_.file("half.lua"), R"(local M = {}
function M.handler(e)
  if e.big then
    return { size = "big" }
  end
  return { size = "small" }
end
return M
)");
  write_file(dir_.file("half.cases.json"), R"({"script": "half.lua", "cases": [
    {"name": "small", "event": {}, "expect": {"json": {"size": "small"}}},
    {"name": "small again", "event": {"big": false}, "expect": {"json": {"size": "small"}}}]})");
  std::string lcov_path = dir_.file("lcov.info");
  // The good cases run as well, so the report has to keep the counts of two scripts apart.
  auto r = run_command({kRun, "test", "--coverage", lcov_path, dir_.file("half.cases.json"),
                        dir_.file("good.cases.json")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string lcov = read_file(lcov_path);
  EXPECT_NE(lcov.find("TN:\nSF:" + dir_.file("half.lua") + "\n"
                      "DA:1,2\nDA:2,2\nDA:3,2\nDA:4,0\nDA:6,2\nDA:7,2\nDA:8,2\nLF:7\nLH:6\n"
                      "end_of_record\n"),
            std::string::npos)
      << lcov;
  EXPECT_NE(lcov.find("SF:" + dir_.file("lambda.lua") + "\n"), std::string::npos) << lcov;
  // genhtml (lcov's report maker) reads the file as it is.
  if (access("/usr/bin/genhtml", X_OK) == 0) {
    // genhtml also opens the scripts named in the SF lines, so this checks that those paths lead
    // to real files.
    auto html = run_command({"/usr/bin/genhtml", lcov_path, "-o", dir_.file("html")});
    EXPECT_EQ(html.exit_code, 0) << html.out << html.err;
    EXPECT_NE(html.out.find("lines......: "), std::string::npos) << html.out;
  }
}

// Needs no case files, so it is a plain test without the TestMode directory.
TEST(Tools, EveryToolAnswersVersion) {
  const struct {
    std::string name, binary;
  } tools[] = {{"brivel-run", BRIVEL_RUN}, {"brivel-invoke", BRIVEL_INVOKE},
               {"brivel-store-dev", BRIVEL_STORE_DEV}};
  for (const auto& tool : tools) {
    auto r = run_command({tool.binary, "--version"});
    EXPECT_EQ(r.exit_code, 0) << tool.name;
    // The whole output is compared: name, one space, version and a line break, with nothing else
    // on standard output.
    EXPECT_EQ(r.out, tool.name + " " + BRIVEL_VERSION + "\n") << tool.name;
  }
}

// init writes a lambda whose cases pass at once, and never overwrites.
TEST_F(TestMode, InitWritesAStarterThatPasses) {
  // Writes the script and starter.cases.json into the directory given with --dir.
  auto made = run_command({kRun, "init", "starter", "--dir", dir_.path()});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  auto r = run_command({kRun, "test", dir_.file("starter.cases.json")});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The number belongs to the starter that init writes and must change along with it.
  EXPECT_TRUE(r.out.ends_with("\n3 passed, 0 failed\n")) << r.out;
  // The files exist by now, so the same command must refuse; this is a failure (1), as the command
  // line itself is correct.
  EXPECT_EQ(run_command({kRun, "init", "starter", "--dir", dir_.path()}).exit_code, 1);
  // A name that would lead out of the chosen directory is a usage error (2), even though nothing
  // exists there under that name.
  EXPECT_EQ(run_command({kRun, "init", "../bad", "--dir", dir_.path()}).exit_code, 2);
}

// --watch reruns the case file whose script was saved (how soon is
// measured by bench/run/watch_rerun.sh).
TEST_F(TestMode, WatchRerunsAfterASave) {
  // Returns 1 while the case expects 2, so the first run is sure to fail and the later pass can
  // only come from the rerun.
  write_file(dir_.file("w.lua"), "return { handler = function() return { v = 1 } end }");
  write_file(dir_.file("w.cases.json"), R"({"script": "w.lua", "cases": [
    {"name": "v is 2", "event": {}, "expect": {"json": {"v": 2}}}]})");
  // The watching program does not end by itself, so it is started in the background instead of
  // through run_command.
  brivel::testing::Server watcher({kRun, "test", "--watch", dir_.file("w.cases.json")});
  // Looks at the output up to 500 times, 20 ms apart, which gives the program at least 10 seconds.
  // The two summaries waited for below differ, so the first cannot be taken for the second.
  auto wait_for_out = [&](const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (watcher.stdout_text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  ASSERT_TRUE(wait_for_out("0 passed, 1 failed\n")) << watcher.stdout_text();
  // The script may be saved only after this notice; a save made before the watch has begun could
  // go unseen, and the test would wait in vain.
  ASSERT_TRUE(watcher.wait_for_text("watching for saves", std::chrono::seconds(10)))
      << watcher.stderr_text();
  write_file(dir_.file("w.lua"), "return { handler = function() return { v = 2 } end }");
  // The case file was not touched, so this pass shows that a change to the script alone causes the
  // rerun.
  ASSERT_TRUE(wait_for_out("1 passed, 0 failed\n")) << watcher.stdout_text();
}

}  // namespace
}  // namespace brivel::run
