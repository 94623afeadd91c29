/*
 * Checks the matcher in two ways: by a table of hand-written cases, and by comparing it with
 * DuckDB on random input. In the second test, Gen makes documents and filters from a fixed seed,
 * and CompileFilter turns each filter into SQL twice, once on the JSON text and once with index
 * columns. A single DuckDB query returns the ids each form selects. The two id sets must be equal,
 * and matchPartial must agree with the JSON set wherever it claims to know the answer.
 */
#include "lake/docs/matcher.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lake/duck.h"
#include "lake/docs/filter.h"
#include "lake/docs/member.h"
#include "lake/libfixture_test.h"

namespace vexil::lake {
namespace {

using base::Json;

using testing::kDuck;

// Each row gives a document, a filter and the expected pair. Rows with known = false also expect
// matched = true, which pins the fallback that holds an undecided document to the index.
TEST(Matcher, Cases) {
  struct Case {
    const char* doc;
    const char* filter;
    bool matched, known;
  } cases[] = {
      {R"({"a": 1})", "{}", true, true},
      {R"({})", R"({"a": null})", true, true},
      {R"({"a": null})", R"({"a": null})", true, true},
      {R"({"a": 0})", R"({"a": null})", false, true},
      {R"({"a": null})", R"({"a": {"$exists": false}})", true, true},
      {R"({"a": 1})", R"({"a": {"$exists": 1}})", false, true},
      {R"({"a": 1.0})", R"({"a": 1})", true, true},
      {R"({"a": {"y": 2, "x": 1}})", R"({"a": {"x": 1, "y": 2}})", true, false},
      {R"({"a": "6"})", R"({"a": {"$gt": 5}})", true, false},
      {R"({"a": 6})", R"({"a": {"$gt": 5}})", true, true},
      {R"({"a": true})", R"({"a": {"$gt": 5}})", false, true},
      {R"({"a": "b"})", R"({"a": {"$gt": "a", "$lt": "c"}})", true, true},
      {R"({"a": [{"b": 1}]})", R"({"a.b": 1})", false, true},
      {R"({"a": {"b": 1}})", R"({"a.b": 1})", true, true},
      {R"({"a": [5]})", R"({"a": 5})", true, false},
      {R"({"a": "5"})", R"({"a": 5})", true, false},
      {R"({"a": 5})", R"({"a": "5"})", true, false},
      {R"({"a": "true"})", R"({"a": true})", true, false},
      {R"({"a": 1})", R"({"a": true})", false, true},
      {R"({})", R"({"$or": []})", false, true},
      {R"({})", R"({"$and": []})", true, true},
      {R"({"a": 1})", R"({"$or": [{"a": 1}, {"a": {"$regex": "x"}}]})", true, true},
      {R"({"a": 2})", R"({"$or": [{"a": 1}, {"a": {"$regex": "x"}}]})", true, false},
      {R"({"a": 2})", R"({"$and": [{"a": 1}, {"a": {"$regex": "x"}}]})", false, true},
      {R"({})", R"({"$nor": [{"a": 1}]})", true, false},
      {R"({"a": "x"})", R"({"a": {"$regex": "x"}})", true, false},
      {R"({"a": 5})", R"({"a": {"$in": 5}})", true, false},
      {R"({"a": 5})", R"({"a": {"$in": [1, 5]}})", true, true},
      {R"({})", R"({"a": {"$in": [1, null]}})", true, true},
      {R"({"a": 2})", R"({"a": {"$nin": [1, null]}})", true, true},
      {R"({"a": 2})", R"({"a": {"$ne": 2}})", false, true},
      {R"({})", R"({"a": {"$ne": 2}})", true, true},
      {R"({"a": true})", R"({"a": {"$type": "Bool"}})", true, true},
      {R"({"a": true})", R"({"a": {"$type": "boolean"}})", true, true},
      {R"({"a": 2.5})", R"({"a": {"$type": 19}})", true, true},
      {R"({})", R"({"a": {"$type": "null"}})", false, true},
      {R"({"a": null})", R"({"a": {"$type": 10}})", true, true},
      {R"({"a": 1})", R"({"a": {"$type": "ubigint"}})", true, false},
      {R"({"a": "x"})", R"({"a": {"$type": ["varchar"]}})", true, true},
      {R"({"a": 1})", R"({"a": {}})", true, true},
      {R"({"a": 1})", R"({"a": {"$options": "i"}})", true, true},
      {R"({"a": 1, "b": 2})", R"({"b": {"$regex": "x"}, "a": 3})", false, true},
  };
  // Both texts are printed on failure, since the rows carry no name to find them by.
  for (const auto& c : cases) {
    auto got = matchPartial(Json::parse(c.doc), Json::parse(c.filter));
    EXPECT_EQ(got.matched, c.matched) << c.doc << " " << c.filter;
    EXPECT_EQ(got.known, c.known) << c.doc << " " << c.filter;
  }
  EXPECT_TRUE(jsonEqual(Json::parse(R"({"x":1,"y":[2.0]})"), Json::parse(R"({"y":[2],"x":1.0})")));
  // A missing field comes back discarded, and jsonEqual must treat it as equal to null.
  EXPECT_TRUE(jsonEqual(fieldValueOf(Json::object(), "a"), Json()));
  EXPECT_EQ(compareJSON(Json("b"), Json("a")), std::make_pair(1, true));
  // Only the second member is checked, because the 0 returned for a number against a text does not
  // mean they are equal.
  EXPECT_FALSE(compareJSON(Json(1), Json("1")).second);
}

// ---- The differential check -------------------------------------------------------------------

// Small documents over a few fields with the values where the rules part ways.
struct Gen {
  // All random choices draw from this one engine, so adding or reordering a pick changes
  // everything generated after it. The engine's sequence is fixed by the C++ standard but the
  // distribution's is not, so one seed may yield other data under another standard library.
  std::mt19937 rng;
  explicit Gen(uint32_t seed) : rng(seed) {}
  // Uniform over 0 to n - 1; n must be at least 1, or the range is invalid.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  Json scalar() {
    switch (pick(5)) {
      case 0: {
        // Negative zero, a fraction and a value too large for a 64-bit integer are included
        // because their text and their numeric value can part ways.
        static const double nums[] = {0, -0.0, 1, 5, 5.5, -3, 1e21, 2.5, 6};
        return nums[pick(std::size(nums))];
      }
      case 1: {
        // Several texts read as a number, a boolean or null, which is where the matcher has to
        // answer Unknown; "a'b" exercises SQL quoting.
        static const char* texts[] = {"5", "null", "true", "x", "X1", "", "a'b", "5.0", "abc", "6"};
        return texts[pick(std::size(texts))];
      }
      case 2:
        return pick(2) == 0;
      case 3:
        // This is 2^53 + 1, which a double cannot hold exactly, so a comparison by double and one
        // by digits can differ.
        return Json(static_cast<uint64_t>(9007199254740993ULL));
      default:
        return nullptr;
    }
  }
  Json value(int depth = 0) {
    // At depth 0, four picks in seven give a scalar; the others give a list of scalars, a list of
    // objects or an object with b and d. The paths c.b and c.d reach into that object but must not
    // enter the list of objects.
    int k = pick(depth ? 5 : 7);
    if (k < 4) return scalar();
    if (k == 4) {
      Json l = Json::array();
      for (int i = pick(4); i > 0; i--) l.push_back(scalar());
      return l;
    }
    if (k == 5) {
      Json l = Json::array();
      for (int i = pick(3); i > 0; i--) l.push_back(Json{{"b", scalar()}});
      return l;
    }
    return Json{{"b", scalar()}, {"d", scalar()}};
  }
  Json doc(const std::string& id) {
    Json d = {{"_id", id}};
    // Each field is left out one time in five, so missing fields are tested beside null ones. The
    // last name holds a single quote, a double quote and a backslash, to test both the SQL quoting
    // and the JSON path escaping.
    for (const char* f : {"a", "b", "c", "h'k\"\\"})
      if (pick(5) != 0) d[f] = value();
    return d;
  }

