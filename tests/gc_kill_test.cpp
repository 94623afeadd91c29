// The blob collector killed with SIGKILL at random moments (and at each of its steps) while the
// library goes on around it: a document writer puts, an old orphan is added again as a file, and
// a second node fetches an old orphan from this one over the seeding wire. After every kill the
// live versions (superseded ones included), the collection's manifests and members, a leased
// blob and the part files of a resumable fetch are all still held, every acknowledged document
// is found, a fetch that succeeded left a verified copy on the second node, and the next
// collection finishes.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/tables/gc.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "merkle/merkle.h"
#include "repo/repo.h"
#include "sync/server.h"
#include "xfer/fetch.h"
#include "xfer/resolver.h"

extern char** environ;

namespace vexil {
namespace {

using namespace std::chrono_literals;

const std::string kBin = QF_DUCKDB_BIN;
const std::string kVictim = QF_GC_VICTIM;

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits at most wait for the child to end, then kills it; its wait status.
int KillAfter(pid_t pid, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  int st = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &st, WNOHANG) == pid) return st;
    std::this_thread::sleep_for(2ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &st, 0);
  return st;
}

void SetAge(const std::string& path, std::chrono::seconds age) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - age.count();
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  (void)::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Data(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The catalog body of a blob, piece layer included (what a fetch checks pieces against).
base::Json FileBody(const std::string& data, const std::string& name, std::string* hash) {
  const int64_t n = static_cast<int64_t>(data.size());
  const int64_t pl = merkle::ChoosePieceLength(n);
  auto tree = merkle::FileTree(merkle::BlockHashes(data), n, pl);
  *hash = base::HexEncode(tree->PiecesRoot);
  base::Json body = base::Json::object();
  body["hash"] = *hash;
  body["name"] = name;
  body["length"] = n;
  body["piece_length"] = pl;
  body["mime"] = "application/octet-stream";
  if (!tree->PieceLayer.empty()) body["layer_b64"] = base::Base64Encode(tree->PieceLayer);
  return body;
}

class GCKill : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("gc-kill");
    repo::Options o;
    o.commit_sync = "off";
    auto a = repo::Repo::Init(dir_ + "/a", "gc-lib", "here", o);
    ASSERT_TRUE(a.ok()) << a.status().message();
    a_ = std::move(a).value();
    auto b = repo::Repo::Init(dir_ + "/b", "gc-lib", "there", o);
    ASSERT_TRUE(b.ok()) << b.status().message();
    b_ = std::move(b).value();
    lake::SetFetchManifestFn([](repo::Repo&, const std::string&) { return false; });
  }
  void TearDown() override {
    lease_.reset();
    lake::SetFetchManifestFn(nullptr);
    if (b_) (void)b_->Close();
    if (a_) (void)a_->Close();
    (void)base::RemoveAll(dir_);
  }
  // Puts bytes into A's store with no catalog row, aged.
  void Put(const std::string& hash, const std::string& data, std::chrono::seconds age) {
    const std::string src = dir_ + "/src-" + base::RandomHex(8);
    ASSERT_TRUE(base::WriteFile(src, data).ok());
    ASSERT_TRUE(a_->ImportBlob(hash, src).ok());
    SetAge(a_->BlobPath(hash), age);
    (void)::unlink(src.c_str());
  }
  std::string dir_;
  std::unique_ptr<repo::Repo> a_, b_;
  std::shared_ptr<repo::BlobLease> lease_;
};

