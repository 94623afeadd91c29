// The SQL, table and document routes over a real library: Parquet members written by the DuckDB
// stand-in, collections written through the lake's put.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/fakeembed_test.h"
#include "lake/libfixture_test.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/tables/views.h"
#include "merkle/merkle.h"
#include "repo/repo.h"
#include "ui/data.h"
#include "ui/routes_test.h"
#include "ui/server.h"

namespace vexil::ui {
namespace {

using base::Json;
using lake::testing::kDuck;

// ---- Pieces -------------------------------------------------------------------------------------

TEST(DataPieces, ReservedCollections) {
  // The four fixed names match exactly, while the cursor name also covers what lies below it after
  // a dot. That is why "pipelines.cursors.lane1" is reserved and "pipelines.cursorsX" in the next
  // list is not.
  for (const char* c : {"_vexil_filters", "_vexil_notebooks", "_kafka_offsets", "_vexil_stores", "pipelines.cursors",
                        "pipelines.cursors.lane1"}) {
    EXPECT_TRUE(isReserved(c)) << c;
  }
  for (const char* c : {"", "pipelines", "pipelines.cursorsX", "pipelines_cursors", "_vexil_filters2", "orders"}) {
    EXPECT_FALSE(isReserved(c)) << c;
  }
}

TEST(DataPieces, ScatterShape) {
  struct Case {
    std::string in, want;
  };
  // A LIMIT counts as the query's own only at its outer level. One inside a subquery, inside a
  // string or as the start of a column name such as limit_x still gets the cap appended. The cut
  // of trailing semicolons and blanks applies to both kinds: "LIMIT 10 OFFSET 20;" loses its
  // semicolon and gains nothing.
  std::vector<Case> cases = {
      {"SELECT 1", "SELECT 1 LIMIT 500"},
      {"  SELECT 1 ;; \n", "SELECT 1 LIMIT 500"},
      {"select * from t limit 10", "select * from t limit 10"},
      {"select * from t LIMIT 10 OFFSET 20;", "select * from t LIMIT 10 OFFSET 20"},
      {"select * from t\nlimit\n10\n", "select * from t\nlimit\n10"},
      {"select limit_x from t", "select limit_x from t LIMIT 500"},
      {"select * from t limit 10 offset", "select * from t limit 10 offset"},
      {"select * from (select 1 limit 5) s", "select * from (select 1 limit 5) s LIMIT 500"},
      // A LIMIT that is no plain number is the query's own all the same; an OFFSET alone takes the cap.
      {"select * from t order by c limit 2+3", "select * from t order by c limit 2+3"},
      {"select * from t limit (select 4)", "select * from t limit (select 4)"},
      {"select * from t limit 50%", "select * from t limit 50%"},
      {"select * from t order by c offset 3", "select * from t order by c offset 3 LIMIT 500"},
      {"select 'limit 5' from t", "select 'limit 5' from t LIMIT 500"},
  };
  for (const auto& c : cases) EXPECT_EQ(scatterShape(c.in), c.want) << c.in;
}

TEST(DataPieces, MissingTableAndFirstLines) {
  // The name is returned without its quotes, and a dotted name stays whole. The unquoted a-b below
  // is not taken as a name, so it gives no table at all rather than a part of one.
  EXPECT_EQ(missingTableIn("Catalog Error: Table with name orders does not exist!").value_or("-"), "orders");
  EXPECT_EQ(missingTableIn("Table with name \"sales.q1\" does not exist").value_or("-"), "sales.q1");
  EXPECT_FALSE(missingTableIn("Table with name a-b does not exist").has_value());
  EXPECT_FALSE(missingTableIn("Binder Error: column x").has_value());

  struct Case {
    std::string in, want;
  };
  // Empty lines count towards the three and keep their joining blank. "a\n\nc\nd" splits into "a",
  // "", "c", which join as "a  c" with two blanks, and d is dropped. A final newline leaves an
  // empty last line, hence the blank at the end of "a b ".
  std::vector<Case> cases = {
      {"one", "one"},
      {"a\nb", "a b"},
      {"a\nb\nc", "a b c"},
      {"a\nb\nc\nd\ne", "a b c"},
      {"a\n\nc\nd", "a  c"},
      {"a\nb\n", "a b "},
  };
  for (const auto& c : cases) EXPECT_EQ(firstLines(c.in), c.want) << c.in;

  // DuckDB's own words stand first; the run's exit line only when DuckDB said nothing.
  std::vector<Case> errors = {
      {"duckdb: exit status 1\nCatalog Error: no such table", "Catalog Error: no such table"},
      {"listing s3://b/r: duckdb: exit status 1\nHTTP Error: 403", "listing s3://b/r: HTTP Error: 403"},
      {"duckdb: signal: killed\nout of memory", "out of memory"},
      {"duckdb: exit status 3\n  \n", "duckdb: exit status 3\n  \n"},
      {"duckdb: exit status 3", "duckdb: exit status 3"},
      {"duckdb: timed out after 5m0s (set VEXIL_QUERY_TIMEOUT, in seconds, or 0 for no limit)",
       "duckdb: timed out after 5m0s (set VEXIL_QUERY_TIMEOUT, in seconds, or 0 for no limit)"},
      {"duckdb: fork/exec /x: No such file\nmore", "duckdb: fork/exec /x: No such file\nmore"},
  };
  for (const auto& c : errors) EXPECT_EQ(errorText(base::Error(c.in)), c.want) << c.in;
}

// ---- A library with tables and collections --------------------------------------------------------

class DataRoutes : public ::testing::Test {
 protected:
  // Each test gets a new library in its own temporary directory. The member caches and the catalog
  // state belong to the process, not to the repository, so they are cleared here as well;
  // otherwise entries from an earlier test could answer for this library.
  void SetUp() override {
    dir_ = *base::MakeTempDir("ui-data");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "data-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    lake::ResetMemberCaches();
    lake::ResetCatalogState();
    const std::string tmp = dir_;
    // The lookup takes over for the process environment: a variable not named here reads as unset,
    // whatever the machine running the tests has set. The directory is captured as a copy, so the
    // function does not depend on the fixture object.
    lake::SetEnvLookup([tmp](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return kDuck;
      if (n == "VEXIL_DUCKDB_RSS_MAX") return "0";
      if (n == "TMPDIR") return tmp;
      return std::nullopt;
    });
    s_.Repo = r_.get();
    // This opens the raw road for puts, where the documents are stored without being decoded
    // first. PutsRawAndDecoded turns it off later to compare the two.
    s_.PutRaw = true;
  }
  // The repository is closed before its directory is removed, and the process-wide hooks are taken
  // out so that they do not reach the next test. SetUp can stop at its assertion before r_ is set,
  // hence the check.
  void TearDown() override {
    lake::SetEnvLookup(nullptr);
    lake::SetFetchManifestFn(nullptr);
    if (r_) (void)r_->Close();
    lake::ResetMemberCaches();
    lake::ResetCatalogState();
    (void)base::RemoveAll(dir_);
  }

  Recorder Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return Serve(s_.Handler(), method, target, body);
  }
  Json Body(const Recorder& w) {
    return BodyJson(w);
  }

  // A Parquet member holding the query's rows; its blob hash.
  std::string Member(const std::string& select) {
    // The counter gives every member its own file name, so a second call in the same test does not
    // write over the first file.
    std::string p = dir_ + "/m" + std::to_string(n_++) + ".parquet";
    auto w = lake::runDuckTimed(kDuck, {}, "COPY (" + select + ") TO " + lake::sqlQuote(p) + " (FORMAT parquet)",
                                false, std::chrono::nanoseconds::zero());
    EXPECT_TRUE(w.ok()) << w.status().message();
    auto h = r_->AddFile(p, {}, {});
    EXPECT_TRUE(h.ok()) << h.status().message();
    // A failure is reported by the EXPECT above, and the caller then gets an empty hash, because
    // ASSERT cannot be used in a function that returns a value.
    return h.ok() ? *h : "";
  }
  // Commits one version of the named table with the full member list given, so a caller adding a
  // member must pass the old ones too. Members need not be held here: tests pass made-up hashes to
  // get a table that is only partly held.
  void Commit(const std::string& name, const std::vector<std::string>& members,
              std::map<std::string, std::string> extra = {}, std::vector<repo::SchemaCol> schema = {}) {
    repo::TableEntry e;
    e.Name = name;
    e.Members = members;
    e.Extra = std::move(extra);
    // The schema is set only when one is given. A table committed without it is listed with a null
    // schema, which TablesOverview checks.
    if (!schema.empty()) e.Schema = schema;
    auto res = r_->CommitTables({e});
    ASSERT_TRUE(res.ok()) << res.status().message();
    // Member lists are cached, so without this reset a request made right after the commit could
    // still see the earlier version.
    lake::ResetMemberCaches();
  }
  // Each call writes one new member holding all its documents. Tests that need a collection of two
  // members therefore call it twice instead of passing two documents at once.
  void Put(const std::string& coll, const std::vector<Json>& docs) {
    auto p = lake::DocPutTS(*r_, coll, docs);
    ASSERT_TRUE(p.ok()) << p.status().message();
    lake::ResetMemberCaches();
  }
  // Removes the newest member of a collection from this node's blob store.
  void DropNewestMember(const std::string& coll) {
    auto cm = lake::collectionMembers(*r_, coll, false, true);
    ASSERT_TRUE(cm.ok() && *cm);
    // Only the blob file goes. The collection still lists the member, which makes this node a
    // holder of part of it, as after an offload. The last entry of the list is the newest member.
    ASSERT_EQ(::unlink(r_->BlobPath((*cm)->Members.back()).c_str()), 0);
    lake::ResetMemberCaches();
  }

