#include "lake/sql/partial.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "lake/envfake_test.h"
#include "lake/fetch/fetch.h"
#include "lake/libfixture_test.h"
#include "lake/sql/rates.h"

namespace vexil::lake {
namespace {

using Strings = std::vector<std::string>;
using testing::kDuck;

class PartialTest : public testing::LakeLib {
 protected:
  void SetUp() override {
    LakeLib::SetUp();
    SetEnvLookup([this](const std::string& n) -> std::optional<std::string> {
      auto it = env_.find(n);
      if (n == "VEXIL_DUCKDB" && it == env_.end()) return kDuck;
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
    out_ = dir_ + "/out";
    ASSERT_TRUE(base::MakeDirs(out_, 0700).ok());
  }
  // A member file of the library made by the query, its hash returned.
  std::string member(const std::string& name, const std::string& select, const std::string& copyOpts = "",
                     const std::string& pre = "") {
    std::string path = dir_ + "/" + name;
    std::vector<std::string> stmts;
    if (!pre.empty()) stmts.push_back(pre);
    auto out = runDuckTimed(kDuck, stmts,
                            "COPY (" + select + ") TO " + sqlQuote(path) + " (FORMAT parquet" + copyOpts + ")", false,
                            std::chrono::seconds(60));
    EXPECT_TRUE(out.ok()) << out.status().message();
    repo::AddOpts o;
    o.Name = name;
    auto res = r_->AddFileFull(path, o);
    EXPECT_TRUE(res.ok()) << res.status().message();
    return res.ok() ? res->Hash : "";
  }
  // The rows of a Parquet file as JSON text.
  std::string read(const std::string& path, const std::string& select = "*") {
    auto out = runDuckTimed(kDuck, {}, "SELECT " + select + " FROM read_parquet(" + sqlQuote(path) + ")", true,
                            std::chrono::seconds(60));
    EXPECT_TRUE(out.ok()) << out.status().message();
    if (!out.ok()) return "";
    std::string j = lastJSONResult(*out);
    while (!j.empty() && (j.back() == '\n' || j.back() == ' ')) j.pop_back();
    return j;
  }
  static sync::ViewSpec view(const std::string& name, Strings hashes, const std::string& key = "") {
    sync::ViewSpec v;
    v.View = name;
    v.Hashes = std::move(hashes);
    v.Key = key;
    return v;
  }
  std::map<std::string, std::string> env_;
  std::string out_;
};

TEST_F(PartialTest, StatementsArePinned) {
  std::string a = member("a.parquet", "SELECT range AS x FROM range(5)");
  std::string b = member("b.parquet", "SELECT range AS x FROM range(5, 8)");
  partialOptions opt;
  opt.threads = 2;
  std::vector<std::string> refs;
  const std::string k = "0123456789abcdef";
  auto st = partialStmts(*r_, {view("t", {a, b}), view("e", {}), view("k1", {}, k), view("k2", {}, k)},
                         "SELECT count(*) FROM t", out_ + "/p.parquet", opt, &refs);
  ASSERT_TRUE(st.ok()) << st.status().message();
  const std::string root = r_->Root();
  Strings want = {
      "SET preserve_insertion_order=false;",
      "SET temp_directory='" + out_ + "';",
      "SET allowed_directories=['" + root + "/blobs/','" + out_ + "/'];",
      "SET enable_external_access=false;",
      "SET lock_configuration=true;",
      "PRAGMA add_parquet_key('vexil_k0', '" + k + "');",
      "CREATE OR REPLACE VIEW \"t\" AS SELECT * FROM read_parquet(['" + r_->BlobPath(a) + "','" + r_->BlobPath(b) +
          "']);",
      "CREATE OR REPLACE VIEW \"e\" AS SELECT NULL WHERE false;",
      "CREATE OR REPLACE VIEW \"k1\" AS SELECT NULL WHERE false;",
      "CREATE OR REPLACE VIEW \"k2\" AS SELECT NULL WHERE false;",
  };
  // The members' rows fit at full width: no thread statement.
  EXPECT_EQ(*st, want);
  EXPECT_TRUE(refs.empty());  // a key anywhere: no input-row count

  // Nothing held to measure: the requested threads apply. Without keys the references are kept.
  auto st2 = partialStmts(*r_, {view("t", {})}, "SELECT 1", out_ + "/p.parquet", opt, &refs);
  ASSERT_TRUE(st2.ok());
  EXPECT_EQ((*st2)[2], "SET threads=2;");
  ASSERT_TRUE(partialStmts(*r_, {view("t", {}), view("u", {a})}, "SELECT 1", out_ + "/p.parquet", opt, &refs).ok());
  EXPECT_EQ(refs, (Strings{"'" + r_->BlobPath(a) + "'"}));
  // A global thread cap wins.
  env_["VEXIL_DUCKDB_THREADS"] = "4";
  auto st3 = partialStmts(*r_, {view("t", {})}, "SELECT 1", out_ + "/p.parquet", opt, &refs);
  ASSERT_TRUE(st3.ok());
  EXPECT_EQ((*st3)[2].rfind("SET allowed_directories", 0), 0u);

  // The spill directory is private.
  ASSERT_TRUE(spillDir(*r_).ok());
  struct stat sb {};
  ASSERT_EQ(::stat((root + "/tmp").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);

  // A member this node lacks with no source.
  auto miss = partialStmts(*r_, {view("t", {std::string(64, 'e')})}, "SELECT 1", out_ + "/p.parquet", opt, &refs);
  EXPECT_EQ(miss.status().message(),
            "view \"t\": member eeeeeeeeee… not local and no source given — vexil fetch it first");
}

TEST_F(PartialTest, RunsWidenHugeIntegersAndCountInputRows) {
  std::string a = member("a.parquet", "SELECT range AS x FROM range(1000)");
  std::string b = member("b.parquet", "SELECT range AS x FROM range(1000, 1500)");
  const std::string q =
      "SELECT sum(x)::HUGEINT * 100000000000000000000 AS \"h\"\"q\", "
      "(sum(x)::UHUGEINT * 100000000000000000000) AS u, count(*) AS n FROM t";
  auto res = RunPartialToFile(*r_, {view("t", {a, b})}, q, out_ + "/p.parquet");
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(res->inRows, 1500);
  EXPECT_GT(res->bytes, 0);
  // 1124250 * 10^20, exactly, in both columns.
  EXPECT_EQ(read(out_ + "/p.parquet", "\"h\"\"q\"::VARCHAR AS h, u::VARCHAR AS u, n"),
            "[{\"h\":\"112425000000000000000000000\",\"u\":\"112425000000000000000000000\",\"n\":1500}]");
  struct stat sb {};
  ASSERT_EQ(::stat((out_ + "/p.parquet").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // Widening is one REPLACE with every wide column, names' quotes doubled; others run unchanged.
  std::vector<nlohmann::ordered_json> described = {
      {{"column_name", "a\"b"}, {"column_type", "HUGEINT"}},
      {{"column_name", "c"}, {"column_type", "BIGINT"}},
      {{"column_name", "d"}, {"column_type", "UHUGEINT"}},
  };
  EXPECT_EQ(widenHugeintCols(described, "SELECT 1"),
            "SELECT * REPLACE (CAST(\"a\"\"b\" AS DECIMAL(38,0)) AS \"a\"\"b\", CAST(\"d\" AS DECIMAL(38,0)) AS \"d\") "
            "FROM (SELECT 1)");
  EXPECT_EQ(widenHugeintCols({described[1]}, "SELECT 1"), "SELECT 1");
}

// DuckDB runs of a partial: the query's own and, the first time a query meets its views, the
// typing. The input rows come from the members' footers; the result's rows are not counted by a
// run of their own.
TEST_F(PartialTest, RunsOfAPartial) {
  resetPartialTypings();
  std::string a = member("a.parquet", "SELECT range AS x FROM range(1000)");
  std::string b = member("b.parquet", "SELECT range AS x FROM range(1000, 1500)");
  const std::string key = "0123456789abcdef";
  std::string enc = member("enc.parquet", "SELECT range AS x FROM range(10)", ", ENCRYPTION_CONFIG {footer_key: 'k'}",
                           "PRAGMA add_parquet_key('k', '" + key + "');");
  const std::string counter = dir_ + "/runs";
  const std::string wrapper = dir_ + "/duckdb-counting";
  ASSERT_TRUE(base::WriteFile(wrapper, "#!/bin/sh\necho run >> '" + counter + "'\nexec '" + kDuck + "' \"$@\"\n").ok());
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  env_["VEXIL_DUCKDB"] = wrapper;
  auto runs = [&] {
    auto t = base::ReadFile(counter);
    (void)base::RemoveAll(counter);
    return t.ok() ? static_cast<int>(std::count(t->begin(), t->end(), '\n')) : 0;
  };
  const std::string q = "SELECT sum(x) AS s, count(*) AS n FROM t";
  struct Case {
    const char* name;
    std::vector<sync::ViewSpec> views;
    int wantRuns;
    int64_t wantInRows;
    const char* wantRows;
  } cases[] = {
      {"first", {view("t", {a, b})}, 2, 1500, "[{\"s\":\"1124250\",\"n\":1500}]"},
      {"again", {view("t", {a, b})}, 1, 1500, "[{\"s\":\"1124250\",\"n\":1500}]"},
      {"other members", {view("t", {a})}, 2, 1000, "[{\"s\":\"499500\",\"n\":1000}]"},
      {"a key: typed every time", {view("t", {enc}, key)}, 2, 0, "[{\"s\":\"45\",\"n\":10}]"},
      {"a key again", {view("t", {enc}, key)}, 2, 0, "[{\"s\":\"45\",\"n\":10}]"},
  };
  for (const auto& c : cases) {
    (void)runs();
    auto res = RunPartialToFile(*r_, c.views, q, out_ + "/p.parquet");
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.status().message();
    EXPECT_EQ(runs(), c.wantRuns) << c.name;
    EXPECT_EQ(res->inRows, c.wantInRows) << c.name;
    env_.erase("VEXIL_DUCKDB");
    // The wide sum stays exact: the kept typing widened it as the first did.
    EXPECT_EQ(read(out_ + "/p.parquet", "s::VARCHAR AS s, n"), c.wantRows) << c.name;
    env_["VEXIL_DUCKDB"] = wrapper;
  }
}

TEST_F(PartialTest, EmptyViewsAndKeys) {
  // An aggregate over a view without members answers its one row when the view is typed.
  partialOptions opt;
  opt.emptySchemas["t"] = {{"x", "BIGINT"}, {"name", "VARCHAR"}, {"d", "DECIMAL(18,3)"}};
  auto res = RunPartialToFile(*r_, {view("t", {})}, "SELECT count(*) AS n, sum(x) AS s FROM t", out_ + "/e.parquet",
                              opt);
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(read(out_ + "/e.parquet"), "[{\"n\":0,\"s\":null}]");
  // An untyped empty view still runs a query that names no column.
  res = RunPartialToFile(*r_, {view("t", {})}, "SELECT count(*) AS n FROM t", out_ + "/e2.parquet");
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(read(out_ + "/e2.parquet"), "[{\"n\":0}]");
  // A type outside the plain grammar leaves the view untyped rather than splicing it.
  opt.emptySchemas["t"] = {{"x", "BIGINT); SELECT 1; --"}};
  auto stmts = partialStmts(*r_, {view("t", {})}, "SELECT 1", out_ + "/x.parquet", opt, nullptr);
  ASSERT_TRUE(stmts.ok());
  EXPECT_EQ(stmts->back(), "CREATE OR REPLACE VIEW \"t\" AS SELECT NULL WHERE false;");

  // An encrypted member read with its key, inside the sandbox; keyed runs report no input rows.
  const std::string key = "0123456789abcdef";
  std::string enc = member("enc.parquet", "SELECT range AS x FROM range(10)", ", ENCRYPTION_CONFIG {footer_key: 'k'}",
                           "PRAGMA add_parquet_key('k', '" + key + "');");
  res = RunPartialToFile(*r_, {view("t", {enc}, key)}, "SELECT sum(x) AS s FROM t", out_ + "/k.parquet");
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(res->inRows, 0);
  EXPECT_EQ(read(out_ + "/k.parquet", "s::BIGINT AS s"), "[{\"s\":45}]");
}

TEST_F(PartialTest, TheSandboxHolds) {
  std::string a = member("a.parquet", "SELECT 1 AS x");
  struct Case {
    const char* name;
    std::string query;
    const char* want;  // part of the error
  } cases[] = {
      {"read_text", "SELECT content FROM read_text('/etc/hostname')", "disabled"},
      {"csv elsewhere", "SELECT * FROM read_csv('/etc/passwd')", "disabled"},
      {"a paren ends the copy", "SELECT 1) TO '/tmp/x.csv' (FORMAT csv", "do not balance"},
      {"a comment hides the rest", "SELECT 1) TO '/tmp/x.csv' (FORMAT csv) --", "comments"},
      {"two statements", "SELECT 1; SELECT 2", "one statement"},
      {"quote left open", "SELECT 'x FROM t", "do not balance"},
  };
  for (const auto& c : cases) {
    auto res = RunPartialToFile(*r_, {view("t", {a})}, c.query, out_ + "/s.parquet");
    if (c.want == nullptr) {
      EXPECT_TRUE(res.ok()) << c.name << ": " << res.status().message();
      continue;
    }
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_NE(res.status().message().find(c.want), std::string::npos) << c.name << ": " << res.status().message();
  }
  EXPECT_FALSE(base::FileExists("/tmp/x.csv"));
  // Trailing semicolons are not a second statement.
  EXPECT_TRUE(checkPartialText("SELECT ';' AS s FROM t ;; ").ok());
  EXPECT_TRUE(checkPartialText("SELECT f(\"a)\") FROM (SELECT 1) q").ok());
}

// The text ends the COPY it is spliced into with a statement of its own: the gate reads it as
// DuckDB does and refuses it, and the DuckDB program runs no second statement whatever a gate says.
TEST_F(PartialTest, AStatementAfterTheQueryNeverRuns) {
  std::string a = member("a.parquet", "SELECT 1 AS x");
  const std::string target = out_ + "/planted.parquet";
  const std::string exploit =
      "SELECT E'\\'') TO " + sqlQuote(target) + " (FORMAT parquet); COPY (SELECT E'\\''";
  auto res = RunPartialToFile(*r_, {view("t", {a})}, exploit, out_ + "/s.parquet");
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.status().message().find("partial refused"), std::string::npos) << res.status().message();
  EXPECT_FALSE(base::FileExists(target));
  // The same text past every gate, as the run would splice it: DuckDB reads two statements and
  // nothing runs, not even the first.
  auto stmts = partialStmts(*r_, {view("t", {a})}, "SELECT 1", out_ + "/s.parquet", {}, nullptr);
  ASSERT_TRUE(stmts.ok()) << stmts.status().message();
  auto run = runDuckTimed(kDuck, *stmts, "COPY (" + exploit + ") TO " + sqlQuote(out_ + "/s.parquet") + " (FORMAT parquet)",
                          false, std::chrono::seconds(60));
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.status().message().find("the query holds 2 statements"), std::string::npos) << run.status().message();
  EXPECT_FALSE(base::FileExists(target));
  EXPECT_FALSE(base::FileExists(out_ + "/s.parquet"));
}

// A run reaches the blob store and its own directory only: another run's files in the spill
// directory (this node's decrypted partials) are out of reach, and the spill directory itself is
// never a run's directory.
TEST_F(PartialTest, OtherRunsFilesAreOutOfReach) {
  std::string a = member("a.parquet", "SELECT 1 AS x");
  const std::string other = r_->Root() + "/tmp/vexil-scatter-other";
  ASSERT_TRUE(base::MakeDirs(other, 0700).ok());
  const std::string secret = other + "/p0.parquet";
  ASSERT_TRUE(runDuckTimed(kDuck, {}, "COPY (SELECT 'decrypted' AS s) TO " + sqlQuote(secret) + " (FORMAT parquet)",
                           false, std::chrono::seconds(60))
                  .ok());
  const std::string mine = r_->Root() + "/tmp/vexil-scatter-mine";
  ASSERT_TRUE(base::MakeDirs(mine, 0700).ok());
  auto res = RunPartialToFile(*r_, {view("t", {a})}, "SELECT * FROM read_parquet(" + sqlQuote(secret) + ")",
                              mine + "/p.parquet");
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.status().message().find("disabled"), std::string::npos) << res.status().message();
  res = RunPartialToFile(*r_, {view("t", {a})}, "SELECT x FROM t", r_->Root() + "/tmp/p.parquet");
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.status().message().find("directory of its own"), std::string::npos) << res.status().message();
  // A link out of the blob store stops the run.
  ASSERT_EQ(::symlink(dir_.c_str(), (r_->Root() + "/blobs/zz").c_str()), 0);
  res = RunPartialToFile(*r_, {view("t", {a})}, "SELECT x FROM t", mine + "/p.parquet");
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.status().message().find("is a link that leads out"), std::string::npos) << res.status().message();
}

TEST_F(PartialTest, SelfRatesAreKeptOnSuccessAndFailure) {
  base::FakeClock clock;
  SetScatterClock(&clock);
  const std::string root = r_->Root();
  // The worked example: m 10, s 20, g 100, gm 10, then 4 members in 6 s with 30 groups.
  recordSelf(root, "shape", 10, 20, 100);
  recordSelf(root, "shape", 4, 6, 30);
  auto s = loadSelf(root)["shape"];
  EXPECT_EQ(s.Members, 9);
  EXPECT_EQ(s.Seconds, 16);
  EXPECT_EQ(s.Groups, 50);
  EXPECT_EQ(s.GroupsMembers, 10);
  recordSelf(root, "shape", 0, 5, 1);  // nothing for no members
  EXPECT_EQ(loadSelf(root)["shape"].Members, 9);

  // The bid: m 10, s 20 with one run in flight and no budget gives (2, 8).
  recordSelf(root, "bid", 10, 20, 0);
  enterPartial();
  offer o = EstimateOffer(root, "bid", 5, 0);
  leavePartial();
  EXPECT_EQ(o.take, 2);
  EXPECT_EQ(o.secs, 8);
  EXPECT_EQ(EstimateOffer(root, "bid", 0, 0).take, 0);
  o = EstimateOffer(root, "unknown", 3, 0);
  EXPECT_EQ(o.take, 1);
  EXPECT_EQ(o.secs, -1);
  o = EstimateOffer(root, "bid", 5, 1000);  // 2 s per member against 1 s
  EXPECT_EQ(o.take, 0);
  EXPECT_EQ(o.secs, 2);
  recordSelf(root, "fast", 1'000'000, 1e-300, 0);
  o = EstimateOffer(root, "fast", INT64_MAX, INT64_MAX);  // an infinite take saturates instead of wrapping
  EXPECT_EQ(o.take, INT64_MAX);

  // A run that fails in DuckDB still records its time, with half the old groups kept.
  std::string a = member("a.parquet", "SELECT range AS x FROM range(10)");
  const std::string q = "SELECT error('boom') AS e, x FROM t";
  recordSelf(root, shapeKey(q), 2, 1, 40);
  auto res = RunPartialToFile(*r_, {view("t", {a})}, q, out_ + "/f.parquet");
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.status().message().find("boom"), std::string::npos);
  s = loadSelf(root)[shapeKey(q)];
  EXPECT_EQ(s.Members, 2);  // 1 + 2/2
  EXPECT_EQ(s.Groups, 20);
  EXPECT_EQ(s.GroupsMembers, 2);
  EXPECT_EQ(partialsInFlight(), 0);
  // The slot came back: another run goes through.
  EXPECT_TRUE(RunPartialToFile(*r_, {view("t", {a})}, "SELECT x FROM t", out_ + "/g.parquet").ok());
  // Damaged files read empty.
  ASSERT_TRUE(base::WriteFile(root + "/selfrate.json", "{\"shape\":").ok());
  EXPECT_TRUE(loadSelf(root).empty());
  SetScatterClock(nullptr);
}

TEST_F(PartialTest, GroupsFitAndTheCancelledSlotWait) {
  base::FakeClock clock;
  SetScatterClock(&clock);
  const std::string root = r_->Root();
  recordSelf(root, "g", 10, 1, 1000);
  // 1000 groups * 8 threads * 2048 / 8 = 2,048,000 bytes against 60 % of the total.
  EXPECT_TRUE(observedGroupsFit(root, "g", 10, 8, 3'500'000));
  EXPECT_FALSE(observedGroupsFit(root, "g", 10, 8, 3'400'000));
  EXPECT_FALSE(observedGroupsFit(root, "g", 20, 8, 3'500'000));  // twice the members, twice the groups
  clock.Advance(std::chrono::hours(25));
  EXPECT_FALSE(observedGroupsFit(root, "g", 10, 8, 3'500'000));
  env_["VEXIL_RATE_TTL_HOURS"] = "0";
  EXPECT_TRUE(observedGroupsFit(root, "g", 10, 8, 3'500'000));
  SetScatterClock(nullptr);

  auto held = acquirePartialSlot();
  ASSERT_TRUE(held.ok());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  auto waited = acquirePartialSlot(ctx);
  t.join();
  EXPECT_FALSE(waited.ok());
  (*held)();
  auto again = acquirePartialSlot();
  ASSERT_TRUE(again.ok());
  (*again)();
}

TEST(PartialPure, SplitJobViews) {
  sync::ViewSpec t{"t", {"a", "b", "c"}, {}, "key", {{"a", "h:1"}}};
  sync::ViewSpec u{"u", {"x"}, {"p"}, "", {}};
  auto [h1, h2] = splitJobViews({t, u}, {"u"});
  ASSERT_EQ(h1.size(), 2u);
  ASSERT_EQ(h2.size(), 2u);
  EXPECT_EQ(h1[0].Hashes, (Strings{"a"}));
  EXPECT_EQ(h1[0].Key, "key");
  EXPECT_TRUE(h1[0].From.empty());
  EXPECT_EQ(h2[0].Hashes, (Strings{"b", "c"}));
  EXPECT_EQ(h1[1].Paths, (Strings{"p"}));  // broadcast views go whole into both
  EXPECT_EQ(h2[1].Hashes, (Strings{"x"}));
  auto [e1, e2] = splitJobViews({sync::ViewSpec{"t", {"a"}, {}, "", {}}, u}, {"u"});
  EXPECT_TRUE(e1.empty());
  EXPECT_TRUE(e2.empty());
  // Across views: the first half may end inside the first view.
  auto [s1, s2] = splitJobViews({sync::ViewSpec{"t", {"a"}, {}, "", {}}, sync::ViewSpec{"v", {"b", "c", "d"}, {}, "", {}}},
                                {});
  ASSERT_EQ(s1.size(), 2u);
  EXPECT_EQ(s1[1].Hashes, (Strings{"b"}));
  ASSERT_EQ(s2.size(), 1u);
  EXPECT_EQ(s2[0].Hashes, (Strings{"c", "d"}));
}

TEST(PartialPure, SmallRules) {
  struct Mem {
    const char* text;
    bool want;
  } mem[] = {
      {"Out of Memory Error: failed to allocate data of size 4.0 MiB", true},
      {"duckdb: killed after passing 1.0 GB of private memory on this node (peak 1.1 GB)", true},
      {"OUT OF MEMORY", true},
      {"Binder Error: column x not found", false},
  };
  EXPECT_FALSE(isMemoryFailure(base::OkStatus()));
  for (const auto& m : mem) EXPECT_EQ(isMemoryFailure(base::Error(m.text)), m.want) << m.text;

  std::map<std::string, std::string> env;
  SetEnvLookup(testing::EnvFrom(env));
  EXPECT_EQ(partialConcurrency(0), 1);
  EXPECT_EQ(partialConcurrency(100), 64);
  EXPECT_EQ(partialConcurrency(3), 3);
  env["VEXIL_SCATTER_CONCURRENCY"] = "2";
  EXPECT_EQ(partialConcurrency(3), 2);
  env["VEXIL_SCATTER_CONCURRENCY"] = " 2";  // not trimmed
  EXPECT_EQ(partialConcurrency(3), 3);
  const std::pair<std::optional<std::string>, int> wide[] = {
      {std::nullopt, 2}, {"", 2}, {"0", 0}, {"x", 0}, {"-1", 0}, {" 5 ", 5},
  };
  for (const auto& [v, want] : wide) {
    if (v) env["VEXIL_WIDEKEY_THREADS"] = *v; else env.erase("VEXIL_WIDEKEY_THREADS");
    EXPECT_EQ(wideKeyThreads(), want) << v.value_or("unset");
  }
  SetEnvLookup(nullptr);

  const std::tuple<const char*, const char*, int> src[] = {
      {"10.0.0.2:9000", "10.0.0.2", 9000}, {"10.0.0.2", "10.0.0.2", 47801}, {"h:x", "h", 47800},
      {"h:0", "h", 47800},                 {"[::1]:7", "::1", 7},
  };
  for (auto [s, host, port] : src) EXPECT_EQ(splitSource(s), (std::pair<std::string, int>{host, port})) << s;
}

// A hub holding a channel of one peer that records the partials it is asked to run.
class QueryHub : public ReverseFetcher {
 public:
  std::string node;
  std::vector<std::string> asked;  // sql | views | spill | threads
  base::Status answer;
  bool dropOnQuery = false;  // the node drops its channel while a partial is on it
  bool Has(const std::string& id) override { return id == node; }
  base::Status FetchReverse(const std::string&, const std::string&, const std::string&,
                            std::chrono::nanoseconds) override {
    return base::Status::Error("no fetches here");
  }
  base::Result<std::vector<std::string>> BlobsReverse(const std::string&, std::chrono::nanoseconds) override {
    return std::vector<std::string>{};
  }
  base::Result<sync::QueryOutcome> QueryReverse(const std::string& id, const std::string& sql,
                                                const std::vector<sync::ViewSpec>& views, const std::string& spill,
                                                std::chrono::nanoseconds, int threads) override {
    std::string vs;
    for (const auto& v : views) vs += v.View + ":" + std::to_string(v.Hashes.size()) + ",";
    asked.push_back(fmt::format("{} {} | {} | {} | {}", id.substr(0, 1), sql, vs, spill, threads));
    if (dropOnQuery) node.clear();
    if (!answer.ok()) return answer;
    return sync::QueryOutcome{10, 1234};
  }
  int64_t EstimateReverse(const std::string&, const std::string&, int64_t, int64_t,
                          std::chrono::nanoseconds) override {
    return 0;
  }
};

TEST_F(PartialTest, APeerWithAReverseChannelRunsItsPartialOverIt) {
  auto hub = std::make_shared<QueryHub>();
  hub->node = std::string(64, 'b');
  Reverse.Set(hub);
  participant b;
  b.name = "b";
  repo::PeerInfo info;
  info.NodeID = hub->node;
  info.Name = "b";
  info.Host = "127.0.0.1";
  info.Port = 1;  // nothing listens: only the channel can answer
  b.peer = info;
  ScatterEnv env;
  env.Repo = r_.get();
  env.Library = "test-lib";
  sync::ViewSpec ev{"events", {std::string(64, '1'), std::string(64, '2')}, {}, "", {}};
  sync::ViewSpec sec{"secrets", {std::string(64, '3')}, {}, "", {}};

  partialOutcome o = runOnePartial(*r_, env, b, {ev}, "SELECT count(*) FROM events", dir_ + "/p.parquet", {},
                                   {"secrets"}, 2, {});
  EXPECT_TRUE(o.err.ok()) << o.err.message();
  EXPECT_EQ(o.inRows, 1234);
  EXPECT_EQ(hub->asked, std::vector<std::string>{"b SELECT count(*) FROM events | events:2, | " + dir_ +
                                                  "/p.parquet | 2"});

  // An encrypted view is not sent over a channel: the job fails so that others can take it.
  hub->asked.clear();
  o = runOnePartial(*r_, env, b, {ev, sec}, "SELECT 1", dir_ + "/q.parquet", {}, {"secrets"}, 0, {});
  EXPECT_TRUE(hub->asked.empty());
  EXPECT_EQ(o.err.message(), "view \"secrets\" is encrypted and not sent over a reverse channel");
  EXPECT_TRUE(o.retryable);

  // The channel's errors keep their retryable flag.
  hub->answer = sync::MakeQueryError("peer bound 1 of 2 member(s)", false);
  o = runOnePartial(*r_, env, b, {ev}, "SELECT 1", dir_ + "/r.parquet", {}, {}, 0, {});
  EXPECT_EQ(o.err.message(), "peer bound 1 of 2 member(s)");
  EXPECT_FALSE(o.retryable);
  hub->answer = sync::MakeQueryError("reverse channel from bbbbbbbbbb closed mid-stream", true);
  o = runOnePartial(*r_, env, b, {ev}, "SELECT 1", dir_ + "/r.parquet", {}, {}, 0, {});
  EXPECT_TRUE(o.retryable);
  EXPECT_EQ(o.err.message(), "reverse channel from bbbbbbbbbb closed mid-stream");

  // The node drops its channel while its partial is on it (it can be dialled now): the job runs
  // again by direct dial, here at the recorded address where nothing listens.
  hub->dropOnQuery = true;
  std::vector<std::string> lines;
  env.Log = [&](std::string_view l) { lines.emplace_back(l); };
  o = runOnePartial(*r_, env, b, {ev}, "SELECT 1", dir_ + "/r.parquet", {}, {}, 0, {});
  EXPECT_NE(o.err.message().find("127.0.0.1:1"), std::string::npos) << o.err.message();
  EXPECT_TRUE(o.retryable);
  EXPECT_EQ(lines, std::vector<std::string>{"reverse: b's channel closed during its share (reverse channel from "
                                            "bbbbbbbbbb closed mid-stream) — running it by direct dial"});
  Reverse.Reset();
}

}  // namespace
}  // namespace vexil::lake
