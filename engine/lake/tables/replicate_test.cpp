/*
 * These tests drive the follow list and the fetching of missing table members against a real
 * repository in a temporary directory. Members are real parquet files written by DuckDB, or
 * made-up hashes that no store holds. The hooks replicateFetchFn and diskFreeFn stand in for peers
 * and for the free disk space, so each test decides which fetches succeed and how much room there
 * is. A typical test commits a table listing hashes that are not held, runs ReplicateTableWithin,
 * FetchMembers or FollowTickWithin, and checks the counts, the messages and the hashes the hook
 * was asked for.
 */
#include "lake/tables/replicate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/files.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/libfixture_test.h"
#include "lake/tables/views.h"
#include "lake/docs/members.h"

namespace vexil::lake {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Replicate : public ::testing::Test {
 protected:
  // If Init fails, the assertion leaves early with r_ still null, which is why TearDown tests it
  // before closing.
  void SetUp() override {
    dir_ = *base::MakeTempDir("lake-replicate");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "rep-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    ResetCatalogState();
    SetFetchManifestFn([](repo::Repo&, const std::string&) { return false; });
    // The three names below have a value and any other name reads as unset, whatever the machine
    // running the tests has set. The lambda holds this, so TearDown has to drop it before the
    // fixture is gone.
    SetEnvLookup([this](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return std::string(QF_DUCKDB_BIN);
      if (n == "VEXIL_DUCKDB_RSS_MAX") return std::string("0");
      if (n == "TMPDIR") return dir_;
      return std::nullopt;
    });
  }
  // The hooks capture locals of the test body by reference, and those no longer exist here, so the
  // hooks go first. The repository is closed before its directory is removed.
  void TearDown() override {
    replicateFetchFn.Reset();
    diskFreeFn.Reset();
    SetEnvLookup(nullptr);
    SetFetchManifestFn(nullptr);
    ResetCatalogState();
    if (r_) (void)r_->Close();
    (void)base::RemoveAll(dir_);
  }
  // Writes a one-row parquet file holding v, adds it to the repository and returns its hash. The
  // counter in the file name keeps two calls apart even for the same v. The checks are EXPECT
  // because ASSERT needs a function returning void; a failed add returns an empty string.
  std::string Member(int v) {
    std::string p = dir_ + "/m" + std::to_string(n_++) + ".parquet";
    auto w = runDuckTimed(QF_DUCKDB_BIN, {}, "COPY (SELECT " + std::to_string(v) + " AS x) TO " + sqlQuote(p) +
                                                 " (FORMAT parquet)",
                          false, std::chrono::nanoseconds::zero());
    EXPECT_TRUE(w.ok()) << w.status().message();
    auto h = r_->AddFile(p, {}, {});
    EXPECT_TRUE(h.ok()) << h.status().message();
    return h.ok() ? *h : "";
  }
  // A failed assertion in this helper returns from the helper, not from the test that called it.
  void Commit(const std::string& name, const std::vector<std::string>& members) {
    repo::TableEntry e;
    e.Name = name;
    e.Members = members;
    auto res = r_->CommitTables({e});
    ASSERT_TRUE(res.ok()) << res.status().message();
  }
  std::string FollowBytes() {
    auto t = base::ReadFile(r_->Root() + "/follow.json");
    return t.ok() ? *t : "<missing>";
  }

