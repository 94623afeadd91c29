// Both sidecars on a real llama-server (built by scripts/llama-server) serving a tiny
// random-weights BERT model: start-up from an embedding directory, 64-text batches, the halving
// of a text the server finds too long, the status report and the decisions warm-up.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "base/files.h"
#include "base/http.h"
#include "base/net.h"
#include "decisions/arrival.h"
#include "decisions/spec.h"
#include "lake/duck.h"
#include "lake/embed/embed.h"
#include "lake/hooks.h"
#include "lake/portpair_test.h"
#include "llama/tinybert.h"
#include "repo/repo.h"

namespace vexil {
namespace {

using lake::testing::FreePortPair;

double Dot(const lake::Vector& a, const lake::Vector& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

double Cosine(const lake::Vector& a, const lake::Vector& b) { return Dot(a, b) / std::sqrt(Dot(a, a) * Dot(b, b)); }

class RealSidecars : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("llama-sidecars");
    ::chmod(dir_.c_str(), 0755);
    ASSERT_TRUE(base::MakeDirs(dir_ + "/bin", 0755).ok());
    auto server = base::ReadFile(QF_LLAMA_SERVER);
    ASSERT_TRUE(server.ok()) << server.status().message();
    ASSERT_TRUE(base::WriteFile(dir_ + "/bin/llama-server", *server, 0755).ok());
    ::chmod((dir_ + "/bin/llama-server").c_str(), 0755);
    const std::string model = testing::TinyBertGGUF(7);
    ASSERT_TRUE(base::WriteFile(dir_ + "/bge-small-en-v1.5-q8_0.gguf", model, 0644).ok());
    ASSERT_TRUE(base::WriteFile(dir_ + "/nomic-embed-text-v1.5.Q8_0.gguf", model, 0644).ok());
    vars_ = {{"VEXIL_EMBED_DIR", dir_}, {"VEXIL_EMBED_PORT", std::to_string(FreePortPair())},
             {"VEXIL_EMBED_THREADS", "2"}, {"VEXIL_DUCKDB", QF_DUCKDB_BIN}};
    lake::SetEnvLookup([this](const std::string& n) -> std::optional<std::string> {
      auto it = vars_.find(n);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    });
  }
  void TearDown() override {
    if (r_) (void)r_->Close();
    lake::StopSidecarsForTest();
    lake::SetEnvLookup(nullptr);
    (void)base::RemoveAll(dir_);
  }
  std::string dir_;
  std::map<std::string, std::string> vars_;
  std::unique_ptr<repo::Repo> r_;
};

TEST_F(RealSidecars, EmbedBatchesHalveTooLongTextsAndReport) {
  // The general embedder's sidecar (mean pooling).
  auto general = lake::EmbedText("a quiet note about keys");
  ASSERT_TRUE(general.ok()) << general.status().message();
  EXPECT_EQ(general->size(), 384u);

  // 130 texts: three batches (64, 64, 2); the one at 70 is 1500 bytes after the cut, about 750
  // tokens, which the server refuses until the text is halved to 750 bytes.
  std::vector<std::string> texts;
  for (int i = 0; i < 130; ++i) texts.push_back("note " + std::to_string(i) + " holds the key for vault " + std::to_string(i % 7));
  std::string lng;
  while (lng.size() < 4000) lng += "a ";
  texts[70] = lng;
  auto vecs = lake::EmbedBgeSmall(texts);
  ASSERT_TRUE(vecs.ok()) << vecs.status().message();
  ASSERT_EQ(vecs->size(), 130u);
  for (const auto& v : *vecs) {
    ASSERT_EQ(v.size(), size_t(lake::BgeSmallDims));
    for (double x : v) ASSERT_TRUE(std::isfinite(x));
    EXPECT_EQ(float(v[0]), v[0]);  // each component is a 32-bit float
  }

  // Each text's vector is its own: the batch order is kept, and a text embedded alone gives
  // (up to batching's rounding) the vector it got in its batch.
  for (int i : {0, 63, 64, 71, 129}) {
    auto alone = lake::EmbedBgeSmall({texts[i]});
    ASSERT_TRUE(alone.ok()) << alone.status().message();
    EXPECT_GT(Cosine((*alone)[0], (*vecs)[i]), 0.9999) << i;
  }
  EXPECT_LT(Cosine((*vecs)[1], (*vecs)[2]), 0.9999);
  // The server itself refuses the whole cut text: the halving above ran for real.
  base::HttpRequest req;
  req.method = "POST";
  req.url = lake::bgeURL() + "/v1/embeddings";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = base::Json{{"input", {lake::bgeCut(lng, 1500)}}}.dump();
  auto refused = base::HttpDo(base::Context::Background(), req);
  ASSERT_TRUE(refused.ok()) << refused.status().message();
  EXPECT_NE(refused->status, 200);
  EXPECT_NE(refused->body.find("is too large to process"), std::string::npos) << refused->body;
  auto half = lake::EmbedBgeSmall({lake::bgeCut(lng, 750)});
  ASSERT_TRUE(half.ok()) << half.status().message();
  EXPECT_GT(Cosine((*half)[0], (*vecs)[70]), 0.9999);
  auto whole = lake::EmbedBgeSmall({lake::bgeCut(lng, 1500)});
  ASSERT_TRUE(whole.ok());  // halved again when asked alone
  EXPECT_GT(Cosine((*whole)[0], (*half)[0]), 0.9999);

  auto status = lake::EmbedStatus();
  EXPECT_TRUE(status.Installed);
  EXPECT_TRUE(status.Running);
  EXPECT_TRUE(status.DecideInstalled);
  EXPECT_TRUE(status.DecideRunning);
  EXPECT_EQ(status.Version.rfind("b", 0), 0u) << status.Version;
  EXPECT_NE(status.Version.find("eaced9a"), std::string::npos) << status.Version;
  EXPECT_EQ(status.Problem, "");
  EXPECT_EQ(status.Devices, std::vector<std::string>{});
}

TEST_F(RealSidecars, WarmStartsTheDecisionEmbedder) {
  repo::Options o;
  o.commit_sync = "off";
  auto r = repo::Repo::Init(dir_ + "/lib", "llama-lib", "here", o);
  ASSERT_TRUE(r.ok()) << r.status().message();
  r_ = std::move(r).value();
  decisions::Spec s;
  s.ID = "urgent";
  s.Type = "noul";
  s.Embedder = "bge-small";
  ASSERT_TRUE(decisions::Put(*r_, s).ok());
  std::vector<std::string> log;
  decisions::Warm(base::Context::Background(), *r_, [&](std::string_view l) { log.emplace_back(l); });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("decisions: bge-small ready in ", 0), 0u) << log[0];
}

}  // namespace
}  // namespace vexil