  std::string dir_;
  int n_ = 0;
  // The server keeps a plain pointer to this repository. It is declared before the server, so it
  // is destroyed after it.
  std::unique_ptr<repo::Repo> r_;
  Server s_;
};

struct RouteCase {
  std::string method, target, body;
  int status;
  std::string want;  // the exact answer
};

// Compares status and body exactly, so the expected texts must have the answer's own key order. Do
// is protected in the fixture and this is a free function, so each test passes a lambda that may
// call it.
void RunTable(DataRoutes* t, const std::vector<RouteCase>& cases,
              const std::function<Recorder(const std::string&, const std::string&, const std::string&)>& run) {
  for (const auto& c : cases) {
    Recorder w = run(c.method, c.target, c.body);
    EXPECT_EQ(w.Code(), c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(w.Body, c.want) << c.method << " " << c.target << " " << c.body;
  }
  (void)t;
}

// A Parquet export of a table whose members are only partly held here names the members it lacks.
TEST_F(DataRoutes, ParquetExportOfAPartlyHeldTableNamesTheMissingMembers) {
  const std::string held = Member("SELECT 1 AS id");
  const std::string gone = Member("SELECT 2 AS id");
  Commit("orders.table", {held, gone});
  // With one of the two blobs removed, a Parquet export would lack rows. The route must refuse it
  // and name the missing member by the first ten characters of its hash. The refusal comes with
  // status 200 and an error key.
  ASSERT_EQ(::unlink(r_->BlobPath(gone).c_str()), 0);
  lake::ResetMemberCaches();
  Recorder w = Do("POST", "/api/sql", R"({"query":"SELECT * FROM orders","format":"parquet"})");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(Body(w), Json({{"error", "orders is held partly here: 1 of 2 members are missing (" + gone.substr(0, 10) +
                                         "…); fetch them to export it"}}))
      << w.Body;
}

TEST_F(DataRoutes, SQLRoutesTable) {
  Commit("orders.table", {Member("SELECT range AS id, range % 2 = 0 AS even, 'o' || range AS zname FROM range(3)")});
  const std::string several = R"({"error":"several statements: one query per request"})";
  // Requests without usable fields get status 400, while a query that is refused or fails gets 200
  // with an error key. Columns come out by name, not in the order selected: "SELECT zname, id"
  // gives id first. With no rows there is nothing to take names from, so columns is empty too.
  std::vector<RouteCase> cases = {
      {"POST", "/api/sql", "", 400, R"({"error":"query required"})"},
      {"POST", "/api/sql", R"({"query":""})", 400, R"({"error":"query required"})"},
      {"POST", "/api/sql", R"({"query":7})", 400, R"({"error":"query required"})"},
      {"POST", "/api/sql", "[1]", 400,
       R"j({"error":"invalid JSON body (or larger than the 1048576-byte limit)"})j"},
      {"POST", "/api/sql", R"({"query":"SELECT zname, id FROM orders ORDER BY id;"})", 200,
       R"({"columns":["id","zname"],"rows":[{"id":0,"zname":"o0"},{"id":1,"zname":"o1"},{"id":2,"zname":"o2"}]})"},
      {"POST", "/api/sql", R"({"query":"SELECT id FROM orders WHERE id > 5"})", 200, R"({"columns":[],"rows":[]})"},
      // One statement only, in every form the text could take.
      {"POST", "/api/sql", R"({"query":"SELECT 1; SELECT 2"})", 200, several},
      {"POST", "/api/sql", R"({"query":"SELECT 1) t; COPY (SELECT 1) TO 'x.csv'; SELECT * FROM (SELECT 1"})", 200,
       several},
      {"POST", "/api/sql", R"({"query":"SELECT 1) UNION (SELECT 2"})", 200,
       R"({"error":"the query leaves a parenthesis, quote or comment open"})"},
      {"POST", "/api/sql", R"({"query":".tables"})", 200,
       R"({"error":"a command is not a query: one query per request"})"},
      {"POST", "/api/sql", R"({"query":"COPY orders TO 'out.csv'"})", 200,
       R"({"error":"only queries run here: a statement that writes or changes settings is refused"})"},
      {"POST", "/api/sql", R"({"query":"ATTACH 'x.db'"})", 200,
       R"({"error":"only queries run here: a statement that writes or changes settings is refused"})"},
      {"POST", "/api/sql", R"({"query":"INSTALL httpfs","format":"parquet"})", 200,
       R"({"error":"only queries run here: a statement that writes or changes settings is refused"})"},
      {"POST", "/api/sql", R"({"query":"SELECT 1; COPY orders TO 'x'","format":"parquet"})", 200, several},
      // Other methods are not these routes.
      {"GET", "/api/sql", "", 404, R"({"error":"no such endpoint"})"},
      {"POST", "/api/tables", "", 404, R"({"error":"no such endpoint"})"},
      {"GET", "/api/table/a/b/holders", "", 404, R"({"error":"no such endpoint"})"},
      // The migration endpoints and the seams.
      {"POST", "/api/migrate/start", "", 200,
       R"({"error":"BSON import runs on the JS surface, which this node lacks: importing a MongoDB dump is not available here"})"},
      {"GET", "/api/migrate/list", "", 200, R"({"jobs":[]})"},
      {"GET", "/api/migrate/status?id=1", "", 200, R"({"error":"no such job"})"},
      {"GET", "/api/memory", "", 200, R"({"events":[]})"},
      {"POST", "/api/table/offload", R"({"table":"  "})", 400, R"({"error":"table required"})"},
      {"POST", "/api/table/offload", "not json", 400, R"({"error":"table required"})"},
      // Nothing to evict: one member, within the 30 kept by default; the sweep finds nothing.
      {"POST", "/api/table/offload", R"({"table":"orders","gc":true})", 200,
       R"({"bytesFreed":0,"evicted":0,"gcBytes":0,"gcReclaimed":0,"kept":1,"members":1,"unverified":0})"},
      {"POST", "/api/table/offload", R"({"table":"nope"})", 200, R"({"error":"no table named \"nope\" here"})"},
      {"GET", "/api/table/orders/holders", "", 200, R"({"dht":false,"holders":[]})"},
      {"POST", "/api/table/holders/add", R"({"host":"h"})", 400, R"({"error":"host and port required"})"},
      {"POST", "/api/table/holders/add", R"({"host":" ","port":7})", 400, R"({"error":"host and port required"})"},
      {"POST", "/api/table/holders/add", R"({"host":"h","port":"7"})", 400, R"({"error":"host and port required"})"},
      {"POST", "/api/table/holders/add", R"({"host":"h","port":0.5})", 200,
       R"({"error":"this node has no DHT, so it cannot verify a holder"})"},
  };
  RunTable(this, cases, [&](auto& m, auto& t, auto& b) { return Do(m, t, b); });

  // A query DuckDB refuses answers DuckDB's own words first, on one line, with no wrapper before them.
  {
    Json bad = Body(Do("POST", "/api/sql", R"({"query":"SELECT nope FROM orders"})"));
    const std::string err = base::JsonText(bad, "error");
    // rfind with position 0 is a test for a prefix: the engine's message must open the text. The
    // checks below then make sure that the joined lines hold no newline and end in no stray blank.
    EXPECT_EQ(err.rfind("Binder Error: Referenced column \"nope\" not found", 0), 0u) << bad.dump();
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    ASSERT_FALSE(err.empty());
    EXPECT_NE(err.back(), ' ') << err;
  }

  // With an AddPeer hook: the port truncated, the hook's answer or error passed on.
  std::vector<std::pair<std::string, int>> asked;
  s_.AddPeer = [&](const std::string& host, int port) -> base::Result<std::string> {
    asked.emplace_back(host, port);
    if (host == "bad") return base::Error("no such holder");
    return "node-" + host;
  };
  std::vector<RouteCase> add = {
      {"POST", "/api/table/holders/add", R"({"host":" h1 ","port":7001.9})", 200, R"({"name":"node-h1","ok":true})"},
      {"POST", "/api/table/holders/add", R"({"host":"bad","port":1})", 200, R"({"error":"no such holder"})"},
  };
  RunTable(this, add, [&](auto& m, auto& t, auto& b) { return Do(m, t, b); });
  // The list shows what reached the hook: " h1 " was trimmed to h1 and 7001.9 was cut to 7001, not
  // rounded to 7002. The refused host was still passed on, so that error comes from the hook and
  // not from the route.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{{"h1", 7001}, {"bad", 1}}));
}

TEST_F(DataRoutes, SQLAnswersAtMost500RowsAndLogsEveryQuery) {
  Recorder w = Do("POST", "/api/sql", R"j({"query":"SELECT range AS n FROM range(900)"})j");
  ASSERT_EQ(w.Code(), 200);
  Json j = Body(w);
  ASSERT_EQ(j["rows"].size(), 500u) << w.Body.substr(0, 200);
  // The values start at 0, so the last of the 500 rows holds 499: the answer is the first part of
  // the result in order.
  EXPECT_EQ(j["rows"][499]["n"], 499);
  // A capped answer says that more rows match; one at the cap does not.
  EXPECT_EQ(j["more"], true);
  {
    // Exactly 500 rows match here, so the answer is full but complete. The length of the answer
    // alone therefore cannot decide the more key; the route must know whether another row exists.
    Json at = Body(Do("POST", "/api/sql", R"j({"query":"SELECT range AS n FROM range(500)"})j"));
    EXPECT_EQ(at["rows"].size(), 500u);
    EXPECT_FALSE(at.contains("more")) << at.dump().substr(0, 100);
    std::vector<Json> docs;
    // The collection form has a cap of its own, 200 documents. One more than that is stored, the
    // smallest number that must set more.
    for (int i = 0; i < 201; ++i) docs.push_back(Json{{"_id", std::to_string(i)}});
    Put("many", docs);
    Json found = Body(Do("POST", "/api/sql", R"({"collection":"many"})"));
    EXPECT_EQ(found["rows"].size(), 200u);
    EXPECT_EQ(found["more"], true);
    found = Body(Do("POST", "/api/sql", R"({"collection":"many","filter":{"_id":"7"}})"));
    EXPECT_EQ(found["rows"].size(), 1u);
    EXPECT_FALSE(found.contains("more"));
  }

  // A failing query: the first three lines of the engine's text, logged the same.
  w = Do("POST", "/api/sql", R"j({"query":"SELECT nope FROM range(2)"})j");
  j = Body(w);
  ASSERT_TRUE(j.contains("error")) << w.Body;
  const std::string err = j["error"];
  EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  EXPECT_NE(err.find("nope"), std::string::npos) << err;

  auto qs = r_->Queries(10);
  ASSERT_TRUE(qs.ok());
  // Three SQL texts were run so far: 900 rows, 500 rows and the failing one. The three collection
  // finds between them left no record. The list is newest first, so index 0 is the failure and
  // index 2 the first query.
  ASSERT_EQ(qs->size(), 3u);
  const repo::QueryRecord& bad = (*qs)[0];
  EXPECT_EQ(bad.SQL, "SELECT nope FROM range(2)");
  EXPECT_EQ(bad.Err, err);
  EXPECT_EQ(bad.Rows, 0);
  EXPECT_EQ(bad.Origin, "ui");
  EXPECT_FALSE(bad.Scattered);
  const repo::QueryRecord& good = (*qs)[2];
  // The log holds the number of rows answered, 500, not the 900 that the query would give without
  // the cap.
  EXPECT_EQ(good.Rows, 500);
  EXPECT_EQ(good.Err, "");
  EXPECT_EQ(good.Origin, "ui");
  EXPECT_GT(good.Started, 0);
  EXPECT_GE(good.Secs, 0.0);

  // The Parquet form is neither limited nor logged.
  w = Do("POST", "/api/sql", R"j({"query":"SELECT range AS n FROM range(900)","format":"parquet"})j");
  ASSERT_EQ(w.Code(), 200) << w.Body;
  // A Parquet file begins and ends with the four bytes PAR1. The length check comes first because
  // the last four bytes are cut out by position, which would throw on a body shorter than four
  // bytes.
  ASSERT_GE(w.Body.size(), 8u);
  EXPECT_EQ(w.Body.substr(0, 4), "PAR1");
  EXPECT_EQ(w.Body.substr(w.Body.size() - 4), "PAR1");
  EXPECT_EQ(w.GetHeader("Content-Type"), "application/vnd.apache.parquet");
  EXPECT_EQ(w.GetHeader("Content-Length"), std::to_string(w.Body.size()));
  EXPECT_FALSE(w.GetHeader("X-Query-Ms").empty());
  const std::string ms = w.GetHeader("X-Query-Ms");
  EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << ms;
  auto back = lake::runDuckTimed(kDuck, {}, "SELECT 1", false, std::chrono::nanoseconds::zero());
  ASSERT_TRUE(back.ok());
  // The count is still three after the Parquet request, which shows that this form adds no record
  // to the query log.
  EXPECT_EQ(r_->Queries(10)->size(), 3u);

  // A failing Parquet query is answered as JSON.
  w = Do("POST", "/api/sql", R"({"query":"SELECT nope","format":"parquet"})");
  EXPECT_EQ(w.Code(), 200);
  // The content type follows the outcome, not the format asked for, so a client must look at it
  // before it treats the body as a Parquet file.
  EXPECT_EQ(w.GetHeader("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(Body(w).contains("error"));
  // No result file is left behind.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
    // Only Parquet files with "sql" in their name count as leftovers. The members written by the
    // fixture are named m0.parquet, m1.parquet and so on, and would not match.
    EXPECT_EQ(e.path().extension() == ".parquet" && e.path().filename().string().find("sql") != std::string::npos,
              false)
        << e.path();
  }
}

TEST_F(DataRoutes, NoErrorShowsADataKey) {
  // The cast to a number must fail, and the engine's error then quotes the text it could not
  // convert. That puts the registered key into the message, so its place must be taken by "[key]"
  // in the answer.
  const std::string key = "5ec7e7da7a6e9000112233445566778899aabbccddeeff00";
  lake::registerDuckSecret(key);
  // Both answer forms build their error on their own path, so the key is tried through each of
  // them.
  for (const std::string& form : {std::string(""), std::string(R"(,"format":"parquet")")}) {
    Recorder w = Do("POST", "/api/sql", "{\"query\":\"SELECT CAST('" + key + "' AS INTEGER)\"" + form + "}");
    Json j = Body(w);
    ASSERT_TRUE(j.contains("error")) << w.Body;
    EXPECT_EQ(w.Body.find(key), std::string::npos) << w.Body;
    EXPECT_NE(w.Body.find("[key]"), std::string::npos) << w.Body;
  }
  auto qs = r_->Queries(1);
  ASSERT_TRUE(qs.ok() && !qs->empty());
  // The log is a second place where the error text is kept, so hiding the key in the answer alone
  // would not be enough.
  EXPECT_EQ((*qs)[0].Err.find(key), std::string::npos);
}

TEST_F(DataRoutes, PartlyHeldTableGoesToScatter) {
  const std::string held = Member("SELECT 1 AS id");
  // The second hash has the length of a real one but no blob stands behind it, so this node holds
  // one of the two listed members.
  Commit("parts.table", {held, std::string(64, 'e')});
  Recorder w = Do("POST", "/api/sql", R"({"query":"SELECT * FROM parts"})");
  ASSERT_EQ(w.Code(), 200);
  Json j = Body(w);
  // Nothing else holds the rest: the answer says so with the table's counts.
  ASSERT_TRUE(j.contains("error")) << w.Body;
  const std::string err = j["error"];
  // Only the start of the message is fixed. What follows the colon is the scatter's own reason,
  // which this test leaves open.
  EXPECT_EQ(err.rfind("parts is held partly here (1 of 2 members; the rest are on other nodes) and scatter could not "
                      "answer: ",
                      0),
            0u)
      << err;
  auto qs = r_->Queries(1);
  ASSERT_TRUE(qs.ok() && !qs->empty());
  // The log must hold the same full text that the caller saw, including the counts, and not the
  // engine's first complaint about the missing table.
  EXPECT_EQ((*qs)[0].Err, err);

  // A name that is no lake table keeps the engine's own error.
  w = Do("POST", "/api/sql", R"({"query":"SELECT * FROM nowhere"})");
  j = Body(w);
  ASSERT_TRUE(j.contains("error"));
  EXPECT_NE(j["error"].get<std::string>().find("Table with name nowhere does not exist"), std::string::npos)
      << w.Body;
}

// A second node of the library writes the same table and collection from the same start before
// the two sync again: this node lists two current versions of each, and every count, list and
// refusal reads the merged members of both.
TEST_F(DataRoutes, NamesWrittenOnTwoNodesCountEveryCurrentVersion) {
  std::unique_ptr<repo::Repo> there;
  ASSERT_NO_FATAL_FAILURE(lake::testing::OpenOtherNode(*r_, dir_ + "/there", there));
  const std::string m1 = Member("SELECT 1 AS id"), m2 = Member("SELECT 2 AS id");
  const std::string m3 = Member("SELECT 3 AS id");
  // The third member is first copied to the other node and then removed here. From this point the
  // other node is its only holder, which the later refusals depend on.
  ASSERT_TRUE(there->ImportBlob(m3, r_->BlobPath(m3)).ok());
  ASSERT_EQ(::unlink(r_->BlobPath(m3).c_str()), 0);
  Commit("orders.table", {m1});
  Put("trades", {Json{{"_id", "t1"}}});
  // This first sync gives both nodes the same starting version. Without it the two later commits
  // would have no common start, and the test would not show two versions grown from one.
  lake::testing::SyncByHand(*r_, *there, true);
  Commit("orders.table", {m1, m2});
  Put("trades", {Json{{"_id", "t2"}}});
  repo::TableEntry e;
  e.Name = "orders.table";
  // This list contains m1 and m3, while the commit made here has m1 and m2. Neither version
  // includes the other, so both stay current and their union is the three members m1, m2 and m3.
  e.Members = std::vector<std::string>{m1, m3};
  ASSERT_TRUE(there->CommitTables({e}).ok());
  ASSERT_TRUE(lake::DocPutTS(*there, "trades", {Json{{"_id", "t3"}}}).ok());
  lake::testing::SyncByHand(*there, *r_, false);  // its versions arrive, its new members do not
  auto heads = r_->ListFiles(false);
  ASSERT_TRUE(heads.ok());
  // Checked first because the rest of the test is about two current versions. With a single one,
  // the expected counts of three would rest on something else.
  ASSERT_EQ(std::count_if(heads->begin(), heads->end(), [](const auto& f) { return f.Name == "orders.table"; }), 2);
  ASSERT_EQ(std::count_if(heads->begin(), heads->end(), [](const auto& f) { return f.Name == "trades.collection"; }),
            2);
  // Finds the first listed member with no blob here, or an empty string when all are held. The
  // hash cannot be written out beforehand because the document store made that member.
  auto missingTrade = [&] {
    for (const auto& m : lake::cachedCollectionMembers(*r_, "trades"))
      if (!r_->HasBlob(m)) return m;
    return std::string();
  };
  const std::string lost = missingTrade();
  // An empty hash would mean that the sync had delivered the blob after all, and there would be
  // nothing missing for the refusals below to name.
  ASSERT_FALSE(lost.empty());

  // The overview lists each name once with every member.
  Json j = Body(Do("GET", "/api/tables"));
  Json names = Json::array();
  for (const auto& t : j["tables"]) names.push_back(Json::array({t["name"], t["members"]}));
  for (const auto& c : j["collections"]) names.push_back(Json::array({c["name"], c["members"], c["local"]}));
  // The table has three members, since m1 is in both versions but counts once. The collection also
  // has three: one from before the split and one from each node afterwards. Two of those are held
  // here.
  EXPECT_EQ(names, Json::parse(R"([["orders.table",3],["trades",3,2]])")) << j.dump();

  // Plain SQL over either, the note and the export count and name the missing member.
  struct Case {
    std::string body, want;
  };
  const std::vector<Case> refused = {
      {R"({"query":"SELECT count(*) AS n FROM orders"})",
       "orders is held partly here (2 of 3 members; the rest are on other nodes) and scatter could not answer: "},
      {R"({"query":"SELECT count(*) AS n FROM trades"})",
       "trades is held partly here (2 of 3 members; the rest are on other nodes) and scatter could not answer: "},
      {R"({"query":"SELECT * FROM orders","format":"parquet"})",
       "orders is held partly here: 1 of 3 members are missing (" + m3.substr(0, 10) +
           "…); fetch them to export it"},
      {R"({"query":"SELECT * FROM trades","format":"parquet"})",
       "trades is held partly here: 1 of 3 members are missing (" + lost.substr(0, 10) +
           "…); fetch them to export it"},
  };
  for (const auto& c : refused) {
    j = Body(Do("POST", "/api/sql", c.body));
    ASSERT_TRUE(j.contains("error")) << c.body << " " << j.dump();
    const std::string err = j["error"];
    EXPECT_EQ(err.rfind(c.want, 0), 0u) << c.body << "\n" << err;
    // The Parquet refusals already name the member in the expected prefix. The plain ones begin
    // with counts and name it later in the text, so they need this second check.
    if (c.body.find("parquet") == std::string::npos) {
      const std::string gone = c.body.find("orders") != std::string::npos ? m3 : lost;
      EXPECT_NE(err.find("missing here: " + gone.substr(0, 10) + "…"), std::string::npos) << err;
    }
  }

  // With every member here both answer whole.
  lake::testing::SyncByHand(*there, *r_, true);
  for (const std::string t : {"orders", "trades"}) {
    Recorder w = Do("POST", "/api/sql", R"({"query":"SELECT count(*) AS n FROM )" + t + R"("})");
    EXPECT_EQ(w.Body, R"({"columns":["n"],"rows":[{"n":3}]})") << t;
  }
  j = Body(Do("GET", "/api/tables"));
  ASSERT_EQ(j["collections"].size(), 1u) << j.dump();
  EXPECT_EQ(j["collections"][0]["local"], 3);
  (void)there->Close();
}

TEST_F(DataRoutes, ScatterFormRunsTheDistributedQuery) {
  // The rows are split over two members of three each. The count of 6 is right only if both parts
  // are read and their partial counts added up.
  Commit("orders.table", {Member("SELECT range AS id FROM range(3)"), Member("SELECT range + 3 AS id FROM range(3)")});
  Recorder w = Do("POST", "/api/sql", R"({"query":"SELECT count(*) AS n FROM orders;","scatter":true})");
  ASSERT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body, R"({"columns":["n"],"rows":[{"n":6}]})");
  auto qs = r_->Queries(1);
  ASSERT_TRUE(qs.ok() && !qs->empty());
  EXPECT_TRUE((*qs)[0].Scattered);
  // The log keeps the query as it was sent, with its semicolon, although the distributed form has
  // that cut off.
  EXPECT_EQ((*qs)[0].SQL, "SELECT count(*) AS n FROM orders;");
  EXPECT_EQ((*qs)[0].Rows, 1);
  EXPECT_FALSE((*qs)[0].Participants.empty());
  // The distributed planner's own rules refuse what does not scatter.
  Json j = Body(Do("POST", "/api/sql", R"({"query":"SELECT 1; SELECT 2","scatter":true})"));
  EXPECT_TRUE(j.contains("error")) << j.dump();
}

TEST_F(DataRoutes, CollectionFormAndRemoteFind) {
  // Two puts give two members, so that one of them can be removed below while the collection stays
  // listed.
  Put("people", {Json{{"_id", "a"}, {"n", 1}}});
  Put("people", {Json{{"_id", "b"}, {"n", 2}}});
  Recorder w = Do("POST", "/api/sql", R"({"collection":"people","filter":{"n":2}})");
  Json j = Body(w);
  ASSERT_EQ(j["rows"].size(), 1u) << w.Body;
  EXPECT_EQ(j["columns"], Json::array({"doc"}));
  // Each row carries its document as JSON text in a single doc column, so the cell has to be
  // parsed once more before its fields can be read.
  EXPECT_EQ(Json::parse(j["rows"][0]["doc"].get<std::string>())["_id"], "b");
  // A filter of another type is no filter.
  j = Body(Do("POST", "/api/sql", R"({"collection":"people","filter":"n=2"})"));
  EXPECT_EQ(j["rows"].size(), 2u);

  // The document "a" is still held here, yet the find below must fail. Answering with the part
  // that is present would look like a full result.
  DropNewestMember("people");
  j = Body(Do("POST", "/api/sql", R"({"collection":"people"})"));
  ASSERT_TRUE(j.contains("error"));
  // The local message is kept because the last table of this test compares it word for word, once
  // alone and once joined with the remote error.
  const std::string local = j["error"];
  EXPECT_NE(local.find("needs every member local"), std::string::npos);

  struct Ask {
    std::string coll;
    Json filter;
    int64_t limit;
    bool count;
  };
  std::vector<Ask> asks;
  bool fail = false;
  s_.RemoteDocFind = [&](const std::string& c, const Json& f, int64_t limit, bool count) -> base::Result<RemoteFound> {
    asks.push_back({c, f, limit, count});
    if (fail) return base::Error("peer gone");
    RemoteFound rf;
    rf.Docs = R"([{"_id":"a","n":1},{"_id":"b","n":2}])";
    rf.Count = 2;
    rf.Node = "far";
    return rf;
  };
  w = Do("POST", "/api/sql", R"({"collection":"people","filter":{"n":{"$gt":0}}})");
  EXPECT_EQ(w.Body,
            R"({"columns":["doc"],"note":"answered by far — this node holds a partial, offloaded copy","rows":[{"doc":"{\"_id\":\"a\",\"n\":1}"},{"doc":"{\"_id\":\"b\",\"n\":2}"}]})");
  ASSERT_EQ(asks.size(), 1u);
  // The request gave no limit, so the hook is asked for 200, the cap of the collection form.
  EXPECT_EQ(asks[0].limit, 200);
  EXPECT_FALSE(asks[0].count);
  EXPECT_EQ(asks[0].filter, Json::parse(R"({"n":{"$gt":0}})"));

  // The document routes fall back alike; count keeps the local error when the remote fails.
  std::vector<RouteCase> cases = {
      {"POST", "/api/doc/find", R"({"collection":"people","limit":1.7})", 200,
       R"({"answeredBy":"far","documents":[{"_id":"a","n":1},{"_id":"b","n":2}]})"},
      {"POST", "/api/doc/count", R"({"collection":"people"})", 200, R"({"answeredBy":"far","count":2})"},
  };
  RunTable(this, cases, [&](auto& m, auto& t, auto& b) { return Do(m, t, b); });
  // The calls are numbered in the order made: 0 was the SQL form, 1 the document find, 2 the
  // count. The limit 1.7 arrived as 1, and the count sends 0 because it returns no documents. The
  // hook's two documents are passed on uncut.
  EXPECT_EQ(asks[1].limit, 1);
  EXPECT_TRUE(asks[2].count);
  EXPECT_EQ(asks[2].limit, 0);

  fail = true;
  // Find and the SQL form join both messages, so the reader learns why neither node answered. The
  // count gives only the local one.
  const std::string both = Json{{"error", local + "; remote: peer gone"}}.dump();
  const std::string alone = Json{{"error", local}}.dump();
  std::vector<RouteCase> failing = {
      {"POST", "/api/sql", R"({"collection":"people"})", 200, both},
      {"POST", "/api/doc/find", R"({"collection":"people"})", 200, both},
      {"POST", "/api/doc/count", R"({"collection":"people"})", 200, alone},
  };
  RunTable(this, failing, [&](auto& m, auto& t, auto& b) { return Do(m, t, b); });
}

