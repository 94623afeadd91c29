#include "lake/sql/scatter.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "lake/libfixture_test.h"
#include "lake/sql/peerhealth.h"
#include "lake/tables/views.h"

namespace vexil::lake {
namespace {

using Strings = std::vector<std::string>;
using testing::kDuck;

// A library with a table "events" of members made here, and peers b and c whose partial runs are
// scripted: they run here over copies of the members (as the peer would over its own), or fail as
// told.
class ScatterTest : public testing::LakeLib {
 protected:
  void SetUp() override {
    LakeLib::SetUp();
    SetEnvLookup([this](const std::string& n) -> std::optional<std::string> {
      std::lock_guard<std::mutex> l(mu_);
      if (n == "VEXIL_DUCKDB") return kDuck;
      auto it = envv_.find(n);
      if (it == envv_.end()) return std::nullopt;
      return it->second;
    });
    resetPeerFailures();
    store_ = r_->Root() + "/tmp/store";
    ASSERT_TRUE(base::MakeDirs(store_, 0700).ok());
    for (const char* n : {"b", "c"}) {
      repo::PeerInfo p;
      p.NodeID = std::string(64, n[0]);
      p.Name = n;
      p.Host = "127.0.0.1";
      p.Port = 1;
      p.WireTls = 1;
      p.KeyHolder = 1;
      ASSERT_TRUE(r_->RememberPeer(p).ok());
    }
    env.Repo = r_.get();
    env.Library = "test-lib";
    env.Log = [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu_);
      lines.emplace_back(l);
    };
    SetPartialRunner([this](repo::Repo& r, const ScatterEnv& e, const participant& pt,
                            const std::vector<sync::ViewSpec>& views, const std::string& q, const std::string& out,
                            int threads, const EmptySchemas& empty) -> partialOutcome {
      base::Status fail;
      bool retry = false;
      {
        std::lock_guard<std::mutex> g(mu_);
        Strings hs;
        std::map<std::string, std::string> froms;
        for (const auto& v : views) {
          hs.insert(hs.end(), v.Hashes.begin(), v.Hashes.end());
          froms.insert(v.From.begin(), v.From.end());
        }
        calls.push_back({pt.name, hs, threads, froms});
        auto& script = scripts[pt.name];
        if (!script.empty()) {
          fail = script.front().first;
          retry = script.front().second;
          script.erase(script.begin());
        }
      }
      if (!fail.ok()) return partialOutcome{0, fail, retry};
      if (pt.self) return runOnePartial(r, e, pt, views, q, out, {}, {}, threads, empty);
      // The peer's own copies, linked beside the output in the run's own directory (a run reaches
      // nothing else of the spill directory).
      std::vector<sync::ViewSpec> copies;
      std::vector<std::string> linked;
      for (const auto& v : views) {
        sync::ViewSpec c;
        c.View = v.View;
        for (const auto& h : v.Hashes) {
          std::string copy = out + ".copy" + std::to_string(linked.size()) + ".parquet";
          if (::link((store_ + "/" + h + ".parquet").c_str(), copy.c_str()) != 0) {
            return partialOutcome{0, base::Errorf("link {}: {}", copy, std::strerror(errno)), false};
          }
          linked.push_back(copy);
          c.Paths.push_back(copy);
        }
        copies.push_back(c);
      }
      auto res = RunPartialToFile(r, copies, q, out);
      for (const auto& l : linked) ::unlink(l.c_str());
      if (!res.ok()) return partialOutcome{0, res.status(), false};
      return partialOutcome{res->inRows, base::OkStatus(), false};
    });
  }
  void TearDown() override {
    SetPartialRunner(nullptr);
    SetPeerBidder(nullptr);
    resetPeerFailures();
    LakeLib::TearDown();
  }
  // Members of n rows each: x from the member's start, g one of four groups.
  void makeTable(const std::string& name, int members, int rows, bool schema = true) {
    Strings hashes;
    for (int i = 0; i < members; i++) {
      std::string path = dir_ + "/" + name + std::to_string(i) + ".parquet";
      auto out = runDuckTimed(kDuck, {},
                              fmt::format("COPY (SELECT range + {} AS x, 'g' || (range % 4) AS g FROM range({})) TO {} "
                                          "(FORMAT parquet)",
                                          i * rows, rows, sqlQuote(path)),
                              false, std::chrono::seconds(60));
      ASSERT_TRUE(out.ok()) << out.status().message();
      repo::AddOpts o;
      o.Name = name + "-" + std::to_string(i) + ".parquet";
      auto res = r_->AddFileFull(path, o);
      ASSERT_TRUE(res.ok());
      hashes.push_back(res->Hash);
      ASSERT_TRUE(base::WriteFile(store_ + "/" + res->Hash + ".parquet", *base::ReadFile(path)).ok());
    }
    repo::TableEntry e;
    e.Name = name + ".table";
    e.Members = hashes;
    if (schema) e.Schema = {{"x", "BIGINT"}, {"g", "VARCHAR"}};
    ASSERT_TRUE(r_->CommitTables({e}).ok());
    ResetMemberCaches();
    members_[name] = hashes;
  }
  void holds(const std::string& peer, const Strings& hashes) {
    ASSERT_TRUE(r_->StorePeerBlobs(std::string(64, peer[0]), hashes).ok());
  }
  // This node no longer holds the member (as after an offload).
  void dropLocal(const std::string& hash) { ASSERT_TRUE(base::RemoveAll(r_->BlobPath(hash)).ok()); }
  void setEnv(const std::string& k, const std::string& v) {
    std::lock_guard<std::mutex> l(mu_);
    envv_[k] = v;
  }
  bool logged(const std::string& prefix) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::string direct(const std::string& q) {
    auto out = SqlRun(*r_, q, true);
    EXPECT_TRUE(out.ok()) << out.status().message();
    return out.ok() ? canonical(*out) : "";
  }
  // Rows as sorted canonical JSON lines.
  static std::string canonical(const std::string& json) {
    auto j = base::ParseJson(lastJSONResult(json));
    if (!j.ok() || !j->is_array()) return "unparsable: " + json;
    Strings rows;
    for (const auto& row : *j) {
      base::Json norm = base::Json::object();
      for (const auto& [k, v] : row.items())
        norm[k] = v.is_number() ? base::Json(v.get<double>()) : (v.is_string() ? v : base::Json(v.dump()));
      rows.push_back(base::CanonicalJson(norm));
    }
    std::sort(rows.begin(), rows.end());
    std::string out;
    for (const auto& r : rows) out += r + "\n";
    return out;
  }
  std::string scatter(const std::string& q, ScatterOpts o = {}) {
    o.Json = true;
    o.SkipSync = true;
    auto res = ScatterRun(env, q, o);
    if (!res.ok()) return "error: " + res.status().message();
    return canonical(res->Output);
  }
  bool spillClean() {
    DIR* d = ::opendir((r_->Root() + "/tmp").c_str());
    if (d == nullptr) return true;
    bool clean = true;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("vexil-scatter-", 0) == 0 || n.rfind("vexil-merge-", 0) == 0) clean = false;
    }
    ::closedir(d);
    return clean;
  }
  struct call {
    std::string name;
    Strings hashes;
    int threads;
    std::map<std::string, std::string> from;
  };
  std::mutex mu_;
  std::map<std::string, std::string> envv_;
  std::string store_;
  ScatterEnv env;
  Strings lines;
  std::vector<call> calls;
  std::map<std::string, std::vector<std::pair<base::Status, bool>>> scripts;
  std::map<std::string, Strings> members_;
};

