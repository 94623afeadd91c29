// A fresh library for one lake test: its own temporary directory, the pinned DuckDB program, and
// every process-wide lake hook and cache put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "repo/repo.h"

namespace vexil::lake::testing {

inline const std::string kDuck = QF_DUCKDB_BIN;

// Moves by hand what a sync between two nodes of one library would move: every operation `to`
// lacks, then with `blobs` every blob it lacks, else only the manifests (".collection", ".table"),
// as a sync leaves them before any member is fetched.
inline void SyncByHand(repo::Repo& from, repo::Repo& to, bool blobs) {
  auto ops = from.OpsSince(*to.Vector());
  ASSERT_TRUE(ops.ok());
  auto in = to.IngestOps(*ops);
  ASSERT_TRUE(in.Err.ok()) << in.Err.message();
  auto files = from.ListFilesAny();
  ASSERT_TRUE(files.ok());
  for (const auto& f : *files) {
    const bool manifest = f.Name.ends_with(".collection") || f.Name.ends_with(".table");
    if ((blobs || manifest) && from.HasBlobLocal(f.Hash) && !to.HasBlobLocal(f.Hash)) {
      ASSERT_TRUE(to.ImportBlob(f.Hash, from.BlobPath(f.Hash)).ok());
    }
  }
  ResetMemberCaches();
}

// Opens, in dir, another node (named name) of the library `of` belongs to, with syncing off as
// in the tests' own libraries: the second node whose operations and blobs SyncByHand moves.
inline void OpenOtherNode(const repo::Repo& of, const std::string& dir, std::unique_ptr<repo::Repo>& out,
                          const std::string& name = "there") {
  repo::Options o;
  o.commit_sync = "off";
  auto r = repo::Repo::Init(dir, of.Config().Library, name, o);
  ASSERT_TRUE(r.ok()) << r.status().message();
  out = std::move(r).value();
}

class LakeLib : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("lake-test");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "test-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    ResetMemberCaches();
    SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return kDuck;
      return std::nullopt;
    });
  }
  void TearDown() override {
    SetEnvLookup(nullptr);
    SetFetchManifestFn(nullptr);
    if (r_) (void)r_->Close();
    ResetMemberCaches();
    ResetCatalogState();
    (void)base::RemoveAll(dir_);
  }
  // Declares a collection with the given manifest keys and no members.
  void Declare(const std::string& name, std::map<std::string, std::string> extra) {
    repo::TableEntry e;
    e.Name = CollectionName(name);
    e.Members = std::vector<std::string>{};
    e.Extra = std::move(extra);
    ASSERT_TRUE(r_->CommitTables({e}).ok());
    ResetMemberCaches();
  }
  std::string dir_;
  std::unique_ptr<repo::Repo> r_;
};

}  // namespace vexil::lake::testing
