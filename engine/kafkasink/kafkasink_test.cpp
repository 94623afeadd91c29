/*
 * Drives the batch sink against the fixture's repository: requests are built in memory and passed
 * to Ingest, and the outcome is read back through SQL, document lookups and LoadOffsets. By
 * default the batches of a test share one group and topic, so they move the same stored offsets
 * and their order within the test matters. A replaceable commit function simulates a repository
 * whose base has gone stale. Id texts, number parsing and request decoding are plain functions and
 * are tested without a repository.
 */
#include "kafkasink/kafkasink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lake/docs/find.h"
#include "lake/libfixture_test.h"
#include "lake/docs/put.h"
#include "lake/tables/views.h"

namespace vexil::kafkasink {
namespace {

using base::Json;

// With ts left at 0 the record is stamped with the batch's time. An empty doc stands for a record
// without a document.
IngestRecord rec(int32_t p, int64_t off, const std::string& doc, int64_t ts = 0) {
  IngestRecord r;
  r.Partition = p;
  r.Offset = off;
  r.Timestamp = ts;
  r.Doc = doc;
  return r;
}

class SinkTest : public lake::testing::LakeLib {
 protected:
  void TearDown() override {
    // The commit function outlives the test that set it, and those lambdas capture locals by
    // reference. Clearing it here, which also runs after a failed assertion, keeps a later test
    // from calling into dead variables.
    SetCommitForTest(nullptr);
    LakeLib::TearDown();
  }
  // Stored offsets are keyed by group, topic and partition, not by target. With both names fixed
  // here, batches for different targets still share their offsets, so each test must pick offsets
  // above those already stored.
  IngestRequest req(const std::string& mode, std::vector<IngestRecord> recs, const std::string& target = "events") {
    IngestRequest q;
    q.Group = "g";
    q.Topic = "t";
    q.Target = target;
    q.Mode = mode;
    q.Records = std::move(recs);
    return q;
  }
  // A failing statement is recorded as a test failure and yields an empty array, so the error
  // value is not dereferenced.
  Json sql(const std::string& q) {
    auto out = lake::SqlRun(*r_, q, true);
    EXPECT_TRUE(out.ok()) << out.status().message();
    auto j = base::ParseJson(out.ok() ? *out : "[]");
    return j.ok() ? *j : Json::array();
  }
  // Reduces the stored entries to partition and next offset. The topic is dropped, so this is
  // unambiguous only while the group has read a single topic.
  std::map<int32_t, int64_t> offsets(const std::string& group = "g") {
    auto o = LoadOffsets(*r_, group);
    EXPECT_TRUE(o.ok()) << o.status().message();
    std::map<int32_t, int64_t> out;
    for (const auto& [_, po] : *o) out[po.Partition] = po.Next;
    return out;
  }
};

TEST_F(SinkTest, TableModeWithSchemaAndReplays) {
  // An empty mode runs as table mode. Column n arrives as numeric text, as other text and as a
  // number, to show what the cast to BIGINT does with each.
  IngestRequest q = req("", {rec(0, 0, R"({"n":"12","s":"a"})", 1700), rec(3, 7, R"({"n":"twelve","s":"b"})"),
                             rec(0, 1, R"({"n":5,"s":"c","_kafka_offset":99})", 1800)});
  q.Schema = {{"n", "BIGINT"}, {"s", "VARCHAR"}};
  // Read before the call, so it is a lower bound for the time Ingest gives to the record without a
  // timestamp.
  const int64_t before = r_->NowMillis();
  auto res = Ingest(*r_, q);
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_TRUE(res->Applied);
  EXPECT_EQ(res->Rows, 3);
  EXPECT_EQ(res->Records, 3);
  EXPECT_EQ(res->Skipped, 0);
  // The next offset is the highest applied one plus one: partition 0 took 0 and 1 and stores 2,
  // partition 3 took 7 and stores 8.
  EXPECT_EQ(offsets(), (std::map<int32_t, int64_t>{{0, 2}, {3, 8}}));
  Json rows = sql("SELECT s, n, _kafka_topic, _kafka_partition, _kafka_offset, _kafka_ts FROM events ORDER BY s");
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0]["n"], 12);
  EXPECT_EQ(rows[0]["_kafka_ts"], 1700);
  EXPECT_EQ(rows[0]["_kafka_topic"], "t");
  EXPECT_TRUE(rows[1]["n"].is_null());  // text under BIGINT
  EXPECT_EQ(rows[1]["_kafka_partition"], 3);
  EXPECT_GE(rows[1]["_kafka_ts"].get<int64_t>(), before);  // timestamp 0: the batch's time
  EXPECT_EQ(rows[2]["_kafka_offset"], 99);                  // the document's own value stays

