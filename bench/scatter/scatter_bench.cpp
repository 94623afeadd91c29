// Distributed query benchmarks: one node against three, planning overhead, recovery from a lost
// executor, and broadcast. See README.md for what each compares against.
//
// Sizes come from the environment: QF_SCATTER_ROWS (rows of events, default 6,000,000, in 30
// members), QF_SCATTER_REPS (runs per figure, best taken; default 3), QF_SCATTER_BROADCAST_MIB
// (default 256), QF_SCATTER_PLAN_ITERS (default 200), QF_SCATTER_SLOTS (partial slots of this process,
// default 3: one per node), QF_SCATTER_FIGURES (which figures to run, default "1234"),
// QF_SCATTER_SESSIONS=1 (each DuckDB run in a session of its own).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "duckdb.h"
#include "invite/invite.h"
#include "lake/sql/broadcast.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/fetch/fetch.h"
#include "lake/docs/members.h"
#include "lake/sql/partial.h"
#include "lake/sql/peerhealth.h"
#include "lake/sql/plan.h"
#include "lake/sql/scatter.h"
#include "node/node.h"
#include "peersync/peersync.h"
#include "repo/repo.h"
#include "sync/announce.h"

namespace {

using namespace vexil;
using Clock = std::chrono::steady_clock;

// Unset, empty, non-numeric, zero and negative values all give def, so a size taken from the
// environment is at least 1 unless its default is lower. Parsing stops at the first character that
// is not a digit: "12x" gives 12.
int64_t envInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return end != v && n > 0 ? n : def;
}

double secsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// std::exit does not unwind the stack, so a failure skips the shutdown at the end of main and
// leaves the temp directory and its files on disk.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "scatter_bench: %s\n", what.c_str());
  std::exit(1);
}

// Takes the result by value and moves the value out, so it also works for types that can't be
// copied, such as the unique_ptr of a repo or a node.
template <typename T>
T must(base::Result<T> r, const std::string& what) {
  if (!r.ok()) die(what + ": " + r.status().message());
  return std::move(r).value();
}
void must(const base::Status& st, const std::string& what) {
  if (!st.ok()) die(what + ": " + st.message());
}

// A log of one query: its lines with their times.
struct Log {
  // Guards lines, so the callback may be called from a different thread than the one that reads
  // the log.
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::string>> lines;
  // The callback holds this and not a copy: the Log must outlive every ScatterEnv it is given to.
  // The mutex member keeps a Log from being copied or moved, so the pointer can't go stale that
  // way.
  std::function<void(std::string_view)> fn() {
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(Clock::now(), std::string(l));
    };
  }
  // The sum of the "gather: X -> N KB partial" sizes, in KB.
  int64_t partialKB() {
    std::lock_guard<std::mutex> g(mu);
    int64_t kb = 0;
    // regex_match needs the whole line to fit, so a line with anything after "partial" is not
    // counted. Two lines ending in "-> 12 KB partial" and "-> 30 KB partial" add up to 42. A
    // change to the wording of that log line makes the sum 0 without an error. Being static, the
    // pattern is compiled once.
    static const std::regex re("^gather: .* -> ([0-9]+) KB partial$");
    for (const auto& [t, l] : lines) {
      std::smatch m;
      if (std::regex_match(l, m, re)) kb += std::stoll(m[1]);
    }
    return kb;
  }
  std::string text() {
    std::lock_guard<std::mutex> g(mu);
    std::string s;
    for (const auto& [t, l] : lines) s += l + "\n";
    return s;
  }
};

// The env keeps a pointer to the repo and a callback into the log, so both must live as long as it
// is used. OnParts is left for the caller to set.
lake::ScatterEnv envFor(repo::Repo& r, Log& log) {
  lake::ScatterEnv env;
  env.Repo = &r;
  env.Library = r.Config().Library;
  env.Identity.NodeID = r.Config().NodeID;
  env.Identity.NodeName = r.Config().NodeName;
  env.Log = log.fn();
  return env;
}

