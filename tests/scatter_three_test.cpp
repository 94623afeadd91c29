// A distributed query across three engine nodes on loopback, each a process of its own. A runs in
// the test process and coordinates; B and C are the host program with SQL serving on, each in its
// own library joined by A's invitation (C also by B's, so all three know each other), stopped by
// SIGTERM. Table events has 30 members spread over the nodes with overlaps and members that only
// one node holds; table users (2 members) is on A only and reaches B and C by push. Every answer
// equals that of R, a fourth library never connected that holds the same files under the same
// names. Then the failures: C killed while its partial starts (its share moves to the survivors,
// or the query says which member was lost), B out of memory (learned threads, evacuation by bids,
// pulls through a member source, halves; or, with splitting off, a re-scatter), and what B
// refuses a requester over the wire. After every query no query directory or partial file remains.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/net.h"
#include "invite/invite.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "lake/sql/peerhealth.h"
#include "lake/sql/scatter.h"
#include "lake/tables/views.h"
#include "loopback_http.h"
#include "node/node.h"
#include "node/testutil_test.h"
#include "repo/repo.h"
#include "sync/requests.h"
#include "xfer/fetch.h"

extern char** environ;

namespace vexil {
namespace {

using namespace std::chrono_literals;
using node::testing::Desktop;
using node::testing::Lines;
using node::testing::TempDir;

const std::string kDuck = QF_DUCKDB_BIN;
const std::string kBrel = QF_BRELMONT_BIN;
constexpr int kMembers = 30;
constexpr int kRows = 2000;  // rows per member

// ---- Processes ----------------------------------------------------------------------------------

// The host program as a child of this process: killed with it, output to a log file.
struct Proc {
  pid_t pid = -1;
  std::string log;
};

Proc Spawn(const std::string& cwd, const std::vector<std::string>& args, const std::vector<std::string>& env,
           const std::string& log) {
  std::vector<std::string> argStore = {kBrel};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (const auto& x : env) replaced = replaced || kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1);
    if (!replaced) envStore.push_back(kv);
  }
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    int in = ::open("/dev/null", O_RDONLY);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || fd < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return Proc{pid, log};
}

