// External stores under object-store roots: s3:// and gs:// on s3rver behind the
// signature-checking front, Azure roots on azurite. DuckDB never speaks to the store: objects are
// staged into the private cache, and what is written for an object-store destination goes up
// through our own client.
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
#include "lake/libfixture_test.h"
#include "lake/stores/stores.h"
#include "lake/stores/storestage.h"
#include "azblob/azfixture_test.h"
#include "s3lite/storefixture_test.h"

namespace vexil::lake {
namespace {

using testing::kDuck;
using s3lite::testing::Store;
using azblob::testing::Azurite;
using ::testing::HasSubstr;

std::atomic<int> gBucket{0};

// The three kinds of object-store root: S3 and Google Cloud Storage (its S3-compatible interface,
// addressed through VEXIL_GCS_ENDPOINT) on s3rver behind the signature-checking front, Azure on
// azurite.
enum class Kind { S3, GCS, Azure };

class StoreObj : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("stores-obj");
    bucket_ = "st" + std::to_string(::getpid()) + "-" + std::to_string(gBucket++);
    env_ = {{"VEXIL_DUCKDB", kDuck},
            {"XDG_CACHE_HOME", dir_ + "/cache"},
            {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1"},
            {"AWS_CONFIG_FILE", dir_ + "/none"},
            {"AWS_SHARED_CREDENTIALS_FILE", dir_ + "/none"},
            {"BOTO_CONFIG", dir_ + "/none"},
            {"HOME", dir_},
            {"PATH", "/usr/bin:/bin"}};
    if (GetParam() == Kind::Azure) {
      REQUIRE_AZURITE();
      auto made = azblob::Client::New(bucket_, Azurite::Get().ClientOptions());
      ASSERT_TRUE(made.ok());
      az_ = std::move(*made);
      ASSERT_TRUE(az_->CreateContainer(base::Context::Background()).ok());
      env_["AZURE_STORAGE_CONNECTION_STRING"] = Azurite::Get().ConnectionString();
    } else {
      REQUIRE_STORE();
      Store& s = Store::Get();
      s.Clear();
      auto made = s3lite::Client::New(bucket_, s.ClientOptions());
      ASSERT_TRUE(made.ok());
      client_ = std::move(*made);
      ASSERT_TRUE(client_->CreateBucket(base::Context::Background()).ok());
      if (GetParam() == Kind::S3) {
        env_["VEXIL_S3_ENDPOINT"] = s.Endpoint();
        env_["AWS_ACCESS_KEY_ID"] = s3lite::testing::kAccess;
        env_["AWS_SECRET_ACCESS_KEY"] = s3lite::testing::kSecret;
        env_["AWS_DEFAULT_REGION"] = "us-east-1";
      } else {
        // Google's HMAC keys, as gsutil users hold them; no AWS credentials at all.
        env_["VEXIL_GCS_ENDPOINT"] = s.Endpoint();
        env_["GS_ACCESS_KEY_ID"] = s3lite::testing::kAccess;
        env_["GS_SECRET_ACCESS_KEY"] = s3lite::testing::kSecret;
      }
    }
    SetEnvLookup(testing::EnvFrom(env_));
    SetStoreClientOptions([](s3lite::Options& o) {
      o.Wait = [](const base::Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); };
    });
    SetAzureClientOptions([](azblob::Options& o) {
      o.Wait = [](const base::Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); };
    });
  }
  void TearDown() override {
    SetEnvLookup(nullptr);
    SetStoreClientOptions(nullptr);
    SetAzureClientOptions(nullptr);
    SetStageFreeBytesFn(nullptr);
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }
  bool Azure() const { return GetParam() == Kind::Azure; }
  std::string Scheme() const { return GetParam() == Kind::S3 ? "s3://" : GetParam() == Kind::GCS ? "gs://" : "az://"; }
  std::string Root(const std::string& p) { return Scheme() + bucket_ + "/" + p; }
  void Put(const std::string& key, const std::string& data) {
    auto st = Azure() ? az_->Put(base::Context::Background(), key, data, "text/plain")
                      : client_->Put(base::Context::Background(), key, data, "text/plain");
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // A Parquet file made locally and put at key.
  void PutParquet(const std::string& key, const std::string& select) {
    std::string f = dir_ + "/put.parquet";
    auto r = runDuckTimed(kDuck, {"COPY (" + select + ") TO '" + f + "' (FORMAT parquet);"}, "SELECT 1", false,
                          std::chrono::nanoseconds::zero());
    ASSERT_TRUE(r.ok()) << r.status().message();
    auto st = Azure() ? az_->PutFile(base::Context::Background(), key, f, "application/octet-stream")
                      : client_->PutFile(base::Context::Background(), key, f, "", "application/octet-stream");
    ASSERT_TRUE(st.ok()) << st.message();
  }
  void PutStore(const std::string& prefix, int n, int rows) {
    for (int i = 0; i < n; i++)
      PutParquet(fmt::format("{}/d/f{:02}.parquet", prefix, i),
                 fmt::format("SELECT range AS id, 'k' || lpad(range::VARCHAR, 6, '0') AS key FROM range({}, {})", i * rows,
                             (i + 1) * rows));
  }
  void ClearLog() {
    if (!Azure()) Store::Get().Clear();
  }
  // GETs of Parquet objects the front saw since the last Clear (azurite keeps no such log: the
  // cost report, which counts what the client fetched, stands for it there).
  std::vector<std::string> ParquetGets() {
    std::vector<std::string> out;
    if (Azure()) return out;
    for (const auto& e : Store::Get().Log())
      if (e.value("method", "") == "GET" && e.value("key", "").find(".parquet") != std::string::npos)
        out.push_back(e.value("key", ""));
    return out;
  }
  std::vector<std::string> Keys(const std::string& prefix) {
    std::vector<std::string> out;
    base::Status st = Azure() ? az_->List(base::Context::Background(), prefix,
                                          [&](const azblob::BlobInfo& b) {
                                            out.push_back(b.Name);
                                            return base::OkStatus();
                                          })
                              : client_->List(base::Context::Background(), prefix, [&](const std::string& k, int64_t) {
                                  out.push_back(k);
                                  return base::OkStatus();
                                });
    EXPECT_TRUE(st.ok()) << st.message();
    return out;
  }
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
  std::unique_ptr<azblob::Client> az_;
  std::map<std::string, std::string> env_;
};

