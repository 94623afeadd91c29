/*
 * Checks the text rules for store roots and the statements that precede an object-store query. One
 * test runs tables of roots and path pairs through IsURI, ValidStoreRoot and InsideRoot. The other
 * swaps the environment lookup for a local map, so the expected StoreLoadStmts output does not
 * hang on the caller's environment.
 */
#include "lake/stores/stores.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lake/duck.h"
#include "lake/envfake_test.h"

namespace vexil::lake {
namespace {

TEST(StoresTest, RootRules) {
  const std::pair<const char*, bool> uris[] = {
      {"s3://bucket/x", true}, {"a://b", true},      {"gs://b/p", true},  {"://x", false},
      {"file:///data", false}, {"/data/x", false},   {"", false},         {"abfss://c@a/p", true},
  };
  for (auto [s, want] : uris) EXPECT_EQ(IsURI(s), want) << s;

  const std::pair<const char*, bool> valid[] = {
      {"", false},         {"   ", false},         {"data/x", false},        {"/data/x", true},
      {" /data/x ", true}, {"gs://b/p", true},      {"s3://b/p", true},       {"az://c/p", true},
      {"abfss://c@a/p", true},
      // Object stores this build cannot read are no store roots.
      {"ftp://x/y", false}, {"r2://b/p", false},    {"a://b", false},
  };
  for (auto [s, want] : valid) EXPECT_EQ(ValidStoreRoot(s), want) << s;

  // Paths are compared by whole parts after "." and ".." are resolved, so "/ab" is not under "/a",
  // and "/a/b/../../etc" becomes "/etc" and falls outside.
  struct Inside {
    const char *dst, *src;
    bool want;
  } inside[] = {
      {"/a/b/", "/a", true},       {"/a", "/a", true},           {"/a/", "/a//", true},
      {"/ab", "/a", false},        {"/a/b/../../etc", "/a", false}, {"/a/./b", "/a", true},
      {"/a/b/../c", "/a", true},   {"/x", "/", true},            {"s3://b/p/q", "s3://b/p/", true},
      {"s3://b/pq", "s3://b/p", false},
  };
  for (const auto& c : inside) EXPECT_EQ(InsideRoot(c.dst, c.src), c.want) << c.dst << " under " << c.src;
}

TEST(StoresTest, Preamble) {
  std::map<std::string, std::string> env;
  SetEnvLookup(testing::EnvFrom(env));
  EXPECT_TRUE(StoreLoadStmts("/data/store").empty());
  EXPECT_TRUE(StoreLoadStmts("file:///data").empty());
  using L = std::vector<std::string>;
  EXPECT_EQ(StoreLoadStmts("abfss://c@acct/p"),
            (L{".output /dev/null", "INSTALL azure; LOAD azure;",
               "CREATE SECRET IF NOT EXISTS vexil_store (TYPE azure, PROVIDER credential_chain);", ".output"}));
  EXPECT_EQ(StoreLoadStmts("gs://b/p")[1], "INSTALL httpfs; LOAD httpfs;");
  EXPECT_EQ(StoreLoadStmts("gs://b/p")[2], "CREATE SECRET IF NOT EXISTS vexil_store (TYPE gcs, PROVIDER credential_chain);");
  EXPECT_EQ(StoreLoadStmts("s3://b/p")[2], "CREATE SECRET IF NOT EXISTS vexil_store (TYPE s3, PROVIDER credential_chain);");
  EXPECT_EQ(StoreLoadStmts("r2://b/p")[2], "CREATE SECRET IF NOT EXISTS vexil_store (TYPE s3, PROVIDER credential_chain);");
  // The map is changed after the lookup was installed. A set value replaces the CREATE SECRET
  // statement, with its outer blanks trimmed, but the extension is still loaded.
  env["VEXIL_STORE_INIT"] = "  CREATE SECRET s (TYPE s3, KEY_ID 'k');  ";
  EXPECT_EQ(StoreLoadStmts("s3://b/p"),
            (L{".output /dev/null", "INSTALL httpfs; LOAD httpfs;", "CREATE SECRET s (TYPE s3, KEY_ID 'k');", ".output"}));
  // The lookup must not outlive env, which is local to this test.
  SetEnvLookup(nullptr);
}

}  // namespace
}  // namespace vexil::lake