// Waits until the node in dir records pid and a port in its node-state file.
bool WaitUp(const std::string& dir, const Proc& p) {
  for (int i = 0; i < 1200; ++i) {
    std::string s = base::ReadFile(dir + "/.vexil/node-state.json").value_or("");
    if (s.find(fmt::format("\"pid\":{}", p.pid)) != std::string::npos && std::regex_search(s, std::regex("\"port\":[1-9]")))
      return true;
    int st = 0;
    if (::waitpid(p.pid, &st, WNOHANG) == p.pid) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Stops the process by SIGTERM and reaps it: its exit code (-1 when it did not end by itself).
int Stop(Proc& p) {
  if (p.pid <= 0) return -1;
  ::kill(p.pid, SIGTERM);
  int st = 0;
  for (int i = 0; i < 1200; ++i) {
    if (::waitpid(p.pid, &st, WNOHANG) == p.pid) {
      p.pid = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(p.pid, SIGKILL);
  ::waitpid(p.pid, &st, 0);
  p.pid = -1;
  return -1;
}

// What "brelmont invite HOST:PORT" prints in dir.
std::string InviteLink(const std::string& dir, const std::string& hostPort) {
  std::string cmd = fmt::format("cd '{}' && '{}' invite {} 2>/dev/null", dir, kBrel, hostPort);
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// ---- Answers ------------------------------------------------------------------------------------

// The rows of a JSON answer as texts of their values in column order (names aside: the merge names
// a qualified column as written, "e.id", where DuckDB says "id"), numbers to nine significant
// digits (partial sums of doubles add in another order than one run over all files); sorted
// unless the query orders.
std::vector<std::string> Rows(const std::string& json, bool ordered) {
  auto j = nlohmann::ordered_json::parse(lake::lastJSONResult(json), nullptr, false);
  if (j.is_discarded() || !j.is_array()) return {"unparsable: " + json};
  std::vector<std::string> rows;
  for (const auto& row : j) {
    std::string r;
    for (const auto& [k, v] : row.items()) {
      std::string cell;
      if (v.is_number_float()) {
        double d = v.get<double>();
        cell = fmt::format("{:.9g}", d == 0 ? 0.0 : d);
      } else if (v.is_number()) {
        cell = v.dump();
      } else if (v.is_string()) {
        cell = v.get<std::string>();
        // DECIMAL sums print as text: compare their numbers.
        char* end = nullptr;
        double d = std::strtod(cell.c_str(), &end);
        if (!cell.empty() && end == cell.c_str() + cell.size()) cell = fmt::format("{:.9g}", d);
      } else {
        cell = v.dump();
      }
      r += cell + "|";
    }
    rows.push_back(r);
  }
  if (!ordered) std::sort(rows.begin(), rows.end());
  return rows;
}

struct Query {
  std::string sql;
  bool ordered = false;
};

// A share of the corpus the planner is checked against, over events and users.
std::vector<Query> Corpus() {
  return {
      {"SELECT u.uname AS uname, count(*) AS n, sum(e.x) AS sx, max(e.id) AS hi FROM events e JOIN users u ON "
       "e.uid = u.uid GROUP BY u.uname"},
      {"SELECT count(*) AS n, sum(id) AS si, sum(p) AS sp, min(s) AS lo, max(d) AS dmax FROM events"},
      {"SELECT g, count(*) AS n, sum(x) AS sx, avg(p) AS ap FROM events GROUP BY g"},
      {"SELECT g, count(*) AS n FROM events GROUP BY g ORDER BY n DESC, g LIMIT 3", true},
      {"SELECT count(DISTINCT s) AS ds, count(DISTINCT g) AS dg FROM events"},
      {"SELECT id, s, x FROM events WHERE id < 25 OR id >= 59990"},
      {"SELECT id, p FROM events ORDER BY id DESC LIMIT 5", true},
      {"SELECT count(*) AS n FROM events WHERE id >= 50000"},
      {"SELECT e.id, u.uname FROM events e JOIN users u ON e.uid = u.uid WHERE e.id % 997 = 0"},
      {"SELECT g, n FROM (SELECT g, count(*) AS n FROM events GROUP BY g) q WHERE n > 100 ORDER BY g", true},
      // The variance family over values far from zero (write times in milliseconds, ids moved by
      // 10^8): partial sums of squares would cancel the digits the comparison looks at.
      {"SELECT g, var_samp(id + 100000000) AS v, stddev_pop(id * 1000 + 1700000000000) AS s, "
       "stddev(id * 1000 + 1700000000000) FILTER (WHERE id % 3 = 0) AS s3 FROM events GROUP BY g"},
      // HAVING repeating a grouped expression.
      {"SELECT id % 2 AS odd, count(*) AS n, sum(x) AS sx FROM events GROUP BY id % 2 HAVING id % 2 = 1"},
      // DISTINCT glued to its argument; the variance family in HAVING and in ORDER BY beside a key
      // named as a field of the merge's fold; OFFSET without LIMIT; grouping by nothing; a LIMIT
      // that is an expression.
      {"SELECT count(DISTINCT(s)) AS ds, count(DISTINCT\"g\") AS dg, count(DISTINCT(g, s)) AS dgs FROM events"},
      {"SELECT g, stddev(id) AS sd FROM events GROUP BY g HAVING stddev(id) > 0 AND sd > 1"},
      {"SELECT id % 3 AS k, var_pop(id) AS v FROM events GROUP BY 1 ORDER BY var_pop(id), k"},
      {"SELECT id, s FROM events WHERE id < 100 ORDER BY id OFFSET 95", true},
      {"SELECT count(*) AS n, sum(id) AS si FROM events GROUP BY ()"},
      {"SELECT id FROM events ORDER BY id DESC LIMIT 2+3", true},
  };
}

// Aggregates no merge combines, macros among them: refused, never answered one row per node.
std::vector<std::string> Unmergeable() {
  return {
      "SELECT geomean(x) AS r FROM (SELECT TRY_CAST(x AS DOUBLE) AS x FROM events) t",
      "SELECT g, weighted_avg(x, id) AS w FROM events GROUP BY g",
      "SELECT json_group_array(s) AS a FROM events WHERE id < 3",
      "SELECT \"median\"(id) AS m FROM events",
  };
}

// Shapes DuckDB's parse tree shows the planner cannot split, each as a user would write it: the
// answer is DuckDB's, or a refusal in words; never another answer. A SEMI, ANTI and ASOF join with
// the small table first, a window named by a quoted name glued to OVER, clauses the clause scanner
// does not know, collations (the partials' Parquet files keep none), and calls and groupings the
// merge does not combine; and a subquery over a table FROM does not name, which is shipped whole.
std::vector<Query> Unsplittable() {
  return {
      {"SELECT count(*) AS n FROM users u SEMI JOIN events e ON e.uid = u.uid"},
      {"SELECT u.uname FROM users u ANTI JOIN events e ON e.uid = u.uid AND e.id < 3"},
      {"SELECT count(*) AS n FROM users u ASOF JOIN events e ON e.uid = u.uid AND length(u.uname) * 1000 >= e.id"},
      {"SELECT id, row_number() OVER\"w\" AS r FROM events WHERE id % 5000 < 2 WINDOW \"w\" AS (ORDER BY id)", true},
      {"SELECT count(*) AS n FROM events WHERE true USING SAMPLE 1 ROWS"},
      {"SELECT count(*) AS n FROM (SELECT id FROM events WHERE id % 1000 < 3 OFFSET 50) q"},
      {"SELECT count(*) AS n FROM (SELECT id FROM events WHERE s = 's1'LIMIT 3) q"},
      {"SELECT count(*) AS n FROM (SELECT g FROM events WHERE s = 's1'GROUP BY g) q"},
      {"SELECT c FROM (SELECT CASE id % 4 WHEN 0 THEN 'A' WHEN 1 THEN 'b' WHEN 2 THEN 'C' ELSE 'd' END AS c "
       "FROM events WHERE id % 5000 < 4) q ORDER BY c COLLATE NOCASE",
       true},
      {"SELECT count(*) AS n FROM events GROUP BY CASE WHEN id % 2 = 0 THEN 'A' ELSE 'a' END COLLATE NOCASE"},
      {"SELECT max(CASE id % 3 WHEN 0 THEN 'b' WHEN 1 THEN 'C' ELSE 'a' END COLLATE NOCASE) AS m FROM events"},
      {"SELECT g FROM events GROUP BY g ORDER BY sum(x) DESC", true},
      {"SELECT count(DISTINCT ((g, s), uid)) AS n FROM events"},
      {"SELECT count(DISTINCT s ORDER BY s) AS n FROM events"},
      {"SELECT avg(d) AS ad FROM events"},
      {"SELECT g, count(*) AS n FROM events GROUP BY ROLLUP (g)"},
      {"SELECT g, count(*) AS n FROM events GROUP BY GROUPING SETS ((g), ())"},
      {"SELECT g, count(*) AS n FROM events GROUP BY ALL"},
      {"SELECT id FROM events WHERE id % 5000 = 7 AND uid IN (SELECT uid FROM users WHERE uname > 'name 1')"},
  };
}

// No query directory and no partial file in a library's spill directory.
std::string Leftovers(const std::string& root) {
  DIR* d = ::opendir((root + "/tmp").c_str());
  if (d == nullptr) return "";
  std::string found;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("vexil-scatter-", 0) == 0 || n.rfind("vexil-merge-", 0) == 0 || n.rfind("served-", 0) == 0)
      found += n + " ";
  }
  ::closedir(d);
  return found;
}

class ScatterThree : public ::testing::Test {
 protected:
  void SetUp() override {
    lake::SetEnvLookup([this](const std::string& n) -> std::optional<std::string> {
      std::lock_guard<std::mutex> l(envMu_);
      if (auto it = aEnv_.find(n); it != aEnv_.end()) return it->second;
      if (n == "VEXIL_DUCKDB") return kDuck;
      if (n == "VEXIL_DUCKDB_RSS_MAX") return "0";
      if (n == "VEXIL_REFRESH_WAIT") return "0";
      return std::nullopt;
    });
    lake::ResetCatalogState();
    lake::ResetMemberCaches();
    lake::resetPeerFailures();
  }
  void TearDown() override {
    for (Proc* p : {&b_, &c_})
      if (p->pid > 0) Stop(*p);
    lake::SetEnvLookup(nullptr);
  }
  void SetA(const std::string& k, std::optional<std::string> v) {
    std::lock_guard<std::mutex> l(envMu_);
    if (v) aEnv_[k] = *v;
    else aEnv_.erase(k);
  }

  // The settings of a node process.
  std::vector<std::string> NodeEnv(const std::string& duck, const std::vector<std::string>& more = {}) {
    std::vector<std::string> e = {"VEXIL_DUCKDB=" + duck, "VEXIL_DUCKDB_RSS_MAX=0", "VEXIL_REFRESH_WAIT=0"};
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }
  Proc StartUI(const std::string& dir, int port, const std::vector<std::string>& env, const std::string& tag) {
    Proc p = Spawn(dir, {"ui", "--port", std::to_string(port), "--ui-port", "-1", "--sql"}, env,
                   d_.Sub(tag + ".log"));
    EXPECT_TRUE(WaitUp(dir, p)) << base::ReadFile(p.log).value_or("");
    return p;
  }

  TempDir d_;
  std::mutex envMu_;
  std::map<std::string, std::string> aEnv_;
  Proc b_, c_;
};

TEST_F(ScatterThree, AnswersAndFailures) {
  const auto t0 = std::chrono::steady_clock::now();
  auto lap = [&](const char* what) {
    std::fprintf(stderr, "  %-28s %6.1f s\n", what,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  };
  Lines logA;
  auto ca = Desktop(d_.Sub("a"), "circle", "alpha", logA.Logger());
  ca.ServeSQL = true;
  auto a = node::Node::Start(ca);
  ASSERT_TRUE(a.ok()) << a.status().message();
  node::Node& A = **a;
  repo::Repo& ra = A.Repo();

  // The files: events in 30 members of consecutive ids, users in two.
  std::vector<std::string> stmts;
  for (int i = 0; i < kMembers; i++)
    stmts.push_back(fmt::format(
        "COPY (SELECT {0} + range AS id, CASE WHEN range % 11 = 0 THEN NULL ELSE (range % 7)::INTEGER END AS g, "
        "'s' || (({0} + range) % 37) AS s, ({0} + range) * 1.5 + (range % 10) * 0.25 AS x, "
        "((({0} + range) % 5000) * 1.37)::DECIMAL(18,2) AS p, 'u' || (range % 5) AS uid, "
        "DATE '2024-01-01' + (({0} + range) // 500)::INTEGER AS d FROM range({1})) TO {2} (FORMAT parquet);",
        i * kRows, kRows, lake::sqlQuote(d_.Sub(fmt::format("e{}.parquet", i)))));
  for (int i = 0; i < 2; i++)
    stmts.push_back(fmt::format(
        "COPY (SELECT 'u' || (range + {0}) AS uid, 'name ' || (range + {0}) AS uname FROM range(3) WHERE range + {0} "
        "< 5) TO {1} (FORMAT parquet);",
        i * 3, lake::sqlQuote(d_.Sub(fmt::format("u{}.parquet", i)))));
  ASSERT_TRUE(lake::runDuckTimed(kDuck, stmts, "SELECT 1", false, {}).ok());
  std::vector<std::string> ev, us;
  auto rrefRes = repo::Repo::Init(d_.Sub("r"), "reference", "rho");
  ASSERT_TRUE(rrefRes.ok()) << rrefRes.status().message();
  repo::Repo& R = **rrefRes;
  for (repo::Repo* r : {&ra, &R}) {
    std::vector<std::string> e, u;
    for (int i = 0; i < kMembers; i++) e.push_back(*r->AddFile(d_.Sub(fmt::format("e{}.parquet", i)), {}, {}));
    for (int i = 0; i < 2; i++) u.push_back(*r->AddFile(d_.Sub(fmt::format("u{}.parquet", i)), {}, {}));
    repo::TableEntry ee, ue;
    ee.Name = "events.table";
    ee.Members = e;
    ee.Schema = {{"id", "BIGINT"}, {"g", "INTEGER"}, {"s", "VARCHAR"}, {"x", "DOUBLE"},
                 {"p", "DECIMAL(18,2)"}, {"uid", "VARCHAR"}, {"d", "DATE"}};
    ue.Name = "users.table";
    ue.Members = u;
    ue.Schema = {{"uid", "VARCHAR"}, {"uname", "VARCHAR"}};
    ASSERT_TRUE(r->CommitTables({ee, ue}).ok());
    ev = e;
    us = u;
  }
  // A table kept encrypted under A's key: served only to key holders (its member's content does
  // not matter for that).
  ASSERT_TRUE(ra.MintEncryptionKey().ok());
  {
    repo::TableEntry ve;
    ve.Name = "vault.table";
    ve.Members = {us[0]};
    ve.Encrypted = base::Json(true);
    ASSERT_TRUE(ra.CommitTables({ve}).ok());
  }

  // B and C join by A's invitations; C also by B's.
  const std::vector<int> ports = qftest::FreePorts(2);
  ASSERT_EQ(ports.size(), 2u);
  const int pB = ports[0], pC = ports[1];
  const std::string dB = d_.Sub("b"), dC = d_.Sub("c");
  ASSERT_TRUE(base::MakeDirs(dB, 0755).ok());
  ASSERT_TRUE(base::MakeDirs(dC, 0755).ok());
  auto joinArgs = [](const std::string& link, int port, const std::string& name) {
    return std::vector<std::string>{"join", link, "--port", std::to_string(port), "--ui-port", "-1", "--sql",
                                    "--node-name", name};
  };
  const std::string hostA = fmt::format("127.0.0.1:{}", A.Port());
  b_ = Spawn(dB, joinArgs(*A.Invite(hostA), pB, "beta"), NodeEnv(kDuck), d_.Sub("b-join.log"));
  ASSERT_TRUE(WaitUp(dB, b_)) << base::ReadFile(b_.log).value_or("");
  c_ = Spawn(dC, joinArgs(*A.Invite(hostA), pC, "gamma"), NodeEnv(kDuck), d_.Sub("c-join.log"));
  ASSERT_TRUE(WaitUp(dC, c_)) << base::ReadFile(c_.log).value_or("");
  const std::string linkB = InviteLink(dB, fmt::format("127.0.0.1:{}", pB));
  ASSERT_EQ(linkB.rfind("vexil://", 0), 0u) << linkB;
  EXPECT_EQ(Stop(c_), 0);
  c_ = Spawn(dC, joinArgs(linkB, pC, "gamma"), NodeEnv(kDuck), d_.Sub("c-join2.log"));
  ASSERT_TRUE(WaitUp(dC, c_)) << base::ReadFile(c_.log).value_or("");
  EXPECT_EQ(Stop(c_), 0);
  EXPECT_EQ(Stop(b_), 0);

  // Holdings: A e0-e9, B e5-e19, C e15-e29 (A gives up the rest, as an offload would); users on
  // A only. The requester identities of the refusals are taken while the libraries rest.
  auto hold = [&](const std::string& dir, int lo, int hi) {
    auto r = repo::Repo::Open(dir);
    ASSERT_TRUE(r.ok()) << r.status().message();
    for (int i = lo; i <= hi; i++)
      ASSERT_TRUE((*r)->ImportBlob(ev[i], d_.Sub(fmt::format("e{}.parquet", i))).ok());
    auto peers = (*r)->KnownPeers(0);
    ASSERT_TRUE(peers.ok());
    std::set<std::string> names;
    for (const auto& p : *peers) names.insert(p.Name);
    EXPECT_TRUE(names.count("alpha")) << dir;
    (void)(*r)->Close();
  };
  hold(dB, 5, 19);
  hold(dC, 15, 29);
  std::string idB, idC;
  std::optional<sync::SecCfg> asC;  // C's credentials towards B
  {
    auto rb = repo::Repo::Open(dB);
    ASSERT_TRUE(rb.ok());
    idB = (*rb)->Config().NodeID;
    (void)(*rb)->Close();
    auto rc = repo::Repo::Open(dC);
    ASSERT_TRUE(rc.ok());
    idC = (*rc)->Config().NodeID;
    auto peers = (*rc)->KnownPeers(0);
    ASSERT_TRUE(peers.ok());
    for (const auto& p : *peers)
      if (p.NodeID == idB) asC = xfer::SecFor(**rc, p);
    (void)(*rc)->Close();
  }
  ASSERT_TRUE(asC.has_value()) << "C does not know B";
  for (int i = 10; i < kMembers; i++) ASSERT_TRUE(base::RemoveAll(ra.BlobPath(ev[i])).ok());

  b_ = StartUI(dB, pB, NodeEnv(kDuck), "b");
  c_ = StartUI(dC, pC, NodeEnv(kDuck), "c");
  const std::string rootB = dB + "/.vexil", rootC = dC + "/.vexil";

  auto envFor = [&](repo::Repo& r, Lines& log) {
    lake::ScatterEnv env;
    env.Repo = &r;
    env.Library = r.Config().Library;
    env.Identity.NodeID = r.Config().NodeID;
    env.Identity.NodeName = r.Config().NodeName;
    env.Identity.KeyHolder = !r.EncryptionKey().empty();
    env.Log = log.Logger();
    return env;
  };
  lake::ScatterOpts json;
  json.Json = true;
  // A killed C leaves what its last run wrote: C sweeps it when it next serves.
  auto clean = [&](const std::string& when, bool withC = true) {
    EXPECT_EQ(Leftovers(ra.Root()), "") << when;
    EXPECT_EQ(Leftovers(R.Root()), "") << when;
    // A served partial goes once its answer is out.
    std::vector<std::string> served = {rootB};
    if (withC) served.push_back(rootC);
    for (const std::string& root : served) {
      std::string left;
      for (int i = 0; i < 1000; i++) {
        left = Leftovers(root);
        if (left.empty()) break;
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(left, "") << when << " at " << root;
    }
  };

  lap("setup");

  // ---- The corpus: three executors against R's own answers. -------------------------------------
  {
    bool first = true;
    for (const Query& q : Corpus()) {
      Lines log;
      std::vector<repo::QueryPart> parts;
      auto env = envFor(ra, log);
      env.OnParts = [&](const std::vector<repo::QueryPart>& p) { parts = p; };
      auto got = lake::ScatterRun(env, q.sql, json);
      ASSERT_TRUE(got.ok()) << q.sql << ": " << got.status().message() << "\n" << log.Text();
      auto want = lake::SqlRun(R, q.sql, true);
      ASSERT_TRUE(want.ok()) << q.sql << ": " << want.status().message();
      EXPECT_EQ(Rows(got->Output, q.ordered), Rows(*want, q.ordered)) << q.sql << "\n" << log.Text();
      Lines rlog;
      auto one = lake::ScatterRun(envFor(R, rlog), q.sql, json);
      ASSERT_TRUE(one.ok()) << q.sql << ": " << one.status().message();
      EXPECT_EQ(Rows(one->Output, q.ordered), Rows(*want, q.ordered)) << q.sql << "\n" << rlog.Text();
      if (first) {
        // Users reach B and C by push, and all three run a share.
        EXPECT_EQ(log.CountPrefix("broadcast: sent 2 member(s), "), 2) << log.Text();
        std::set<std::string> names;
        for (const auto& p : parts) names.insert(p.Name);
        EXPECT_EQ(names, (std::set<std::string>{"local", "beta", "gamma"})) << log.Text();
        first = false;
      }
      clean(q.sql);
    }
  }

  for (const std::string& q : Unmergeable()) {
    Lines log;
    auto got = lake::ScatterRun(envFor(ra, log), q, json);
    ASSERT_FALSE(got.ok()) << q << ": " << got->Output;
    EXPECT_NE(got.status().message().find("does not decompose — it would return one row per node"), std::string::npos)
        << q << ": " << got.status().message();
    clean(q);
  }

  for (const Query& q : Unsplittable()) {
    Lines log;
    auto got = lake::ScatterRun(envFor(ra, log), q.sql, json);
    auto want = lake::SqlRun(R, q.sql, true);
    ASSERT_TRUE(want.ok()) << q.sql << ": " << want.status().message();
    if (got.ok()) {
      EXPECT_EQ(Rows(got->Output, q.ordered), Rows(*want, q.ordered)) << q.sql << "\n" << log.Text();
    } else {
      EXPECT_NE(got.status().message().find("cannot be split across nodes"), std::string::npos)
          << q.sql << ": " << got.status().message();
    }
    // R holds every table: a query refused across the nodes runs there whole and gives DuckDB's
    // answer.
    Lines rlog;
    auto one = lake::ScatterRun(envFor(R, rlog), q.sql, json);
    ASSERT_TRUE(one.ok()) << q.sql << ": " << one.status().message() << "\n" << rlog.Text();
    EXPECT_EQ(Rows(one->Output, q.ordered), Rows(*want, q.ordered)) << q.sql << "\n" << rlog.Text();
    EXPECT_EQ(rlog.CountPrefix("plan (whole)"), log.CountPrefix("plan (whole)") + (got.ok() ? 0 : 1))
        << q.sql << "\n" << log.Text() << "\n" << rlog.Text();
    clean(q.sql);
  }

  lap("corpus");

  // ---- A merge in four pieces gives the rows of one. ------------------------------------------------
  {
    const std::string q = "SELECT id % 700 AS k, count(*) AS n, sum(x) AS sx, min(s) AS ms FROM events GROUP BY 1";
    Lines l1, l4;
    auto whole = lake::ScatterRun(envFor(ra, l1), q, json);
    ASSERT_TRUE(whole.ok()) << whole.status().message();
    SetA("VEXIL_MERGE_SPLIT", "4");
    auto split = lake::ScatterRun(envFor(ra, l4), q, json);
    SetA("VEXIL_MERGE_SPLIT", std::nullopt);
    ASSERT_TRUE(split.ok()) << split.status().message() << "\n" << l4.Text();
    EXPECT_EQ(Rows(split->Output, false).size(), 700u);
    EXPECT_EQ(Rows(split->Output, false), Rows(whole->Output, false));
    clean("split merge");
  }

  // ---- A peer required where A holds everything the query reads. ----------------------------------
  {
    Lines log;
    lake::ScatterOpts o = json;
    o.RequirePeer = true;
    o.MembersByView["events"] = std::vector<std::string>(ev.begin(), ev.begin() + 5);
    auto got = lake::ScatterRun(envFor(ra, log), "SELECT count(*) AS n FROM events", o);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.status().Is(lake::ErrNoPeerWork)) << got.status().message();
    clean("require peer");
  }

  lap("split merge, require peer");

  // ---- What B refuses a requester over the wire. ---------------------------------------------------
  {
    auto peers = ra.KnownPeers(0);
    ASSERT_TRUE(peers.ok());
    std::optional<repo::PeerInfo> pb;
    for (const auto& p : *peers)
      if (p.NodeID == idB) pb = p;
    ASSERT_TRUE(pb.has_value());
    auto asA = xfer::SecFor(ra, *pb);
    ASSERT_TRUE(asA.has_value());
    // A stranger: a library of the same name, neither known to B nor invited.
    auto rx = repo::Repo::Init(d_.Sub("x"), "circle", "xeno");
    ASSERT_TRUE(rx.ok());
    auto asX = xfer::SecFor(**rx, *pb);
    ASSERT_TRUE(asX.has_value());
    // A member source that is no peer's address: it must never be dialled.
    auto trap = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(trap.ok());
    std::atomic<int> trapped{0};
    std::thread trapTh([&] {
      while ((*trap)->Accept().ok()) trapped++;
    });

    auto ask = [&](const sync::SecCfg& who, const std::string& sql, const std::vector<sync::ViewSpec>& views) {
      auto r = sync::QueryPeer("127.0.0.1", pB, "circle", sql, views, d_.Sub("asked.parquet"), 60s, 0, &who);
      (void)base::RemoveAll(d_.Sub("asked.parquet"));
      return r.ok() ? std::string("ok") : r.status().message();
    };
    auto view = [](const std::string& name, std::vector<std::string> hashes) {
      sync::ViewSpec v;
      v.View = name;
      v.Hashes = std::move(hashes);
      return v;
    };
    sync::ViewSpec paths = view("events", {});
    paths.Paths = {"/etc/passwd"};
    sync::ViewSpec elsewhere = view("events", {ev[0]});  // held by A, not by B
    elsewhere.From[ev[0]] = fmt::format("127.0.0.1:{}", (*trap)->Port());
    struct Case {
      std::string what;
      const sync::SecCfg* who;
      std::string sql;
      std::vector<sync::ViewSpec> views;
      std::string want;  // "ok" or a part of the refusal
    } cases[] = {
        {"stranger", &*asX, "SELECT count(*) AS n FROM events", {view("events", {ev[5]})}, "not a known peer"},
        {"paths", &*asA, "SELECT count(*) AS n FROM events", {paths}, "paths are not served"},
        {"bad hash", &*asA, "SELECT count(*) AS n FROM events", {view("events", {"../../x"})}, "is not a member hash"},
        {"closing parenthesis", &*asA, "SELECT 1) TO '/tmp/x.csv' (FORMAT csv", {view("events", {ev[5]})},
         "do not balance"},
        {"read_text", &*asA, "SELECT content FROM read_text('/etc/hostname')", {view("events", {ev[5]})}, "disabled"},
        {"encrypted, not a key holder", &*asC, "SELECT count(*) AS n FROM vault", {view("vault", {us[0]})},
         "is encrypted and served only to peers that hold the library key"},
        {"source not a peer", &*asA, "SELECT count(*) AS n FROM events", {elsewhere}, "ok"},
        {"served", &*asA, "SELECT count(*) AS n FROM events", {view("events", {ev[5], ev[6]})}, "ok"},
    };
    for (const Case& c : cases) {
      std::string got = ask(*c.who, c.sql, c.views);
      if (c.want == "ok") EXPECT_EQ(got, "ok") << c.what;
      else EXPECT_NE(got.find(c.want), std::string::npos) << c.what << ": " << got;
    }
    EXPECT_EQ(trapped.load(), 0) << "B dialled an address no peer is recorded at";
    (void)(*trap)->Close();
    trapTh.join();
    (void)(*rx)->Close();
    clean("refusals");
  }

  lap("refusals");

  // ---- C killed as its partial starts. --------------------------------------------------------------
  // C's DuckDB is a wrapper that marks the run and waits before it execs the stand-in; at the mark
  // the test kills C.
  const std::string marker = d_.Sub("c-ran");
  const std::string wrapper = d_.Sub("duck-wrapper");
  ASSERT_TRUE(base::WriteFile(wrapper, fmt::format("#!/bin/sh\necho $$ > '{}.tmp' && mv '{}.tmp' '{}'\nsleep 2\nexec '{}' \"$@\"\n",
                                                   marker, marker, marker, kDuck))
                  .ok());
  ::chmod(wrapper.c_str(), 0755);
  auto killCAtMark = [&](std::atomic<bool>& done) {
    return std::thread([&] {
      while (!done) {
        if (base::FileExists(marker)) {
          ::kill(c_.pid, SIGKILL);
          return;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  };
  auto reapKilledC = [&] {
    int st = 0;
    ASSERT_EQ(::waitpid(c_.pid, &st, 0), c_.pid);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    c_.pid = -1;
    // The orphaned wrapper finishes its run; its file is C's to sweep on its next start.
    std::string pid = base::ReadFile(marker).value_or("");
    for (int i = 0; i < 600 && !pid.empty() && ::kill(std::stoi(pid), 0) == 0; i++) std::this_thread::sleep_for(10ms);
    (void)base::RemoveAll(marker);
  };
  EXPECT_EQ(Stop(c_), 0);
  {
    // Members B or A also hold: C's share goes to the survivors.
    c_ = StartUI(dC, pC, NodeEnv(wrapper), "c-wrapped");
    std::vector<std::string> some(ev.begin() + 5, ev.begin() + 10);
    some.insert(some.end(), ev.begin() + 15, ev.begin() + 20);
    lake::ScatterOpts o = json;
    o.MembersByView["events"] = some;
    const std::string q = "SELECT g, count(*) AS n, sum(id) AS si FROM events GROUP BY g";
    Lines log, rlog;
    (void)base::RemoveAll(marker);
    std::atomic<bool> done{false};
    std::thread killer = killCAtMark(done);
    auto got = lake::ScatterRun(envFor(ra, log), q, o);
    done = true;
    killer.join();
    ASSERT_TRUE(got.ok()) << got.status().message() << "\n" << log.Text();
    auto want = lake::ScatterRun(envFor(R, rlog), q, o);
    ASSERT_TRUE(want.ok()) << want.status().message();
    EXPECT_EQ(Rows(got->Output, false), Rows(want->Output, false));
    EXPECT_TRUE(log.AnyContains("re-scatter: gamma failed (")) << log.Text();
    reapKilledC();
    clean("C killed", false);
  }
  lake::resetPeerFailures();
  {
    // With members only C holds, the query says which member went with it.
    c_ = StartUI(dC, pC, NodeEnv(wrapper), "c-wrapped2");
    Lines log;
    (void)base::RemoveAll(marker);
    std::atomic<bool> done{false};
    std::thread killer = killCAtMark(done);
    auto got = lake::ScatterRun(envFor(ra, log), "SELECT count(*) AS n FROM events", json);
    done = true;
    killer.join();
    ASSERT_FALSE(got.ok()) << log.Text();
    EXPECT_NE(got.status().message().find("was lost with gamma — no surviving holder (gamma failed: "),
              std::string::npos)
        << got.status().message();
    reapKilledC();
    clean("C killed, member lost", false);
  }
  lake::resetPeerFailures();
  // From here C's DuckDB waits before it runs while the file "slow" exists.
  const std::string slow = d_.Sub("slow");
  const std::string slowWrapper = d_.Sub("duck-slow");
  ASSERT_TRUE(base::WriteFile(slowWrapper,
                              fmt::format("#!/bin/sh\nif [ -e '{0}' ]; then echo $$ > '{1}.tmp' && mv '{1}.tmp' '{1}'; "
                                          "sleep 3; fi\nexec '{2}' \"$@\"\n",
                                          slow, marker, kDuck))
                  .ok());
  ::chmod(slowWrapper.c_str(), 0755);
  c_ = StartUI(dC, pC, NodeEnv(slowWrapper), "c-again");
  {
    // A query cancelled while C's partial waits ends at once with the context's error, and leaves
    // no files here or on the peers once their runs end.
    ASSERT_TRUE(base::WriteFile(slow, "", 0644).ok());
    Lines log;
    auto env = envFor(ra, log);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    env.Ctx = ctx;
    std::thread canceller([&, cancel = cancel] {
      for (int i = 0; i < 6000 && !base::FileExists(marker); i++) std::this_thread::sleep_for(5ms);
      cancel();
    });
    auto got = lake::ScatterRun(env, "SELECT g, count(*) AS n FROM events GROUP BY g", json);
    canceller.join();
    (void)base::RemoveAll(slow);
    ASSERT_FALSE(got.ok()) << log.Text();
    EXPECT_TRUE(got.status().Is(base::ErrCanceled)) << got.status().message();
    std::string pid = base::ReadFile(marker).value_or("");
    for (int i = 0; i < 1000 && !pid.empty() && ::kill(std::stoi(pid), 0) == 0; i++) std::this_thread::sleep_for(10ms);
    (void)base::RemoveAll(marker);
    clean("cancelled");
  }

  lap("C killed");

  // ---- B out of memory. -------------------------------------------------------------------------------
  EXPECT_EQ(Stop(b_), 0);
  b_ = StartUI(dB, pB, NodeEnv(kDuck, {"VEXIL_DUCKDB_MEMORY=1MB"}), "b-small");
  {
    const std::string q = "SELECT g, count(*) AS n, sum(x) AS sx, avg(p) AS ap FROM events GROUP BY g";
    Lines log;
    auto got = lake::ScatterRun(envFor(ra, log), q, json);
    ASSERT_TRUE(got.ok()) << got.status().message() << "\n" << log.Text();
    auto want = lake::SqlRun(R, q, true);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(Rows(got->Output, false), Rows(*want, false)) << log.Text();
    EXPECT_TRUE(log.AnyContains("learned: beta ran out of memory — retrying the whole query at 2 thread(s)"))
        << log.Text();
    EXPECT_TRUE(log.AnyContains("evacuate: beta (")) << log.Text();
    // Members only B holds are pulled by the others from B.
    EXPECT_TRUE(log.AnyContains(" pulled to ")) << log.Text();
    clean("B out of memory");
  }
  {
    // Without bids and hand-offs nothing takes B's share: it is retried on B in halves (smaller
    // runs that may fit; a single member that still fails would go to the other executors).
    SetA("VEXIL_NEGOTIATE", "0");
    SetA("VEXIL_SPLIT_HANDOFF", "0");
    lake::ScatterOpts o = json;
    o.MembersByView["events"] = std::vector<std::string>(ev.begin() + 5, ev.begin() + 15);
    const std::string q = "SELECT count(*) AS n, max(id) AS hi FROM events";
    Lines log, rlog;
    auto got = lake::ScatterRun(envFor(ra, log), q, o);
    SetA("VEXIL_NEGOTIATE", std::nullopt);
    SetA("VEXIL_SPLIT_HANDOFF", std::nullopt);
    ASSERT_TRUE(got.ok()) << got.status().message() << "\n" << log.Text();
    auto want = lake::ScatterRun(envFor(R, rlog), q, o);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(Rows(got->Output, false), Rows(want->Output, false));
    // Whether this small share overflows 1 MB depends on the machine. When it does, the query is
    // first retried whole at fewer threads; only if that overflows too is B's share halved, and
    // with hand-offs off both halves stay on B. Nothing is evacuated either way.
    if (log.AnyContains("beta ran out of memory")) {
      EXPECT_TRUE(log.Has("learned: beta ran out of memory — retrying the whole query at 2 thread(s)")) << log.Text();
      if (log.AnyContains("split: ")) {
        EXPECT_TRUE(log.Has("split: beta ran out of memory — retrying its share as two halves")) << log.Text();
      }
    } else {
      std::fprintf(stderr, "note: beta ran its share within 1 MB this time; the halves were not needed\n");
    }
    EXPECT_FALSE(log.AnyContains("evacuate: ")) << log.Text();
    clean("B out of memory, halves");
  }
  {
    // Splitting off: B's share is re-scattered to the other holders.
    SetA("VEXIL_SPLIT_ON_OOM", "0");
    lake::ScatterOpts o = json;
    std::vector<std::string> some(ev.begin(), ev.begin() + 10);
    some.insert(some.end(), ev.begin() + 15, ev.end());
    o.MembersByView["events"] = some;
    const std::string q = "SELECT count(*) AS n, sum(x) AS sx FROM events";
    Lines log, rlog;
    auto got = lake::ScatterRun(envFor(ra, log), q, o);
    SetA("VEXIL_SPLIT_ON_OOM", std::nullopt);
    ASSERT_TRUE(got.ok()) << got.status().message() << "\n" << log.Text();
    auto want = lake::ScatterRun(envFor(R, rlog), q, o);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(Rows(got->Output, false), Rows(want->Output, false));
    if (log.AnyContains("beta ran out of memory") || log.AnyContains("re-scatter: beta")) {
      EXPECT_TRUE(log.AnyContains("re-scatter: beta failed (")) << log.Text();
    } else {
      std::fprintf(stderr, "note: beta ran its share within 1 MB this time; nothing was re-scattered\n");
    }
    EXPECT_FALSE(log.AnyContains("split: ")) << log.Text();
    clean("B re-scattered");
  }

  EXPECT_EQ(Stop(b_), 0) << base::ReadFile(b_.log).value_or("");
  EXPECT_EQ(Stop(c_), 0) << base::ReadFile(c_.log).value_or("");
  EXPECT_EQ(Leftovers(rootC), "");
  (void)R.Close();
  std::fprintf(stderr, "three-node scenario: %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace
}  // namespace vexil
