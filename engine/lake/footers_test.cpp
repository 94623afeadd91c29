/*
 * Checks the footer counts against real Parquet files written by DuckDB, then the cap setting and
 * the folding of part records. The fixture replaces the environment lookup with one backed by its
 * own fields, so a test changes a setting by assigning to a field and calling the function again.
 */
#include "lake/footers.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "base/files.h"
#include "lake/duck.h"

namespace vexil::lake {
namespace {

const std::string kDuckBin = QF_DUCKDB_BIN;

class FootersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("footers-test");
    // The lookup reads duck_ and env_ at each call, so changes made in mid-test take effect; a
    // name absent from env_ counts as unset.
    SetEnvLookup([this](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return duck_;
      auto it = env_.find(n);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }
  void TearDown() override {
    // The installed lookup captures this fixture, so it must be removed before the fixture is
    // destroyed.
    SetEnvLookup(nullptr);
    (void)base::RemoveAll(dir_);
  }
  std::string parquet(const std::string& name, int rows) {
    std::string path = dir_ + "/" + name;
    // Runs kDuckBin directly, so writing a file does not depend on what duck_ currently holds.
    auto out = runDuckTimed(kDuckBin, {},
                            "COPY (SELECT range AS x FROM range(" + std::to_string(rows) + ")) TO " + sqlQuote(path) +
                                " (FORMAT parquet)",
                            false, std::chrono::seconds(60));
    EXPECT_TRUE(out.ok()) << out.status().message();
    return path;
  }
  std::string dir_;
  std::string duck_ = kDuckBin;
  std::map<std::string, std::string> env_;
};

TEST_F(FootersTest, RowsFromFootersAndFilesAtTheCap) {
  std::string a = parquet("a.parquet", 1000), b = parquet("b.parquet", 999);
  EXPECT_EQ(mergeRows({a, b}), 1999);
  EXPECT_EQ(partialsAtCap({a, b}, 1000), 1);
  // The cap is inclusive: the file of exactly 999 rows counts along with the one of 1000.
  EXPECT_EQ(partialsAtCap({a, b}, 999), 2);

  // Anything unreadable counts 0: a file that is not Parquet, a missing one, no files, no DuckDB.
  ASSERT_TRUE(base::WriteFile(dir_ + "/bad.parquet", "not parquet").ok());
  EXPECT_EQ(mergeRows({a, dir_ + "/bad.parquet"}), 0);
  EXPECT_EQ(mergeRows({a, dir_ + "/missing.parquet"}), 0);
  EXPECT_EQ(mergeRows({}), 0);
  EXPECT_EQ(partialsAtCap({a, dir_ + "/bad.parquet"}, 10), 0);
  // A cap of 0 never runs anything: not even a DuckDB that cannot start is noticed.
  duck_ = dir_ + "/no-such-duckdb";
  EXPECT_EQ(partialsAtCap({a}, 0), 0);
  EXPECT_EQ(mergeRows({a}), 0);
}

TEST_F(FootersTest, GroupsCap) {
  const std::pair<const char*, int64_t> cases[] = {
      {"1000", 1000}, {" 1000 ", 1000}, {"0", 0}, {"-5", 0}, {"many", 0}, {"", 0}, {"10x", 0},
  };
  // Nothing is in env_ yet, so this covers the unset variable, as distinct from the empty text in
  // the table.
  EXPECT_EQ(groupsCap(), 0);
  for (auto [v, want] : cases) {
    env_["VEXIL_NUM_GROUPS_LIMIT"] = v;
    EXPECT_EQ(groupsCap(), want) << v;
  }
}

TEST_F(FootersTest, MergeParts) {
  EXPECT_TRUE(mergeParts({}).empty());
  std::vector<repo::QueryPart> in = {
      {"a", 2, 1.5, "", 100, ""},
      {"b", 3, 2.0, "", 50, "weight"},
      {"a", 4, 0.5, "oom", 10, "fit"},
      {"a", 1, 1.0, "later", 1, "ratio"},
  };
  auto out = mergeParts(in);
  ASSERT_EQ(out.size(), 2u);
  // The three "a" records add up to 2+4+1 members, 1.5+0.5+1.0 seconds and 100+10+1 rows; "oom"
  // and "fit" stay because they are the first non-empty texts. The seconds are exact binary
  // fractions, so comparing them for equality is sound.
  EXPECT_EQ(out[0], (repo::QueryPart{"a", 7, 3.0, "oom", 111, "fit"}));
  EXPECT_EQ(out[1], (repo::QueryPart{"b", 3, 2.0, "", 50, "weight"}));
}

}  // namespace
}  // namespace vexil::lake
