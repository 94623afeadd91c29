/*
 * Tests the names, view statements, runs, sandbox, statistics and keyed views of the table layer.
 * The pure text helpers are checked with tables of inputs and exact outputs. The rest share a
 * fixture that makes a fresh library in a temporary directory, writes Parquet members with a real
 * DuckDB process, commits tables over them and runs SQL through the public entry points. Settings
 * come from a replaced environment lookup, which is process-wide, as are the hooks some tests set,
 * so each must be put back before the next test.
 */
#include "lake/libfixture_test.h"
#include "lake/tables/views.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "keys/keys.h"
#include "lake/envfake_test.h"
#include "lake/tables/replicate.h"
#include "lake/wrapkey_test.h"

namespace vexil::lake {
namespace {

using testing::kDuck;
using Vars = std::map<std::string, std::string>;
using Json = nlohmann::ordered_json;

// Replaces the process-wide environment lookup for as long as the object lives. Scopes do not
// stack: the destructor clears the lookup instead of bringing back an outer one, so a test that
// goes on after an inner FakeEnv has to call Reenv().
class FakeEnv {
 public:
  // The lookup is built from the member, not from the parameter, whose contents cannot be relied
  // on after the move.
  explicit FakeEnv(Vars vars) : vars_(std::move(vars)) {
    SetEnvLookup(testing::EnvFrom(vars_));
  }
  ~FakeEnv() { SetEnvLookup(nullptr); }

