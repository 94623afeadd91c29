// Blob reading and the object-store tier, against s3rver behind a signature-checking front.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/clock.h"
#include "merkle/merkle.h"
#include "repo/s3tier/s3tier.h"
#include "repo/testutil_test.h"
#include "s3lite/storefixture_test.h"

namespace vexil::repo {
namespace {

using base::Json;
using s3lite::testing::Store;
using testing::MustInit;
using testing::TempDir;

// Every test here runs with the S3-compatible store installed, as the host program does; the test
// of a program without one removes it for its own length.
const bool gInstalled = (InstallS3TierStore(), true);

// Removes the process's tier store opener until it goes.
struct WithoutOpener {
  std::optional<TierStoreOpener> saved = GetTierStoreOpener();
  WithoutOpener() { SetTierStoreOpener({}); }
  ~WithoutOpener() { SetTierStoreOpener(saved.value_or(TierStoreOpener{})); }
};

TEST(BlobRead, WithoutATier) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  const std::string missing = "0123456789" + std::string(54, 'a');
  auto got = r->ReadBlob(missing);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.status().Is(ErrNoBlob));
  EXPECT_EQ(got.status().message(), "blob is not held locally and no blob tier has it: 0123456789");
  // Names that are not blob names touch neither disk nor tier.
  for (const std::string& bad : std::vector<std::string>{"", "ab", "../../etc/passwd", std::string(64, 'A'), std::string(63, 'a')}) {
    auto b = r->ReadBlob(bad);
    EXPECT_TRUE(b.status().Is(ErrNoBlob)) << bad;
    EXPECT_EQ(r->BlobPathEnsured(bad), "") << bad;
  }
  EXPECT_EQ(r->BlobTierStatus().status().message(), "no blob tier attached");
  EXPECT_EQ(r->PruneBlobTier([](const std::string&) { return true; }, true).Err.message(),
            "no blob tier attached");
  EXPECT_EQ(r->TierProbe(), "no tier attached");
  auto w = r->StartBlobTier(100);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, nullptr);
  EXPECT_FALSE(r->tierUploadedSet());
  // A held blob reads without a tier.
  auto h = r->AddFile(testing::WriteTemp(d, "x.txt", "content"), {}, {});
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*r->ReadBlob(*h), "content");
  // Bad URIs.
  EXPECT_EQ(r->AttachBlobTier("http://x").message(), "not an s3:// URI: \"http://x\"");
  EXPECT_EQ(r->AttachBlobTier("s3:///p").message(), "no bucket in \"s3:///p\"");
}