TEST_F(DataRoutes, TablesOverview) {
  const std::string m1 = Member("SELECT 1 AS id, 'x' AS name");
  // This is the one table here with a stored schema, so it is the one expected to list its
  // columns.
  Commit("orders.table", {m1}, {}, {{"id", "BIGINT"}, {"name", "VARCHAR"}});
  Commit("sales.q1.table", {Member("SELECT 2 AS id")});
  // Extra values are themselves JSON texts, hence the quotes inside the string. An alias has no
  // members of its own and must not show up as a separate table.
  Commit("alias.table", {}, {{"aliasFor", "\"orders.table\""}});
  Commit("ev__lane__0.table", {Member("SELECT 3 AS id")});
  Commit("ev__lane__1.table", {Member("SELECT 4 AS id")});
  // The pattern matches the two lane tables above. The union has no direct members, so its
  // expected count of 2 is one from each lane.
  Commit("ev.table", {}, {{"unionOf", "\"ev__lane__*\""}});
  Put("people", {Json{{"_id", "a"}}});
  Put("people", {Json{{"_id", "b"}}});
  // This and the next two collections are reserved or below the cursor name. They must be left
  // out, which is why one collection is expected in the overview although four were written.
  Put("_kafka_offsets", {Json{{"_id", "g"}}});
  Put("pipelines.cursors.x", {Json{{"_id", "c"}}});
  Put("_vexil_filters", {Json{{"_id", "f"}}});
  DropNewestMember("people");

  Recorder w = Do("GET", "/api/tables");
  ASSERT_EQ(w.Code(), 200);
  Json j = Body(w);
  EXPECT_EQ(j["duckdb"], true);
  std::map<std::string, Json> tables;
  for (const auto& t : j["tables"]) tables[t["name"].get<std::string>()] = t;
  EXPECT_EQ(tables.count("alias.table"), 0u) << j["tables"].dump();
  ASSERT_EQ(tables.count("orders.table"), 1u);
  EXPECT_EQ(tables["orders.table"]["members"], 1);
  EXPECT_EQ(tables["orders.table"]["view"], "orders");
  EXPECT_EQ(tables["orders.table"]["database"], "main");
  EXPECT_EQ(tables["orders.table"]["schema"], Json::parse(R"([{"name":"id","type":"BIGINT"},{"name":"name","type":"VARCHAR"}])"));
  // The part of the name before the dot is the database. "orders.table" has only its suffix after
  // the dot, so it falls under main.
  EXPECT_EQ(tables["sales.q1.table"]["database"], "sales");
  EXPECT_EQ(tables["sales.q1.table"]["schema"], nullptr);
  ASSERT_EQ(tables.count("ev.table"), 1u);
  EXPECT_EQ(tables["ev.table"]["union"], "ev__lane__*");
  EXPECT_EQ(tables["ev.table"]["stripes"], Json::parse(R"(["ev__lane__0.table","ev__lane__1.table"])"));
  EXPECT_EQ(tables["ev.table"]["members"], 2);
  EXPECT_EQ(tables["ev__lane__0.table"]["stripeOf"], "ev");
  EXPECT_FALSE(tables["orders.table"].contains("stripeOf"));

  ASSERT_EQ(j["collections"].size(), 1u) << j["collections"].dump();
  const Json& c = j["collections"][0];
  EXPECT_EQ(c["name"], "people");
  EXPECT_EQ(c["members"], 2);
  EXPECT_EQ(c["local"], 1);
  EXPECT_EQ(c["database"], "main");
  EXPECT_EQ(c["indexes"], Json::array());
  // The total covers the removed member as well, so it must be larger than the bytes still held
  // here. If sizes were read from the local files only, the two would be equal.
  EXPECT_GT(c["bytes"].get<int64_t>(), c["localBytes"].get<int64_t>());
  EXPECT_GT(c["localBytes"].get<int64_t>(), 0);
}