 private:
  Vars vars_;
};

// The view name drops ".table" and turns the remaining dots and unfit characters into underscores,
// while the reference splits at the first dot into schema and name. An empty prefix or "main"
// gives no schema: "../x.table" has the view name "___x" but the reference "__x", since the first
// dot is used up by the split. A name left with underscores alone, such as "!!!", cannot be bound.
TEST(ViewNames, FromFileNames) {
  struct Case {
    std::string file, view, schema, ref, alias;
    bool bindable;
  } cases[] = {
      {"sales.table", "sales", "", "\"sales\"", "", true},
      {"sales.q1.table", "sales_q1", "sales", "\"sales\".\"q1\"",
       "CREATE OR REPLACE VIEW \"vexil_compat\".\"sales_q1\" AS SELECT * FROM \"sales\".\"q1\";", true},
      {"orders.collection", "orders_collection", "", "\"orders\"", "", true},
      {"main.x.table", "main_x", "", "\"x\"", "", true},
      {"!!!.table", "___", "", "\"___\"", "", false},
      {"a\"b;c\n.output /x.table", "a_b_c__output__x", "a_b_c_", "\"a_b_c_\".\"output__x\"",
       "CREATE OR REPLACE VIEW \"vexil_compat\".\"a_b_c__output__x\" AS SELECT * FROM \"a_b_c_\".\"output__x\";", true},
      {"d\"b.t'.table", "d_b_t_", "d_b", "\"d_b\".\"t_\"",
       "CREATE OR REPLACE VIEW \"vexil_compat\".\"d_b_t_\" AS SELECT * FROM \"d_b\".\"t_\";", true},
      {"../x.table", "___x", "", "\"__x\"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ViewNameOf(c.file), c.view) << c.file;
    EXPECT_EQ(SchemaOf(c.file), c.schema) << c.file;
    EXPECT_EQ(ViewRefOf(c.file), c.ref) << c.file;
    EXPECT_EQ(QualifiedAliasStmt(c.file), c.alias) << c.file;
    EXPECT_EQ(HasBindableName(c.file), c.bindable) << c.file;
  }
  // Four files give two statements: "z" occurs twice but is created once, "e.table" has no schema,
  // and the result is sorted, not in file order.
  EXPECT_EQ(SchemaStmtsFor({"z.a.table", "b.c.table", "z.d.table", "e.table"}),
            (std::vector<std::string>{"CREATE SCHEMA IF NOT EXISTS \"b\";", "CREATE SCHEMA IF NOT EXISTS \"z\";"}));
  EXPECT_EQ(lastIdent("\"db\".\"orders\""), "orders");
  EXPECT_EQ(lastIdent("orders"), "orders");
}

// A semicolon separates statements only outside strings, quoted names, comments and dollar quotes,
// and only when text follows it. An unclosed quote or comment swallows the rest, so its semicolon
// does not count. "$1" is a parameter and opens no dollar quote, because a tag cannot begin with a
// digit; the semicolon after it therefore counts.
TEST(ViewRuns, SeveralStatements) {
  struct Case {
    std::string q;
    bool several;
  } cases[] = {
      {"SELECT 1", false},
      {"SELECT 1; SELECT 2", true},
      {"SELECT ';'", false},
      {"SELECT 'it''s;'", false},
      {"SELECT \"a;b\" FROM t", false},
      {"SELECT 1 -- ;\n", false},
      {"SELECT 1 -- x\n; SELECT 2", true},
      {"SELECT /* ; */ 1", false},
      {"SELECT /* ; 1", false},
      {"SELECT $$;$$", false},
      {"SELECT $t$ ; $t$", false},
      {"SELECT $t$ ; ", false},
      {"SELECT $1; SELECT 2", true},
      {"SELECT 'open ; ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(severalStatements(c.q), c.several) << c.q;
}

// HUGEINT, UBIGINT and DECIMAL columns are cast to text so that JSON keeps their exact digits, and
// BIGINT stays a number. The type is matched whatever its case, as "decimal(18,3)" shows, and a
// quote inside a column name is doubled in both places where the name is written.
TEST(ViewRuns, WideNumericsAreQuoted) {
  std::vector<Json> desc = {
      Json{{"column_name", "a\"b"}, {"column_type", "HUGEINT"}},
      Json{{"column_name", "n"}, {"column_type", "BIGINT"}},
      Json{{"column_name", "d"}, {"column_type", "decimal(18,3)"}},
      Json{{"column_name", "u"}, {"column_type", "UBIGINT"}},
  };
  EXPECT_EQ(quoteWideNumerics(desc, "SELECT 1"),
            "SELECT * REPLACE (CAST(\"a\"\"b\" AS VARCHAR) AS \"a\"\"b\", CAST(\"d\" AS VARCHAR) AS \"d\", "
            "CAST(\"u\" AS VARCHAR) AS \"u\") FROM (SELECT 1)");
  // With no wide column the query comes back unchanged, without the outer SELECT.
  EXPECT_EQ(quoteWideNumerics({desc[1]}, "SELECT 1"), "SELECT 1");
}

TEST(ViewRuns, TmpParquetIsPrivateAndCounted) {
  std::string a = TmpParquet("c/x"), b = TmpParquet("c/x");
  EXPECT_NE(a, b);
  // Reads the counter between the last "-" and the last "." of the path, so dashes in the
  // directory or the base name do not matter.
  auto num = [](const std::string& p) {
    auto e = p.rfind('.');
    auto s = p.rfind('-', e);
    return std::stoull(p.substr(s + 1, e - s - 1));
  };
  EXPECT_EQ(num(b), num(a) + 1);
  std::string dir = a.substr(0, a.rfind('/'));
  EXPECT_EQ(dir, b.substr(0, b.rfind('/')));
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must admit the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The slash of "c/x" becomes an underscore; kept as it was, it would name a subdirectory that
  // nobody has made.
  EXPECT_EQ(a.substr(a.rfind('/') + 1).rfind("brelmont-c_x-", 0), 0u) << a;
}

// A library with Parquet members written by the DuckDB stand-in.
class Lake : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("lake-views");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "lake-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    ResetCatalogState();
    Reenv();
  }
  // Back to the fixture's settings after a test replaced them.
  void Reenv() {
    // The old object must go before the new one is made. A plain assignment would construct the
    // new FakeEnv first and then destroy the old one, whose destructor would clear the lookup just
    // set.
    env_.reset();
    // TMPDIR points into the fixture's directory, so the private directories of the runs appear
    // there, where the sandbox test can look for leftovers.
    env_ = std::make_unique<FakeEnv>(Vars{{"VEXIL_DUCKDB", kDuck}, {"VEXIL_DUCKDB_RSS_MAX", "0"}, {"TMPDIR", dir_}});
  }
  void TearDown() override {
    env_.reset();
    // The expansion hook is global, so one set by a test would otherwise rewrite the queries of
    // the tests after it.
    SQLExpand.Reset();
    // SetUp can stop at its assertion before a library exists, which leaves the pointer null. The
    // library is closed before its directory is removed.
    if (r_) (void)r_->Close();
    (void)base::RemoveAll(dir_);
  }
  // Writes the query's rows as a Parquet file and adds it to the library; its blob hash.
  std::string Member(const std::string& select, const std::string& key = "") {
    // The counter gives every member its own path, so a later call never writes over an earlier
    // file.
    std::string p = dir_ + "/m" + std::to_string(n_++) + ".parquet";
    std::vector<std::string> stmts;
    std::string opt;
    if (!key.empty()) {
      // A key is registered under a name, and the COPY option refers to that name, so this
      // statement has to run before the COPY. With an empty key neither is added and the file is
      // written in the clear.
      stmts.push_back("PRAGMA add_parquet_key('k', " + sqlQuote(key) + ");");
      opt = ", ENCRYPTION_CONFIG {footer_key: 'k'}";
    }
    auto w = runDuckTimed(kDuck, stmts, "COPY (" + select + ") TO " + sqlQuote(p) + " (FORMAT parquet" + opt + ")",
                          false, std::chrono::nanoseconds::zero());
    // EXPECT is used because a function that returns a value cannot hold an ASSERT. A failed write
    // or add is recorded, and the caller gets an empty hash if the add failed.
    EXPECT_TRUE(w.ok()) << w.status().message();
    auto h = r_->AddFile(p, {}, {});
    EXPECT_TRUE(h.ok()) << h.status().message();
    return h.ok() ? *h : "";
  }
  void Commit(const std::string& name, const std::vector<std::string>& members,
              std::optional<base::Json> enc = std::nullopt) {
    repo::TableEntry e;
    e.Name = name;
    e.Members = members;
    e.Encrypted = enc;
    auto res = r_->CommitTables({e});
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but goes on.
    ASSERT_TRUE(res.ok()) << res.status().message();
  }
  base::Result<std::string> Run(const std::string& q, bool json) { return SqlRun(*r_, q, json); }

  std::string dir_;
  int n_ = 0;
  std::unique_ptr<repo::Repo> r_;
  std::unique_ptr<FakeEnv> env_;
};

TEST_F(Lake, ViewStatementsInOrder) {
  std::string m1 = Member("SELECT 1 AS x");
  std::string m2 = Member("SELECT 2 AS x");
  std::string p1 = r_->BlobPath(m1), p2 = r_->BlobPath(m2);
  std::string absent(64, 'e');
  // One spec for each outcome: a qualified name, a table of two members, a name that cannot be
  // bound, a table with one absent member and a table with no members.
  auto vs = ViewStmtsPartial(*r_, {{"sales.q1.table", {m1}, nullptr, ""},
                                   {"orders.table", {m1, m2}, nullptr, ""},
                                   {"!!.table", {m1}, nullptr, ""},
                                   {"gone.table", {m1, absent}, nullptr, "gone (ref)"},
                                   {"empty.table", {}, nullptr, ""}});
  ASSERT_TRUE(vs.ok());
  // Schemas come before the views that live in them, and the search path is set before any view.
  // Its compat schema lets the flat name "sales_q1" resolve without a prefix. The alias follows
  // the view it selects from.
  EXPECT_EQ(vs->Stmts, (std::vector<std::string>{
                           "CREATE SCHEMA IF NOT EXISTS \"sales\";",
                           "CREATE SCHEMA IF NOT EXISTS \"vexil_compat\";",
                           "CREATE SCHEMA IF NOT EXISTS \"pg_compat\";",
                           "SET search_path='main,vexil_compat,pg_compat';",
                           "CREATE OR REPLACE VIEW \"sales\".\"q1\" AS SELECT * FROM read_parquet(['" + p1 + "']);",
                           "CREATE OR REPLACE VIEW \"vexil_compat\".\"sales_q1\" AS SELECT * FROM \"sales\".\"q1\";",
                           "CREATE OR REPLACE VIEW \"orders\" AS SELECT * FROM read_parquet(['" + p1 + "','" + p2 + "']);",
                       }));
  // The absent member is reported under the spec's Ref, the unbindable name under its file name,
  // and the table without members is left out without being reported.
  EXPECT_EQ(vs->Skipped, (std::vector<std::string>{"!!.table", "gone (ref)"}));

  // When no name is schema-qualified, the schema and search path statements are left out, so two
  // specs give exactly two statements.
  auto flat = ViewStmtsPartial(*r_, {{"orders.table", {m1}, nullptr, ""}, {"users.collection", {m2}, nullptr, ""}});
  ASSERT_TRUE(flat.ok());
  ASSERT_EQ(flat->Stmts.size(), 2u);
  EXPECT_EQ(flat->Stmts[1].rfind("CREATE OR REPLACE VIEW \"users\" AS", 0), 0u);
}

TEST_F(Lake, KeysAreNamedOncePerKey) {
  std::string m = Member("SELECT 1 AS x");
  const std::string cur = base::Base64Encode(std::string(32, 'a'));
  const std::string old = base::Base64Encode(std::string(32, 'o'));
  const std::string data = base::Base64Encode(std::string(16, 'd'));
  ASSERT_TRUE(r_->SetEncryptionKey(cur, {old}).ok());
  base::Json wrapped = {{"mk", keys::KeyID(old)}, {"k", testkeys::Wrap(old, data, "c.collection")}};
  base::Json badWrap = {{"mk", keys::KeyID(old)}, {"k", testkeys::Wrap(old, "short'); --", "d.collection")}};
  // Each marker takes its own path. "true" means the library's current key, an object holds a data
  // key wrapped under the master key that "mk" identifies, here the older one, and "false" means
  // no encryption. The wrapped text for d opens but is no Parquet key, so that view is made
  // without a key and the text reaches no statement.
  auto vs = ViewStmtsPartial(*r_, {{"a.collection", {m}, true, ""},
                                   {"b.collection", {m}, true, ""},
                                   {"c.collection", {m}, wrapped, ""},
                                   {"d.collection", {m}, badWrap, ""},
                                   {"e.collection", {m}, false, ""}});
  ASSERT_TRUE(vs.ok());
  std::string all;
  for (const auto& s : vs->Stmts) all += s + "\n";
  std::string p = r_->BlobPath(m);
  // Tables a and b share one key, so it is registered once as vexil_k0. The next distinct key gets
  // vexil_k1, registered just before the first view that needs it.
  EXPECT_EQ(vs->Stmts, (std::vector<std::string>{
                           "PRAGMA add_parquet_key('vexil_k0', '" + cur + "');",
                           "CREATE OR REPLACE VIEW \"a\" AS SELECT * FROM read_parquet(['" + p +
                               "'], encryption_config={footer_key: 'vexil_k0'});",
                           "CREATE OR REPLACE VIEW \"b\" AS SELECT * FROM read_parquet(['" + p +
                               "'], encryption_config={footer_key: 'vexil_k0'});",
                           "PRAGMA add_parquet_key('vexil_k1', '" + data + "');",
                           "CREATE OR REPLACE VIEW \"c\" AS SELECT * FROM read_parquet(['" + p +
                               "'], encryption_config={footer_key: 'vexil_k1'});",
                           "CREATE OR REPLACE VIEW \"d\" AS SELECT * FROM read_parquet(['" + p + "']);",
                           "CREATE OR REPLACE VIEW \"e\" AS SELECT * FROM read_parquet(['" + p + "']);",
                       }))
      << all;
}

TEST_F(Lake, QueriesOverTablesJsonCopyStreamedAndText) {
  std::string m1 = Member("SELECT range AS id, range * 10 AS v, 'n' || range AS s FROM range(0, 3)");
  std::string m2 = Member("SELECT range AS id, range * 10 AS v, 'n' || range AS s FROM range(3, 5)");
  Commit("sales.q1.table", {m1, m2});
  // The two members hold ids 0 to 4, so v is 0, 10, 20, 30 and 40, which gives a count of 5 and a
  // total of 100. The long literal is 2^127 - 1, the largest HUGEINT, which a JSON number read as
  // a double would round. The closing semicolon must be accepted.
  const std::string q =
      "SELECT count(*) AS n, sum(v) AS total, CAST(170141183460469231731687303715884105727 AS HUGEINT) AS h, "
      "CAST(12.345 AS DECIMAL(18,3)) AS d FROM sales_q1;";
  auto copy = Run(q, true);
  ASSERT_TRUE(copy.ok()) << copy.status().message();
  auto rows = Json::parse(*copy);
  ASSERT_EQ(rows.size(), 1u);
  // count(*) is a BIGINT and stays a JSON number, while the three wide columns below arrive as
  // strings.
  EXPECT_EQ(rows[0]["n"], 5);
  EXPECT_EQ(rows[0]["total"], "100");  // sum of BIGINT is HUGEINT
  EXPECT_EQ(rows[0]["h"], "170141183460469231731687303715884105727");
  EXPECT_EQ(rows[0]["d"], "12.345");
  {
    // With VEXIL_JSON_COPY at 0 the output takes the streamed path, which must give the same rows,
    // wide numbers as strings included.
    FakeEnv streamed(Vars{{"VEXIL_DUCKDB", kDuck}, {"VEXIL_DUCKDB_RSS_MAX", "0"}, {"VEXIL_JSON_COPY", "0"}});
    auto s = Run(q, true);
    ASSERT_TRUE(s.ok()) << s.status().message();
    EXPECT_EQ(Json::parse(*s), rows);
  }
  // The inner FakeEnv has cleared the lookup on leaving its block, so the fixture's settings must
  // be set again.
  Reenv();
  // A query the JSON copy cannot wrap is streamed instead.
  auto shown = Run("SHOW TABLES", true);
  ASSERT_TRUE(shown.ok()) << shown.status().message();
  // Only the flat alias is listed; the view it reads lies in schema "sales", which is not on the
  // search path.
  EXPECT_EQ(*shown, "[{\"name\":\"sales_q1\"}]\n");
  // The schema-qualified name reaches the same view.
  auto text = Run("SELECT s FROM sales.q1 ORDER BY id DESC LIMIT 1", false);
  ASSERT_TRUE(text.ok()) << text.status().message();
  EXPECT_NE(text->find("n4"), std::string::npos) << *text;

  // A query ending in ";" is one statement; two are refused, and so is a command.
  struct Bad {
    std::string q, msg;
  } bad[] = {
      {"SELECT 1; SELECT 2", "several statements: one query per request"},
      {"SELECT E'\\''; COPY (SELECT 1) TO 'x'", "several statements: one query per request"},
      {"  .output /tmp/x", "a command is not a query: one query per request"},
      {"COPY (SELECT 1) TO 'x.csv'", "only queries run here: a statement that writes or changes settings is refused"},
      {"/* c */ EXPLAIN ANALYZE COPY (SELECT 1) TO 'x.csv'",
       "only queries run here: a statement that writes or changes settings is refused"},
      {"SET threads=1", "only queries run here: a statement that writes or changes settings is refused"},
      // A mistyped query is a syntax error, not a write.
      {"SELEC 1", "syntax error at or near \"SELEC\""},
      {"  -- note\n selct * from t", "syntax error at or near \"selct\""},
      {"INSERT INTO t VALUES (1)", "only queries run here: a statement that writes or changes settings is refused"},
      {"SELECT 1) TO 'x.csv' (FORMAT csv) --", "the query leaves a parenthesis, quote or comment open"},
      {"SELECT 'a", "the query leaves a parenthesis, quote or comment open"},
  };
  // Some cases need a closer look. In E'\'' the backslash escapes the second quote, so the string
  // ends at the third and the semicolon after it does separate; read without the escape, the COPY
  // would seem to be inside the string. EXPLAIN ANALYZE executes the statement it explains, so it
  // counts as a write. "SELECT 1) TO ..." would close the parenthesis of a COPY wrapped around it
  // and choose its own target. Text and Parquet runs must refuse with the same words.
  for (const auto& b : bad) {
    auto r = Run(b.q, true);
    ASSERT_FALSE(r.ok()) << b.q;
    EXPECT_EQ(r.status().message(), b.msg);
    auto e = SqlRunParquetTo(*r_, b.q, [](std::string_view) { return base::OkStatus(); });
    EXPECT_EQ(e.message(), b.msg);
  }
}

TEST_F(Lake, UserSqlRunsSandboxed) {
  Commit("t.table", {Member("SELECT 1 AS x")});
  std::string outside = dir_ + "/outside";
  ASSERT_TRUE(base::MakeDirs(outside, 0755).ok());
  ASSERT_TRUE(base::WriteFile(outside + "/data.csv", "a\n1\n").ok());
  // The second path begins with the blob store's prefix but climbs out through "..", so comparing
  // the raw text alone would let it pass. The others read, write or attach outside, plant a file
  // among the blobs, or try to loosen the sandbox.
  const std::string tries[] = {
      "SELECT * FROM read_csv('" + outside + "/data.csv')",
      "SELECT * FROM read_parquet('" + r_->Root() + "/blobs/../config.json')",
      "COPY (SELECT 1) TO '" + outside + "/out.csv'",
      "EXPLAIN ANALYZE COPY (SELECT 'x') TO '" + r_->Root() + "/blobs/planted.csv'",
      "SELECT 1) TO '" + r_->Root() + "/blobs/planted.csv' (FORMAT csv) --",
      "ATTACH '" + outside + "/x.db' AS x",
      "SET enable_external_access=true",
      "SET lock_configuration=false",
  };
  for (bool json : {true, false}) {
    for (const auto& q : tries) {
      auto r = Run(q, json);
      EXPECT_FALSE(r.ok()) << q;
      auto e = SqlRunParquetTo(*r_, q, [](std::string_view) { return base::OkStatus(); });
      EXPECT_FALSE(e.ok()) << q;
    }
  }
  DIR* d = opendir(outside.c_str());
  ASSERT_NE(d, nullptr);
  // Counts the entries whose names do not begin with a dot. Only data.csv, put there by the test,
  // may remain; out.csv or x.db would raise the count.
  int entries = 0;
  while (auto* e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(base::FileExists(r_->Root() + "/blobs/planted.csv"));
  // The run directories are gone.
  d = opendir(dir_.c_str());
  while (auto* e = readdir(d)) EXPECT_NE(std::string(e->d_name).rfind("vexil-out-", 0), 0u) << e->d_name;
  closedir(d);
}

// DuckDB compares path prefixes, so a directory link inside the blob store would take SQL out of
// the sandbox: no run starts while one leads out (a link that stays inside is harmless).
TEST_F(Lake, ALinkOutOfTheBlobStoreStopsEveryRun) {
  Commit("t.table", {Member("SELECT 1 AS x")});
  std::string outside = dir_ + "/outside";
  ASSERT_TRUE(base::MakeDirs(outside, 0755).ok());
  ASSERT_TRUE(base::WriteFile(outside + "/secret.csv", "a\n42\n").ok());
  const std::string link = r_->Root() + "/blobs/zz";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  const std::string reads = "SELECT * FROM read_csv('" + link + "/secret.csv')";
  // The second query touches no file at all and must be refused too, because the links are checked
  // before any run and not when a path is used.
  for (const std::string& q : {reads, std::string("SELECT 1 AS one")}) {
    for (bool json : {true, false}) {
      auto r = Run(q, json);
      ASSERT_FALSE(r.ok()) << q << ": " << *r;
      EXPECT_NE(r.status().message().find("is a link that leads out"), std::string::npos) << r.status().message();
    }
    auto e = SqlRunParquetTo(*r_, q, [](std::string_view) { return base::OkStatus(); });
    EXPECT_NE(e.message().find("is a link that leads out"), std::string::npos) << e.message();
  }
  // A dangling link could be written through: it stops runs too.
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/not-yet").c_str(), link.c_str()), 0);
  EXPECT_FALSE(Run("SELECT 1 AS one", true).ok());
  // A link that stays inside the blob store does not.
  ASSERT_EQ(::unlink(link.c_str()), 0);
  // This link resolves to the blob store itself, so following it never leaves the listed
  // directories.
  ASSERT_EQ(::symlink((r_->Root() + "/blobs").c_str(), link.c_str()), 0);
  auto ok = Run("SELECT 1 AS one", true);
  EXPECT_TRUE(ok.ok()) << ok.status().message();
}

// A link checked while it stays inside may be changed to lead out once the run has started: the
// runner holds itself to the sandbox's directories by where each path resolves when it is opened.
// Here the link leads out from the start and the sandbox's statements are given without the check,
// as the run would meet the link changed after it.
TEST_F(Lake, TheSandboxHoldsForTheWholeRun) {
  // With flag 1 and no attributes this call creates nothing and returns the version of Landlock
  // the kernel supports, or -1 where it is missing or disabled.
  if (syscall(__NR_landlock_create_ruleset, nullptr, 0, 1U) < 1) GTEST_SKIP() << "the kernel has no Landlock";
  std::string outside = dir_ + "/outside";
  ASSERT_TRUE(base::MakeDirs(outside, 0755).ok());
  ASSERT_TRUE(base::WriteFile(outside + "/secret.csv", "a\n42\n").ok());
  const std::string blobs = r_->Root() + "/blobs";
  ASSERT_TRUE(base::MakeDirs(blobs + "/ab", 0755).ok());
  ASSERT_TRUE(base::WriteFile(blobs + "/ab/inside.csv", "a\n7\n").ok());
  ASSERT_EQ(::symlink(outside.c_str(), (blobs + "/zz").c_str()), 0);
  // Besides the directory link there is a link to a single file, placed in an ordinary
  // subdirectory, so both a path component and the last name are covered.
  ASSERT_EQ(::symlink((outside + "/secret.csv").c_str(), (blobs + "/ab/flipped.csv").c_str()), 0);
  ASSERT_EQ(::symlink((blobs + "/ab").c_str(), (blobs + "/in").c_str()), 0);
  // The order matters: DuckDB no longer accepts a change to allowed_directories once external
  // access is off, and after the lock it accepts no setting at all.
  const std::vector<std::string> sandbox = {"SET allowed_directories=[" + sqlQuote(blobs + "/") + "];",
                                            "SET enable_external_access=false;", "SET lock_configuration=true;"};
  for (const std::string& path : {blobs + "/zz/secret.csv", blobs + "/ab/flipped.csv"}) {
    auto r = runDuckTimed(kDuck, sandbox, "SELECT * FROM read_csv(" + sqlQuote(path) + ")", true,
                          std::chrono::seconds(60));
    EXPECT_FALSE(r.ok()) << path << ": " << *r;
  }
  auto w = runDuckTimed(kDuck, sandbox, "COPY (SELECT 1) TO " + sqlQuote(blobs + "/zz/planted.csv"), false,
                        std::chrono::seconds(60));
  EXPECT_FALSE(w.ok()) << "written through the link";
  // The failed status alone would not show that nothing was written, so the target behind the link
  // is checked as well.
  EXPECT_FALSE(base::FileExists(outside + "/planted.csv"));
  // What lies inside stays readable, through a link that stays inside too, on every worker thread.
  for (const std::string& path : {blobs + "/ab/inside.csv", blobs + "/in/inside.csv"}) {
    // The same file is read twice in one call, so its single value 7 sums to 14.
    auto r = runDuckTimed(kDuck, sandbox,
                          "SELECT sum(a) AS s FROM read_csv([" + sqlQuote(path) + ", " + sqlQuote(path) + "])", true,
                          std::chrono::seconds(60));
    ASSERT_TRUE(r.ok()) << path << ": " << r.status().message();
    EXPECT_EQ(Json::parse(lastJSONResult(*r))[0]["s"], "14") << path;  // a sum of BIGINT is a HUGEINT
  }
}

TEST_F(Lake, HostileNamesStayNames) {
  std::string m = Member("SELECT 7 AS x");
  const std::string names[] = {
      "a\"; DROP VIEW x; --.table", "q'uote.table", "semi;colon.collection", "line\n.output /tmp/pwn\nx.table",
      "../../etc.table", ".output " + dir_ + "/pwn.table",
  };
  for (const auto& n : names) Commit(n, {m});
  auto ts = localTables(*r_, false);
  ASSERT_TRUE(ts.ok());
  std::vector<ViewSpec> specs;
  for (const auto& t : *ts) specs.push_back({t.Name, t.Man.Members, t.Man.Encrypted, ""});
  auto vs = ViewStmtsPartial(*r_, specs);
  ASSERT_TRUE(vs.ok());
  for (const auto& s : vs->Stmts) {
    EXPECT_EQ(s.find('\n'), std::string::npos) << s;
    // The first semicolon must also be the last character, so no name can end a statement early
    // and begin another.
    EXPECT_EQ(s.find(';'), s.size() - 1) << s;
    // The only literals are blob paths (and the search path).
    bool lit = s.find("read_parquet") != std::string::npos || s.rfind("SET search_path", 0) == 0;
    // Each table has one member, so its view has one path literal and therefore two quotes; a
    // quote from a name would change the count.
    EXPECT_EQ(std::count(s.begin(), s.end(), '\''), lit ? 2 : 0) << s;
  }
  // Each view gives 7, so the sum is 21. "../../etc.table" is read as "_____etc" with five
  // underscores: its first dot is taken by the split, and the five characters left before "etc"
  // are replaced one by one.
  auto all = Run("SELECT (SELECT x FROM \"q_uote\") + (SELECT x FROM \"semi_colon\") + (SELECT x FROM \"_____etc\") "
                 "AS s",
                 true);
  ASSERT_TRUE(all.ok()) << all.status().message();
  EXPECT_EQ(Json::parse(*all)[0]["s"], 21);
  EXPECT_FALSE(base::FileExists("/tmp/pwn"));
  EXPECT_FALSE(base::FileExists(dir_ + "/pwn.table"));
  // A manifest naming a path instead of a member does not decode, so it never reaches a view.
  repo::TableEntry e;
  e.Name = "evil.table";
  e.Members = std::vector<std::string>{"../../../../etc/passwd"};
  ASSERT_TRUE(r_->CommitTables({e}).ok());
  auto ts2 = localTables(*r_, false);
  ASSERT_TRUE(ts2.ok());
  for (const auto& t : *ts2) EXPECT_NE(t.Name, "evil.table");
}

TEST_F(Lake, OneViewNameForTwoFilesIsNotedAndHostileMarkersStayOut) {
  std::string m1 = Member("SELECT 1 AS x"), m2 = Member("SELECT 2 AS x");
  ASSERT_TRUE(r_->SetEncryptionKey(base::Base64Encode(std::string(32, 'k')), {}).ok());
  ::testing::internal::CaptureStderr();
  auto vs = ViewStmtsPartial(*r_, {{"orders.table", {m1}, nullptr, ""},
                                   {"orders.collection", {m2}, Json{{"mk", "x'); --"}, {"k", "';\n.output /tmp/k"}}, ""}});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(vs.ok());
  // Both files map to the view "orders". The later spec wins because its CREATE OR REPLACE takes
  // the place of the first, and the note names the file that queries will read.
  EXPECT_EQ(err, "note: orders.table and orders.collection are both the view \"orders\" — queries read orders.collection\n");
  // Two statements mean that no key was registered for the marker, and the exact text below shows
  // that nothing of it reached the SQL.
  ASSERT_EQ(vs->Stmts.size(), 2u);
  EXPECT_EQ(vs->Stmts[1], "CREATE OR REPLACE VIEW \"orders\" AS SELECT * FROM read_parquet(['" + r_->BlobPath(m2) + "']);");
}

TEST_F(Lake, ParquetExportReadsBack) {
  Commit("orders.table", {Member("SELECT range AS id, range % 2 = 0 AS even FROM range(10)")});
  std::string bytes;
  // The writer may be called several times with pieces of the file, so the pieces are appended.
  // The query ends in a semicolon, which must not end up inside the statement wrapped around it.
  auto st = SqlRunParquetTo(*r_, "SELECT id FROM orders WHERE even ORDER BY id;", [&](std::string_view c) {
    bytes.append(c);
    return base::OkStatus();
  });
  ASSERT_TRUE(st.ok()) << st.message();
  std::string back = dir_ + "/back.parquet";
  ASSERT_TRUE(base::WriteFile(back, bytes).ok());
  // The list is sorted inside the aggregate, so the check does not depend on the order in which
  // rows are read back.
  auto rows = duckJSON(kDuck, {}, "SELECT list(id ORDER BY id) AS ids FROM read_parquet(" + sqlQuote(back) + ")");
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_EQ((*rows)[0]["ids"], Json::parse("[0,2,4,6,8]"));
}

TEST_F(Lake, BadInputGetsThePartsTexts) {
  Commit("t.table", {Member("SELECT 1 AS x")});
  {
    auto r = Run("SELECT * FROM nope", true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message().rfind("duckdb: exit status 1\n", 0), 0u) << r.status().message();
    EXPECT_NE(r.status().message().find("Table with name nope does not exist"), std::string::npos);
  }
  {
    // With neither VEXIL_DUCKDB nor a usable PATH no binary is found. Runs report that, while the
    // schema of a member that is not held is simply empty, without an error.
    FakeEnv none(Vars{{"PATH", "/nonexistent"}});
    EXPECT_EQ(Run("SELECT 1", true).status().message(), kNoDuckDB);
    EXPECT_EQ(SqlRunParquetTo(*r_, "SELECT 1", [](std::string_view) { return base::OkStatus(); }).message(), kNoDuckDB);
    auto sch = SchemaForMembers(*r_, {std::string(64, 'a')});
    ASSERT_TRUE(sch.ok());
    EXPECT_TRUE(sch->empty());
  }
  Reenv();
  {
    FakeEnv slow(Vars{{"VEXIL_DUCKDB", kDuck}, {"VEXIL_DUCKDB_RSS_MAX", "0"}, {"VEXIL_QUERY_TIMEOUT", "1"}});
    // The product of two ranges that start at 0 is never -1, so no row matches and about 10^11
    // pairs would have to be tried, far more than one second allows.
    auto r = Run("SELECT count(*) FROM range(10000000000) a, range(10) b WHERE a.range * b.range = -1", true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), timeoutErr(std::chrono::seconds(1)).message());
  }
  Reenv();
  // An error from the expansion hook reaches the caller word for word, and the query does not run.
  SQLExpand.Set([](repo::Repo&, const std::string&) -> base::Result<std::string> { return base::Error("no such decision"); });
  EXPECT_EQ(Run("SELECT 1", true).status().message(), "no such decision");
  // The hook's result is what runs: "SELECT 1" becomes "SELECT 1 + 1 AS y", which gives 2.
  SQLExpand.Set([](repo::Repo&, const std::string& q) -> base::Result<std::string> { return q + " + 1 AS y"; });
  auto y = Run("SELECT 1", true);
  ASSERT_TRUE(y.ok()) << y.status().message();
  EXPECT_EQ(Json::parse(*y)[0]["y"], 2);
}

TEST_F(Lake, StatisticsAndSchemaFromFooters) {
  std::string a = Member(
      "SELECT range AS id, range * 1.5::DOUBLE AS price, TIMESTAMP '2024-01-01 00:00:00' + INTERVAL (range) HOUR AS at, "
      "'k' || range AS name, repeat('z', 129) AS long FROM range(1, 11)");
  std::string b = Member("SELECT 50::BIGINT AS id, 2.5::DOUBLE AS price");
  // The second hash is not held. It is left out of both maps and does not spoil the statistics of
  // the first.
  auto [num, str] = AllStatsForMembers(*r_, {a, std::string(64, 'f')});
  ASSERT_TRUE(num && str);
  EXPECT_EQ((*num)[a]["id"], (std::vector<double>{1, 10}));
  EXPECT_EQ((*num)[a]["price"], (std::vector<double>{1.5, 15}));
  // Timestamps are reported as Unix seconds: 01:00 and 10:00 UTC on the first day of 2024.
  EXPECT_EQ((*num)[a]["at"], (std::vector<double>{1704070800, 1704103200}));
  // Text bounds follow string order, in which "k10" sorts before "k2", so the largest of k1 to k10
  // is "k9".
  EXPECT_EQ((*str)[a]["name"], (std::vector<std::string>{"k1", "k9"}));
  // The value is 129 characters long, one more than StrStatMax, so the column has no text
  // statistics.
  EXPECT_EQ((*str)[a].count("long"), 0u);
  EXPECT_EQ(num->count(std::string(64, 'f')), 0u);

  auto one = SchemaForMembers(*r_, {a});
  ASSERT_TRUE(one.ok()) << one.status().message();
  ASSERT_EQ(one->size(), 5u);
  EXPECT_EQ((*one)[0], (SchemaCol{"id", "BIGINT"}));
  // The first member sets the schema the others are compared with, so swapping the arguments
  // changes the message. Here the second has extra columns, and the first of them, "at", is named.
  auto two = SchemaForMembers(*r_, {b, a});
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.status().message(), "member " + a.substr(0, 10) + " has column \"at\" missing from " + b.substr(0, 10));
  // A bare 1 is an INTEGER, so the names agree and only the type of "price" differs from the
  // DOUBLE in b.
  std::string c = Member("SELECT 1::BIGINT AS id, 1 AS price");
  auto typed = SchemaForMembers(*r_, {b, c});
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.status().message(), "member " + c.substr(0, 10) + " column \"price\" is INTEGER but " +
                                          b.substr(0, 10) + " has DOUBLE — CAST to align");
  auto fewer = SchemaForMembers(*r_, {a, b});
  ASSERT_FALSE(fewer.ok());
  EXPECT_EQ(fewer.status().message().rfind("member " + b.substr(0, 10) + " is missing column \"", 0), 0u);
}

TEST_F(Lake, UndecodableOutputLeavesStatisticsAndSchemaOut) {
  std::string m = Member("SELECT 1 AS x");
  std::string fake = dir_ + "/duckdb-garbage";
  // The script drains its input, so that the caller can finish writing, then prints JSON that is
  // cut off and exits with success. Only the decoding can fail.
  ASSERT_TRUE(base::WriteFile(fake, "#!/bin/sh\ncat >/dev/null\necho '[{\"f\": broken'\n", 0755).ok());
  FakeEnv garbage(Vars{{"VEXIL_DUCKDB", fake}, {"VEXIL_DUCKDB_RSS_MAX", "0"}});
  // No value at all, rather than empty maps, tells the caller that the statistics could not be
  // read.
  auto [num, str] = AllStatsForMembers(*r_, {m});
  EXPECT_FALSE(num.has_value());
  EXPECT_FALSE(str.has_value());
  auto sch = SchemaForMembers(*r_, {m});
  ASSERT_TRUE(sch.ok()) << sch.status().message();
  EXPECT_TRUE(sch->empty());
}

TEST_F(Lake, StatisticsRunFourHundredFilesAtATime) {
  // A wrapper counts the DuckDB processes.
  std::string count = dir_ + "/runs";
  std::string wrap = dir_ + "/duckdb-counting";
  // Adds a line to the count file and then replaces itself with the real DuckDB, passing on its
  // arguments and input.
  ASSERT_TRUE(base::WriteFile(wrap, "#!/bin/sh\necho run >> '" + count + "'\nexec '" + kDuck + "' \"$@\"\n", 0755).ok());
  std::string src = dir_ + "/one.parquet";
  ASSERT_TRUE(runDuckTimed(kDuck, {}, "COPY (SELECT 1 AS x) TO " + sqlQuote(src), false, {}).ok());
  std::vector<std::string> paths;
  // 401 files are one more than a chunk holds, so a second run is needed for the last one,
  // paths[400].
  for (int i = 0; i < 401; i++) {
    std::string p = dir_ + "/s" + std::to_string(i) + ".parquet";
    // Hard links give 401 distinct paths, and so 401 keys in the result, without writing the file
    // that often.
    ASSERT_EQ(link(src.c_str(), p.c_str()), 0);
    paths.push_back(p);
  }
  auto [num, str] = StatsForPathsIn(wrap, "", paths);
  EXPECT_EQ(num.size(), 401u);
  EXPECT_EQ(num[paths[400]]["x"], (std::vector<double>{1, 1}));
  EXPECT_EQ(*base::ReadFile(count), "run\nrun\n");
  // For an object-store root the result is empty and no process starts, so the count file still
  // shows two runs.
  auto [n2, s2] = StatsForPathsIn(wrap, "s3://bucket/lake", paths);
  EXPECT_TRUE(n2.empty());
  EXPECT_EQ(*base::ReadFile(count), "run\nrun\n");
}

TEST_F(Lake, KeyedViewsReadEncryptedMembers) {
  const std::string key = base::Base64Encode(std::string(32, 'K'));
  std::string m = Member("SELECT 'secret-text' AS doc", key);
  auto raw = r_->ReadBlob(m);
  ASSERT_TRUE(raw.ok());
  // Looks for the text in the stored bytes, to be sure that the member really is encrypted before
  // the reads below mean anything.
  EXPECT_EQ(raw->find("secret-text"), std::string::npos);
  auto out = runWithViewsKeyedStmts(*r_, "docs", {m}, key, {}, "SELECT doc FROM \"docs\"", true);
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(Json::parse(*out)[0]["doc"], "secret-text");
  auto nokey = runWithViewsKeyedStmts(*r_, "docs", {m}, "", {}, "SELECT doc FROM \"docs\"", true);
  EXPECT_FALSE(nokey.ok());
  const std::string wrong = base::Base64Encode(std::string(32, 'W'));
  auto bad = runWithViewsKeyedStmts(*r_, "docs", {m}, wrong, {}, "SELECT doc FROM \"docs\"", true);
  ASSERT_FALSE(bad.ok());
  // The message may carry DuckDB's own output, but the key must not show up in it.
  EXPECT_EQ(bad.status().message().find(wrong), std::string::npos) << bad.status().message();
  // The query never uses the view, yet the run is refused: the key is checked before anything is
  // executed, and its quote would otherwise end the SQL literal. A member that is not held,
  // further down, is refused in the same way.
  auto unusable = runWithViewsKeyedStmts(*r_, "docs", {m}, "abc'", {}, "SELECT 1", true);
  ASSERT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.status().message(),
            "\"docs\" has an unusable data key: a Parquet key is 16, 24 or 32 bytes, or Base64 of that");
  auto missing = runWithViewsKeyedStmts(*r_, "docs", {std::string(64, 'c')}, "", {}, "SELECT 1", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "view \"docs\": member cccccccccc… not local — vexil fetch it first");
}

