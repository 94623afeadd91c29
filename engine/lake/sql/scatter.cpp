/*
 * Answers a query by running a partial statement on several executors, each over its own members,
 * and hands the caller the resulting Parquet files with the statement that merges them.
 * ScatterPartials drives this through one scatterCall: it plans, builds executors, seeds their
 * rates, assigns members and then works in rounds. A round empties the call's job list, runs the
 * jobs on threads and joins them; only then are results gathered, and recovery may queue jobs for
 * another round. The files stay in a private directory until the caller invokes Release. The
 * runner override and the set of swept libraries are shared by the whole process, each under its
 * own mutex.
 */
#include "lake/sql/scatter.h"
#include "lake/sql/aggsplit.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/format.h"
#include "lake/sql/advice.h"
#include "lake/tables/catalog.h"
#include "lake/sql/clauses.h"
#include "lake/tables/datakeys.h"
#include "lake/tables/footers.h"
#include "lake/sql/peerhealth.h"
#include "lake/sql/rates.h"
#include "lake/sql/scattercall.h"
#include "lake/sql/settings.h"
#include "lake/sql/sizing.h"
#include "lake/tables/views.h"
#include "xfer/fetch.h"

namespace vexil::lake {

namespace {

// Guards runnerOverride alone; an empty override makes runJob call runOnePartial.
std::mutex runnerMu;
PartialRunner runnerOverride;

std::mutex sweptMu;
// Roots already swept by this process. Entries are never taken out, so a library is swept once
// however many queries follow.
std::set<std::string> swept;

std::string joinStr(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? sep : "") + v[i];
  return out;
}

// Matches the view as a whole word in any letter case: "t" is found in "FROM T" but not in "t2".
// QuoteMeta keeps special characters in a name literal. The test is on plain text, so a name
// inside a string literal counts as well.
bool wordIn(const std::string& query, const std::string& view) {
  RE2 re("(?i)\\b" + RE2::QuoteMeta(view) + "\\b");
  return RE2::PartialMatch(query, re);
}

}  // namespace

void SetPartialRunner(PartialRunner f) {
  std::lock_guard<std::mutex> l(runnerMu);
  runnerOverride = std::move(f);
}

void sweepSpill(repo::Repo& r) {
  std::string dir = base::JoinPath(r.Root(), "tmp");
  // Held for the whole sweep: a query or served partial of this process that comes meanwhile
  // waits, so its own new files are never taken for leftovers.
  std::lock_guard<std::mutex> l(sweptMu);
  // The root is recorded before the directory is opened, so a library without one is not tried
  // again.
  if (!swept.insert(r.Root()).second) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Paths are collected first and removed after closedir, because deleting entries while readdir
  // walks the directory leaves open what it returns next.
  std::vector<std::string> gone;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("vexil-scatter-", 0) == 0 || n.rfind("vexil-merge-", 0) == 0 || n.rfind("served-", 0) == 0)
      gone.push_back(base::JoinPath(dir, n));
  }
  ::closedir(d);
  for (const auto& g : gone) (void)base::RemoveAll(g);
}