TEST_F(DataRoutes, HoldersCountMembersByNode) {
  const std::string a = Member("SELECT 1 AS id"), b = Member("SELECT 2 AS id");
  // The third hash has no blob here and is in no peer's list below, so even the fullest holder
  // reaches 2 of 3.
  Commit("orders.table", {a, b, std::string(64, 'e')});
  const std::string n1(64, '1'), n2(64, '2'), n3(64, '3');
  ASSERT_TRUE(r_->StorePeerBlobs(n1, {a, b}).ok());
  // The second hash given for this peer is no member of the table. It must not be counted, so the
  // peer is expected to hold one member, not two.
  ASSERT_TRUE(r_->StorePeerBlobs(n3, {b, std::string(64, 'f')}).ok());
  repo::PeerInfo p3;
  p3.NodeID = n3;
  p3.Host = "10.0.0.3";
  p3.Port = 7003;
  p3.Name = "third";
  // The hook below does not return this peer. It can be listed only through its recorded blobs,
  // and the stored host, port and name supply the rest of its entry.
  ASSERT_TRUE(r_->RememberPeer(p3).ok());

  // The hook gets the table name without its ".table" suffix. Its three entries are this node, a
  // peer with a recorded blob list and a peer without one.
  s_.TableHolders = [&](const std::string& t) {
    EXPECT_EQ(t, "orders");
    return std::vector<TableHolder>{{"127.0.0.1", 7000, true, "me", "", false},
                                    {"10.0.0.1", 7001, false, "one", n1, true},
                                    {"10.0.0.2", 7002, false, "two", n2, false}};
  };
  Json j = Body(Do("GET", "/api/table/orders/holders"));
  EXPECT_EQ(j["dht"], true);
  ASSERT_EQ(j["holders"].size(), 4u) << j.dump();
  EXPECT_EQ(j["holders"][0]["members"], 2);
  EXPECT_EQ(j["holders"][0]["of"], 3);
  EXPECT_EQ(j["holders"][1]["members"], 2);
  // Nothing is recorded about this peer's blobs. -1 says that the number is unknown, which differs
  // from 0, a peer known to hold none.
  EXPECT_EQ(j["holders"][2]["members"], -1);
  EXPECT_EQ(j["holders"][3], Json::parse(R"({"host":"10.0.0.3","known":true,"members":1,"name":"third",)"
                                         R"("node_id":")" + n3 + R"(","of":3,"port":7003,"self":false})"));

  // A table this node does not list: the hook's holders without counts.
  s_.TableHolders = [&](const std::string&) { return std::vector<TableHolder>{{"h", 1, false, "n", "x", true}}; };
  EXPECT_EQ(Do("GET", "/api/table/nothing/holders").Body,
            R"({"dht":true,"holders":[{"host":"h","known":true,"name":"n","node_id":"x","port":1,"self":false}]})");
}