// The kinds the signature-checking front serves, whose fault orders (cut and flipped bodies) the
// staging must survive.
class StoreFront : public StoreObj {};
// Kind-specific account and credential lookups.
class StoreAzure : public StoreObj {};
class StoreGCS : public StoreObj {};

TEST_P(StoreObj, AnalyzeAndPrunedQueryGetOnlyKeptMembers) {
  PutStore("data", 6, 10);
  PutStore("data2", 1, 10);  // a sibling prefix: not part of the store
  PutParquet("data/_vexil/x.parquet", "SELECT 1 AS id");
  std::string root = Root("data");
  auto m = AnalyzeStore(kDuck, root, "s");
  ASSERT_TRUE(m.ok()) << m.status().message();
  ASSERT_EQ(m->Members.size(), 6u);
  EXPECT_EQ(m->Members[2].Path, root + "/d/f02.parquet");
  EXPECT_EQ(m->Rows, 60);
  EXPECT_GT(m->Members[2].Bytes, 0);
  EXPECT_EQ(m->Members[2].MTime, 0);
  EXPECT_EQ(m->Stats.at(root + "/d/f02.parquet").at("id"), (std::vector<double>{20, 29}));
  ASSERT_EQ(m->Schema.size(), 2u);
  auto w = WriteStoreManifest(*m);
  ASSERT_TRUE(w.ok()) << w.status().message();
  EXPECT_EQ(*w, root + "/_vexil/s.manifest.json");
  auto back = ReadStoreManifest(*w);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->Members, m->Members);
  auto all = LoadStoreManifests(root + "/");
  ASSERT_TRUE(all.ok()) << all.status().message();
  EXPECT_EQ(all->size(), 1u);
  EXPECT_TRUE(m->StaleIn(kDuck).empty());

  // A fresh cache: the pruned query fetches only its one kept member, the second run nothing.
  ASSERT_TRUE(base::RemoveAll(dir_ + "/cache").ok());
  ClearLog();
  auto listed = listObjects(root, true);
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  ASSERT_EQ(listed->size(), 6u);
  EXPECT_EQ((*listed)[4].URI, root + "/d/f04.parquet");
  StoreQueryReport rep;
  EXPECT_EQ(Query(root, "SELECT id, key FROM s WHERE id = 42", &rep), "[{\"id\":42,\"key\":\"k000042\"}]");
  EXPECT_EQ(rep.FilesRead, 1);
  EXPECT_EQ(rep.FilesTotal, 6);
  EXPECT_TRUE(rep.ObjectStore);
  if (!Azure()) {
    EXPECT_THAT(ParquetGets(), ::testing::ElementsAre("/" + bucket_ + "/data/d/f04.parquet"));
  }
  EXPECT_EQ(rep.Cost.Gets, 1);
  EXPECT_EQ(rep.Cost.Bytes, (*listed)[4].Size);  // the one object the client fetched
  ClearLog();
  EXPECT_EQ(Query(root, "SELECT count(*) AS n FROM s WHERE id = 42", &rep), "[{\"n\":1}]");
  EXPECT_TRUE(ParquetGets().empty());
  EXPECT_EQ(rep.Cost.String(), "object store: no requests — every file was pruned, cached, or the store is a mount");

  // Rewritten in place: the new object is staged again and read, and the manifest sees it stale.
  PutParquet("data/d/f04.parquet", "SELECT 42 AS id, 'rewritten' AS key UNION ALL SELECT 43, 'x'");
  ClearLog();
  EXPECT_EQ(Query(root, "SELECT key FROM s WHERE id = 42", &rep), "[{\"key\":\"rewritten\"}]");
  EXPECT_EQ(rep.Cost.Gets, 1);
  if (!Azure()) {
    EXPECT_EQ(ParquetGets().size(), 1u);
  }
  EXPECT_THAT(m->StaleIn(kDuck), ::testing::ElementsAre(root + "/d/f04.parquet"));

  // A scheme no client here speaks is refused at once, naming the kinds that work.
  EXPECT_EQ(Query("r2://b/p", "SELECT 1"),
            "ERROR: object store r2://b/p: only s3://, gs:// and Azure (az://, azure://, abfss://, abfs://) roots can "
            "be read here");
}