TEST(BlobRead, HumanBytesAndVerification) {
  const std::pair<int64_t, const char*> cases[] = {{0, "unbounded"}, {-3, "unbounded"},
                                                   {1048575, "1048575 bytes"}, {1048576, "1.0 MB"},
                                                   {1073741824, "1.0 GB"}, {1610612736, "1.5 GB"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(humanBytes(n), want);
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  const std::string empty = testing::WriteTemp(d, "empty", "");
  EXPECT_TRUE(r->verifyBlobFile(empty, std::string(64, '0')).ok());
  EXPECT_EQ(r->verifyBlobFile(empty, std::string(64, '1')).message(), "pieces root mismatch");
  const std::string one = testing::WriteTemp(d, "one", "x");
  const std::string name = base::HexEncode(merkle::HashBytes(merkle::PlainRoot("x")));
  EXPECT_TRUE(r->verifyBlobFile(one, name).ok());
  EXPECT_EQ(r->verifyBlobFile(one, "zz").message(), "blob name \"zz\" is not hex");
}

std::atomic<int> gBucket{0};

// A library with a tier attached to a fresh bucket of the store, and a clock the test moves.
struct TierLib {
  TempDir dir;
  base::FakeClock clock;
  std::map<std::string, std::string> env;
  std::unique_ptr<Repo> r;
  std::string bucket;
  std::vector<std::string> log;
  std::mutex logMu;

  explicit TierLib(const std::string& prefix = "lake/tier") {
    Store& s = Store::Get();
    s.Clear();
    bucket = "tier" + std::to_string(::getpid()) + "-" + std::to_string(gBucket++);
    auto made = s3lite::Client::New(bucket, s.ClientOptions());
    EXPECT_TRUE(made.ok() && (*made)->CreateBucket(base::Context::Background()).ok());
    env = {{"VEXIL_S3_ENDPOINT", s.Endpoint()},
           {"AWS_ACCESS_KEY_ID", s3lite::testing::kAccess},
           {"AWS_SECRET_ACCESS_KEY", s3lite::testing::kSecret},
           {"AWS_SESSION_TOKEN", s3lite::testing::kToken},
           {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1"}};
    Options o;
    o.clock = &clock;
    o.env = [this](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.tier_client = [](s3lite::Options& c) {
      c.Wait = [](const base::Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); };
    };
    r = MustInit(dir.Sub("lib"), o);
    EXPECT_TRUE(r->AttachBlobTier("s3://" + bucket + "/" + prefix + "/").ok());
  }
  // The library goes first: its tier worker may still be logging into `log`.
  ~TierLib() { r.reset(); }
  TierLogger Logger() {
    return [this](const std::string& line) {
      std::lock_guard l(logMu);
      log.push_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(logMu);
    return log;
  }
  // Adds a file of n bytes (distinct content per seed) and returns its blob name.
  std::string Add(size_t n, char seed) {
    std::string content(n, seed);
    if (n > 0) content[0] = static_cast<char>(n % 251);
    const std::string path = dir.Sub(std::string("f-") + seed + std::to_string(n));
    EXPECT_TRUE(base::WriteFile(path, content).ok());
    if (n == 0) {
      const std::string zero(64, '0');
      EXPECT_TRUE(r->ImportBlob(zero, path).ok());
      EXPECT_TRUE(r->AppendOp("file_add", Json{{"hash", zero}, {"name", "empty"}, {"length", 0},
                                                {"piece_length", 1048576}}).ok());
      return zero;
    }
    auto h = r->AddFile(path, {}, {});
    EXPECT_TRUE(h.ok()) << h.status().message();
    return h.ok() ? *h : "";
  }
  std::unique_ptr<s3lite::Client> Direct() {
    auto c = s3lite::Client::New(bucket, Store::Get().ClientOptions());
    return c.ok() ? std::move(*c) : nullptr;
  }
};

int Count(const Json& log, const std::string& method) {
  int n = 0;
  for (const auto& e : log) n += e["method"] == method;
  return n;
}

TEST(BlobTierStore, BackfillEvictFetchBackPruneAndDetach) {
  REQUIRE_STORE();
  TierLib t;
  Repo& r = *t.r;
  const size_t sizes[] = {0, 1, 16384, 1048577, 40u << 20};
  std::vector<std::string> names;
  for (size_t n : sizes) names.push_back(t.Add(n, 'a'));
  auto st0 = r.BlobTierStatus();
  ASSERT_TRUE(st0.ok());
  EXPECT_EQ(st0->Pending, 5);
  EXPECT_EQ(st0->Objects, 0);

  auto w = r.StartBlobTier(int64_t{1} << 20, t.Logger());
  ASSERT_TRUE(w.ok()) << w.status().message();
  ASSERT_NE(*w, nullptr);
  // The worker backfills at start.
  for (int i = 0; i < 600 && r.BlobTierStatus()->Pending > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto st = r.BlobTierStatus();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Objects, 5);
  EXPECT_EQ(st->Pending, 0);
  EXPECT_EQ(st->Uploaded, 5);
  EXPECT_EQ(st->Budget, int64_t{1} << 20);
  EXPECT_EQ(st->LocalBlobs, 5);
  for (const auto& h : names) EXPECT_TRUE(r.HasBlob(h));
  EXPECT_EQ(t.Lines().front(), "blob tier: s3://" + t.bucket + "/lake/tier (budget 1.0 MB)");
  EXPECT_EQ(base::CanonicalJson(ToJson(*st)).find("lastFailure"), std::string::npos);

  // Nothing younger than ten minutes goes, however far over budget.
  auto none = (*w)->Evict(int64_t{1} << 20, false);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->first, 0);
  t.clock.Advance(std::chrono::minutes(11));
  auto dry = (*w)->Evict(int64_t{1} << 20, true);
  ASSERT_TRUE(dry.ok());
  auto evicted = (*w)->Evict(int64_t{1} << 20, false);
  ASSERT_TRUE(evicted.ok());
  EXPECT_EQ(*evicted, *dry);
  EXPECT_GE(evicted->first, 1);
  int gone = 0;
  for (const auto& h : names) gone += r.HasBlobLocal(h) ? 0 : 1;
  EXPECT_EQ(gone, evicted->first);
  EXPECT_FALSE(r.HasBlobLocal(names[0]));  // oldest first
  EXPECT_EQ(r.BlobTierStatus()->Evicted, gone);
  for (const auto& h : names) EXPECT_TRUE(r.HasBlob(h));

  // Reads fetch evicted blobs back and verify them; two readers of one blob make one GET.
  Store::Get().Clear();
  std::string a, b;
  std::thread t1([&] { a = r.BlobPathEnsured(names[1]); });
  std::thread t2([&] { b = r.BlobPathEnsured(names[1]); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, r.BlobPath(names[1]));
  EXPECT_EQ(b, a);
  EXPECT_EQ(Count(Store::Get().Log(), "GET"), 1);
  for (size_t i = 0; i < names.size(); ++i) {
    auto got = r.ReadBlob(names[i]);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->size(), sizes[i]);
  }
  EXPECT_GE(r.BlobTierStatus()->FetchedRun, 1);

  // A corrupted object is refused, leaves nothing behind, and the next read asks again.
  auto direct = t.Direct();
  ASSERT_TRUE(direct);
  const std::string victim = names[2];
  ASSERT_TRUE(direct->Put(base::Context::Background(), "lake/tier/blobs/" + victim, std::string(16384, 'Q'), "").ok());
  ASSERT_EQ(::unlink(r.BlobPath(victim).c_str()), 0);
  for (int i = 0; i < 2; ++i) {
    auto bad = r.EnsureBlob(base::Context::Background(), victim);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.status().message(), "the blob tier's copy of " + victim.substr(0, 10) +
                                          " is wrong (pieces root mismatch); refusing it");
    EXPECT_FALSE(r.HasBlobLocal(victim));
  }
  auto st2 = r.BlobTierStatus();
  int64_t bytes = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (r.HasBlobLocal(names[i])) bytes += static_cast<int64_t>(sizes[i]);
  }
  EXPECT_EQ(st2->LocalBytes, bytes);  // no temporary file was left

  // A missing object is ErrNoBlob; a refused request is not.
  const std::string never(64, 'e');
  auto nf = r.ReadBlob(never);
  EXPECT_TRUE(nf.status().Is(ErrNoBlob));
  EXPECT_EQ(nf.status().message(), ErrNoBlob.message() + ": eeeeeeeeee is not in the tier");
  Store::Get().Fault(Json{{"kind", "status"}, {"code", 403}, {"count", 1}, {"method", "GET"}, {"error", "AccessDenied"}});
  auto denied = r.ReadBlob(never);
  EXPECT_FALSE(denied.status().Is(ErrNoBlob));
  EXPECT_EQ(denied.status().message(),
            "fetching eeeeeeeeee from the blob tier: s3 GET lake/tier/blobs/" + never + ": HTTP 403 AccessDenied");

  // The probe answers whether the store does.
  EXPECT_EQ(r.TierProbe(), "");

  // Prune: objects under the base that are not blob names are passed over.
  ASSERT_TRUE(direct->Put(base::Context::Background(), "lake/tier/blobs/" + never, "orphan", "").ok());
  ASSERT_TRUE(direct->Put(base::Context::Background(), "lake/tier/blobs/short", "x", "").ok());
  ASSERT_TRUE(direct->Put(base::Context::Background(), "lake/tier/blobs/" + never + "/deeper", "x", "").ok());
  std::set<std::string> live(names.begin(), names.end());
  auto pruned = r.PruneBlobTier([&](const std::string& h) { return live.count(h) != 0; }, false);
  ASSERT_TRUE(pruned.Err.ok()) << pruned.Err.message();
  EXPECT_EQ(pruned.Report.Objects, 6);
  EXPECT_EQ(pruned.Report.Orphans, 1);
  EXPECT_EQ(pruned.Report.Bytes, 6);
  EXPECT_EQ(pruned.Report.Removed, 0);
  EXPECT_EQ(pruned.Report.SampleNames, std::vector<std::string>{never.substr(0, 12)});
  pruned = r.PruneBlobTier([&](const std::string& h) { return live.count(h) != 0; }, true);
  ASSERT_TRUE(pruned.Err.ok());
  EXPECT_EQ(pruned.Report.Removed, 1);
  EXPECT_FALSE(direct->Head(base::Context::Background(), "lake/tier/blobs/" + never)->second);

  // Detaching first fetches back every evicted blob of a live file (the victim's object is bad,
  // so it fails, names how many, and changes nothing).
  t.clock.Advance(std::chrono::minutes(11));
  (void)(*w)->Evict(1, false);
  auto refused = r.DetachBlobTier();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("1 evicted blob(s) could not be fetched back"), std::string::npos)
      << refused.message();
  EXPECT_TRUE(r.BlobTierRoot());
  // With the good object back, detaching brings every blob home.
  ASSERT_TRUE(direct->PutFile(base::Context::Background(), "lake/tier/blobs/" + victim,
                              t.dir.Sub("f-a16384"), "", "").ok());
  ASSERT_TRUE(r.DetachBlobTier().ok());
  EXPECT_FALSE(r.BlobTierRoot());
  for (const auto& h : names) EXPECT_TRUE(r.HasBlobLocal(h)) << h;
  (*w)->Close();
  (*w)->Close();

  // Re-attaching finds the objects present and verifies them instead of sending them again.
  ASSERT_TRUE(r.AttachBlobTier("s3://" + t.bucket + "/lake/tier").ok());
  auto w2 = r.StartBlobTier(0, t.Logger());
  ASSERT_TRUE(w2.ok());
  Store::Get().Clear();
  (*w2)->Backfill();
  EXPECT_EQ(r.BlobTierStatus()->Objects, 5);
  EXPECT_EQ(Count(Store::Get().Log(), "PUT"), 0);

  // Attaching a root, the same or another, while blobs are evicted first brings them home: the
  // upload records go, and nothing else remembers that the tier holds their only copy.
  for (const std::string& again : {"s3://" + t.bucket + "/lake/tier", "s3://" + t.bucket + "/other"}) {
    SCOPED_TRACE(again);
    t.clock.Advance(std::chrono::minutes(11));
    (*w2)->Backfill();
    auto ev = (*w2)->Evict(1, false);
    ASSERT_TRUE(ev.ok());
    ASSERT_GE(ev->first, 1);
    ASSERT_TRUE(r.AttachBlobTier(again).ok());
    for (const auto& h : names) EXPECT_TRUE(r.HasBlobLocal(h)) << h;
    EXPECT_EQ(r.BlobTierStatus()->Objects, 0);
  }
  ASSERT_TRUE(r.Close().ok());  // closes the worker first
}

TEST(BlobTierStore, EvictionTakesTheOldestVersionsFirstAndStopsWithinBudget) {
  REQUIRE_STORE();
  TierLib t;
  Repo& r = *t.r;
  // Four blobs of 100 KiB written a minute apart; the tombstoned one is the oldest, and the first
  // added is renamed last, so the catalog's row order is not the age order.
  const size_t n = 100 << 10;
  const std::string gone = t.Add(n, 'g');
  t.clock.Advance(std::chrono::minutes(1));
  const std::string first = t.Add(n, 'p');
  t.clock.Advance(std::chrono::minutes(1));
  const std::string second = t.Add(n, 'q');
  t.clock.Advance(std::chrono::minutes(1));
  const std::string third = t.Add(n, 'r');
  t.clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(r.RenameFile(first, "renamed.bin").ok());
  auto w = r.StartBlobTier(0, t.Logger());
  ASSERT_TRUE(w.ok());
  (*w)->Backfill();
  ASSERT_TRUE(r.TombstoneFiles({gone}).ok());
  ASSERT_EQ(r.BlobTierStatus()->Objects, 4);
  const int64_t total = 4 * static_cast<int64_t>(n);

  // Within budget nothing goes.
  t.clock.Advance(std::chrono::hours(1));
  auto ev = (*w)->Evict(total, false);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(*ev, std::make_pair(0, int64_t{0}));
  // One blob over: the oldest live version goes, and no more.
  ev = (*w)->Evict(total - 1, false);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(*ev, std::make_pair(1, static_cast<int64_t>(n)));
  EXPECT_FALSE(r.HasBlobLocal(second));
  EXPECT_TRUE(r.HasBlobLocal(third));
  EXPECT_TRUE(r.HasBlobLocal(first));
  // Far over: every live version goes, never the tombstoned file's blob.
  ev = (*w)->Evict(1, false);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->first, 2);
  EXPECT_TRUE(r.HasBlobLocal(gone));
  EXPECT_EQ(r.BlobTierStatus()->EvictedRun, 3);

  // A version written less than ten minutes ago stays, however far over budget.
  for (const auto& h : {first, third}) ASSERT_TRUE(r.ReadBlob(h).ok());
  ASSERT_TRUE(r.RenameFile(third, "fresh.bin").ok());
  t.clock.Advance(std::chrono::minutes(9));
  ev = (*w)->Evict(1, false);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->first, 1);
  EXPECT_FALSE(r.HasBlobLocal(first));
  EXPECT_TRUE(r.HasBlobLocal(third));
}

