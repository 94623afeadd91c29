// Lake tables across two engine nodes on loopback: one node writes Parquet members with the DuckDB
// stand-in, reads their statistics and schema and commits two tables; the other syncs, fetches the
// manifests and members over the secure wire, and answers the same SQL with the same bytes.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "invite/invite.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "lake/tables/replicate.h"
#include "lake/tables/views.h"
#include "node/node.h"
#include "node/testutil_test.h"
#include "peersync/peersync.h"
#include "twonodes.h"
#include "ui/server.h"

namespace vexil {
namespace {

using node::testing::TempDir;
using Json = nlohmann::ordered_json;

const std::string kBin = QF_DUCKDB_BIN;
// Statistics are read for 401 members (two runs of the reader); the table B fetches over the wire
// holds the first few of them, which keeps the scenario short.
constexpr int kSalesMembers = 401;
constexpr int kSalesCommitted = 24;

std::string run(repo::Repo& r, const std::string& q, bool json) {
  auto out = lake::SqlRun(r, q, json);
  EXPECT_TRUE(out.ok()) << q << ": " << out.status().message();
  return out.ok() ? *out : "";
}

std::string exportRows(repo::Repo& r, const TempDir& d, const std::string& q, const std::string& name) {
  std::string bytes;
  auto st = lake::SqlRunParquetTo(r, q, [&](std::string_view c) {
    bytes.append(c);
    return base::OkStatus();
  });
  EXPECT_TRUE(st.ok()) << st.message();
  std::string p = d.Sub(name);
  EXPECT_TRUE(base::WriteFile(p, bytes).ok());
  auto rows = lake::runDuckTimed(kBin, {}, "SELECT * FROM read_parquet(" + lake::sqlQuote(p) + ")", true, {});
  EXPECT_TRUE(rows.ok()) << rows.status().message();
  return rows.ok() ? *rows : "";
}

TEST(LakeEndToEnd, TablesWrittenOnOneNodeQueryAlikeOnTheOther) {
  qftest::TwoNodes t;
  ASSERT_TRUE(t.StartA("lake-library").ok());
  repo::Repo& ra = t.ra();
  auto& d = t.dir;

  // A writes the members: sales rows spread over many small files, orders in two.
  std::vector<std::string> stmts;
  for (int i = 0; i < kSalesMembers; i++) {
    stmts.push_back(fmt::format(
        "COPY (SELECT {0} * 10 + range AS sale_id, ({0} * 10 + range) % 7 AS order_id, "
        "CAST((({0} * 10 + range) % 13) AS DECIMAL(10,2)) + 0.25 AS amount FROM range(10)) TO {1};",
        i, lake::sqlQuote(d.Sub(fmt::format("s{}.parquet", i)))));
  }
  for (int i = 0; i < 2; i++) {
    stmts.push_back(fmt::format(
        "COPY (SELECT range + {0} AS order_id, 'customer ' || (range + {0}) AS customer, "
        "CAST(range + {0} AS DECIMAL(38,0)) * CAST('100000000000000000000' AS DECIMAL(38,0)) AS big FROM range(4)) TO {1};",
        i * 4, lake::sqlQuote(d.Sub(fmt::format("o{}.parquet", i)))));
  }
  auto wrote = lake::runDuckTimed(kBin, stmts, "SELECT 1", false, {});
  ASSERT_TRUE(wrote.ok()) << wrote.status().message();
  std::vector<std::string> sales, orders;
  for (int i = 0; i < kSalesMembers; i++) {
    auto h = ra.AddFile(d.Sub(fmt::format("s{}.parquet", i)), {}, {});
    ASSERT_TRUE(h.ok()) << h.status().message();
    sales.push_back(*h);
  }
  for (int i = 0; i < 2; i++) {
    auto h = ra.AddFile(d.Sub(fmt::format("o{}.parquet", i)), {}, {});
    ASSERT_TRUE(h.ok()) << h.status().message();
    orders.push_back(*h);
  }

  // Statistics and schema come from the footers.
  auto [num, str] = lake::AllStatsForMembers(ra, sales);
  ASSERT_TRUE(num.has_value());
  ASSERT_EQ(num->size(), static_cast<size_t>(kSalesMembers));
  double lo = 1e18, hi = -1;
  for (const auto& [h, cols] : *num) {
    lo = std::min(lo, cols.at("sale_id")[0]);
    hi = std::max(hi, cols.at("sale_id")[1]);
  }
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, kSalesMembers * 10 - 1);
  EXPECT_EQ((*num)[sales[1]]["sale_id"], (std::vector<double>{10, 19}));
  // One DuckDB run per member: the schema is read for the members committed.
  auto schema = lake::SchemaForMembers(ra, std::vector<std::string>(sales.begin(), sales.begin() + kSalesCommitted));
  ASSERT_TRUE(schema.ok()) << schema.status().message();
  EXPECT_EQ(*schema, (std::vector<lake::SchemaCol>{
                         {"sale_id", "BIGINT"}, {"order_id", "BIGINT"}, {"amount", "DECIMAL(11,2)"}}));
  auto [onum, ostr] = lake::AllStatsForMembers(ra, orders);
  ASSERT_TRUE(ostr.has_value());
  EXPECT_EQ((*ostr)[orders[1]]["customer"], (std::vector<std::string>{"customer 4", "customer 7"}));
  auto oschema = lake::SchemaForMembers(ra, orders);
  ASSERT_TRUE(oschema.ok()) << oschema.status().message();

