// The gate of SQL text from outside (a user's query, a peer's partial): one reader of quotes,
// comments and statement ends, the one DuckDB's own lexer applies, and the two entry points that
// judge what it read.
//
// The reader follows DuckDB: '…' and "…" with doubled quotes, '…' going on after a line break
// ('a'⏎'b' is one literal, read as its first part is), E'…' strings where a backslash escapes the
// next character, "--" comments to the next line feed or carriage return, nested
// "/* */" comments, and dollar quotes ($$…$$, $tag$…$tag$). A "'" right after an "e" that is part
// of a longer word or number is read differently by DuckDB depending on what comes before it
// (1e'…' is 1 and an escape string, a1e'…' a name and a plain one): such text with a backslash in
// the literal is marked ambiguous and refused by both gates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace vexil::lake {

struct sqlReading {
  int64_t semicolons = 0;      // ";" outside quotes and comments
  size_t lastSemicolon = 0;    // offset of the last of them
  bool open = false;           // a quote, comment or dollar quote left open at the end
  bool unbalanced = false;     // a ")" without its "(" or a "(" left open
  bool comment = false;        // a comment outside quotes
  bool dollar = false;         // a dollar quote
  bool escape = false;         // an escape string with a backslash in it
  bool ambiguous = false;      // a literal DuckDB may read as an escape string or not (see above)
  size_t first = std::string_view::npos;  // the first character outside blanks and comments
};
sqlReading readSQL(std::string_view q);
// Where a '…' literal (of any prefix) that closed just before `from` goes on: DuckDB reads blanks
// that hold a line break, line comments among them, and then a quote as the same literal going on
// ('a'⏎'b' is 'ab'; E'a'⏎'\'' is an escape string to its end). The offset of that quote, or npos.
size_t stringGoesOn(std::string_view q, size_t from);
// The text with every character of a comment, as readSQL reads them, made a blank: where the
// reader's comments lie, for holding them to DuckDB's lexer.
std::string blankComments(std::string_view q);

// Whether the text holds, outside quotes and comments, a ";" followed by anything but blanks,
// comments and more ";".
bool severalStatementsIn(std::string_view q);

// The user-SQL gate: exactly one reading statement (SELECT, WITH, FROM, VALUES, TABLE, DESCRIBE,
// SHOW, SUMMARIZE, PIVOT, UNPIVOT, a parenthesis, EXPLAIN [ANALYZE] of those; a WITH whose common
// table expressions lead to an INSERT, UPDATE or DELETE is a write), no command, nothing
// left open and parentheses that balance, so that it cannot end or comment out a statement it is
// wrapped in. Trailing ";" and blanks are allowed.
base::Status CheckUserSQL(std::string_view q);

// One token of SQL text as DuckDB's lexer cuts it, for text that readSQL found without comments,
// dollar quotes, escape strings, ambiguities or open quotes (the plain quote rules then hold).
enum class sqlTokKind {
  word,        // a bare name or keyword: a letter, "_" or non-ASCII byte, then those, digits and "$"
  quotedName,  // "…", a doubled quote inside standing for one
  string,      // '…', or one with a prefix letter (E'…', B'…', X'…', N'…'), with the parts it goes on in
  number,      // 12, 1_000, 1.5, .5, 1e-3
  param,       // ?, $1, $name
  op,          // a run of operator characters: ~ ! @ # ^ & | ` + - * / % < > =
  open,        // ( [ {
  close,       // ) ] }
  comma,
  semicolon,
  dot,
  colon,       // :
  cast,        // ::
  assign,      // :=
  other,       // anything DuckDB's lexer does not read (a stray byte)
};
struct sqlToken {
  sqlTokKind kind = sqlTokKind::other;
  size_t at = 0;
  size_t len = 0;
  int depth = 0;       // brackets of any kind open before the token
  bool glued = false;  // a number with a name character right after it ("1abc", "0x1F", "1e")
};
std::vector<sqlToken> lexSQL(std::string_view q);

// DuckDB's keyword classes (its duckdb_keywords()), for a bare word in any case; notKeyword for
// every other word, which DuckDB's grammar reads as a plain identifier.
enum class sqlKeyword { notKeyword, unreserved, columnName, typeFunction, reserved };
sqlKeyword keywordClass(std::string_view word);

// The partial gate: CheckUserSQL's reading and rules, and nothing the planner does not write
// (comments, dollar quotes, escape strings), since the text is spliced into a COPY.
base::Status checkPartialText(std::string_view query);

}  // namespace vexil::lake
