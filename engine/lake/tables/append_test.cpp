/*
 * Checks the prepared entries against a real library and a real DuckDB. A test makes a small
 * Parquet batch, prepares it and looks at the entry, then commits it where the next step needs a
 * current manifest, since preparing alone changes no table. Refusals are compared by their full
 * message where the text is fixed, so a change of wording in the code shows up here.
 */
#include "lake/tables/append.h"

#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>

#include "base/files.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/libfixture_test.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"

namespace vexil::lake {
namespace {

using base::Json;
using testing::kDuck;

class Append : public testing::LakeLib {
 protected:
  // A Parquet file made by DuckDB from a SELECT.
  std::string Batch(const std::string& select) {
    // The counter gives each batch a file of its own, so a later one does not overwrite an earlier
    // one in the same test.
    const std::string p = dir_ + "/b" + std::to_string(n_++) + ".parquet";
    auto out = runDuckTimed(kDuck, {}, "COPY (" + select + ") TO " + sqlQuote(p) + " (FORMAT parquet)", false,
                            std::chrono::nanoseconds(0));
    EXPECT_TRUE(out.ok()) << out.status().message();
    return p;
  }
  int n_ = 0;
};

// Goes from a table that does not exist, through a second append, to the batches that must be
// refused.
TEST_F(Append, NewTableThenSchemaRules) {
  // The casts matter: DuckDB types a bare 1 as INTEGER, and the schema checks compare type names.
  auto p = PrepareAppend(*r_, "sales", Batch("SELECT 1::BIGINT AS id, 2::BIGINT AS price, 'a' AS note UNION ALL "
                                              "SELECT 2, 3, 'b'"));
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ(p->rows, 2);
  const auto& e = p->entry;
  EXPECT_EQ(e.Name, "sales.table");
  ASSERT_TRUE(e.Members);
  EXPECT_EQ(e.Members->size(), 1u);
  EXPECT_TRUE(e.Guard);
  // There is no manifest yet, so the entry builds on nothing.
  EXPECT_EQ(e.Base, "");
  EXPECT_EQ(e.Schema, (std::vector<SchemaCol>{{"id", "BIGINT"}, {"price", "BIGINT"}, {"note", "VARCHAR"}}));
  ASSERT_TRUE(e.Stats);
  // The two prices are 2 and 3, which are also the minimum and maximum.
  EXPECT_EQ(e.Stats->at((*e.Members)[0]).at("price"), (std::vector<double>{2, 3}));
  auto c = r_->CommitTables({e});
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(TableSchema(*r_, "sales"), e.Schema);

  // Another column order is accepted and the table's schema kept.
  auto q = PrepareAppend(*r_, "sales", Batch("SELECT 'c' AS note, 4::BIGINT AS price, 3::BIGINT AS id"));
  ASSERT_TRUE(q.ok()) << q.status().message();
  EXPECT_EQ(q->entry.Schema, e.Schema);
  // The base must be the manifest committed just above. That is how a commit recognizes an entry
  // prepared on an older state.
  EXPECT_EQ(q->entry.Base, (*c)[0].Hash);
  EXPECT_EQ(q->entry.Members->size(), 2u);
  EXPECT_EQ(q->entry.Stats->size(), 2u);

  // Each batch breaks one rule and keeps the others, so each reaches its own check: 4 columns
  // against 3, then 3 columns with a DOUBLE price, then 3 columns with one renamed. Nothing is
  // committed in between, so all three meet the same table.
  struct Case {
    std::string select, want;
  } cases[] = {
      {"SELECT 1::BIGINT AS id, 2::BIGINT AS price, 'a' AS note, 1 AS extra",
       "batch has 4 column(s), table has 3 — schema drift; the record does not match the table it is landing in"},
      {"SELECT 1::BIGINT AS id, 2.5::DOUBLE AS price, 'a' AS note",
       "batch column \"price\" is DOUBLE but the table has BIGINT"},
      {"SELECT 1::BIGINT AS id, 2::BIGINT AS cost, 'a' AS note", "batch has column \"cost\" which the table does not"},
  };
  for (const auto& cs : cases) {
    auto bad = PrepareAppend(*r_, "sales", Batch(cs.select));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.status().message(), cs.want);
  }
  auto unreadable = PrepareAppend(*r_, "sales", dir_ + "/missing.parquet");
  ASSERT_FALSE(unreadable.ok());
  // Only the start is compared, as the rest is DuckDB's own text.
  EXPECT_EQ(unreadable.status().message().rfind("batch is not readable as parquet: ", 0), 0u)
      << unreadable.status().message();
  EXPECT_TRUE(TableSchema(*r_, "nothing").empty());
}

TEST_F(Append, CarriesEveryManifestKeyAndRefusesPlainFilesForEncryptedTables) {
  auto p = PrepareAppend(*r_, "t", Batch("SELECT 1::BIGINT AS id"));
  ASSERT_TRUE(p.ok());
  // The first entry is given extra keys by hand before its commit, to have a manifest with
  // something to lose. PrepareAppend does not set them for a new table.
  repo::TableEntry first = p->entry;
  first.Indexes = {"id"};
  first.TextIndex = {"id"};
  first.IxText = {"id"};
  // Extra values are JSON text, so a string keeps its own quotes inside the C++ one.
  first.Extra = {{"owner", "\"ops\""}, {"materialized", "[\"x\"]"}};
  auto c = r_->CommitTables({first});
  ASSERT_TRUE(c.ok()) << c.status().message();
  // The second append is told nothing about those keys; they can only come from the manifest.
  auto q = PrepareAppend(*r_, "t", Batch("SELECT 2::BIGINT AS id"));
  ASSERT_TRUE(q.ok()) << q.status().message();
  EXPECT_EQ(q->entry.Indexes, std::vector<std::string>{"id"});
  EXPECT_EQ(q->entry.TextIndex, std::vector<std::string>{"id"});
  EXPECT_EQ(q->entry.IxText, std::vector<std::string>{"id"});
  EXPECT_EQ(q->entry.Extra.at("owner"), "\"ops\"");
  EXPECT_EQ(q->entry.Extra.at("materialized"), "[\"x\"]");
  ASSERT_TRUE(r_->CommitTables({q->entry}).ok());
  auto raw = currentTable(*r_, "t.table");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Members.size(), 2u);

