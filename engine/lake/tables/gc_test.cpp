// Blob collection and offload over a real library: what counts as live, young and orphan; the
// decisions taken again under the blob-store lock when the library moves on mid-collection; the
// offload holder rule, alone and with two nodes offloading the same members at once.
#include "lake/tables/gc.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "lake/tables/catalog.h"
#include "lake/docs/members.h"
#include "merkle/merkle.h"
#include "repo/repo.h"

namespace vexil::lake {
namespace {

using namespace std::chrono_literals;

// The blob name of some bytes, as the store names them.
std::string NameOf(const std::string& data) {
  auto tree = merkle::FileTree(merkle::BlockHashes(data), static_cast<int64_t>(data.size()),
                               merkle::ChoosePieceLength(static_cast<int64_t>(data.size())));
  return base::HexEncode(tree->PiecesRoot);
}

void SetAge(const std::string& path, std::chrono::seconds age) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - age.count();
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class GC : public ::testing::Test {
 public:  // the case tables below act on the fixture
  void SetUp() override {
    dir_ = *base::MakeTempDir("lake-gc");
    r_ = Open("here");
    ResetCatalogState();
    SetFetchManifestFn([](repo::Repo&, const std::string&) { return false; });
  }
  void TearDown() override {
    SetFetchManifestFn(nullptr);
    SetGCStepHookForTest(nullptr);
    ResetCatalogState();
    ResetMemberCaches();
    leases_.clear();
    others_.clear();
    if (r_) (void)r_->Close();
    (void)base::RemoveAll(dir_);
  }
  std::unique_ptr<repo::Repo> Open(const std::string& node) {
    repo::Options o;
    o.commit_sync = "off";
    o.clock = &clock_;
    auto r = repo::Repo::Init(dir_ + "/" + node, "gc-lib", node, o);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return std::move(r).value();
  }
  // A blob put straight into the store (no catalog row), aged.
  std::string Blob(const std::string& data, std::chrono::seconds age, repo::Repo* r = nullptr) {
    r = r ? r : r_.get();
    const std::string h = NameOf(data);
    const std::string src = dir_ + "/src-" + base::RandomHex(8);
    EXPECT_TRUE(base::WriteFile(src, data).ok());
    EXPECT_TRUE(r->ImportBlob(h, src).ok());
    SetAge(r->BlobPath(h), age);
    return h;
  }
  // A library file with the given content, aged.
  std::string File(const std::string& name, const std::string& data, std::chrono::seconds age,
                   const std::string& update = "") {
    const std::string src = dir_ + "/" + base::RandomHex(8);
    EXPECT_TRUE(base::WriteFile(src, data).ok());
    repo::AddOpts o;
    o.Name = name;
    o.Update = update;
    auto a = r_->AddFileFull(src, o);
    EXPECT_TRUE(a.ok()) << a.status().message();
    SetAge(r_->BlobPath(a->Hash), age);
    return a->Hash;
  }
  // Manifest text listing the members, padded with white space to at least pad bytes.
  static std::string ManifestText(const std::vector<std::string>& members, size_t pad = 0) {
    std::string s = "{\"vexilTable\":1,\"members\":[";
    for (size_t i = 0; i < members.size(); i++) s += (i ? ",\"" : "\"") + members[i] + "\"";
    s += "]";
    if (s.size() < pad) s += std::string(pad - s.size(), ' ');
    return s + "}";
  }
  GCReport Dry() {
    auto res = GCBlobs(*r_, false);
    EXPECT_TRUE(res.Err.ok()) << res.Err.message();
    return res.Report;
  }

  base::FakeClock clock_{base::WallTime(std::chrono::seconds(::time(nullptr)))};
  std::string dir_;
  std::unique_ptr<repo::Repo> r_;
  std::vector<std::unique_ptr<repo::Repo>> others_;
  std::vector<std::shared_ptr<repo::BlobLease>> leases_;
};

TEST_F(GC, MissingOrEmptyBlobDirectoryGivesZeroReport) {
  (void)base::RemoveAll(r_->Root() + "/blobs");
  auto res = GCBlobs(*r_, true);
  EXPECT_TRUE(res.Err.ok()) << res.Err.message();
  EXPECT_EQ(res.Report, GCReport{});
  ASSERT_TRUE(base::MakeDirs(r_->Root() + "/blobs", 0755).ok());
  res = GCBlobs(*r_, true);
  EXPECT_TRUE(res.Err.ok());
  EXPECT_EQ(res.Report, GCReport{});
}

// One library with every kind of blob file the collector meets, counted and then collected.
TEST_F(GC, ClassifiesAndCollectsOnlyOldOrphans) {
  const auto hour = 3600s;
  const std::string v1 = File("doc.txt", "version one", hour * 2);
  const std::string v2 = File("doc.txt", "version two", hour * 2, "doc.txt");  // supersedes v1
  const std::string gone = File("gone.txt", "tombstoned", hour * 2);
  ASSERT_TRUE(r_->TombstoneFiles({gone}).ok());

  // Members named only by manifests: a table's manifest over 1 MiB (always read), a small
  // untyped JSON manifest (read by the size rule) and an untyped one over 1 MiB (not read).
  const std::string m1 = Blob("member one", hour * 2), m2 = Blob("member two", hour * 2),
                    m3 = Blob("member three", hour * 2);
  const std::string bigTable = File("big.table", ManifestText({m1, v1}, (1 << 20) + 10), hour * 2);
  const std::string smallJSON = File("notes.json", ManifestText({m2, m1}), hour * 2);
  const std::string bigUntyped = File("dump.bin", ManifestText({m3}, (1 << 20) + 10), hour * 2);

  const std::string o61 = Blob("orphan at 61 minutes", 61min), o59 = Blob("orphan at 59 minutes", 59min);
  const std::string leased = Blob("leased orphan", hour * 2);
  const std::string resumed = Blob("blob of a resumable fetch", hour * 2);
  {
    auto db = r_->DB().Acquire();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Exec("INSERT INTO partial_pieces (hash, idx) VALUES (?, 0)", resumed).ok());
  }
  // Files under the blob directory that are not blobs: never counted, never removed.
  const std::string part = r_->BlobPath(o61) + ".part";
  const std::string tmp = r_->BlobPath(o61) + "." + base::RandomHex(12) + ".tmp";
  const std::string importTmp = r_->Root() + "/blobs/import-" + base::RandomHex(12) + ".tmp";
  const std::string upper = r_->Root() + "/blobs/" + o61.substr(0, 2) + "/" + o61.substr(2) + "0";
  for (const auto& p : {part, tmp, importTmp, upper}) {
    ASSERT_TRUE(base::WriteFile(p, "x").ok());
    SetAge(p, hour * 5);
  }