  // The same batch again: every record skipped, nothing written, the stored offsets answered.
  auto again = Ingest(*r_, q);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->Applied);
  EXPECT_EQ(again->Records, 0);
  EXPECT_EQ(again->Skipped, 3);
  EXPECT_EQ(again->Offsets.size(), 2u);
  EXPECT_EQ(sql("SELECT count(*) AS n FROM events")[0]["n"], 3);

  // Offsets 5, 3 and 9 over a stored next of 4 keep 5 and 9 and store 10; partition 3 is untouched.
  IngestRequest q2 = req("table", {rec(0, 5, "{}"), rec(0, 3, "{}"), rec(0, 9, "{}")});
  q2.Schema = q.Schema;
  auto before2 = offsets();
  ASSERT_EQ(before2[0], 2);
  // Offset 3 lies above the stored next of 2. Gaps are accepted, so the record is applied and next
  // becomes 3 + 1 = 4.
  IngestRequest seed = req("table", {rec(0, 3, "{}")});
  seed.Schema = q.Schema;
  ASSERT_TRUE(Ingest(*r_, seed).ok());  // stored next now 4
  auto r2 = Ingest(*r_, q2);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->Records, 2);
  EXPECT_EQ(r2->Skipped, 1);
  EXPECT_EQ(offsets(), (std::map<int32_t, int64_t>{{0, 10}, {3, 8}}));
  // The batch touches partition 0 alone, yet the answer also carries the group's stored offset for
  // partition 3.
  EXPECT_EQ(r2->Offsets.size(), 2u);
}

TEST_F(SinkTest, TableModeInfersWithoutSchema) {
  // The second record has no document but still becomes a row. It holds just the meta columns, so
  // a is NULL there while the offset can be sorted on.
  auto res = Ingest(*r_, req("table", {rec(1, 0, R"({"a":1,"b":"x"})"), rec(1, 1, "")}, "fresh"));
  ASSERT_TRUE(res.ok()) << res.status().message();
  Json rows = sql("SELECT a, b, _kafka_offset FROM fresh ORDER BY _kafka_offset");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["a"], 1);
  EXPECT_TRUE(rows[1]["a"].is_null());
}

// Each case breaks one rule and leaves the other fields valid, so the exact message shows which
// check answered. The mode is compared with its case: "Table" is refused.
TEST_F(SinkTest, RequestChecks) {
  struct Case {
    std::string group, topic, target, mode, want;
  } cases[] = {
      {"", "t", "x", "", "group is required"},
      {"g", "", "x", "", "topic is required"},
      {"g", "t", "", "", "target is required"},
      {"g", "t", "x", "Table", "mode must be \"table\" or \"collection\", got \"Table\""},
  };
  for (const auto& c : cases) {
    IngestRequest q;
    q.Group = c.group;
    q.Topic = c.topic;
    q.Target = c.target;
    q.Mode = c.mode;
    auto res = Ingest(*r_, q);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.status().message(), c.want);
  }
}