  std::string dir_;
  int n_ = 0;
  std::unique_ptr<repo::Repo> r_;
};

// Follows one file through its states: absent, null list, filled, emptied, reordered, damaged. The
// exact text is compared, so a change of indent or field layout fails here.
TEST_F(Replicate, FollowFileBytes) {
  EXPECT_THAT(Followed(*r_), IsEmpty());
  ASSERT_TRUE(SetFollow(*r_, "x", false).ok());
  // Removing from a list that never existed writes null, while removing the last entry further
  // down writes []. Both read back as nothing followed.
  EXPECT_EQ(FollowBytes(), "{\n \"tables\": null\n}");
  EXPECT_THAT(Followed(*r_), IsEmpty());
  ASSERT_TRUE(SetFollow(*r_, "x", true).ok());
  EXPECT_EQ(FollowBytes(), "{\n \"tables\": [\n  \"x\"\n ]\n}");
  ASSERT_TRUE(SetFollow(*r_, "x", false).ok());
  EXPECT_EQ(FollowBytes(), "{\n \"tables\": []\n}");
  ASSERT_TRUE(SetFollow(*r_, "x", true).ok());
  ASSERT_TRUE(SetFollow(*r_, "x.table", true).ok());
  ASSERT_TRUE(SetFollow(*r_, "x", true).ok());
  // Entries are kept by exact spelling, and following one again moves it to the end: ["x"] becomes
  // ["x", "x.table"], then the second "x" gives ["x.table", "x"].
  EXPECT_EQ(FollowBytes(), "{\n \"tables\": [\n  \"x.table\",\n  \"x\"\n ]\n}");
  EXPECT_THAT(Followed(*r_), ElementsAre("x.table", "x"));
  struct stat st {};
  ASSERT_EQ(stat((r_->Root() + "/follow.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Lookup is looser than storage: a name matches with or without its ending and the "main."
  // prefix.
  for (const char* n : {"x", "x.table", "main.x", "main.x.collection"}) EXPECT_TRUE(IsFollowed(*r_, n)) << n;
  EXPECT_FALSE(IsFollowed(*r_, "y"));
  // Removing a differently spelled name leaves the entry.
  ASSERT_TRUE(SetFollow(*r_, "x", false).ok());
  EXPECT_THAT(Followed(*r_), ElementsAre("x.table"));
  // A damaged file reads as nothing followed and is replaced whole by the next change.
  ASSERT_TRUE(base::WriteFile(r_->Root() + "/follow.json", "{\"tables\": [\"a\"", 0644).ok());
  EXPECT_THAT(Followed(*r_), IsEmpty());
  ASSERT_TRUE(SetFollow(*r_, "b", true).ok());
  EXPECT_THAT(Followed(*r_), ElementsAre("b"));
  // One entry of the wrong type voids the whole list; the valid "a" beside it is not kept.
  ASSERT_TRUE(base::WriteFile(r_->Root() + "/follow.json", "{\"tables\": [\"a\", 3]}", 0644).ok());
  EXPECT_THAT(Followed(*r_), IsEmpty());
}

TEST_F(Replicate, ProgressCountsAndFirstFailure) {
  // Well-formed 64-character hashes that no store holds, so each counts as missing.
  std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  std::string held = Member(1);
  Commit("ev.table", {held, a, b, c});
  std::vector<std::string> asked;
  // The hook answers OK without storing anything, so the counts checked below follow the returned
  // status rather than a blob's presence.
  replicateFetchFn.Set([&](repo::Repo&, const std::string& h, const base::Context&) {
    asked.push_back(h);
    return h == b ? base::Error("nobody has it") : base::OkStatus();
  });
  std::vector<ReplicateProgress> seen;
  auto res = ReplicateTableWithin(base::Context::Background(), *r_, "ev", [&](const ReplicateProgress& p) {
    seen.push_back(p);
  });
  // Of four members one is held, so three are missing. The failure of b does not stop the loop: a
  // and c still succeed, and Err keeps the failure of b, named by the first ten characters of its
  // hash.
  EXPECT_EQ(res.Fetched, 2);
  EXPECT_EQ(res.Missing, 3);
  EXPECT_EQ(res.Err.message(), "member bbbbbbbbbb: nobody has it");
  EXPECT_THAT(asked, ElementsAre(a, b, c));
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(seen[i].Index, i + 1);
    EXPECT_EQ(seen[i].Missing, 3);
  }
  // The Err in a progress report belongs to that member alone, so the third report is clean
  // although the run as a whole carries an error.
  EXPECT_FALSE(seen[1].Err.ok());
  EXPECT_TRUE(seen[2].Err.ok());

  auto none = ReplicateTableWithin(base::Context::Background(), *r_, "nope");
  EXPECT_EQ(none.Err.message(), "no table named \"nope\"");
  // A cancelled context stops before the next member.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  asked.clear();
  auto stopped = ReplicateTableWithin(ctx, *r_, "ev.table");
  EXPECT_THAT(asked, IsEmpty());
  // The missing members are still counted after a cancel, though none was asked for.
  EXPECT_EQ(stopped.Missing, 3);
  EXPECT_FALSE(stopped.Err.ok());

  // Every listed hash held: nothing fetched, nothing counted.
  asked.clear();
  auto all = FetchMembers(*r_, {held});
  EXPECT_EQ(all.Missing, 0);
  EXPECT_THAT(asked, IsEmpty());
}

TEST_F(Replicate, SpaceCheck) {
  std::string held = Member(1);
  Commit("full.table", {held});
  Commit("gap.table", {std::string(64, 'd')});
  bool fetched = false;
  replicateFetchFn.Set([&](repo::Repo&, const std::string&, const base::Context&) {
    fetched = true;
    return base::OkStatus();
  });
  // 1000 bytes is below the reserve, so even a table with nothing to fetch is refused, with 0 B in
  // the message.
  diskFreeFn.Set([](const std::string&) -> int64_t { return 1000; });
  auto res = ReplicateTableWithin(base::Context::Background(), *r_, "full");
  EXPECT_EQ(res.Err.message(), "won't fit here: 0 B of missing members, 1000 B free (512.0 MB reserve kept)");
  res = ReplicateTableWithin(base::Context::Background(), *r_, "gap");
  EXPECT_EQ(res.Missing, 1);
  EXPECT_EQ(res.Fetched, 0);
  EXPECT_FALSE(fetched);
  // A negative answer from the hook does not block: the same table that was refused above is now
  // fetched.
  diskFreeFn.Set([](const std::string&) -> int64_t { return -1; });
  res = ReplicateTableWithin(base::Context::Background(), *r_, "gap");
  EXPECT_TRUE(res.Err.ok());
  EXPECT_TRUE(fetched);
}

TEST_F(Replicate, FollowTickLogs) {
  std::vector<std::string> lines;
  base::Logger log = [&](std::string_view l) { lines.emplace_back(l); };
  EXPECT_EQ(FollowTickWithin(base::Context::Background(), *r_, log), 0);
  EXPECT_THAT(lines, IsEmpty());

  // Members fetched by the hook: copies of held files renamed into the blob store's view.
  std::string m1 = Member(1), m2 = Member(2);
  // The copies are taken while the blobs still exist; the originals are deleted below so that the
  // tick has something to fetch.
  std::string p1 = dir_ + "/keep1", p2 = dir_ + "/keep2";
  ASSERT_TRUE(base::WriteFile(p1, *base::ReadFile(r_->BlobPath(m1)), 0644).ok());
  ASSERT_TRUE(base::WriteFile(p2, *base::ReadFile(r_->BlobPath(m2)), 0644).ok());
  Commit("gone.table", {std::string(64, 'e')});
  Commit("ok.table", {m1, m2});
  ASSERT_EQ(std::remove(r_->BlobPath(m1).c_str()), 0);
  ASSERT_EQ(std::remove(r_->BlobPath(m2).c_str()), 0);
  ASSERT_FALSE(r_->HasBlob(m1));
  replicateFetchFn.Set([&](repo::Repo& r, const std::string& h, const base::Context&) {
    if (h == m1) return r.ImportBlob(h, p1);
    if (h == m2) return r.ImportBlob(h, p2);
    return base::Error("no peer to fetch from");
  });
  ASSERT_TRUE(SetFollow(*r_, "gone", true).ok());
  ASSERT_TRUE(SetFollow(*r_, "ok", true).ok());
  // The result counts fetched members over all followed tables. "gone" fails first, and "ok" still
  // gets both of its members.
  EXPECT_EQ(FollowTickWithin(base::Context::Background(), *r_, log), 2);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "follow gone: 0 of 1 fetched, stopped: member eeeeeeeeee: no peer to fetch from");
  EXPECT_EQ(lines[1], "follow ok: 2 new member(s) fetched");
  // The byte count depends on the files DuckDB wrote, so just the two ends of this line are
  // checked.
  EXPECT_THAT(lines[2], ::testing::StartsWith("follow ok: warmed 2 member(s), "));
  EXPECT_THAT(lines[2], ::testing::EndsWith(" B"));
}

// A collection and a table written on two nodes from one start have two current versions here;
// following them fetches the members either version alone lists, whether they were missing
// before the box was ticked or arrive later.
TEST_F(Replicate, FollowFetchesTheMembersOfEveryCurrentVersion) {
  std::unique_ptr<repo::Repo> there;
  ASSERT_NO_FATAL_FAILURE(testing::OpenOtherNode(*r_, dir_ + "/there", there));
  // The other node's members come from its blob store, as a peer would send them.
  replicateFetchFn.Set([&](repo::Repo& r, const std::string& h, const base::Context&) {
    if (!there->HasBlobLocal(h)) return base::Error("no peer holds it");
    return r.ImportBlob(h, there->BlobPath(h));
  });
  auto commitThere = [&](const std::string& name, const std::vector<std::string>& members) {
    repo::TableEntry e;
    e.Name = name;
    e.Members = members;
    ASSERT_TRUE(there->CommitTables({e}).ok());
  };
  // Afterwards h is held by the other node alone, so the fetch hook is the one way to get it back.
  auto moveThere = [&](const std::string& h) {
    ASSERT_TRUE(there->ImportBlob(h, r_->BlobPath(h)).ok());
    ASSERT_EQ(std::remove(r_->BlobPath(h).c_str()), 0);
  };
  // a is the shared start, b and c are each added on one node, and d is kept back for the later
  // round.
  const std::string a = Member(1), b = Member(2), c = Member(3), d = Member(4);
  moveThere(b);
  moveThere(d);
  Commit("orders.table", {a});
  Commit("trades.collection", {a});
  testing::SyncByHand(*r_, *there, false);  // syncs carry manifests; members are the follow's to fetch
  // The other node's versions are the older ones: this node's own head is listed first.
  commitThere("orders.table", {a, b});
  commitThere("trades.collection", {a, b});
  // The pause gives this node's commits a later time than the other node's, which settles the
  // order of the two heads.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  Commit("orders.table", {a, c});
  Commit("trades.collection", {a, c});
  testing::SyncByHand(*there, *r_, false);
  ASSERT_FALSE(r_->HasBlob(b));
  for (const char* name : {"orders", "trades"}) {
    // {a, b} from there and {a, c} from here merge to {a, b, c}.
    auto t = mergedTable(*r_, name);
    ASSERT_TRUE(t.ok() && t->has_value()) << name;
    EXPECT_THAT((*t)->Man.Members, ::testing::UnorderedElementsAre(a, b, c)) << name;
  }

  // Ticked while b was already missing: the next loop fetches it for both.
  ASSERT_TRUE(SetFollow(*r_, "orders", true).ok());
  ASSERT_TRUE(SetFollow(*r_, "trades", true).ok());
  std::vector<std::string> lines;
  // Both followed names lack b, yet the count is 1: once the first has fetched it, the second
  // finds it held.
  EXPECT_EQ(FollowTickWithin(base::Context::Background(), *r_, [&](std::string_view l) { lines.emplace_back(l); }), 1);
  EXPECT_TRUE(r_->HasBlob(b));
  EXPECT_THAT(lines, ::testing::Contains("follow orders: 1 new member(s) fetched"));

  // A member written there later arrives with the loop after its version is announced.
  commitThere("orders.table", {a, b, d});
  testing::SyncByHand(*there, *r_, false);
  ASSERT_FALSE(r_->HasBlob(d));
  EXPECT_EQ(FollowTickWithin(base::Context::Background(), *r_, nullptr), 1);
  EXPECT_TRUE(r_->HasBlob(d));
  (void)there->Close();
}

// Two callers wanting the same blob must share one call of the hook and both receive its outcome.
// The hook blocks until release is set, which keeps the first attempt open while the second caller
// arrives.
TEST_F(Replicate, OneAttemptPerBlob) {
  std::string h(64, 'f');
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  replicateFetchFn.Set([&](repo::Repo&, const std::string&, const base::Context&) {
    calls++;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return base::Error("gone");
  });
  FetchCounts a, b;
  std::thread t1([&] { a = FetchMembers(*r_, {h}); });
  while (calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread t2([&] { b = FetchMembers(*r_, {h}); });
  // Gives the second thread time to join the attempt in progress. If release came first, it could
  // start an attempt of its own and the count would be 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  t1.join();
  t2.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(a.Err.message(), "member ffffffffff: gone");
  EXPECT_EQ(b.Err.message(), "member ffffffffff: gone");
  // A waiter whose own context ends stops waiting.
  calls = 0;
  // Has to be reset before t3 starts, or the hook would return at once and leave nothing to wait
  // for.
  release = false;
  std::thread t3([&] { a = FetchMembers(*r_, {h}); });
  while (calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // A structured binding cannot be captured directly in C++17, so the context is copied under a
  // new name.
  std::thread t4([&, c = ctx] { b = FetchMembers(*r_, {h}, c); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel();
  // The hook is still blocked here, so this join returns only if the waiter heeds its own context.
  t4.join();
  EXPECT_EQ(b.Fetched, 0);
  EXPECT_FALSE(b.Err.ok());
  release = true;
  t3.join();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace vexil::lake
