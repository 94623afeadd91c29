// A fresh library for one decisions test: its own temporary directory, the pinned DuckDB program,
// a small static embedding model under the library's embedding directory, and every process-wide
// hook and cache put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "decisions/decide.h"
#include "decisions/log.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "lake/tables/replicate.h"
#include "repo/repo.h"
#include "staticembed/testmodel_test.h"

namespace vexil::decisions::testing {

// Texts of two kinds from the small test model's words, the seed s advanced for each word.
inline std::string Sentence(bool spam, uint64_t& s) {
  static const std::vector<std::string> spamWords = {"spam", "money", "bank", "refund", "urgent", "invoice", "paid"};
  static const std::vector<std::string> hamWords = {"hello", "world", "cat", "dog", "happy", "good", "mat", "sat"};
  const auto& w = spam ? spamWords : hamWords;
  std::string out;
  for (int i = 0; i < 5; ++i) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    out += (i ? " " : "") + w[(s >> 33) % w.size()];
  }
  return out;
}

inline const std::string kDuck = QF_DUCKDB_BIN;

class DecisionsLib : public ::testing::Test {
 protected:
  // The model's dimensions and the seed of its vectors.
  DecisionsLib(int dims = 8, int seed = 5) : dims_(dims), seed_(seed) {}

  void SetUp() override {
    dir_ = *base::MakeTempDir("decisions-test");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "decisions-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    lake::ResetMemberCaches();
    lake::ResetStaticForTest();
    ResetHeadCacheForTest();
    staticembed::testing::WriteModel(dir_ + "/embed/potion-base-32M", staticembed::testing::DefaultVocab(), dims_, seed_);
    lake::SetEnvLookup([this](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return kDuck;
      if (n == "VEXIL_EMBED_DIR") return dir_ + "/embed";
      return std::nullopt;
    });
  }
  void TearDown() override {
    Flush();
    SetEscalate(nullptr);
    lake::SetEnvLookup(nullptr);
    lake::replicateFetchFn.Reset();
    lake::ResetStaticForTest();
    ResetHeadCacheForTest();
    if (r_) (void)r_->Close();
    lake::ResetMemberCaches();
    (void)base::RemoveAll(dir_);
  }

  std::string dir_;
  std::unique_ptr<repo::Repo> r_;

 private:
  int dims_, seed_;
};

}  // namespace vexil::decisions::testing