  auto lease = r_->LeaseBlobs({leased});
  SetAge(r_->BlobPath(leased), hour * 2);  // only the lease speaks for it

  GCReport want;
  want.Live = 8;       // v1, v2, big.table, notes.json, dump.bin, m1, m2, resumed
  want.Protected = 2;  // m1 and m2: m3's manifest is not read, v1 is a file
  want.Young = 2;      // o59, leased
  want.Orphans = 3;    // gone, m3, o61
  want.OnDisk = want.Live + want.Young + want.Orphans;
  std::set<std::string> orphans = {gone, m3, o61};
  int64_t bytes = 0;
  for (const auto& h : orphans) {
    struct stat st;
    ASSERT_EQ(::stat(r_->BlobPath(h).c_str(), &st), 0);
    bytes += st.st_size;
    want.SampleNames.push_back(h.substr(0, 12));
  }
  std::sort(want.SampleNames.begin(), want.SampleNames.end());
  want.Bytes = bytes;
  EXPECT_EQ(Dry(), want);

  auto res = GCBlobs(*r_, true);
  ASSERT_TRUE(res.Err.ok()) << res.Err.message();
  want.Removed = 3;
  EXPECT_EQ(res.Report, want);
  for (const auto& h : orphans) EXPECT_FALSE(r_->HasBlobLocal(h)) << h;
  for (const auto& h : {v1, v2, bigTable, smallJSON, bigUntyped, m1, m2, o59, leased, resumed})
    EXPECT_TRUE(r_->HasBlobLocal(h)) << h;
  for (const auto& p : {part, tmp, importTmp, upper}) EXPECT_TRUE(Exists(p)) << p;

