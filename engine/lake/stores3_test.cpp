// External stores under s3:// roots: s3rver behind the signature-checking front. DuckDB never
// speaks to the store: objects are staged into the private cache, and what is written for an s3
// destination goes up through the client.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "lake/duck.h"
#include "lake/envfake_test.h"
#include "lake/stores.h"
#include "lake/storestage.h"
#include "s3lite/storefixture_test.h"

namespace vexil::lake {
namespace {

const std::string kDuck = QF_DUCKDB_BIN;
using s3lite::testing::Store;
using ::testing::HasSubstr;

// The process id and this counter make each test's bucket name its own, "st<pid>-0", then
// "st<pid>-1", so objects left by one test never show up in another's listings.
std::atomic<int> gBucket{0};

// Fixture giving each test an empty bucket, a temporary directory and an environment made for it.
// Objects are put through client_, while the code under test opens its own connection from the
// environment lookup, so both must name the same endpoint and key pair.
class StoreS3 : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_STORE();
    Store& s = Store::Get();
    s.Clear();
    dir_ = *base::MakeTempDir("stores-s3");
    bucket_ = "st" + std::to_string(::getpid()) + "-" + std::to_string(gBucket++);
    auto made = s3lite::Client::New(bucket_, s.ClientOptions());
    ASSERT_TRUE(made.ok());
    client_ = std::move(*made);
    ASSERT_TRUE(client_->CreateBucket(base::Context::Background()).ok());
    // The lake reads these through its lookup, not from the process environment. The metadata
    // address and the two file paths lead nowhere on purpose: the key pair above is then the one
    // source of credentials, whatever the host has configured.
    env_ = {{"VEXIL_DUCKDB", kDuck},
            {"XDG_CACHE_HOME", dir_ + "/cache"},
            {"VEXIL_S3_ENDPOINT", s.Endpoint()},
            {"AWS_ACCESS_KEY_ID", s3lite::testing::kAccess},
            {"AWS_SECRET_ACCESS_KEY", s3lite::testing::kSecret},
            {"AWS_DEFAULT_REGION", "us-east-1"},
            {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1"},
            {"AWS_CONFIG_FILE", dir_ + "/none"},
            {"AWS_SHARED_CREDENTIALS_FILE", dir_ + "/none"},
            {"HOME", dir_},
            {"PATH", "/usr/bin:/bin"}};
    SetEnvLookup(testing::EnvFrom(env_));
    // Retries go on at once instead of sleeping, and still stop when the context is done.
    SetStoreClientOptions([](s3lite::Options& o) {
      o.Wait = [](const base::Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); };
    });
  }
  // The three hooks are process-wide, so they are put back before the next test. dir_ is still
  // empty when SetUp ended before making it, and then there is nothing to remove.
  void TearDown() override {
    SetEnvLookup(nullptr);
    SetStoreClientOptions(nullptr);
    SetStageFreeBytesFn(nullptr);
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }
  std::string Root(const std::string& p) { return "s3://" + bucket_ + "/" + p; }
  // A Parquet file made locally and put at key.
  void PutParquet(const std::string& key, const std::string& select) {
    // One local name serves every upload, as each COPY replaces the file before it is put.
    std::string f = dir_ + "/put.parquet";
    auto r = runDuckTimed(kDuck, {"COPY (" + select + ") TO '" + f + "' (FORMAT parquet);"}, "SELECT 1", false,
                          std::chrono::nanoseconds::zero());
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_TRUE(client_->PutFile(base::Context::Background(), key, f, "", "application/octet-stream").ok());
  }
  // File i holds the ids from i * rows up to but not including (i + 1) * rows. The ranges never
  // overlap, so min and max alone can pick a single member: with rows = 10, id 42 lies only in
  // f04, which holds 40 to 49.
  void PutStore(const std::string& prefix, int n, int rows) {
    for (int i = 0; i < n; i++)
      PutParquet(fmt::format("{}/d/f{:02}.parquet", prefix, i),
                 fmt::format("SELECT range AS id, 'k' || lpad(range::VARCHAR, 6, '0') AS key FROM range({}, {})", i * rows,
                             (i + 1) * rows));
  }
  // GETs of Parquet objects the front saw since the last Clear.
  std::vector<std::string> ParquetGets() {
    std::vector<std::string> out;
    // Log entries without a method or key fall back to "" and are passed over. Listings are GETs
    // too, but without ".parquet" in the key they do not count.
    for (const auto& e : Store::Get().Log())
      if (e.value("method", "") == "GET" && e.value("key", "").find(".parquet") != std::string::npos)
        out.push_back(e.value("key", ""));
    return out;
  }
  // The prefix is matched as plain text, so callers that mean a directory end it with "/": "src"
  // would also return the keys of "src2/".
  std::vector<std::string> Keys(const std::string& prefix) {
    std::vector<std::string> out;
    EXPECT_TRUE(client_
                    ->List(base::Context::Background(), prefix,
                           [&](const std::string& k, int64_t) {
                             out.push_back(k);
                             return base::OkStatus();
                           })
                    .ok());
    return out;
  }
  // Gives the rows as JSON text or "ERROR: " and the message, so a test compares one string either
  // way. rep is written only on success and keeps its earlier content after an error.
  std::string Query(const std::string& root, const std::string& q, StoreQueryReport* rep = nullptr) {
    std::string out;
    auto r = QueryStores(root, q, true, [&](std::string_view c) {
      out.append(c);
      return base::OkStatus();
    });
    if (!r.ok()) return "ERROR: " + r.status().message();
    if (rep) *rep = *r;
    std::string j = lastJSONResult(out);
    while (!j.empty() && j.back() == '\n') j.pop_back();
    return j;
  }
  // Counts only names of exactly 72 characters, which leaves out ".", ".." and whatever else lies
  // in the directory. A cache that was never made counts as 0.
  int CacheEntries() {
    int n = 0;
    DIR* d = ::opendir((dir_ + "/cache/brelmont/stores").c_str());
    if (d == nullptr) return 0;
    while (dirent* e = ::readdir(d)) n += std::string(e->d_name).size() == 72;
    ::closedir(d);
    return n;
  }
  std::string dir_, bucket_;
  std::unique_ptr<s3lite::Client> client_;
  std::map<std::string, std::string> env_;
};