const char* kSum = "SELECT count(*) AS n, sum(x) AS s, max(x) AS hi FROM events";
const char* kGrouped = "SELECT g, count(*) AS n, sum(x) AS s, min(x) AS lo, avg(x) AS a FROM events GROUP BY g";

TEST_F(ScatterTest, ThreeExecutorsGiveTheLocalAnswer) {
  makeTable("events", 6, 50);
  const auto& m = members_["events"];
  holds("b", {m[0], m[1], m[2], m[3]});
  holds("c", {m[2], m[3], m[4], m[5]});
  std::vector<repo::QueryPart> parts;
  env.OnParts = [&](const std::vector<repo::QueryPart>& p) { parts = p; };
  std::string want = direct(kGrouped);
  EXPECT_EQ(scatter(kGrouped), want);
  // Every member is contested (this node holds them all): they balance as they come.
  ASSERT_EQ(parts.size(), 3u);
  std::map<std::string, int64_t> got;
  int64_t in = 0;
  for (const auto& p : parts) {
    got[p.Name] = p.Members;
    in += p.InRows;
  }
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"local", 3}, {"b", 1}, {"c", 2}}));
  EXPECT_EQ(in, 300);
  EXPECT_TRUE(logged("plan (aggregate): scatter=events"));
  EXPECT_TRUE(logged("gather: b -> "));
  EXPECT_TRUE(spillClean());

  // The same through a caller's merge query, the partials concatenated by it.
  ScatterOpts merged;
  merged.MergeSQL = "SELECT x FROM partials ORDER BY x";
  EXPECT_EQ(scatter("SELECT x FROM events WHERE x < 3", merged),
            "{\"x\":0}\n{\"x\":1}\n{\"x\":2}\n");
  // A merge split into slices answers the same.
  setEnv("VEXIL_MERGE_SPLIT", "4");
  EXPECT_EQ(scatter(kGrouped), want);
  EXPECT_TRUE(logged("merge: 4 slices of the key space"));
  EXPECT_TRUE(spillClean());

  // Every member on this node: no peer work.
  auto res = ScatterRun(env, "SELECT count(*) FROM events", ScatterOpts{"", true, false, false, {}, true, true});
  EXPECT_TRUE(res.ok());  // peers hold members, so they take some: RequirePeer is met
  holds("b", {});
  holds("c", {});
  res = ScatterRun(env, "SELECT count(*) FROM events", ScatterOpts{"", true, false, false, {}, true, true});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.status().Is(ErrNoPeerWork));
}

