/*
 * Checks the filter compiler in two ways: by comparing the SQL text it returns, and by running
 * that text in DuckDB and comparing the ids it selects. In the running tests each filter is
 * compiled to a condition, tableOf gives the statement that builds a table t from JSON documents,
 * and selectIds runs the numbered conditions over t in one query. A condition's number is the only
 * link between a case and its result, so both sides must count alike. A filter compiled with a
 * context may name columns, and the setup has to create those columns first.
 */
#include "lake/docs/filter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "lake/duck.h"
#include "lake/docs/geo.h"
#include "lake/docs/member.h"
#include "lake/libfixture_test.h"

namespace vexil::lake {
namespace {

using base::Json;

using testing::kDuck;

// An empty string stands for a missing filter: it becomes a null Json, since empty text cannot be
// parsed as JSON. A refusal is recorded as a test failure and gives "", so the caller's loop goes
// on to its next case.
std::string compile(const std::string& filter, const FilterCtx* ctx = nullptr) {
  auto r = CompileFilter(filter.empty() ? Json() : Json::parse(filter), ctx);
  EXPECT_TRUE(r.ok()) << filter << ": " << r.status().message();
  return r.ok() ? *r : "";
}

// Takes a built Json, not text, because NaN and infinity have no JSON spelling. If the filter
// compiles after all, the failure shows the SQL and the result is "", which also fails the
// caller's comparison with the expected message.
std::string compileErr(const Json& filter, const FilterCtx* ctx = nullptr) {
  auto r = CompileFilter(filter, ctx);
  EXPECT_FALSE(r.ok()) << filter.dump() << " compiled to " << (r.ok() ? *r : "");
  return r.ok() ? "" : r.status().message();
}

// Pins the JSON-only SQL byte for byte, so a change of spacing or bracketing fails here even if
// the meaning stays. Conditions come out in key order: {"b": 1, "a": {"$lt": 5, "$gte": 1}} gives
// a >= 1, then a < 5, then b. An equality has two arms, the scalar and, behind a json_type check,
// membership in a stored list. A mixed $in is split by type: ["x", 2, true] gives a text part, a
// number part and a comparison with 'true'.
TEST(Filter, ExactText) {
  struct Case {
    // JSON text of the filter; "" goes through compile as a missing filter, while "{}" is an empty
    // one. Both must give TRUE.
    const char* filter;
    const char* sql;
  } cases[] = {
      {"", "TRUE"},
      {"{}", "TRUE"},
      {R"({"a": {}})", "TRUE"},
      {R"({"a": {"$options": "i"}})", "TRUE"},
      {R"({"age": {"$gte": 18}, "name": "x"})",
       R"(TRY_CAST(json_extract_string(doc, '$."age"') AS DOUBLE) >= 18 AND (json_extract_string(doc, '$."name"') = 'x' OR (json_type(doc, '$."name"') = 'ARRAY' AND list_contains(TRY_CAST(json_extract(doc, '$."name"') AS VARCHAR[]), 'x'))))"},
      {R"({"b": 1, "a": {"$lt": 5, "$gte": 1}})",
       R"(TRY_CAST(json_extract_string(doc, '$."a"') AS DOUBLE) >= 1 AND TRY_CAST(json_extract_string(doc, '$."a"') AS DOUBLE) < 5 AND (TRY_CAST(json_extract_string(doc, '$."b"') AS DOUBLE) = 1 OR (json_type(doc, '$."b"') = 'ARRAY' AND list_contains(TRY_CAST(json_extract(doc, '$."b"') AS DOUBLE[]), 1))))"},
      {R"({"a": null})", R"(json_extract_string(doc, '$."a"') IS NULL)"},
      {R"({"a": {"$ne": null}})", R"(json_extract_string(doc, '$."a"') IS NOT NULL)"},
      {R"({"a": {"$in": []}})", "FALSE"},
      {R"({"a": {"$nin": []}})", "TRUE"},
      {R"({"a": {"$all": []}})", "TRUE"},
      {R"({"$and": []})", "TRUE"},
      {R"({"$or": []})", "FALSE"},
      {R"({"$not": {}})", "NOT COALESCE(TRUE, FALSE)"},
      {R"({"a": {"$in": ["x", 2, true]}})",
       R"((json_extract_string(doc, '$."a"') IN ('x') OR (json_type(doc, '$."a"') = 'ARRAY' AND list_has_any(TRY_CAST(json_extract(doc, '$."a"') AS VARCHAR[]), ['x'])) OR TRY_CAST(json_extract_string(doc, '$."a"') AS DOUBLE) IN (2) OR (json_type(doc, '$."a"') = 'ARRAY' AND list_has_any(TRY_CAST(json_extract(doc, '$."a"') AS DOUBLE[]), [2])) OR json_extract_string(doc, '$."a"') IN ('true')))"},
      {R"({"a": {"$exists": 1}})", R"(json_extract_string(doc, '$."a"') IS NULL)"},
      {R"({"a": {"$type": 19}})", R"(json_type(doc, '$."a"') IN ('UBIGINT', 'BIGINT', 'DOUBLE'))"},
      {R"({"a": {"$type": 7}})", "FALSE"},
      {R"({"a": {"$type": "Date"}})", R"(json_type(doc, '$."a"') IN ('DATE'))"},
      {R"({"a": {"$size": "3"}})", R"(json_array_length(doc, '$."a"') = 0)"},
      {R"({"a": {"$regex": "^x", "$options": ""}})", R"(regexp_matches(json_extract_string(doc, '$."a"'), '^x'))"},
      {R"({"a": {"$regex": "^x", "$options": "i"}})",
       R"(regexp_matches(json_extract_string(doc, '$."a"'), '^x', 'i'))"},
      {R"({"a": {"$mod": [4, 1]}})", R"(TRY_CAST(json_extract_string(doc, '$."a"') AS BIGINT) % 4 = 1)"},
      {R"({"it's \"q\"": 1e21})",
       R"((TRY_CAST(json_extract_string(doc, '$."it''s \"q\""') AS DOUBLE) = 1000000000000000000000 OR (json_type(doc, '$."it''s \"q\""') = 'ARRAY' AND list_contains(TRY_CAST(json_extract(doc, '$."it''s \"q\""') AS DOUBLE[]), 1000000000000000000000))))"},
      {R"({"q": {"$elemMatch": {"qty": {"$gt": 5}}}})",
       R"(len(list_filter(TRY_CAST(json_extract(doc, '$."q"') AS JSON[]), lambda x: TRY_CAST(json_extract_string(x, '$."qty"') AS DOUBLE) > 5)) > 0)"},
      {R"({"q": {"$elemMatch": {"q": {"$in": []}}}})",
       R"(len(list_filter(TRY_CAST(json_extract(doc, '$."q"') AS JSON[]), lambda x: FALSE)) > 0)"},
      {R"({"q": {"$elemMatch": {"q": {}}}})",
       R"(len(list_filter(TRY_CAST(json_extract(doc, '$."q"') AS JSON[]), lambda x: TRUE)) > 0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(compile(c.filter), c.sql) << c.filter;
  // The short form and $eq are compared with each other, not with fixed text, so this holds the
  // two forms equal even when the SQL of an equality changes.
  EXPECT_EQ(compile(R"({"a": 5})"), compile(R"({"a": {"$eq": 5}})"));
}

// Pins the SQL used when columns are available. A materialized field is read as COALESCE(column,
// JSON expression), so a row with NULL in the column still answers from its document, while _id is
// read directly. $ne and $nin wrap the positive condition in NOT COALESCE(..., FALSE), which turns
// a NULL comparison into a match. A list of one item shrinks to a plain equality. The search " Red
// Fox " is lowercased and split into 'red' and 'fox', both required; a blank search gives FALSE.
TEST(Filter, ColumnAndTextForms) {
  FilterCtx ctx;
  ctx.IDColumn = true;
  // n has only a numeric column and t only a text one, so the cases show the column being chosen
  // by the type of the compared value: 3 reads ix_n, "m" reads ixt_t.
  ctx.IxNum = {"n"};
  ctx.IxText = {"t"};
  // The order matters to the expected text: the JSON fallback joins the fields in this order,
  // title before body.
  ctx.TextIndex = {"title", "body"};
  // With this set, the search reads ixs_text first and joins the JSON fields only where that
  // column is NULL.
  ctx.TextCol = true;
  struct Case {
    const char* filter;
    const char* sql;
  } cases[] = {
      {R"({"_id": "x"})", "_id = 'x'"},
      {R"({"_id": {"$ne": "x"}})", "NOT COALESCE(_id = 'x', FALSE)"},
      {R"({"_id": {"$in": ["a", "b"]}})", "list_contains(['a', 'b'], _id)"},
      {R"({"_id": {"$nin": ["a"]}})", "NOT COALESCE(_id = 'a', FALSE)"},
      {R"({"n": {"$gt": 3}})",
       R"(COALESCE(ix_n, TRY_CAST(json_extract_string(doc, '$."n"') AS DOUBLE)) > 3)"},
      {R"({"t": {"$lt": "m"}})", R"(COALESCE(ixt_t, json_extract_string(doc, '$."t"')) < 'm')"},
      {R"({"$text": {"$search": " Red  Fox "}})",
       R"((contains(COALESCE(ixs_text, lower(concat_ws(' ', json_extract_string(doc, '$."title"'), json_extract_string(doc, '$."body"')))), 'red') AND contains(COALESCE(ixs_text, lower(concat_ws(' ', json_extract_string(doc, '$."title"'), json_extract_string(doc, '$."body"')))), 'fox')))"},
      {R"({"$text": "  "})", "FALSE"},
  };
  for (const auto& c : cases) EXPECT_EQ(compile(c.filter, &ctx), c.sql) << c.filter;
}

// Each refusal is matched on its full message, so rewording one means changing it here too. The
// texts with a NUL are built with an explicit length of 3, because a plain C string would end at
// the NUL and the case would test an ordinary "x" or "a".
TEST(Filter, Errors) {
  // A context without text-index fields. $text must be refused with it just as with a null
  // context, so having a context is not enough.
  FilterCtx noText;
  struct Case {
    Json filter;
    // Matters only to the $text cases; the other refusals are expected without a context.
    const FilterCtx* ctx;
    std::string msg;
  } cases[] = {
      {{{"$and", 1}}, nullptr, "$and needs an array"},
      {{{"$or", Json::array({1})}}, nullptr, "$or elements must be filter objects"},
      {{{"$not", 1}}, nullptr, "$not needs a filter object"},
      {{{"a", {{"$foo", 1}}}}, nullptr, "unsupported operator \"$foo\""},
      {{{"a", {{"x", 1}}}}, nullptr, "unsupported operator \"x\""},
      {{{"a", {{"$mod", Json::array({"3", 1})}}}}, nullptr, "$mod needs [divisor, remainder]"},
      {{{"a", {{"$elemMatch", 1}}}}, nullptr, "$elemMatch needs an object argument"},
      {{{"a", {{"$elemMatch", {{"b", {{"$regex", "x"}}}}}}}}, nullptr,
       "operator \"$regex\" not supported inside $elemMatch"},
      {{{"$text", "x"}}, nullptr,
       "$text needs a text index — declare one with: doc text-index <collection> <field>…"},
      {{{"$text", "x"}}, &noText,
       "$text needs a text index — declare one with: doc text-index <collection> <field>…"},
      {{{"a", std::nan("")}}, nullptr, "filter number is not finite"},
      {{{"a", {{"$in", Json::array({1, HUGE_VAL})}}}}, nullptr, "filter number is not finite"},
      {{{"a", std::string("x\0y", 3)}}, nullptr, "filter text holds a NUL character"},
      {{{std::string("a\0b", 3), 1}}, nullptr, "filter text holds a NUL character"},
      {Json::array(), nullptr, "filter must be a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(compileErr(c.filter, c.ctx), c.msg) << c.filter.dump();
}

// Runs every (key, condition) over the table t in one DuckDB process and returns the ids each
// selects.
std::map<int, std::set<std::string>> selectIds(const std::vector<std::string>& setup,
                                               const std::vector<std::pair<int, std::string>>& conds) {
  // One SELECT per condition, each tagged with its key k and joined by UNION ALL, so a single
  // DuckDB run answers the whole batch. A single condition that DuckDB rejects therefore fails the
  // whole query, and the failure message prints the full SQL to find it.
  std::string q;
  for (const auto& [k, sql] : conds) {
    if (!q.empty()) q += "\nUNION ALL ";
    q += "SELECT " + std::to_string(k) + " AS k, _id FROM t WHERE (" + sql + ")";
  }
  // A condition that selects no row leaves no entry here. Callers look keys up with [], which then
  // yields an empty set, so an expected empty result compares equal.
  std::map<int, std::set<std::string>> out;
  auto rows = duckJSON(kDuck, setup, q);
  EXPECT_TRUE(rows.ok()) << rows.status().message() << "\n" << q;
  // The empty map makes the caller's cases that expect ids fail as well; the first failure, with
  // the DuckDB message, is the one to read.
  if (!rows.ok()) return out;
  // Reads _id as a string, so every document put into t must carry a string _id.
  for (const auto& r : *rows) out[r["k"].get<int>()].insert(r["_id"].get<std::string>());
  return out;
}

// The table t over documents: with columns, the materialized columns filled as the member writer
// fills them, left NULL on every other row (rows of a member written before the index).
std::vector<std::string> tableOf(const std::vector<std::string>& docs, const std::vector<std::string>& num,
                                 const std::vector<std::string>& text, bool columns) {
  // Each document becomes a row (i, doc) of a VALUES list. The position i is not kept in t; it
  // only decides which rows get their columns filled.
  std::string vals;
  for (size_t i = 0; i < docs.size(); i++) {
    if (i) vals += ", ";
    vals += "(" + std::to_string(i) + ", " + sqlQuote(docs[i]) + ")";
  }
  // Stays empty without columns, and t then has just _id and doc.
  std::string cols;
  if (columns) {
    // Even positions are filled and odd ones left NULL: of d1, d2, d3 at 0, 1, 2, the second must
    // be answered through the JSON fallback. TRY_CAST leaves NULL for text that is not a number,
    // where a plain CAST would stop the setup. The name from nonIdent has to equal the one in the
    // compiled SQL, or DuckDB finds no such column.
    for (const auto& f : num)
      cols += ", CASE WHEN i % 2 = 0 THEN TRY_CAST(json_extract_string(doc, " + sqlQuote(jpath(f)) +
              ") AS DOUBLE) END AS ix_" + nonIdent(f);
    for (const auto& f : text)
      cols += ", CASE WHEN i % 2 = 0 THEN json_extract_string(doc, " + sqlQuote(jpath(f)) + ") END AS ixt_" +
              nonIdent(f);
  }
  // Returned as a list of one statement so that a caller can append its own setup after it.
  return {"CREATE TABLE t AS SELECT json_extract_string(doc, '$._id') AS _id, doc" + cols +
          " FROM (VALUES " + vals + ") v(i, doc);"};
}

// Runs each filter twice, from JSON alone and with half-filled columns, and expects the same ids
// from both. That holds the rule that materializing a field does not change what a filter selects.
TEST(Filter, SelectsOverFixtureByJSONAndColumns) {
  // Field a takes a different shape in each document: number, numeric text, null, missing, list,
  // boolean, the text "null" and a fraction. So {"a": 5} finds d1, d2 (its "5" casts to 5) and d5
  // (its list holds 5), while {"a": {"$gt": 5}} finds only d8, as a list is not compared item by
  // item. Adding or moving a document shifts which rows have filled columns.
  const std::vector<std::string> docs = {
      R"({"_id":"d1","a":5,"name":"x","tags":["red","blue"],"n":[1,5]})",
      R"({"_id":"d2","a":"5","name":"y"})",
      R"({"_id":"d3","a":null})",
      R"({"_id":"d4"})",
      R"({"_id":"d5","a":[1,5],"items":[{"qty":3},{"qty":7}]})",
      R"({"_id":"d6","a":true,"s":"null"})",
      R"({"_id":"d7","a":"null","items":4})",
      R"({"_id":"d8","a":6.5,"o'k":"q\"t","name":"X2"})",
  };
  struct Case {
    const char* filter;
    // The ids expected from both runs. A null field counts as missing, so d3 and d4 go together
    // for null and $exists, but $type "null" finds only d3, where the null is really stored.
    std::set<std::string> ids;
  } cases[] = {
      {R"({"a": 5})", {"d1", "d2", "d5"}},
      {R"({"a": null})", {"d3", "d4"}},
      {R"({"a": {"$ne": null}})", {"d1", "d2", "d5", "d6", "d7", "d8"}},
      {R"({"a": {"$ne": 5}})", {"d3", "d4", "d6", "d7", "d8"}},
      {R"({"a": {"$ne": true}})", {"d1", "d2", "d3", "d4", "d5", "d7", "d8"}},
      {R"({"a": {"$gt": 5}})", {"d8"}},
      {R"({"a": {"$lte": "5"}})", {"d1", "d2"}},
      {R"({"a": {"$in": [null, "null"]}})", {"d3", "d4", "d7"}},
      {R"({"a": {"$nin": [5, true]}})", {"d3", "d4", "d7", "d8"}},
      {R"({"a": {"$exists": true}})", {"d1", "d2", "d5", "d6", "d7", "d8"}},
      {R"({"a": {"$type": "null"}})", {"d3"}},
      {R"({"a": {"$type": "Boolean"}})", {"d6"}},
      {R"({"a": {"$type": 19}})", {"d1", "d8"}},
      {R"({"$or": []})", {}},
      {R"({"$and": []})", {"d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8"}},
      {R"({"$or": [{"a": 6.5}, {"name": "y"}]})", {"d2", "d8"}},
      {R"({"$not": {"a": 5}})", {"d3", "d4", "d6", "d7", "d8"}},
      {R"({"items": {"$elemMatch": {"qty": {"$gt": 5}}}})", {"d5"}},
      {R"({"tags": {"$all": ["red", "blue"]}, "n": {"$size": 2}})", {"d1"}},
      {R"({"name": {"$regex": "^x", "$options": "i"}})", {"d1", "d8"}},
      {R"({"o'k": "q\"t"})", {"d8"}},
      {R"({"$nor": [{"a": 5}]})", {}},
      {R"({"_id": {"$in": ["d1", "d9"]}})", {"d1"}},
      {R"({"_id": {"$gt": "d6"}})", {"d7", "d8"}},
      {R"({"a": {"$mod": [2, 1]}})", {"d1", "d2", "d8"}},  // 6.5 reads as 7
  };
  FilterCtx cols;
  cols.IDColumn = true;
  // a is in both lists, so numeric and text conditions on it each have a column to use. items has
  // a numeric column that is NULL for d5, whose list does not cast to a number; $elemMatch must
  // still reach that list through the JSON. IxArr has to stay empty, because tableOf creates no
  // "ixa_" columns.
  cols.IxNum = {"a", "items"};
  // o'k is a name that cannot stand unquoted in SQL, so it exercises both the column name and the
  // quoting of the JSON path.
  cols.IxText = {"a", "name", "o'k"};
  // Both lists use the case index as key, which lets the loop at the end look up either result by
  // the same number.
  std::vector<std::pair<int, std::string>> jsonConds, colConds;
  for (size_t i = 0; i < std::size(cases); i++) {
    jsonConds.push_back({static_cast<int>(i), compile(cases[i].filter)});
    colConds.push_back({static_cast<int>(i), compile(cases[i].filter, &cols)});
  }
  auto byJSON = selectIds(tableOf(docs, {}, {}, false), jsonConds);
  // The same two lists go to the compiler and to the table, so the SQL can name only "ix_" and
  // "ixt_" columns that exist.
  auto byCols = selectIds(tableOf(docs, cols.IxNum, cols.IxText, true), colConds);
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(byJSON[static_cast<int>(i)], cases[i].ids) << cases[i].filter << "\n" << jsonConds[i].second;
    EXPECT_EQ(byCols[static_cast<int>(i)], cases[i].ids) << cases[i].filter << "\n" << colConds[i].second;
  }
}

// An equality with a list or an object matches no stored value: not a stored list or object
// (whose text is its JSON), and not a string that spells that JSON or the value's diagnostic text.
// The engine's reading of null, $not and $ne over missing fields stays as it is (it agrees with
// the partial-index matcher).
TEST(Filter, EqualityWithAListOrObjectMatchesNothing) {
  // e1 holds a real list and object, e2 and e3 hold strings spelling them as JSON or as
  // "map[k:1]", e4 holds ordinary text and e5 neither field. Matching by text would wrongly pick
  // e1, e2 or e3.
  const std::vector<std::string> docs = {
      R"({"_id":"e1","l":[1],"o":{"k":1},"items":[{"l":[1]}]})",
      R"({"_id":"e2","l":"[1]","o":"map[k:1]","items":[{"l":"[1]"}]})",
      R"({"_id":"e3","l":[[1]],"o":"{\"k\":1}"})",
      R"({"_id":"e4","l":"x","o":"x"})",
      R"({"_id":"e5"})",
  };
  struct Case {
    const char* filter;
    // In {"$in": [[1], "x"]} the list item adds nothing but "x" still counts, hence e4 alone. The
    // negated forms select all five documents, e5 without the field included; inside $elemMatch
    // only e1 and e2 qualify, since the others have no items.
    std::set<std::string> ids;
  } cases[] = {
      {R"({"l": [1]})", {}},
      {R"({"l": {"$eq": [1]}})", {}},
      {R"({"l": {"$eq": [[1]]}})", {}},
      {R"({"o": {"$eq": {"k": 1}}})", {}},
      {R"({"l": {"$ne": [1]}})", {"e1", "e2", "e3", "e4", "e5"}},
      {R"({"o": {"$ne": {"k": 1}}})", {"e1", "e2", "e3", "e4", "e5"}},
      {R"({"l": {"$in": [[1], "x"]}})", {"e4"}},
      {R"({"o": {"$in": [{"k": 1}]}})", {}},
      {R"({"l": {"$nin": [[1]]}})", {"e1", "e2", "e3", "e4", "e5"}},
      {R"({"items": {"$elemMatch": {"l": [1]}}})", {}},
      {R"({"items": {"$elemMatch": {"l": {"$eq": [1]}}}})", {}},
      {R"({"items": {"$elemMatch": {"l": {"$ne": [1]}}}})", {"e1", "e2"}},
      {R"({"items": {"$elemMatch": {"l": {"$in": [[1]]}}}})", {}},
      // Unchanged: null is missing or null, $ne and $not take documents without the field.
      {R"({"l": null})", {"e5"}},
      {R"({"l": {"$ne": "x"}})", {"e1", "e2", "e3", "e5"}},
      {R"({"$not": {"l": "x"}})", {"e1", "e2", "e3", "e5"}},
  };
  FilterCtx cols;
  cols.IDColumn = true;
  // Here the text column of e1 holds the JSON text of its list, '[1]', so this run shows that the
  // column rule does not compare a list by its text either.
  cols.IxText = {"l", "o"};
  std::vector<std::pair<int, std::string>> jsonConds, colConds;
  for (size_t i = 0; i < std::size(cases); i++) {
    jsonConds.push_back({static_cast<int>(i), compile(cases[i].filter)});
    colConds.push_back({static_cast<int>(i), compile(cases[i].filter, &cols)});
  }
  auto byJSON = selectIds(tableOf(docs, {}, {}, false), jsonConds);
  auto byCols = selectIds(tableOf(docs, cols.IxNum, cols.IxText, true), colConds);
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(byJSON[static_cast<int>(i)], cases[i].ids) << cases[i].filter << "\n" << jsonConds[i].second;
    EXPECT_EQ(byCols[static_cast<int>(i)], cases[i].ids) << cases[i].filter << "\n" << colConds[i].second;
  }
}

// Hostile texts and numbers in every place a filter carries them stay inside their literals: each
// condition is one statement to DuckDB's own parser, selects exactly the document holding the text,
// and nothing is written.
TEST(Filter, HostileTextStaysQuoted) {
  const std::string canaryDir = *base::MakeTempDir("filter-canary-");
  // The path is written into two of the texts below inside a COPY command. Should such a text end
  // its literal and run, the file would appear, and the check at the end of the test looks for it.
  const std::string canary = base::JoinPath(canaryDir, "canary");
  // Covers both quote characters, backslashes, comment openers, path characters such as dots, $
  // and brackets, the empty name, a line break and multi-byte text. The last is 1,048,576 single
  // quotes, each doubled in a literal. The texts must stay distinct, as each condition is expected
  // to find one document.
  const std::vector<std::string> hostile = {
      "'); COPY (SELECT 1) TO '" + canary + "'; --",
      "\"); COPY (SELECT 1) TO '" + canary + "'; --",
      "a\\'b\\\"c",
      "-- x",
      "/* x",
      "a.b",
      "a..b~/c",
      ".",
      "$x",
      "a[0]",
      "",
      "line\nbreak",
      "日本🙂",
      std::string(1 << 20, '\''),
  };
  // parsed collects the SQL of every condition for the parser check; conds below holds only those
  // that are also run.
  std::vector<std::string> docs, parsed;
  std::vector<std::pair<int, std::string>> conds;
  std::map<int, std::set<std::string>> want;
  // Goes up once for each entry added to conds, so a key is also that entry's index; the failure
  // message at the end relies on this.
  int k = 0;
  for (size_t i = 0; i < hostile.size(); i++) {
    const std::string id = "h" + std::to_string(i);
    const std::string& h = hostile[i];
    // A dotted name addresses nested keys: store the value where the path leads.
    Json doc = {{"_id", id}};
    // Points at the object that receives the next path segment. For "a..b~/c" the segments are
    // "a", "" and "b~/c", so the text is stored as {"a": {"": {"b~/c": text}}}; a text without a
    // dot is stored directly under its own name.
    Json* at = &doc;
    size_t start = 0;
    while (true) {
      size_t dot = h.find('.', start);
      std::string seg = h.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (dot == std::string::npos) {
        (*at)[seg] = h;
        break;
      }
      // Steps into the segment's member, creating it if it is not there yet.
      at = &(*at)[seg];
      start = dot + 1;
    }
    // The whole text is also kept under a plain name, so the operator conditions test it as a
    // value apart from its use as a field name.
    doc["v"] = h;
    docs.push_back(doc.dump());
    // Puts the text in five places: field name with its value, $in item, both range bounds, $type
    // name and $options. The order counts: only the first three are also run, because they select
    // the document by its text. The $gte and $lte pair with equal bounds leaves just that text.
    const std::vector<Json> filters = {
        {{h, h}},
        {{"v", {{"$in", Json::array({h, "zz"})}}}},
        {{"v", {{"$gte", h}, {"$lte", h}}}},
        {{"v", {{"$type", h}}}},
        {{"v", {{"$regex", "^x"}, {"$options", h}}}},
    };
    // The megabyte text only as a field and its value: its other conditions add nothing but time.
    const size_t n = h.size() > 4096 ? 1 : filters.size();
    for (size_t j = 0; j < n; j++) {
      auto sql = CompileFilter(filters[j], nullptr);
      ASSERT_TRUE(sql.ok()) << sql.status().message();
      parsed.push_back(*sql);
      // The megabyte text is checked for quoting only, to keep the run short.
      if (j < 3 && h.size() <= 4096) {
        conds.push_back({k, *sql});
        want[k] = {id};
        k++;
      }
    }
    FilterCtx ctx;
    ctx.TextIndex = {"v"};
    // The added word keeps the search from being blank for the empty text; a blank search compiles
    // to FALSE and would hold no literal to check.
    auto t = textClause(Json{{"$search", h + " x"}}, &ctx);
    ASSERT_TRUE(t.ok());
    parsed.push_back(*t);
  }
  // Each condition is one statement to DuckDB's own parser.
  std::string q;
  // json_serialize_sql parses a query given as a string and returns its syntax tree without
  // running it. A text that ended its literal and began a new statement would change the length of
  // the statements list from 1.
  for (size_t i = 0; i < parsed.size(); i++) {
    if (i) q += "\nUNION ALL ";
    q += "SELECT " + std::to_string(i) + " AS k, json_array_length(json_extract(json_serialize_sql(" +
         sqlQuote("SELECT count(*) FROM t WHERE (" + parsed[i] + ")") + "), '$.statements'))::INTEGER AS n";
  }
  // No setup is needed: the queries mention t but are only parsed, so the table does not have to
  // exist.
  auto counts = duckJSON(kDuck, {}, q);
  ASSERT_TRUE(counts.ok()) << counts.status().message();
  ASSERT_EQ(counts->size(), parsed.size());
  // The message is cut to 300 characters because some of these conditions carry the megabyte text.
  for (const auto& r : *counts) EXPECT_EQ(r["n"].get<int>(), 1) << parsed[r["k"].get<size_t>()].substr(0, 300);
  // Numbers at the edges of the rendering: negative zero, values that JSON would write with an
  // exponent, the smallest positive double, and 2^53 + 1, which is no double and is already
  // 9007199254740992 here. Each must survive the trip through SQL text and still equal the stored
  // value.
  for (double n : {-0.0, 1e21, 5e-324, 9007199254740993.0, 1e308}) {
    Json doc = {{"_id", "n" + base::JsStringNumber(n)}, {"v", n}};
    docs.push_back(doc.dump());
    auto sql = CompileFilter(Json{{"v", n}}, nullptr);
    ASSERT_TRUE(sql.ok());
    conds.push_back({k, *sql});
    want[k] = {doc["_id"].get<std::string>()};
    k++;
  }
  // Built only now, since both loops add documents; every condition runs over all of them, so one
  // that matches too much shows extra ids.
  auto got = selectIds(tableOf(docs, {}, {}, false), conds);
  for (const auto& [key, ids] : want) EXPECT_EQ(got[key], ids) << conds[key].second.substr(0, 300);
  EXPECT_FALSE(std::filesystem::exists(canary));
  (void)base::RemoveAll(canaryDir);
}

// Pins the geo and vector SQL, the two sort keys and the refusals. Points are written [lng, lat],
// so latitude is read from coordinates[1] and longitude from coordinates[0]; swapping them would
// still be valid SQL.
TEST(Geo, ExactTextAndErrors) {
  FilterCtx geo;
  geo.GeoField = "loc";
  EXPECT_EQ(compile(R"({"loc": {"$near": {"point": [13.4, 52.5], "maxMeters": 1000}}})"),
            compile(R"({"loc": {"$near": {"$geometry": {"coordinates": [13.4, 52.5]}, "$maxDistance": 1000}}})"));
  // A limit of 1000 metres at latitude 52.5 gives a box of about 0.00898 degrees either way in
  // latitude and 0.01476 in longitude, the first divided by cos(52.5°). The great-circle distance
  // is then compared with the limit itself. With GeoField set, each coordinate comes from its
  // column first.
  EXPECT_EQ(
      compile(R"({"loc": {"$near": {"point": [13.4, 52.5], "maxMeters": 1000}}})", &geo),
      "(COALESCE(geolat, TRY_CAST(json_extract(doc, '$.\"loc\".coordinates[1]') AS DOUBLE)) BETWEEN "
      "52.49101688825009 AND 52.50898311174991 AND COALESCE(geolng, TRY_CAST(json_extract(doc, "
      "'$.\"loc\".coordinates[0]') AS DOUBLE)) BETWEEN 13.385243625299097 AND 13.414756374700904 AND (2 * "
      "6371008.8 * asin(sqrt(pow(sin(radians((COALESCE(geolat, TRY_CAST(json_extract(doc, "
      "'$.\"loc\".coordinates[1]') AS DOUBLE))) - 52.5) / 2), 2) + cos(radians(COALESCE(geolat, "
      "TRY_CAST(json_extract(doc, '$.\"loc\".coordinates[1]') AS DOUBLE)))) * cos(radians(52.5)) * "
      "pow(sin(radians((COALESCE(geolng, TRY_CAST(json_extract(doc, '$.\"loc\".coordinates[0]') AS DOUBLE))) - "
      "13.4) / 2), 2)))) <= 1000)");
  // At the pole the cosine is practically zero, and dividing by it would make the longitude span
  // enormous. The ratio of the two spans is held to 100 instead.
  auto [dlat, dlng] = bboxDeg(1000, 90);
  EXPECT_DOUBLE_EQ(dlng / dlat, 100);
  // Any two opposite corners describe the same box, here longitude 0 to 2 and latitude 1 to 3, so
  // their order must not affect the SQL.
  EXPECT_EQ(compile(R"({"p": {"$geoWithin": {"$box": [[2, 1], [0, 3]]}}})"),
            compile(R"({"p": {"$geoWithin": {"$box": [[0, 3], [2, 1]]}}})"));
  // As a filter, $similar only asks that the field can be read as a list of numbers; the vector's
  // values matter to the sort key below.
  EXPECT_EQ(compile(R"({"v": {"$similar": [1, 0.00001, 1500000]}})"),
            R"(TRY_CAST(json_extract(doc, '$."v"') AS DOUBLE[]) IS NOT NULL)");
  // Comparing both len and list_count with 3 requires the right length and no null item. Other
  // rows get a NULL key, as the outer CASE has no ELSE. The inner CASE puts the query vector in
  // place of an unfit list, so the distance function is given two lists of equal length on every
  // row.
  EXPECT_EQ(VecSortKey(Json::parse(R"({"v": {"$similar": [1, 0.00001, 1500000]}})")),
            R"(CASE WHEN len(TRY_CAST(json_extract(doc, '$."v"') AS DOUBLE[])) = 3 AND list_count(TRY_CAST(json_extract(doc, '$."v"') AS DOUBLE[])) = 3 THEN list_cosine_distance(CASE WHEN len(TRY_CAST(json_extract(doc, '$."v"') AS DOUBLE[])) = 3 AND list_count(TRY_CAST(json_extract(doc, '$."v"') AS DOUBLE[])) = 3 THEN list_transform(TRY_CAST(json_extract(doc, '$."v"') AS DOUBLE[]), lambda e: COALESCE(e, 0)) ELSE CAST('[1,1e-05,1.5e+06]' AS DOUBLE[]) END, CAST('[1,1e-05,1.5e+06]' AS DOUBLE[])) END)");
  // The $near is found inside $and, and the $similar next to it has no part in this key. The point
  // [1, 2] is passed on as longitude 1, latitude 2.
  EXPECT_EQ(NearSortKey(Json::parse(R"({"$and": [{"p": {"$near": {"point": [1, 2]}}}], "v": {"$similar": [1]}})"), nullptr),
            sphereDistSQL(coordExpr("p", 0), coordExpr("p", 1), 1, 2));

  struct Case {
    const char* filter;
    const char* msg;
  } cases[] = {
      {R"({"p": {"$near": 1}})", "$near needs an object argument"},
      {R"({"p": {"$geoWithin": []}})", "$geoWithin needs an object argument"},
      {R"({"p": {"$near": {"point": [1]}}})",
       "$near needs a point: { $geometry: { coordinates: [lng, lat] }, $maxDistance: metres } (or { "
       "point:[lng,lat], maxMeters })"},
      {R"({"p": {"$near": {"point": ["x", 1]}}})", "geo lng must be a number"},
      {R"({"p": {"$near": {"point": [1, 2], "maxMeters": "far"}}})", "geo $maxDistance must be a number"},
      {R"({"p": {"$near": {"point": [1, 2], "minDistance": true}}})", "geo $minDistance must be a number"},
      {R"({"p": {"$geoWithin": {"$box": []}}})", "$geoWithin $box needs [[lng1,lat1],[lng2,lat2]]"},
      {R"({"p": {"$geoWithin": {"$box": [[0, 0], [1, "a"]]}}})", "geo value must be a number"},
      {R"({"p": {"$geoWithin": {"$centerSphere": [[0], 1]}}})",
       "$geoWithin $centerSphere needs [[lng,lat], radiusInRadians]"},
      {R"({"p": {"$geoWithin": {"$centerSphere": [[0, 0], "r"]}}})", "geo radius must be a number"},
      {R"({"p": {"$geoWithin": {"$geometry": {"type": "Point"}}}})",
       "$geoWithin $geometry supports Polygon and MultiPolygon, not \"Point\""},
      {R"({"p": {"$geoWithin": {"$geometry": {"type": "MultiPolygon", "coordinates": [[[[0, 0], [1, 1]]]]}}}})",
       "$geoWithin $geometry needs a ring of at least three [lng, lat] points"},
      {R"({"p": {"$geoWithin": {}}})", "$geoWithin supports $box, $centerSphere, or $geometry (a Polygon)"},
      {R"({"v": {"$similar": 1}})", "$similar needs a number array"},
      {R"({"v": {"$similar": []}})", "$similar needs a non-empty number array"},
      {R"({"v": {"$similar": [1, "a"]}})", "$similar vector element 1 is not a number"},
  };
  // The element number in the $similar message counts from zero: in [1, "a"] the bad element is
  // number 1.
  for (const auto& c : cases) EXPECT_EQ(compileErr(Json::parse(c.filter)), c.msg) << c.filter;
}

// Runs every filter with and without GeoField over a single table, expecting the same ids. The
// point near lies about 340 metres east of berlin, so it is inside 1000 metres and beyond 100. A
// limit of 0 still selects berlin, as the comparison includes equality, and none, which has no
// point, is not selected even by a minimum distance alone.
TEST(Geo, SelectsPoints) {
  const std::vector<std::string> docs = {
      R"({"_id":"berlin","p":{"type":"Point","coordinates":[13.4,52.5]}})",
      R"({"_id":"near","p":{"type":"Point","coordinates":[13.405,52.5]}})",
      R"({"_id":"potsdam","p":{"type":"Point","coordinates":[13.06,52.4]}})",
      R"({"_id":"east","p":{"type":"Point","coordinates":[-179.95,0]}})",
      R"({"_id":"none"})",
  };
  struct Case {
    const char* filter;
    std::set<std::string> ids;
  } cases[] = {
      {R"({"p": {"$near": {"point": [13.4, 52.5], "maxMeters": 1000}}})", {"berlin", "near"}},
      {R"({"p": {"$near": {"point": [13.4, 52.5], "$maxDistance": 0}}})", {"berlin"}},
      {R"({"p": {"$near": {"point": [13.4, 52.5], "minMeters": 100}}})", {"near", "potsdam", "east"}},
      {R"({"p": {"$near": {"point": [179.95, 0], "maxMeters": 50000}}})", {}},
      {R"({"p": {"$geoWithin": {"$box": [[13.5, 53], [13.3, 52.45]]}}})", {"berlin", "near"}},
      {R"({"p": {"$geoWithin": {"$centerSphere": [[13.4, 52.5], 0.01]}}})", {"berlin", "near", "potsdam"}},
      {R"({"p": {"$geoWithin": {"$geometry": {"type": "Polygon", "coordinates": [[[13, 52], [13.5, 52], [13.2, 52.45]]]}}}})",
       {"potsdam"}},
  };
  FilterCtx geo;
  geo.GeoField = "p";
  std::vector<std::pair<int, std::string>> conds;
  for (size_t i = 0; i < std::size(cases); i++) {
    // Case i takes keys 2i for the JSON form and 2i + 1 for the column form: case 3 has 6 and 7.
    // The JSON form ignores the extra columns, so both can share the table.
    conds.push_back({static_cast<int>(2 * i), compile(cases[i].filter)});
    conds.push_back({static_cast<int>(2 * i + 1), compile(cases[i].filter, &geo)});
  }
  auto setup = tableOf(docs, {}, {}, false);
  // tableOf knows nothing of geo columns, so they are added here, NULL in every row, before the
  // update below can fill them.
  setup.push_back("ALTER TABLE t ADD COLUMN geolat DOUBLE; ALTER TABLE t ADD COLUMN geolng DOUBLE;");
  // Only berlin and east are filled; near and potsdam have a point but NULL columns and must be
  // answered from their JSON.
  setup.push_back("UPDATE t SET geolat = " + coordExpr("p", 1) + ", geolng = " + coordExpr("p", 0) +
                  " WHERE _id IN ('berlin', 'east');");
  auto got = selectIds(setup, conds);
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(got[static_cast<int>(2 * i)], cases[i].ids) << cases[i].filter;
    EXPECT_EQ(got[static_cast<int>(2 * i + 1)], cases[i].ids) << cases[i].filter;
  }
}

}  // namespace
}  // namespace vexil::lake