  repo::TableEntry enc;
  enc.Name = "secret.table";
  // Borrows the member of table t. The refusal rests on the marker alone, so the content does not
  // matter.
  enc.Members = std::vector<std::string>{(*first.Members)[0]};
  enc.Encrypted = Json(true);
  ASSERT_TRUE(r_->CommitTables({enc}).ok());
  auto refused = PrepareAppend(*r_, "secret", Batch("SELECT 1::BIGINT AS id"));
  ASSERT_FALSE(refused.ok());
  // The message has the name as the caller gave it, not "secret.table".
  EXPECT_EQ(refused.status().message(), "secret is encrypted: a plain Parquet batch cannot be appended to it");
}

TEST_F(Append, UnreadableHeadIsNeverAppendedOver) {
  auto p = PrepareAppend(*r_, "t", Batch("SELECT 1::BIGINT AS id"));
  ASSERT_TRUE(p.ok());
  auto c = r_->CommitTables({p->entry});
  ASSERT_TRUE(c.ok());
  const std::string head = (*c)[0].Hash;
  // The ref still names the manifest while its blob is gone, so the table exists but cannot be
  // read. It must not be taken for a new one.
  ASSERT_EQ(::unlink(r_->BlobPath(head).c_str()), 0);
  int asked = 0;
  // Plays the part of peers that have nothing to offer. It also checks that the right hash is
  // asked for, and the count below that it is asked for once.
  SetFetchManifestFn([&](repo::Repo&, const std::string& h) {
    asked++;
    EXPECT_EQ(h, head);
    return false;
  });
  auto q = PrepareAppend(*r_, "t", Batch("SELECT 2::BIGINT AS id"));
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.status().message(), "t's current manifest " + head.substr(0, 10) +
                                      " is not held here and no peer offered it; refusing to append over it");
  EXPECT_EQ(asked, 1);
}

