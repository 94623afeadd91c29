/*
 * Exercises group commit, the coalescer, folding and pruning against a real repository in a
 * temporary directory. Most tests swap the table commit for a hook that counts, blocks or fails
 * calls; holding the first call back lets a test line up writers behind it, so the batches that
 * follow are predictable. The hooks are process-wide, so the fixture resets them after each test.
 * Queue lengths from backlog() and coalescerPending() tell a test when its threads have arrived.
 */
#include "lake/docs/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "lake/duck.h"
#include "lake/docs/members.h"

namespace vexil::lake {
namespace {

using namespace std::chrono_literals;

// Blocks the first table commit until Open(); counts calls and records batch sizes.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int calls = 0;
  std::vector<size_t> sizes;
  void Install(bool blockFirst = true) {
    // Runs on the coalescer's thread, so while it blocks no other table commit of the repository
    // can start. The lambda uses the Gate by address, which must therefore outlive the commits
    // made through it.
    SetTableCommitForTest([this, blockFirst](repo::Repo& r, const std::vector<repo::TableEntry>& es) {
      {
        std::unique_lock l(mu);
        calls++;
        sizes.push_back(es.size());
        cv.notify_all();
        // Only the first call waits. Waiting releases mu, so WaitCalls() can see the count while
        // the call is held.
        if (blockFirst && calls == 1) cv.wait(l, [&] { return open; });
      }
      return r.CommitTables(es);
    });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  void WaitCalls(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return calls >= n; });
  }
};

// Polls every 5 ms for up to 60 seconds. The assertion leaves only this helper, so the calling
// test is marked failed but keeps running.
template <typename F>
void WaitFor(F cond) {
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); !cond() && std::chrono::steady_clock::now() < end;) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(cond());
}

class Group : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("lake-group");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "group-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    ResetMemberCaches();
  }
  // Close comes first because it joins the coalescer and the fold tasks; only then are the
  // functions those threads call replaced.
  void TearDown() override {
    if (r_) (void)r_->Close();
    SetTableCommitForTest(nullptr);
    SetCommitSettingsForTest({});
    SetFoldTierFn(nullptr);
    SetPruneAncestorsFn(nullptr);
    ResetMemberCaches();
    (void)base::RemoveAll(dir_);
  }
  // Writes a one-row member but commits nothing, so a test decides when and with whom it is
  // committed. It returns a value, which rules out ASSERT, so a failed write is reported and
  // yields an empty memberWrite.
  memberWrite Mem(const std::string& coll, const std::string& id) {
    DeltaRow row;
    row.ID = id;
    row.Ts = 1000;
    row.Doc = "{\"_id\":\"" + id + "\"}";
    auto w = writeDeltaMember(*r_, coll, {row}, {});
    EXPECT_TRUE(w.ok()) << w.status().message();
    return w.ok() ? *w : memberWrite{};
  }
  // Drops the caches first so that the list reflects what was committed. A failed read and an
  // absent collection both give an empty list.
  std::vector<std::string> Members(const std::string& name) {
    ResetMemberCaches();
    auto cm = collectionMembers(*r_, name, false, true);
    return cm.ok() && *cm ? (*cm)->Members : std::vector<std::string>{};
  }
  // The member list is present but empty, so coalescer tests can commit entries without writing
  // any member.
  repo::TableEntry Plain(const std::string& name) {
    repo::TableEntry e;
    e.Name = CollectionName(name);
    e.Members = std::vector<std::string>{};
    return e;
  }
  std::string dir_;
  std::unique_ptr<repo::Repo> r_;
};

TEST_F(Group, LoneWriterLeadsAndStops) {
  auto g = groupCommitter(*r_, "c");
  EXPECT_EQ(backlog(*g), 0);
  auto w = Mem("c", "a");
  auto res = commit(*g, *r_, "c", w, {});
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(res->Name, "c.collection");
  // Zero after the commit shows that the leader gave up its role; had it stayed set, the next
  // writer would wait for a leader that no longer exists.
  EXPECT_EQ(backlog(*g), 0);
  EXPECT_EQ(Members("c"), std::vector<std::string>{w.hash});
  // "c" and "c.collection" share one committer.
  EXPECT_EQ(groupCommitter(*r_, "c.collection"), g);
}