TEST_F(ScatterTest, ExplainNineAndEightExecutors) {
  makeTable("events", 1, 10);
  Strings fake;
  for (int i = 0; i < 41; i++) fake.push_back(fmt::format("{:064x}", i + 1));
  // Nine peers: p1..p8 hold four members each, p9 nine.
  for (int p = 1; p <= 9; p++) {
    repo::PeerInfo info;
    info.NodeID = std::string(63, 'e') + std::to_string(p);
    info.Name = "p" + std::to_string(p);
    info.Host = "10.0.0." + std::to_string(p);
    info.Port = 1;
    info.WireTls = 1;
    ASSERT_TRUE(r_->RememberPeer(info).ok());
    size_t from = static_cast<size_t>((p - 1) * 4), n = p == 9 ? 9 : 4;
    ASSERT_TRUE(r_->StorePeerBlobs(info.NodeID, Strings(fake.begin() + from, fake.begin() + from + n)).ok());
  }
  ScatterOpts o;
  o.Explain = true;
  o.SkipSync = true;
  o.MembersByView["events"] = fake;
  auto res = ScatterPartials(env, "SELECT count(*) AS n FROM events", o);
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_NE(res->Explain.find("\n  9 executors: 41 scatter member(s) total, 4-9 each\n"), std::string::npos)
      << res->Explain;
  EXPECT_NE(res->Explain.find("  (skewed: "), std::string::npos);
  EXPECT_TRUE(res->Files.empty());
  EXPECT_TRUE(spillClean());
  // Eight executors with the same spread: one line each, no skew line.
  o.MembersByView["events"] = Strings(fake.begin() + 4, fake.end());
  res = ScatterPartials(env, "SELECT count(*) AS n FROM events", o);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->Explain.find("skewed"), std::string::npos) << res->Explain;
  EXPECT_NE(res->Explain.find("\n  p9: 9 scatter member(s)\n"), std::string::npos) << res->Explain;
  EXPECT_EQ(res->Explain.rfind("plan (aggregate): scatter=events\npartial: ", 0), 0u) << res->Explain;
}