TEST_F(SinkTest, CollectionMode) {
  // Last of one id wins, first appearance order kept.
  auto res = Ingest(*r_, req("collection", {rec(0, 0, R"({"id":"a","v":1})"), rec(0, 1, R"({"_id":"a","v":2})"),
                                            rec(0, 2, R"({"id":1234567,"v":3})")}));
  ASSERT_TRUE(res.ok()) << res.status().message();
  // Three records make two documents: "id" in the first and "_id" in the second both name "a", and
  // the later one leaves v = 2.
  EXPECT_EQ(res->Rows, 2);
  auto a = lake::DocFind(*r_, "events", Json{{"_id", "a"}}, 0);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ(base::ParseJson((*a)[0])->at("v"), 2);
  // The numeric id 1234567 has decimal exponent 6, outside -4..5, so the document is stored under
  // the exponent form and must be looked up by it.
  EXPECT_EQ(lake::DocFind(*r_, "events", Json{{"_id", "1.234567e+06"}}, 0)->size(), 1u);

  // No usable id: the whole batch fails and nothing moves.
  auto bad = Ingest(*r_, req("collection", {rec(0, 3, R"({"id":"ok"})"), rec(0, 4, R"({"name":"x"})")}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "record at t/0/4 has no \"id\" field and no _id to use as document id");
  // The record at offset 3 was usable, but a batch is applied whole or not at all. Next stays at
  // 3, so both records can be sent again.
  EXPECT_EQ(offsets()[0], 3);

  // No documents at all still commits the offsets.
  auto empty = Ingest(*r_, req("collection", {rec(0, 3, ""), rec(0, 4, "")}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Applied);
  EXPECT_EQ(empty->Rows, 0);
  // Next moves from 3 to 5 without a document being written. Otherwise a run of records without
  // documents would be delivered again and again.
  EXPECT_EQ(offsets()[0], 5);

  // A record whose doc is not an object fails its batch.
  IngestRecord odd = rec(0, 9, "");
  // The flag is set by hand because no decoder runs here. Without it, the empty Doc would count as
  // a record that has no document, which is valid.
  odd.DocNotObject = true;
  auto notObj = Ingest(*r_, req("collection", {odd}));
  ASSERT_FALSE(notObj.ok());
  EXPECT_EQ(notObj.status().message(), "record at t/0/9: doc is not a JSON object");
}

// The cases sit on both sides of the exponent limits: 123456 (5) and 0.0001 (-4) stay plain,
// 1234567 (6) and 0.00001 (-5) switch form. 9007199254740993 is 2^53 + 1, which a double cannot
// hold, so its text is that of 2^53.
TEST(IdTextTest, Forms) {
  struct Case {
    Json v;
    std::string want;
  } cases[] = {
      {1234567, "1.234567e+06"}, {0.00001, "1e-05"}, {123456, "123456"}, {9007199254740993ULL, "9.007199254740992e+15"},
      {0.0001, "0.0001"},        {"x", "x"},          {true, "true"},     {Json::array(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(idText(c.v), c.want) << c.v.dump();
  // Text must be a decimal number to its end, so "4x" is refused and not read as 4. A fractional
  // number loses its fraction: 42.9 gives 42.
  int64_t n = 0;
  EXPECT_TRUE(numField(Json("42"), n));
  EXPECT_EQ(n, 42);
  EXPECT_TRUE(numField(Json(42.9), n));
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(numField(Json("4x"), n));
  EXPECT_FALSE(numField(Json(nullptr), n));
}

TEST_F(SinkTest, StaleBaseRebuildsWithoutConverting) {
  // Ingest tries the commit six times at most. After five stale answers the sixth try succeeds;
  // after six the stale error reaches the caller.
  for (int stale : {5, 6}) {
    int calls = 0;
    // The first stale calls fail without touching the repository, and later ones go through to the
    // real commit.
    SetCommitForTest([&](repo::Repo& r, const std::vector<repo::TableEntry>& e) -> base::Result<std::vector<repo::TableResult>> {
      if (calls++ < stale) return repo::ErrStaleBase;
      return r.CommitTables(e);
    });
    const int64_t conv = ParquetConversions();
    // The offsets 50 and 60 keep the second pass from being a replay. At or below 50 its record
    // would be skipped, as the first pass stores 51.
    auto res = Ingest(*r_, req("table", {rec(0, stale * 10, R"({"a":1})")}, "st" + std::to_string(stale)));
    // One conversion, however often the commit is tried: the Parquet data of the batch is reused
    // by every retry.
    EXPECT_EQ(ParquetConversions(), conv + 1);
    if (stale == 5) {
      ASSERT_TRUE(res.ok()) << res.status().message();
      EXPECT_EQ(calls, 6);
      EXPECT_EQ(offsets()[0], 51);
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_TRUE(res.status().Is(repo::ErrStaleBase));
      EXPECT_EQ(calls, 6);
      // Still the value of the first pass. The failed commit stored nothing for offset 60, so that
      // batch can be sent again.
      EXPECT_EQ(offsets()[0], 51);
    }
  }
  // Collection mode prepares its documents again.
  int calls = 0;
  // Replaces the loop's function, whose captured locals are gone by now.
  SetCommitForTest([&](repo::Repo& r, const std::vector<repo::TableEntry>& e) -> base::Result<std::vector<repo::TableResult>> {
    if (calls++ < 2) return repo::ErrStaleBase;
    return r.CommitTables(e);
  });
  // Partition 1 has no stored offset yet. On partition 0 the record at offset 0 would be skipped,
  // since next is 51 there.
  auto res = Ingest(*r_, req("collection", {rec(1, 0, R"({"id":"k"})")}, "cs"));
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(lake::DocFind(*r_, "cs", Json::object(), 0)->size(), 1u);
}

TEST_F(SinkTest, HostileNamesStayInsideTheStatement) {
  // Every name is quoted or refused; no batch file outside the private directory is touched.
  const std::string outside = dir_ + "/outside.txt";
  { std::ofstream(outside) << "keep"; }
  // ok says whether the batch goes through. Quotes and SQL text in a column name, topic or group
  // are accepted as plain data. A type off the whitelist, such as VARCHAR[] or one with trailing
  // SQL, is refused, and so is an empty column name.
  struct Case {
    std::vector<repo::SchemaCol> schema;
    std::string target, topic, group;
    bool ok;
  } cases[] = {
      {{{"a\"; COPY (SELECT 1) TO '" + outside + "' --", "BIGINT"}}, "t1", "t", "g", true},
      {{{"a", "BIGINT); COPY (SELECT 1) TO 'x'; --"}}, "t2", "t", "g", false},
      {{{"a", "VARCHAR[]"}}, "t3", "t", "g", false},
      {{{"a", "DECIMAL(18,3)"}}, "t4", "t'; DROP TABLE x; --", "g", true},
      {{}, "t5", "top\"ic", "g'\"); --", true},
      {{{"", "INT"}}, "t6", "t", "g", false},
  };
  for (const auto& c : cases) {
    IngestRequest q = req("table", {rec(0, 0, R"({"a":"1.5"})")}, c.target);
    q.Schema = c.schema;
    q.Topic = c.topic;
    q.Group = c.group + c.target;  // a group of its own, so no case is a replay of another
    auto res = Ingest(*r_, q);
    if (res.ok()) {
      EXPECT_TRUE(res->Applied) << c.target;
    }
    EXPECT_EQ(res.ok(), c.ok) << c.target << ": " << (res.ok() ? "" : res.status().message());
  }
  std::ifstream in(outside);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The COPY inside the first case's column name stayed part of the name; had it run, the file's
  // content would have changed.
  EXPECT_EQ(body, "keep");
  // Each kind of quote is escaped by doubling it: the single one in the path, the double one in
  // the identifier.
  auto stmt = copyStatement("/p/it's.ndjson", "/p/o.parquet", {{"we\"ird", "INTEGER"}});
  ASSERT_TRUE(stmt.ok());
  // Meta columns are read by JSON path from the whole row, where a missing key gives NULL. The
  // schema column is named directly, which requires that the reader has seen it.
  EXPECT_EQ(*stmt,
            "COPY (SELECT TRY_CAST(j.\"we\"\"ird\" AS INTEGER) AS \"we\"\"ird\", "
            "TRY_CAST(json_extract_string(to_json(j), '$._kafka_offset') AS BIGINT) AS \"_kafka_offset\", "
            "TRY_CAST(json_extract_string(to_json(j), '$._kafka_partition') AS BIGINT) AS \"_kafka_partition\", "
            "TRY_CAST(json_extract_string(to_json(j), '$._kafka_topic') AS VARCHAR) AS \"_kafka_topic\", "
            "TRY_CAST(json_extract_string(to_json(j), '$._kafka_ts') AS BIGINT) AS \"_kafka_ts\" "
            "FROM read_json_auto('/p/it''s.ndjson') j) TO '/p/o.parquet' (FORMAT parquet, COMPRESSION SNAPPY)");
  // The batch files live only in the library's private directory and are gone afterwards.
  for (const auto& e : std::filesystem::recursive_directory_iterator(r_->Root())) {
    // rfind from position 0 is a prefix test. The walk covers the refused batches too, as they ran
    // in the same library.
    EXPECT_EQ(e.path().filename().string().rfind("ingest-", 0), std::string::npos) << e.path();
  }
}

TEST(DecodeTest, Bodies) {
  // The records come ahead of the group and topic, and "extra" is an unknown key with nested
  // content: key order is free and unknown keys are passed over.
  auto ok = DecodeRequest(R"({"records":[{"partition":2,"offset":9,"doc":{"b":"<x>","a":[1,{"c":null}]}},
     {"partition":1,"offset":3},{"offset":4,"doc":"text"}],"group":"g","topic":"t","target":"x","mode":"collection",
     "schema":[{"name":"a","type":"INT"}],"extra":{"deep":[1,2]}})");
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  ASSERT_EQ(ok->Records.size(), 3u);
  EXPECT_EQ(ok->Records[0].Doc, R"({"b":"\u003cx\u003e","a":[1,{"c":null}]})");
  EXPECT_EQ(ok->Records[1].Doc, "");
  // A document that is not an object does not fail the decoding. It is just marked, and Ingest
  // later refuses the batch with the record's position in the message.
  EXPECT_TRUE(ok->Records[2].DocNotObject);
  EXPECT_EQ(ok->Group, "g");
  EXPECT_EQ(ok->Schema.size(), 1u);
  // Numbers are taken strictly here, unlike in numField: "1" as text and 1.5 are refused.
  // 4294967296 is 2^32, which would become 0 if it were cut to 32 bits.
  for (const char* bad : {"", "{", "[1]", R"({"group":5})", R"({"records":[{"partition":"1"}]})",
                          R"({"records":[{"offset":1.5}]})", R"({"records":{}})", R"({"records":[{"partition":4294967296}]})"}) {
    EXPECT_FALSE(DecodeRequest(bad).ok()) << bad;
  }
  // A body cut at the limit does not decode, and nothing past the limit is read.
  const std::string body = R"({"group":"g","records":[{"offset":1,"doc":{"a":"x"}}]})";
  size_t pos = 0;
  // pos remembers how much the decoder has pulled. Once the body is used up k is 0, which signals
  // the end.
  BodyReader read = [&](char* out, size_t n) -> base::Result<size_t> {
    size_t k = std::min(n, body.size() - pos);
    std::memcpy(out, body.data() + pos, k);
    pos += k;
    return k;
  };
  // One byte less cuts off the closing brace, so the remaining text is incomplete JSON.
  EXPECT_FALSE(DecodeRequest(read, body.size() - 1).ok());
  EXPECT_LE(pos, body.size() - 1);
  pos = 0;
  EXPECT_TRUE(DecodeRequest(read, body.size()).ok());
  // The brackets are balanced, so the nesting depth is what gets this refused. Recursing 100000
  // levels could exhaust the stack.
  std::string deep = R"({"records":[{"doc":{"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}}]}";
  EXPECT_FALSE(DecodeRequest(deep).ok());
}

}  // namespace
}  // namespace vexil::kafkasink