// One writer is held inside its table commit while ten more queue up. They must then all land in a
// single second commit, seen as one common hash.
TEST_F(Group, WritersArrivingDuringACommitShareTheNextBatch) {
  Gate gate;
  gate.Install();
  auto g = groupCommitter(*r_, "c");
  auto first = Mem("c", "first");
  std::vector<memberWrite> ws;
  for (int i = 0; i < 10; i++) ws.push_back(Mem("c", "w" + std::to_string(i)));
  base::Result<repo::TableResult> r0 = base::Error("unset");
  std::thread t0([&] { r0 = commit(*g, *r_, "c", first, {}); });
  gate.WaitCalls(1);
  // The leader's batch has already left the queue, so the one counted here is the leader itself.
  EXPECT_EQ(backlog(*g), 1);
  std::vector<base::Result<repo::TableResult>> rs(10, base::Error("unset"));
  std::vector<std::thread> ts;
  for (int i = 0; i < 10; i++) ts.emplace_back([&, i] { rs[i] = commit(*g, *r_, "c", ws[i], {}); });
  // Ten queued writers plus the leader. Opening the gate earlier could split the ten over several
  // batches.
  WaitFor([&] { return backlog(*g) == 11; });
  gate.Open();
  t0.join();
  for (auto& t : ts) t.join();
  ASSERT_TRUE(r0.ok()) << r0.status().message();
  std::set<std::string> hashes;
  for (auto& r : rs) {
    ASSERT_TRUE(r.ok()) << r.status().message();
    hashes.insert(r->Hash);
  }
  EXPECT_EQ(hashes.size(), 1u);
  EXPECT_NE(*hashes.begin(), r0->Hash);
  // The shared version follows directly on the first writer's.
  EXPECT_EQ(rs[0]->Prev, r0->Hash);
  // Eleven writers, two table commits.
  EXPECT_EQ(gate.calls, 2);
  EXPECT_EQ(Members("c").size(), 11u);
  EXPECT_EQ(backlog(*g), 0);
}

// Writers a and c use the index options and b the defaults, queued in the order a, b, c. Once the
// first commit ends, a leads and takes c along, skipping b, which then leads a batch of its own.
TEST_F(Group, OnlyWritersWithEqualOptionsShareABatch) {
  Gate gate;
  gate.Install();
  auto g = groupCommitter(*r_, "c");
  auto first = Mem("c", "first"), a = Mem("c", "a"), b = Mem("c", "b"), c = Mem("c", "c");
  deltaOpts ix;
  ix.indexes = std::vector<std::string>{"price"};
  std::vector<base::Result<repo::TableResult>> rs(4, base::Error("unset"));
  std::thread t0([&] { rs[0] = commit(*g, *r_, "c", first, {}); });
  gate.WaitCalls(1);
  std::thread ta([&] { rs[1] = commit(*g, *r_, "c", a, ix); });
  // Each wait makes sure one writer is queued before the next thread starts, which fixes the queue
  // order.
  WaitFor([&] { return backlog(*g) == 2; });
  std::thread tb([&] { rs[2] = commit(*g, *r_, "c", b, {}); });
  WaitFor([&] { return backlog(*g) == 3; });
  std::thread tc([&] { rs[3] = commit(*g, *r_, "c", c, ix); });
  WaitFor([&] { return backlog(*g) == 4; });
  gate.Open();
  for (auto* t : {&t0, &ta, &tb, &tc}) t->join();
  for (auto& r : rs) ASSERT_TRUE(r.ok()) << r.status().message();
  // a and c (indexes) together, b alone with the defaults.
  EXPECT_EQ(rs[1]->Hash, rs[3]->Hash);
  EXPECT_NE(rs[1]->Hash, rs[2]->Hash);
  // The held first commit, then a with c, then b.
  EXPECT_EQ(gate.calls, 3);
  auto m = latestManifestRaw(*r_, "c");
  ResetMemberCaches();
  EXPECT_EQ(Members("c").size(), 4u);
}