TEST_F(ScatterTest, LearnedThreadsThenEvacuationThenHalves) {
  makeTable("events", 10, 20);
  const auto& m = members_["events"];
  std::string want = direct(kSum);
  holds("b", Strings(m.begin(), m.begin() + 5));
  holds("c", Strings(m.begin() + 5, m.end()));
  for (const auto& h : m) dropLocal(h);  // this node holds nothing: b and c take five each
  const base::Status oom = base::Error("Out of Memory Error: failed to allocate data of size 16.0 MiB");
  scripts["b"] = {{oom, false}, {oom, false}};
  SetPeerBidder([](const participant&, const std::string&, int64_t, int64_t) -> int64_t { return 0; });
  EXPECT_EQ(scatter(kSum), want);
  // The first failure learns two threads and reruns b's share whole at that width.
  EXPECT_TRUE(logged("learned: b ran out of memory — retrying the whole query at 2 thread(s)"));
  EXPECT_EQ(calls.back().threads, 2);
  // The second cannot move anything (nobody else holds b's members and every bid declines):
  // halves on b.
  EXPECT_TRUE(logged("split: b ran out of memory — retrying its share as two halves"));
  EXPECT_TRUE(spillClean());
}

TEST_F(ScatterTest, EvacuationByBidsAndFetchOnDemand) {
  makeTable("events", 10, 20);
  const auto& m = members_["events"];
  std::string want = direct(kGrouped);
  holds("b", m);
  holds("c", Strings(m.begin(), m.begin() + 8));
  for (const auto& h : m) dropLocal(h);
  setEnv("VEXIL_WIDEKEY_THREADS", "0");  // nothing to learn
  const base::Status oom = base::Error("Out of Memory Error: failed to allocate data of size 16.0 MiB");
  // Assignment gives b and c five each (c's are among the first eight). b runs out of memory.
  SetPeerBidder([](const participant& p, const std::string&, int64_t n, int64_t) -> int64_t {
    return p.name == "c" ? n : 0;
  });
  scripts["b"] = {{oom, false}};
  EXPECT_EQ(scatter(kGrouped), want);
  // The share cap is half of the five failed members, rounded up: c's bid moves 3 of the three it
  // holds; the two it lacks it pulls from b, one bid each. This node declines each pull it is asked
  // for, and it is asked first only when its measured rate ranks it before c (machine speed, which
  // can change between the two pulls).
  bool evac = false;
  for (const auto& l : lines)
    if (l.rfind("evacuate: b (0.00/s) ran out of memory — moved 5 member(s), 2 pulled to c@", 0) == 0 &&
        (l.find(", 0 stayed (bids 3 ok / 2 declined)") != std::string::npos ||
         l.find(", 0 stayed (bids 3 ok / 1 declined)") != std::string::npos ||
         l.find(", 0 stayed (bids 3 ok / 0 declined)") != std::string::npos))
      evac = true;
  EXPECT_TRUE(evac) << ::testing::PrintToString(lines);
  bool from = false;
  for (const auto& c : calls)
    if (c.name == "c" && c.hashes.size() == 5 && c.from.size() == 2 && c.from.at(m[8]) == "127.0.0.1:1") from = true;
  EXPECT_TRUE(from);

  // With the share cap set to 1 and nobody else holding b's last members, c pulls one from b.
  lines.clear();
  calls.clear();
  holds("c", Strings(m.begin(), m.begin() + 5));
  setEnv("VEXIL_PEER_SHARE_MAX", "1");
  scripts["b"] = {{oom, false}};
  EXPECT_EQ(scatter(kGrouped), want);
  EXPECT_TRUE(logged("evacuate: b (0.00/s) ran out of memory — moved "));
  bool pulled = false;
  for (const auto& l : lines)
    if (l.find(" pulled to ") != std::string::npos) pulled = true;
  EXPECT_TRUE(pulled);

  // Switched off: no bids, no pulls; the halves stay on b.
  lines.clear();
  setEnv("VEXIL_NEGOTIATE", "0");
  setEnv("VEXIL_FETCH_ON_DEMAND", "0");
  setEnv("VEXIL_SPLIT_HANDOFF", "0");
  scripts["b"] = {{oom, false}};
  EXPECT_EQ(scatter(kGrouped), want);
  EXPECT_TRUE(logged("split: b ran out of memory — retrying its share as two halves"));
  EXPECT_FALSE(logged("split: b ran out of memory — retrying its share as two halves ->"));

  // VEXIL_SPLIT_ON_OOM 0: the failure is an ordinary one (not retryable: the query fails).
  setEnv("VEXIL_SPLIT_ON_OOM", "0");
  scripts["b"] = {{oom, false}};
  EXPECT_EQ(scatter(kGrouped), "error: b: Out of Memory Error: failed to allocate data of size 16.0 MiB");
  EXPECT_TRUE(spillClean());
}

