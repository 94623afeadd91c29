#include "lake/sqlgate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexil::lake {
namespace {

// Each text as both gates judge it: "" passes, otherwise a part of the refusal.
TEST(SQLGate, BothGatesReadTextAsDuckDBDoes) {
  struct Case {
    const char* text;
    const char* user;     // CheckUserSQL
    const char* partial;  // checkPartialText
  } cases[] = {
      {"SELECT 1", "", ""},
      {"SELECT ';' AS s FROM t ;; ", "", ""},
      {"SELECT f(\"a)\") FROM (SELECT 1) q", "", ""},
      {"  WITH x AS (SELECT 1) SELECT * FROM x;", "", ""},
      {"EXPLAIN ANALYZE SELECT 1", "", ""},
      // An escape string's \' is a quote inside it: this text is two statements to DuckDB.
      {"SELECT E'\\'') TO '/tmp/x.parquet' (FORMAT parquet); COPY (SELECT E'\\''", "several statements",
       "escape strings"},
      // Read with escapes, the quotes balance and nothing follows the statement.
      {"SELECT E'it\\'s' AS s", "", "escape strings"},
      {"SELECT e'\\\\' AS s", "", "escape strings"},
      // After a number DuckDB opens an escape string at e', after a name it does not.
      {"SELECT 1e'\\'' AS x", "two ways", "right after a name or number"},
      {"SELECT a1e'\\'' AS x", "two ways", "right after a name or number"},
      {"SELECT 1$$;$$", "two ways", "right after a name or number"},
      {"SELECT 1e'x' AS y", "", ""},  // no backslash: both readings agree
      {"SELECT 1 AS a$b", "", ""},
      // Comments nest: the first word after them is COPY, not SELECT.
      {"/* /* */ SELECT 1 */ COPY t TO '/tmp/x.csv'", "only queries", "comments"},
      {"/* c */ SELECT 1", "", "comments"},
      {"SELECT 1 -- trailing", "", "comments"},
      {"SELECT $$a;b$$", "", "dollar quotes"},
      {"SELECT $x$ ' $x$ AS s", "", "dollar quotes"},
      {"SELECT 1; SELECT 2", "several statements", "one statement"},
      {"SELECT 1; -- and a comment", "several statements", "comments"},
      {"SELECT 'x FROM t", "open", "do not balance"},
      {"SELECT \"x FROM t", "open", "do not balance"},
      {"SELECT 1 /* open", "open", "comments"},
      {"SELECT 1) TO '/tmp/x.csv' (FORMAT csv", "open", "do not balance"},
      {"SELECT (1", "open", "do not balance"},
      {"COPY t TO '/tmp/x.csv'", "only queries", "only queries"},
      {"ATTACH '/tmp/x.db'", "only queries", "only queries"},
      {"EXPLAIN COPY t TO 'x'", "only queries", "only queries"},
      {".shell ls", "command", "command"},
      // A line comment ends at a carriage return as well as at a line feed.
      {"SELECT 1 --c\r; DROP TABLE t", "several statements", "comments"},
      {"SELECT 1 AS x --c\r, 2 AS y", "", "comments"},
      {"--c\rCOPY t TO '/tmp/x.csv'", "only queries", "comments"},
      // A WITH whose common table expressions lead to a write is a write.
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", "only queries", "only queries"},
      {"with x(a) as materialized (select 1) update t set a = 1", "only queries", "only queries"},
      {"WITH RECURSIVE x(a) USING KEY (a) AS (SELECT 1), y AS NOT MATERIALIZED ((SELECT 2)) DELETE FROM t",
       "only queries", "only queries"},
      {"WITH x AS (SELECT 1) /* c */ INSERT INTO t VALUES (1)", "only queries", "comments"},
      {"EXPLAIN ANALYZE WITH x AS (SELECT 1) DELETE FROM t", "only queries", "only queries"},
      {"WITH insert AS (SELECT 1) SELECT * FROM insert", "", ""},
      {"WITH x AS (SELECT 'INSERT') (SELECT * FROM x) UNION SELECT 2", "", ""},
      {"WITH x AS (SELECT 1) FROM x", "", ""},
      // An escape string goes on after a line break as an escape string: its \' is a quote inside
      // it, and what follows the last part is a second statement.
      {"SELECT E'a'\n'\\'';COPY t TO '/tmp/x.csv';--'", "several statements", "comments"},
      {"SELECT E'a'\n'\\'' AS s", "", "escape strings"},
      {"SELECT E'a' --c\n'\\'';COPY t TO '/tmp/x.csv';--'", "several statements", "comments"},
      {"SELECT 'a'\n'b;c' AS s", "", ""},
      {"", "only queries", "only queries"},
  };
  for (const auto& c : cases) {
    for (int partial = 0; partial < 2; partial++) {
      const char* want = partial ? c.partial : c.user;
      base::Status st = partial ? checkPartialText(c.text) : CheckUserSQL(c.text);
      if (*want == '\0') {
        EXPECT_TRUE(st.ok()) << (partial ? "partial: " : "user: ") << c.text << ": " << st.message();
      } else {
        ASSERT_FALSE(st.ok()) << (partial ? "partial: " : "user: ") << c.text;
        EXPECT_NE(st.message().find(want), std::string::npos)
            << (partial ? "partial: " : "user: ") << c.text << ": " << st.message();
      }
    }
  }
}

// Blanking the comments the reader finds leaves what DuckDB reads outside them.
TEST(SQLGate, BlankCommentsKeepsEverythingOutsideComments) {
  struct Case {
    const char* text;
    const char* blanked;
  } cases[] = {
      {"SELECT 1 AS x --c\r, 2 AS y", "SELECT 1 AS x    \r, 2 AS y"},
      {"SELECT 1 -- a\n, 2", "SELECT 1     \n, 2"},
      {"SELECT '--' /* a /* b */ */, $$--$$ -- end", "SELECT '--'                , $$--$$       "},
      {"SELECT \"/*\" -- x", "SELECT \"/*\"     "},
      // A comment between the parts of a literal is a comment all the same.
      {"SELECT 'a' -- b\n'c'", "SELECT 'a'     \n'c'"},
  };
  for (const auto& c : cases) EXPECT_EQ(blankComments(c.text), c.blanked) << c.text;
}

TEST(SQLGate, ReadingMarksWhatItSaw) {
  sqlReading r = readSQL("  /* a */ SELECT 'a;b', \"c;d\", E'\\';' ; x");
  EXPECT_EQ(r.semicolons, 1);
  EXPECT_TRUE(r.comment);
  EXPECT_TRUE(r.escape);
  EXPECT_FALSE(r.open);
  EXPECT_EQ(r.first, 10u);
  EXPECT_TRUE(readSQL("SELECT $t$ x").open);
  EXPECT_TRUE(severalStatementsIn("SELECT 1; SELECT 2"));
  EXPECT_FALSE(severalStatementsIn("SELECT ';' ;;  "));
}

// Tokens as DuckDB's lexer cuts them, written back as "text" or "text!" for a number with a name
// glued to it.
TEST(SQLGate, TokensAsDuckDBCutsThem) {
  struct Case {
    const char* text;
    std::vector<std::string> toks;
  } cases[] = {
      {"SELECT DISTTgI''Creion", {"SELECT", "DISTTgI", "''", "Creion"}},
      {"'a'\"b\"", {"'a'", "\"b\""}},
      {"E'x' b'01' X'1F' N'n' a'z'", {"E'x'", "b'01'", "X'1F'", "N'n'", "a", "'z'"}},
      {"'it''s' \"a\"\"b\"", {"'it''s'", "\"a\"\"b\""}},
      {"1_000 1.5e-3 .5 1. 1abc 0x1F 1e", {"1_000", "1.5e-3", ".5", "1.", "1!", "abc", "0!", "x1F", "1!", "e"}},
      {"n::int x: y f(a:=1)", {"n", "::", "int", "x", ":", "y", "f", "(", "a", ":=", "1", ")"}},
      {"a<=b !x ? $1 $n", {"a", "<=", "b", "!", "x", "?", "$1", "$n"}},
      {"[1,{'a':2}] größe", {"[", "1", ",", "{", "'a'", ":", "2", "}", "]", "größe"}},
      // A literal goes on after blanks that hold a line break ('a'⏎'b' is 'ab'), line comments
      // among them; on one line, or after a block comment, two literals stand side by side.
      {"'a'\n'b' c", {"'a'\n'b'", "c"}},
      {"x'1F' \r\n\t'2' 'a'  'b'", {"x'1F' \r\n\t'2'", "'a'", "'b'"}},
      {"'a' -- c\n  'b''c'\n\n'd'", {"'a' -- c\n  'b''c'\n\n'd'"}},
      {"'a' /* c */\n'b' \"n\"\n\"m\"", {"'a'", "/*", "c", "*/", "'b'", "\"n\"", "\"m\""}},
  };
  for (const auto& c : cases) {
    std::string_view q = c.text;
    std::vector<std::string> got;
    for (const auto& t : lexSQL(q)) got.push_back(std::string(q.substr(t.at, t.len)) + (t.glued ? "!" : ""));
    EXPECT_EQ(got, c.toks) << c.text;
  }
  auto toks = lexSQL("(a [b] c)");
  std::vector<int> depths;
  for (const auto& t : toks) depths.push_back(t.depth);
  EXPECT_EQ(depths, (std::vector<int>{0, 1, 1, 2, 1, 1, 0}));

  EXPECT_EQ(keywordClass("SELECT"), sqlKeyword::reserved);
  EXPECT_EQ(keywordClass("Null"), sqlKeyword::reserved);
  EXPECT_EQ(keywordClass("notnull"), sqlKeyword::typeFunction);
  EXPECT_EQ(keywordClass("int"), sqlKeyword::columnName);
  EXPECT_EQ(keywordClass("year"), sqlKeyword::unreserved);
  EXPECT_EQ(keywordClass("Creion"), sqlKeyword::notKeyword);
  EXPECT_EQ(keywordClass("größe"), sqlKeyword::notKeyword);
}

}  // namespace
}  // namespace vexil::lake