TEST_P(StoreFront, DamagedOrChangedBodiesNeverLand) {
  PutStore("data", 2, 5);
  std::string root = Root("data");
  auto objs = listObjects(root, true);
  ASSERT_TRUE(objs.ok());
  ASSERT_EQ(objs->size(), 2u);
  ASSERT_EQ(objs->front().ETag.size(), 32u);
  std::vector<ListedObject> one = {objs->front()};
  // Cut short, and changed in flight (same length, one byte flipped).
  Store::Get().Fault({{"kind", "cut_response"}, {"count", 1}, {"method", "GET"}, {"after", 20}});
  auto cut = StageObjects(one, nullptr);
  EXPECT_FALSE(cut.ok());
  EXPECT_EQ(CacheEntries(), 0);
  Store::Get().Fault({{"kind", "flip_response"}, {"count", 1}, {"method", "GET"}, {"at", 100}});
  auto flipped = StageObjects(one, nullptr);
  ASSERT_FALSE(flipped.ok());
  EXPECT_THAT(flipped.status().message(), HasSubstr("its bytes do not match the MD5 the store states; refused"));
  EXPECT_EQ(CacheEntries(), 0);
  // Listed before a rewrite, fetched after it: listed again once and staged as it is now.
  PutParquet("data/d/f00.parquet", "SELECT 7 AS id");
  auto again = StageObjects(one, nullptr);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_FALSE((*again)->Local(one[0].URI).empty());
  // Not enough room: refused before any GET.
  SetStageFreeBytesFn([](const std::string&) { return int64_t{100} << 20; });
  Store::Get().Clear();
  std::vector<ListedObject> second = {(*objs)[1]};
  auto full = StageObjects(second, nullptr);
  ASSERT_FALSE(full.ok());
  EXPECT_THAT(full.status().message(),
              HasSubstr("is free — narrow the query or copy the store to a local root"));
  EXPECT_TRUE(ParquetGets().empty());
}

