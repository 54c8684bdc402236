/*
 * Checks the exact text of log records in the plain and JSON layouts, and the filter that decides
 * which records are wanted. The record tests call the formatters directly and look only at the
 * returned string, so they need no call to init first. The filter test differs: enabled takes no
 * configuration argument and answers from what init was last given, so init has to come before it.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <regex>

#include "json/reader.h"
#include "lambda_server/app_opts.h"
#include "util/quote.h"

namespace brivel::logging {
namespace {

TEST(LogRecord, PlainLayoutPadsTheLevelAndIndentsContinuationLines) {
  struct Case {
    Level level;
    std::string message;
    std::string expected;
  };
  // Levels are padded to five characters, so INFO and WARN are followed by two spaces and ERROR by
  // one. A line after the first is indented by four spaces, and an empty message still keeps the
  // space after the bracket.
  const Case cases[] = {
      {Level::kInfo, "Connected", "[INFO  brivel_lambda_server_new] Connected\n"},
      {Level::kError, "x", "[ERROR brivel_lambda_server_new] x\n"},
      {Level::kWarn, "a\nb", "[WARN  brivel_lambda_server_new] a\n    b\n"},
      {Level::kTrace, "", "[TRACE brivel_lambda_server_new] \n"},
  };
  for (const auto& c : cases) {
    // The last two arguments switch on the timestamp and the colour; with both off the record is
    // fixed and can be compared whole.
    EXPECT_EQ(format_record(c.level, kTargetMain, c.message, {}, false, false), c.expected);
  }
}

TEST(LogRecord, KeyValuesFollowTheMessageAndTimestampIsRfc3339) {
  std::string line = format_record(Level::kInfo, kTargetMain, "Connected to store service",
                                   {{"store_url", "http://127.0.0.1:3001"}}, true, false);
  std::regex shape(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  brivel_lambda_server_new\] Connected to store service store_url=http://127\.0\.0\.1:3001\n)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(LogRecord, JsonLinesAreOneValidObjectWithLabelsAndKeyValues) {
  CallLabels labels{"my \"lambda\"", "req-1"};
  // The byte 0xff is never valid UTF-8, so JSON must carry U+FFFD (EF BF BD) instead. The space
  // after \xff ends the hex escape, which would otherwise take in the "e" of "end".
  std::string line = format_json_record(Level::kWarn, kTargetRunLambda, "two\nlines\t\xff end",
                                        {{"e", "boom"}}, &labels);
  std::regex shape(
      R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","level":"WARN","target":"brivel_lambda_server_new::v1::run_lambda",)"
      R"("message":"two\\nlines\\t\xEF\xBF\xBD end","lambda_id":"my \\"lambda\\"","request_id":"req-1","e":"boom"\}\n)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  std::string unlabelled = format_json_record(Level::kInfo, kTargetMain, "m", {}, nullptr);
  EXPECT_EQ(unlabelled.find("request_id"), std::string::npos);
  EXPECT_NE(unlabelled.find(R"("level":"INFO","target":"brivel_lambda_server_new","message":"m"})"),
            std::string::npos)
      << unlabelled;
}

// An error's message is quoted for text lines only, and numbers stay
// numbers in JSON: each value is encoded once, with its JSON type.
TEST(LogRecord, FieldsKeepTheirTypeInJsonAndTheirQuotingInText) {
  const std::string message = "bad \"x\"\nat line 2";
  std::string text = format_record(Level::kInfo, kTargetMain, "m",
                                   {quoted("e", message), {"grace_seconds", 3}, {"s", "plain"}},
                                   false, false);
  EXPECT_EQ(text, "[INFO  brivel_lambda_server_new] m e=" + debug_quote(message) +
                      " grace_seconds=3 s=plain\n");

  std::string line = format_json_record(Level::kInfo, kTargetMain, "m",
                                        {quoted("e", message), {"grace_seconds", 3}, {"n", -7LL}},
                                        nullptr);
  // Parsing the line back shows a value encoded twice: its quotes and newline would return as
  // backslash sequences, not as the original message.
  auto parsed = json::parse(line);
  ASSERT_TRUE(parsed.ok()) << line;
  const json::Object& object = parsed->as_object();
  EXPECT_EQ(object.find("e")->as_string(), message) << line;
  ASSERT_TRUE(object.find("grace_seconds")->is_number()) << line;
  EXPECT_EQ(object.find("grace_seconds")->as_unsigned(), 3u);
  EXPECT_EQ(object.find("n")->as_signed(), -7);
}

TEST(LogRecord, ColourOnlyDecoratesBracketsAndLevel) {
  std::string line = format_record(Level::kInfo, kTargetMain, "m", {}, false, true);
  // The pieces are looked for separately because colour codes may stand between them.
  EXPECT_NE(line.find("\x1b["), std::string::npos);
  EXPECT_NE(line.find("INFO "), std::string::npos);
  EXPECT_NE(line.find(" brivel_lambda_server_new"), std::string::npos);
}

TEST(LogFilter, DirectiveFromFlagsAndPrefixMatching) {
  EXPECT_EQ(log_directive({false, false, false}), "brivel_lambda_server=info");
  EXPECT_EQ(log_directive({true, false, false}), "brivel_lambda_server=debug");
  EXPECT_EQ(log_directive({true, false, true}), "brivel_lambda_server=trace");
  EXPECT_EQ(log_directive({false, true, false}), "brivel_lambda_server=info");

  // The directive's name is a prefix of the brivel targets, so its level applies to them; "grpc"
  // matches no directive, and even its errors are off.
  init(config_from_directive("brivel_lambda_server=debug"));
  EXPECT_TRUE(enabled(Level::kDebug, kTargetRunLambda));
  EXPECT_FALSE(enabled(Level::kTrace, kTargetRunLambda));
  EXPECT_TRUE(enabled(Level::kError, kTargetPreload));
  EXPECT_FALSE(enabled(Level::kError, "grpc"));
  EXPECT_FALSE(enabled(Level::kError, "protobuf"));
}

TEST(LogValues, DebugQuoteEscapesForOneLine) {
  EXPECT_EQ(debug_quote("a\"b\\c\nd\te"), R"("a\"b\\c\nd\te")");
  EXPECT_EQ(debug_quote(std::string("\x01", 1)), R"("\u{1}")");
}

}  // namespace
}  // namespace brivel::logging
