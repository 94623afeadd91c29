// The console's store routes over an s3:// root: s3rver behind the signature-checking front. The
// query answer carries the object-store cost of the query: requests and bytes while its members
// are staged, none once they are cached.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "lake/duck.h"
#include "lake/envfake_test.h"
#include "lake/libfixture_test.h"
#include "lake/stores/stores.h"
#include "lake/stores/storestage.h"
#include "repo/repo.h"
#include "s3lite/storefixture_test.h"
#include "ui/routes_test.h"
#include "ui/server.h"

namespace vexil::ui {
namespace {

using base::Json;
using s3lite::testing::Store;
using lake::testing::kDuck;

TEST(StoreRoutesS3, AnalyzeAndQueryReportTheirCost) {
  REQUIRE_STORE();
  Store& st = Store::Get();
  st.Clear();
  const std::string dir = *base::MakeTempDir("ui-stores3");
  const std::string bucket = "uist" + std::to_string(::getpid());
  auto client = s3lite::Client::New(bucket, st.ClientOptions());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->CreateBucket(base::Context::Background()).ok());
  std::map<std::string, std::string> env = {{"VEXIL_DUCKDB", kDuck},
                                            {"VEXIL_DUCKDB_RSS_MAX", "0"},
                                            {"TMPDIR", dir},
                                            {"XDG_CACHE_HOME", dir + "/cache"},
                                            {"VEXIL_S3_ENDPOINT", st.Endpoint()},
                                            {"AWS_ACCESS_KEY_ID", s3lite::testing::kAccess},
                                            {"AWS_SECRET_ACCESS_KEY", s3lite::testing::kSecret},
                                            {"AWS_DEFAULT_REGION", "us-east-1"},
                                            {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1"},
                                            {"AWS_CONFIG_FILE", dir + "/none"},
                                            {"AWS_SHARED_CREDENTIALS_FILE", dir + "/none"},
                                            {"HOME", dir},
                                            {"PATH", "/usr/bin:/bin"}};
  lake::SetEnvLookup(lake::testing::EnvFrom(env));
  lake::SetStoreClientOptions([](s3lite::Options& o) {
    o.Wait = [](const base::Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); };
  });
  // Four members of ten ids each.
  for (int i = 0; i < 4; i++) {
    const std::string f = dir + "/put.parquet";
    auto r = lake::runDuckTimed(kDuck,
                                {fmt::format("COPY (SELECT range AS id FROM range({}, {})) TO '{}' (FORMAT parquet);",
                                             i * 10, (i + 1) * 10, f)},
                                "SELECT 1", false, std::chrono::nanoseconds::zero());
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_TRUE((*client)->PutFile(base::Context::Background(), fmt::format("ev/f{}.parquet", i), f, "",
                                   "application/octet-stream")
                    .ok());
  }
  repo::Options o;
  o.commit_sync = "off";
  auto rp = repo::Repo::Init(dir + "/lib", "s3-lib", "here", o);
  ASSERT_TRUE(rp.ok()) << rp.status().message();
  {
    Server s;
    s.Repo = rp->get();
    auto post = [&](const std::string& path, const Json& body) {
      return BodyJson(Serve(s.Handler(), "POST", path, body.dump()));
    };
    const std::string root = "s3://" + bucket + "/ev";
    Json an = post("/api/store/analyze", Json{{"root", root + " "}});
    ASSERT_FALSE(an.contains("error")) << an.dump();
    EXPECT_EQ(an["path"], root + "/_vexil/ev.manifest.json");
    EXPECT_EQ(an["manifest"]["isUri"], true);
    EXPECT_EQ(an["manifest"]["rows"], 40);

    // The analysis staged every member; with the cache emptied, the members the pruning keeps are
    // staged again and the cost names their requests and bytes.
    ASSERT_TRUE(base::RemoveAll(dir + "/cache").ok());
    Json cold = post("/api/store/query", Json{{"root", root}, {"query", "SELECT id FROM ev WHERE id = 25"}});
    ASSERT_FALSE(cold.contains("error")) << cold.dump();
    EXPECT_EQ(cold["rows"], Json::parse(R"([{"id":25}])"));
    EXPECT_EQ(cold["filesRead"], 1);
    EXPECT_EQ(cold["filesTotal"], 4);
    ASSERT_TRUE(cold.contains("cost")) << cold.dump();
    EXPECT_GE(cold["cost"]["gets"].get<int64_t>(), 1) << cold.dump();
    EXPECT_EQ(cold["cost"]["requests"].get<int64_t>(),
              cold["cost"]["gets"].get<int64_t>() + cold["cost"]["heads"].get<int64_t>()) << cold.dump();
    EXPECT_GT(cold["cost"]["bytes"].get<int64_t>(), 0);
    // Cached now: no request at all.
    Json warm = post("/api/store/query", Json{{"root", root}, {"query", "SELECT id FROM ev WHERE id = 25"}});
    EXPECT_EQ(warm["rows"], cold["rows"]);
    EXPECT_EQ(warm["cost"]["requests"], 0) << warm.dump();
    EXPECT_EQ(warm["cost"]["text"], "object store: no requests — every file was pruned, cached, or the store is a mount");

    // With a key the store refuses, the answer is the store's refusal, never "no manifest".
    env["AWS_SECRET_ACCESS_KEY"] = "not-the-secret";
    for (const auto& [path, body] : std::vector<std::pair<std::string, Json>>{
             {"/api/store/query", Json{{"root", root}, {"query", "SELECT id FROM ev"}}},
             {"/api/store/rm", Json{{"root", root}, {"name", "ev"}}}}) {
      const std::string err = base::JsonText(post(path, body), "error");
      EXPECT_EQ(err.rfind("listing " + root + ": ", 0), 0u) << path << ": " << err;
      EXPECT_NE(err.find("403"), std::string::npos) << path << ": " << err;
      EXPECT_EQ(err.find("no manifest"), std::string::npos) << path << ": " << err;
    }
    Json listed = BodyJson(Serve(s.Handler(), "GET", "/api/store/manifests?root=" + root));
    EXPECT_NE(base::JsonText(listed, "error").find("403"), std::string::npos) << listed.dump();
    // The check of one manifest and the adding of the root say the same refusal.
    for (const auto& [path, body] : std::vector<std::pair<std::string, Json>>{
             {"/api/store/check", Json{{"root", root}, {"name", "ev"}}},
             {"/api/store/roots", Json{{"root", root}}}}) {
      const std::string err = base::JsonText(post(path, body), "error");
      EXPECT_NE(err.find("403"), std::string::npos) << path << ": " << err;
      EXPECT_EQ(err.find("no manifest"), std::string::npos) << path << ": " << err;
    }
    env["AWS_SECRET_ACCESS_KEY"] = s3lite::testing::kSecret;

    // With the right key: a manifest that is not there is "no manifest", one that is answers.
    EXPECT_EQ(base::JsonText(post("/api/store/check", Json{{"root", root}, {"name", "nope"}}), "error"),
              "no manifest for \"nope\" under " + root);
    Json held = post("/api/store/check", Json{{"root", root}, {"name", "ev"}});
    EXPECT_EQ(held.value("members", -1), 4) << held.dump();

    // A root is checked when it is added, as a folder is: a bucket that does not exist is said at
    // once and the root is not kept; one that exists is kept, even before anything is under it.
    const std::string gone = "s3://" + bucket + "-none/ev";
    const std::string addGone = base::JsonText(post("/api/store/roots", Json{{"root", gone}}), "error");
    EXPECT_NE(addGone.find("404"), std::string::npos) << addGone;
    EXPECT_NE(addGone.find(gone), std::string::npos) << addGone;
    // The root is kept as given, blanks trimmed.
    const std::string empty = "s3://" + bucket + "/empty/";
    for (const auto& [given, want] : std::vector<std::pair<std::string, std::string>>{{root, root}, {" " + empty + " ", empty}}) {
      Json added = post("/api/store/roots", Json{{"root", given}});
      EXPECT_EQ(added, (Json{{"ok", true}, {"root", want}})) << given;
    }
    auto kept = [&] {
      std::map<std::string, Json> rows;
      const Json listed = BodyJson(Serve(s.Handler(), "GET", "/api/store/roots"));
      for (const auto& row : listed["roots"]) rows[base::JsonText(row, "root")] = row;
      return rows;
    };
    auto rows = kept();
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.count(gone), 0u);
    EXPECT_EQ(rows[empty]["shared"], false);
    EXPECT_EQ(post("/api/store/roots/delete", Json{{"root", empty}}), (Json{{"ok", true}}));
    EXPECT_EQ(kept().size(), 1u);
  }
  lake::SetEnvLookup(nullptr);
  lake::SetStoreClientOptions(nullptr);
  (void)(*rp)->Close();
  (void)base::RemoveAll(dir);
}

}  // namespace
}  // namespace vexil::ui
