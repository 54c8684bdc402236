/*
 * Checks base64 encoding with and without padding against known texts, and decoding by round trips
 * and by malformed inputs. The decoder is strict: it gives no value at all for a text that the
 * padded encoder could not have produced.
 */
#include "json/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace brivel::json {
namespace {

TEST(Base64, EncodesWithoutPadding) {
  // The last case states its length of 4, because a plain literal would end at the zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF\x00", 4), "+/+/AA"},  // the last two letters of the alphabet
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(base64_encode_unpadded(bytes), expected);
  }
  std::string out = "x=";
  append_base64_unpadded(out, "foob");
  EXPECT_EQ(out, "x=Zm9vYg");
}

TEST(Base64, PaddedRoundTripAndStrictDecoding) {
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");

  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  // The lengths run 0, 37, 74 up to 222 and leave each remainder by 3, so no padding, one sign and
  // two signs all occur.
  for (std::size_t len = 0; len <= all_bytes.size(); len += 37) {
    const std::string bytes = all_bytes.substr(0, len);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }

  // Zh== and Zm9= have the right shape but set bits that the padding leaves unused; the valid
  // forms are Zg== and Zm8=.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "====", "Zm9v@A==", "Zm 9"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace brivel::json