TEST(BlobTierStore, PruneStopsAtAFailedDeleteWithTheCountsSoFar) {
  REQUIRE_STORE();
  TierLib t;
  Repo& r = *t.r;
  auto direct = t.Direct();
  ASSERT_TRUE(direct);
  // Listed in key order: one live object, then four orphans of 1 to 4 bytes.
  const std::string live(64, 'a');
  std::vector<std::string> orphans;
  for (char c : std::string("bcde")) orphans.emplace_back(64, c);
  ASSERT_TRUE(direct->Put(base::Context::Background(), "lake/tier/blobs/" + live, "live", "").ok());
  for (size_t i = 0; i < orphans.size(); ++i) {
    ASSERT_TRUE(direct->Put(base::Context::Background(), "lake/tier/blobs/" + orphans[i],
                            std::string(i + 1, 'x'), "").ok());
  }
  Store& s = Store::Get();
  s.Clear();
  // The first delete finds the object gone already (counted as deleted), the second deletes, the
  // third is refused.
  s.Fault(Json{{"kind", "status"}, {"code", 404}, {"count", 1}, {"method", "DELETE"}, {"error", "NoSuchKey"}});
  s.Fault(Json{{"kind", "status"}, {"code", 403}, {"count", 1}, {"skip", 1}, {"method", "DELETE"},
               {"error", "AccessDenied"}});
  auto isLive = [&](const std::string& h) { return h == live; };
  PruneResult got = r.PruneBlobTier(isLive, true);
  ASSERT_FALSE(got.Err.ok());
  const std::string d = orphans[2];
  EXPECT_EQ(got.Err.message(), "deleting " + d.substr(0, 10) + "\u2026: s3 DELETE lake/tier/blobs/" + d +
                                   ": HTTP 403 AccessDenied");
  PruneReport want;
  want.Objects = 4;
  want.Live = 1;
  want.Orphans = 3;
  want.Bytes = 1 + 2 + 3;
  want.Removed = 2;
  want.SampleNames = {orphans[0].substr(0, 12), orphans[1].substr(0, 12), orphans[2].substr(0, 12)};
  EXPECT_EQ(got.Report, want);
  EXPECT_EQ(Count(s.Log(), "DELETE"), 3);
  auto present = [&](const std::string& name) {
    auto h = direct->Head(base::Context::Background(), "lake/tier/blobs/" + name);
    return h.ok() && h->second;
  };
  EXPECT_TRUE(present(orphans[0]));  // its delete was answered "not found"
  EXPECT_FALSE(present(orphans[1]));
  EXPECT_TRUE(present(orphans[2]));
  EXPECT_TRUE(present(orphans[3]));

  // A later prune picks up where this one stopped.
  got = r.PruneBlobTier(isLive, true);
  ASSERT_TRUE(got.Err.ok()) << got.Err.message();
  EXPECT_EQ(got.Report.Objects, 4);
  EXPECT_EQ(got.Report.Removed, 3);
  for (const auto& o : orphans) EXPECT_FALSE(present(o)) << o;
  EXPECT_TRUE(present(live));

  // A listing failure gives an empty report.
  s.Fault(Json{{"kind", "status"}, {"code", 403}, {"count", 1}, {"method", "GET"}, {"error", "AccessDenied"}});
  got = r.PruneBlobTier(isLive, true);
  EXPECT_EQ(got.Report, PruneReport{});
  EXPECT_EQ(got.Err.message().rfind("listing the tier: ", 0), 0u) << got.Err.message();
}