// One timed ScatterRun; exits on failure.
struct Run {
  double secs = 0;
  int64_t partialKB = 0;
  // Whatever OnParts delivered last: each call replaces the list.
  std::vector<repo::QueryPart> parts;
  std::string log;
};
// The options come in by value because Json is forced on here whatever the caller passed. The
// clock covers ScatterRun alone; building the env and searching the log fall outside it.
Run scatterOnce(repo::Repo& r, const std::string& q, lake::ScatterOpts o = {}) {
  Log log;
  Run run;
  auto env = envFor(r, log);
  env.OnParts = [&](const std::vector<repo::QueryPart>& p) { run.parts = p; };
  o.Json = true;
  auto t0 = Clock::now();
  auto got = lake::ScatterRun(env, q, o);
  run.secs = secsSince(t0);
  // The log goes out with the error, since it is a local that would otherwise be lost with the
  // process.
  if (!got.ok()) die(fmt::format("{}: {}\n{}", q, got.status().message(), log.text()));
  run.partialKB = log.partialKB();
  run.log = log.text();
  return run;
}

// Partials only (no merge), timed.
double partialsOnce(repo::Repo& r, const std::string& q) {
  Log log;
  auto env = envFor(r, log);
  lake::ScatterOpts o;
  o.Json = true;
  auto t0 = Clock::now();
  auto p = lake::ScatterPartials(env, q, o);
  // Read before the check and before Release, so giving the partials back is not part of the time.
  double s = secsSince(t0);
  if (!p.ok()) die(q + ": " + p.status().message());
  p->Release();
  return s;
}

// Takes a copy, because sorting reorders it. {3, 1, 2} gives 2, {4, 1, 3, 2} gives (2 + 3) / 2 =
// 2.5, and an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double best(int reps, const std::function<double()>& f) {
  // Higher than any real time, so the first run replaces it. It would come back unchanged if reps
  // were 0.
  double b = 1e300;
  for (int i = 0; i < reps; i++) b = std::min(b, f());
  return b;
}

// Builds a DuckDB list literal for read_parquet, with each path passed through sqlQuote. No files
// give "[]".
std::string fileList(const std::vector<std::string>& files) {
  std::string s = "[";
  for (size_t i = 0; i < files.size(); i++) s += (i ? ", " : "") + lake::sqlQuote(files[i]);
  return s + "]";
}

// DuckDB in this process over the files, at the given threads.
double duckInProcess(const std::vector<std::string>& files, const std::string& q, int threads, int reps) {
  duckdb_database db;
  duckdb_connection con;
  // A null path opens an in-memory database, so nothing is left on disk.
  if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &con) != DuckDBSuccess) die("duckdb open");
  auto exec = [&](const std::string& sql) {
    duckdb_result res;
    if (duckdb_query(con, sql.c_str(), &res) != DuckDBSuccess) die(sql + ": " + duckdb_result_error(&res));
    duckdb_destroy_result(&res);
  };
  exec(fmt::format("SET threads={}", threads));
  exec("CREATE VIEW events AS SELECT * FROM read_parquet(" + fileList(files) + ")");
  // Database, connection and view are set up once and reused by all reps: the time holds no
  // process start and no opening, unlike cliOnce in main.
  double b = best(reps, [&] {
    auto t0 = Clock::now();
    exec(q);
    return secsSince(t0);
  });
  duckdb_disconnect(&con);
  duckdb_close(&db);
  return b;
}