// Documents must meet the same id, time and counter rules as in an ordinary put.
TEST_F(Append, PrepareDocsRunsThePutChecks) {
  auto p = PrepareDocs(*r_, "orders", {Json{{"_id", 42}, {"a", 1}}, Json{{"b", 2}}}, 1234);
  ASSERT_TRUE(p.ok()) << p.status().message();
  ASSERT_EQ(p->ids.size(), 2u);
  // A numeric _id comes back as text, and the document without one gets 24 hex digits.
  EXPECT_EQ(p->ids[0], "42");
  EXPECT_TRUE(std::regex_match(p->ids[1], std::regex("[0-9a-f]{24}")));
  EXPECT_TRUE(p->entry.Guard);
  EXPECT_EQ(p->entry.Name, "orders.collection");
  ASSERT_TRUE(r_->CommitTables({p->entry}).ok());
  ResetMemberCaches();
  auto rows = duckJSON(kDuck, {}, "SELECT _id, _ts FROM read_parquet(" +
                                      sqlQuote(r_->BlobPath((*p->entry.Members)[0])) + ") ORDER BY _id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  // One ts holds for the whole batch, so both rows carry the 1234 passed in.
  for (const auto& row : *rows) EXPECT_EQ(row["_ts"].get<int64_t>(), 1234);

  // A counters collection: the put's counter rule holds here too.
  repo::TableEntry decl;
  decl.Name = "tally.collection";
  // No members are needed: the counters key in the manifest is enough to bring the rule into
  // force.
  decl.Members = std::vector<std::string>{};
  decl.Extra = {{"counters", "[\"n\"]"}};
  ASSERT_TRUE(r_->CommitTables({decl}).ok());
  ResetMemberCaches();
  auto bad = PrepareDocs(*r_, "tally", {Json{{"n", "x"}}}, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "counter field \"n\" needs a finite numeric value");
  // A document has to be a JSON object, so an array is refused.
  EXPECT_FALSE(PrepareDocs(*r_, "tally", {Json::array()}, 0).ok());
}

TEST_F(Append, DuckRunAndMarkers) {
  EXPECT_TRUE(lake::DuckRun("CREATE TABLE t AS SELECT 1 AS x").ok());
  EXPECT_FALSE(lake::DuckRun("SELEC 1").ok());
  // From here on no variable is set and DuckDB is not found. The two runs above need it, so they
  // come first.
  SetEnvLookup([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  auto none = lake::DuckRun("SELECT 1");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.message(), "DuckDB not found — install the duckdb CLI or set VEXIL_DUCKDB");
  // The file does not exist either, but the binary is looked for first, so the message is about
  // DuckDB.
  auto noAppend = PrepareAppend(*r_, "t", dir_ + "/x.parquet");
  ASSERT_FALSE(noAppend.ok());
  EXPECT_EQ(noAppend.status().message(), "append needs DuckDB (install the duckdb CLI or set VEXIL_DUCKDB)");
  repo::TableEntry decl;
  decl.Name = "m.collection";
  decl.Members = std::vector<std::string>{};
  // Markers are JSON text as well. One that is false counts as not declared, just like an absent
  // one, while the string in shardKey counts as declared and is refused.
  decl.Extra = {{"shardKey", "\"a\""}, {"off", "false"}};
  ASSERT_TRUE(r_->CommitTables({decl}).ok());
  ResetMemberCaches();
  EXPECT_TRUE(checkMarkers(*r_, "m", {"off", "absent"}).ok());
  auto refused = checkMarkers(*r_, "m", {"off", "shardKey"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "collection \"m\" declares \"shardKey\", which this engine does not support yet");
}

}  // namespace
}  // namespace vexil::lake
