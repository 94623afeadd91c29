/*
 * Checks the cutting and pruning functions of clauses.h, and the number formatting of human.h.
 * Most tests run a table of cases and print the input when one fails. The pruning tests pass their
 * conditions through ParseConjuncts before MemberCanMatchAll, so a failure there can come from
 * either function. The tests share no state and can run in any order.
 */
#include "lake/sql/clauses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "lake/human.h"

namespace vexil::lake {
namespace {

std::vector<std::string> kws(std::string_view q) {
  std::vector<std::string> out;
  for (const auto& c : findClauses(q)) out.push_back(c.kw);
  return out;
}

// Keywords inside the subquery stand at depth 1 and are not reported. GROUP BY with a line break
// or two blanks is missed because the keyword is compared byte for byte. In the last case the
// stray ")" takes the depth to -1, which hides the "where" after it.
TEST(Clauses, FindsTopLevelKeywordsOnly) {
  struct Case {
    std::string q;
    std::vector<std::string> want;
  } cases[] = {
      {"SELECT a FROM t WHERE b IN (SELECT c FROM u WHERE d = 1) ORDER BY a", {"from", "where", "order by"}},
      {"SELECT 'from x' AS f FROM t", {"from"}},
      {"SELECT a FROM(t)", {"from"}},
      {"SELECT afrom FROM t", {"from"}},
      {"SELECT a FROM t GROUP\nBY a", {"from"}},
      {"SELECT a FROM t GROUP  BY a", {"from"}},
      {"SELECT extract(year from ts) FROM t GROUP BY 1 HAVING count(*) > 1 LIMIT 3",
       {"from", "group by", "having", "limit"}},
      {"SELECT \"from\" FROM t)where x", {"from"}},
  };
  for (const auto& c : cases) EXPECT_EQ(kws(c.q), c.want) << c.q;
  auto cl = findClauses("SELECT a FROM t WHERE b = 1");
  ASSERT_EQ(cl.size(), 2u);
  EXPECT_EQ(cl[0].at, 9);
  EXPECT_EQ(clauseText("SELECT a FROM t WHERE b = 1", cl, "where").text, "b = 1");
  EXPECT_FALSE(clauseText("SELECT a FROM t WHERE b = 1", cl, "limit").found);
}

TEST(Clauses, SplitsAndNormalises) {
  EXPECT_THAT(topSplit("a, f(b, c), 'x,y'", ','), ::testing::ElementsAre("a", "f(b, c)", "'x,y'"));
  EXPECT_THAT(topSplit("a,,b", ','), ::testing::ElementsAre("a", "b"));
  EXPECT_TRUE(topSplit("", ',').empty());
  EXPECT_THAT(topSplit("a(b)c", '('), ::testing::ElementsAre("a(b)c"));
  EXPECT_EQ(norm("  Sum( X )\n\tFROM  "), "sum( x ) from");
  EXPECT_EQ(unquoted("\"Region\"  "), "region");
}

TEST(Clauses, ReadsFilterSuffix) {
  std::string t = "count(*) FILTER (WHERE a = ')') + 1";
  // Offset 8 is just past "count(*)". The ")" inside quotes must not end the suffix, and the blank
  // before FILTER is not part of the returned text.
  auto [f, end] = scanFilterClause(t, 8);
  EXPECT_EQ(f, "FILTER (WHERE a = ')')");
  EXPECT_EQ(end, static_cast<int64_t>(t.find(" + 1")));
  std::string u = "count(*) + 1";
  EXPECT_EQ(scanFilterClause(u, 8), (std::pair<std::string, int64_t>{"", 8}));
  EXPECT_EQ(scanFilterClause("x filter y", 1).second, 1);
  EXPECT_EQ(scanFilterClause("x filter (where", 1).second, 1);
}

// 2024-01-01 is day 19723, times 86400 gives 1704067200, and 12:30:05 adds 45005 seconds. The
// nine-digit fraction changes nothing, while a tenth digit refuses the literal. A refused literal
// must also return 0.
TEST(Clauses, TimeLiterals) {
  struct Case {
    std::string in;
    double want;
    bool ok;
  } cases[] = {
      {"2024-01-01", 1704067200, true},
      {"2024-01-01 12:30:05", 1704112205, true},
      {"2024-01-01T12:30:05.123456789", 1704112205, true},
      {" 2024-02-29 1:00:00 ", 1709168400, true},
      {"2023-02-29", 0, false},
      {"2024-01-01 12:30", 0, false},
      {"2024-01-01 12:30:05.1234567890", 0, false},
      {"soon", 0, false},
  };
  for (const auto& c : cases) {
    auto [v, ok] = parseTimeLiteral(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(v, c.want) << c.in;
  }
}

TEST(Clauses, Conjuncts) {
  auto cs = ParseConjuncts("a > 1 AND b <= 2.5");
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].Col, "a");
  EXPECT_EQ(cs[0].Op, ">");
  EXPECT_EQ(cs[1].Val, 2.5);
  // These fail for different reasons: the parentheses hide the inner AND, "color" contains "or", a
  // comment or dollar quote gives up the whole text, and a mixed, empty or negated IN list matches
  // nothing usable.
  for (const char* none : {"(a > 1 AND b < 2)", "x BETWEEN 1 AND 5", "a = 1 OR b = 2", "color = 3", "d = DATE 'soon'",
                           "x IN (1, 'a')", "x IN ()", "x NOT IN (1)", "a <> 1", "x > 5 -- and y < 3",
                           "x > 5 /* c */", "s = $$a$$", "",
                           // An IN item of more than one literal is no literal.
                           "x IN ('sou' || 'th')", "x IN ('sou'\n'th')", "x IN ('a', 'b' || 'c')",
                           "x IN ('a''' || 'b')"})
    EXPECT_TRUE(ParseConjuncts(none).empty()) << none;