// Covers both ends of the retry loop: a base that moves once is rebuilt and succeeds, and one that
// keeps moving gives up with the stale-base error.
TEST_F(Group, MovedHeadIsRebuiltAndStaleBasesGiveUpAfter21) {
  int calls = 0;
  SetTableCommitForTest([&](repo::Repo& r, const std::vector<repo::TableEntry>& es) {
    if (calls++ == 0) {
      // Another writer lands first.
      auto other = Mem("c", "other");
      // Commits straight to the repository. Going through commit() here would deadlock, because
      // this hook runs on the coalescer thread that would have to serve it.
      auto e = buildDeltaEntry(r, "c", {other}, {});
      EXPECT_TRUE(e.ok());
      EXPECT_TRUE(r.CommitTables({*e}).ok());
    }
    return r.CommitTables(es);
  });
  auto g = groupCommitter(*r_, "c");
  auto w = Mem("c", "mine");
  auto res = commit(*g, *r_, "c", w, {});
  ASSERT_TRUE(res.ok()) << res.status().message();
  // The first call fails on the moved base and the second carries the rebuilt entry. A batch of
  // one is not repeated inside the coalescer, so the calls equal the attempts.
  EXPECT_EQ(calls, 2);
  // Two members show that the rebuild kept the other writer's member instead of overwriting it.
  EXPECT_EQ(Members("c").size(), 2u);

  std::atomic<int> stale{0};
  SetTableCommitForTest([&](repo::Repo&, const std::vector<repo::TableEntry>&)
                            -> base::Result<std::vector<repo::TableResult>> {
    stale++;
    return base::Wrap(repo::ErrStaleBase, "stale base: c.collection moved");
  });
  std::vector<memberWrite> ws;
  for (int i = 0; i < 3; i++) ws.push_back(Mem("c", "s" + std::to_string(i)));
  std::vector<base::Result<repo::TableResult>> rs(3, base::Error("unset"));
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++) ts.emplace_back([&, i] { rs[i] = commit(*g, *r_, "c", ws[i], {}); });
  for (auto& t : ts) t.join();
  for (auto& r : rs) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.status().Is(repo::ErrStaleBase)) << r.status().message();
  }
  // Each group batch makes exactly 21 attempts. The three writers may share one batch or fall into
  // two or three, giving 21, 42 or 63 calls.
  EXPECT_EQ(stale % 21, 0);
  EXPECT_GE(stale.load(), 21);
  EXPECT_EQ(backlog(*g), 0);
}

TEST_F(Group, BuildErrorFailsTheWholeBatchWithoutRetry) {
  int calls = 0;
  SetTableCommitForTest([&](repo::Repo& r, const std::vector<repo::TableEntry>& es) {
    calls++;
    return r.CommitTables(es);
  });
  auto g = groupCommitter(*r_, "c");
  auto a = Mem("c", "a");
  ASSERT_TRUE(commit(*g, *r_, "c", a, {}).ok());
  memberWrite odd = Mem("c", "b");
  // Two columns against the table's four make the build itself fail.
  odd.facts.schema = {{"_id", "VARCHAR"}, {"extra", "BIGINT"}};
  auto res = commit(*g, *r_, "c", odd, {});
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.status().message().find("schema mismatch: batch has 2 column(s), table has 4"), std::string::npos)
      << res.status().message();
  // Still the one call of the first commit: the failed build returned before reaching the table
  // commit and was not tried again.
  EXPECT_EQ(calls, 1);
}

