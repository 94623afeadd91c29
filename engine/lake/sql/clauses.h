// Cutting SQL text, and pruning members by WHERE conditions.
//
// What a query is, and whether it splits, is read from DuckDB's own parse tree (parse/shape.h);
// once the tree allows a split, the planner cuts the text with what is here, and the clauses it
// cuts must be the ones the tree holds. The text is walked with one lexical rule: single and
// double quotes open and close (a doubled quote closes and reopens, which leaves the state right)
// and parentheses nest. Only bytes outside quotes at depth 0 are "top level". On that rule
// findClauses finds a SELECT's clause keywords, topSplit cuts comma lists and ParseConjuncts reads
// the simple range conditions of a WHERE text, which MemberCanMatchAll then checks against a
// Parquet member's per-column minimum and maximum (the planner keeps only the conditions DuckDB's
// tree shows compare a column with plain literals).
//
// Everything here is pure and safe from any thread; every function returns a result for every
// input (unbalanced quotes or parentheses leave the rest of the text invisible). The patterns are
// compiled once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexil::lake {

// The lexical walk: calls f(i, depth) for every byte outside quotes, depth being the parenthesis
// depth before that byte. f returns how many bytes to move on (at least 1), or 0 to stop. Bytes
// stepped over are not read: a longer step is taken to cover balanced text.
template <typename F>
void walkUnquoted(std::string_view s, F&& f) {
  char quote = 0;
  int64_t depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
      i++;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      i++;
      continue;
    }
    const size_t step = f(i, depth);
    if (step == 0) return;
    if (step == 1 && c == '(') depth++;
    if (step == 1 && c == ')') depth--;
    i += step;
  }
}

// The same walk over the top level only: f(i) sees no parenthesis and nothing inside one.
template <typename F>
void walkTop(std::string_view s, F&& f) {
  walkUnquoted(s, [&](size_t i, int64_t depth) -> size_t {
    if (depth != 0 || s[i] == '(' || s[i] == ')') return 1;
    return f(i);
  });
}

// The offset of the ")" closing the "(" at open, or npos.
size_t matchParen(std::string_view s, size_t open);

// One clause keyword at the top level of a statement.
struct clausePos {
  std::string kw;  // as listed in clauseKeywords
  int64_t at = 0;  // offset of its first letter
  friend bool operator==(const clausePos&, const clausePos&) = default;
};

// Tried in this order at each position.
inline constexpr const char* clauseKeywords[] = {"from", "where", "group by", "having", "order by", "limit"};

// One prunable condition of a WHERE text.
struct Conjunct {
  std::string Col;  // the column as written: quotes and one qualifier removed, case kept
  std::string Op;   // "<", "<=", "=", ">=", ">" or "in"
  double Val = 0;   // the number compared with (seconds since the epoch for a time literal)
  std::vector<double> Vals;
  std::vector<std::string> StrVals;
  std::string Str;
  bool IsStr = false;
  // The qualifier written before the column (double quotes removed), empty when none: pruning a
  // table by a condition on another table of a join would be wrong.
  std::string Qual;
  // Val came from a date or time literal: DuckDB reads such a literal in the session's time zone
  // when it meets a TIMESTAMPTZ column, so the instant is known only to within a day.
  bool IsTime = false;
  friend bool operator==(const Conjunct&, const Conjunct&) = default;
};

// How far a time literal read as UTC can be from the instant DuckDB reads in any time zone.
inline constexpr double timeZoneSlackSecs = 14 * 3600;

// Per-member statistics of one member: column -> [min, max].
using MemberNumStats = std::map<std::string, std::vector<double>>;
using MemberStrStats = std::map<std::string, std::vector<std::string>>;

// The top-level clause keywords of a statement (trimmed, trailing semicolons removed), in text
// order. Two-word keywords match only with exactly one blank between the words.
std::vector<clausePos> findClauses(std::string_view text);
// The text of the first clause kw: from just after the keyword to the next found clause (or the
// end), trimmed; found false when kw is absent.
struct ClauseText {
  std::string text;
  bool found = false;
};
ClauseText clauseText(std::string_view stmt, const std::vector<clausePos>& cl, std::string_view kw);

// Top-level pieces of the text between separators, trimmed, empty ones dropped.
std::vector<std::string> topSplit(std::string_view text, char sep);
// Lower case, every run of white space one blank, trimmed.
std::string norm(std::string_view text);
// norm of the text without double quotes: two texts name the same thing when these are equal.
std::string unquoted(std::string_view text);
// Trims blanks, tabs, carriage returns and line feeds (and the rest of C's white space).
std::string_view trimSpace(std::string_view s);

// The FILTER (...) suffix that starts at or after start (white space skipped), and the offset
// just past it; ("", start) when there is none.
std::pair<std::string, int64_t> scanFilterClause(std::string_view text, int64_t start);

// A date or date-time literal read as UTC: (whole seconds since the epoch, ok).
std::pair<double, bool> parseTimeLiteral(std::string_view text);

// The prunable conditions of a WHERE text; empty when nothing is prunable (an "or" anywhere, or a
// comment).
std::vector<Conjunct> ParseConjuncts(std::string_view where);
// A numeric or string IN list: (conjunct, ok).
std::pair<Conjunct, bool> parseInList(const std::string& col, std::string_view list);

// Whether any row of a member with these statistics could satisfy every conjunct. A member is
// ruled out only when the test fails both on 64-bit floats and with both sides rounded to 32-bit
// floats, strict comparisons tested as their non-strict forms (DuckDB compares in the column's own
// type, which the statistics do not carry), and time conjuncts only beyond timeZoneSlackSecs.
bool MemberCanMatchAll(const MemberNumStats& num, const MemberStrStats& str, const std::vector<Conjunct>& cs);

// Whether the text holds, outside quotes, a comment ("--", "/*") or a dollar quote, none of which
// the lexical rule understands.
bool hasCommentOrDollarQuote(std::string_view text);
// Whether the text holds an escape string (E'...') with a backslash in it: DuckDB reads \' there as
// a quote inside the string, so the lexical rule would see its end elsewhere.
bool hasEscapeString(std::string_view text);

}  // namespace vexil::lake
