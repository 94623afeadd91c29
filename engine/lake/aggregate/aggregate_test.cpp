/*
 * These tests compile and run pipelines against a temporary library and compare documents, error
 * texts and, in two cases, the exact SQL. The fixture stores documents with Put, and Run sends a
 * pipeline text through docAggregate and returns either decoded documents or the error message. A
 * table covers the usual behaviour of stages and expressions; separate tests cover refusals before
 * a run, odd names and numbers, $unwind, $geoNear and an encrypted collection. Member caches must
 * be reset after each change to the library's tables, or a run could work from the earlier state.
 */
#include "lake/aggregate/aggregate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "keys/keys.h"
#include "lake/aggregate/aggexpr.h"
#include "lake/docs/compact.h"
#include "lake/duck.h"
#include "lake/docs/indexspec.h"
#include "lake/docs/member.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/libfixture_test.h"
#include "lake/wrapkey_test.h"
#include <cmath>

namespace vexil::lake {
namespace {

using base::Json;
using testing::kDuck;

// Each test gets its own library in a fresh directory, while the member caches and the environment
// lookup are shared by the process and are set and reset around it.
class Aggregate : public ::testing::Test {
 protected:
  // The caches are emptied after the library is created, so nothing remembered from an earlier
  // test answers for this one.
  void SetUp() override {
    dir_ = *base::MakeTempDir("lake-agg");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "agg-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    ResetMemberCaches();
    UseDuck(kDuck);
  }
  void TearDown() override {
    // Removes the lookup installed by UseDuck, so later tests in the process do not inherit it.
    SetEnvLookup(nullptr);
    // The pointer is still null when Init failed in SetUp, as TearDown runs in that case too.
    if (r_) (void)r_->Close();
    ResetMemberCaches();
    (void)base::RemoveAll(dir_);
  }
  // Points the engine at the given DuckDB program. Other names read through this lookup appear
  // unset, which keeps the machine's settings out of the tests.
  void UseDuck(const std::string& bin) {
    // The path is captured by value because the lookup outlives this call and its argument.
    SetEnvLookup([bin](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return bin;
      return std::nullopt;
    });
  }
  // Stores the documents and drops the caches, so the next run sees the new members. The assertion
  // ends only this helper; the calling test goes on.
  void Put(const std::string& name, const std::vector<Json>& docs) {
    auto p = DocPutTS(*r_, name, docs);
    ASSERT_TRUE(p.ok()) << p.status().message();
    ResetMemberCaches();
  }
  // Splits a JSON list into its stages. A text that does not parse marks the test as failed and
  // gives an empty pipeline.
  static std::vector<Json> Pipe(const std::string& text) {
    auto p = base::ParseJson(text);
    EXPECT_TRUE(p.ok()) << text;
    std::vector<Json> out;
    if (p.ok())
      for (const auto& s : *p) out.push_back(s);
    return out;
  }
  // The documents of a run, decoded; the error text instead when it fails.
  std::pair<std::vector<Json>, std::string> Run(const std::string& coll, const std::string& pipeline,
                                                std::string* sql = nullptr) {
    // The query is taken through the out parameter because the result holds none when the run
    // fails.
    std::string q;
    auto got = docAggregate(*r_, coll, Pipe(pipeline), &q);
    if (sql) *sql = q;
    if (!got.ok()) return {{}, std::string(got.status().message())};
    std::vector<Json> docs;
    for (const auto& t : got->docs) {
      auto d = base::ParseJson(t);
      EXPECT_TRUE(d.ok()) << t;
      // A document that does not parse is recorded as a failure and kept as null, so the number of
      // documents still matches the run.
      docs.push_back(d.ok() ? *d : Json());
    }
    return {docs, ""};
  }
  // Turns documents into texts for comparison, so number forms count as well: 5 and 5.0 differ.
  // Sorting is for pipelines whose result order is not fixed.
  static std::vector<std::string> Texts(const std::vector<Json>& docs, bool sorted) {
    std::vector<std::string> o;
    for (const auto& d : docs) o.push_back(d.dump());
    if (sorted) std::sort(o.begin(), o.end());
    return o;
  }
  std::string dir_;
  // Null until Init succeeds in SetUp.
  std::unique_ptr<repo::Repo> r_;
};

// The small collection of the golden table.
std::vector<Json> goldenDocs() {
  // The documents differ where the conversions branch. The field n is 3, 10, the text "abc", 9 and
  // absent. The field arr holds numbers, nothing, objects, and is absent twice. The last document
  // has "false", 0 and an empty text for the truth rules, and the "010" of the first compares
  // equal to the number 10.
  return {
      Json::parse(R"({"_id":"a","n":3,"t":"x","s":"010","arr":[1,2,3],"o":{"p":1},"d":"2024-03-10T10:20:30"})"),
      Json::parse(R"({"_id":"b","n":10,"t":"b","arr":[],"o":{"p":2}})"),
      Json::parse(R"({"_id":"c","n":"abc","t":"a","arr":[{"qty":7},{"qty":3}]})"),
      Json::parse(R"({"_id":"d","n":9})"),
      Json::parse(R"({"_id":"e","t":"false","z":0,"u":""})"),
  };
}

// One row with three possible outcomes: with err set the whole message must match, with a null
// want only the count of five documents is checked, and otherwise the documents must equal want.
struct GoldenCase {
  const char* pipeline;
  const char* want;  // a JSON list of documents; empty when err is set
  const char* err;   // the whole error text, or null
  bool ordered;
};

TEST_F(Aggregate, GoldenTable) {
  Put("g", goldenDocs());
  // The rows keep bare pointers into this text, so it has to be declared before the table and live
  // as long as it.
  const std::string all = R"([{"_id":"a"},{"_id":"b"},{"_id":"c"},{"_id":"d"},{"_id":"e"}])";
  const std::string ids = R"({"$replaceRoot":{"newRoot":{"_id":"$_id"}}})";
  // Some results worth knowing: sorting by n ascending gives e, c, a, d, b, because a missing
  // value and then a text without a number come before 3, 9 and 10, and descending reverses this.
  // The $max of n over a, b and c is 10.0, as "abc" has no number and is ignored. In the truth row
  // "false", 0 and a missing field are false while the empty text is true. An empty input gives no
  // document for $count and $group, but one document of empty lists for $facet.
  const std::vector<GoldenCase> cases = {
      // The driver and the simple stages.
      {"[]", nullptr, nullptr, false},
      {R"([{"$match":{},"$limit":1}])", "", "pipeline stage 1 must be one {$stage: ...} document", false},
      {R"([{"$replaceRoot":{"newRoot":{"_id":"$_id"}}},{"$match":{},"$limit":1}])", "", "pipeline stage 2 must be one {$stage: ...} document", false},
      {R"([{"$match":5},{"$replaceRoot":{"newRoot":{"_id":"$_id"}}}])", all.c_str(), nullptr, false},
      {R"([{"$match":{}},{"$geoNear":{"near":[0,0]}}])", "", "Unrecognized pipeline stage name: '$geoNear'", false},
      {R"([{"$Match":{}}])", "", "Unrecognized pipeline stage name: '$Match'", false},
      {R"([{"$match":{"_id":"zz"}},{"$count":"c"}])", "[]", nullptr, true},
      {R"([{"$count":"c"}])", R"([{"c":5}])", nullptr, true},
      {R"([{"$count":""}])", "", "$count needs a field name", false},
      {R"([{"$sort":{"_id":1}},{"$limit":2.9},{"$replaceRoot":{"newRoot":{"_id":"$_id"}}}])", R"([{"_id":"a"},{"_id":"b"}])", nullptr, true},
      {R"([{"$limit":"x"}])", "[]", nullptr, true},
      {R"([{"$skip":"x"},{"$replaceRoot":{"newRoot":{"_id":"$_id"}}}])", all.c_str(), nullptr, false},
      {R"([{"$sort":{"_id":-1}},{"$skip":3},{"$replaceRoot":{"newRoot":{"_id":"$_id"}}}])", R"([{"_id":"b"},{"_id":"a"}])", nullptr, true},
      {R"([{"$limit":1e300},{"$replaceRoot":{"newRoot":{"_id":"$_id"}}}])", all.c_str(), nullptr, false},
      {R"([{"$unwind":"$arr"},{"$project":{"_id":1,"arr":1}}])",
       R"([{"_id":"a","arr":1},{"_id":"a","arr":2},{"_id":"a","arr":3},{"_id":"c","arr":{"qty":7}},{"_id":"c","arr":{"qty":3}}])",
       nullptr, false},
      {R"([{"$unwind":{"path":"$arr","preserveNullAndEmptyArrays":true}},{"$project":{"_id":1,"arr":1}}])",
       R"([{"_id":"a","arr":1},{"_id":"a","arr":2},{"_id":"a","arr":3},{"_id":"b","arr":[]},{"_id":"c","arr":{"qty":7}},{"_id":"c","arr":{"qty":3}},{"_id":"d","arr":null},{"_id":"e","arr":null}])",
       nullptr, false},
      {R"([{"$unwind":"arr"}])", "", "$unwind needs a $field path", false},
      {R"([{"$replaceRoot":{"newRoot":"$o"}}])", R"([{"p":1},{"p":2}])", nullptr, false},
      {R"([{"$replaceWith":{"k":"$_id"}},{"$match":{"k":"d"}}])", R"([{"k":"d"}])", nullptr, true},
      {R"([{"$unset":["n","t","s","arr","o","d","z","u"]}])", all.c_str(), nullptr, false},
      {R"([{"$unset":"n"},{"$match":{"_id":"d"}}])", R"([{"_id":"d"}])", nullptr, true},
      // $group, $project, $sort.
      {R"([{"$group":{"_id":null,"n":{"$sum":1}}}])", R"([{"_id":null,"n":5}])", nullptr, true},
      {R"([{"$match":{"_id":"zz"}},{"$group":{"_id":null,"n":{"$sum":1}}}])", "[]", nullptr, true},
      {R"([{"$group":{"_id":null,"n":{"$sum":2},"m":{"$sum":"$nosuch"},"v":{"$avg":"$nosuch"},"c":{"$count":{}}}}])",
       R"([{"_id":null,"c":5,"m":0.0,"n":10,"v":null}])", nullptr, true},
      {R"([{"$match":{"_id":{"$in":["a","b","c"]}}},{"$group":{"_id":null,"m":{"$max":"$n"},"lo":{"$min":"$n"}}}])",
       R"([{"_id":null,"lo":3.0,"m":10.0}])", nullptr, true},
      {R"([{"$match":{"_id":{"$in":["b","c"]}}},{"$group":{"_id":null,"m":{"$max":"$t"}}}])", R"([{"_id":null,"m":"b"}])",
       nullptr, true},
      {R"([{"$sort":{"_id":1}},{"$group":{"_id":{"$isArray":"$arr"},"f":{"$first":"$_id"},"l":{"$last":"$_id"},"p":{"$push":"$_id"}}},{"$sort":{"_id":1}}])",
       R"([{"_id":null,"f":"d","l":"e","p":["d","e"]},{"_id":true,"f":"a","l":"c","p":["a","b","c"]}])", nullptr, true},
      {R"([{"$group":{"_id":"$nosuch","s":{"$addToSet":"$o.p"}}},{"$project":{"_id":1,"k":{"$size":"$s"}}}])",
       R"([{"_id":null,"k":3}])", nullptr, true},
      {R"([{"$group":{"n":{"$sum":1}}}])", "", "$group needs an _id", false},
      {R"([{"$group":{"_id":null,"n":{"$sum":1,"$avg":1}}}])", "", "$group field \"n\" needs one accumulator", false},
      {R"([{"$group":{"_id":null,"n":{"$median":1}}}])", "", "$group n: accumulator $median is not supported", false},
      {R"([{"$match":{"_id":"a"}},{"$project":{"n":1,"_id":0}}])", R"([{"n":3}])", nullptr, true},
      {R"([{"$match":{"_id":"d"}},{"$project":{"n":0}}])", R"([{"_id":"d"}])", nullptr, true},
      {R"([{"$match":{"_id":"a"}},{"$project":{"o.p":1}}])", R"([{"_id":"a","o":{"p":1}}])", nullptr, true},
      {R"([{"$match":{"_id":"a"}},{"$project":{"x":"$n"}}])", R"([{"_id":"a","x":3}])", nullptr, true},
      {R"([{"$match":{"_id":"a"}},{"$project":{"_id":"$t","n":1}}])", R"([{"_id":"a","n":3}])", nullptr, true},
      {R"([{"$match":{"_id":"d"}},{"$project":{"n":0,"_id":false}}])", R"([{}])", nullptr, true},
      {R"([{"$match":{"_id":"a"}},{"$project":{"x":{"$nope":1}}}])", "", "$project x: expression operator $nope is not supported", false},
      {R"([{"$sort":{"$ordered":[{"field":"n","dir":1},{"field":"_id","dir":1}]}},{"$replaceRoot":{"newRoot":{"_id":"$_id"}}}])", R"([{"_id":"e"},{"_id":"c"},{"_id":"a"},{"_id":"d"},{"_id":"b"}])", nullptr, true},
      {R"([{"$sort":{"$ordered":[{"field":"n","dir":-1},{"field":"_id","dir":1}]}},{"$replaceRoot":{"newRoot":{"_id":"$_id"}}}])", R"([{"_id":"b"},{"_id":"d"},{"_id":"a"},{"_id":"c"},{"_id":"e"}])", nullptr, true},
      {R"([{"$sort":{"_id":1}},{"$sort":{"x":{"$meta":"textScore"}}},{"$replaceRoot":{"newRoot":{"_id":"$_id"}}}])", all.c_str(), nullptr, true},
      {R"([{"$sort":{"t":1,"_id":-1}},{"$replaceRoot":{"newRoot":{"_id":"$_id"}}}])", R"([{"_id":"e"},{"_id":"d"},{"_id":"c"},{"_id":"b"},{"_id":"a"}])", nullptr, true},
      {R"([{"$sort":{"$ordered":[{"field":"_id","dir":-1},{"field":"t","dir":1}]}},{"$replaceRoot":{"newRoot":{"_id":"$_id"}}}])",
       R"([{"_id":"e"},{"_id":"d"},{"_id":"c"},{"_id":"b"},{"_id":"a"}])", nullptr, true},
      {R"([{"$sort":{}}])", "", "$sort needs at least one field", false},
      // Expressions.
      {R"([{"$project":{"x":"$$foo"}}])", "", "$project x: system variable $$foo is not supported", false},
      {R"([{"$match":{"_id":"a"}},{"$project":{"_id":0,"a":{"$add":["abc",1]},"b":{"$add":["42",1]},"c":{"$add":["$n","3"]}}}])",
       R"([{"a":null,"b":43.0,"c":6.0}])", nullptr, true},
      {R"([{"$match":{"_id":"e"}},{"$project":{"_id":0,"f":{"$cond":["$t",1,2]},"u":{"$cond":["$u",1,2]},"z":{"$cond":["$z",1,2]},"m":{"$cond":["$missing",1,2]},"and":{"$and":[]},"or":{"$or":"x"}}}])",
       R"([{"and":true,"f":2,"m":2,"or":true,"u":1,"z":2}])", nullptr, true},
      {R"([{"$match":{"_id":"a"}},{"$project":{"_id":0,"eq":{"$eq":["$s",10]},"gt":{"$gt":["$s",9]},"in":{"$in":["$arr",[[1,2,3]]]},"in2":{"$in":[1,"$arr"]},"re":{"$regexMatch":{"input":"$t"}},"re2":{"$regexMatch":{"input":"$missing"}}}}])",
       R"([{"eq":true,"gt":true,"in":true,"in2":true,"re":true,"re2":null}])", nullptr, true},
      {R"([{"$match":{"_id":"c"}},{"$project":{"_id":0,"q":{"$map":{"input":"$arr","as":"item","in":"$$item.qty"}},"n":{"$map":{"input":"$arr","as":"item","in":"$n"}}}}])",
       R"([{"n":["abc","abc"],"q":[7,3]}])", nullptr, true},
      {R"([{"$match":{"_id":"a"}},{"$addFields":{"o.q":5,"n":null,"t":"$missing"}}])",
       R"([{"_id":"a","arr":[1,2,3],"d":"2024-03-10T10:20:30","s":"010","o":{"p":1,"q":5}}])", nullptr, true},
      {R"([{"$match":{"_id":"d"}},{"$project":{"_id":0,"x":{"$literal":{"b":1,"a.c":2}},"y":{"b":1,"a.c":2},"z":{"a":1,"a.b":2}}}])",
       R"([{"x":{"a.c":2,"b":1},"y":{"a":{"c":2},"b":1},"z":{"a":{"b":2}}}])", nullptr, true},
      {R"([{"$project":{"x":{"$not":[1,2]}}}])", "", "$project x: $not takes one expression", false},
      {R"([{"$project":{"x":{"$eq":[1]}}}])", "", "$project x: $eq needs [a, b]", false},
      {R"([{"$project":{"x":{"$in":[1]}}}])", "", "$project x: $in needs [value, array]", false},
      {R"([{"$project":{"x":{"$regexMatch":"a"}}}])", "", "$project x: $regexMatch needs {input, regex, options}", false},
      {R"([{"$addFields":{"x":{"$abs":[1,{"$nope":1}]},"y":{"b":{"$nope":2}}}}])", "", "y: b: expression operator $nope is not supported", false},
      // Operators.
      {R"([{"$match":{"_id":"a"}},{"$project":{"_id":0,"r":{"$round":[2.567,2]},"s":{"$substr":["abcdef",1,3]},"l":{"$arrayElemAt":["$arr",-1]},"m":{"$arrayElemAt":["$arr",5]},"k":{"$arrayElemAt":["$arr",-4]},"f":{"$arrayElemAt":["$arr",0]}}}])",
       R"([{"f":1,"k":null,"l":3,"m":null,"r":3.0,"s":"bcd"}])", nullptr, true},
      {R"([{"$match":{"_id":"a"}},{"$project":{"_id":0,"a":{"$slice":[[1,2,3,4,5],2]},"b":{"$slice":[[1,2,3,4,5],-2]},"c":{"$slice":[[1,2,3,4,5],1,2]},"d":{"$slice":["$arr",9.2e18,9.2e18]}}}])",
       R"([{"a":[1,2],"b":[4,5],"c":[2,3],"d":[]}])", nullptr, true},
      {R"([{"$match":{"_id":"a"}},{"$project":{"_id":0,"m":{"$map":{"input":[1,2,3],"as":"v","in":{"$multiply":["$$v",10]}}},"t":{"$map":{"input":"$arr","in":{"$multiply":["$$this","$n"]}}}}}])",
       R"([{"m":[10.0,20.0,30.0],"t":[3.0,6.0,9.0]}])", nullptr, true},
      {R"([{"$match":{"_id":"c"}},{"$project":{"_id":0,"f":{"$filter":{"input":"$arr","cond":{"$gt":["$$this.qty",5]}}}}}])",
       R"([{"f":[{"qty":7}]}])", nullptr, true},
      {R"([{"$match":{"_id":"a"}},{"$project":{"_id":0,"w":{"$dayOfWeek":"$d"},"y":{"$year":"$d"},"h":{"$hour":"$d"},"s":{"$dateToString":{"date":"$d"}},"f":{"$dateToString":{"date":"$d","format":"%Y/%m"}},"bad":{"$year":"$t"}}}])",
       R"([{"bad":null,"f":"2024/03","h":10,"s":"2024-03-10T10:20:30.000Z","w":1,"y":2024}])", nullptr, true},
      {R"([{"$project":{"x":{"$cond":[1,2]}}}])", "", "$project x: $cond needs [if, then, else]", false},
      {R"([{"$match":{"_id":"a"}},{"$project":{"_id":0,"l":{"$literal":"$price"},"m":{"$meta":"textScore"},"t":[{"$type":"$n"},{"$type":"$t"},{"$type":"$arr"},{"$type":"$o"},{"$type":"$missing"},{"$type":2.5}]}}])",
       R"([{"l":"$price","m":1.0,"t":["int","string","array","object","int","double"]}])", nullptr, true},
      // A number written in the pipeline has the type DuckDB gives its digits: a whole number
      // within 64 bits is an integer, beyond them a double; an operator over literals alone
      // answers in their type.
      {R"([{"$match":{"_id":"a"}},{"$project":{"_id":0,"k":{"$type":3},"t":[{"$type":-7},{"$type":4.0},{"$type":1e21},{"$type":18446744073709551616},{"$type":-1e300},{"$type":0.5}]}}])",
       R"([{"k":"int","t":["int","int","double","double","double","double"]}])", nullptr, true},
      {R"([{"$match":{"_id":"a"}},{"$project":{"_id":0,"t":{"$type":{"$trunc":100}},"a":{"$trim":{"$abs":-1}},"s":{"$toString":{"$add":[1,2]}},"d":{"$type":{"$divide":[4,2]}},"f":{"$type":{"$floor":"$n"}},"m":{"$multiply":[2,3]},"h":{"$add":[0.5,2]}}}])",
       R"([{"a":"1","d":"double","f":"double","h":2.5,"m":6,"s":"3","t":"int"}])", nullptr, true},
      {R"([{"$project":{"x":{"$isArray":[]}}}])", "", "$project x: $isArray needs one operand", false},
      {R"([{"$match":{"_id":"a"}},{"$project":{"_id":0,"a":{"$isArray":"$arr"},"b":{"$isArray":["$arr"]},"c":{"$isArray":"$t"},"d":{"$isArray":[[1]]}}}])",
       R"([{"a":true,"b":true,"c":false,"d":true}])", nullptr, true},
      {R"([{"$match":{"_id":"a"}},{"$project":{"_id":0,"m":{"$map":{"input":[1,2],"as":"o","in":{"$map":{"input":[10,20],"as":"i","in":{"$add":["$$o","$$i"]}}}}}}}])",
       R"([{"m":[[11.0,21.0],[12.0,22.0]]}])", nullptr, true},
      {R"([{"$match":{"_id":"a"}},{"$project":{"_id":0,"d":{"$divide":["$n",0]},"i":{"$toDouble":"inf"},"m":{"$multiply":[1e300,1e300]},"s":{"$subtract":[[1],2]},"x":{"$toInt":2.5},"y":{"$toInt":"2.5"},"z":{"$toInt":"abc"}}}])",
       R"([{"d":null,"i":null,"m":null,"s":null,"x":3,"y":2,"z":null}])", nullptr, true},
      {R"([{"$project":{"x":{"$add":[1]}}}])", "", "$project x: $add needs two operands", false},
      {R"([{"$project":{"x":{"$substr":["a",1]}}}])", "", "$project x: $substr needs [string, start, length]", false},
      {R"([{"$project":{"x":{"$arrayElemAt":["a"]}}}])", "", "$project x: $arrayElemAt needs [array, index]", false},
      {R"([{"$project":{"x":{"$slice":["a"]}}}])", "", "$project x: $slice needs [array, n]", false},
      {R"([{"$project":{"x":{"$__x":null}}}])", "", "$project x: expression operator $__x is not supported", false},
      {R"([{"$match":{"_id":"a"}},{"$project":{"_id":0,"c":{"$concat":["$t","-",{"$toString":"$n"}]},"u":{"$toUpper":"$t"},"n":{"$strLenCP":"$d"},"i":{"$ifNull":["$missing","$t"]},"v":{"$toString":{"$add":["$n",1]}}}}])",
       R"([{"c":"x-3","i":"x","n":19,"u":"X","v":"4.0"}])", nullptr, true},
      // $facet.
      {R"([{"$match":{"_id":"zz"}},{"$facet":{"b":[{"$count":"n"}],"a":[]}}])", R"([{"a":[],"b":[]}])", nullptr, true},
      {R"([{"$match":{"_id":{"$in":["a","b"]}}},{"$facet":{"all":5,"ids":[{"$sort":{"_id":1}},{"$replaceRoot":{"newRoot":{"_id":"$_id"}}}]}},{"$project":{"n":{"$size":"$all"},"ids":1,"_id":0}}])",
       R"([{"ids":[{"_id":"a"},{"_id":"b"}],"n":2}])", nullptr, true},
      {R"([{"$facet":{"a":[{"$nope":1}]}}])", "", "$facet a: Unrecognized pipeline stage name: '$nope'", false},
      {R"([{"$facet":{"a":[5]}}])", "", "$facet a: a stage is one {$stage: ...} document", false},
      {R"([{"$facet":{}}])", "", "$facet needs at least one sub-pipeline", false},
      {R"([{"$facet":{"x":[{"$facet":{"y":[{"$count":"n"}]}}]}}])", R"([{"x":[{"y":[{"n":5}]}]}])", nullptr, true},
  };
  // Every row runs against the same collection, which is possible because an aggregation writes
  // nothing.
  for (const auto& c : cases) {
    std::string sql;
    auto [docs, err] = Run("g", c.pipeline, &sql);
    if (c.err) {
      // The full text is compared, including prefixes such as "$project x: " that tell where in
      // the pipeline the fault lies.
      EXPECT_EQ(err, c.err) << c.pipeline;
      continue;
    }
    // The SQL is printed with an unexpected error, and the assertion ends the table at that row.
    ASSERT_EQ(err, "") << c.pipeline << "\n" << sql;
    // A null want stands for an empty pipeline, where all five documents return and only their
    // number is compared.
    if (!c.want) {
      EXPECT_EQ(docs.size(), 5u) << c.pipeline;
      continue;
    }
    std::vector<Json> want;
    for (const auto& d : Json::parse(c.want)) want.push_back(d);
    // Both sides are sorted, or neither is, so a row marked as ordered also fails when the
    // documents are right but their order is wrong.
    EXPECT_EQ(Texts(docs, !c.ordered), Texts(want, !c.ordered)) << c.pipeline << "\n" << sql;
  }
}


// Refusals happen before any DuckDB program starts: the runner here does not exist.
// A number with no 64-bit integer reading fails the aggregation in $toInt and $toLong: no answer
// holds a null in its place.
TEST_F(Aggregate, ToIntPastSixtyFourBitsFails) {
  Put("g", goldenDocs());
  // Three ways past the largest 64-bit integer, about 9.22e18: a text, a literal of 1e19, and a
  // product computed from n, where the value 3 already gives 3e30.
  for (const char* pipe : {R"([{"$project":{"k":{"$toInt":"1e300"}}}])", R"([{"$project":{"k":{"$toLong":1e19}}}])",
                           R"([{"$project":{"k":{"$toInt":{"$multiply":["$n",1e30]}}}}])"}) {
    auto [docs, err] = Run("g", pipe);
    // The message comes from DuckDB, so only the part that names the range error is compared.
    EXPECT_NE(err.find("out of range for the destination type INT64"), std::string::npos) << pipe << ": " << err;
    EXPECT_TRUE(docs.empty()) << pipe;
  }
}

TEST_F(Aggregate, RefusalsRunNothing) {
  Put("g", goldenDocs());
  // The program named here does not exist, so a refusal that came only after starting DuckDB would
  // show a different message.
  UseDuck(dir_ + "/no-duckdb");
  Json deep = Json(1);
  // Forty nested conditions are few for a pipeline, yet their SQL passes the bound of 4 MB, which
  // is 4194304 bytes. The text grows by a factor with each level, so the bound must stop it early.
  for (int i = 0; i < 40; i++) deep = Json{{"$cond", Json::array({deep, 1, 2})}};
  Json deepObj = Json::object();
  deepObj["x"] = deep;
  Json nul = Json::object();
  // The length is given because a plain C string would end at the NUL and leave just "a". The key
  // below needs its length for the same reason.
  nul["x"] = std::string("a\0b", 3);
  Json nulKey = Json::object();
  nulKey[std::string("k\0", 2)] = 1;
  Json inf = Json::object();
  // JSON text cannot spell infinity, so the value is placed directly into the tree.
  inf["x"] = Json{{"$add", Json::array({HUGE_VAL, 1})}};
  const std::vector<std::pair<std::vector<Json>, std::string>> cases = {
      {{Json{{"$project", deepObj}}}, "$project x: pipeline too large: its SQL passes 4.0 MB"},
      {{Json{{"$project", nul}}}, "pipeline text holds a NUL character"},
      {{Json{{"$addFields", nulKey}}}, "pipeline text holds a NUL character"},
      {{Json{{"$match", Json{{"a", std::string("\0", 1)}}}}}, "pipeline text holds a NUL character"},
      {{Json{{"$project", inf}}}, "pipeline number is not finite"},
      {{Json{{"$limit", 2}}, Json{{"$bogus", 1}}}, "Unrecognized pipeline stage name: '$bogus'"},
  };
  // Each message must match exactly. The last pipeline begins with a valid $limit, which shows
  // that a later stage is refused before anything runs as well.
  for (const auto& [pipe, want] : cases) {
    auto got = DocAggregate(*r_, "g", pipe);
    ASSERT_FALSE(got.ok()) << Json(pipe).dump();
    EXPECT_EQ(got.status().message(), want);
  }
  // The pipeline is empty here, so the error can only come from looking up the collection.
  auto none = DocAggregate(*r_, "nosuch", {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "unknown collection \"nosuch\"");
  // A nesting as deep as the decoder admits compiles without exhausting the stack.
  Json nest = Json("$n");
  // The operand is nested almost to the decoder's limit, and the four levels left over make room
  // for the objects and the list around it. This exercises the separate compile stack, and since
  // the query is only compiled, the missing DuckDB program does not matter.
  for (int i = 0; i < base::kMaxJsonDepth - 4; i++) nest = Json{{"$abs", nest}};
  Json o = Json::object();
  o["x"] = nest;
  auto sql = CompileAggregate(*r_, "g", {Json{{"$project", o}}});
  EXPECT_TRUE(sql.ok()) << sql.status().message();
}

// Number of statements DuckDB's own parser finds in each query.
std::vector<int64_t> statementCounts(const std::vector<std::string>& sqls) {
  // The queries travel as quoted texts in one list, so DuckDB receives them as data and does not
  // run them.
  std::string list;
  for (const auto& q : sqls) list += (list.empty() ? "" : ", ") + sqlQuote(q);
  // json_serialize_sql parses each text and returns its syntax tree, whose statements list has one
  // entry for each statement found.
  auto rows = duckJSON(kDuck, {},
                       "SELECT list_transform([" + list +
                           "], q -> json_array_length(json_extract(json_serialize_sql(q), '$.statements'))) AS n");
  EXPECT_TRUE(rows.ok()) << rows.status().message();
  // A count may arrive as a number or as a text, and anything else becomes -1, which no caller
  // expects. If the query itself fails the list stays empty and the check above has already failed
  // the test.
  std::vector<int64_t> out;
  if (rows.ok())
    for (const auto& n : (*rows)[0]["n"])
      out.push_back(n.is_number() ? n.get<int64_t>() : n.is_string() ? std::stoll(n.get<std::string>()) : -1);
  return out;
}

TEST_F(Aggregate, HostileNamesAndValuesStayLiterals) {
  // One of the names below would write this file if its text ran as SQL; the last check of the
  // test looks for it.
  const std::string canary = dir_ + "/canary";
  // The texts hold quotes, backslashes, comment openers, a statement end, a line break, a dollar
  // sign, letters outside ASCII and one name of 1048576 bytes. None begins with a dollar sign, so
  // used as an expression each is a literal and not a path.
  const std::vector<std::string> hostile = {
      "a'b", "a\"b", "a\\b", "x'); COPY (SELECT 1) TO '" + canary + "'; --", "--", "/*", "a$b", "line\nbreak",
      "ünï©ødé", std::string(1 << 20, 'q'), "}'::JSON) --", "\\\"'"};
  std::vector<std::string> sqls;
  for (size_t i = 0; i < hostile.size(); i++) {
    const std::string& h = hostile[i];
    // Names the text in every failure below, shortened for the long one so that the output stays
    // readable.
    SCOPED_TRACE(h.size() > 40 ? "1 MB name" : h);
    // Each text gets its own collection with one document, which has the text as a field name and
    // as that field's value.
    const std::string coll = "h" + std::to_string(i);
    Json d = Json::object();
    d["_id"] = "1";
    d[h] = h;
    Put(coll, {d});
    Json proj = Json::object();
    proj["_id"] = 0;
    // The same text is used as the name written and, behind a dollar sign, as the path read.
    proj[h] = "$" + h;
    if (h.size() > 4096) {  // a 1 MB name: one projection (the whole set would pass the SQL bound)
      std::string sql;
      auto got = docAggregate(*r_, coll, {Json{{"$project", proj}}}, &sql);
      ASSERT_TRUE(got.ok()) << got.status().message();
      ASSERT_EQ(got->docs.size(), 1u);
      Json one = Json::object();
      one[h] = h;
      EXPECT_EQ(Json::parse(got->docs[0]), one);
      sqls.push_back(sql);
      // Leaves before the facets and before the unknown stage name, so the long text goes through
      // the projection and the statement count only.
      continue;
    }
    // Every use of the text gets its own facet, so a single run and a single query cover them all.
    Json facets = Json::object();
    facets["project"] = Json::array({Json{{"$project", proj}}});
    Json group = Json::object();
    // Grouping by the field gives the text itself as the _id, and the sum is stored under the same
    // text, so it appears as both a value and a key.
    group["_id"] = "$" + h;
    group[h] = Json{{"$sum", 1}};
    facets["group"] = Json::array({Json{{"$group", group}}});
    facets["count"] = Json::array({Json{{"$count", h}}});
    Json match = Json::object();
    // The text is the field name and the value compared; with one document stored the count after
    // it must be 1.
    match[h] = h;
    facets["match"] = Json::array({Json{{"$match", match}}, Json{{"$count", "n"}}});
    Json sortK = Json::object();
    sortK[h] = -1;
    Json expr = Json::object();
    // Joins the literal text and the field's value, which are equal here, so the result must be
    // the text twice.
    expr["c"] = Json{{"$concat", Json::array({h, "$" + h})}};
    expr["l"] = Json{{"$literal", h}};
    // The results of r and f are not compared. They are here so that a field path beside a
    // pattern, and the text as a date format, also have to compile and run.
    expr["r"] = Json{{"$regexMatch", Json{{"input", "$" + h}, {"regex", "x"}, {"options", "i"}}}};
    expr["f"] = Json{{"$dateToString", Json{{"date", "2024-01-02"}, {"format", h}}}};
    expr["m"] = Json{{"$map", Json{{"input", Json::array({h})}, {"as", "v"}, {"in", Json{{"$concat", Json::array({"$$v", "!"})}}}}}};
    facets["expr"] = Json::array({Json{{"$sort", sortK}}, Json{{"$project", Json{{"_id", 0}, {"e", expr}}}}});
    // The text names an inner facet whose only stage removes the field of that name, which leaves
    // a document with just its _id.
    Json facetNamed = Json::object();
    facetNamed[h] = Json::array({Json{{"$unset", Json::array({h})}}});
    facets["named"] = Json::array({Json{{"$facet", facetNamed}}});
    const std::vector<Json> pipe = {Json{{"$facet", facets}}};
    std::string sql;
    auto got = docAggregate(*r_, coll, pipe, &sql);
    ASSERT_TRUE(got.ok()) << got.status().message();
    // $facet answers with one document whatever its sub-pipelines return, so the results of all
    // uses are read from the first.
    ASSERT_EQ(got->docs.size(), 1u);
    sqls.push_back(sql);
    Json out = Json::parse(got->docs[0]);
    Json one = Json::object();
    one[h] = h;
    EXPECT_EQ(out["project"], Json::array({one}));
    Json g = Json::object();
    g["_id"] = h;
    g[h] = 1;
    EXPECT_EQ(out["group"], Json::array({g}));
    Json c = Json::object();
    c[h] = 1;
    EXPECT_EQ(out["count"], Json::array({c}));
    EXPECT_EQ(out["match"], Json::parse(R"([{"n":1}])"));
    const Json& e = out["expr"][0]["e"];
    EXPECT_EQ(e["c"], h + h);
    EXPECT_EQ(e["l"], h);
    EXPECT_EQ(e["m"], Json::array({h + "!"}));
    Json kept = Json::object();
    kept["_id"] = "1";
    Json named = Json::object();
    named[h] = Json::array({kept});
    EXPECT_EQ(out["named"], Json::array({named}));
    // A stage or operator named by the text is refused by name.
    Json st = Json::object();
    // The message must repeat the name byte for byte, including quotes and line breaks.
    st["$" + h] = 1;
    auto bad = DocAggregate(*r_, coll, {st});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.status().message(), "Unrecognized pipeline stage name: '$" + h + "'");
  }
  // Odd numbers reach the SQL as finite literals.
  Put("num", {Json{{"_id", "1"}}});
  std::string sql;
  // The extremes are checked one by one. 5e-324, the smallest positive double, must survive the
  // addition. The -0.0 counts as zero in a projection, so b is left out. A slice of 1e300 elements
  // returns the whole list, and index -1e300 finds nothing and gives null. $limit 1e300 saturates
  // at the 64-bit range, and $skip 0.5 becomes 0, so the one document remains.
  auto nums = docAggregate(
      *r_, "num",
      {Json{{"$project", Json{{"_id", 0}, {"a", Json{{"$add", Json::array({5e-324, 0})}}}, {"b", -0.0}, {"c", Json{{"$literal", 1e300}}},
                              {"d", Json{{"$slice", Json::array({Json::array({1, 2}), 1e300})}}}, {"e", Json{{"$arrayElemAt", Json::array({Json::array({1, 2}), -1e300})}}}}}},
       Json{{"$limit", 1e300}}, Json{{"$skip", 0.5}}},
      &sql);
  ASSERT_TRUE(nums.ok()) << nums.status().message();
  ASSERT_EQ(nums->docs.size(), 1u);
  EXPECT_EQ(Json::parse(nums->docs[0]), Json::parse(R"({"a":5e-324,"c":1e300,"d":[1,2],"e":null})")) << sql;
  sqls.push_back(sql);
  // All queries collected above are counted together, the long one and the one with odd numbers
  // included.
  for (int64_t n : statementCounts(sqls)) EXPECT_EQ(n, 1);
  EXPECT_FALSE(base::FileExists(canary));
}

TEST_F(Aggregate, UnwindWritesTheElementAsItIs) {
  // The elements are the difficult kinds: a null, an object with a null member and an empty list.
  // The second document has an empty list, so it separates the two forms of the stage.
  Put("u", {Json::parse(R"({"_id":"1","arr":[null,{"k":null,"m":1},[]],"z":2})"), Json::parse(R"({"_id":"2","arr":[]})")});
  for (const char* pipe : {R"([{"$unwind":"$arr"}])", R"([{"$unwind":{"path":"$arr","preserveNullAndEmptyArrays":true}}])"}) {
    auto [docs, err] = Run("u", pipe);
    ASSERT_EQ(err, "") << pipe;
    // The field moves behind z, because it is removed first and then appended. The null element
    // and the null member k are both still written.
    std::vector<std::string> want = {R"({"_id":"1","z":2,"arr":null})", R"({"_id":"1","z":2,"arr":{"k":null,"m":1}})",
                                     R"({"_id":"1","z":2,"arr":[]})"};
    // Only the preserving form keeps the second document, and it keeps it unchanged with its empty
    // list.
    if (std::string(pipe).find("preserve") != std::string::npos) want.push_back(R"({"_id":"2","arr":[]})");
    std::vector<std::string> got;
    // Comparing texts rather than values makes the order of the fields part of the check.
    for (const auto& d : docs) got.push_back(d.dump());
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << pipe;
  }
}

TEST_F(Aggregate, GeoNearFoldsIntoTheRead) {
  // Every point lies on the equator, so the distance depends on the longitude alone, at about
  // 111.2 km for each degree.
  auto pt = [](const char* id, double lng) {
    return Json{{"_id", id}, {"location", Json{{"type", "Point"}, {"coordinates", Json::array({lng, 0.0})}}}};
  };
  // From longitude 0 the points are about 0, 556 and 2224 metres away. The last document has no
  // location and must never appear in a result.
  Put("geo", {pt("p0", 0), pt("p1", 0.005), pt("p2", 0.02), Json{{"_id", "p3"}}});
  // Returns the ids in result order and, when asked, the distances, with -1 for a document that
  // has no dist member.
  auto ids = [&](const std::string& pipe, std::vector<double>* dist = nullptr) {
    auto [docs, err] = Run("geo", pipe);
    EXPECT_EQ(err, "") << pipe;
    std::vector<std::string> o;
    for (const auto& d : docs) {
      o.push_back(d["_id"].get<std::string>());
      if (dist) dist->push_back(d.contains("dist") ? d["dist"].get<double>() : -1);
    }
    return o;
  };
  std::vector<double> m, km;
  // The limit of 1000 metres lets p1 in at about 556 and leaves p2 out at about 2224.
  EXPECT_EQ(ids(R"([{"$geoNear":{"near":[0,0],"maxDistance":1000,"distanceField":"dist"}}])", &m),
            (std::vector<std::string>{"p0", "p1"}));
  EXPECT_EQ(ids(R"([{"$geoNear":{"near":{"type":"Point","coordinates":[0,0]},"maxDistance":1000}}])"),
            (std::vector<std::string>{"p0", "p1"}));
  // Seen from longitude 0.03 the order is reversed. A maxDistance of 0 sets no limit, so all three
  // points return although p0 is over 3 km away.
  EXPECT_EQ(ids(R"([{"$geoNear":{"near":[0.03,0],"maxDistance":0,"distanceField":"dist","distanceMultiplier":0.001}}])", &km),
            (std::vector<std::string>{"p2", "p1", "p0"}));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_NEAR(m[1], 556, 2);
  ASSERT_EQ(km.size(), 3u);
  // The nearest point is 0.01 degrees away, about 1112 metres, and the multiplier 0.001 turns that
  // into 1.112.
  EXPECT_NEAR(km[0], 1.112, 0.01);
  // The query is combined with the near condition, and a further stage runs on the result of the
  // read.
  EXPECT_EQ(ids(R"([{"$geoNear":{"near":[0,0],"query":{"_id":"p2"}}},{"$project":{"_id":1,"x":1}}])"),
            (std::vector<std::string>{"p2"}));
  // A point with a single coordinate is refused with the same message as a missing one.
  auto [docs, err] = Run("geo", R"([{"$geoNear":{"near":{"type":"Point","coordinates":[1]}}}])");
  EXPECT_EQ(err, "$geoNear needs near: {type: Point, coordinates: [lng, lat]}");
}

TEST_F(Aggregate, EncryptedCollection) {
  const std::string master = "Y3VycmVudC1tYXN0ZXIta2V5LTMyLWJ5dGVzISE=";
  const std::string dataKey = "0123456789abcdef0123456789abcdef";
  // The library needs its master key before the table entry, whose data key is wrapped under that
  // master key.
  ASSERT_TRUE(r_->SetEncryptionKey(master, {}).ok());
  repo::TableEntry e;
  e.Name = "vault.collection";
  // The entry is committed without members first, so the collection is already marked as encrypted
  // when the first documents are stored.
  e.Members = std::vector<std::string>{};
  // The wrapping names the same collection as the entry, and mk identifies the master key it was
  // made with.
  e.Encrypted = Json{{"mk", keys::KeyID(master)}, {"k", testkeys::Wrap(master, dataKey, "vault.collection")}};
  ASSERT_TRUE(r_->CommitTables({e}).ok());
  ResetMemberCaches();
  Put("vault", {Json{{"_id", "1"}, {"k", "a"}, {"v", 2}}, Json{{"_id", "2"}, {"k", "a"}, {"v", 3}}});
  // A second write after the first makes the aggregation combine documents from separate writes.
  Put("vault", {Json{{"_id", "3"}, {"k", "b"}, {"v", 4}}});
  std::string sql;
  auto [docs, err] = Run("vault", R"([{"$group":{"_id":"$k","s":{"$sum":"$v"}}},{"$sort":{"_id":1}}])", &sql);
  ASSERT_EQ(err, "");
  // Group a adds 2 and 3 and group b has only 4. Sums over a field are doubles, hence 5.0 and 4.0.
  EXPECT_EQ(Texts(docs, false), (std::vector<std::string>{R"({"_id":"a","s":5.0})", R"({"_id":"b","s":4.0})"}));
  // The query text is handed to callers and may be printed, so the data key must not occur in it.
  EXPECT_EQ(sql.find(dataKey), std::string::npos);
}

// The SQL of a typical pipeline and of a first $match over a materialized column.
TEST_F(Aggregate, PinnedSQL) {
  // The collection is only written and not compacted, so the read has to go through the ranking of
  // versions in __latest.
  Put("orders", {Json{{"_id", "1"}, {"status", "A"}, {"cust", "x"}, {"amount", 5}}});
  std::string sql;
  auto got = docAggregate(*r_, "orders",
                          Pipe(R"([{"$match":{"status":"A"}},{"$group":{"_id":"$cust","total":{"$sum":"$amount"}}},)"
                               R"({"$sort":{"total":-1}},{"$limit":5}])"),
                          &sql);
  ASSERT_TRUE(got.ok()) << got.status().message();
  // The first $match has no subquery of its own: its condition is in the WHERE of s0, and s1 is
  // already the $group. The $sort renumbers rn, the $limit orders by it, and the outer SELECT
  // orders by it again. The text is compared in full, so a deliberate change to the generated SQL
  // needs a matching change here.
  EXPECT_EQ(sql, R"SQL(WITH __latest AS (SELECT doc, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id ORDER BY _ts DESC, _deleted DESC, doc DESC) AS __rn FROM "orders_collection"), s0 AS (SELECT doc::JSON AS doc, row_number() OVER () AS rn FROM __latest WHERE __rn = 1 AND NOT _deleted AND ((json_extract_string(doc, '$."status"') = 'A' OR (json_type(doc, '$."status"') = 'ARRAY' AND list_contains(TRY_CAST(json_extract(doc, '$."status"') AS VARCHAR[]), 'A'))))),
s1 AS (SELECT json_object('_id', json_extract(doc, '$."cust"'), 'total', nullif(nullif(nullif(to_json(COALESCE(sum(TRY_CAST(json_extract_string(doc, '$."amount"') AS DOUBLE)), 0))::VARCHAR, 'NaN'), 'Infinity'), '-Infinity')::JSON) AS doc, row_number() OVER () AS rn FROM s0 GROUP BY json_extract(doc, '$."cust"')),
s2 AS (SELECT doc, row_number() OVER (ORDER BY TRY_CAST(json_extract_string(doc, '$."total"') AS DOUBLE) DESC NULLS LAST, json_extract_string(doc, '$."total"') DESC NULLS LAST) AS rn FROM s1),
s3 AS (SELECT doc, rn FROM s2 ORDER BY rn LIMIT 5) SELECT doc::VARCHAR AS doc FROM s3 ORDER BY rn)SQL") << sql;
}


// Covers the read of a compacted collection with an indexed field, where a typed column travels
// beside the document.
TEST_F(Aggregate, PinnedSQLOfAFirstMatchOverAColumn) {
  repo::TableEntry e;
  e.Name = CollectionName("ixd");
  e.Members = std::vector<std::string>{};
  // The index is declared before any document is stored, so compaction finds it and writes the
  // ix_amount column.
  e.Indexes = {"amount"};
  ASSERT_TRUE(r_->CommitTables({e}).ok());
  ResetMemberCaches();
  // The second amount is a text holding a number, which shows that filter and sort compare it as 9
  // while the document keeps the text.
  Put("ixd", {Json{{"_id", "1"}, {"amount", 7}}, Json{{"_id", "2"}, {"amount", "9"}}, Json{{"_id", "3"}, {"amount", 3}}});
  // Compaction is what lets the query read the view directly, without the __latest subquery of the
  // previous test.
  ASSERT_TRUE(DocCompact(*r_, "ixd").ok());
  ResetMemberCaches();
  std::string sql;
  auto [docs, err] = Run("ixd", R"([{"$match":{"amount":{"$gt":5}}},{"$sort":{"amount":-1}},{"$project":{"amount":1}}])", &sql);
  ASSERT_EQ(err, "");
  // The amounts 9 and 7 pass the filter above 5 and come out in descending order; 3 is dropped.
  EXPECT_EQ(Texts(docs, false), (std::vector<std::string>{R"({"_id":"2","amount":"9"})", R"({"_id":"1","amount":7})"}));
  // The column ix_amount is carried through s0 and the $sort in s1 and ends at the $project in s2,
  // which builds a new document. Where the column is null, COALESCE falls back to the number read
  // from the document.
  EXPECT_EQ(sql, R"SQL(WITH s0 AS (SELECT doc::JSON AS doc, row_number() OVER () AS rn, ix_amount FROM "ixd_collection" WHERE NOT _deleted AND (COALESCE(ix_amount, TRY_CAST(json_extract_string(doc, '$."amount"') AS DOUBLE)) > 5)),
s1 AS (SELECT doc, row_number() OVER (ORDER BY COALESCE(ix_amount, TRY_CAST(json_extract_string(doc, '$."amount"') AS DOUBLE)) DESC NULLS LAST, json_extract_string(doc, '$."amount"') DESC NULLS LAST) AS rn, ix_amount FROM s0),
s2 AS (SELECT json_object('_id', json_extract(doc, '$._id'), 'amount', json_extract(doc, '$."amount"')) AS doc, rn FROM s1) SELECT doc::VARCHAR AS doc FROM s2 ORDER BY rn)SQL") << sql;
}

}  // namespace
}  // namespace vexil::lake