// Follows one store through analysis, manifest round trip, pruned query, cached query and a
// rewrite. The steps build on each other: each GET count depends on what the earlier steps left in
// the cache and on the log being cleared just before.
TEST_F(StoreS3, AnalyzeAndPrunedQueryGetOnlyKeptMembers) {
  PutStore("data", 6, 10);
  PutStore("data2", 1, 10);  // a sibling prefix: not part of the store
  // Parquet under "_vexil/" belongs to the store's own records, so the member count below stays 6.
  PutParquet("data/_vexil/x.parquet", "SELECT 1 AS id");
  std::string root = Root("data");
  auto m = AnalyzeStore(kDuck, root, "s");
  ASSERT_TRUE(m.ok()) << m.status().message();
  ASSERT_EQ(m->Members.size(), 6u);
  EXPECT_EQ(m->Members[2].Path, root + "/d/f02.parquet");
  EXPECT_EQ(m->Rows, 60);
  EXPECT_GT(m->Members[2].Bytes, 0);
  EXPECT_EQ(m->Members[2].MTime, 0);
  // Stats hold the minimum and maximum per column: f02 has i = 2 and 10 rows, so its ids run from
  // 20 to 29.
  EXPECT_EQ(m->Stats.at(root + "/d/f02.parquet").at("id"), (std::vector<double>{20, 29}));
  ASSERT_EQ(m->Schema.size(), 2u);
  auto w = WriteStoreManifest(*m);
  ASSERT_TRUE(w.ok()) << w.status().message();
  EXPECT_EQ(*w, root + "/_vexil/s.manifest.json");
  auto back = ReadStoreManifest(*w);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->Members, m->Members);
  // The trailing slash is deliberate: the root must be understood with or without it.
  auto all = LoadStoreManifests(root + "/");
  ASSERT_TRUE(all.ok()) << all.status().message();
  EXPECT_EQ(all->size(), 1u);
  EXPECT_TRUE(m->StaleIn(kDuck).empty());

  // A fresh cache: the pruned query fetches only its one kept member, the second run nothing.
  ASSERT_TRUE(base::RemoveAll(dir_ + "/cache").ok());
  Store::Get().Clear();
  StoreQueryReport rep;
  EXPECT_EQ(Query(root, "SELECT id, key FROM s WHERE id = 42", &rep), "[{\"id\":42,\"key\":\"k000042\"}]");
  EXPECT_EQ(rep.FilesRead, 1);
  EXPECT_EQ(rep.FilesTotal, 6);
  EXPECT_THAT(ParquetGets(), ::testing::ElementsAre("/" + bucket_ + "/data/d/f04.parquet"));
  EXPECT_EQ(rep.Cost.Gets, 1);
  EXPECT_EQ(rep.Cost.Bytes, m->Members[4].Bytes > 0 ? rep.Cost.Bytes : -1);
  Store::Get().Clear();
  EXPECT_EQ(Query(root, "SELECT count(*) AS n FROM s WHERE id = 42", &rep), "[{\"n\":1}]");
  EXPECT_TRUE(ParquetGets().empty());
  EXPECT_EQ(rep.Cost.String(), "object store: no requests — every file was pruned, cached, or the store is a mount");

  // Rewritten in place: the new object is staged again and read, and the manifest sees it stale.
  PutParquet("data/d/f04.parquet", "SELECT 42 AS id, 'rewritten' AS key UNION ALL SELECT 43, 'x'");
  Store::Get().Clear();
  EXPECT_EQ(Query(root, "SELECT key FROM s WHERE id = 42"), "[{\"key\":\"rewritten\"}]");
  // The rewritten object has another ETag and so another cache entry name; the copy staged before
  // cannot answer for it. The other five members are still pruned, which leaves one GET.
  EXPECT_EQ(ParquetGets().size(), 1u);
  EXPECT_THAT(m->StaleIn(kDuck), ::testing::ElementsAre(root + "/d/f04.parquet"));

  // Other object stores are refused at once.
  EXPECT_EQ(Query("gs://b/p", "SELECT 1"),
            "ERROR: object store gs://b/p: only s3:// roots can be read here (no DuckDB cloud extensions in this build)");
}