  repo::TableEntry se, oe;
  se.Stats.emplace();
  se.Name = "sales.q1.table";
  se.Members = std::vector<std::string>(sales.begin(), sales.begin() + kSalesCommitted);
  for (const auto& h : *se.Members) (*se.Stats)[h] = num->at(h);
  se.Schema = *schema;
  oe.Name = "orders.table";
  oe.Members = orders;
  oe.Stats = onum;
  oe.StrStats = ostr;
  oe.Schema = *oschema;
  auto committed = ra.CommitTables({se, oe});
  ASSERT_TRUE(committed.ok()) << committed.status().message();

  // B joins A's library and syncs its catalog: the manifests and members stay on A for now.
  auto joined = t.JoinB();
  ASSERT_TRUE(joined.ok()) << joined.message();
  ASSERT_TRUE(t.Secured());
  node::Node& B = t.B();
  repo::Repo& rb = t.rb();

  // The planner's hydration fetches the manifests from A over the secure wire.
  std::vector<std::string> lines;
  EXPECT_EQ(lake::hydrateManifests([&](const std::string& l) { lines.push_back(l); }, rb), 2);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "catalog: fetched manifest orders.table from alpha"), lines.end())
      << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(lake::hydrateManifests(nullptr, rb), 0);

  // Without members the tables are left out of the views and a query naming them fails.
  auto early = lake::SqlRun(rb, "SELECT count(*) FROM orders", true);
  EXPECT_FALSE(early.ok());
  auto got = B.Replicate("sales.q1");
  EXPECT_TRUE(got.Err.ok()) << got.Err.message();
  EXPECT_EQ(got.Fetched, kSalesCommitted);
  EXPECT_EQ(got.Missing, kSalesCommitted);
  auto gotOrders = B.Replicate("orders");
  EXPECT_EQ(gotOrders.Fetched, 2);
  EXPECT_EQ(B.Replicate("orders").Missing, 0);

  // The same SQL gives the same bytes on both nodes, through the JSON copy, streamed and as text.
  const std::string q =
      "SELECT o.customer, count(*) AS n, sum(s.amount) AS total, max(o.big) AS big, "
      "CAST(max(o.order_id) AS HUGEINT) * CAST('100000000000000000000' AS HUGEINT) AS huge "
      "FROM sales_q1 s JOIN orders o ON s.order_id = o.order_id "
      "GROUP BY o.customer ORDER BY total DESC, o.customer;";
  std::string copyA = run(ra, q, true), copyB = run(rb, q, true);
  EXPECT_EQ(copyA, copyB);
  auto rows = Json::parse(copyA);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_TRUE(rows[0]["total"].is_string());  // DECIMAL sums keep every digit
  for (const auto& r : rows)
    if (r["customer"] == "customer 3") {
      EXPECT_EQ(r["big"], "300000000000000000000");
      EXPECT_EQ(r["huge"], "300000000000000000000");
    }
  int64_t n = 0;
  for (const auto& r : rows) n += r["n"].get<int64_t>();
  EXPECT_EQ(n, kSalesCommitted * 10);
  EXPECT_EQ(run(ra, q, false), run(rb, q, false));
  EXPECT_EQ(Json::parse(run(rb, "SELECT max(big) AS b FROM orders", true))[0]["b"], "700000000000000000000");
  qftest::UseLakeEnv([](const std::string& n) -> std::optional<std::string> {
    if (n == "VEXIL_JSON_COPY") return "0";
    return std::nullopt;
  });
  std::string streamA = run(ra, q, true);
  EXPECT_EQ(streamA, run(rb, q, true));
  EXPECT_EQ(Json::parse(streamA).size(), 7u);
  EXPECT_EQ(exportRows(ra, d, q, "a.parquet"), exportRows(rb, d, q, "b.parquet"));
  EXPECT_EQ(Json::parse(exportRows(rb, d, q, "b2.parquet")).size(), 7u);

  EXPECT_TRUE(B.Stop(base::Context::Background()).ok());
  EXPECT_TRUE(t.A().Stop(base::Context::Background()).ok());
}


