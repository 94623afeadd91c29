#include "lake/tables/footers.h"

#include <gtest/gtest.h>

#include <cctype>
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
    SetEnvLookup([this](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return duck_;
      auto it = env_.find(n);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }
  void TearDown() override {
    SetEnvLookup(nullptr);
    (void)base::RemoveAll(dir_);
  }
  std::string parquet(const std::string& name, int rows) {
    std::string path = dir_ + "/" + name;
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
  EXPECT_EQ(partialsAtCap({a, b}, 999), 2);

  // Anything unreadable counts 0: a file that is not Parquet, a missing one, no files, no DuckDB.
  ASSERT_TRUE(base::WriteFile(dir_ + "/bad.parquet", "not parquet").ok());
  EXPECT_EQ(mergeRows({a, dir_ + "/bad.parquet"}), 0);
  EXPECT_EQ(mergeRows({a, dir_ + "/missing.parquet"}), 0);
  EXPECT_EQ(mergeRows({}), 0);
  EXPECT_EQ(partialsAtCap({a, dir_ + "/bad.parquet"}, 10), 0);
  // A cap of 0 never runs anything: not even a DuckDB that cannot start is noticed. Footers
  // are read here, so the rows need no DuckDB either.
  duck_ = dir_ + "/no-such-duckdb";
  EXPECT_EQ(partialsAtCap({a}, 0), 0);
  EXPECT_EQ(mergeRows({a}), 1000);
}

// Row counts read from the footers here agree with DuckDB's own reading of the same files, over
// the shapes DuckDB writes: no rows, many row groups, nested and wide schemas, key-value metadata.
TEST_F(FootersTest, FooterRowsAgreeWithDuckDB) {
  struct Case {
    const char* name;
    std::string select;
    std::string opts;
  } cases[] = {
      {"empty", "SELECT range AS x FROM range(0)", ""},
      {"one row", "SELECT 1 AS x", ""},
      {"row groups", "SELECT range AS x, range::VARCHAR AS s FROM range(300000)", ", ROW_GROUP_SIZE 10000"},
      {"nested", "SELECT {'a': range, 'b': [range, 2], 'c': {'d': 'x' || range}} AS n, map([1], [range]) AS m "
                 "FROM range(777)", ""},
      {"metadata and no compression", "SELECT range::DECIMAL(38,0) AS d FROM range(5)",
       ", COMPRESSION uncompressed, KV_METADATA {k: 'v'}"},
  };
  for (const auto& c : cases) {
    std::string path = dir_ + "/c.parquet";
    auto w = runDuckTimed(kDuckBin, {}, "COPY (" + c.select + ") TO " + sqlQuote(path) + " (FORMAT parquet" + c.opts + ")",
                          false, std::chrono::seconds(60));
    ASSERT_TRUE(w.ok()) << c.name << ": " << w.status().message();
    auto duck = runDuckTimed(kDuckBin, {}, "SELECT sum(num_rows)::BIGINT AS n FROM parquet_file_metadata(" + sqlQuote(path) + ")",
                             true, std::chrono::seconds(60));
    ASSERT_TRUE(duck.ok()) << c.name;
    auto n = fileRowCount(path);
    ASSERT_TRUE(n.has_value()) << c.name;
    std::string got = lastJSONResult(*duck);
    while (!got.empty() && isspace(static_cast<unsigned char>(got.back()))) got.pop_back();
    EXPECT_EQ("[{\"n\":" + std::to_string(*n) + "}]", got) << c.name;
  }
}

// A footer that gives the row count more than once (a field written again before the struct's end)
// counts what DuckDB reads from it: the last count of the right type.
TEST_F(FootersTest, ACountGivenTwiceReadsAsDuckDBReadsIt) {
  const std::string f = *base::ReadFile(parquet("a.parquet", 1000));
  const uint32_t len = static_cast<uint8_t>(f[f.size() - 8]) | static_cast<uint8_t>(f[f.size() - 7]) << 8 |
                       static_cast<uint8_t>(f[f.size() - 6]) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(f[f.size() - 5])) << 24;
  const std::string footer = f.substr(f.size() - 8 - len, len);
  ASSERT_EQ(footer.back(), '\0') << "the struct's end";
  // Fields appended before the end: a long-form header (type, then the zigzag id 3) and its value.
  const struct {
    const char* name;
    std::string extra;
    int64_t rows;
  } cases[] = {
      {"the count again", std::string("\x06\x06\x0e", 3), 7},
      {"twice more", std::string("\x06\x06\x0e\x06\x06\x2a", 6), 21},
      {"again as another type", std::string("\x05\x06\x0e", 3), 1000},
  };
  for (const auto& c : cases) {
    const std::string twice = footer.substr(0, footer.size() - 1) + c.extra + '\0';
    EXPECT_EQ(footerRowCount(twice), c.rows) << c.name;
    const uint32_t n = static_cast<uint32_t>(twice.size());
    std::string file = f.substr(0, f.size() - 8 - len) + twice;
    for (int i = 0; i < 4; i++) file += static_cast<char>(n >> (8 * i) & 0xff);
    file += "PAR1";
    const std::string path = dir_ + "/twice.parquet";
    ASSERT_TRUE(base::WriteFile(path, file).ok());
    EXPECT_EQ(fileRowCount(path), c.rows) << c.name;
    auto duck = runDuckTimed(kDuckBin, {}, "SELECT num_rows::BIGINT AS n FROM parquet_file_metadata(" + sqlQuote(path) + ")",
                             true, std::chrono::seconds(60));
    ASSERT_TRUE(duck.ok()) << c.name << ": " << duck.status().message();
    std::string got = lastJSONResult(*duck);
    while (!got.empty() && isspace(static_cast<unsigned char>(got.back()))) got.pop_back();
    EXPECT_EQ(got, "[{\"n\":" + std::to_string(c.rows) + "}]") << c.name << ": DuckDB's reading";
  }
}

