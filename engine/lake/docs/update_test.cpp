/*
 * Checks ApplyUpdate, BuildUpsertDoc, numOrder and currentDateVal against fixed inputs and
 * expected results. Most cases are rows of JSON text: J parses them, the function under test runs,
 * and C turns both the result and the expectation into canonical text, so member order and 1
 * versus 1.0 make no difference. Where the stored form itself matters, as for -0 or an integral
 * sum, the text is compared directly instead. Dates come from a fake clock and ids from a counting
 * generator, so those results repeat exactly. The tests share no state and can run in any order.
 */
#include "lake/docs/update.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace vexil::lake {
namespace {

using base::Json;

// Parses a literal of a test row. Malformed text marks the test as failed and shows the text, then
// yields a default Json so the caller can go on.
Json J(const std::string& text) {
  auto r = base::ParseJson(text);
  // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so do
  // not compile in a function that returns one.
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Json();
}

// Canonical text is the common form for comparing documents. It also makes a failed EXPECT_EQ
// print readable JSON on both sides.
std::string C(const Json& v) { return base::CanonicalJson(v); }

// One row of the operator table. The expectation may be written with its members in any order,
// since it is parsed and made canonical before the comparison.
struct Case {
  const char* doc;
  const char* update;
  const char* want;  // canonical JSON of the result
};

// The path rows fix how far a write may reshape a document. "a.b" replaces the scalar 5 by an
// object. "tags.0" creates an array for the digit segment but never extends it, so the empty list
// stays and "x" is dropped without an error. "arr.01" reads as index 1. An absent target of $inc
// or $mul counts as 0, hence 2 for the first and 0 for the second.
TEST(ApplyUpdate, OperatorsGiveTheDocumentsOfTheirRules) {
  // Worked rows: $push of 3, 1, 2 onto [5] gives [5,3,1,2], sorts to [1,2,3,5], and $slice -2
  // keeps [3,5], whatever order the modifiers are written in. A $position of -3 on two elements
  // stops at the front, while 1.5 is not integral and appends. $pull with $gte 3 also removes "x",
  // because mixed kinds compare as text and "x" sorts after "3". Adding 1 to 9007199254740992
  // (2^53) leaves it unchanged, as the next double is 2 away.
  const std::vector<Case> cases = {
      // Replacement keeps only the old id (null when there was none).
      {R"({"_id":"k","a":1})", R"({"b":2})", R"({"_id":"k","b":2})"},
      {R"({"_id":"k","a":1})", R"({})", R"({"_id":"k"})"},
      {R"({"a":1})", R"({"b":2,"_id":"other"})", R"({"_id":null,"b":2})"},
      // No operator changes the id; an operator update of a document without one adds none.
      {R"({"_id":"k"})", R"({"$set":{"_id":"x","a":1}})", R"({"_id":"k","a":1})"},
      {R"({"a":1})", R"({"$set":{"_id":"x"}})", R"({"a":1})"},
      // $set through scalars and into arrays.
      {R"({"_id":1,"a":5})", R"({"$set":{"a.b":1}})", R"({"_id":1,"a":{"b":1}})"},
      {R"({"_id":1})", R"({"$set":{"tags.0":"x"}})", R"({"_id":1,"tags":[]})"},
      {R"({"_id":1,"arr":[1,2]})", R"({"$set":{"arr.5.x":1}})", R"({"_id":1,"arr":[1,2]})"},
      {R"({"_id":1,"arr":[1,{"x":0}]})", R"({"$set":{"arr.1.x":1}})", R"({"_id":1,"arr":[1,{"x":1}]})"},
      {R"({"_id":1,"arr":[1,2]})", R"({"$set":{"arr.x":1}})", R"({"_id":1,"arr":[1,2]})"},
      {R"({"_id":1,"arr":[1,2]})", R"({"$set":{"arr.01":9}})", R"({"_id":1,"arr":[1,9]})"},
      {R"({"_id":1,"a":{"b":null}})", R"({"$set":{"a.b.c":1}})", R"({"_id":1,"a":{"b":{"c":1}}})"},
      // $unset removes members; array elements become null.
      {R"({"_id":1,"a":[1,2,3]})", R"({"$unset":{"a.1":1}})", R"({"_id":1,"a":[1,null,3]})"},
      {R"({"_id":1,"a":{"b":1,"c":2}})", R"({"$unset":{"a.b":"","x.y":1}})", R"({"_id":1,"a":{"c":2}})"},
      // $inc and $mul: absent is 0, a non-number operand adds 0, results are plain numbers.
      {R"({"_id":1})", R"({"$inc":{"n":2}})", R"({"_id":1,"n":2})"},
      {R"({"_id":1})", R"({"$mul":{"n":2}})", R"({"_id":1,"n":0})"},
      {R"({"_id":1,"n":null})", R"({"$inc":{"n":1.5}})", R"({"_id":1,"n":1.5})"},
      {R"({"_id":1,"n":1.5})", R"({"$inc":{"n":1.5}})", R"({"_id":1,"n":3})"},
      {R"({"_id":1,"n":4})", R"({"$inc":{"n":"7"}})", R"({"_id":1,"n":4})"},
      {R"({"_id":1,"n":3})", R"({"$mul":{"n":-0.5}})", R"({"_id":1,"n":-1.5})"},
      {R"({"_id":1,"n":9007199254740992})", R"({"$inc":{"n":1}})", R"({"_id":1,"n":9007199254740992})"},
      // $min / $max: numbers numerically, mixed kinds by text, absent or null always replaced.
      {R"({"_id":1,"a":null})", R"({"$min":{"a":5}})", R"({"_id":1,"a":5})"},
      {R"({"_id":1,"a":10})", R"({"$max":{"a":"9"}})", R"({"_id":1,"a":"9"})"},
      {R"({"_id":1,"a":10})", R"({"$max":{"a":9}})", R"({"_id":1,"a":10})"},
      {R"({"_id":1,"a":10})", R"({"$min":{"a":9,"b":1}})", R"({"_id":1,"a":9,"b":1})"},
      {R"({"_id":1,"a":"b"})", R"({"$min":{"a":"a"}})", R"({"_id":1,"a":"a"})"},
      // $rename.
      {R"({"_id":1,"a":7})", R"({"$rename":{"a":"b.c"}})", R"({"_id":1,"b":{"c":7}})"},
      {R"({"_id":1,"a":7})", R"({"$rename":{"a":5}})", R"({"_id":1,"":7})"},
      {R"({"_id":1,"b":7})", R"({"$rename":{"a":"c"}})", R"({"_id":1,"b":7})"},
      {R"({"_id":1,"a":null})", R"({"$rename":{"a":"c"}})", R"({"_id":1,"a":null})"},
      // $push with and without modifiers (insert, then sort, then slice).
      {R"({"_id":1,"a":[5]})", R"({"$push":{"a":{"$each":[3,1,2],"$sort":1,"$slice":-2}}})",
       R"({"_id":1,"a":[3,5]})"},
      {R"({"_id":1,"a":[5]})", R"({"$push":{"a":{"$slice":1,"$sort":-1,"$each":[3,9]}}})", R"({"_id":1,"a":[9]})"},
      {R"({"_id":1,"a":[1,2]})", R"({"$push":{"a":{"$each":[0],"$position":0}}})", R"({"_id":1,"a":[0,1,2]})"},
      {R"({"_id":1,"a":[1,2]})", R"({"$push":{"a":{"$each":[0],"$position":1.5}}})", R"({"_id":1,"a":[1,2,0]})"},
      {R"({"_id":1,"a":[1,2]})", R"({"$push":{"a":{"$each":[0],"$position":-3}}})", R"({"_id":1,"a":[0,1,2]})"},
      {R"({"_id":1,"a":[1,2]})", R"({"$push":{"a":{"$each":[0],"$position":1e300}}})", R"({"_id":1,"a":[1,2,0]})"},
      {R"({"_id":1,"a":[1,2]})", R"({"$push":{"a":{"$each":[0,9],"$position":1}}})", R"({"_id":1,"a":[1,0,9,2]})"},
      {R"({"_id":1,"a":[1,2,3]})", R"({"$push":{"a":{"$each":[],"$slice":0}}})", R"({"_id":1,"a":[]})"},
      {R"({"_id":1,"a":[1,2,3]})", R"({"$push":{"a":{"$each":[],"$slice":-1e300}}})", R"({"_id":1,"a":[1,2,3]})"},
      {R"({"_id":1,"a":[1,2,3]})", R"({"$push":{"a":{"$each":[],"$slice":1.5}}})", R"({"_id":1,"a":[1,2,3]})"},
      {R"({"_id":1})", R"({"$push":{"a":[1,2],"b":{"x":1}}})", R"({"_id":1,"a":[[1,2]],"b":[{"x":1}]})"},
      {R"({"_id":1,"a":null})", R"({"$push":{"a":1}})", R"({"_id":1,"a":[1]})"},
      // $sort by a field: stable; a $sort object naming several fields uses the first in byte order.
      {R"({"_id":1,"a":[{"k":2,"i":1},{"k":1,"i":2},7,{"k":1,"i":3}]})",
       R"({"$push":{"a":{"$each":[],"$sort":{"k":1}}}})",
       R"({"_id":1,"a":[{"i":2,"k":1},{"i":3,"k":1},{"i":1,"k":2},7]})"},
      {R"({"_id":1,"a":[{"k":1,"b":2},{"k":2,"b":1}]})", R"({"$push":{"a":{"$each":[],"$sort":{"k":-1,"b":1}}}})",
       R"({"_id":1,"a":[{"b":1,"k":2},{"b":2,"k":1}]})"},
      {R"({"_id":1,"a":[3,1,2]})", R"({"$push":{"a":{"$each":[],"$sort":"x"}}})", R"({"_id":1,"a":[3,1,2]})"},
      {R"({"_id":1,"a":["10",9,"9",null]})", R"({"$push":{"a":{"$each":[],"$sort":1}}})",
       R"({"_id":1,"a":["10",9,"9",null]})"},
      // $addToSet.
      {R"({"_id":1,"a":[2]})", R"({"$addToSet":{"a":{"$each":[1,1,2]}}})", R"({"_id":1,"a":[2,1]})"},
      {R"({"_id":1,"a":[2]})", R"({"$addToSet":{"a":{"$each":5}}})", R"({"_id":1,"a":[2,{"$each":5}]})"},
      {R"({"_id":1,"a":[{"x":1,"y":2}]})", R"({"$addToSet":{"a":{"y":2,"x":1.0}}})",
       R"({"_id":1,"a":[{"x":1,"y":2}]})"},
      {R"({"_id":1})", R"({"$addToSet":{"a":3}})", R"({"_id":1,"a":[3]})"},
      // $pull.
      {R"({"_id":1,"a":[1,5,3]})", R"({"$pull":{"a":{"$gte":3}}})", R"({"_id":1,"a":[1]})"},
      {R"({"_id":1,"a":[1,5,3,"x"]})", R"({"$pull":{"a":{"$gte":3}}})", R"({"_id":1,"a":[1]})"},
      {R"({"_id":1,"items":[{"qty":1},{"qty":3},5,{"n":1}]})", R"({"$pull":{"items":{"qty":{"$lt":2}}}})",
       R"({"_id":1,"items":[{"qty":3},5,{"n":1}]})"},
      {R"({"_id":1,"a":[1,2,{"x":1}]})", R"({"$pull":{"a":{}}})", R"({"_id":1,"a":[]})"},
      {R"({"_id":1,"a":[1,2,3]})", R"({"$pull":{"a":{"$in":[1,3]}}})", R"({"_id":1,"a":[2]})"},
      {R"({"_id":1,"a":[1,2,3]})", R"({"$pull":{"a":{"$nin":[1,3]}}})", R"({"_id":1,"a":[1,3]})"},
      {R"({"_id":1,"a":[1,2,3]})", R"({"$pull":{"a":{"$in":3}}})", R"({"_id":1,"a":[1,2,3]})"},
      {R"({"_id":1,"a":[1,2,3]})", R"({"$pull":{"a":{"$nin":3}}})", R"({"_id":1,"a":[]})"},
      {R"({"_id":1,"a":[1,2,3]})", R"({"$pull":{"a":{"$ne":2,"$gt":1}}})", R"({"_id":1,"a":[1,2]})"},
      {R"({"_id":1,"a":[1,2,3]})", R"({"$pull":{"a":{"$bogus":2}}})", R"({"_id":1,"a":[1,2,3]})"},
      {R"({"_id":1,"a":[[1],[2]]})", R"({"$pull":{"a":[2]}})", R"({"_id":1,"a":[[1]]})"},
      {R"({"_id":1,"a":[null,1]})", R"({"$pull":{"a":{"x":null}}})", R"({"_id":1,"a":[]})"},
      {R"({"_id":1,"a":5})", R"({"$pull":{"a":5}})", R"({"_id":1,"a":5})"},
      // $pop.
      {R"({"_id":1,"a":[1,2,3]})", R"({"$pop":{"a":-1}})", R"({"_id":1,"a":[2,3]})"},
      {R"({"_id":1,"a":[1,2,3]})", R"({"$pop":{"a":0}})", R"({"_id":1,"a":[1,2]})"},
      {R"({"_id":1,"a":[1,2,3]})", R"({"$pop":{"a":"first"}})", R"({"_id":1,"a":[1,2]})"},
      {R"({"_id":1,"a":[],"b":"x"})", R"({"$pop":{"a":1,"b":1}})", R"({"_id":1,"a":[],"b":"x"})"},
      // Operators in byte order: $inc before $set, so $set wins; $rename sees $push's result.
      {R"({"_id":1,"n":1})", R"({"$set":{"n":10},"$inc":{"n":5}})", R"({"_id":1,"n":10})"},
      {R"({"_id":1})", R"({"$rename":{"a":"b"},"$push":{"a":1}})", R"({"_id":1,"b":[1]})"},
      // $setOnInsert is ignored by an update.
      {R"({"_id":1})", R"({"$setOnInsert":{"a":1}})", R"({"_id":1})"},
  };
  // A row that returns an error ends the whole test, so later rows do not run; a row with a wrong
  // result is reported and the loop goes on.
  for (const auto& c : cases) {
    // Parsed afresh for each row, so nothing carries over from one row to the next.
    const Json doc = J(c.doc), update = J(c.update);
    auto got = ApplyUpdate(doc, update);
    // Must be fatal: the lines below dereference the result, which holds a document only on
    // success.
    ASSERT_TRUE(got.ok()) << c.doc << " " << c.update << ": " << got.status().message();
    EXPECT_EQ(C(*got), C(J(c.want))) << c.doc << " " << c.update;
    // The inputs are compared with a new parse of their own text after the call, which shows that
    // the update worked on a copy.
    EXPECT_EQ(C(doc), C(J(c.doc))) << "document changed";
    EXPECT_EQ(C(update), C(J(c.update))) << "update changed";
  }
}

// Messages are matched in full, so changing the wording of an error means changing this table too.
TEST(ApplyUpdate, FailuresNameTheirOperatorAndPath) {
  // The rows also fix which check comes first: {"$bogus":1} is refused for its argument and not
  // for its name. One key beginning with "$" makes the whole update an operator update, so a plain
  // "b" beside $set is an unsupported operator. 1e308 + 1e308 exceeds the largest double, about
  // 1.8e308, and is refused rather than stored as infinity. $rename to "arr.3" fails on a
  // one-element array, whereas $set to such a path is silently skipped.
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      {R"({"a":1})", R"({"$bogus":{"a":1}})", "unsupported update operator $bogus"},
      {R"({"a":1})", R"({"$set":{"a":2},"b":{"c":1}})", "unsupported update operator b"},
      {R"({"a":1})", R"({"$set":{"a":2},"b":1})", "b requires an object argument"},
      {R"({"a":1})", R"({"$bogus":1})", "$bogus requires an object argument"},
      {R"({"a":1})", R"({"$set":null})", "$set requires an object argument"},
      {R"({"a":1})", R"({"$setOnInsert":5})", "$setOnInsert requires an object argument"},
      {R"({"s":"x"})", R"({"$inc":{"s":1}})", R"(cannot apply $inc to non-numeric value "x")"},
      {R"({"s":{"b":1,"a":[true]}})", R"({"$mul":{"s":2}})", R"(cannot apply $mul to non-numeric value {"a":[true],"b":1})"},
      {R"({"a":{"n":1e308}})", R"({"$inc":{"a.n":1e308}})", "$inc on a.n gives a non-finite number"},
      {R"({"n":-1e200})", R"({"$mul":{"n":1e200}})", "$mul on n gives a non-finite number"},
      {R"({"a":1})", R"({"$push":{"a":2}})", "cannot $push to non-array field a"},
      {R"({"a":[1]})", R"({"$push":{"a":{"$each":5}}})", "$each requires an array"},
      {R"({"a":"x"})", R"({"$addToSet":{"a":2}})", "cannot $addToSet on non-array field a"},
      {R"({"a":1,"arr":[1]})", R"({"$rename":{"a":"arr.3"}})", "cannot $rename a to arr.3"},
      {R"({"a":1,"arr":[1]})", R"({"$rename":{"a":"arr.x.y"}})", "cannot $rename a to arr.x.y"},
  };
  for (const auto& [doc, update, want] : cases) {
    auto got = ApplyUpdate(J(doc), J(update));
    // Fatal, so the message is read only from a result that really is an error.
    ASSERT_FALSE(got.ok()) << doc << " " << update;
    EXPECT_EQ(got.status().message(), want) << doc << " " << update;
  }
  // Both arguments must be objects. An empty object is a valid replacement, so the first call can
  // only fail because of its array document, and the second because of its array update.
  EXPECT_FALSE(ApplyUpdate(J("[1]"), J("{}")).ok());
  EXPECT_FALSE(ApplyUpdate(J("{}"), J("[1]")).ok());
}