// ---- Documents ----------------------------------------------------------------------------------

TEST_F(DataRoutes, PutsRawAndDecoded) {
  // One call of the publish hook. The stored flag tells the announcement made before the write
  // from the one made after it.
  struct Call {
    std::string coll;
    std::vector<Json> docs;
    bool stored;
  };
  std::vector<Call> calls;
  s_.Publish = [&](const std::string& c, const std::vector<Json>& d, bool stored) { calls.push_back({c, d, stored}); };
  // Just one collection has a subscriber. The raw road gives the hook nothing to publish, so a put
  // into a watched collection has to be decoded even when its documents are well formed.
  s_.SubsWant = [](const std::string& c) { return c == "watched"; };

  struct Case {
    std::string body;
    int ids;            // -1: an error
    std::string error;  // exact, when ids is -1
    int publishes;
  };
  const std::string invalid = R"j({"error":"invalid JSON body (or larger than the 268435456-byte limit)"})j";
  // The number of publishes shows which road a put took: 0 for raw, 2 for decoded. When both
  // documents and document are given the list wins, so the second case stores two, not three. A
  // number such as 01 is not valid JSON, and 600 nested arrays are refused although their brackets
  // balance.
  std::vector<Case> cases = {
      {R"({"collection":"plain","document":{"_id":"one","v":1}})", 1, "", 0},
      {R"({"collection":"plain","documents":[{"v":2},{"v":3}],"document":{"v":4}})", 2, "", 0},
      // Keys are read as JSON strings; blanks anywhere JSON allows them.
      {" \n{ \"coll\\u0065ction\" : \"plain\" ,\n \"documents\" : [ {\"s\":\"a\\\"b]}\"} ] }\n", 1, "", 0},
      // Not all objects: the raw road refuses, the decoded one keeps the object alone.
      {R"({"collection":"plain","documents":[{"v":5}, 7, null]})", 1, "", 2},
      {R"({"collection":"watched","documents":[{"_id":"w1","v":1},"x"]})", 1, "", 2},
      {R"({"collection":"_kafka_offsets","document":{}})", -1, R"({"error":"\"_kafka_offsets\" is reserved"})", 0},
      {R"({"collection":"pipelines.cursors.a","document":{}})", -1,
       R"({"error":"\"pipelines.cursors.a\" is reserved"})", 0},
      {R"({"collection":"plain","documents":[{"v":1}})", -1, invalid, 0},
      {R"({"collection":"plain","documents":[{"v":01}]})", -1, invalid, 0},
      {R"({"collection":"plain"} trailing)", -1, invalid, 0},
      {std::string(600, '[') + std::string(600, ']'), -1, invalid, 0},
      {R"({"collection":"plain","documents":[)" + std::string(600, '[') + std::string(600, ']') + "]}", -1, invalid,
       0},
  };
  for (const auto& c : cases) {
    calls.clear();
    Recorder w = Do("POST", "/api/doc/put", c.body);
    EXPECT_EQ(w.Code(), 200);
    if (c.ids < 0) {
      EXPECT_EQ(w.Body, c.error) << c.body.substr(0, 80);
    } else {
      Json j = Body(w);
      ASSERT_TRUE(j.contains("ids")) << c.body << " -> " << w.Body;
      EXPECT_EQ(j["ids"].size(), static_cast<size_t>(c.ids)) << c.body;
    }
    // This is checked for refused puts too: an invalid body or a reserved name must be turned away
    // before anything is announced.
    EXPECT_EQ(calls.size(), static_cast<size_t>(c.publishes)) << c.body;
  }

  // The subscribed collection published before and after, the second time with "_id" and "_ts".
  calls.clear();
  Json j = Body(Do("POST", "/api/doc/put", R"({"collection":"watched","documents":[{"v":1},{"_id":"given","v":2}]})"));
  ASSERT_EQ(calls.size(), 2u);
  // The first call comes before the write, so its documents are just as sent, and the one without
  // an id still has none.
  EXPECT_FALSE(calls[0].stored);
  EXPECT_EQ(calls[0].docs, (std::vector<Json>{Json{{"v", 1}}, Json{{"_id", "given"}, {"v", 2}}}));
  EXPECT_TRUE(calls[1].stored);
  ASSERT_EQ(calls[1].docs.size(), 2u);
  // The id made for the first document must be the same in the announcement and in the answer, so
  // that a subscriber and the writer speak of the same document.
  EXPECT_EQ(calls[1].docs[0]["_id"], j["ids"][0]);
  EXPECT_EQ(calls[1].docs[1]["_id"], "given");
  EXPECT_TRUE(calls[1].docs[0]["_ts"].is_number_integer());
  EXPECT_GT(calls[1].docs[0]["_ts"].get<int64_t>(), 0);
  // One put gives all its documents one time, so they cannot be told apart by _ts.
  EXPECT_EQ(calls[1].docs[0]["_ts"], calls[1].docs[1]["_ts"]);

  // With the raw road off every put is decoded (and published).
  s_.PutRaw = false;
  calls.clear();
  Body(Do("POST", "/api/doc/put", R"({"collection":"plain","document":{"v":9}})"));
  // Nobody watches this collection, yet both announcements are made: once a put is decoded, the
  // hook is called without asking for subscribers.
  EXPECT_EQ(calls.size(), 2u);

  // What was stored reads back.
  lake::ResetMemberCaches();
  j = Body(Do("POST", "/api/doc/find", R"({"collection":"plain","filter":{"v":{"$gte":1}}})"));
  // The stored values of v are 1, 2, 3, 5 and 9. The 4 was passed over in favour of the list, and
  // the document with only an s field does not match the filter.
  EXPECT_EQ(j["documents"].size(), 5u) << j.dump();
  j = Body(Do("POST", "/api/doc/count", R"({"collection":"watched"})"));
  // One document came from the case table, where the string beside it was dropped, and two from
  // the put after it.
  EXPECT_EQ(j["count"], 3);
}