TEST_P(StoreObj, CacheIsPrivateAndBounded) {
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
    auto held = StageObjects({(*objs)[0], (*objs)[1]}, nullptr);
    ASSERT_TRUE(held.ok());
    auto more = StageObjects({(*objs)[2]}, nullptr);
    ASSERT_TRUE(more.ok());
    EXPECT_EQ(CacheEntries(), 3);
  }
  // Released: the least recently used others go, the one in use stays.
  auto later = StageObjects({(*objs)[2]}, nullptr);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(CacheEntries(), 1);
  EXPECT_TRUE(base::FileExists((*later)->Local((*objs)[2].URI)));
}

TEST_P(StoreObj, ClusterExtractCopyAndDelete) {
  PutStore("src", 4, 25);
  PutStore("src2", 1, 5);
  std::string src = Root("src");
  auto m = AnalyzeStore(kDuck, src, "s");
  ASSERT_TRUE(m.ok()) << m.status().message();
  ASSERT_TRUE(WriteStoreManifest(*m).ok());
  std::vector<std::string> files;
  for (const auto& mem : m->Members) files.push_back(mem.Path);

  auto bounds = Boundaries(kDuck, src, "s", "id", 2, files, m->Rows);
  ASSERT_TRUE(bounds.ok()) << bounds.status().message();
  auto run = RunCluster(kDuck, ClusterOpts{src, Root("clustered"), "s", "id", 2}, files, *bounds);
  ASSERT_TRUE(run.ok()) << run.status().message();
  auto cl = AnalyzeStore(kDuck, Root("clustered"), "s");
  ASSERT_TRUE(cl.ok()) << cl.status().message();
  EXPECT_EQ(cl->Rows, 100);
  EXPECT_EQ(cl->Members.size(), 2u);
  EXPECT_THAT(cl->Members[0].Path, HasSubstr("/clustered/vexil_part=0/"));

  Put("keys/k.txt", "k000003\nk000090\n");
  auto ex = RunExtract(kDuck, ExtractOpts{src, Root("ex"), "s", "key", Root("keys/k.txt")}, files, true);
  ASSERT_TRUE(ex.ok()) << ex.status().message();
  EXPECT_EQ(ex->RowsMatched, 2);
  EXPECT_EQ(ex->KeysMatched, 2);
  EXPECT_THAT(Keys("ex/"), ::testing::ElementsAre("ex/s.parquet"));
  auto digest = KeysDigest(kDuck, src, Root("keys/k.txt"), "key");
  ASSERT_TRUE(digest.ok()) << digest.status().message();
  EXPECT_EQ(digest->size(), 32u);

  // A new source file: the refresh appends its matching rows next to the extract.
  PutParquet("src/d/f99.parquet", "SELECT 990 AS id, 'k000090' AS key");
  auto fresh = AnalyzeStore(kDuck, src, "s");
  ASSERT_TRUE(fresh.ok()) << fresh.status().message();
  StoreManifest cut;
  cut.SourceMembers = m->Members;
  auto plan = PlanRefresh(cut, *fresh);
  EXPECT_THAT(plan.New, ::testing::ElementsAre(src + "/d/f99.parquet"));
  EXPECT_EQ(plan.Refusal(), "");
  auto n = RunRefresh(kDuck, ExtractOpts{src, Root("ex"), "s", "key", Root("keys/k.txt")}, plan.New,
                      Root("ex/s.refresh-1.parquet"));
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 1);
  EXPECT_THAT(Keys("ex/"), ::testing::ElementsAre("ex/s.parquet", "ex/s.refresh-1.parquet"));
  EXPECT_THAT(m->StaleIn(kDuck), ::testing::IsEmpty());  // a new file leaves the old members as they were

  auto copy = RunCopyStore(kDuck, *m, Root("copy"), nullptr, nullptr);
  ASSERT_TRUE(copy.Err.ok()) << copy.Err.message();
  EXPECT_EQ(copy.Result.DstRows, 100);
  EXPECT_EQ(Keys("copy/").size(), 4u + 2u);  // four files, the manifest and its stamp

  // Deleting runs the provider's own tool: Debian's aws tool, for s3, removes everything under the
  // prefix and nothing beside it. (gcloud, gsutil and az are not driven against the test stores.)
  if (GetParam() != Kind::S3) return;
  auto del = DeleteStore(*m, true);
  ASSERT_TRUE(del.Err.ok()) << del.Err.message();
  EXPECT_EQ(del.Report.How, "aws cli");
  EXPECT_TRUE(Keys("src/").empty());
  EXPECT_EQ(Keys("src2/").size(), 1u);
}