// Sharing is tested by changing the result deep inside and then looking at the inputs again.
TEST(ApplyUpdate, ResultSharesNothingAndWritesPlainNumbers) {
  // The update never touches "a", so a result that copied only the changed branches would still
  // share this subtree with the document.
  const Json doc = J(R"({"_id":"k","a":{"b":[1,{"c":2}]},"n":0.5})");
  // The operand of $set is a nested container, so storing it without a deep copy would let the
  // later push_back reach the update.
  const Json update = J(R"({"$set":{"x":{"y":[3]}},"$inc":{"n":0.5}})");
  auto got = ApplyUpdate(doc, update);
  ASSERT_TRUE(got.ok());
  (*got)["a"]["b"][1]["c"] = 99;
  (*got)["x"]["y"].push_back(4);
  // The edits to the result set a value under "a" and append to "x.y". Neither may show up in the
  // document or in the update.
  EXPECT_EQ(C(doc), C(J(R"({"_id":"k","a":{"b":[1,{"c":2}]},"n":0.5})")));
  EXPECT_EQ(C(update), C(J(R"({"$set":{"x":{"y":[3]}},"$inc":{"n":0.5}})")));
  // An integral result is written without a fraction by every encoder.
  EXPECT_EQ((*got)["n"].dump(), "1");
  // A second encoder is tried because the rule concerns the stored number: 0.5 + 0.5 must be held
  // as the integer 1, not merely printed that way by dump.
  auto enc = base::EncodeJson(*got);
  ASSERT_TRUE(enc.ok());
  EXPECT_NE(enc->find("\"n\":1"), std::string::npos) << *enc;
  // -0 keeps its sign.
  auto neg = ApplyUpdate(J(R"({"n":0})"), J(R"({"$mul":{"n":-1}})"));
  ASSERT_TRUE(neg.ok());
  // 0 times -1 is -0 as a double. An integer has no negative zero, so this value has to stay a
  // double to keep its sign. The text is compared directly, without parsing the expectation.
  EXPECT_EQ(C(*neg), R"({"n":-0})");
}