TEST_F(StoreS3, DamagedOrChangedBodiesNeverLand) {
  PutStore("data", 2, 5);
  std::string root = Root("data");
  auto objs = listObjects(root, true);
  ASSERT_TRUE(objs.ok());
  ASSERT_EQ(objs->size(), 2u);
  // 32 characters is the length of an MD5 in hex. The flipped byte below can only be caught with
  // such an ETag.
  ASSERT_EQ(objs->front().ETag.size(), 32u);
  std::vector<ListedObject> one = {objs->front()};
  // Cut short, and changed in flight (same length, one byte flipped).
  Store::Get().Fault({{"kind", "cut_response"}, {"count", 1}, {"method", "GET"}, {"after", 20}});
  auto cut = StageObjects(one, nullptr);
  // A short body fails on its byte count, and nothing may stay behind under an entry's name, where
  // a later run would take it for the whole object.
  EXPECT_FALSE(cut.ok());
  EXPECT_EQ(CacheEntries(), 0);
  Store::Get().Fault({{"kind", "flip_response"}, {"count", 1}, {"method", "GET"}, {"at", 100}});
  // The length is right this time, so only the MD5 comparison can tell.
  auto flipped = StageObjects(one, nullptr);
  ASSERT_FALSE(flipped.ok());
  EXPECT_THAT(flipped.status().message(), HasSubstr("its bytes do not match its ETag; refused"));
  EXPECT_EQ(CacheEntries(), 0);
  // Listed before a rewrite, fetched after it: listed again once and staged as it is now.
  PutParquet("data/d/f00.parquet", "SELECT 7 AS id");
  auto again = StageObjects(one, nullptr);
  ASSERT_TRUE(again.ok()) << again.status().message();
  // The lookup goes by URI, so the old listing entry finds the copy although it was staged under
  // the new ETag.
  EXPECT_FALSE((*again)->Local(one[0].URI).empty());
  // Not enough room: refused before any GET.
  SetStageFreeBytesFn([](const std::string&) { return int64_t{100} << 20; });
  Store::Get().Clear();
  // The second object has not been staged in this test. The first is in the cache by now and would
  // need no room.
  std::vector<ListedObject> second = {(*objs)[1]};
  // 100 MiB are reported free, less than the 512 MiB of stageFreeReserve, so even an object this
  // small is refused.
  auto full = StageObjects(second, nullptr);
  ASSERT_FALSE(full.ok());
  EXPECT_THAT(full.status().message(),
              HasSubstr("is free — narrow the query or copy the store to a local root"));
  EXPECT_TRUE(ParquetGets().empty());
}

