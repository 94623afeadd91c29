#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "repo/repo.h"
#include "repo/testutil_test.h"

namespace vexil::repo {
namespace {

using namespace std::chrono_literals;
using testing::Author;
using testing::GzipText;
using testing::Hex64;
using testing::MustInit;
using testing::TempDir;
using testing::WriteTemp;

// The operations of one remote author, seq 1..n.
std::vector<ops::Op> RemoteOps(const Author& a, int n) {
  std::vector<ops::Op> out;
  for (int i = 1; i <= n; ++i) out.push_back(a.Make(i, i, "tag_add", {{"hash", Hex64('1')}, {"tag", std::to_string(i)}}));
  return out;
}

// Holds the database's write lock from a connection of its own.
class Writer {
 public:
  explicit Writer(const Repo& r) {
    EXPECT_EQ(sqlite3_open(base::JoinPath(r.Root(), "db.sqlite").c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~Writer() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(SyncAdapter, BusyIngestSkipsTheRoundWithOneLine) {
  TempDir d;
  Options o;
  o.busy_timeout_ms = 50;
  auto r = MustInit(d.path(), o);
  Peer p(r.get());
  Author remote('r');
  auto list = RemoteOps(remote, 12);
  {
    Writer w(*r);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(p.Ingest(list), IngestCounts{});
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string want = "repo: sync round skipped, storage busy (12 op(s) not ingested, peer will re-offer): ";
    EXPECT_EQ(err.rfind(want, 0), 0u) << err;
    EXPECT_NE(err.find("SQLITE_BUSY"), std::string::npos) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
  // The peer re-offers them later.
  EXPECT_EQ(p.Ingest(list), (IngestCounts{12, 0}));
  EXPECT_EQ(p.Vector(), (VersionVector{{remote.id(), 12}}));
}

// A storage error of the given kind for the named call of the adapter.
struct FaultFixture {
  std::string call;
  base::Status err;
  Options Opts() {
    Options o;
    o.storage_fault = [this](std::string_view c) { return c == call ? err : base::Status(); };
    return o;
  }
};

const base::Status kBusy = base::Error("database is locked (SQLITE_BUSY)");

TEST(SyncAdapter, BusyReadsAnswerFromTheCaches) {
  TempDir d;
  FaultFixture f;
  auto r = MustInit(d.path(), f.Opts());
  Peer p(r.get());

  // Before any vector was answered: an empty one, 0 node(s).
  f.call = "vector";
  f.err = kBusy;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(p.Vector().empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "repo: sync round skipped, storage busy (vector: 0 node(s) from cache): database is locked (SQLITE_BUSY)\n");

  f.call.clear();
  Author x('x'), y('y');
  ASSERT_EQ(p.Ingest(RemoteOps(x, 2)).Added, 2);
  ASSERT_EQ(p.Ingest(RemoteOps(y, 3)).Added, 3);
  const VersionVector v = p.Vector();
  ASSERT_EQ(v.size(), 2u);
  ASSERT_EQ(p.Ingest(RemoteOps(y, 4)).Added, 1);
  f.call = "vector";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(p.Vector(), v);  // the last answered one, not the current
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "repo: sync round skipped, storage busy (vector: 2 node(s) from cache): database is locked (SQLITE_BUSY)\n");

  f.call = "ops_since";
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(p.OpsSince({}).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "repo: sync round skipped, storage busy (sending nothing): database is locked (SQLITE_BUSY)\n");

  f.call = "blob_list";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(p.LocalBlobHashes(), nullptr);  // none was ever built
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "repo: blob list skipped, storage busy: database is locked (SQLITE_BUSY)\n");
}

// A disk without room is no broken store: the round degrades as with busy storage, nothing is
// stored, the repository says so until an ingest stores again, and the peer's re-offer goes in.
TEST(SyncAdapter, AFullDiskDegradesTheRoundAndIsReported) {
  TempDir d;
  FaultFixture f;
  auto r = MustInit(d.path(), f.Opts());
  Peer p(r.get());
  Author x('x');
  ASSERT_EQ(p.Ingest(RemoteOps(x, 2)).Added, 2);
  const VersionVector before = p.Vector();
  struct Case {
    const char* call;
    const char* err;
    const char* said;  // the line on standard error
  } cases[] = {
      {"ingest", "database or disk is full (SQLITE_FULL)",
       "repo: sync round skipped, storage full (5 op(s) not ingested, peer will re-offer): database or disk is full "
       "(SQLITE_FULL)\n"},
      {"ingest", "writing blob: No space left on device",
       "repo: sync round skipped, storage full (5 op(s) not ingested, peer will re-offer): writing blob: No space "
       "left on device\n"},
      {"vector", "database or disk is full (SQLITE_FULL)",
       "repo: sync round skipped, storage full (vector: 1 node(s) from cache): database or disk is full "
       "(SQLITE_FULL)\n"},
      {"ops_since", "database or disk is full (SQLITE_FULL)",
       "repo: sync round skipped, storage full (sending nothing): database or disk is full (SQLITE_FULL)\n"},
      {"blob_list", "database or disk is full (SQLITE_FULL)",
       "repo: blob list skipped, storage full: database or disk is full (SQLITE_FULL)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + ": " + c.err);
    f.call = c.call;
    f.err = base::Error(c.err);
    ::testing::internal::CaptureStderr();
    if (f.call == "ingest") {
      EXPECT_EQ(p.Ingest(RemoteOps(x, 5)), IngestCounts{});
    } else if (f.call == "vector") {
      EXPECT_EQ(p.Vector(), before);
    } else if (f.call == "ops_since") {
      EXPECT_TRUE(p.OpsSince({}).empty());
    } else {
      (void)p.LocalBlobHashes();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said);
    EXPECT_EQ(r->StorageFull(), c.err);
    EXPECT_EQ(p.Vector(), before) << "nothing was stored";
  }
  // A read that met the full disk, and succeeds again: the report goes.
  f.call = "ops_since";
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(p.OpsSince({}).empty());
  (void)::testing::internal::GetCapturedStderr();
  f.call = "vector";
  EXPECT_EQ(r->StorageFull(), "database or disk is full (SQLITE_FULL)");
  EXPECT_FALSE(p.OpsSince({}).empty());
  EXPECT_EQ(r->StorageFull(), "");
  // A write that met it: only stored operations end the report.
  f.call = "ingest";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(p.Ingest(RemoteOps(x, 5)), IngestCounts{});
  (void)::testing::internal::GetCapturedStderr();
  f.call.clear();
  EXPECT_EQ(p.Vector(), before);
  EXPECT_EQ(r->StorageFull(), "database or disk is full (SQLITE_FULL)");
  // Room again: the re-offered operations go in, and the report goes.
  EXPECT_EQ(p.Ingest(RemoteOps(x, 5)), (IngestCounts{3, 0}));
  EXPECT_EQ(r->StorageFull(), "");
  EXPECT_EQ(p.Vector(), (VersionVector{{x.id(), 5}}));
}

TEST(SyncAdapterDeathTest, OtherStorageErrorsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir d;
  FaultFixture f;
  f.err = base::Error("disk I/O error (SQLITE_IOERR)");
  auto r = MustInit(d.path(), f.Opts());
  Peer p(r.get());
  for (const char* call : {"vector", "ops_since", "ingest", "blob_list"}) {
    f.call = call;
    EXPECT_EXIT(
        {
          if (f.call == "vector") (void)p.Vector();
          if (f.call == "ops_since") (void)p.OpsSince({});
          if (f.call == "ingest") (void)p.Ingest({});
          if (f.call == "blob_list") (void)p.LocalBlobHashes();
        },
        ::testing::ExitedWithCode(1), "^repo: disk I/O error \\(SQLITE_IOERR\\)\n$")
        << call;
  }
  // A real one: the log's table is gone.
  f.call.clear();
  {
    auto lease = r->DB().Acquire();
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE((*lease)->ExecScript("DROP TABLE ops").ok());
  }
  EXPECT_EXIT((void)p.OpsSince({}), ::testing::ExitedWithCode(1), "^repo: .*no such table: ops");
}

// A repository its owner has closed (a node stopping while another caller's pass still runs) ends
// the round quietly instead of the process.
TEST(SyncAdapterDeathTest, RepositoryClosedByItsOwnerEndsTheRound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir d;
  auto r = MustInit(d.path());
  Peer p(r.get());
  Author x('x');
  ASSERT_EQ(p.Ingest(RemoteOps(x, 2)).Added, 2);
  ASSERT_TRUE(r->Close().ok());
  EXPECT_EXIT(
      {
        bool quiet = p.Vector().empty() && p.OpsSince({}).empty() && p.Ingest(RemoteOps(x, 3)).Added == 0;
        (void)p.LocalBlobHashes();
        std::_Exit(quiet ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "repo: sync round ended, the repository is closed");
}

class BlobListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.clock = &clock_;
    r_ = MustInit(dir_.Sub("lib"), opts_);
    ASSERT_NE(r_, nullptr);
  }
  void TearDown() override { SetBlobListFullEvery(30s); }

  std::vector<std::string> List() {
    auto l = Peer(r_.get()).LocalBlobHashes();
    return l ? *l : std::vector<std::string>{};
  }
  // A blob file put in the store behind the repository's back.
  std::string PlantBlob(const std::string& data) {
    auto h = r_->AddFile(WriteTemp(dir_, "plant", data), {}, {});
    EXPECT_TRUE(h.ok());
    return *h;
  }

  TempDir dir_;
  base::FakeClock clock_;
  Options opts_;
  std::unique_ptr<Repo> r_;
};

TEST_F(BlobListTest, CachedForTwoSecondsThenScannedIncrementally) {
  const std::string a = PlantBlob("alpha");
  EXPECT_EQ(List(), std::vector<std::string>{a});
  // A live row whose blob is present arrives through the log: not seen within 2 seconds.
  const std::string src = r_->BlobPath(a);
  const std::string other(64, 'b');
  ASSERT_TRUE(base::MakeDirs(base::JoinPath(r_->Root(), "blobs/bb"), 0755).ok());
  auto data = base::ReadFile(src);
  ASSERT_TRUE(data.ok());
  ASSERT_TRUE(base::WriteFile(r_->BlobPath(other), *data).ok());
  ASSERT_TRUE(r_->AppendOp("file_add", {{"hash", other}, {"name", "o"}, {"length", 5}}).ok());
  clock_.Advance(1900ms);
  EXPECT_EQ(List(), std::vector<std::string>{a});
  clock_.Advance(100ms);
  EXPECT_EQ(List(), (std::vector<std::string>{a, other}));
}

TEST_F(BlobListTest, ArrivingBlobsJoinAtOnceTombstonesLeaveAtTheFullRescan) {
  SetBlobListFullEvery(30s);
  const std::string a = PlantBlob("alpha");
  // A live file whose blob is not held is not listed.
  const std::string missing(64, 'c');
  ASSERT_TRUE(r_->AppendOp("file_add", {{"hash", missing}, {"name", "m"}, {"length", 1}}).ok());
  EXPECT_EQ(List(), std::vector<std::string>{a});
  const std::string d0 = Peer(r_.get()).LocalBlobDigest();

  // The blob arrives through the store: listed at once, cache or not.
  const std::string tmp = WriteTemp(dir_, "dl", "x");
  ASSERT_TRUE(r_->AdoptBlob(missing, tmp).ok());
  EXPECT_EQ(List(), (std::vector<std::string>{a, missing}));
  const std::string d1 = Peer(r_.get()).LocalBlobDigest();
  EXPECT_NE(d1, d0);
  EXPECT_EQ(d1, BlobListDigest({missing, a}));

  ASSERT_TRUE(r_->TombstoneFiles({a}).ok());
  clock_.Advance(3s);
  EXPECT_EQ(List(), (std::vector<std::string>{a, missing}));  // incremental scans keep it
  clock_.Advance(30s);
  EXPECT_EQ(List(), std::vector<std::string>{missing});  // the full rescan drops it
  EXPECT_EQ(Peer(r_.get()).LocalBlobDigest(), BlobListDigest({missing}));
}

// Scans that run at once (an incremental and a full one, and two incremental ones) merge into one
// list holding every blob once.
TEST(BlobList, ScansRunningAtOnceMergeIntoOneList) {
  TempDir dir;
  base::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool gate = false;
  Options o;
  o.clock = &clock;
  o.commit_sync = "off";
  // Holds each scan at its start until two are inside.
  o.storage_fault = [&](std::string_view call) {
    if (call != "blob_list") return base::Status();
    std::unique_lock l(mu);
    if (!gate) return base::Status();
    ++inside;
    cv.notify_all();
    cv.wait_for(l, 10s, [&] { return inside >= 2; });
    return base::Status();
  };
  auto r = Repo::Init(dir.Sub("lib"), "lib", "node", o);
  ASSERT_TRUE(r.ok()) << r.status().message();
  Repo& repo = **r;
  auto plant = [&](const std::string& data) {
    auto h = repo.AddFile(WriteTemp(dir, "plant", data), {}, {});
    EXPECT_TRUE(h.ok());
    return *h;
  };
  std::vector<std::string> want = {plant("alpha")};
  ASSERT_EQ(*Peer(&repo).LocalBlobHashes(), want);

  for (bool oneFull : {true, false}) {
    SCOPED_TRACE(oneFull ? "a full and an incremental scan" : "two incremental scans");
    want.push_back(plant(oneFull ? "beta" : "gamma"));
    want.push_back(plant(oneFull ? "delta" : "epsilon"));
    clock.Advance(3s);  // past the two-second cache
    {
      std::lock_guard l(mu);
      gate = true;
      inside = 0;
    }
    SetBlobListFullEvery(oneFull ? 0s : 30s);
    std::thread first([&] { (void)Peer(&repo).LocalBlobHashes(); });
    {
      std::unique_lock l(mu);
      cv.wait_for(l, 10s, [&] { return inside >= 1; });
    }
    SetBlobListFullEvery(30s);  // the second decides on an incremental scan
    std::thread second([&] { (void)Peer(&repo).LocalBlobHashes(); });
    first.join();
    second.join();
    {
      std::lock_guard l(mu);
      gate = false;
    }
    clock.Advance(3s);
    auto list = *Peer(&repo).LocalBlobHashes();
    std::vector<std::string> sorted = list, expected = want;
    std::sort(sorted.begin(), sorted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    EXPECT_EQ(Peer(&repo).LocalBlobDigest(), BlobListDigest(want));
  }
  SetBlobListFullEvery(30s);
}

TEST_F(BlobListTest, DigestOfNothingIsTheHashOfNothing) {
  EXPECT_EQ(Peer(r_.get()).LocalBlobDigest(), base::Sha256Hex(""));
}

TEST(SyncAdapter, ShapeHasTheSixCounts) {
  TempDir d;
  auto r = MustInit(d.path());
  ASSERT_TRUE(r->AppendOp("file_add", {{"hash", Hex64('1')}, {"name", "a.table"}, {"length", 9}}).ok());
  auto s = Peer(r.get()).Shape();
  ASSERT_TRUE(s.ok());
  auto body = r->Shape();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*s, (std::map<std::string, int64_t>{{"files", 1},
                                                 {"bytes", 9},
                                                 {"ops", 1},
                                                 {"catalog_bytes", body->CatalogBytes},
                                                 {"tables", 1},
                                                 {"collections", 0}}));
}

TEST(SyncAdapter, OversizedPeerSnapshotIsRefusedAndTheLogTakesOver) {
  TempDir d;
  auto r = MustInit(d.path());
  Peer p(r.get());
  EXPECT_TRUE(p.NeedsSnapshot());
  // Well-formed, but it inflates past what one peer message can carry.
  Snapshot doc;
  doc.meta.push_back(snapMeta{Hex64('1'), "k", "o", std::string(kMaxPeerSnapshotBytes, 'v'), 0, 1});
  const std::string gz = GzipText(EncodeSnapshot(doc));
  auto n = p.ApplySnapshot(gz);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.status().message(), "snapshot: document larger than 33554432 bytes");
  // The library stays empty, and the adapter stops asking for snapshots.
  EXPECT_TRUE(r->NeedsSnapshot());
  EXPECT_FALSE(p.NeedsSnapshot());
}

}  // namespace
}  // namespace vexil::repo