TEST_F(GCKill, KilledCollectorsTakeNothingLive) {
  const auto old = 2h;
  // Two versions of one file, the first superseded (versions stay live while their rows are).
  std::string v1, v2;
  {
    const std::string src = dir_ + "/pinned";
    ASSERT_TRUE(base::WriteFile(src, "first version").ok());
    repo::AddOpts o;
    o.Name = "pinned.txt";
    auto r1 = a_->AddFileFull(src, o);
    ASSERT_TRUE(r1.ok());
    ASSERT_TRUE(base::WriteFile(src, "second version").ok());
    o.Update = "pinned.txt";
    auto r2 = a_->AddFileFull(src, o);
    ASSERT_TRUE(r2.ok());
    v1 = r1->Hash;
    v2 = r2->Hash;
    SetAge(a_->BlobPath(v1), old);
    SetAge(a_->BlobPath(v2), old);
  }
  // An old orphan this process leases for the whole run.
  const std::string leasedData = "an orphan a reader holds";
  std::string leased;
  (void)FileBody(leasedData, "x", &leased);
  Put(leased, leasedData, old);
  lease_ = a_->LeaseBlobs({leased});
  // A resumable fetch in progress: its part file and recorded pieces.
  const std::string partData = Data(100, 7);
  std::string partHash;
  (void)FileBody(partData, "x", &partHash);
  const std::string part = a_->PartPath(partHash);
  ASSERT_TRUE(base::MakeDirs(part.substr(0, part.rfind('/')), 0755).ok());
  ASSERT_TRUE(base::WriteFile(part, partData).ok());
  SetAge(part, old * 3);
  {
    auto db = a_->DB().Acquire();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Exec("INSERT INTO partial_pieces (hash, idx) VALUES (?, 0)", partHash).ok());
  }
  const std::string importTmp = a_->Root() + "/blobs/import-" + base::RandomHex(12) + ".tmp";
  ASSERT_TRUE(base::WriteFile(importTmp, "half an import").ok());
  SetAge(importTmp, old * 3);

  // The orphan that is added again as a file, and the one the second node fetches (a removed
  // file of A's, catalogued on B, several pieces long).
  const std::string againData = "an old orphan added again";
  std::string again;
  (void)FileBody(againData, "again.txt", &again);
  const std::string seedData = Data(1 << 20, 11);
  std::string seeded;
  const base::Json seedBody = FileBody(seedData, "seeded.bin", &seeded);
  Put(seeded, seedData, old);
  ASSERT_TRUE(a_->AppendOp("file_add", seedBody).ok());
  ASSERT_TRUE(a_->TombstoneFiles({seeded}).ok());
  ASSERT_TRUE(b_->AppendOp("file_add", seedBody).ok());

  xfer::SeedResolver resolver(*a_);
  sync::Server srv;
  srv.Library = "gc-lib";
  srv.ResolveFile = [&resolver](std::string_view ih) { return resolver.Resolve(ih); };
  srv.SeedInfohashes = [&resolver] { return resolver.Infohashes(); };
  ASSERT_TRUE(srv.Listen().ok());
  std::thread serving([&] { (void)srv.Serve(); });
  struct StopServer {
    sync::Server& s;
    std::thread& t;
    ~StopServer() {
      s.Close();
      t.join();
    }
  } stopServer{srv, serving};

  std::set<std::string> acked;
  std::mutex ackedMu;
  std::mt19937 rng(std::random_device{}());
  const uint32_t seed = rng();
  rng.seed(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::vector<std::string> steps = {"marked", "rechecked", "unlinked"};
  constexpr int kRounds = 30;
  int fetchedOK = 0, fetchedLate = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Time passes: the orphans are old again, and fresh old junk gives the collector work.
    if (!a_->HasBlobLocal(seeded)) Put(seeded, seedData, old);
    SetAge(a_->BlobPath(seeded), old);
    if (a_->HasBlobLocal(again)) SetAge(a_->BlobPath(again), old);
    for (int j = 0; j < 4; j++) {
      const std::string junk = "junk " + std::to_string(round) + "/" + std::to_string(j);
      std::string h;
      (void)FileBody(junk, "x", &h);
      Put(h, junk, old);
    }
    (void)::unlink(b_->BlobPath(seeded).c_str());

    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int i = 0; !stop; i++) {
        base::Json doc = base::Json::object();
        doc["round"] = round;
        doc["i"] = i;
        auto ids = lake::DocPut(*a_, "docs", {doc});
        ASSERT_TRUE(ids.ok()) << ids.status().message();
        std::lock_guard l(ackedMu);
        acked.insert((*ids)[0]);
      }
    });
    // A collector takes from a few hundred milliseconds to a second to start and mark under the
    // sanitizers: the delays straddle its work.
    const int againDelay = std::uniform_int_distribution<int>(0, 900)(rng);
    const int fetchDelay = std::uniform_int_distribution<int>(0, 1000)(rng);
    base::Status addedAgain, fetched;
    std::thread adder([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(againDelay));
      const std::string src = dir_ + "/again-src";
      addedAgain = base::WriteFile(src, againData);
      if (addedAgain.ok()) addedAgain = a_->AddFile(src, {}, {}).status();
    });
    std::thread fetcher([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(fetchDelay));
      fetched = xfer::WireFetchSwarm(*b_, seeded, {xfer::Endpoint{"127.0.0.1", srv.Port, std::nullopt}}, 30s);
    });

    pid_t pid;
    if (round < 3 * static_cast<int>(steps.size())) {
      pid = Spawn({kVictim, a_->Root(), steps[round % steps.size()], std::to_string(1 + round / steps.size())});
      ASSERT_GT(pid, 0);
      const int st = KillAfter(pid, 3s);
      EXPECT_TRUE(WIFSIGNALED(st)) << "the collector ended with " << st;
    } else {
      pid = Spawn({kVictim, a_->Root()});
      ASSERT_GT(pid, 0);
      const int st = KillAfter(pid, std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 900)(rng)));
      EXPECT_TRUE(WIFSIGNALED(st)) << "the collector ended with " << st;
    }
    adder.join();
    fetcher.join();
    stop = true;
    writer.join();
    if (HasFatalFailure()) return;

    auto check = [&](const char* when, bool readDocs) {
      SCOPED_TRACE(when);
      for (const auto& h : {v1, v2, leased}) EXPECT_TRUE(a_->HasBlobLocal(h)) << h;
      EXPECT_TRUE(Exists(part));
      EXPECT_TRUE(Exists(importTmp));
      ASSERT_TRUE(addedAgain.ok()) << addedAgain.message();
      EXPECT_TRUE(a_->HasBlobLocal(again));
      if (fetched.ok()) {
        // The second node's copy is whole, and a blob a lease was taken on stays for its window.
        auto got = b_->ReadBlob(seeded);
        ASSERT_TRUE(got.ok()) << got.status().message();
        EXPECT_TRUE(*got == seedData);
        EXPECT_TRUE(a_->HasBlobLocal(seeded)) << "the seeded orphan went after its lease";
      } else {
        EXPECT_FALSE(a_->HasBlobLocal(seeded)) << "a fetch failed with the blob here: " << fetched.message();
      }
      auto versions = a_->ListFilesNamed("docs.collection");
      ASSERT_TRUE(versions.ok());
      for (const auto& v : *versions) EXPECT_TRUE(a_->HasBlobLocal(v.Hash)) << "manifest " << v.Hash;
      lake::ResetMemberCaches();
      auto cm = lake::collectionMembers(*a_, "docs", false, false);
      ASSERT_TRUE(cm.ok() && cm->has_value());
      std::string files;
      for (const auto& h : (*cm)->Members) {
        EXPECT_TRUE(a_->HasBlobLocal(h)) << "member " << h;
        files += (files.empty() ? "" : ", ") + lake::sqlQuote(a_->BlobPath(h));
      }
      if (!readDocs) return;
      auto rows = lake::duckJSON(kBin, {}, "SELECT DISTINCT _id FROM read_parquet([" + files + "])");
      ASSERT_TRUE(rows.ok()) << rows.status().message();
      std::set<std::string> stored;
      for (const auto& row : *rows) stored.insert(row["_id"].get<std::string>());
      for (const auto& id : acked) EXPECT_TRUE(stored.count(id)) << "acknowledged " << id << " is lost";
    };
    // The documents are read back (one DuckDB run) every few rounds and at the end; in between,
    // their manifests and members being held is what keeps them.
    check("after the kill", round % 5 == 4);
    // The next collection finishes and takes nothing live either.
    auto next = lake::GCBlobs(*a_, true);
    EXPECT_TRUE(next.Err.ok()) << next.Err.message();
    check("after the next collection", false);
    if (HasFailure()) return;
    (fetched.ok() ? fetchedOK : fetchedLate)++;
    // The file added again is removed once more, so the next round finds an old orphan.
    ASSERT_TRUE(a_->TombstoneFiles({again}).ok());
  }
  // Both outcomes of the race are seen often enough that the checks above meant something.
  EXPECT_GT(fetchedOK, 0);
  std::fprintf(stderr, "%d rounds in %.1f s: fetches served %d, refused after collection %d\n", kRounds,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), fetchedOK,
               fetchedLate);
}

}  // namespace
}  // namespace vexil