// A started node answers document updates and index changes through its console routes: the
// update operators and collection policies are in place from the node's start.
TEST(LakeEndToEnd, StartedNodeUpdatesDocumentsAndKeepsUniqueIndexes) {
  qftest::TwoNodes t;
  ASSERT_TRUE(t.StartA("docs-library").ok());
  ui::Handler h = t.A().APIServer().Handler();
  auto call = [&](const std::string& path, const std::string& body) {
    ui::Request req = ui::Request::Make("POST", path, body);
    ui::Recorder w;
    h(req, w);
    EXPECT_EQ(w.Code(), 200) << path << " " << body;
    return w.Body;
  };
  struct Step {
    std::string path, body, want;
  };
  const std::vector<Step> steps = {
      {"/api/doc/put", R"({"collection":"notes","documents":[{"_id":"a","n":1,"tags":["x"]},{"_id":"b","n":2}]})",
       R"({"ids":["a","b"]})"},
      {"/api/doc/update", R"({"collection":"notes","filter":{"_id":"a"},"update":{"$inc":{"n":5},"$push":{"tags":"y"}}})",
       R"({"matched":1,"modified":1,"upsertedId":null})"},
      {"/api/doc/update", R"({"collection":"notes","filter":{"_id":"c"},"update":{"$set":{"n":9}},"upsert":true})",
       R"({"matched":0,"modified":0,"upsertedId":"c"})"},
      {"/api/doc/find", R"({"collection":"notes","filter":{"_id":"a"}})",
       R"({"documents":[{"_id":"a","n":6,"tags":["x","y"]}]})"},
      {"/api/doc/find", R"({"collection":"notes","filter":{"_id":"c"}})", R"({"documents":[{"_id":"c","n":9}]})"},
      {"/api/doc/createIndexes", R"({"collection":"notes","indexes":[{"key":{"n":1},"name":"by_n","unique":true}]})",
       R"({"indexes":[{"key":{"n":1},"name":"by_n","unique":true}],"ok":1,"pendingRewrite":true})"},
      {"/api/doc/put", R"({"collection":"notes","document":{"_id":"d","n":2}})",
       R"j({"error":"unique constraint on \"n\": value 2 already exists (_id b)"})j"},
      {"/api/doc/count", R"({"collection":"notes","filter":{}})", R"({"count":3})"},
  };
  for (const auto& st : steps) {
    EXPECT_EQ(call(st.path, st.body), st.want) << st.path << " " << st.body;
    lake::ResetMemberCaches();
  }
  EXPECT_TRUE(t.A().Stop(base::Context::Background()).ok());
}

}  // namespace
}  // namespace vexil
