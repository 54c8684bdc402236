#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace brivel {
namespace {

// Errors are found at the same index whether the bad byte sits inside a
// long ASCII run (checked many bytes at a time) or at either end of one.
TEST(Utf8, ErrorsAreFoundAtTheirIndexWhereverTheyFallInAsciiRuns) {
  struct Case {
    std::string bad;
    std::string message;
  };
  const Case cases[] = {
      {"\xff", "invalid utf-8 sequence of 1 bytes from index {}"},
      {"\xe2\x82", "incomplete utf-8 byte sequence from index {}"},
      {"\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index {}"},
      {"\xf0\x90\x80\x41", "invalid utf-8 sequence of 3 bytes from index {}"},
  };
  for (const Case& c : cases) {
    for (std::size_t at : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
      std::string text = std::string(at, 'a') + c.bad;
      if (c.bad != "\xe2\x82") text += std::string(40, 'b');
      auto err = check_utf8(text);
      ASSERT_TRUE(err.has_value()) << at;
      std::string want = c.message;
      want.replace(want.find("{}"), 2, std::to_string(at));
      EXPECT_EQ(err->to_string(), want) << "at " << at;
    }
  }
}

TEST(Utf8, ValidTextsMixingAsciiAndWideCharacters) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += std::string(static_cast<std::size_t>(i % 19), 'x') + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  EXPECT_TRUE(is_valid_utf8(text));
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8(std::string(1000, 'z')));
}

}  // namespace
}  // namespace brivel