// Four threads commit without a break while the main thread asks for the exclusive lock. If new
// shared holders could still pass a waiting writer, the pause might never begin.
TEST_F(Group, PauseIsNotStarvedByAStreamOfCommits) {
  std::atomic<int> commits{0};
  SetTableCommitForTest([&](repo::Repo& r, const std::vector<repo::TableEntry>& es) {
    commits++;
    return r.CommitTables(es);
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&, i] {
      auto g = groupCommitter(*r_, "c");
      for (int n = 0; !stop; n++) {
        auto w = Mem("c", "t" + std::to_string(i) + "-" + std::to_string(n));
        EXPECT_TRUE(commit(*g, *r_, "c", w, {}).ok());
      }
    });
  WaitFor([&] { return commits >= 5; });
  const int before = commits;
  int atEntry = -1, atExit = -1;
  pauseCommits(*r_, "c", [&] {
    // The hook runs while the leader holds the pause lock shared, so with the lock held
    // exclusively no counted commit can be under way and both readings must agree.
    atEntry = commits;
    std::this_thread::sleep_for(100ms);
    atExit = commits;
  });
  // At most the attempt under way when the pause was asked for finishes first; none while held.
  EXPECT_LE(atEntry - before, 2);
  EXPECT_EQ(atExit, atEntry);
  const int after = commits;
  // Commits must resume after the pause; a lock left held would let this wait time out.
  WaitFor([&] { return commits > after; });
  stop = true;
  for (auto& t : ts) t.join();
}

// Under a steady stream of writers, a writer returns once the batch carrying its member is
// committed instead of leading for the others.
TEST_F(Group, ALeaderReturnsUnderSteadyLoad) {
  CommitSettings st;
  // The linger makes each leader sleep before gathering its batch, so other writers are nearly
  // always queued behind it.
  st.groupLinger = 2ms;
  SetCommitSettingsForTest(st);
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&, i] {
      auto g = groupCommitter(*r_, "c");
      for (int n = 0; !stop; n++) {
        auto w = Mem("c", "s" + std::to_string(i) + "-" + std::to_string(n));
        EXPECT_TRUE(commit(*g, *r_, "c", w, {}).ok());
      }
    });
  auto g = groupCommitter(*r_, "c");
  // Each round can return only if the role is handed on; a leader that served the queue until it
  // was empty could be kept here by the four other threads.
  for (int k = 0; k < 5; k++) {
    auto w = Mem("c", "mine" + std::to_string(k));
    auto res = commit(*g, *r_, "c", w, {});
    ASSERT_TRUE(res.ok());
  }
  EXPECT_FALSE(stop);  // returned while the others still write
  stop = true;
  for (auto& t : ts) t.join();
}

// With the default limit of 16, the 18 entries queued behind the gate must split into a full call
// of c0 to c15 and a second one holding c16 and the repeated c0.
TEST_F(Group, CoalescerSplitsByCountAndTable) {
  Gate gate;
  gate.Install();
  base::Result<repo::TableResult> g0 = base::Error("unset");
  std::thread t0([&] { g0 = coalescedCommit(*r_, Plain("gate")); });
  gate.WaitCalls(1);
  std::vector<base::Result<repo::TableResult>> rs(18, base::Error("unset"));
  std::vector<std::thread> ts;
  for (int i = 0; i < 17; i++) {
    ts.emplace_back([&, i] { rs[i] = coalescedCommit(*r_, Plain("c" + std::to_string(i))); });
    // The gate's entry has already left the pending list, so the count covers just these threads.
    // Waiting after each start fixes their order.
    WaitFor([&] { return coalescerPending(*r_) == static_cast<size_t>(i + 1); });
  }
  // A second entry of c0 never shares c0's call.
  repo::TableEntry again = Plain("c0");
  again.Extra["note"] = "\"second\"";
  ts.emplace_back([&] { rs[17] = coalescedCommit(*r_, again); });
  WaitFor([&] { return coalescerPending(*r_) == 18; });
  gate.Open();
  t0.join();
  for (auto& t : ts) t.join();
  ASSERT_TRUE(g0.ok());
  for (auto& r : rs) ASSERT_TRUE(r.ok()) << r.status().message();
  // The gate alone, then 16, then the remaining two.
  EXPECT_EQ(gate.sizes, (std::vector<size_t>{1, 16, 2}));
  EXPECT_EQ(rs[3]->Name, "c3.collection");
  // The repeated entry was committed on top of the first c0, so the order within one table held.
  EXPECT_EQ(rs[17]->Prev, rs[0]->Hash);
}