TEST_F(ScatterTest, TheShareCapAndTheAbsorbCap) {
  makeTable("events", 20, 5);
  const auto& m = members_["events"];
  std::string want = direct(kSum);
  holds("b", Strings(m.begin(), m.begin() + 10));
  holds("c", m);
  for (const auto& h : m) dropLocal(h);
  setEnv("VEXIL_WIDEKEY_THREADS", "0");
  SetPeerBidder([](const participant& p, const std::string&, int64_t n, int64_t) -> int64_t {
    return p.name == "c" ? n : 0;
  });
  const base::Status oom = base::Error("Out of Memory Error: failed to allocate data of size 16.0 MiB");
  // Loads 10 and 10: the absorb cap is 30. Each bid moves at most half the failed share (5), or
  // VEXIL_PEER_SHARE_MAX; with factor 1.2 the cap is 12 and c takes only 2.
  struct Case {
    const char* shareMax;
    const char* factor;
    std::string line, tail;
  } cases[] = {
      {"", "", "moved 10 member(s) to c@", ", 0 stayed (bids 2 ok / 0 declined)"},
      {"3", "", "moved 10 member(s) to c@", ", 0 stayed (bids 4 ok / 0 declined)"},
      {"", "1.2", "moved 2 member(s) to c@", ", 8 stayed (bids 1 ok / 1 declined)"},
      {"", "1e300", "moved 10 member(s) to c@", ", 0 stayed (bids 2 ok / 0 declined)"},
      {"", "inf", "moved 10 member(s) to c@", ", 0 stayed (bids 2 ok / 0 declined)"},
  };
  for (const auto& c : cases) {
    lines.clear();
    setEnv("VEXIL_PEER_SHARE_MAX", c.shareMax);
    setEnv("VEXIL_ABSORB_FACTOR", c.factor);
    scripts["b"] = {{oom, false}};
    EXPECT_EQ(scatter(kSum), want) << c.line;
    bool found = false;
    for (const auto& l : lines)
      if (l.find(c.line) != std::string::npos && l.find(c.tail) != std::string::npos) found = true;
    EXPECT_TRUE(found) << c.line << "\n" << ::testing::PrintToString(lines);
  }
  EXPECT_TRUE(spillClean());
}