// A file that can't be read by stat counts as 0 bytes, so it lowers the totals in main instead of
// stopping the run.
int64_t fileSize(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

// Writes the parquet files, commits them to a reference repo and to a fleet of three nodes inside
// this one process, then measures. Figure 1 runs whatever QF_SCATTER_FIGURES says, because figure
// 3 takes its stop time and its goal from the figure 1 results; the other three depend on the
// switch.
int main() {
  const int64_t rows = envInt("QF_SCATTER_ROWS", 6'000'000);
  const int reps = static_cast<int>(envInt("QF_SCATTER_REPS", 3));
  const int64_t bigMiB = envInt("QF_SCATTER_BROADCAST_MIB", 256);
  const int planIters = static_cast<int>(envInt("QF_SCATTER_PLAN_ITERS", 200));
  const int64_t slots = envInt("QF_SCATTER_SLOTS", 3);
  const char* figEnv = std::getenv("QF_SCATTER_FIGURES");
  const std::string figures = figEnv && *figEnv ? figEnv : "1234";
  // Looks for one character, so "24" and "42" both choose figures 2 and 4. An empty variable
  // counts as unset.
  auto want = [&](char f) { return figures.find(f) != std::string::npos; };
  constexpr int kMembers = 30;
  const std::string bin = QF_DUCKDB_BIN;
  const std::string dir = must(base::MakeTempDir("scatter-bench"), "temp dir");
  auto sub = [&](const std::string& n) { return dir + "/" + n; };

  // With QF_SCATTER_SESSIONS=1 every DuckDB run starts in a session of its own: where the
  // scheduler shares the CPU between sessions (autogroups), the three nodes' runs then get three
  // shares, as three machines would, instead of splitting this program's one.
  std::string runBin = bin;
  if (envInt("QF_SCATTER_SESSIONS", 0) == 1) {
    runBin = sub("duckdb-session");
    // setsid -w waits for the program it starts and returns its exit status, so callers still see
    // when DuckDB ends and whether it failed. "$@" hands the arguments on unsplit.
    must(base::WriteFile(runBin, "#!/bin/sh\nexec setsid -w " + lake::sqlQuote(bin) + " \"$@\"\n"), "wrapper");
    ::chmod(runBin.c_str(), 0755);
  }
  // The lambda copies runBin and slots, so it must be installed after the wrapper choice above is
  // settled, and before the nodes start.
  lake::SetEnvLookup([runBin, slots](const std::string& n) -> std::optional<std::string> {
    if (n == "VEXIL_DUCKDB") return runBin;
    if (n == "VEXIL_DUCKDB_THREADS") return "2";
    if (n == "VEXIL_DUCKDB_RSS_MAX") return "0";
    if (n == "VEXIL_REFRESH_WAIT") return "0";
    // 2^40 bytes, or 1 TiB, far above the default 256 MiB table of figure 4. The shift needs a
    // 64-bit operand: a 32-bit int can't hold the result.
    if (n == "VEXIL_BROADCAST_MAX_BYTES") return std::to_string(int64_t{1} << 40);
    // The slot queue is one per process: with three nodes in this one, three slots stand for
    // their one each (QF_SCATTER_SLOTS=1 shows the nodes queueing behind each other).
    if (n == "VEXIL_PARTIAL_SLOTS") return std::to_string(slots);
    return std::nullopt;
  });

  // ---- Files. ---------------------------------------------------------------------------------------
  std::printf("writing %lld rows in %d members, a one-row table and %lld MiB to broadcast…\n",
              static_cast<long long>(rows), kMembers, static_cast<long long>(bigMiB));
  std::vector<std::string> evFiles, bigFiles;
  std::vector<std::string> stmts;
  // Integer division: 6,000,000 rows give 200,000 in each member. A remainder is dropped, so
  // 1,000,000 rows give 33,333 each and 999,990 in all.
  const int64_t per = rows / kMembers;
  for (int i = 0; i < kMembers; i++) {
    evFiles.push_back(sub(fmt::format("e{}.parquet", i)));
    // The offset i * per lets ids run on from member to member: with 200,000 rows each, member 1
    // starts at id 200,000. The group comes from a hash of the id, so groups are spread over all
    // members and an executor's partial can't leave out most of them. v hashes the bare range and
    // so repeats from member to member.
    stmts.push_back(fmt::format(
        "COPY (SELECT {0} + range AS id, (hash({0} + range) % 1000)::INTEGER AS g, random() * 1000 AS x, "
        "(hash(range) % 100000)::BIGINT AS v FROM range({1})) TO {2} (FORMAT parquet);",
        i * per, per, lake::sqlQuote(evFiles.back())));
  }
  stmts.push_back(fmt::format("COPY (SELECT 1 AS one) TO {} (FORMAT parquet);", lake::sqlQuote(sub("one.parquet"))));
  // Random text does not compress: the members are as large on disk as asked.
  const int64_t bigRows = bigMiB * 1024 * 1024 / 4 / 132;
  // Each of the four members gets a quarter of the size asked for: 256 MiB is 67,108,864 bytes per
  // member, which divided by 132 gives 508,400 rows. The pad of a row is four md5 texts of 32
  // characters, 128 in all.
  for (int i = 0; i < 4; i++) {
    bigFiles.push_back(sub(fmt::format("big{}.parquet", i)));
    stmts.push_back(fmt::format(
        "COPY (SELECT range AS k, md5(random()::VARCHAR) || md5(random()::VARCHAR) || md5(random()::VARCHAR) || "
        "md5(random()::VARCHAR) AS pad FROM range({0})) TO {1} (FORMAT parquet, COMPRESSION uncompressed);",
        bigRows, lake::sqlQuote(bigFiles.back())));
  }
  {
    auto t0 = Clock::now();
    // Uses bin and not runBin: writing the files is setup, and no figure includes it.
    must(lake::runDuckTimed(bin, stmts, "SELECT 1", false, {}), "writing files");
    std::printf("  written in %.1f s\n", secsSince(t0));
  }
  // Sizes as found on disk, not as asked for. evBytes goes to the planner in figure 2; bigBytes
  // goes to the broadcast gaps and the throughput of figure 4.
  int64_t evBytes = 0, bigBytes = 0;
  for (const auto& f : evFiles) evBytes += fileSize(f);
  for (const auto& f : bigFiles) bigBytes += fileSize(f);

  // Returns the ids in the order of the files, so ev[k] belongs to evFiles[k]. The imports into
  // the peers and the removal of blobs from A rely on that pairing. Without withBig the second
  // list is empty.
  auto commit = [&](repo::Repo& r, bool withBig) {
    std::vector<std::string> ev, big;
    for (const auto& f : evFiles) ev.push_back(must(r.AddFile(f, {}, {}), "add"));
    std::string one = must(r.AddFile(sub("one.parquet"), {}, {}), "add");
    repo::TableEntry e, o;
    e.Name = "events.table";
    e.Members = ev;
    e.Schema = {{"id", "BIGINT"}, {"g", "INTEGER"}, {"x", "DOUBLE"}, {"v", "BIGINT"}};
    o.Name = "one.table";
    o.Members = {one};
    std::vector<repo::TableEntry> es = {e, o};
    if (withBig) {
      for (const auto& f : bigFiles) big.push_back(must(r.AddFile(f, {}, {}), "add"));
      repo::TableEntry b;
      b.Name = "big.table";
      b.Members = big;
      es.push_back(b);
    }
    // All tables go into a single CommitTables call.
    must(r.CommitTables(es).status(), "commit");
    return std::make_pair(ev, big);
  };

  // R: one library holding everything, never connected.
  auto R = must(repo::Repo::Init(sub("r"), "reference", "rho"), "R");
  commit(*R, false);

  // A, B and C: each member on two of them (A parts 0 and 1, B 1 and 2, C 2 and 0 of k mod 3).
  auto ca = node::Config();
  ca.Dir = sub("a");
  ca.Library = "bench";
  ca.Name = "alpha";
  ca.Listen = node::Auto;
  ca.API = node::Off;
  ca.ServeSQL = true;
  ca.Converge = true;
  ca.NoChannels = true;
  ca.SyncEvery = node::Off;
  ca.FollowEvery = node::Off;
  auto A = must(node::Node::Start(ca), "A");
  // Refers to the repo held by the node, so it must not be used after A.reset() at the end.
  repo::Repo& ra = A->Repo();
  // A starts with every blob, including those of the big table. A third of its events members is
  // removed further down.
  auto [ev, big] = commit(ra, true);
  // Each node keeps a raw pointer to its repo in libs. Declaring libs first means that nodes is
  // destroyed before it.
  std::map<std::string, std::unique_ptr<repo::Repo>> libs;
  std::map<std::string, std::unique_ptr<node::Node>> nodes;
  std::map<std::string, int> ports;
  // Needs libs[name] to be filled already. Port 0 lets the node choose one, and the choice is kept
  // in ports, so that figure 3 can bring gamma back at the address the others know.
  auto startPeer = [&](const std::string& name, int port) {
    node::Config c;
    c.Repo = libs[name].get();
    c.Listen = port > 0 ? port : static_cast<int>(node::Auto);
    c.SyncEvery = node::Off;
    c.FollowEvery = node::Off;
    c.API = node::Off;
    c.ServeSQL = true;
    c.Converge = true;
    c.Reverse = true;  // takes pushed blobs
    c.NoChannels = true;
    nodes[name] = must(node::Node::Start(c), name);
    ports[name] = nodes[name]->Port();
  };
  // Member 3 (3 mod 3 = 0) lies on A and gamma, member 4 on A and beta, member 5 on beta and
  // gamma. Any one node can therefore be lost with every member still held by another. The invite
  // comes first in the loop because it names the library the peer's repo is created with.
  for (auto [name, parts] : std::vector<std::pair<std::string, std::pair<int, int>>>{{"beta", {1, 2}}, {"gamma", {2, 0}}}) {
    auto link = must(A->Invite(fmt::format("127.0.0.1:{}", A->Port())), "invite");
    auto inv = must(invite::Parse(link), "parse");
    libs[name] = must(repo::Repo::Init(sub(name), inv.Library, name), name);
    for (int k = 0; k < kMembers; k++)
      if (k % 3 == parts.first || k % 3 == parts.second) must(libs[name]->ImportBlob(ev[k], evFiles[k]), "import");
    startPeer(name, 0);
    // ListenPort is one object in the sync namespace, not a field of a node, so with several nodes
    // in one process it is set again for each peer just before that peer joins.
    sync::ListenPort.Set(ports[name]);
    auto [joined, err] = peersync::ConvergeWithin(base::Context::Background(), *libs[name], inv.Host, inv.Port, inv.Secret);
    must(err, "join " + name);
  }
  // Removes only the blob files; the committed table still lists all 30 members. A then lacks 10
  // of them and needs beta or gamma to answer a query over events.
  for (int k = 0; k < kMembers; k++)
    if (k % 3 == 2) must(base::RemoveAll(ra.BlobPath(ev[k])), "remove");
  std::printf("events: %.1f MB in %d members; broadcast table: %.1f MB in 4 members\n\n", evBytes / 1e6, kMembers,
              bigBytes / 1e6);

  // ---- 1. One node against three. ------------------------------------------------------------------
  const std::string q = "SELECT g, count(*) AS n, sum(x) AS sx, avg(v) AS av, max(id) AS hi FROM events GROUP BY g";
  (void)scatterOnce(*R, q);  // warm caches and rate files
  (void)scatterOnce(ra, q);
  // One tools/duckdb run of the same query over the same files at the same thread cap: the floor
  // of a design that runs every query in a DuckDB process of its own.
  const std::vector<std::string> viewStmt = {"CREATE VIEW events AS SELECT * FROM read_parquet(" + fileList(evFiles) + ");"};
  // Times a whole process from start to end, through the session wrapper if there is one. That
  // makes it comparable with the nodes, whose VEXIL_DUCKDB is the same runBin.
  auto cliOnce = [&](const std::vector<std::string>& st, const std::string& query) {
    auto t0 = Clock::now();
    must(lake::runDuckTimed(runBin, st, query, true, {}), "duckdb run");
    return secsSince(t0);
  };
  // Alternated: one node, three nodes, one DuckDB run, then the fixed costs, rep after rep.
  Run oneRun, threeRun;
  // Taking one sample of each series per rep spreads a slow spell of the machine over all of them,
  // so the ratios suffer less than if each series ran in a block.
  std::vector<double> ones, threes, clis, fixedOnes, fixedThrees, coldThrees, starts3, partOnes, partThrees;
  for (int i = 0; i < reps; i++) {
    Run a = scatterOnce(*R, q);
    ones.push_back(a.secs);
    Run b = scatterOnce(ra, q);
    threes.push_back(b.secs);
    // Keeps the fastest run whole, with its parts and partial size; secs of 0 marks that none is
    // stored yet. The printed times are medians, so the per-executor lines need not add up to
    // them.
    if (oneRun.secs == 0 || a.secs < oneRun.secs) oneRun = a;
    if (threeRun.secs == 0 || b.secs < threeRun.secs) threeRun = b;
    clis.push_back(cliOnce(viewStmt, q));
    partOnes.push_back(partialsOnce(*R, q));
    partThrees.push_back(partialsOnce(ra, q));
    fixedOnes.push_back(scatterOnce(*R, "SELECT count(*) AS n FROM one").secs);
    fixedThrees.push_back(scatterOnce(ra, "SELECT count(*) AS n FROM one").secs);
    // The same with no typing kept: a query's first run on every node.
    lake::resetPartialTypings();
    coldThrees.push_back(scatterOnce(ra, "SELECT count(*) AS n FROM one").secs);
    // Three starts one after another, added up: the yardstick for the fixed cost of three nodes.
    starts3.push_back(cliOnce({}, "SELECT 1") + cliOnce({}, "SELECT 1") + cliOnce({}, "SELECT 1"));
  }
  const double one = median(ones), three = median(threes), cli = median(clis);
  // 2 threads match the cap of a single node, 6 the three nodes together. Both values are the best
  // of the reps, not the median.
  double d2 = duckInProcess(evFiles, q, 2, reps);
  double d6 = duckInProcess(evFiles, q, 6, reps);
  const double fixedOne = median(fixedOnes), fixedThree = median(fixedThrees), start3 = median(starts3);
  std::printf("1. grouped aggregate over %lld rows (1000 groups), VEXIL_DUCKDB_THREADS=2, %lld slot(s), median of %d\n",
              static_cast<long long>(rows), static_cast<long long>(slots), reps);
  // The ratio is time over time: 0.9 s against a DuckDB run of 0.6 s prints 1.50x, just within the
  // goal. The speed-up on the next line is one node over three, so 1.8 s against 1.0 s prints
  // 1.80x.
  std::printf("   ScatterRun, 1 node holding everything   %8.3f s   partials %lld KB   %.2fx one DuckDB run (goal <= 1.5x)\n",
              one, static_cast<long long>(oneRun.partialKB), one / cli);
  std::printf("   ScatterRun, 3 nodes                     %8.3f s   partials %lld KB   speed-up %.2fx (goal >= 1.8x)\n",
              three, static_cast<long long>(threeRun.partialKB), one / three);
  std::printf("     fastest three-node run, per executor:\n");
  for (const auto& p : threeRun.parts)
    std::printf("     %-6s %3lld member(s) %7.3f s\n", p.Name.c_str(), static_cast<long long>(p.Members), p.Secs);
  std::printf("   ScatterPartials only (no merge): 1 node %.3f s, 3 nodes %.3f s\n", median(partOnes), median(partThrees));
  std::printf("   one tools/duckdb run, same query        %8.3f s\n", cli);
  std::printf("   DuckDB in-process, 2 threads            %8.3f s\n", d2);
  std::printf("   DuckDB in-process, 6 threads            %8.3f s\n", d6);
  std::printf("   fixed cost (one-row table): 1 node %.3f s, 3 nodes %.3f s; three DuckDB starts %.3f s "
              "(3 nodes %.2fx, goal <= 1x)\n",
              fixedOne, fixedThree, start3, fixedThree / start3);
  std::printf("   fixed cost of a first run (no typing kept), 3 nodes %.3f s (%.2fx three starts)\n\n", median(coldThrees),
              median(coldThrees) / start3);

  // ---- 2. Planning overhead. -------------------------------------------------------------------------
  if (want('2')) {
    Log log;
    auto env = envFor(ra, log);
    lake::ScatterOpts o;
    o.Explain = true;
    o.SkipSync = true;
    auto t0 = Clock::now();
    for (int i = 0; i < planIters; i++) {
      auto p = lake::ScatterPartials(env, q, o);
      if (!p.ok()) die("explain: " + p.status().message());
    }
    // Seconds for the loop, divided by its passes, in microseconds: 0.5 s over 200 passes is 2500
    // µs.
    double explainUs = secsSince(t0) / planIters * 1e6;
    // Filled by hand from values already known, so the loop below times PlanQuery without any
    // lookup of the table.
    lake::TableInfo t;
    t.View = "events";
    t.Name = "events.table";
    t.Members = ev;
    t.Bytes = evBytes;
    t0 = Clock::now();
    // Ten times as many passes as the other two loops; the division below carries the same factor,
    // so the printed figure is still a mean per call.
    for (int i = 0; i < planIters * 10; i++) {
      auto p = lake::PlanQuery(q, {t});
      if (!p.ok()) die("plan: " + p.status().message());
    }
    double planUs = secsSince(t0) / (planIters * 10) * 1e6;
    duckdb_database db;
    duckdb_connection con;
    duckdb_open(nullptr, &db);
    duckdb_connect(db, &con);
    duckdb_result res;
    duckdb_query(con, ("CREATE VIEW events AS SELECT * FROM read_parquet(" + fileList(evFiles) + ")").c_str(), &res);
    duckdb_destroy_result(&res);
    // Restarted after the view exists, so only EXPLAIN is timed, which plans the query without
    // running it. The one res is reused and must be destroyed on each pass.
    t0 = Clock::now();
    for (int i = 0; i < planIters; i++) {
      if (duckdb_query(con, ("EXPLAIN " + q).c_str(), &res) != DuckDBSuccess) die("explain in DuckDB");
      duckdb_destroy_result(&res);
    }
    double duckUs = secsSince(t0) / planIters * 1e6;
    duckdb_disconnect(&con);
    duckdb_close(&db);
    std::printf("2. planning, mean of %d\n", planIters);
    std::printf("   ScatterPartials (Explain, SkipSync)    %10.1f µs\n", explainUs);
    std::printf("   PlanQuery alone                        %10.1f µs\n", planUs);
    std::printf("   DuckDB EXPLAIN, open connection        %10.1f µs\n\n", duckUs);
  }

  // ---- 3. Recovery: C lost at half of a failure-free run. --------------------------------------------
  if (want('3')) {
    // Gamma's share of the fastest three-node run, used for the goal: with a median of 1.0 s and a
    // share of 0.7 s the goal is 1.7 s. It stays 0 if gamma had no part in that run.
    double gammaSecs = 0;
    for (const auto& p : threeRun.parts)
      if (p.Name == "gamma") gammaSecs = p.Secs;
    double worst = 0, bestT = 1e300;
    int rescattered = 0;
    for (int i = 0; i < reps; i++) {
      // Clears what the rep before left behind about gamma, so that its earlier stop does not
      // count against the restarted node.
      lake::resetPeerFailures();
      std::atomic<bool> stopped{false};
      // Sleeps for half the three-node median, so with 1.2 s gamma stops about 0.6 s into the
      // query, while scatterOnce runs on the main thread.
      std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(three / 2));
        (void)nodes["gamma"]->Stop(base::Context::Background());
        stopped = true;
      });
      Run r = scatterOnce(ra, q);
      // Must come before the reset below: the thread uses nodes["gamma"] too. If the query ends
      // before the stop, this still waits for the stop to finish.
      killer.join();
      // Depends on the exact wording of the log line. A run that ended before gamma was lost, or
      // had no more need of it, is not counted.
      if (r.log.find("re-scatter: gamma failed") != std::string::npos) rescattered++;
      worst = std::max(worst, r.secs);
      bestT = std::min(bestT, r.secs);
      // The old node has to be gone before the new one can listen on the same port with the same
      // repo.
      nodes["gamma"].reset();
      startPeer("gamma", ports["gamma"]);
    }
    lake::resetPeerFailures();
    std::printf("3. recovery: gamma stopped at half of the failure-free time (%.3f s), %d run(s)\n", three, reps);
    std::printf("   with the loss  best %.3f s, worst %.3f s (re-scattered in %d of %d)\n", bestT, worst, rescattered,
                reps);
    std::printf("   goal           <= %.3f s (failure-free %.3f s + gamma's share %.3f s)\n\n", three + gammaSecs, three,
                gammaSecs);
  }

  // ---- 4. Broadcast to two peers against the fleet fetch. ---------------------------------------------
  if (want('4')) {
    std::vector<repo::PeerInfo> peers = must(ra.KnownPeers(0), "peers");
    // Owns the participants that the gaps point to. Moving a unique_ptr into the vector leaves its
    // object where it is, so g.pt stays valid as the vector grows.
    std::vector<std::unique_ptr<lake::participant>> pts;
    std::vector<lake::broadcastGap> gaps;
    for (const auto& p : peers) {
      auto pt = std::make_unique<lake::participant>();
      pt->peer = p;
      pt->name = lake::executorName(p);
      lake::broadcastGap g;
      g.pt = pt.get();
      g.views = {"big"};
      // Every peer lacks the whole table, so each gap lists all its members and its full size.
      g.hashes = big;
      g.bytes = bigBytes;
      gaps.push_back(g);
      pts.push_back(std::move(pt));
    }
    // Clears beta and gamma only; A keeps its copies as the source. Without this, a second rep
    // would find the blobs already there and measure nothing. Both measurements call it before
    // starting the clock.
    auto dropBig = [&] {
      for (auto& [name, lib] : libs)
        for (const auto& h : big) (void)base::RemoveAll(lib->BlobPath(h));
    };
    double bcast = best(reps, [&] {
      dropBig();
      Log log;
      auto env = envFor(ra, log);
      auto t0 = Clock::now();
      auto got = lake::shipBroadcast(env, ra, gaps);
      double s = secsSince(t0);
      // Checked after the time is taken. A push that reached a peer only in part would look fast,
      // so it ends the program instead of giving a figure.
      for (const auto& g : gaps)
        if (got[g.pt->peer->NodeID].size() != big.size()) die("broadcast incomplete:\n" + log.text());
      return s;
    });
    double fetch = best(reps, [&] {
      dropBig();
      auto t0 = Clock::now();
      // One peer after the other and one blob at a time, so this time is the sum of all the
      // fetches.
      for (auto& [name, lib] : libs)
        for (const auto& h : big) must(lake::FetchBlob(*lib, h), "fetch");
      return secsSince(t0);
    });
    // Both peers receive the full table: 100 MB on disk means 200 MB moved, and 2 s for that
    // prints 100 MB/s.
    const double total = 2.0 * static_cast<double>(bigBytes) / 1e6;
    std::printf("4. %.1f MB to two peers (%.1f MB moved), best of %d\n", bigBytes / 1e6, total, reps);
    std::printf("   shipBroadcast (push, peers pull)   %7.3f s  %8.1f MB/s\n", bcast, total / bcast);
    std::printf("   fleet fetch by each peer           %7.3f s  %8.1f MB/s\n", fetch, total / fetch);
  }

  // The nodes are stopped and destroyed before the repos they point to are closed. A owns its
  // repo, so it needs no separate Close here.
  for (auto& [name, n] : nodes) (void)n->Stop(base::Context::Background());
  nodes.clear();
  for (auto& [name, lib] : libs) (void)lib->Close();
  (void)A->Stop(base::Context::Background());
  A.reset();
  (void)R->Close();
  (void)base::RemoveAll(dir);
  // Comes last, when the nodes that might still ask for a setting are gone.
  lake::SetEnvLookup(nullptr);
  return 0;
}
