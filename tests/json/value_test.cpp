/*
 * Pins down two promises of the JSON value model: an object holds each key once, in key order,
 * whether filled by single calls or from a whole member list, and a number keeps its kind, which
 * takes part in equality.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brivel::json {
namespace {

TEST(JsonObject, KeepsMembersSortedAndUnique) {
  Object object;
  object.set("b", Value(1));
  object.set("a", Value(2));
  object.set("b", Value(3));
  ASSERT_EQ(object.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& member : object) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  ASSERT_NE(object.find("b"), nullptr);
  EXPECT_EQ(*object.find("b"), Value(3));
  EXPECT_EQ(object.find("c"), nullptr);

  EXPECT_TRUE(object.erase("a"));
  EXPECT_FALSE(object.erase("a"));
  EXPECT_FALSE(object.contains("a"));
  EXPECT_EQ(object.size(), 1u);
}

// Duplicates are interleaved and the keys unsorted, so input order must decide between equal keys:
// k arrives as 1, 3, 5 and ends as 5.
TEST(JsonObject, FromMembersLetsTheLastDuplicateWin) {
  std::vector<Member> members;
  members.push_back({"k", Value(1)});
  members.push_back({"a", Value(2)});
  members.push_back({"k", Value(3)});
  members.push_back({"a", Value(4)});
  members.push_back({"k", Value(5)});
  Object object = Object::from_members(std::move(members));
  ASSERT_EQ(object.size(), 2u);
  EXPECT_EQ(*object.find("a"), Value(4));
  EXPECT_EQ(*object.find("k"), Value(5));
}

TEST(JsonValue, NonNegativeSignedIntegersAreHeldUnsigned) {
  EXPECT_EQ(Value(std::int64_t{0}).type(), Value::Type::kUnsigned);
  EXPECT_EQ(Value(7), Value(std::uint64_t{7}));
  EXPECT_EQ(Value(-7).type(), Value::Type::kSigned);
  EXPECT_NE(Value(1), Value(1.0));
  // 2^60 is a power of two, so a double holds it exactly and plain equality works.
  EXPECT_EQ(Value(std::uint64_t{1} << 60).number_as_double(), 1152921504606846976.0);
  EXPECT_EQ(Value(-3).number_as_double(), -3.0);
}

}  // namespace
}  // namespace brivel::json