  // A lease that ended within the minimum age still protects; one that ended longer ago not.
  lease.reset();
  SetAge(r_->BlobPath(leased), hour * 2);
  clock_.Advance(59min);
  EXPECT_EQ(Dry().Young, 2);
  clock_.Advance(2min);
  EXPECT_EQ(Dry().Young, 1);
  EXPECT_EQ(Dry().Orphans, 1);
}

// A table version whose manifest this node cannot read stops every removal; once the hook brings
// it, its members are live and the rest goes.
TEST_F(GC, UnreadableManifestVersionRemovesNothing) {
  const std::string member = Blob("a member only the missing manifest names", 2h);
  const std::string orphan = Blob("a plain orphan", 2h);
  const std::string manifest = ManifestText({member});
  const std::string mhash = NameOf(manifest);
  base::Json body = base::Json::object();
  body["hash"] = mhash;
  body["name"] = "remote.table";
  body["length"] = static_cast<int64_t>(manifest.size());
  body["piece_length"] = merkle::ChoosePieceLength(static_cast<int64_t>(manifest.size()));
  body["mime"] = "application/octet-stream";
  ASSERT_TRUE(r_->AppendOp("file_add", body).ok());

  int asked = 0;
  SetFetchManifestFn([&](repo::Repo&, const std::string& h) {
    asked++;
    EXPECT_EQ(h, mhash);
    return false;
  });
  auto res = GCBlobs(*r_, true);
  EXPECT_EQ(res.Err.message(), "gc: manifest " + mhash.substr(0, 12) + "… of \"remote.table\" cannot be read "
                               "here; nothing removed");
  EXPECT_EQ(res.Report.Removed, 0);
  EXPECT_EQ(res.Report.Orphans, 2);
  EXPECT_GE(asked, 1);
  EXPECT_TRUE(r_->HasBlobLocal(member));
  EXPECT_TRUE(r_->HasBlobLocal(orphan));

  SetFetchManifestFn([&](repo::Repo& r, const std::string& h) {
    const std::string src = dir_ + "/fetched";
    return base::WriteFile(src, manifest).ok() && r.ImportBlob(h, src).ok();
  });
  res = GCBlobs(*r_, true);
  ASSERT_TRUE(res.Err.ok()) << res.Err.message();
  EXPECT_EQ(res.Report.Removed, 1);
  EXPECT_EQ(res.Report.Protected, 1);
  EXPECT_TRUE(r_->HasBlobLocal(member));
  EXPECT_FALSE(r_->HasBlobLocal(orphan));
}

// Whatever makes an old orphan wanted between the collector's mark and its removal keeps it.
TEST_F(GC, OrphanWantedAfterMarkIsKept) {
  struct Case {
    const char* name;
    std::function<void(GC&, const std::string& hash, const std::string& data)> act;
  };
  const std::vector<Case> cases = {
      {"re-imported", [](GC& t, const std::string& h, const std::string& data) {
         const std::string src = t.dir_ + "/again";
         ASSERT_TRUE(base::WriteFile(src, data).ok());
         ASSERT_TRUE(t.r_->ImportBlob(h, src).ok());
       }},
      {"added again as a file", [](GC& t, const std::string&, const std::string& data) {
         const std::string src = t.dir_ + "/again";
         ASSERT_TRUE(base::WriteFile(src, data).ok());
         ASSERT_TRUE(t.r_->AddFile(src, {}, {}).ok());
       }},
      {"adopted from a fetch", [](GC& t, const std::string& h, const std::string& data) {
         const std::string part = t.r_->PartPath(h);
         ASSERT_TRUE(base::WriteFile(part, data).ok());
         ASSERT_TRUE(t.r_->AdoptBlob(h, part).ok());
       }},
      {"named by a new manifest", [](GC& t, const std::string& h, const std::string&) {
         repo::TableEntry e;
         e.Name = "fresh.table";
         e.Members = std::vector<std::string>{h};
         ASSERT_TRUE(t.r_->CommitTables({e}).ok());
       }},
      {"catalogued by a peer's operation", [](GC& t, const std::string& h, const std::string& data) {
         base::Json body = base::Json::object();
         body["hash"] = h;
         body["name"] = "from-peer.bin";
         body["length"] = static_cast<int64_t>(data.size());
         body["piece_length"] = merkle::ChoosePieceLength(static_cast<int64_t>(data.size()));
         body["mime"] = "application/octet-stream";
         ASSERT_TRUE(t.r_->AppendOp("file_add", body).ok());
       }},
      {"leased by a reader", [](GC& t, const std::string& h, const std::string&) {
         t.leases_.push_back(t.r_->LeaseBlobs({h}));
         SetAge(t.r_->BlobPath(h), 2h);  // the lease alone speaks
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = std::string("orphan wanted again: ") + c.name;
    const std::string h = Blob(data, 2h);
    const std::string other = Blob(std::string("orphan nobody wants: ") + c.name, 2h);
    bool acted = false;
    SetGCStepHookForTest([&](std::string_view s) {
      if (s == "marked" && !acted) {
        acted = true;
        c.act(*this, h, data);
      }
    });
    auto res = GCBlobs(*r_, true);
    SetGCStepHookForTest(nullptr);
    ASSERT_TRUE(res.Err.ok()) << res.Err.message();
    EXPECT_TRUE(r_->HasBlobLocal(h));
    EXPECT_FALSE(r_->HasBlobLocal(other));
    EXPECT_EQ(res.Report.Removed, 1);
  }
}

TEST(OffloadRule, HolderCounts) {
  const std::string self = "m-node";
  const int64_t now = 100'000'000;
  struct Case {
    const char* name;
    std::string node;
    int64_t ageMs;
    bool counts;
  } cases[] = {
      {"fresh, sorts after", "z-node", 1000, true},
      {"fresh, sorts before", "a-node", 1000, false},
      {"exactly six hours, sorts after", "z-node", holderFreshMs, true},
      {"just over six hours, sorts after", "z-node", holderFreshMs + 1, false},
      {"seven hours, sorts after", "z-node", 7 * 3600 * 1000, false},
      {"recorded in the future, sorts after", "z-node", -5000, true},
      {"prefix of self sorts before", "m-nod", 1000, false},
      {"self extended sorts after", "m-node2", 1000, true},
  };
  for (const auto& c : cases) {
    repo::Holder h;
    h.NodeID = c.node;
    h.Ts = now - c.ageMs;
    EXPECT_EQ(holderCounts(h, self, now), c.counts) << c.name;
  }
}

class Offloading : public GC {
 protected:
  // A table of the given members committed on r.
  static void Table(repo::Repo& r, const std::string& name, const std::vector<std::string>& members) {
    repo::TableEntry e;
    e.Name = name;
    e.Members = members;
    ASSERT_TRUE(r.CommitTables({e}).ok());
  }
  static void Holds(repo::Repo& r, const std::string& node, const std::string& hash, int64_t ts) {
    auto db = r.DB().Acquire();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Exec("INSERT OR REPLACE INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, ?)", node, hash, ts)
                    .ok());
  }
};

TEST_F(Offloading, EvictsOnlyWhatAnotherCopyKeeps) {
  const std::string self = r_->Config().NodeID;
  const std::string after = self + "z", before = self.substr(0, self.size() - 1);
  const int64_t now = r_->NowMillis();
  std::vector<std::string> m;
  for (int i = 0; i < 7; i++) m.push_back(Blob("member " + std::to_string(i), 2h));
  const std::string absent = NameOf("member not here");
  std::vector<std::string> members = m;
  members.insert(members.begin() + 5, absent);  // before the cut, not local: counted nowhere
  Table(*r_, "orders.table", members);
  Holds(*r_, after, m[0], now - 1000);              // evicted
  Holds(*r_, before, m[1], now - 1000);             // another copy, but this node sorts after it
  Holds(*r_, after, m[2], now - 7 * 3600 * 1000);   // too old
  Holds(*r_, after, m[3], now - 1000);              // leased below
  Holds(*r_, after, m[4], now - 1000);              // evicted
  Holds(*r_, after, absent, now - 1000);
  Holds(*r_, after, m[6], now - 1000);              // in the kept tail
  auto lease = r_->LeaseBlobs({m[3]});
  struct stat st0, st4;
  ASSERT_EQ(::stat(r_->BlobPath(m[0]).c_str(), &st0), 0);
  ASSERT_EQ(::stat(r_->BlobPath(m[4]).c_str(), &st4), 0);

  auto res = Offload(*r_, "orders", 2);
  ASSERT_TRUE(res.Err.ok()) << res.Err.message();
  OffloadReport want;
  want.Members = 8;
  want.Kept = 2;
  want.Evicted = 2;
  want.Unverified = 2;
  want.BytesFreed = st0.st_size + st4.st_size;
  EXPECT_EQ(res.Report, want);
  EXPECT_FALSE(r_->HasBlobLocal(m[0]));
  EXPECT_FALSE(r_->HasBlobLocal(m[4]));
  for (int i : {1, 2, 3, 5, 6}) EXPECT_TRUE(r_->HasBlobLocal(m[i])) << i;

  // keep at least the member count: nothing to do; a negative keep counts as 0.
  res = Offload(*r_, "orders.table", 100);
  EXPECT_EQ(res.Report.Kept, 8);
  EXPECT_EQ(res.Report.Evicted, 0);
  lease.reset();
  res = Offload(*r_, "orders", -3);
  EXPECT_EQ(res.Report.Kept, 0);
  EXPECT_EQ(res.Report.Evicted, 2);     // m[3], no longer leased, and m[6]
  EXPECT_EQ(res.Report.Unverified, 3);  // m[1], m[2] and m[5], which no other node holds

  res = Offload(*r_, "nothing", 0);
  EXPECT_EQ(res.Err.message(), "no table named \"nothing\" here");
}

// Three nodes hold the same members and each has seen the others hold them a moment ago; all
// offload at once. Every member keeps a copy: the node whose id sorts last never evicts.
TEST_F(Offloading, NodesOffloadingAtOnceKeepACopy) {
  std::vector<repo::Repo*> nodes = {r_.get()};
  others_.push_back(Open("there"));
  others_.push_back(Open("yonder"));
  for (auto& o : others_) nodes.push_back(o.get());
  std::vector<std::string> m;
  for (int i = 0; i < 12; i++) m.push_back(NameOf("shared member " + std::to_string(i)));
  for (auto* n : nodes) {
    for (int i = 0; i < 12; i++) Blob("shared member " + std::to_string(i), 2h, n);
    Table(*n, "shared.table", m);
  }
  for (auto* n : nodes) {
    for (auto* o : nodes) {
      if (o == n) continue;
      for (const auto& h : m) Holds(*n, o->Config().NodeID, h, n->NowMillis() - 1000);
    }
  }
  std::vector<std::thread> ts;
  std::vector<OffloadResult> results(nodes.size());
  for (size_t i = 0; i < nodes.size(); i++) {
    ts.emplace_back([&, i] { results[i] = Offload(*nodes[i], "shared", 0); });
  }
  for (auto& t : ts) t.join();
  int64_t evicted = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r.Err.ok()) << r.Err.message();
    evicted += r.Report.Evicted;
  }
  EXPECT_EQ(evicted, 2 * 12);  // all but the greatest node evicted every member
  for (const auto& h : m) {
    int copies = 0;
    for (auto* n : nodes) copies += n->HasBlobLocal(h) ? 1 : 0;
    EXPECT_EQ(copies, 1) << h;
  }
}

}  // namespace
}  // namespace vexil::lake