// A guarded entry with a wrong base shares a call with a sound one. The joint call fails, each
// entry is then tried alone, and only the stale one reports an error.
TEST_F(Group, OneMovedBaseInACoalescedCallFailsOnlyItsWriter) {
  ASSERT_TRUE(coalescedCommit(*r_, Plain("moved")).ok());
  Gate gate;
  gate.Install();
  std::thread t0([&] { EXPECT_TRUE(coalescedCommit(*r_, Plain("gate")).ok()); });
  gate.WaitCalls(1);
  repo::TableEntry stale = Plain("moved");
  stale.Guard = true;
  stale.Base = "";  // the collection exists: its base moved
  base::Result<repo::TableResult> rs = base::Error("unset"), ok = base::Error("unset");
  std::thread ta([&] { rs = coalescedCommit(*r_, stale); });
  WaitFor([&] { return coalescerPending(*r_) == 1; });
  std::thread tb([&] { ok = coalescedCommit(*r_, Plain("fine")); });
  WaitFor([&] { return coalescerPending(*r_) == 2; });
  gate.Open();
  for (auto* t : {&t0, &ta, &tb}) t->join();
  ASSERT_FALSE(rs.ok());
  EXPECT_TRUE(rs.status().Is(repo::ErrStaleBase)) << rs.status().message();
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  // The gate, the failed joint call of two, then one call for each of the two entries.
  EXPECT_EQ(gate.sizes, (std::vector<size_t>{1, 2, 1, 1}));
}

TEST_F(Group, EnvIntTakesWholePositiveDecimalsOnly) {
  struct Case {
    // The default passed below is 7, so a want of 7 means the text was rejected.
    const char* v;
    int want;
  } cases[] = {{"12", 12}, {"12abc", 7}, {"0", 7}, {"-3", 7}, {"", 7}, {"abc", 7}, {" 5", 7}, {"99999999999", 7}};
  for (const auto& c : cases) {
    // envInt asks the lookup at every call, so each case can install its own, unlike the settings
    // that are cached for the process.
    SetEnvLookup([&](const std::string& n) -> std::optional<std::string> {
      if (n == "X_TEST") return std::string(c.v);
      return std::nullopt;
    });
    EXPECT_EQ(envInt("X_TEST", 7), c.want) << c.v;
  }
  SetEnvLookup(nullptr);
}

// The default threshold of 64 is passed in directly. The second row sits exactly on the byte
// limit, as 24 << 20 equals foldTier1MinBytes.
TEST_F(Group, FoldDecisionBoundaries) {
  struct Case {
    int64_t young, youngBytes, segments;
    bool forcedMark;
    FoldTier want;
    bool asked;  // whether the forced mark was consulted
  } cases[] = {
      {63, 30 << 20, 0, true, FoldTier::None, false},     // too few young members
      {64, 24 << 20, 0, false, FoldTier::Young, false},   // enough young bytes
      {70, 10 << 20, 0, false, FoldTier::None, true},     // small and not forced
      {70, 10 << 20, 0, true, FoldTier::Young, true},     // forced by a large manifest
      {600, 1 << 20, 0, false, FoldTier::Young, false},   // more than 8 x 64
      {10, 0, 32, false, FoldTier::Segments, false},      // 32 segments
      {70, 10 << 20, 31, false, FoldTier::None, true},
  };
  for (const auto& c : cases) {
    bool asked = false;
    // Records whether the mark was asked for, because in the fold task asking also clears it; a
    // needless question would lose a mark still wanted later.
    auto got = foldDecision(c.young, c.youngBytes, c.segments, 64, [&] {
      asked = true;
      return c.forcedMark;
    });
    EXPECT_EQ(got, c.want) << c.young << " " << c.youngBytes << " " << c.segments;
    EXPECT_EQ(asked, c.asked) << c.young << " " << c.youngBytes << " " << c.segments;
  }
}