TEST_F(ScatterTest, LostExecutors) {
  makeTable("events", 6, 20);
  const auto& m = members_["events"];
  std::string want = direct(kGrouped);
  holds("b", m);
  holds("c", m);
  for (const auto& h : m) dropLocal(h);
  std::vector<repo::QueryPart> parts;
  env.OnParts = [&](const std::vector<repo::QueryPart>& p) { parts = p; };
  const base::Status gone = base::Error("dial 127.0.0.1:1: connection refused");
  scripts["c"] = {{gone, true}};
  EXPECT_EQ(scatter(kGrouped), want);
  EXPECT_TRUE(logged("re-scatter: c failed (dial 127.0.0.1:1: connection refused) — reassigning 3 member(s)"));
  bool errKept = false;
  for (const auto& p : parts)
    if (p.Name == "c" && p.Err == gone.message()) errKept = true;
  EXPECT_TRUE(errKept);
  EXPECT_TRUE(peerRecentlyFailed(std::string(64, 'c')));

  // A member only c holds is lost with it.
  resetPeerFailures();
  holds("b", Strings(m.begin(), m.begin() + 5));
  scripts["c"] = {{gone, true}};
  EXPECT_EQ(scatter(kGrouped), "error: member " + m[5].substr(0, 10) +
                                   " of \"events\" was lost with c — no surviving holder (c failed: " + gone.message() +
                                   ")");
  // An error the peer does not mark retryable ends the query.
  resetPeerFailures();
  scripts["c"] = {{base::Error("Binder Error: no such column"), false}};
  EXPECT_EQ(scatter(kGrouped), "error: c: Binder Error: no such column");
  EXPECT_TRUE(spillClean());
}

TEST_F(ScatterTest, LocalFailuresEmptyTablesAndCancelling) {
  makeTable("events", 2, 10);
  scripts["local"] = {{base::Error("duckdb: boom"), false}};
  EXPECT_EQ(scatter(kGrouped), "error: local partial failed: duckdb: boom");
  EXPECT_TRUE(spillClean());

  // A query the planner cannot split says why and what to do instead, in words that fit a caller
  // that cannot pass a merge query of its own (the console).
  const std::string remedy =
      "; write it so it splits, or run it on one node that holds all of its tables (not across peers)";
  const std::pair<const char*, std::string> unsplit[] = {
      {"SELECT median(x) FROM events", "MEDIAN() does not decompose — it would return one row per node"},
      {"SELECT count(DISTINCT g), sum(x) FROM events",
       "COUNT(DISTINCT …) cannot mix with other aggregates — ask for it in a query of its own"},
  };
  // While this node holds every member, such a query runs here whole: DuckDB's own answer.
  for (const auto& [q, why] : unsplit) {
    lines.clear();
    EXPECT_EQ(scatter(q), direct(q)) << q;
    EXPECT_TRUE(logged("plan (whole): scatter=events")) << q;
  }
  // Without one of them, it is refused.
  const std::string gone = members_["events"][1];
  auto blob = base::ReadFile(r_->BlobPath(gone));
  ASSERT_TRUE(blob.ok());
  dropLocal(gone);
  for (const auto& [q, why] : unsplit) {
    std::string got = scatter(q);
    EXPECT_EQ(got, "error: cannot split the query across peers (" + why + ")" + remedy) << q;
    EXPECT_EQ(got.find("--merge"), std::string::npos) << got;
  }
  ASSERT_TRUE(base::WriteFile(r_->BlobPath(gone), *blob).ok());
  // An average of intervals splits into a sum no node can take: the failure says what does not
  // split. A sum of intervals is DuckDB's own error, as over all rows.
  std::string iv = scatter("SELECT avg(to_seconds(x)) AS a FROM events");
  EXPECT_NE(iv.find("AVG() of an INTERVAL does not split"), std::string::npos) << iv;
  EXPECT_NE(iv.find("sum(INTERVAL)"), std::string::npos) << iv;
  iv = scatter("SELECT sum(to_seconds(x)) AS a FROM events");
  EXPECT_EQ(iv.find("AVG()"), std::string::npos) << iv;
  EXPECT_NE(iv.find("sum(INTERVAL)"), std::string::npos) << iv;

  // A global aggregate over a table without members answers its one row.
  ScatterOpts none;
  none.MembersByView["events"] = {};
  EXPECT_EQ(scatter("SELECT count(*) AS n, sum(x) AS s FROM events", none), "{\"n\":0,\"s\":\"null\"}\n");

  // A cancelled query stops and leaves nothing behind.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  env.Ctx = ctx;
  EXPECT_EQ(scatter(kGrouped).rfind("error: ", 0), 0u);
  EXPECT_TRUE(spillClean());
}