// Footers are outside input (peers' partials): damage gives no count, never a crash or a wait.
TEST_F(FootersTest, DamagedFootersCountNothing) {
  std::string a = parquet("a.parquet", 1000);
  auto whole = base::ReadFile(a);
  ASSERT_TRUE(whole.ok());
  const std::string& f = *whole;
  uint32_t len = static_cast<uint8_t>(f[f.size() - 8]) | static_cast<uint8_t>(f[f.size() - 7]) << 8 |
                 static_cast<uint8_t>(f[f.size() - 6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(f[f.size() - 5])) << 24;
  const std::string footer = f.substr(f.size() - 8 - len, len);
  ASSERT_EQ(footerRowCount(footer), 1000);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut inside the schema", footer.substr(0, 8)},
      {"structs nested past the bound", std::string(100000, '\x1c')},
      {"a list longer than its bytes", std::string("\x19\xfc\xff\xff\xff\xff\x0f", 7)},
      {"a varint without end", "\x16" + std::string(20, '\xff')},
      {"the count of another type", std::string("\x15\x02\x28\x00\x00", 5)},
      {"a negative count", std::string("\x36\x01\x00", 3)},
      {"an unknown type", std::string("\x1d\x00", 2)},
      {"no count", std::string("\x15\x02\x00", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(footerRowCount(c.bytes), std::nullopt) << c.name;
  EXPECT_EQ(footerRowCount(std::string("\x36\xd0\x0f\x00", 4)), 1000);  // field 3 alone

  // Files: an encrypted footer and a footer length past the file are left to DuckDB.
  std::string pare = f;
  pare.replace(pare.size() - 4, 4, "PARE");
  std::string longLen = f;
  longLen[longLen.size() - 5] = '\x7f';
  for (const auto& [name, bytes] : {std::pair{"pare", pare}, std::pair{"long", longLen}}) {
    std::string p = dir_ + "/" + name + ".parquet";
    ASSERT_TRUE(base::WriteFile(p, bytes).ok());
    EXPECT_EQ(fileRowCount(p), std::nullopt) << name;
  }
  EXPECT_EQ(fileRowCount(dir_), std::nullopt);
}

TEST_F(FootersTest, GroupsCap) {
  const std::pair<const char*, int64_t> cases[] = {
      {"1000", 1000}, {" 1000 ", 1000}, {"0", 0}, {"-5", 0}, {"many", 0}, {"", 0}, {"10x", 0},
  };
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
  EXPECT_EQ(out[0], (repo::QueryPart{"a", 7, 3.0, "oom", 111, "fit"}));
  EXPECT_EQ(out[1], (repo::QueryPart{"b", 3, 2.0, "", 50, "weight"}));
}

}  // namespace
}  // namespace vexil::lake