TEST_F(Group, FoldTriggersAtTheirBoundaries) {
  CommitSettings st;
  st.collFoldAfter = 2;
  SetCommitSettingsForTest(st);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> folds;
  bool release = true;
  // Records its arguments and then blocks until released, which keeps a fold task running for as
  // long as the test needs. Returning 0 ends the task after that pass.
  SetFoldTierFn([&](repo::Repo&, const std::string& name, int64_t lo, int64_t hi, int minCount) -> base::Result<int> {
    std::unique_lock l(mu);
    folds.push_back(name + " " + std::to_string(lo) + "-" + std::to_string(hi) + " " + std::to_string(minCount));
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return 0;
  });
  auto g = groupCommitter(*r_, "c");
  auto a = Mem("c", "a");
  ASSERT_TRUE(commit(*g, *r_, "c", a, {}).ok());  // 1 member: no task
  waitFolds(*r_);
  auto b = Mem("c", "b");
  ASSERT_TRUE(commit(*g, *r_, "c", b, {}).ok());  // 2 members, small manifest: a task, no fold due
  waitFolds(*r_);
  EXPECT_TRUE(folds.empty());
  // A small manifest leaves no mark, so with two tiny members nothing made the fold due.
  EXPECT_FALSE(forced(*r_, "c.collection"));

  // A large manifest marks the collection and the mark makes tier 1 due.
  {
    std::lock_guard l(mu);
    release = false;
  }
  // The count of 1 is below the threshold of 2, so the manifest size alone starts the task. The
  // task counts the two committed members itself, which satisfies the young minimum.
  maybeAutoFold(*r_, "c", 1, autoFoldManifestBytes);
  {
    std::unique_lock l(mu);
    // By now the task has consumed the first mark, so the mark left by the next trigger is a new
    // one.
    cv.wait(l, [&] { return folds.size() == 1; });
  }
  maybeAutoFold(*r_, "c", 100, autoFoldManifestBytes);  // a task runs: nothing more starts
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  waitFolds(*r_);
  // A single tier-1 fold: sizes from 0 up to foldTier1Bytes, with the configured threshold of 2 as
  // the minimum count.
  EXPECT_EQ(folds, (std::vector<std::string>{"c 0-33554432 2"}));
  EXPECT_TRUE(forced(*r_, "c.collection"));  // the second trigger's mark outlives the task
  EXPECT_FALSE(forced(*r_, "c.collection"));
}

TEST_F(Group, EveryThirtySecondCommitPrunes) {
  std::vector<std::string> pruned;
  SetPruneAncestorsFn([&](repo::Repo&, const std::string& name) { pruned.push_back(name); });
  // Both spellings name the same collection and feed one counter, so 31 calls leave it one short.
  for (int i = 1; i <= 31; i++) pruneTrailEvery(*r_, i % 2 ? "orders" : "orders.collection", 32);
  EXPECT_TRUE(pruned.empty());
  pruneTrailEvery(*r_, "orders", 32);
  EXPECT_EQ(pruned, std::vector<std::string>{"orders"});
  // Another collection has a counter of its own and needs its own 32 commits to prune.
  for (int i = 0; i < 32; i++) pruneTrailEvery(*r_, "other", 32);
  EXPECT_EQ(pruned.size(), 2u);
  // The counts belong to the library: a reopened one starts afresh.
  const std::string root = dir_ + "/lib";
  // The close hook drops the repository's state, and the commit counters go with it.
  ASSERT_TRUE(r_->Close().ok());
  auto r2 = repo::Repo::Open(root);
  ASSERT_TRUE(r2.ok());
  r_ = std::move(r2).value();
  for (int i = 0; i < 31; i++) pruneTrailEvery(*r_, "orders", 32);
  EXPECT_EQ(pruned.size(), 2u);
}

}  // namespace
}  // namespace vexil::lake