// A query whose run directory cannot be made says it is the spill directory that failed.
TEST_F(ScatterTest, ASpillDirectoryThatCannotBeMadeIsNamedInTheError) {
  makeTable("events", 2, 10);
  const std::string spill = r_->Root() + "/tmp";
  ASSERT_EQ(::rename(spill.c_str(), (spill + "-kept").c_str()), 0);
  ASSERT_TRUE(base::WriteFile(spill, "not a directory").ok());
  std::string got = scatter(kGrouped);
  EXPECT_EQ(got.rfind("error: partial spill dir: ", 0), 0u) << got;
  ASSERT_TRUE(base::RemoveAll(spill).ok());
  ASSERT_EQ(::rename((spill + "-kept").c_str(), spill.c_str()), 0);
}

TEST_F(ScatterTest, TheGroupsCeilingIsReportedWithTheAnswer) {
  makeTable("events", 2, 40);
  setEnv("VEXIL_NUM_GROUPS_LIMIT", "3");
  ScatterOpts o;
  o.Json = true;
  o.SkipSync = true;
  auto res = ScatterRun(env, kGrouped, o);
  ASSERT_TRUE(res.ok()) << res.status().message();
  ASSERT_EQ(res->Truncated.size(), 1u);
  EXPECT_EQ(res->Truncated[0].rfind("TRUNCATED: 1 of 1 partial(s) hit the 3-group ceiling", 0), 0u) << res->Truncated[0];
  setEnv("VEXIL_NUM_GROUPS_LIMIT", "10");
  res = ScatterRun(env, kGrouped, o);
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res->Truncated.empty());
  EXPECT_TRUE(logged("groups: 4 merge row(s) under the 10-group ceiling — this answer is exact"));
}

TEST_F(ScatterTest, ReleaseTwiceIsHarmless) {
  makeTable("events", 2, 10);
  ScatterOpts o;
  o.SkipSync = true;
  auto p = ScatterPartials(env, kGrouped, o);
  ASSERT_TRUE(p.ok()) << p.status().message();
  ASSERT_EQ(p->Files.size(), 1u);
  EXPECT_TRUE(base::FileExists(p->Files[0]));
  p->Release();
  p->Release();
  EXPECT_FALSE(base::FileExists(p->Files[0]));
  EXPECT_TRUE(spillClean());
}

TEST(MergePieces, StreamJSONArrays) {
  auto dir = *base::MakeTempDir("merge-test");
  Strings paths;
  const char* bodies[] = {"[{\"a\":1},\n{\"a\":2}]\n", "[]\n", "[\n{\"a\":3}\n]"};
  for (int i = 0; i < 3; i++) {
    paths.push_back(dir + "/slice" + std::to_string(i) + ".json");
    ASSERT_TRUE(base::WriteFile(paths.back(), bodies[i]).ok());
  }
  std::string out;
  ASSERT_TRUE(streamJSONArrays(paths, [&](std::string_view b) {
                out.append(b);
                return base::OkStatus();
              }).ok());
  EXPECT_EQ(out, "[{\"a\":1},\n{\"a\":2},\n\n{\"a\":3}\n]");
  (void)base::RemoveAll(dir);
}

}  // namespace
}  // namespace vexil::lake