  cs = ParseConjuncts("ts >= TIMESTAMP '2024-01-01' and name = 'abc' and t.\"Col\" = 5");
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].Val, 1704067200);
  EXPECT_TRUE(cs[0].IsTime);
  EXPECT_TRUE(cs[1].IsStr);
  EXPECT_EQ(cs[1].Str, "abc");
  EXPECT_EQ(cs[2].Col, "Col");
  EXPECT_EQ(cs[2].Qual, "t");
  EXPECT_EQ(cs[0].Qual, "");

  cs = ParseConjuncts("x IN (1, 2.5) AND y in ('a', 'it''s')");
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_THAT(cs[0].Vals, ::testing::ElementsAre(1, 2.5));
  EXPECT_THAT(cs[1].StrVals, ::testing::ElementsAre("a", "it's"));
}

TEST(Clauses, MemberPruning) {
  // "bad" has one value instead of two and y has no entry at all, so neither can rule the member
  // out. In "x > 1 AND x < 5" the first condition is possible, and the second alone excludes the
  // range 10 to 20.
  MemberNumStats num{{"x", {10, 20}}, {"bad", {1}}};
  MemberStrStats str{{"s", {"b", "d"}}};
  struct Case {
    std::string where;
    bool can;
  } cases[] = {
      // Strict comparisons are tested as non-strict: DuckDB compares in the column's own type.
      {"x > 20", true},
      {"x >= 20", true},
      {"x > 20.5", false},
      {"x < 10", true},
      {"x < 9.5", false},
      {"x <= 10", true},
      {"x = 21", false},
      {"x IN (1, 30)", false},
      {"x IN (1, 15)", true},
      {"y = 100", true},
      {"bad = 100", true},
      {"s = 'a'", false},
      {"s = 'c'", true},
      {"s > 'd'", false},
      {"s >= 'd'", true},
      {"s IN ('a', 'e')", false},
      {"x > 1 AND x < 5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MemberCanMatchAll(num, str, ParseConjuncts(c.where)), c.can) << c.where;

  // A FLOAT statistic printed as 0.1 holds a row matching x >= 0.1000000001.
  EXPECT_TRUE(MemberCanMatchAll({{"f", {0.0, 0.1}}}, {}, ParseConjuncts("f >= 0.1000000001")));
  // 0.11 differs from 0.1 in 32-bit floats too, so both tests exclude the member.
  EXPECT_FALSE(MemberCanMatchAll({{"f", {0.0, 0.1}}}, {}, ParseConjuncts("f >= 0.11")));
  // A BIGINT minimum 9007199254740995 reads as ...996.
  EXPECT_TRUE(MemberCanMatchAll({{"b", {9007199254740996.0, 9007199254741100.0}}}, {},
                                ParseConjuncts("b < 9007199254740996")));
  // A time literal is known only to within the widest zone offset.
  MemberNumStats ts{{"ts", {1704067200 + 3 * 3600, 1704067200 + 5 * 3600}}};
  // The member covers 03:00 to 05:00 on 2024-01-01. The literal of that day plus 14 hours reaches
  // 14:00, past the minimum, so the member stays. The day before reaches only 14:00 on 2023-12-31,
  // which lies below the minimum.
  EXPECT_TRUE(MemberCanMatchAll(ts, {}, ParseConjuncts("ts <= '2024-01-01'")));
  EXPECT_FALSE(MemberCanMatchAll(ts, {}, ParseConjuncts("ts <= '2023-12-31'")));
  EXPECT_TRUE(MemberCanMatchAll(num, str, {}));
}

TEST(Clauses, CommentsAndDollarQuotes) {
  EXPECT_TRUE(hasCommentOrDollarQuote("a -- b"));
  EXPECT_TRUE(hasCommentOrDollarQuote("a /* b */"));
  EXPECT_TRUE(hasCommentOrDollarQuote("$tag$x$tag$"));
  // None of these counts: the first two are quoted, a$b$ is a name, $1 has no closing "$", and a
  // blank parts the two minus signs.
  EXPECT_FALSE(hasCommentOrDollarQuote("'--' \"/*\" a$b$ $1 x - -y"));
}

TEST(Clauses, HumanAndCommas) {
  struct Case {
    int64_t n;
    std::string h;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KB"},       {-5, "-5 B"},
               {1 << 20, "1.0 MB"}, {int64_t{1} << 30, "1.00 GB"}, {int64_t{3} << 40, "3.00 TB"},
               {512LL << 20, "512.0 MB"}};
  for (const auto& c : cases) EXPECT_EQ(human(c.n), c.h) << c.n;
  EXPECT_EQ(Commas(0), "0");
  EXPECT_EQ(Commas(999), "999");
  EXPECT_EQ(Commas(1000), "1,000");
  EXPECT_EQ(Commas(1234567), "1,234,567");
  EXPECT_EQ(Commas(9223372036854775807), "9,223,372,036,854,775,807");
}

// Random and hostile texts: every function answers, none hangs or reads out of bounds.
TEST(Clauses, SurvivesHostileText) {
  std::mt19937 rng(7);
  const std::string alphabet = "'\"() ,;.-*/$abcdefghijklmnoprstuvwxyz0123456789<>=\n\tANDORFROMWHERE";
  for (int i = 0; i < 2000; i++) {
    std::string s(rng() % 200, ' ');
    // About one byte in eight is arbitrary and the rest come from an alphabet rich in quotes,
    // parentheses and operators. The fixed seed repeats the same texts on each run with the same
    // library. Results are ignored here, since only returning normally matters.
    for (auto& c : s) c = rng() % 8 == 0 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
    findClauses(s);
    topSplit(s, ',');
    auto cs = ParseConjuncts(s);
    MemberCanMatchAll({}, {}, cs);
    scanFilterClause(s, static_cast<int64_t>(rng() % (s.size() + 1)));
    parseTimeLiteral(s);
  }
  // The nesting depth is a counter and not recursion, so a million open parentheses use no extra
  // stack.
  std::string big(1 << 20, '(');
  findClauses(big);
  ParseConjuncts(std::string(1 << 20, 'a') + " and ");
  std::string ands;
  for (int i = 0; i < 100000; i++) ands += "x > 1 and ";
  ands += "y < 2";
  EXPECT_EQ(ParseConjuncts(ands).size(), 100001u);
}

}  // namespace
}  // namespace vexil::lake