// A private directory for one query's files inside the library's spill directory.
base::Result<std::string> privateRunDir(repo::Repo& r, const std::string& prefix) {
  auto spill = spillDir(r);
  if (!spill.ok()) return spill.status();
  // mkdtemp replaces the six X's inside tmpl itself, so after the call tmpl is the path of the new
  // directory, unique to this query.
  std::string tmpl = base::JoinPath(*spill, prefix + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Errorf("partial spill dir: mkdtemp {}: {}", tmpl, std::strerror(errno));
  ::chmod(tmpl.c_str(), 0700);
  return tmpl;
}

namespace {

// Called from several round threads at once. The override is copied under the lock and run outside
// it; otherwise the jobs would run one after the other.
partialOutcome runJob(scatterCall& c, const job& j, const std::string& out, int threads,
                      const std::map<std::string, std::vector<repo::SchemaCol>>& emptySchemas) {
  PartialRunner f;
  {
    std::lock_guard<std::mutex> l(runnerMu);
    f = runnerOverride;
  }
  if (f) return f(*c.r, *c.env, *j.pt, j.views, c.query, out, threads, emptySchemas);
  return runOnePartial(*c.r, *c.env, *j.pt, j.views, c.query, out, c.tables, c.st.encViews, threads, emptySchemas);
}

// Counting semaphore of one round.
class sema {
 public:
  // n has to be at least 1, or the first acquire waits for a release that cannot come.
  explicit sema(int n) : n_(n) {}
  void acquire() {
    std::unique_lock<std::mutex> l(mu_);
    // The condition is tested again after each wake-up, since another thread may have taken the
    // slot first or the wake-up may be spurious.
    cv_.wait(l, [&] { return n_ > 0; });
    n_--;
  }
  void release() {
    std::lock_guard<std::mutex> l(mu_);
    n_++;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
};

// Reads the loads that assignMembers set, so it must come after assignment. A null plan prints as
// "legacy" and gets no sizing part, which needs the plan itself.
std::string explainText(const scatterCall& c, const Plan* plan, const std::vector<TableInfo>& targets,
                        const std::vector<TableInfo>& tables, const std::string& merge, const ScatterOpts& opts) {
  int64_t bcast = 0;
  for (const auto& t : c.st.broadcast) bcast += static_cast<int64_t>(t.Members.size());
  std::string note = c.st.broadcast.empty() ? "" : fmt::format(" + {} broadcast", bcast);
  std::vector<std::string> lines;
  std::vector<std::string> tv;
  for (const auto& t : targets) tv.push_back(t.View);
  std::string bnote;
  if (plan && !plan->BroadcastViews.empty()) bnote = " broadcast=" + joinStr(plan->BroadcastViews, ",");
  lines.push_back(fmt::format("plan ({}): scatter={}{}", plan ? plan->Mode : "legacy", joinStr(tv, ","), bnote));
  lines.push_back("partial: " + c.query);
  lines.push_back("merge:   " + (merge.empty() ? std::string("(concatenate)") : merge));
  std::vector<const participant*> loaded;
  for (const auto& e : c.st.execs)
    if (e->load > 0) loaded.push_back(e.get());
  // Up to 8 loaded executors get a line each; from 9 on a total and a range stand in, such as "4-7
  // each", or one number when the loads are equal.
  if (loaded.size() > 8) {
    int64_t total = 0, lo = INT64_MAX, hi = 0;
    const participant *first = nullptr, *last = nullptr;
    for (const participant* p : loaded) {
      total += p->load;
      lo = std::min(lo, p->load);
      hi = std::max(hi, p->load);
    }
    std::string each = lo == hi ? fmt::format("{}", lo) : fmt::format("{}-{}", lo, hi);
    lines.push_back(fmt::format("  {} executors: {} scatter member(s) total, {} each{}", loaded.size(), total, each, note));
    if (hi > 2 * lo) {
      first = loaded.front();
      last = loaded.back();
      lines.push_back(fmt::format("  (skewed: {} has {}, {} has {} — the query waits on the busiest)", first->name,
                                  first->load, last->name, last->load));
    }
  } else {
    for (const participant* p : loaded) lines.push_back(fmt::format("  {}: {} scatter member(s){}", p->name, p->load, note));
  }
  std::string out = joinStr(lines, "\n") + "\n";
  std::string adv = formatAdvice(AdviseOnPlan(plan, tables, static_cast<int>(loaded.size())));
  if (!adv.empty()) out += "\n" + adv;
  if (opts.Sizing && plan)
    out += "\n" + formatSizing(CollectSizingFacts(*c.r, tables, *plan, static_cast<int>(loaded.size())));
  return out;
}

// Whether this node holds every member of every table the plan reads.
bool heldHere(repo::Repo& r, const Plan& p, const std::vector<TableInfo>& infos) {
  std::vector<std::string> views = p.BroadcastViews;
  views.push_back(p.ScatterView);
  for (const auto& v : views)
    for (const auto& t : infos)
      if (t.View == v)
        for (const auto& h : t.Members)
          if (!r.HasBlob(h)) return false;
  // Membership comes from infos, so a list the caller gave through MembersByView is the one
  // checked. A table without members passes.
  return true;
}

}  // namespace

base::Result<Partials> ScatterPartials(const ScatterEnv& env, const std::string& queryIn, ScatterOpts opts) {
  if (env.Repo == nullptr) return base::Error("no library");
  repo::Repo& r = *env.Repo;
  // Comes before this query makes its own directory, whose name carries one of the swept prefixes.
  sweepSpill(r);
  scatterCall c;
  c.env = &env;
  c.r = &r;
  c.st.r = &r;

  // 1-2. Tables.
  if (!opts.SkipSync) {
    // Best effort: the outcome is dropped, and the query goes on with the tables this library
    // already lists.
    CatalogLog log = [&env](std::string_view l) { env.logf("{}", l); };
    (void)hydrateManifests(log, r);
  }
  auto listed = LocalTables(r);
  if (!listed.ok()) return listed.status();
  // A forked table or collection is read once, over the merged member list of its current
  // versions: one entry per version would give shared members to executors twice.
  c.tables = mergeCurrentVersions(r, std::move(*listed));

  // 3. Encrypted tables named in the query.
  std::vector<std::string> encNamed;
  // encViews collects every table with the marker, named in the query or not, because assignment
  // and the partials consult it. encNamed feeds the log line alone.
  for (const Table& t : c.tables) {
    std::optional<base::Json> marker;
    if (!t.Man.Encrypted.is_null()) marker = t.Man.Encrypted;
    if (!markerSet(marker)) continue;
    std::string v = ViewNameOf(t.Name);
    c.st.encViews.insert(v);
    if (wordIn(queryIn, v)) encNamed.push_back(v);
  }
  if (!encNamed.empty())
    env.logf("encrypted table(s) {}: assigning only to key-holding executors; partials are wire-encrypted to peers "
             "advertising the secure wire (VEXIL_WIRE_TLS)",
             joinStr(encNamed, ", "));

  // 4. The planner's view of the tables.
  std::vector<TableInfo> infos;
  std::set<std::string> seenViews;
  for (const Table& t : c.tables) {
    TableInfo ti;
    ti.View = ViewNameOf(t.Name);
    ti.Name = t.Name;
    ti.Members = t.Man.Members;
    // The caller's list replaces the manifest's members before the bytes are summed, so sizes
    // match what will be read. Statistics and schema stay those of the manifest.
    if (auto it = opts.MembersByView.find(ti.View); it != opts.MembersByView.end()) ti.Members = it->second;
    ti.Bytes = memberBytes(r, ti.Members);
    ti.Stats = t.Man.Stats;
    ti.StrStats = t.Man.StrStats;
    ti.Schema = t.Man.Schema;
    seenViews.insert(ti.View);
    infos.push_back(std::move(ti));
  }
  // A name that matches no table becomes an entry of its own without statistics or schema, so its
  // members are not pruned and it gets no typed empty view.
  for (const auto& [view, members] : opts.MembersByView) {
    if (seenViews.count(view)) continue;
    TableInfo ti;
    ti.View = view;
    ti.Name = view + ".collection";
    ti.Members = members;
    ti.Bytes = memberBytes(r, members);
    infos.push_back(std::move(ti));
  }
  if (infos.empty()) return base::Error("no local tables");

  // 5. Plan.
  std::shared_ptr<Plan> plan;
  std::string merge;
  if (!opts.MergeSQL.empty()) {
    // Trailing semicolons and blanks go in turn: "SELECT 1 ; ;" becomes "SELECT 1". This copy
    // serves the text check and the FROM parse, while c.query takes the text as it was given.
    std::string q(trimSpace(queryIn));
    while (!q.empty() && q.back() == ';') q = std::string(trimSpace(std::string_view(q).substr(0, q.size() - 1)));
    if (auto st = checkPartialText(q); !st.ok()) return st;
    auto cl = findClauses(q);
    ClauseText from = clauseText(q, cl, "from");
    if (from.found) {
      auto fp = planFrom(trimSpace(from.text), infos);
      if (fp.ok()) {
        // With the caller's own merge statement, just the view names and the mode are filled in;
        // the plan's text fields are left alone, as the caller supplied both statements.
        plan = std::make_shared<Plan>();
        plan->ScatterView = fp->ScatterView;
        plan->BroadcastViews = fp->BroadcastViews;
        plan->ScatterNames = fp->ScatterNames;
        plan->Mode = "custom";
      }
    }
    if (!plan && infos.size() > 1)
      env.logf("warning: could not parse FROM — every table scatters independently (joins would be wrong)");
    c.query = queryIn;
    merge = opts.MergeSQL;
  } else {
    auto p = PlanQuery(queryIn, infos);
    // A query that does not split runs whole here when this node holds every table it reads.
    // Otherwise the console passes no merge query of its own: the remedy is one every caller can
    // take.
    if (!p.ok()) {
      auto whole = PlanWhole(queryIn, infos);
      if (!whole.ok() || !heldHere(r, *whole, infos))
        return base::Errorf("cannot split the query across peers ({}); write it so it splits, or run it on one "
                            "node that holds all of its tables (not across peers)",
                            p.status().message());
      env.logf("{}; this node holds every table the query reads, so it runs here whole", p.status().message());
      p = std::move(whole);
    }
    plan = std::make_shared<Plan>(*p);
    c.query = plan->Partial;
    merge = plan->Merge;
    env.logf("plan ({}): scatter={}{}\n  partial: {}\n  merge:   {}", plan->Mode, plan->ScatterView,
             plan->BroadcastViews.empty() ? "" : " broadcast=" + joinStr(plan->BroadcastViews, ","), plan->Partial,
             merge.empty() ? "(concatenate)" : merge);
  }
  // Keyed on the partial statement, the same text that seedRates and saveRates get below, so bids
  // and stored timings speak of the same shape.
  c.shape = shapeKey(c.query);

  // 6-8. Peers and executors. A peer without the secure wire is no executor: partials would cross
  // the network in the clear and its hello would be refused anyway.
  auto known = r.KnownPeers(0);
  if (!known.ok()) return known.status();
  std::vector<repo::PeerInfo> live;
  for (const auto& p : *known) {
    // Leaves out this node's own record, which would make it an executor twice, and peers without
    // an ID or a usable port.
    if (p.NodeID.empty() || p.NodeID == r.Config().NodeID || p.Port <= 0) continue;
    if (!xfer::SecFor(r, p)) continue;
    live.push_back(p);
  }
  if (!opts.SkipSync) refreshPossession(env, r, live);
  // A whole query runs on this node alone: any other executor would answer it again.
  buildExecutors(c.st, env, plan && plan->Mode == "whole" ? std::vector<repo::PeerInfo>{} : live);
  c.st.holders = recordedHoldings(r);

  // 9. Broadcast tables.
  if (plan) {
    for (const auto& bv : plan->BroadcastViews)
      for (const auto& t : infos)
        if (t.View == bv) c.st.broadcast.push_back(t);
  }
  // Explain ships nothing. Otherwise this has to follow the executors and holdings set up above,
  // since the gaps are worked out from c.st.
  if (!opts.Explain && !c.st.broadcast.empty()) c.st.shipped = shipBroadcast(env, r, broadcastGaps(c.st));
  for (const auto& t : c.st.broadcast) {
    sync::ViewSpec v;
    v.View = t.View;
    v.Hashes = t.Members;
    c.broadcastSpecs.push_back(std::move(v));
    // Recovery skips the views named here when it counts, moves or reassigns members, because each
    // job carries them whole.
    c.bviews.insert(t.View);
  }

  // 10. Scatter targets.
  std::vector<TableInfo> targets;
  if (plan) {
    for (const auto& t : infos)
      if (t.View == plan->ScatterView) targets.push_back(t);
  } else {
    for (const auto& t : infos)
      if (wordIn(queryIn, t.View)) targets.push_back(t);
    // With no plan and no table name found in the text, everything is scattered.
    if (targets.empty()) targets = infos;
  }

  // 11. Rates.
  std::map<std::string, participant*> byName;
  // The map borrows pointers that c.st.execs owns, so the executor list must not be rebuilt while
  // byName is in use.
  for (auto& e : c.st.execs) byName[e->name] = e.get();
  if (int n = seedRates(r.Root(), c.query, byName); n > 0)
    env.logf("rates: seeded {} executor(s) from the last run of this shape", n);

  // 12. Pruning by statistics.
  if (plan && !plan->Where.empty()) {
    auto conj = PruneConjuncts(*plan);
    if (!conj.empty()) {
      for (auto& t : targets) {
        if (t.Stats.empty() && t.StrStats.empty()) continue;
        std::vector<std::string> kept;
        for (const auto& h : t.Members) {
          MemberNumStats num;
          MemberStrStats str;
          if (auto it = t.Stats.find(h); it != t.Stats.end()) num = it->second;
          if (auto it = t.StrStats.find(h); it != t.StrStats.end()) str = it->second;
          if (MemberCanMatchAll(num, str, conj)) kept.push_back(h);
        }
        // One member stays even if none can match, so that a partial still runs and a global
        // aggregate gives its row. With 3 members and no match, the first is kept and the log says
        // 2/3.
        if (kept.empty() && !t.Members.empty()) kept.push_back(t.Members.front());
        if (kept.size() < t.Members.size()) {
          env.logf("pruned: {} {}/{} member(s) excluded by stats", t.View, t.Members.size() - kept.size(),
                   t.Members.size());
          t.Members = kept;
        }
      }
    }
  }

  // 13. Assignment.
  if (auto st = assignMembers(c.st, targets); !st.ok()) return st;

  // 14. Peers required.
  if (opts.RequirePeer) {
    // Tested before Explain returns, so an explained query can end in ErrNoPeerWork too.
    bool any = false;
    for (auto& e : c.st.execs)
      if (!e->self && e->load >= 1) any = true;
    if (!any) return ErrNoPeerWork;
  }

  bool wide = !WideStringGroupKeys(plan.get(), infos).empty();

  // 15. Explain only.
  if (opts.Explain) {
    Partials p;
    p.Explain = explainText(c, plan.get(), targets, infos, merge, opts);
    // Nothing was written, but a callable Release lets callers invoke it without a test.
    p.Release = [] {};
    return p;
  }

  if (env.Ctx.Done()) return env.Ctx.Err();

  // 16. The private directory of this query's files.
  auto dirRes = privateRunDir(r, "vexil-scatter-");
  if (!dirRes.ok()) return dirRes.status();
  const std::string dir = *dirRes;
  // Copies of release share this flag, so the directory is removed once even if several holders of
  // the result call it. dir is captured by value because the closure outlives this function.
  auto released = std::make_shared<std::once_flag>();
  auto release = [dir, released] { std::call_once(*released, [&] { (void)base::RemoveAll(dir); }); };
  // From here on an error has to leave through fail, or the directory stays behind until a later
  // process sweeps it.
  auto fail = [&](base::Status st) -> base::Result<Partials> {
    release();
    return st;
  };

  // Empty scatter views are typed from their table's schema.
  std::map<std::string, std::vector<repo::SchemaCol>> emptySchemas;
  for (const auto& t : targets)
    if (!t.Schema.empty()) emptySchemas[t.View] = t.Schema;

  // 17. First round.
  for (auto& e : c.st.execs)
    if (e->load > 0) c.next.push_back(job{e.get(), jobViews(c, e->assigned)});
  // A scatter table without members still answers (a global aggregate gives its one row): the
  // partial runs here over the empty view typed from the manifest's schema.
  if (c.next.empty() && plan && !emptySchemas.empty() && c.st.eligible(*c.st.execs.front())) {
    std::map<std::string, std::vector<std::string>> none;
    std::vector<sync::ViewSpec> views;
    // Built by hand because jobViews drops views without members. The specs keep an empty Hashes,
    // and emptySchemas supplies the column types.
    for (const auto& [v, _] : emptySchemas) {
      sync::ViewSpec s;
      s.View = v;
      views.push_back(s);
    }
    views.insert(views.end(), c.broadcastSpecs.begin(), c.broadcastSpecs.end());
    c.next.push_back(job{c.st.execs.front().get(), views});
  }

  // 18. Round settings.
  c.partThreads = partialThreads(plan.get(), infos);
  {
    int64_t sum = 0, n = 0;
    for (auto& e : c.st.execs)
      if (e->load > 0) {
        sum += e->load;
        n++;
      }
    // Mean load of the executors that have work, rounded up: 10 members on 3 executors give (10 +
    // 2) / 3 = 4. Idle ones do not lower it.
    c.baseLoad = n ? (sum + n - 1) / n : 0;
  }
  double factor = 3;
  if (auto f = settings::floatTrimmed("VEXIL_ABSORB_FACTOR"); f && *f >= 1) factor = *f;
  c.absorbCap = settings::saturate(static_cast<double>(c.baseLoad) * factor + 0.5);
  // Keeps the cap at least one above the base load. With a factor of 1 and a base load of 4 the
  // cap would otherwise be 4, and an evenly loaded executor could take nothing over.
  if (c.absorbCap <= c.baseLoad) c.absorbCap = c.baseLoad + 1;
  // Members that may be evacuated in the whole query, 24 for 3 executors. It bounds how long
  // memory failures can keep shifting work about.
  c.evacBudget = 8 * static_cast<int64_t>(c.st.execs.size());

  std::vector<std::string> files;
  std::vector<repo::QueryPart> parts;
  // Counts on across rounds, so a later partial never overwrites a file kept from an earlier
  // round.
  int fileN = 0;
  const bool splitOnOOM = settings::on("VEXIL_SPLIT_ON_OOM");

  // 19. Rounds.
  while (!c.next.empty()) {
    std::vector<job> jobs;
    // Leaves c.next empty before the round starts, so whatever recovery adds while gathering
    // belongs to the next one.
    jobs.swap(c.next);
    // Sized once and not resized while threads run: each thread keeps a reference to its own slot,
    // which a reallocation would invalidate.
    std::vector<result> results(jobs.size());
    sema sem(partialConcurrency(static_cast<int>(jobs.size())));
    // Fixed for the round. A count learned while gathering takes effect with the next round's
    // jobs.
    const int threads = c.learned > 0 ? c.learned : c.partThreads;
    std::vector<std::thread> tasks;
    for (size_t i = 0; i < jobs.size(); i++) {
      result& res = results[i];
      res.j = jobs[i];
      res.out = base::JoinPath(dir, fmt::format("partial-{}.parquet", fileN++));
      for (const auto& v : res.j.views) res.members.insert(res.members.end(), v.Hashes.begin(), v.Hashes.end());
      res.logs.push_back(fmt::format("scatter: {} <- {} member(s)", res.j.pt->name, res.members.size()));
      // i is captured by value since the loop changes it; the rest is captured by reference, which
      // holds because the threads are joined before the round's locals go away.
      tasks.emplace_back([&, i] {
        result& rr = results[i];
        sem.acquire();
        // Started after the slot is acquired, so waiting for other jobs does not make this
        // executor look slow in its rate.
        auto t0 = std::chrono::steady_clock::now();
        partialOutcome o = runJob(c, rr.j, rr.out, threads, emptySchemas);
        rr.inRows = o.inRows;
        rr.err = o.err;
        // A failure on this node is never treated as a lost executor, so short of a memory remedy
        // it ends the query.
        rr.retryable = o.retryable && !rr.j.pt->self;
        if (o.err.ok() && rr.j.pt->peer) notePeerAlive(rr.j.pt->peer->NodeID);
        rr.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        sem.release();
      });
    }
    // Joined before the cancel check and the gathering, as an early return would destroy data the
    // threads still use and recovery changes c.st without a lock.
    for (auto& t : tasks) t.join();
    c.fetchOnDemand = settings::on("VEXIL_FETCH_ON_DEMAND");
    if (env.Ctx.Done()) return fail(env.Ctx.Err());

    for (result& res : results) {
      for (const auto& l : res.logs) env.logf("{}", l);
      if (!res.err.ok()) {
        // A half-written partial is never merged.
        (void)base::RemoveAll(res.out);
        // Memory failures get their remedies before the general handling. On true, replacement
        // jobs are queued and the failed attempt leaves no entry in parts; on false the error
        // falls through to the checks below.
        if (splitOnOOM && isMemoryFailure(res.err) && handleMemoryFailure(c, res)) continue;
        if (res.j.pt->self)
          return fail(base::WrapAs(res.err, "local partial failed: " + explainPartialFailure(c.query, res.err.message())));
      }
      repo::QueryPart qp;
      qp.Name = res.j.pt->name;
      qp.Members = static_cast<int64_t>(res.members.size());
      qp.Secs = res.secs;
      qp.InRows = res.inRows;
      qp.Err = res.err.ok() ? "" : res.err.message();
      qp.Basis = res.j.pt->assignBasis;
      parts.push_back(qp);
      if (res.err.ok()) {
        // Updates the rate that later rounds of this query rank by and that saveRates stores at
        // the end. Runs without members, such as one over an empty view, teach nothing and are
        // left out.
        if (res.secs > 0 && !res.members.empty()) res.j.pt->observe(static_cast<int64_t>(res.members.size()), res.secs);
        // A finished job shows the executor can cope again, so it may receive evacuated members
        // once more.
        c.st.overloaded.erase(res.j.pt);
        struct stat sb {};
        // A failed stat merely logs 0 KB; the file is gathered all the same.
        int64_t kb = ::stat(res.out.c_str(), &sb) == 0 ? static_cast<int64_t>(sb.st_size) / 1024 : 0;
        env.logf("gather: {} -> {} KB partial", res.j.pt->name, kb);
        files.push_back(res.out);
        continue;
      }
      if (res.retryable) {
        // The lost executor's members go to survivors in the next round. Its partials from earlier
        // rounds stay in files, as only the failed job's members are reassigned.
        if (auto st = rescatter(c, res); !st.ok()) return fail(st);
        continue;
      }
      return fail(base::WrapAs(res.err, res.j.pt->name + ": " + explainPartialFailure(c.query, res.err.message())));
    }
  }

  // 20. After the last round.
  std::vector<participant*> all;
  for (auto& e : c.st.execs) all.push_back(e.get());
  // Reached by successful queries alone, so the timings of a failed one are not stored. Idle
  // executors are passed along, and saveRates stores nothing for them.
  saveRates(r.Root(), c.query, all);
  Partials out;
  out.Files = files;
  out.MergeSQL = merge;
  out.Plan = plan;
  out.WideStringKey = wide;
  // An executor can appear in parts several times after recovery. The merged list is what OnParts
  // sees, before the caller has the result.
  out.Participants = mergeParts(parts);
  if (env.OnParts) env.OnParts(out.Participants);
  out.Release = release;
  return out;
}

}  // namespace vexil::lake
