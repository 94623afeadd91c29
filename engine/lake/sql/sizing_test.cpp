/*
 * Checks the sizing report from both ends: column matching and text output on hand-filled values,
 * then CollectSizingFacts on a real Parquet file that DuckDB writes into the fixture's directory.
 * The expected strings are exact, so a change of spacing or wording in the report shows up here.
 */
#include "lake/sql/sizing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lake/libfixture_test.h"

namespace vexil::lake {
namespace {

using Strings = std::vector<std::string>;

TEST(SizingTest, ColumnsNamedOutsideLiterals) {
  std::map<std::string, int64_t> known = {{"a", 300}, {"B", 100}, {"cc", 5}};
  // Here 'a' is a string and "cc" is quoted, so both are stripped before matching; b finds B
  // whatever its case.
  EXPECT_EQ(columnsReferenced("SELECT sum(b), 'a' FROM t WHERE \"cc\" > 1", known), (Strings{"B"}));
  // The result is in byte order, which puts "B" before "a", and the second mention of a adds
  // nothing.
  EXPECT_EQ(columnsReferenced("SELECT a, b, A FROM t", known), (Strings{"B", "a"}));
  // The blanks on both sides of a literal stay, hence the double spaces.
  EXPECT_EQ(stripSQLLiterals("x 'it''s' y \"q\" z"), "x  y  z");
}

TEST(SizingTest, ReportLinesAndCommand) {
  SizingFacts f;
  f.Rows = 1234567;
  f.Members = 3;
  f.StoredBytes = 4096;
  f.ReadFraction = 0.25;
  f.ReadBytes = 1024;
  f.Columns = {"b"};
  f.GroupKey = "k";
  f.GroupKeyType = "VARCHAR(40)";
  f.GroupKeyChars = 40;
  f.scatterView = "events";
  EXPECT_EQ(formatSizing(f),
            "sizing inputs (measured from parquet footers, not estimated):\n"
            "  rows            1,234,567 across 3 member(s)\n"
            "  stored          4.0 KB\n"
            "  reads           1.0 KB of it (25.0%), columns: b\n"
            "  group key       k (VARCHAR(40))\n"
            "\n  size a cluster for it:\n"
            "    experiments/sizing/estimate.py --recommend \\\n"
            "        --rows 1234567 --read-fraction 0.250 \\\n"
            "        --group-key varchar --key-chars 40 \\\n"
            "        --groups $(brelmont sql --scatter \"SELECT count(DISTINCT k) FROM events\")\n");
  // Only the key is set, so the type alone decides the kind; an empty type is reported as unknown.
  SizingFacts g;
  g.GroupKey = "n";
  g.GroupKeyType = "BIGINT";
  EXPECT_NE(g.EstimatorCommand().find("--group-key integer"), std::string::npos);
  g.GroupKeyType = "";
  EXPECT_NE(formatSizing(g).find("  group key       n (type unknown)\n"), std::string::npos);
  SizingFacts none;
  none.Notes = {"why"};
  EXPECT_EQ(none.EstimatorCommand(), "experiments/sizing/estimate.py --recommend \\\n    --group-key none");
  EXPECT_NE(formatSizing(none).find("  note            why\n"), std::string::npos);
}

class SizingLib : public testing::LakeLib {};

TEST_F(SizingLib, FactsFromOneHeldFooter) {
  std::string path = dir_ + "/m.parquet";
  ASSERT_TRUE(runDuckTimed(testing::kDuck, {},
                           "COPY (SELECT range AS a, 'x' || range AS b FROM range(100)) TO " + sqlQuote(path) +
                               " (FORMAT parquet)",
                           false, std::chrono::seconds(60))
                  .ok());
  repo::AddOpts o;
  o.Name = "m.parquet";
  std::string h = r_->AddFileFull(path, o)->Hash;
  TableInfo t;
  t.View = "events";
  // The first hash is not held here, so the search must move on to the second.
  t.Members = {std::string(64, 'e'), h};
  t.Bytes = 1000;
  Plan p;
  p.ScatterView = "events";
  p.Mode = "aggregate";
  p.Partial = "SELECT count(b) FROM events";
  auto f = CollectSizingFacts(*r_, {t}, p, 2);
  EXPECT_EQ(f.Sampled, 1);
  // The sample has 100 rows and the table 2 members.
  EXPECT_EQ(f.Rows, 200);
  EXPECT_EQ(f.Columns, (Strings{"b"}));
  // Only b is referenced, so a keeps the fraction below 1.
  EXPECT_GT(f.ReadFraction, 0);
  EXPECT_LT(f.ReadFraction, 1);
  // No member held here: only the note.
  t.Members = {std::string(64, 'e')};
  f = CollectSizingFacts(*r_, {t}, p, 2);
  EXPECT_EQ(f.Sampled, 0);
  ASSERT_EQ(f.Notes.size(), 1u);
  EXPECT_EQ(f.Notes[0].rfind("no member of this table is held locally", 0), 0u);
  // Without a sample Rows stays 0 and its flag is left out, while the group key flag is still
  // printed.
  EXPECT_EQ(f.EstimatorCommand().find("--rows"), std::string::npos);
  EXPECT_NE(f.EstimatorCommand().find("--group-key"), std::string::npos);
}

}  // namespace
}  // namespace vexil::lake
