// Base64: both encoder forms, and the strict decoder's acceptance and
// messages (which the mime module passes to scripts unchanged).
#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace brivel {
namespace {

TEST(Base64, EncodesWithAndWithoutPadding) {
  struct Case {
    std::string bytes;
    const char* padded;
    const char* unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF\x00", 4), "+/+/AA==", "+/+/AA"},  // the last two letters of the alphabet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.padded);
    EXPECT_EQ(base64_encode(c.bytes, Base64Padding::kNone), c.unpadded);
  }
}

TEST(Base64, DecodesWhatItEncodes) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  for (std::size_t len = 0; len <= all_bytes.size(); len += 37) {
    const std::string bytes = all_bytes.substr(0, len);
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded.ok()) << len << ": " << decoded.status().message;
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, RefusesAllButTheCanonicalPaddedForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zg", "Invalid padding."},   // padding missing
      {"Zg=", "Invalid padding."},  // padding short
      {"YWJj=", "Invalid padding."},  // padding where none belongs
      {"Z", "Invalid input length."},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // unused bits not zero
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},  // padding inside
      {"YQ===", "Invalid symbol 61, offset 2."},     // a third "="
      {"=YWJ", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zm9v@A==", "Invalid symbol 64, offset 4."},
      {"Zm 9", "Invalid symbol 32, offset 2."},
      {"YW-j", "Invalid symbol 45, offset 2."},  // the URL-safe alphabet
      {"Y!", "Invalid symbol 33, offset 1."},  // a bad symbol wins over a bad length
  };
  for (const auto& [input, message] : cases) {
    auto decoded = base64_decode(input);
    ASSERT_FALSE(decoded.ok()) << input;
    EXPECT_EQ(decoded.status().code, StatusCode::kInvalidArgument) << input;
    EXPECT_EQ(decoded.status().message, message) << input;
  }
}

}  // namespace
}  // namespace brivel