  std::string field() {
    static const char* fields[] = {"a", "b", "c", "c.b", "c.d", "h'k\"\\"};
    return fields[pick(std::size(fields))];
  }
  Json cond() {
    // Picks 14 and 15 fall to the default, so $eq comes up twice as often as most operators.
    // Several operators here are ones the matcher does not evaluate, and those test only the two
    // SQL forms against each other.
    switch (pick(16)) {
      case 0:
        return scalar();
      case 1:
        return Json{{"$ne", scalar()}};
      case 2: {
        static const char* ops[] = {"$gt", "$gte", "$lt", "$lte"};
        return Json{{ops[pick(4)], scalar()}};
      }
      case 3:
      case 4: {
        Json l = Json::array();
        for (int i = pick(4); i > 0; i--) l.push_back(scalar());
        return Json{{pick(2) ? "$in" : "$nin", l}};
      }
      case 5:
        // One time in three the operand is the number 1 instead of a boolean, to test that both
        // sides read it alike.
        return Json{{"$exists", pick(3) == 0 ? Json(1) : Json(pick(2) == 0)}};
      case 6: {
        static const Json types[] = {"null", "Boolean", "number", "string", "array", "object", 19, 7, "varchar"};
        return Json{{"$type", types[pick(std::size(types))]}};
      }
      case 7:
        return Json{{"$size", pick(3)}};
      case 8:
        return Json{{"$all", Json::array({scalar()})}};
      case 9:
        // Adding 1 keeps the divisor between 1 and 3, never zero.
        return Json{{"$mod", Json::array({pick(3) + 1, pick(2)})}};
      case 10:
        return Json{{"$regex", "^x"}, {"$options", pick(2) ? "i" : ""}};
      case 11:
        return Json{{"$elemMatch", Json{{"b", Json{{"$gt", 1}}}}}};
      case 12:
        return Json{{"$contains", scalar()}};
      case 13:
        // The bounds are drawn apart, from 0 to 4 and from 3 to 7, so the range can be empty, as
        // with $gte 4 and $lt 3.
        return Json{{"$gte", pick(5)}, {"$lt", pick(5) + 3}};
      default:
        return Json{{"$eq", scalar()}};
    }
  }
  Json filter(int depth = 0) {
    Json f = Json::object();
    for (int i = pick(2) + 1; i > 0; i--) {
      // At depth 2 only field conditions are made, which bounds the recursion. Above that, three
      // picks in eight nest another filter.
      int k = depth < 2 ? pick(8) : 7;
      if (k == 0 || k == 1) {
        Json l = Json::array();
        // The list may be empty, which covers $and and $or without operands.
        for (int j = pick(3); j > 0; j--) l.push_back(filter(depth + 1));
        f[k == 0 ? "$and" : "$or"] = l;
      } else if (k == 2) {
        f["$not"] = filter(depth + 1);
      } else {
        // Drawing the same key twice overwrites the first condition, so a filter meant to have two
        // keys may end with one.
        f[field()] = cond();
      }
    }
    return f;
  }
};

// A filter selects the same documents by the JSON rules and by the column rules (with the columns
// missing on half the rows, as for members written before an index), and matchPartial agrees
// wherever it answers known.
TEST(Differential, JSONColumnsAndMatcherAgree) {
  const uint32_t seed = 20261214;
  Gen g(seed);
  std::vector<Json> docs;
  for (int i = 0; i < 2000; i++) docs.push_back(g.doc("d" + std::to_string(i)));
  std::vector<Json> filters;
  for (int i = 0; i < 300; i++) filters.push_back(g.filter());

  const std::vector<std::string> fields = {"a", "b", "c", "c.b", "c.d", "h'k\"\\"};
  FilterCtx cols;
  cols.IDColumn = true;
  cols.IxNum = fields;
  cols.IxText = fields;
  std::string vals;
  // Every row carries its index i beside the document; the setup statement uses its parity to
  // decide which rows get index columns.
  for (size_t i = 0; i < docs.size(); i++) vals += (i ? ", (" : "(") + std::to_string(i) + ", " + sqlQuote(docs[i].dump()) + ")";
  std::string colSQL;
  for (const auto& f : fields) {
    // Odd rows get NULL in the index columns even when the document holds a value, so the column
    // form of a filter has to fall back to the JSON for them.
    colSQL += ", CASE WHEN i % 2 = 0 THEN TRY_CAST(json_extract_string(doc, " + sqlQuote(jpath(f)) +
              ") AS DOUBLE) END AS ix_" + nonIdent(f);
    colSQL += ", CASE WHEN i % 2 = 0 THEN json_extract_string(doc, " + sqlQuote(jpath(f)) + ") END AS ixt_" + nonIdent(f);
  }
  const std::vector<std::string> setup = {"CREATE TABLE t AS SELECT json_extract_string(doc, '$._id') AS _id, doc" +
                                          colSQL + " FROM (VALUES " + vals + ") v(i, doc);"};
  std::vector<std::string> jsonSQL(filters.size()), colsSQL(filters.size());
  std::string q;
  for (size_t i = 0; i < filters.size(); i++) {
    auto a = CompileFilter(filters[i], nullptr);
    auto b = CompileFilter(filters[i], &cols);
    ASSERT_TRUE(a.ok() && b.ok()) << "seed " << seed << " " << filters[i].dump() << ": " << a.status().message();
    jsonSQL[i] = *a;
    colsSQL[i] = *b;
    if (i) q += "\nUNION ALL ";
    // All filters run in one query, told apart by k: filter i uses 2 * i for the JSON form and 2 *
    // i + 1 for the column form, so filter 3 owns keys 6 and 7.
    q += "SELECT " + std::to_string(2 * i) + " AS k, _id FROM t WHERE (" + *a + ")";
    q += "\nUNION ALL SELECT " + std::to_string(2 * i + 1) + " AS k, _id FROM t WHERE (" + *b + ")";
  }
  auto rows = duckJSON(kDuck, setup, q);
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  std::map<size_t, std::set<std::string>> got;
  for (const auto& r : *rows) got[r["k"].get<size_t>()].insert(r["_id"].get<std::string>());

  // Counts the pairs the matcher decided. The closing check wants more than 60,000 of the 600,000,
  // so a matcher that answered unknown everywhere could not pass.
  int known = 0;
  for (size_t i = 0; i < filters.size(); i++) {
    // A filter that selected nothing has no rows, and operator[] then supplies the empty set it
    // should be compared as.
    const auto& byJSON = got[2 * i];
    const auto& byCols = got[2 * i + 1];
    EXPECT_EQ(byJSON, byCols) << "seed " << seed << " filter " << filters[i].dump() << "\n" << jsonSQL[i] << "\n"
                              << colsSQL[i];
    int bad = 0;
    for (const auto& d : docs) {
      auto m = matchPartial(d, filters[i]);
      if (!m.known) continue;
      known++;
      const bool sql = byJSON.count(d["_id"].get<std::string>()) > 0;
      // bad grows only on a mismatch, and the limit keeps one broken filter from printing more
      // than three documents.
      if (m.matched != sql && bad++ < 3)
        ADD_FAILURE() << "seed " << seed << " filter " << filters[i].dump() << " doc " << d.dump() << ": matcher "
                      << m.matched << ", SQL " << sql << "\n" << jsonSQL[i];
    }
  }
  // The matcher decides most pairs.
  EXPECT_GT(known, static_cast<int>(docs.size() * filters.size() / 10));
}

}  // namespace
}  // namespace vexil::lake
