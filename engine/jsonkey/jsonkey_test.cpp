/*
 * Pins the scanner's results with small literal texts: a table of which members match, how often
 * and with what raw value, then direct checks of the returned indexes and of the cases that yield
 * no string.
 */
#include "jsonkey/jsonkey.h"

#include <gtest/gtest.h>

namespace vexil::jsonkey {
namespace {

TEST(JsonKey, TopLevelValue) {
  struct Case {
    std::string text, key, value;
    int count;
  } cases[] = {
      {R"({"_id":"a1","x":2})", "_id", R"("a1")", 1},
      {R"({"x":{"_id":"in"},"y":[{"_id":1}]})", "_id", "", 0},  // nested only
      {R"({"_id":7})", "_id", "7", 1},
      {R"({"_id":"a","_id":"b"})", "_id", R"("a")", 2},
      {R"({"\u005fid":"esc"})", "_id", R"("esc")", 1},          // decoded name matches
      {R"({"a":"q\"},{\"_id\":1","_id":null})", "_id", "null", 1},  // quotes inside strings
      {R"({"a":[1,[2,{"b":"]"}]],"_id":true})", "_id", "true", 1},
      {R"({})", "_id", "", 0},
      {R"({"a":1)", "a", "1", 1},  // runs off the end
      {R"([{"_id":1}])", "_id", "", 0},
  };
  for (const auto& c : cases) {
    auto v = TopLevelValue(c.text, c.key);
    EXPECT_EQ(v.count, c.count) << c.text;
    EXPECT_EQ(v.value, c.value) << c.text;
  }
}

TEST(JsonKey, SkipValueAndStringValue) {
  std::string t = R"({"a":"x\\\"y","b":{"c":"}"},"d":12.5e3})";
  // Index 5 is the opening quote of a's value. Its text holds an escaped backslash followed by an
  // escaped quote, so the scan must take backslashes in pairs to reach the real end.
  EXPECT_EQ(SkipValue(t, 5), t.find(",\"b\""));
  // The brace inside c's string must not close b's object.
  EXPECT_EQ(SkipValue(t, t.find('{', 1)), t.find(",\"d\""));
  EXPECT_EQ(SkipValue("[1,2", 0), 4u);
  EXPECT_EQ(SkipValue("", 0), 0u);

  EXPECT_EQ(StringValue(R"({"_id":"a\nb"})", "_id"), std::optional<std::string>("a\nb"));
  EXPECT_EQ(StringValue(R"({"_id":5})", "_id"), std::nullopt);
  EXPECT_EQ(StringValue(R"({"_id":"a","_id":"a"})", "_id"), std::nullopt);
  EXPECT_EQ(StringValue(R"({"x":1})", "_id"), std::nullopt);
}

}  // namespace
}  // namespace vexil::jsonkey