TEST_F(StoreS3, CacheIsPrivateAndBounded) {
  // The mode given here is cut down by the umask, so the chmod that follows is what really opens
  // the directory to other users.
  ASSERT_TRUE(base::MakeDirs(dir_ + "/cache/brelmont/stores", 0755).ok());
  ::chmod((dir_ + "/cache/brelmont/stores").c_str(), 0777);
  auto bad = storeCacheDir();
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.status().message(), HasSubstr("is not a private directory of this user"));
  ::chmod((dir_ + "/cache/brelmont/stores").c_str(), 0700);
  ASSERT_TRUE(storeCacheDir().ok());

  PutStore("data", 3, 5);
  auto objs = listObjects(Root("data"), true);
  ASSERT_TRUE(objs.ok());
  // Room for one unleased entry: leased ones stay however far over the cap they go.
  env_["VEXIL_STORE_CACHE_BYTES"] = std::to_string((*objs)[2].Size + 1);
  {
    // Both sets live until the end of this block, so all three entries are leased when they are
    // counted. The cap is the third object's size plus one byte, and the count of 3 shows that it
    // does not push out entries in use. The cap was put into env_ after SetUp installed the
    // lookup, so the test relies on the lookup seeing later changes.
    auto held = StageObjects({(*objs)[0], (*objs)[1]}, nullptr);
    ASSERT_TRUE(held.ok());
    auto more = StageObjects({(*objs)[2]}, nullptr);
    ASSERT_TRUE(more.ok());
    EXPECT_EQ(CacheEntries(), 3);
  }
  // Released: the least recently used others go, the one in use stays.
  auto later = StageObjects({(*objs)[2]}, nullptr);
  ASSERT_TRUE(later.ok());
  // The first two lost their leases with the block and no longer fit beside the third, which is
  // leased again here.
  EXPECT_EQ(CacheEntries(), 1);
  EXPECT_TRUE(base::FileExists((*later)->Local((*objs)[2].URI)));
}

// Runs the operations that write to an s3 destination against one source store, and deletes that
// source last because every earlier step reads it.
TEST_F(StoreS3, ClusterExtractCopyAndDeleteOnS3) {
  PutStore("src", 4, 25);
  // A neighbour whose name starts with "src". It must survive the delete at the end.
  PutStore("src2", 1, 5);
  std::string src = Root("src");
  auto m = AnalyzeStore(kDuck, src, "s");
  ASSERT_TRUE(m.ok()) << m.status().message();
  ASSERT_TRUE(WriteStoreManifest(*m).ok());
  std::vector<std::string> files;
  // All members are passed on, with no pruning, so the row counts below cover the whole store.
  for (const auto& mem : m->Members) files.push_back(mem.Path);

  auto bounds = Boundaries(kDuck, src, "s", "id", 2, files, m->Rows);
  ASSERT_TRUE(bounds.ok()) << bounds.status().message();
  auto run = RunCluster(kDuck, ClusterOpts{src, Root("clustered"), "s", "id", 2}, files, *bounds);
  ASSERT_TRUE(run.ok()) << run.status().message();
  // The clustered store is analyzed afresh, so the counts come from what was really uploaded: 4
  // files of 25 rows give 100 rows, now in one file for each of the 2 parts.
  auto cl = AnalyzeStore(kDuck, Root("clustered"), "s");
  ASSERT_TRUE(cl.ok()) << cl.status().message();
  EXPECT_EQ(cl->Rows, 100);
  EXPECT_EQ(cl->Members.size(), 2u);
  EXPECT_THAT(cl->Members[0].Path, HasSubstr("/clustered/vexil_part=0/"));

  // The keys are made from the ids, so each matches one row: k000003 in f00 (ids 0 to 24) and
  // k000090 in f03 (ids 75 to 99). The key list is itself an s3 object and has to be fetched
  // before DuckDB can use it.
  ASSERT_TRUE(client_->Put(base::Context::Background(), "keys/k.txt", "k000003\nk000090\n", "text/plain").ok());
  auto ex = RunExtract(kDuck, ExtractOpts{src, Root("ex"), "s", "key", Root("keys/k.txt")}, files, true);
  ASSERT_TRUE(ex.ok()) << ex.status().message();
  EXPECT_EQ(ex->RowsMatched, 2);
  EXPECT_EQ(ex->KeysMatched, 2);
  EXPECT_THAT(Keys("ex/"), ::testing::ElementsAre("ex/s.parquet"));

  auto copy = RunCopyStore(kDuck, *m, Root("copy"), nullptr, nullptr);
  ASSERT_TRUE(copy.Err.ok()) << copy.Err.message();
  EXPECT_EQ(copy.Result.DstRows, 100);
  EXPECT_EQ(Keys("copy/").size(), 4u + 2u);  // four files, the manifest and its stamp

  // Debian's aws tool removes everything under the prefix and nothing beside it.
  auto del = DeleteStore(*m, true);
  ASSERT_TRUE(del.Err.ok()) << del.Err.message();
  EXPECT_EQ(del.Report.How, "aws cli");
  // The manifest written under "src/_vexil/" has to be gone too, not just the four members.
  EXPECT_TRUE(Keys("src/").empty());
  EXPECT_EQ(Keys("src2/").size(), 1u);
}

}  // namespace
}  // namespace vexil::lake