TEST_P(StoreObj, AStatedMD5MustMatch) {
  PutStore("data", 1, 5);
  auto objs = listObjects(Root("data"), true);
  ASSERT_TRUE(objs.ok()) << objs.status().message();
  ASSERT_EQ(objs->size(), 1u);
  // Every kind states the object's MD5 (a plain ETag on S3 and Google, Content-MD5 on Azure).
  ASSERT_EQ(objs->front().MD5.size(), 32u);
  ListedObject wrong = objs->front();
  wrong.MD5 = "0123456789abcdef0123456789abcdef";
  auto refused = StageObjects({wrong}, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), HasSubstr("its bytes do not match the MD5 the store states; refused"));
  EXPECT_EQ(CacheEntries(), 0);
  auto staged = StageObjects({objs->front()}, nullptr);
  ASSERT_TRUE(staged.ok()) << staged.status().message();
  EXPECT_EQ(CacheEntries(), 1);
}

TEST_P(StoreAzure, AccountsAndRootForms) {
  PutStore("data", 2, 5);
  // The account named in the root (blob or data-lake host) is the connection string's: its key and
  // its blob endpoint serve the root, and member paths keep the root's own form.
  for (const std::string& root : {"abfss://" + bucket_ + "@" + azblob::testing::kAccount + ".dfs.core.windows.net/data",
                                  "az://" + bucket_ + "@" + azblob::testing::kAccount + ".blob.core.windows.net/data/",
                                  "azure://" + std::string(azblob::testing::kAccount) + ".blob.core.windows.net/" + bucket_ + "/data"}) {
    auto m = AnalyzeStore(kDuck, root, "s");
    ASSERT_TRUE(m.ok()) << root << ": " << m.status().message();
    std::string r = root.back() == '/' ? root.substr(0, root.size() - 1) : root;
    EXPECT_EQ(m->Members[1].Path, r + "/d/f01.parquet");
    EXPECT_EQ(m->Rows, 10);
    ASSERT_TRUE(WriteStoreManifest(*m).ok());
    EXPECT_EQ(Query(root, "SELECT count(*) AS n FROM s WHERE id >= 5"), "[{\"n\":5}]") << root;
  }
  // VEXIL_AZURE_ACCOUNT names the account of a root that names none, before the connection
  // string's.
  env_["VEXIL_AZURE_ACCOUNT"] = azblob::testing::kAccount;
  EXPECT_TRUE(listObjects(Root("data"), true).ok());
  env_["VEXIL_AZURE_ACCOUNT"] = "other";
  auto other = listObjects(Root("data"), true);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.status().message(),
            "no key for the Azure storage account other: set AZURE_STORAGE_CONNECTION_STRING (with its AccountName and "
            "AccountKey) or AZURE_STORAGE_KEY");
  env_.erase("VEXIL_AZURE_ACCOUNT");
  env_.erase("AZURE_STORAGE_CONNECTION_STRING");
  auto none = listObjects(Root("data"), true);
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.status().message(), HasSubstr("no Azure storage account for " + Root("data")));
  // Names that would change where a request goes are refused before any request.
  env_["AZURE_STORAGE_KEY"] = azblob::testing::Key();
  struct Refused {
    std::string root, want;
  } refused[] = {
      {"az://box@elsewhere.example.com/p",
       "az://box@elsewhere.example.com/p names the host \"elsewhere.example.com\", not the account's blob or data-lake "
       "endpoint (elsewhere.blob.core.windows.net, elsewhere.dfs.core.windows.net); give other endpoints through "
       "AZURE_STORAGE_CONNECTION_STRING"},
      {"az://box@Bad_Acct.blob.core.windows.net/p",
       "\"Bad_Acct\" is not an Azure storage account name (in \"az://box@Bad_Acct.blob.core.windows.net/p\")"},
      {"gs://b?x=1/p", "\"b?x=1\" is not a bucket name (in \"gs://b?x=1/p\")"},
      {"s3://b#frag/p", "\"b#frag\" is not a bucket name (in \"s3://b#frag/p\")"},
  };
  for (const auto& c : refused) {
    auto r = listObjects(c.root, true);
    ASSERT_FALSE(r.ok()) << c.root;
    EXPECT_EQ(r.status().message(), c.want);
  }
  auto noContainer = listObjects("az://acct.blob.core.windows.net", true);
  ASSERT_FALSE(noContainer.ok());
  EXPECT_EQ(noContainer.status().message(), "cannot find the container in \"az://acct.blob.core.windows.net\"");
}