TEST_F(DataRoutes, DocumentRoutesTable) {
  Put("notes", {Json{{"_id", "a"}, {"n", 1}}, Json{{"_id", "b"}, {"n", 2}}, Json{{"_id", "c"}, {"n", 3}}});
  const std::string noEmbedder =
      R"({"error":"no embedder on this node — the built-in one is not installed in the embedding directory; set VEXIL_EMBEDDER (an ollama-style /api/embed server), or pass $similar an explicit vector"})";
  const std::string needsIndexes =
      R"({"error":"createIndexes needs \"indexes\": a list of {key, name?, unique?, partialFilterExpression?, expireAfterSeconds?, weights?}"})";
  // The order of the cases matters. The delete removes "c" with n = 3, so the later group finds
  // two documents with the total 1 + 2 = 3, and the projection gives 4 and 2. The empty links
  // answer is 27 bytes long, and (27 + 3) / 4 gives its 7 tokens.
  std::vector<RouteCase> cases = {
      {"POST", "/api/doc/find", R"({"collection":"notes","filter":{"n":{"$gte":2,"$lt":3}},"limit":1.9})", 200,
       R"({"documents":[{"_id":"b","n":2}]})"},
      {"POST", "/api/doc/find", R"({"collection":"absent"})", 200, R"({"documents":[]})"},
      {"POST", "/api/doc/count", R"({"collection":"notes","filter":{"n":1}})", 200, R"({"count":1})"},
      {"POST", "/api/doc/update", R"({"collection":"_vexil_filters","update":{}})", 200,
       R"({"error":"\"_vexil_filters\" is reserved"})"},
      {"POST", "/api/doc/update", R"({"collection":"notes","update":[1]})", 200,
       R"({"error":"update document required"})"},
      {"POST", "/api/doc/delete", R"({"collection":"pipelines.cursors","filter":{}})", 200,
       R"({"error":"\"pipelines.cursors\" is reserved"})"},
      {"POST", "/api/doc/delete", R"({"collection":"notes","filter":{"_id":"c"}})", 200, R"({"deleted":1})"},
      {"POST", "/api/doc/aggregate", "[]", 400,
       R"j({"error":"invalid JSON body (or larger than the 1048576-byte limit)"})j"},
      // Elements that are not stages are dropped; "c" was deleted above.
      {"POST", "/api/doc/aggregate",
       R"({"collection":"notes","pipeline":[{"$match":{"n":{"$gte":1}}},3,{"$group":{"_id":null,"total":{"$sum":"$n"},"count":{"$sum":1}}}]})",
       200, R"({"documents":[{"_id":null,"count":2,"total":3}]})"},
      {"POST", "/api/doc/aggregate",
       R"({"collection":"notes","pipeline":[{"$sort":{"n":-1}},{"$project":{"_id":0,"twice":{"$multiply":["$n",2]}}}]})",
       200, R"({"documents":[{"twice":4},{"twice":2}]})"},
      {"POST", "/api/doc/aggregate", R"({"collection":"notes","pipeline":"no"})", 200,
       R"({"documents":[{"_id":"a","n":1},{"_id":"b","n":2}]})"},
      {"POST", "/api/doc/aggregate", R"({"collection":"notes","pipeline":[{"$bogus":{}}]})", 200,
       R"({"error":"Unrecognized pipeline stage name: '$bogus'"})"},
      {"POST", "/api/doc/createIndexes", R"({"collection":"notes"})", 200, needsIndexes},
      {"POST", "/api/doc/createIndexes", R"({"collection":"notes","indexes":[]})", 200, needsIndexes},
      {"POST", "/api/doc/createIndexes", R"({"collection":"notes","indexes":{"key":{"n":1}}})", 200, needsIndexes},
      {"POST", "/api/doc/compact", R"({"collection":""})", 400,
       R"j({"error":"collection required (and not reserved)"})j"},
      {"POST", "/api/doc/compact", R"({"collection":"_vexil_notebooks"})", 400,
       R"j({"error":"collection required (and not reserved)"})j"},
      {"POST", "/api/doc/remember", R"({"collection":"_vexil_stores","text":"t"})", 400,
       R"({"error":"collection and text required"})"},
      {"POST", "/api/doc/remember", R"({"collection":"m","text":""})", 400,
       R"({"error":"collection and text required"})"},
      // Only the reserved names are refused; with no embedder here the text cannot be stored.
      {"POST", "/api/doc/remember", R"({"collection":"pipelines.cursors","text":"t"})", 200, noEmbedder},
      {"POST", "/api/doc/recall", R"({"collection":"m"})", 400, R"({"error":"collection and text required"})"},
      {"POST", "/api/doc/recall", R"({"collection":"m","text":"q","scatter":true})", 400,
       R"j({"error":"this node cannot scatter (no serve loop)"})j"},
      {"POST", "/api/doc/recall", R"({"collection":"m","text":"q","k":0})", 200, noEmbedder},
      {"POST", "/api/doc/links", R"({"collection":"m"})", 400, R"({"error":"collection and source required"})"},
      {"POST", "/api/doc/links", R"({"collection":"m","source":"s"})", 200,
       R"({"backlinks":[],"links":[],"tokens":7})"},
      {"POST", "/api/filters", R"({"collection":"notes"})", 400, R"({"error":"collection and name required"})"},
      {"POST", "/api/filters/delete", R"({"name":"x"})", 400, R"({"error":"collection and name required"})"},
      {"GET", "/api/doc/find", "", 404, R"({"error":"no such endpoint"})"},
      {"POST", "/api/doc/nothing", "", 404, R"({"error":"no such endpoint"})"},
      {"GET", "/api/filters/delete", "", 404, R"({"error":"no such endpoint"})"},
  };
  // A filter or limit of another type reads as none.
  Json all = Body(Do("POST", "/api/doc/find", R"({"collection":"notes","filter":[1],"limit":"2"})"));
  // This runs before the table and its delete, so all three notes are still there. A limit of "2"
  // taken as a number would have given two.
  EXPECT_EQ(all["documents"].size(), 3u) << all.dump();
  RunTable(this, cases, [&](auto& m, auto& t, auto& b) { return Do(m, t, b); });

  // Sample's default reads at most 200 of what is held here.
  std::vector<Json> many;
  // All 250 go in with one put, so they form a single member and the expected counts of members
  // and local members are both 1.
  for (int i = 0; i < 250; ++i) many.push_back(Json{{"_id", fmt::format("m{}", i)}});
  Put("many", many);
  // A missing limit, a negative one and one of the wrong type must all lead to the same default.
  for (const char* body : {R"({"collection":"many"})", R"({"collection":"many","limit":-3})",
                           R"({"collection":"many","limit":"9"})"}) {
    Json j = Body(Do("POST", "/api/doc/sample", body));
    EXPECT_EQ(j["documents"].size(), 200u) << body;
    EXPECT_EQ(j["local"], 1);
    EXPECT_EQ(j["members"], 1);
  }
  Json j = Body(Do("POST", "/api/doc/sample", R"({"collection":"many","limit":2.9})"));
  // The fraction is cut off, so 2.9 gives two documents. Rounding would give three.
  EXPECT_EQ(j["documents"].size(), 2u);
}

TEST_F(DataRoutes, SavedFilters) {
  struct Step {
    std::string method, target, body, want;
  };
  // Each step builds on the ones before. A filter sent as an object is stored as its JSON text,
  // one sent as a string is kept as it is, and a missing one becomes "{}". The lists are ordered
  // by name across collections: alpha, beta, zeta. Deleting the same filter twice succeeds both
  // times, with 1 and then 0 removed.
  std::vector<Step> steps = {
      {"GET", "/api/filters", "", R"({"filters":[]})"},
      {"POST", "/api/filters", R"({"collection":"orders","name":"zeta","filter":{"b":1,"a":2}})", R"({"ok":true})"},
      {"POST", "/api/filters", R"({"collection":"orders","name":"alpha","filter":"{\"x\":1}"})", R"({"ok":true})"},
      {"POST", "/api/filters", R"({"collection":"users","name":"beta"})", R"({"ok":true})"},
      // Saving the same name again replaces it.
      {"POST", "/api/filters", R"({"collection":"orders","name":"zeta","filter":{"c":3}})", R"({"ok":true})"},
      {"GET", "/api/filters?collection=orders", "",
       R"({"filters":[{"collection":"orders","filter":"{\"x\":1}","name":"alpha"},{"collection":"orders","filter":"{\"c\":3}","name":"zeta"}]})"},
      {"GET", "/api/filters", "",
       R"({"filters":[{"collection":"orders","filter":"{\"x\":1}","name":"alpha"},{"collection":"users","filter":"{}","name":"beta"},{"collection":"orders","filter":"{\"c\":3}","name":"zeta"}]})"},
      {"POST", "/api/filters/delete", R"({"collection":"orders","name":"zeta"})", R"({"deleted":1,"ok":true})"},
      {"POST", "/api/filters/delete", R"({"collection":"orders","name":"zeta"})", R"({"deleted":0,"ok":true})"},
      {"GET", "/api/filters?collection=orders", "",
       R"({"filters":[{"collection":"orders","filter":"{\"x\":1}","name":"alpha"}]})"},
  };
  for (const auto& st : steps) {
    Recorder w = Do(st.method, st.target, st.body);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body, st.want) << st.method << " " << st.target << " " << st.body;
    // Every save or delete changes the collection behind the filters, so the cached member list is
    // dropped before the next step reads it.
    lake::ResetMemberCaches();
  }
  // The saved filters live in a reserved collection: no document route writes them.
  EXPECT_EQ(Do("POST", "/api/doc/put", R"({"collection":"_vexil_filters","document":{}})").Body,
            R"({"error":"\"_vexil_filters\" is reserved"})");
}