TEST(ApplyUpdate, CurrentDateFromTheClock) {
  // A fixed instant with 89 milliseconds, which also shows that the fraction is padded to three
  // digits (.089).
  base::FakeClock clock(base::WallTime(std::chrono::milliseconds(1741064767089)));
  auto got = ApplyUpdate(J(R"({"_id":1})"),
                         J(R"({"$currentDate":{"a":true,"b":{"$type":"date"},"c":{"$type":"timestamp"},"d":5}})"),
                         clock);
  ASSERT_TRUE(got.ok());
  // Only {"$type": "timestamp"} gives a number. The operands true, {"$type": "date"} and even 5
  // all give the text form.
  EXPECT_EQ(C(*got), R"({"_id":1,"a":"2025-03-04T05:06:07.089Z","b":"2025-03-04T05:06:07.089Z","c":1741064767089,)"
                     R"("d":"2025-03-04T05:06:07.089Z"})");
  // A whole second still writes its fraction as .000, so the text form has the same width here as
  // above.
  base::FakeClock whole(base::WallTime(std::chrono::seconds(0)));
  EXPECT_EQ(currentDateVal(J("true"), whole), Json("1970-01-01T00:00:00.000Z"));
}

// The depth limit applies to what an update would build, not only to JSON text being parsed.
TEST(ApplyUpdate, RefusesADocumentNestedTooDeep) {
  std::string path = "a";
  // Gives kMaxJsonDepth + 6 segments, and $set would create one nested object for each, which puts
  // the result over the limit whatever its value is.
  for (int i = 0; i < base::kMaxJsonDepth + 5; i++) path += ".a";
  // The update is built in code because its key is a path computed at run time.
  auto got = ApplyUpdate(J("{}"), Json::object({{"$set", Json::object({{path, 1}})}}));
  ASSERT_FALSE(got.ok());
  // Matches only part of the message, so the test does not depend on the limit's number.
  EXPECT_NE(got.status().message().find("deeper than"), std::string::npos);
  // 200000 dots make 200001 empty segments. $unset creates nothing and normally ignores an absent
  // path, so the refusal here has to come from the length of the path itself.
  std::string longPath(200000, '.');
  EXPECT_FALSE(ApplyUpdate(J("{}"), Json::object({{"$unset", Json::object({{longPath, 1}})}})).ok());
}