TEST_F(Lake, MissingMembersGoThroughTheFetchHook) {
  std::string m = Member("SELECT 1 AS x");
  std::string a(64, 'a'), b(64, 'b');
  Commit("t.table", {m, a, b});
  std::vector<std::string> asked;
  replicateFetchFn.Set([&](repo::Repo&, const std::string& h, const base::Context&) {
    asked.push_back(h);
    // The hook claims success for b without storing it, so b is still absent afterwards and the
    // table remains incomplete for the last query.
    return h == a ? base::Error("nobody has it") : base::OkStatus();
  });
  auto c = FetchMissingMembers(*r_, "t");
  // The hook captures locals of this test by reference, so it is removed before they go out of
  // scope.
  replicateFetchFn.Reset();
  // The member already held is not asked for, and the failure on a does not stop the attempt on b.
  EXPECT_EQ(asked, (std::vector<std::string>{a, b}));
  EXPECT_EQ(c.Fetched, 1);
  // Missing counts the members absent at the start, including the one then fetched, so it is 2
  // beside a Fetched of 1.
  EXPECT_EQ(c.Missing, 2);
  EXPECT_EQ(c.Err.message(), "member aaaaaaaaaa: nobody has it");
  auto none = FetchMissingMembers(*r_, "nope");
  EXPECT_EQ(none.Missing, 0);
  EXPECT_TRUE(none.Err.ok());
  // The table with members not held is left out of the views and the query still runs.
  auto r = Run("SELECT 42 AS x", true);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_FALSE(IsFollowed(*r_, "t"));
}

}  // namespace
}  // namespace vexil::lake