TEST_F(DataRoutes, MaintenanceAdmitsOneAtATime) {
  Put("work", {Json{{"_id", "a"}}});
  // A second put gives the collection two members, so that a compaction has something to fold
  // together.
  Put("work", {Json{{"_id", "b"}}});
  const std::string busy = R"({"error":"maintenance already running here; try again when it finishes"})";
  // Held elsewhere: both maintenance routes refuse at once.
  s_.maintainBusy.store(1);
  EXPECT_EQ(Do("POST", "/api/doc/compact", R"({"collection":"work"})").Body, busy);
  EXPECT_EQ(Do("POST", "/api/table/offload", R"({"table":"t"})").Body, busy);
  s_.maintainBusy.store(0);
  // A failing offload gives the flag back.
  EXPECT_EQ(Do("POST", "/api/table/offload", R"({"table":"t"})").Body, R"({"error":"no table named \"t\" here"})");
  // The failed offload left through an error path. The flag is free again because its holder
  // releases it on destruction, whichever way the request ends.
  EXPECT_EQ(s_.maintainBusy.load(), 0);

  // Compactions racing: each one either runs or is refused, at least one runs, and the flag is
  // free once they all ended.
  std::atomic<int> ran{0}, refused{0}, other{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      Recorder w = Do("POST", "/api/doc/compact", R"({"collection":"work"})");
      if (w.Body == busy) {
        refused++;
      } else if (w.Body.find("\"folded\"") != std::string::npos) {
        ran++;
      } else {
        other++;
        ADD_FAILURE() << w.Body;
      }
    });
  }
  // The threads use local variables by reference, so they must all have ended before the counts
  // are read and the function returns.
  for (auto& t : ts) t.join();
  EXPECT_GE(ran.load(), 1);
  // The sum leaves no room for a third kind of answer. How the four divide is open: requests that
  // happen not to overlap may all run.
  EXPECT_EQ(ran + refused, 4);
  EXPECT_EQ(s_.maintainBusy.load(), 0);
}


// ---- Offload and the blob sweep -------------------------------------------------------------------

TEST_F(DataRoutes, OffloadEvictsWhatAnotherNodeKeepsAndSweepsOrphans) {
  std::vector<std::string> m;
  for (int i = 0; i < 3; ++i) m.push_back(Member("SELECT " + std::to_string(i) + " AS n"));
  Commit("events.table", m);
  // A node whose id sorts after this one's was seen holding the two older members a moment ago.
  const std::string other = r_->Config().NodeID + "z";
  {
    // The block limits the life of the database connection, so it is given back before the offload
    // request needs one.
    auto db = r_->DB().Acquire();
    ASSERT_TRUE(db.ok());
    // Only the first two members are recorded at the other node. The third has no known copy
    // elsewhere, so it must stay even though the request keeps none.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE((*db)->Exec("INSERT INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, ?)", other, m[i],
                              r_->NowMillis() - 1000)
                      .ok());
    }
  }
  // A blob nothing refers to, old enough to collect.
  const std::string orphanData = "left behind";
  // The blob store files a blob under the root hash of its content, so the test works that hash
  // out itself. Any other name would not belong to this data.
  const std::string orphan = base::HexEncode(
      merkle::FileTree(merkle::BlockHashes(orphanData), static_cast<int64_t>(orphanData.size()),
                       merkle::ChoosePieceLength(static_cast<int64_t>(orphanData.size())))
          ->PiecesRoot);
  ASSERT_TRUE(base::WriteFile(dir_ + "/orphan", orphanData).ok());
  ASSERT_TRUE(r_->ImportBlob(orphan, dir_ + "/orphan").ok());
  struct timespec old[2];
  // Both file times are set two hours back. A blob just written is not yet old enough for the
  // sweep, and the orphan would stay.
  old[0].tv_sec = old[1].tv_sec = ::time(nullptr) - 2 * 3600;
  old[0].tv_nsec = old[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, r_->BlobPath(orphan).c_str(), old, 0), 0);
  int64_t freed = 0;
  // The sizes are read before the request, because afterwards the two files are gone and the
  // expected bytesFreed could not be worked out.
  for (int i = 0; i < 2; ++i) freed += static_cast<int64_t>(std::filesystem::file_size(r_->BlobPath(m[i])));

  // keep 0.9 keeps none; only the members the other node holds go.
  Recorder w = Do("POST", "/api/table/offload", R"({"table":"events","keep":0.9,"gc":true})");
  EXPECT_EQ(w.Code(), 200);
  // Doubled braces are how the formatter writes a single one. The three members divide into none
  // kept, two evicted and one unverified. The sweep frees the orphan alone, so gcBytes is the 11
  // bytes of its text.
  EXPECT_EQ(w.Body, fmt::format(R"({{"bytesFreed":{},"evicted":2,"gcBytes":{},"gcReclaimed":1,"kept":0,"members":3,)"
                                R"("unverified":1}})",
                                freed, orphanData.size()));
  EXPECT_FALSE(r_->HasBlobLocal(m[0]));
  EXPECT_FALSE(r_->HasBlobLocal(m[1]));
  // The unverified member is still on disk: an offload gives up a copy only when another node is
  // known to have one.
  EXPECT_TRUE(r_->HasBlobLocal(m[2]));
  EXPECT_FALSE(std::filesystem::exists(r_->BlobPath(orphan)));

  // Again, without the sweep: nothing left to evict, and no sweep keys.
  EXPECT_EQ(Do("POST", "/api/table/offload", R"({"table":"events.table","keep":0})").Body,
            R"({"bytesFreed":0,"evicted":0,"kept":0,"members":3,"unverified":1})");
}

// ---- Agent memory ---------------------------------------------------------------------------------

class MemoryRoutes : public DataRoutes {
 protected:
  // Switches the remote find of RecallByOtherNodes from failing to answering, so one hook serves
  // both halves of that test.
  bool remoteUp_ = false;
  // The base fixture comes first: it makes the directory that Embedder reads and installs its own
  // environment lookup, which Embedder then replaces. In the other order the embedder's address
  // would be lost.
  void SetUp() override {
    DataRoutes::SetUp();
    embedder_ = std::make_unique<lake::testing::FakeEmbedServer>(Json{{"ollama_dims", 6}});
    Embedder(true);
  }
  void TearDown() override {
    embedder_.reset();
    DataRoutes::TearDown();
  }
  // Whether this node embeds (through the stand-in).
  void Embedder(bool on) {
    // The address is copied into the lookup. Switched off, it is empty and the variable reads as
    // unset, which is how a node without an embedder looks to the code.
    const std::string tmp = dir_, url = on ? embedder_->URL() : "";
    lake::SetEnvLookup([tmp, url](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return kDuck;
      if (n == "VEXIL_DUCKDB_RSS_MAX") return "0";
      if (n == "TMPDIR") return tmp;
      if (n == "VEXIL_EMBEDDER" && !url.empty()) return url;
      return std::nullopt;
    });
  }
  // The answer without its timings, which vary (they must be whole milliseconds), and its token
  // estimate, which counts them: a quarter of the rest of the answer's JSON, rounded up; in *tokens.
  Json Timeless(const Recorder& w, int64_t* tokens = nullptr) {
    // The steps have a fixed order. The token count is taken out first because it does not count
    // itself, then the rest is measured with the timings still inside, since they were there when
    // the estimate was made. Only then are the timings removed.
    Json j = Body(w);
    EXPECT_TRUE(j.contains("tokens") && j["tokens"].is_number_integer()) << w.Body;
    // A missing token count reads as -1, which no length can give, so the comparison below fails
    // instead of passing by chance.
    const int64_t t = j.value("tokens", int64_t{-1});
    j.erase("tokens");
    EXPECT_EQ(t, static_cast<int64_t>((j.dump().size() + 3) / 4)) << w.Body;
    if (tokens != nullptr) *tokens = t;
    for (const char* k : {"embedMs", "queryMs"}) {
      EXPECT_TRUE(j.contains(k) && j[k].is_number_integer()) << w.Body;
      j.erase(k);
    }
    return j;
  }
  // The recorded events, newest first, without their times.
  Json Events() {
    Json j = Body(Do("GET", "/api/memory"));
    Json out = Json::array();
    // The loop takes each event by value, because keys are erased from it. Erasing tookMs does
    // nothing when an event has no such key.
    for (auto e : j["events"]) {
      EXPECT_TRUE(e.contains("ms")) << e.dump();
      e.erase("ms");
      e.erase("tookMs");
      out.push_back(e);
    }
    return out;
  }
  std::unique_ptr<lake::testing::FakeEmbedServer> embedder_;
};