TEST(NumOrder, NumbersNumericallyOtherwiseByText) {
  // Named variables, since numOrder takes pointers and a null pointer stands for an absent value.
  const Json ten = 10, nine = 9, s9 = "9", s10 = "10", t = true, nul = nullptr, negz = -0.0, zero = 0;
  EXPECT_EQ(numOrder(&nine, &ten), -1);
  // Two strings compare as text even when both look like numbers: '1' sorts before '9', so "10"
  // comes first, the reverse of the numeric order above.
  EXPECT_EQ(numOrder(&s10, &s9), -1);
  EXPECT_EQ(numOrder(&ten, &s9), -1);   // "10" < "9"
  EXPECT_EQ(numOrder(&ten, nullptr), -1);  // absent reads "null"
  EXPECT_EQ(numOrder(&nul, nullptr), 0);
  EXPECT_EQ(numOrder(&t, &nul), 1);     // "true" > "null"
  // Zeros of either sign are equal here because numbers compare by value, although their canonical
  // texts differ.
  EXPECT_EQ(numOrder(&negz, &zero), 0);
}

// Follows an upsert from filter to finished document: equality fields seed it, the operators or
// the replacement come next, and the id is settled from its several sources.
TEST(BuildUpsertDoc, FilterEqualitiesSetOnInsertAndIds) {
  int calls = 0;
  // The counter lives outside the lambda and is captured by reference, so calls add up over the
  // rows even if the std::function holding the lambda is copied.
  auto gen = [&] {
    calls++;
    return std::string("0123456789abcdef01234567");
  };
  struct U {
    const char* filter;
    const char* update;
    const char* want;
  };
  // In the first row $gt adds no field, $eq adds "x", and $set overrides the t from $setOnInsert.
  // A dotted filter key stays one literal member ("a.b"), whereas "p.q" under $setOnInsert becomes
  // nested objects. A replacement drops the filter's other fields but keeps its _id, unless it
  // brings one of its own ("given"). An _id inside $set is ignored, and a null _id in the filter
  // counts as none.
  const std::vector<U> cases = {
      {R"({"_id":"k","n":{"$gt":1},"s":{"$eq":"x"}})", R"({"$setOnInsert":{"t":1},"$set":{"t":2}})",
       R"({"_id":"k","s":"x","t":2})"},
      {R"({"n":{"$in":[1,2]}})", R"({"a":1})", R"({"_id":"0123456789abcdef01234567","a":1})"},
      {R"({"_id":"k","b":2})", R"({"a":1})", R"({"_id":"k","a":1})"},
      {R"({"a.b":1,"$or":[{"x":1}],"z":null})", R"({"$inc":{"n":1}})",
       R"({"_id":"0123456789abcdef01234567","a.b":1,"n":1,"z":null})"},
      {R"({})", R"({"$setOnInsert":{"_id":"fromInsert","p.q":1},"$set":{"_id":"fromSet"}})",
       R"({"_id":"fromInsert","p":{"q":1}})"},
      {R"({"_id":null})", R"({"$set":{"a":1}})", R"({"_id":"0123456789abcdef01234567","a":1})"},
      {R"({"_id":"k"})", R"({"_id":"given"})", R"({"_id":"given"})"},
  };
  for (const auto& c : cases) {
    auto got = BuildUpsertDoc(J(c.filter), J(c.update), gen);
    ASSERT_TRUE(got.ok()) << c.filter << " " << c.update << ": " << got.status().message();
    EXPECT_EQ(C(*got), C(J(c.want))) << c.filter << " " << c.update;
  }
  // Three rows need a generated id: the $in filter, the "a.b" filter and the null _id. The other
  // four already have one, and for those the generator must not be called.
  EXPECT_EQ(calls, 3);
  // Without a generator the document has no id.
  auto noID = BuildUpsertDoc(J(R"({"a":1})"), J(R"({"$set":{"b":2}})"));
  ASSERT_TRUE(noID.ok());
  // With no id from any source the member is left out altogether, unlike a replacement through
  // ApplyUpdate, which writes a null _id.
  EXPECT_EQ(C(*noID), R"({"a":1,"b":2})");
  // Operator errors come back.
  auto bad = BuildUpsertDoc(J(R"({"a":"x"})"), J(R"({"$inc":{"a":1}})"), gen);
  ASSERT_FALSE(bad.ok());
  // The "x" comes from the filter, so this error also shows that the filter's fields are in place
  // before the operators run.
  EXPECT_EQ(bad.status().message(), R"(cannot apply $inc to non-numeric value "x")");
  auto badSoi = BuildUpsertDoc(J("{}"), J(R"({"$setOnInsert":5})"), gen);
  ASSERT_FALSE(badSoi.ok());
  // A malformed $setOnInsert gives the same message here, where it is used, as in ApplyUpdate,
  // where a valid one has no effect.
  EXPECT_EQ(badSoi.status().message(), "$setOnInsert requires an object argument");
}

}  // namespace
}  // namespace vexil::lake