TEST_P(StoreGCS, HmacKeysFromTheEnvironmentOrTheBotoFile) {
  PutStore("data", 1, 5);
  env_.erase("GS_ACCESS_KEY_ID");
  env_.erase("GS_SECRET_ACCESS_KEY");
  // AWS keys are not Google's: without HMAC keys a gs:// root is refused before any request.
  env_["AWS_ACCESS_KEY_ID"] = s3lite::testing::kAccess;
  env_["AWS_SECRET_ACCESS_KEY"] = s3lite::testing::kSecret;
  auto none = listObjects(Root("data"), true);
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.status().message(), HasSubstr("no Google Cloud Storage HMAC keys"));
  // ~/.boto, then $BOTO_CONFIG, as gsutil reads them.
  auto boto = [](const std::string& secret) {
    return std::string("[Boto]\nhttps_validate_certificates = True\n[Credentials]\n# HMAC keys\ngs_access_key_id = ") +
           s3lite::testing::kAccess + "\ngs_secret_access_key=" + secret + "\n";
  };
  ASSERT_TRUE(base::WriteFile(dir_ + "/.boto", boto(s3lite::testing::kSecret)).ok());
  env_.erase("BOTO_CONFIG");
  auto home = listObjects(Root("data"), true);
  ASSERT_TRUE(home.ok()) << home.status().message();
  EXPECT_EQ(home->size(), 1u);
  ASSERT_TRUE(base::WriteFile(dir_ + "/boto.cfg", boto("not-the-secret")).ok());
  env_["BOTO_CONFIG"] = dir_ + "/boto.cfg";
  auto wrong = listObjects(Root("data"), true);
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.status().message(), HasSubstr("HTTP 403"));
  EXPECT_THAT(wrong.status().message(), ::testing::Not(HasSubstr("not-the-secret")));
}

std::string KindName(const ::testing::TestParamInfo<Kind>& i) {
  return i.param == Kind::S3 ? "S3" : i.param == Kind::GCS ? "GCS" : "Azure";
}

INSTANTIATE_TEST_SUITE_P(Kinds, StoreObj, ::testing::Values(Kind::S3, Kind::GCS, Kind::Azure), KindName);
INSTANTIATE_TEST_SUITE_P(Kinds, StoreFront, ::testing::Values(Kind::S3, Kind::GCS), KindName);
INSTANTIATE_TEST_SUITE_P(Kinds, StoreAzure, ::testing::Values(Kind::Azure), KindName);
INSTANTIATE_TEST_SUITE_P(Kinds, StoreGCS, ::testing::Values(Kind::GCS), KindName);

}  // namespace
}  // namespace vexil::lake