TEST_F(MemoryRoutes, RememberRecallLinksAndTheirEvents) {
  EXPECT_EQ(Do("POST", "/api/doc/remember",
               R"({"collection":"mem","id":"a#00","text":"release v1.2.3 shipped, see [[b]]","meta":{"source":"a","agent":"meta-agent"}})")
                .Body,
            R"({"id":"a#00"})");
  EXPECT_EQ(Do("POST", "/api/doc/remember",
               R"({"collection":"mem","id":"b#00","text":"plain words","meta":{"source":"b"},"agent":"bot"})")
                .Body,
            R"({"id":"b#00"})");
  // Without an id the text names the memory; a meta that is not an object is none.
  Json anon = Body(Do("POST", "/api/doc/remember", R"({"collection":"mem","text":"third one","meta":[1]})"));
  ASSERT_TRUE(anon["id"].is_string()) << anon.dump();
  // With no id in the request the store makes one, and just its first letter is checked here.
  EXPECT_EQ(anon["id"].get<std::string>().substr(0, 1), "m");
  lake::ResetMemberCaches();

  // The version number finds its memory first, marked as an exact match; previews carry no vector.
  int64_t recallTokens = 0, cutTokens = 0;
  Json got = Timeless(
      Do("POST", "/api/doc/recall", R"({"collection":"mem","text":"what about v1.2.3","k":2,"agent":"bot"})"),
      &recallTokens);
  // Three memories are stored and k is 2, so the recall must stop at the number asked for.
  ASSERT_EQ(got["documents"].size(), 2u) << got.dump();
  Json first = got["documents"][0];
  EXPECT_EQ(first["_id"], "a#00");
  EXPECT_EQ(first["match"], "exact");
  EXPECT_EQ(first["source"], "a");
  // The length is that of the whole stored text, 33 characters, so a reader of a shortened preview
  // can tell how much there is.
  EXPECT_EQ(first["textLen"], 33);
  EXPECT_FALSE(first.contains("emb"));
  EXPECT_TRUE(first["similarity"].is_number());
  EXPECT_FALSE(got["documents"][1].contains("match"));
  // maxChars cuts the previews' texts.
  Json cut =
      Timeless(Do("POST", "/api/doc/recall", R"({"collection":"mem","text":"plain words","k":1,"maxChars":5})"),
               &cutTokens);
  ASSERT_EQ(cut["documents"].size(), 1u) << cut.dump();
  // The cut keeps five characters and adds an ellipsis, so the text shown is one character longer
  // than maxChars.
  EXPECT_EQ(cut["documents"][0]["text"], "plain…");

  // Links carry the first text remembered under the name they point to.
  EXPECT_EQ(Do("POST", "/api/doc/links", R"({"collection":"mem","source":"a","agent":"bot"})").Body,
            R"({"backlinks":[],"links":[{"hook":"plain words","name":"b"}],"tokens":15})");
  // The link that memory a makes to b is seen here from its other end. Without the tokens key the
  // answer has 82 bytes, and (82 + 3) / 4 gives 21.
  EXPECT_EQ(Do("POST", "/api/doc/links", R"({"collection":"mem","source":"b"})").Body,
            R"({"backlinks":[{"hook":"release v1.2.3 shipped, see [[b]]","name":"a"}],"links":[],"tokens":21})");

  const std::string node = r_->Config().NodeName;
  // Newest first, so the list runs backwards through the calls above. Keys without a value are
  // left out: no agent when none was given, no results for a remember. The last entry shows that
  // an agent named only in meta is recorded too. Remember events count the text alone, so 33 bytes
  // give 9 tokens.
  Json want = Json::array({
      Json{{"op", "links"}, {"via", "http"}, {"collection", "mem"}, {"text", "b"}, {"tokens", 21}, {"results", 1}},
      Json{{"op", "links"}, {"via", "http"}, {"collection", "mem"}, {"text", "a"}, {"agent", "bot"}, {"tokens", 15},
           {"results", 1}},
      Json{{"op", "recall"}, {"via", "http"}, {"collection", "mem"}, {"text", "plain words"},
           {"tokens", cutTokens}, {"results", 1}},
      Json{{"op", "recall"}, {"via", "http"}, {"collection", "mem"}, {"text", "what about v1.2.3"}, {"agent", "bot"},
           {"tokens", recallTokens}, {"results", 2}},
      Json{{"op", "remember"}, {"via", "http"}, {"collection", "mem"}, {"text", "third one"}, {"tokens", 3}},
      Json{{"op", "remember"}, {"via", "http"}, {"collection", "mem"}, {"text", "plain words"}, {"agent", "bot"},
           {"tokens", 3}},
      Json{{"op", "remember"}, {"via", "http"}, {"collection", "mem"}, {"text", "release v1.2.3 shipped, see [[b]]"},
           {"agent", "meta-agent"}, {"tokens", 9}},
  });
  // The node name is the same in every event, so it is added in one place instead of in each entry
  // above.
  for (auto& e : want) e["node"] = node;
  // Compared as JSON values, whatever the order of their keys.
  EXPECT_EQ(nlohmann::json::parse(Events().dump()), nlohmann::json::parse(want.dump()));
}

TEST_F(MemoryRoutes, RecallByOtherNodes) {
  Put("mem", {Json{{"_id", "x"}, {"text", "kept here"}}});
  // Scatter: the hits of every answering node become previews.
  std::vector<Json> scatterFilters;
  s_.ScatterDocFind = [&](const std::string& coll, const Json& filter, int64_t k) -> base::Result<ScatterFound> {
    EXPECT_EQ(coll, "mem");
    // The request sends k = -1, so a value below one must have been replaced by the default of 5
    // before the hook is called.
    EXPECT_EQ(k, 5);
    scatterFilters.push_back(filter);
    ScatterFound f;
    // Similarity is one minus the distance, so 0.25 is shown as 0.75. The second hit is no JSON
    // and gives no preview, but the event at the end of this test still counts two results.
    f.Hits = {{R"({"_id":"p","text":"from p","emb":[1]})", 0.25, 1}, {"not json", 0.5, 2}};
    f.Nodes = {"n1", "n2"};
    return f;
  };
  Json sc = Timeless(Do("POST", "/api/doc/recall", R"({"collection":"mem","text":"q","scatter":true,"k":-1})"));
  EXPECT_EQ(sc.dump(),
            R"({"documents":[{"_id":"p","similarity":0.75,"text":"from p","textLen":6}],"scatter":{"nodes":["n1","n2"],"shards":2}})");
  ASSERT_EQ(scatterFilters.size(), 1u);
  // The filter sent to the other nodes already carries the vector, so they can search without
  // embedding the text themselves.
  EXPECT_TRUE(scatterFilters[0]["emb"]["$similar"].is_array());

  // Members missing here: a node holding them all answers, or both errors are told.
  Put("mem", {Json{{"_id", "y"}, {"text", "newer"}}});
  DropNewestMember("mem");
  // No remote hook is set yet, so the answer is the local refusal alone. It is kept to build the
  // joined message expected below.
  const std::string missing =
      Body(Do("POST", "/api/doc/recall", R"({"collection":"mem","text":"q"})"))["error"].get<std::string>();
  EXPECT_NE(missing.find("needs every member local"), std::string::npos) << missing;
  s_.RemoteDocFind = [&](const std::string& coll, const Json& filter, int64_t limit,
                         bool countOnly) -> base::Result<RemoteFound> {
    EXPECT_EQ(coll, "mem");
    // The k of the request is passed on as the limit of the remote find.
    EXPECT_EQ(limit, 3);
    EXPECT_FALSE(countOnly);
    EXPECT_TRUE(filter["emb"]["$similar"].is_array());
    if (!remoteUp_) return base::Error("holder gone");
    RemoteFound f;
    f.Docs = R"([{"_id":"y","text":"newer"}])";
    f.Dists = "[0.5]";
    f.Node = "holder";
    return f;
  };
  EXPECT_EQ(Body(Do("POST", "/api/doc/recall", R"({"collection":"mem","text":"q","k":3})")),
            (Json{{"error", missing + "; remote: holder gone"}}));
  remoteUp_ = true;
  Json rf = Timeless(Do("POST", "/api/doc/recall", R"({"collection":"mem","text":"q","k":3})"));
  // The remote document takes its similarity from the separate list of distances: 1 - 0.5 is 0.5.
  // The answer names the node that ran the find.
  EXPECT_EQ(rf.dump(),
            R"({"answeredBy":"holder","documents":[{"_id":"y","similarity":0.5,"text":"newer","textLen":5}]})");

  // No embedder here: the whole recall is forwarded to a node that has one.
  Embedder(false);
  s_.RemoteRecall = [&](const std::string& coll, const std::string& text, int64_t k, int64_t maxChars, bool scatter,
                        const std::string& agent) -> base::Result<RemoteRecalled> {
    // The values are compared after the route has read them: the missing k has become 5 and
    // maxChars 7.8 has become 7. The agent goes along to the other node.
    EXPECT_EQ(std::make_tuple(coll, text, k, maxChars, scatter, agent),
              std::make_tuple(std::string("mem"), std::string("q"), int64_t{5}, int64_t{7}, false,
                              std::string("bot")));
    return RemoteRecalled{R"([{"text":"x"}])", "peer", 3, 4};
  };
  // The timings are the peer's own 3 and 4, so this answer is fixed and can be compared whole.
  // Without its tokens key it has 92 bytes, and (92 + 3) / 4 gives 23.
  EXPECT_EQ(Do("POST", "/api/doc/recall", R"({"collection":"mem","text":"q","maxChars":7.8,"agent":"bot"})").Body,
            R"({"answeredBy":"peer","documents":[{"text":"x"}],"embedMs":3,"embeddedBy":"peer","queryMs":4,"tokens":23})");
  // A peer may send null when it found nothing. The answer must still hold a list, so that a
  // client can loop over documents without a check.
  s_.RemoteRecall = [](auto&&...) -> base::Result<RemoteRecalled> { return RemoteRecalled{"null", "peer", 1, 1}; };
  EXPECT_EQ(Body(Do("POST", "/api/doc/recall", R"({"collection":"mem","text":"q"})"))["documents"], Json::array());
  s_.RemoteRecall = [](auto&&...) -> base::Result<RemoteRecalled> { return base::Error("peer has no embedder"); };
  EXPECT_EQ(Do("POST", "/api/doc/recall", R"({"collection":"mem","text":"q"})").Body,
            R"({"error":"peer has no embedder"})");

  // Who answered, as the events record it (the failed recalls record nothing).
  std::vector<std::pair<std::string, int64_t>> by;
  for (const auto& e : Events()) by.emplace_back(e.value("answeredBy", ""), e.value("results", 0));
  // Newest first: the null answer with 0 results, the forwarded recall with 1, the remote find,
  // then the scatter over two nodes. "(fwd)" sets a recall handed over whole apart from a find
  // that another node ran for this one.
  EXPECT_EQ(by, (std::vector<std::pair<std::string, int64_t>>{
                    {"peer (fwd)", 0}, {"peer (fwd)", 1}, {"holder", 1}, {"scatter/2", 2}}));
}

}  // namespace
}  // namespace vexil::ui