// The whole content of an object, or "<missing>".
std::string Object(s3lite::Client& c, const std::string& key) {
  std::string out;
  auto got = c.Get(base::Context::Background(), key, [&](std::string_view chunk) {
    out.append(chunk);
    return base::Status();
  });
  return got.ok() ? out : "<missing>";
}

int LinesWith(const std::vector<std::string>& lines, const std::string& a, const std::string& b) {
  int n = 0;
  for (const auto& l : lines) n += l.find(a) != std::string::npos && l.find(b) != std::string::npos;
  return n;
}

TEST(BlobTierStore, StoreDyingMidUploadRecordsOnlyWhatVerifies) {
  REQUIRE_STORE();
  TierLib t;
  Repo& r = *t.r;
  Store& s = Store::Get();
  auto direct = t.Direct();
  ASSERT_TRUE(direct);
  const std::string h = t.Add(1 << 20, 'k');
  const std::string key = "lake/tier/blobs/" + h;
  // s3rver receives the head and 64 KiB of the body, and is killed by its pid there.
  s.Fault(Json{{"kind", "hold"}, {"after", 65536}, {"count", 1}, {"method", "PUT"}});
  auto w = r.StartBlobTier(1, t.Logger());
  ASSERT_TRUE(w.ok());
  auto holding = [&] {
    for (const auto& e : s.Log()) {
      if (e["method"] == "PUT" && e["status"] == -1) return true;
    }
    return false;
  };
  for (int i = 0; i < 400 && !holding(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(holding());
  s.KillS3rver();
  s.Release();
  const std::string shortName = h.substr(0, 10) + "\u2026";
  for (int i = 0; i < 400 && LinesWith(t.Lines(), shortName, "(will retry)") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The blob stays local, readable and unrecorded, and eviction leaves it.
  EXPECT_EQ(r.tierUploadedSet()->count(h), 0u);
  auto st = r.BlobTierStatus();
  EXPECT_EQ(st->Objects, 0);
  EXPECT_EQ(st->Pending, 1);
  EXPECT_FALSE(st->LastFailure.empty());
  t.clock.Advance(std::chrono::hours(1));
  auto ev = (*w)->Evict(1, false);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->first, 0);
  EXPECT_TRUE(r.HasBlobLocal(h));
  EXPECT_EQ(r.ReadBlob(h)->size(), size_t{1} << 20);
  // Failing again the same way logs nothing more.
  EXPECT_FALSE((*w)->upload(h));
  EXPECT_EQ(LinesWith(t.Lines(), shortName, "(will retry)"), 1);

  // s3rver comes back on its data; the next backfill uploads the blob whole.
  ASSERT_TRUE(s.RestartS3rver());
  (*w)->Backfill();
  EXPECT_EQ(r.tierUploadedSet()->count(h), 1u);
  EXPECT_TRUE(r.BlobTierStatus()->LastFailure.empty());
  EXPECT_EQ(Object(*direct, key), *base::ReadFile(r.BlobPath(h)));
  (*w)->Close();

  // The store keeps an upload whose answer is lost: nothing is recorded until the object is
  // seen to hold the blob, and then it is not sent again.
  const std::string h2 = t.Add(300000, 'm');
  s.Clear();
  s.Fault(Json{{"kind", "drop_answer"}, {"count", 4}, {"method", "PUT"}});
  EXPECT_FALSE((*w)->upload(h2));
  EXPECT_EQ(Count(s.Log(), "PUT"), 4);
  EXPECT_EQ(r.tierUploadedSet()->count(h2), 0u);
  EXPECT_EQ(LinesWith(t.Lines(), h2.substr(0, 10), "(will retry)"), 1);
  s.Clear();
  EXPECT_TRUE((*w)->upload(h2));
  EXPECT_EQ(Count(s.Log(), "PUT"), 0);
  EXPECT_EQ(Count(s.Log(), "GET"), 1);
  EXPECT_EQ(r.tierUploadedSet()->count(h2), 1u);

  // An object of the right size but the wrong content is replaced, not recorded unseen.
  const std::string h3 = t.Add(16384, 'n');
  ASSERT_TRUE(direct->Put(base::Context::Background(), "lake/tier/blobs/" + h3, std::string(16384, 'Z'), "").ok());
  s.Clear();
  EXPECT_TRUE((*w)->upload(h3));
  EXPECT_EQ(Count(s.Log(), "PUT"), 1);
  EXPECT_EQ(Object(*direct, "lake/tier/blobs/" + h3), *base::ReadFile(r.BlobPath(h3)));
}

TEST(BlobTierStore, FailingStoreKeepsTheBlobLocalUntilALaterBackfill) {
  REQUIRE_STORE();
  TierLib t("");
  Repo& r = *t.r;
  auto w = r.StartBlobTier(1, t.Logger());
  ASSERT_TRUE(w.ok());
  (*w)->Backfill();
  Store& s = Store::Get();
  // The store cuts every attempt's body.
  s.Fault(Json{{"kind", "cut_request"}, {"after", 100}, {"count", 8}, {"method", "PUT"}});
  const std::string h = t.Add(300000, 'c');
  for (int i = 0; i < 400 && Count(s.Log(), "PUT") < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE((*w)->upload(h));  // the remaining four cut attempts
  t.clock.Advance(std::chrono::hours(1));
  (void)(*w)->Evict(1, false);
  EXPECT_TRUE(r.HasBlobLocal(h));
  EXPECT_EQ(r.tierUploadedSet()->count(h), 0u);
  EXPECT_EQ(r.ReadBlob(h)->size(), 300000u);
  int willRetry = 0;
  for (const auto& l : t.Lines()) willRetry += l.find("(will retry)") != std::string::npos;
  // The worker's failed attempt says it will retry; on a slow machine the worker may have failed
  // again before the direct upload above, which is no fault.
  EXPECT_GE(willRetry, 1);
  EXPECT_FALSE(r.BlobTierStatus()->LastFailure.empty());

  // s3rver dies, then comes back on its data; the next backfill uploads the blob.
  s.KillS3rver();
  EXPECT_FALSE((*w)->upload(h));
  ASSERT_TRUE(s.RestartS3rver());
  (*w)->Backfill();
  EXPECT_EQ(r.tierUploadedSet()->count(h), 1u);
  EXPECT_TRUE(r.BlobTierStatus()->LastFailure.empty());

  // A download cut halfway adopts nothing.
  t.clock.Advance(std::chrono::hours(1));
  auto ev = (*w)->Evict(1, false);
  ASSERT_TRUE(ev.ok());
  ASSERT_FALSE(r.HasBlobLocal(h));
  s.Fault(Json{{"kind", "cut_response"}, {"after", 150000}, {"count", 1}, {"method", "GET"}});
  auto cut = r.ReadBlob(h);
  ASSERT_FALSE(cut.ok());
  EXPECT_FALSE(r.HasBlobLocal(h));
  EXPECT_EQ(r.BlobTierStatus()->LocalBlobs, 0);
  EXPECT_EQ(r.ReadBlob(h)->size(), 300000u);
  // No log line or error text shows the secret key or the session token.
  std::vector<std::string> texts = t.Lines();
  texts.push_back(cut.status().message());
  texts.push_back(base::CanonicalJson(ToJson(*r.BlobTierStatus())));
  for (const auto& text : texts) {
    EXPECT_EQ(text.find(s3lite::testing::kSecret), std::string::npos) << text;
    EXPECT_EQ(text.find(s3lite::testing::kToken), std::string::npos) << text;
  }
  (*w)->Close();
}

// A program without the object-store opener (the desktop program) opening a library whose tier
// holds the only copy of a blob: local blobs read as always, and each tier use fails saying why.
TEST(BlobTierStore, WithoutTheStoreOpener) {
  REQUIRE_STORE();
  TierLib t;
  const std::string gone = t.Add(1048577, 'g');
  t.clock.Advance(std::chrono::minutes(1));
  const std::string kept = t.Add(16384, 'k');
  {
    auto w = t.r->StartBlobTier(0, t.Logger());
    ASSERT_TRUE(w.ok() && *w) << w.status().message();
    for (int i = 0; i < 600 && t.r->BlobTierStatus()->Pending > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    t.clock.Advance(std::chrono::minutes(11));
    // The oldest goes first, and then the rest fits.
    auto ev = (*w)->Evict(100000, false);
    ASSERT_TRUE(ev.ok()) << ev.status().message();
    (*w)->Close();
  }
  ASSERT_TRUE(t.r->HasBlobLocal(kept));
  ASSERT_FALSE(t.r->HasBlobLocal(gone));
  Options o;
  o.clock = &t.clock;
  o.env = [&t](const std::string& k) -> std::optional<std::string> {
    auto it = t.env.find(k);
    return it == t.env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  t.r.reset();

  WithoutOpener none;
  auto opened = Repo::Open(t.dir.Sub("lib"), o);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  Repo& r = **opened;
  EXPECT_EQ(r.BlobTierRoot(), "s3://" + t.bucket + "/lake/tier");
  auto local = r.ReadBlob(kept);
  ASSERT_TRUE(local.ok()) << local.status().message();
  EXPECT_EQ(local->size(), 16384u);
  auto fetched = r.ReadBlob(gone);
  ASSERT_FALSE(fetched.ok());
  EXPECT_TRUE(fetched.status().Is(ErrNoBlob));
  EXPECT_EQ(fetched.status().message(), "blob is not held locally and no blob tier has it: " + gone.substr(0, 10) +
                                            " (this program has no object-store tier support)");
  EXPECT_EQ(r.TierProbe(), "this program has no object-store tier support");
  auto w = r.StartBlobTier(0);
  EXPECT_TRUE(w.status().Is(ErrNoTierSupport)) << w.status().message();
  auto pruned = r.PruneBlobTier([](const std::string&) { return false; }, true);
  EXPECT_TRUE(pruned.Err.Is(ErrNoTierSupport)) << pruned.Err.message();
  EXPECT_TRUE(r.AttachBlobTier("s3://" + t.bucket + "/other").Is(ErrNoTierSupport));
  // Detaching would strand the evicted blob, so it is refused, saying why.
  base::Status detach = r.DetachBlobTier();
  EXPECT_FALSE(detach.ok());
  EXPECT_NE(detach.message().find("no object-store tier support"), std::string::npos) << detach.message();
  auto st = r.BlobTierStatus();
  ASSERT_TRUE(st.ok()) << st.status().message();
  EXPECT_EQ(st->Objects, 2);
  EXPECT_EQ(r.BlobTierRoot(), "s3://" + t.bucket + "/lake/tier");
}

}  // namespace
}  // namespace vexil::repo
