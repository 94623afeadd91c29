// DuckDB's parser, from the pinned library, read through a plain interface: what statements a
// text is, as DuckDB itself splits and reads it. The fuzz targets hold our gates, the planner and
// the document compilers to it.
#pragma once

#include <string>
#include <vector>

namespace duckjudge {

struct Statement {
  std::string type;  // DuckDB's statement type name: "SELECT", "COPY", "EXPLAIN", ...
  std::string text;  // the statement as DuckDB prints it back (empty when it cannot)
  // COPY: the file and direction, and the query copied (as DuckDB prints it; empty for a table).
  std::string copyPath;
  bool copyFrom = false;
  std::string copyQuery;
  // EXPLAIN: the type of the statement explained.
  std::string explained;
  // SELECT of one select node (no set operation): the alias of each item of its select list as
  // DuckDB read it ("" for an item without one); selectNode false otherwise.
  bool selectNode = false;
  std::vector<std::string> aliases;
};

struct Parsed {
  bool ok = false;
  std::string error;  // DuckDB's message when not ok
  std::vector<Statement> statements;
};

// Parses text as DuckDB would before running it. Never throws.
Parsed Parse(const std::string& text);

// Where DuckDB's lexer starts each token of text (byte offsets, in order), comments apart; and the
// offsets where it starts a comment. Both empty when it cannot read the text.
struct Tokens {
  std::vector<size_t> starts;
  std::vector<size_t> comments;
};
Tokens Tokenize(const std::string& text);

// Parses text as one expression list (a SELECT list); the number of expressions, -1 when DuckDB
// refuses it.
int ExpressionCount(const std::string& text);

}  // namespace duckjudge
