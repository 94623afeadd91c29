/*
 * Decides from its text whether a SQL statement may run, and splits SQL into tokens. CheckUserSQL
 * and checkPartialText both go through gate, which trims the end, has walkSQL read quotes,
 * comments, parentheses and semicolons, and then judges the leading word. walkSQL also backs
 * blankComments and the search past a WITH, so these agree on where a quote or comment ends.
 * lexSQL is a scan of its own that shares the character tests and stringGoesOn with walkSQL, and
 * keywordClass looks a single word up in fixed lists.
 */
#include "lake/sqlgate.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"

namespace vexil::lake {

namespace {

// A character that continues a word or number in DuckDB's lexer (bytes of UTF-8 sequences
// included).
bool wordChar(char c) {
  // The character functions are defined only for EOF and unsigned char values, so a char with its
  // high bit set must be cast first.
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}
// A digit cannot start a tag, which keeps $1 from being read as the start of a dollar quote.
bool tagStart(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalpha(u) || c == '_' || u >= 0x80;
}
bool tagChar(char c) { return tagStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The end of the dollar-quote opener at i ("$$" or "$tag$"), or npos when there is none.
size_t dollarOpener(std::string_view q, size_t i) {
  // The tag may be empty: "$$" at 0 gives 1. "$ab$" gives 3, while "$1" gives npos.
  size_t j = i + 1;
  if (j < q.size() && tagStart(q[j])) {
    while (j < q.size() && tagChar(q[j])) j++;
  }
  if (j < q.size() && q[j] == '$') return j;
  return std::string_view::npos;
}

}  // namespace

// Tells whether a string literal that closed just before from goes on in another quoted part. That
// needs only blanks and line comments in between, with at least one line break: 'a' 'b' on one
// line are two literals, on two lines they are one. Returns the position of the next opening
// quote, or npos.
size_t stringGoesOn(std::string_view q, size_t from) {
  bool lineBreak = false;
  size_t i = from;
  while (i < q.size()) {
    const char c = q[i];
    if (c == '\n' || c == '\r') {
      lineBreak = true;
      i++;
    } else if (blank(c)) {
      i++;
    } else if (c == '-' && i + 1 < q.size() && q[i + 1] == '-') {
      // A line comment ends at its line break, which the literal needs before it goes on.
      i = q.find_first_of("\n\r", i);
      if (i == std::string_view::npos) return std::string_view::npos;
    } else {
      break;
    }
  }
  return lineBreak && i < q.size() && q[i] == '\'' ? i : std::string_view::npos;
}

namespace {

// The reader behind readSQL: at(i, quoted) is called for every character outside comments, quoted
// for those inside quotes and dollar quotes (their delimiters included).
template <class At>
sqlReading walkSQL(std::string_view q, At&& at) {
  sqlReading r;
  const size_t n = q.size();
  int64_t depth = 0;
  size_t i = 0;
  while (i < n) {
    const char c = q[i];
    if (c == '\'' || c == '"') {
      if (r.first == std::string_view::npos) r.first = i;
      // A backslash escapes only in E'...' where the E stands alone. In date'a\b' the e ends a
      // longer word, so the backslash could be read two ways and the text is marked ambiguous.
      bool afterE = c == '\'' && i > 0 && (q[i - 1] == 'e' || q[i - 1] == 'E');
      bool wordBefore = afterE && i > 1 && wordChar(q[i - 2]);
      bool escapes = afterE && !wordBefore;
      size_t j = i + 1;
      bool closed = false;
      // The comments between the parts of a literal that goes on after a line break.
      std::vector<std::pair<size_t, size_t>> between;
      while (j < n) {
        if (q[j] == '\\' && c == '\'') {
          if (escapes) {
            r.escape = true;
            // Passing over both characters keeps an escaped quote from closing the literal. This
            // can carry j beyond n, which the min in the loop below allows for.
            j += 2;
            continue;
          }
          if (wordBefore) r.ambiguous = true;
        }
        if (q[j] == c) {
          // Tested before the closing quote, because a doubled quote stands for one quote inside
          // the literal.
          if (j + 1 < n && q[j + 1] == c) {
            j += 2;
            continue;
          }
          if (size_t on = c == '\'' ? stringGoesOn(q, j + 1) : std::string_view::npos; on != std::string_view::npos) {
            // Only blanks and line comments lie before on, so each double dash here opens a
            // comment. A line break must come before on, so nl is found. The spans are kept to
            // leave these comments out of the calls to at.
            for (size_t k = j + 1; k < on; k++) {
              if (q[k] != '-' || k + 1 >= on || q[k + 1] != '-') continue;
              r.comment = true;
              const size_t nl = q.find_first_of("\n\r", k);
              between.emplace_back(k, nl);
              k = nl;
            }
            j = on + 1;
            continue;
          }
          closed = true;
          break;
        }
        j++;
      }
      // The calls wait until the whole literal has been read, since only then are the comments
      // between its parts known. An unclosed literal is reported up to the end of the text.
      for (size_t k = i; k < std::min(j + 1, n); k++) {
        bool inComment = false;
        for (const auto& [from, to] : between) inComment = inComment || (k >= from && k < to);
        if (!inComment) at(k, true);
      }
      if (!closed) {
        r.open = true;
        break;
      }
      i = j + 1;
      continue;
    }
    if (c == '-' && i + 1 < n && q[i + 1] == '-') {
      // As DuckDB's lexer: a line comment ends at a line feed or a carriage return.
      r.comment = true;
      size_t nl = q.find_first_of("\n\r", i);
      if (nl == std::string_view::npos) break;  // a line comment may end the text
      // The line break itself is left for the next round, so at sees it as a blank and the words
      // on both sides stay apart.
      i = nl;
      continue;
    }
    if (c == '/' && i + 1 < n && q[i + 1] == '*') {
      r.comment = true;
      // Block comments nest: an inner opener raises nest to 2, so the first closer only brings it
      // back to 1 and reading goes on to the second.
      int nest = 1;
      size_t j = i + 2;
      while (j < n && nest > 0) {
        if (q[j] == '/' && j + 1 < n && q[j + 1] == '*') {
          nest++;
          j += 2;
        } else if (q[j] == '*' && j + 1 < n && q[j + 1] == '/') {
          nest--;
          j += 2;
        } else {
          j++;
        }
      }
      if (nest > 0) {
        r.open = true;
        break;
      }
      i = j;
      continue;
    }
    if (c == '$') {
      size_t e = dollarOpener(q, i);
      if (e != std::string_view::npos) {
        if (i > 0 && wordChar(q[i - 1])) {
          // After a number DuckDB opens a dollar quote here, after a name it does not.
          r.ambiguous = true;
        } else {
          if (r.first == std::string_view::npos) r.first = i;
          r.dollar = true;
          std::string_view tag = q.substr(i, e - i + 1);
          // The closing delimiter must repeat the whole opener, so $a$ x $$ y $a$ is one literal.
          // The search starts after the opener so that it cannot find the opener itself.
          size_t end = q.find(tag, e + 1);
          const size_t stop = end == std::string_view::npos ? n : end + tag.size();
          for (size_t k = i; k < stop; k++) at(k, true);
          if (end == std::string_view::npos) {
            r.open = true;
            break;
          }
          i = stop;
          continue;
        }
      }
    }
    // The first character that is neither blank nor in a comment; gate reads the leading word from
    // here. Quotes and dollar quotes set it in their own branches.
    if (!blank(c) && r.first == std::string_view::npos) r.first = i;
    at(i, false);
    if (c == ';') {
      r.semicolons++;
      r.lastSemicolon = i;
    } else if (c == '(') {
      depth++;
    } else if (c == ')') {
      // Noted at once, because ")(" ends at depth 0 and would pass the test after the loop.
      if (--depth < 0) r.unbalanced = true;
    }
    i++;
  }
  if (depth != 0) r.unbalanced = true;
  return r;
}

}  // namespace

sqlReading readSQL(std::string_view q) {
  return walkSQL(q, [](size_t, bool) {});
}

// The result has the length of q, with blanks where comments stood, so an offset in one is valid
// in the other. Quoted text is copied as it is, even where it looks like a comment.
std::string blankComments(std::string_view q) {
  std::string out(q.size(), ' ');
  walkSQL(q, [&](size_t i, bool) { out[i] = q[i]; });
  return out;
}

namespace {

// DuckDB's keywords by class, as the pinned library lists them (duckdb_keywords()).
const std::set<std::string, std::less<>>& keywords(sqlKeyword k) {
  static const std::set<std::string, std::less<>> reserved = {
    "all", "analyse", "analyze", "and", "any", "array", "as", "asc", "asymmetric", "both", "case", "cast",
    "check", "collate", "column", "constraint", "create", "default", "deferrable", "desc", "describe",
    "distinct", "do", "else", "end", "except", "false", "fetch", "for", "foreign", "from", "group", "having",
    "in", "initially", "intersect", "into", "lambda", "lateral", "leading", "limit", "not", "null", "offset",
    "on", "only", "or", "order", "pivot", "pivot_longer", "pivot_wider", "placing", "primary", "qualify",
    "references", "returning", "select", "show", "some", "summarize", "symmetric", "table", "then", "to",
    "trailing", "true", "union", "unique", "unpivot", "using", "variadic", "when", "where", "window", "with",
  };
  static const std::set<std::string, std::less<>> typeFunction = {
    "anti", "asof", "at", "authorization", "binary", "by", "collation", "columns", "concurrently", "cross",
    "freeze", "full", "generated", "glob", "ilike", "inner", "is", "isnull", "join", "left", "like", "map",
    "natural", "notnull", "outer", "overlaps", "positional", "right", "semi", "similar", "struct",
    "tablesample", "try_cast", "unpack", "verbose",
  };
  static const std::set<std::string, std::less<>> columnName = {
    "between", "bigint", "bit", "boolean", "char", "character", "coalesce", "dec", "decimal", "exists",
    "extract", "float", "grouping", "grouping_id", "inout", "int", "integer", "interval", "national", "nchar",
    "none", "nullif", "numeric", "out", "overlay", "position", "precision", "real", "row", "setof", "smallint",
    "substring", "time", "timestamp", "treat", "trim", "values", "varchar", "xmlattributes", "xmlconcat",
    "xmlelement", "xmlexists", "xmlforest", "xmlnamespaces", "xmlparse", "xmlpi", "xmlroot", "xmlserialize",
    "xmltable",
  };
  static const std::set<std::string, std::less<>> unreserved = {
    "abort", "absolute", "access", "action", "add", "admin", "after", "aggregate", "also", "alter", "always",
    "assertion", "assignment", "attach", "attribute", "backward", "before", "begin", "cache", "call", "called",
    "cascade", "cascaded", "catalog", "centuries", "century", "chain", "characteristics", "checkpoint", "class",
    "close", "cluster", "comment", "comments", "commit", "committed", "compression", "configuration",
    "conflict", "connection", "constraints", "content", "continue", "conversion", "copy", "cost", "csv", "cube",
    "current", "cursor", "cycle", "data", "database", "day", "days", "deallocate", "decade", "decades",
    "declare", "defaults", "deferred", "definer", "delete", "delimiter", "delimiters", "depends", "detach",
    "dictionary", "disable", "discard", "document", "domain", "double", "drop", "each", "enable", "encoding",
    "encrypted", "enum", "error", "escape", "event", "exclude", "excluding", "exclusive", "execute", "explain",
    "export", "export_state", "extension", "extensions", "external", "family", "filter", "first", "following",
    "force", "forward", "function", "functions", "global", "grant", "granted", "groups", "handler", "header",
    "hold", "hour", "hours", "identity", "if", "ignore", "immediate", "immutable", "implicit", "import",
    "include", "including", "increment", "index", "indexes", "inherit", "inherits", "inline", "input",
    "insensitive", "insert", "install", "instead", "invoker", "isolation", "json", "key", "label", "language",
    "large", "last", "leakproof", "level", "listen", "load", "local", "location", "lock", "locked", "logged",
    "macro", "mapping", "match", "matched", "materialized", "maxvalue", "merge", "method", "microsecond",
    "microseconds", "millennia", "millennium", "millisecond", "milliseconds", "minute", "minutes", "minvalue",
    "mode", "month", "months", "move", "name", "names", "new", "next", "no", "nothing", "notify", "nowait",
    "nulls", "object", "of", "off", "oids", "old", "operator", "option", "options", "ordinality", "others",
    "over", "overriding", "owned", "owner", "parallel", "parser", "partial", "partition", "partitioned",
    "passing", "password", "percent", "persistent", "plans", "policy", "pragma", "preceding", "prepare",
    "prepared", "preserve", "prior", "privileges", "procedural", "procedure", "program", "publication",
    "quarter", "quarters", "quote", "range", "read", "reassign", "recheck", "recursive", "ref", "referencing",
    "refresh", "reindex", "relative", "release", "rename", "repeatable", "replace", "replica", "reset",
    "respect", "restart", "restrict", "returns", "revoke", "role", "rollback", "rollup", "rows", "rule",
    "sample", "savepoint", "schema", "schemas", "scope", "scroll", "search", "second", "seconds", "secret",
    "security", "sequence", "sequences", "serializable", "server", "session", "set", "sets", "share", "simple",
    "skip", "snapshot", "sorted", "source", "sql", "stable", "standalone", "start", "statement", "statistics",
    "stdin", "stdout", "storage", "stored", "strict", "strip", "subscription", "sysid", "system", "tables",
    "tablespace", "target", "temp", "template", "temporary", "text", "ties", "transaction", "transform",
    "trigger", "truncate", "trusted", "type", "types", "unbounded", "uncommitted", "unencrypted", "unknown",
    "unlisten", "unlogged", "until", "update", "use", "user", "vacuum", "valid", "validate", "validator",
    "value", "variable", "varying", "version", "view", "views", "virtual", "volatile", "week", "weeks",
    "whitespace", "within", "without", "work", "wrapper", "write", "xml", "year", "years", "yes", "zone",
  };
  // Any class without a case of its own gets the unreserved set, so a caller should pass one of
  // the four real classes, as keywordClass does.
  switch (k) {
    case sqlKeyword::reserved: return reserved;
    case sqlKeyword::typeFunction: return typeFunction;
    case sqlKeyword::columnName: return columnName;
    default: return unreserved;
  }
}

bool opChar(char c) { return std::string_view("~!@#^&|`+-*/%<>=").find(c) != std::string_view::npos; }
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The end of a run of digits with single underscores between them, from i (a digit).
size_t digitsEnd(std::string_view q, size_t i) {
  // An underscore is taken only between two digits: 1_000 is read whole, while 1__0 stops after
  // the 1.
  while (i < q.size() && digit(q[i])) {
    i++;
    if (i + 1 < q.size() && q[i] == '_' && digit(q[i + 1])) i++;
  }
  return i;
}

}  // namespace

// Case does not matter. A word with a byte outside ASCII, or longer than 32 characters, is
// answered without a lookup.
sqlKeyword keywordClass(std::string_view word) {
  if (word.size() > 32) return sqlKeyword::notKeyword;
  std::string low;
  for (char c : word) {
    if (static_cast<unsigned char>(c) >= 0x80) return sqlKeyword::notKeyword;
    low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (sqlKeyword k : {sqlKeyword::reserved, sqlKeyword::typeFunction, sqlKeyword::columnName, sqlKeyword::unreserved})
    if (keywords(k).count(low)) return k;
  return sqlKeyword::notKeyword;
}

// Gives each token its position, length and bracket depth. No branch recognises comments: a double
// dash would come out as an operator and the words after it as tokens, so comments have to be
// blanked beforehand, which blankComments does without moving an offset. Every token takes at
// least one character, so the loop always moves on.
std::vector<sqlToken> lexSQL(std::string_view q) {
  std::vector<sqlToken> out;
  const size_t n = q.size();
  int depth = 0;
  size_t i = 0;
  while (i < n) {
    const char c = q[i];
    if (blank(c)) {
      i++;
      continue;
    }
    sqlToken t;
    t.at = i;
    t.depth = depth;
    size_t j = i + 1;
    // Returns the position after the closing quote. An unclosed literal gives n and so takes the
    // rest of the text as one token; a string that goes on after a line break also stays one
    // token.
    auto quoted = [&](size_t from, char quote) {
      size_t k = from + 1;
      while (k < n) {
        if (q[k] == quote) {
          if (k + 1 < n && q[k + 1] == quote) {
            k += 2;
            continue;
          }
          if (size_t on = quote == '\'' ? stringGoesOn(q, k + 1) : std::string_view::npos; on != std::string_view::npos) {
            k = on + 1;
            continue;
          }
          return k + 1;
        }
        k++;
      }
      return n;
    };
    if (c == '"') {
      t.kind = sqlTokKind::quotedName;
      j = quoted(i, c);
    } else if (c == '\'') {
      t.kind = sqlTokKind::string;
      j = quoted(i, c);
    } else if (std::string_view("eEbBxXnN").find(c) != std::string_view::npos && i + 1 < n && q[i + 1] == '\'') {
      // The prefix letter belongs to the string. This branch has to come before the one for words,
      // which would take the letter as a name.
      t.kind = sqlTokKind::string;
      j = quoted(i + 1, '\'');
    } else if (tagStart(c)) {
      t.kind = sqlTokKind::word;
      while (j < n && wordChar(q[j])) j++;
    } else if (digit(c) || (c == '.' && i + 1 < n && digit(q[i + 1]))) {
      t.kind = sqlTokKind::number;
      // For .5 the scan stays on the dot, and the fraction step below reads the digits.
      j = digit(c) ? digitsEnd(q, i) : i;
      // Two dots in a row are no decimal point: in 1..2 the number ends after the 1.
      if (j < n && q[j] == '.' && !(j + 1 < n && q[j + 1] == '.')) {
        j++;
        if (j < n && digit(q[j])) j = digitsEnd(q, j);
      }
      if (j < n && (q[j] == 'e' || q[j] == 'E')) {
        // An exponent needs a digit: 1e-3 is one number, but in 1em the number ends after the 1,
        // and glued is set because the e touches it.
        size_t k = j + 1;
        if (k < n && (q[k] == '+' || q[k] == '-')) k++;
        if (k < n && digit(q[k])) j = digitsEnd(q, k);
      }
      t.glued = j < n && (wordChar(q[j]) || q[j] == '.');
    } else if (c == '?') {
      t.kind = sqlTokKind::param;
    } else if (c == '$') {
      t.kind = sqlTokKind::param;
      while (j < n && wordChar(q[j])) j++;
    } else if (opChar(c)) {
      t.kind = sqlTokKind::op;
      while (j < n && opChar(q[j])) j++;
    } else if (c == '(' || c == '[' || c == '{') {
      t.kind = sqlTokKind::open;
      depth++;
    } else if (c == ')' || c == ']' || c == '}') {
      // A closer carries the depth of its opener, so the tokens of "(a)" have depths 0, 1 and 0. A
      // closer without an opener takes the depth below zero.
      t.kind = sqlTokKind::close;
      depth--;
      t.depth = depth;
    } else if (c == ',') {
      t.kind = sqlTokKind::comma;
    } else if (c == ';') {
      t.kind = sqlTokKind::semicolon;
    } else if (c == '.') {
      t.kind = sqlTokKind::dot;
    } else if (c == ':') {
      t.kind = sqlTokKind::colon;
      if (i + 1 < n && q[i + 1] == ':') {
        t.kind = sqlTokKind::cast;
        j = i + 2;
      } else if (i + 1 < n && q[i + 1] == '=') {
        t.kind = sqlTokKind::assign;
        j = i + 2;
      }
    } else {
      t.kind = sqlTokKind::other;
    }
    t.len = j - i;
    out.push_back(t);
    i = j;
  }
  return out;
}


bool severalStatementsIn(std::string_view q) {
  while (!q.empty() && (blank(q.back()) || q.back() == ';')) q.remove_suffix(1);
  // With the trailing semicolons gone, one that is left outside quotes and comments stands between
  // statements: "SELECT 1;;" gives false and "SELECT 1; SELECT 2" gives true.
  return readSQL(q).semicolons > 0;
}

namespace {

// The word (upper-cased) or "(" at pos.
std::string wordAt(std::string_view q, size_t pos) {
  // Reading stops at the first character that is not a letter, so a digit or a quote at pos gives
  // "" just as the end of the text does.
  if (pos >= q.size()) return "";
  if (q[pos] == '(') return "(";
  std::string w;
  while (pos < q.size() && std::isalpha(static_cast<unsigned char>(q[pos])))
    w += static_cast<char>(std::toupper(static_cast<unsigned char>(q[pos++])));
  return w;
}

// EXPLAIN is not listed, because gate steps past it and judges the word behind it.
bool readsOnly(const std::string& w) {
  static const std::set<std::string> kReads = {"SELECT", "WITH",      "FROM",  "VALUES",  "TABLE", "DESCRIBE",
                                               "SHOW",   "SUMMARIZE", "PIVOT", "UNPIVOT", "("};
  return kReads.count(w) > 0;
}

// The first words of DuckDB's statements that do not only read.
bool writes(const std::string& w) {
  static const std::set<std::string> kOthers = {
      "INSERT",  "UPDATE",   "DELETE",   "CREATE", "DROP",       "ALTER",     "COPY",    "ATTACH",   "DETACH",
      "SET",     "RESET",    "PRAGMA",   "INSTALL", "FORCE",     "LOAD",      "CALL",    "EXPORT",   "IMPORT",
      "CHECKPOINT", "VACUUM", "BEGIN",   "START",  "COMMIT",     "END",       "ABORT",   "ROLLBACK", "TRUNCATE",
      "MERGE",   "USE",      "ANALYZE",  "PREPARE", "EXECUTE",   "DEALLOCATE", "COMMENT", "UPSERT",  "REPLACE",
      "GRANT",   "REVOKE",   "UNLISTEN", "LISTEN", "NOTIFY",     "CLUSTER",   "REINDEX", "LOCK",     "DESC",
      "EXPLAIN", "TRANSACTION"};
  return kOthers.count(w) > 0;
}

// Also true when there is no word. gate relies on this: it quotes the word only when this is
// false, so it never takes a substring from a position of npos.
bool startsStatement(const std::string& w) {
  return w.empty() || writes(w) || !std::isalpha(static_cast<unsigned char>(w[0]));
}

// The first word (upper-cased) of the statement a WITH's common table expressions lead to, in q
// after the WITH: the first word at the WITH's own depth that follows a ")" closing at that depth,
// other than the AS and USING KEY after a list of column names. "" when there is none (a statement
// in parentheses, or none at all).
std::string afterCommonTables(std::string_view q) {
  // Traced on WITH a(x) AS (SELECT 1) INSERT INTO t: the first ")" sets afterClose, AS clears it
  // without being taken, the second ")" sets it again, and INSERT is found. A comma clears it too,
  // so the name of the next table expression is not mistaken for the statement.
  int depth = 0;
  bool afterClose = false;
  size_t skipTo = 0;
  std::string found;
  walkSQL(q, [&](size_t i, bool quoted) {
    // The callback cannot stop the walk, so once a word is found the remaining calls do nothing.
    // skipTo passes over the letters of a word that was read in one go.
    if (!found.empty() || i < skipTo) return;
    const char c = q[i];
    if (quoted) {
      // Quoted text counts as something after the ")", whereas a comment never reaches this
      // callback and leaves afterClose as it was.
      afterClose = false;
      return;
    }
    if (blank(c)) return;
    if (c == '(') {
      depth++;
      afterClose = false;
      return;
    }
    if (c == ')') {
      depth--;
      afterClose = depth == 0;
      return;
    }
    if (depth != 0) return;
    if (tagStart(c) && (i == 0 || !wordChar(q[i - 1]))) {
      std::string w;
      size_t j = i;
      while (j < q.size() && wordChar(q[j])) w += static_cast<char>(std::toupper(static_cast<unsigned char>(q[j++])));
      skipTo = j;
      // Leaving out USING covers KEY as well, since afterClose is already cleared when KEY is
      // reached.
      if (afterClose && w != "AS" && w != "USING") found = w;
    }
    afterClose = false;
  });
  return found;
}

// The text without trailing blanks and ";".
std::string_view trimmedEnd(std::string_view q) {
  while (!q.empty() && (blank(q.back()) || q.back() == ';')) q.remove_suffix(1);
  return q;
}

enum class gateKind { user, partial };

// Runs its tests from the reading of the text to its meaning, and the first that fails gives the
// answer. The partial kind is the stricter one and has its own messages.
base::Status gate(std::string_view text, gateKind kind) {
  const bool partial = kind == gateKind::partial;
  // Trimmed first so that one query may end in semicolons; any that readSQL still counts comes
  // before more text.
  std::string_view q = trimmedEnd(text);
  sqlReading r = readSQL(q);
  // Comes before the rest, because every later test relies on the text having a single reading.
  if (r.ambiguous)
    return base::Error(partial ? "partial refused: a quote or dollar sign right after a name or number is not run"
                               : "a quote or dollar sign right after a name or number reads two ways: add a blank "
                                 "before it");
  if (partial && (r.comment || r.dollar))
    return base::Error("partial refused: comments and dollar quotes are not run");
  if (partial && r.escape) return base::Error("partial refused: escape strings are not run");
  // When a quote or comment is left open the count of semicolons says little, so the next test
  // answers instead.
  if (r.semicolons > 0 && !r.open)
    return base::Error(partial ? "partial refused: one statement only" : "several statements: one query per request");
  if (r.open || r.unbalanced)
    return base::Error(partial ? "partial refused: parentheses or quotes do not balance"
                               : "the query leaves a parenthesis, quote or comment open");
  // DuckDB's command-line shell takes a leading dot as the start of one of its own commands, which
  // are not SQL.
  if (r.first != std::string_view::npos && q[r.first] == '.')
    return base::Error("a command is not a query: one query per request");
  // The first word after blanks and comments (as DuckDB reads them), past EXPLAIN [ANALYZE].
  size_t pos = r.first;
  std::string w = pos == std::string_view::npos ? "" : wordAt(q, pos);
  auto next = [&] {
    // Reading the rest afresh passes over blanks and comments after the word. Its first counts
    // from after, so after is added back to get a position in q.
    size_t after = pos + w.size();
    sqlReading rest = readSQL(q.substr(after));
    if (rest.first == std::string_view::npos) {
      w.clear();
      return;
    }
    pos = after + rest.first;
    w = wordAt(q, pos);
  };
  // EXPLAIN ANALYZE runs the statement it explains, so the word behind it is held to the same rule
  // as a leading one.
  if (w == "EXPLAIN") {
    next();
    if (w == "ANALYZE") next();
  }
  // DuckDB also writes through WITH: WITH ... INSERT, UPDATE, DELETE.
  if (w == "WITH" && writes(afterCommonTables(q.substr(pos + w.size()))))
    return base::Error(partial ? "partial refused: only queries run"
                               : "only queries run here: a statement that writes or changes settings is refused");
  // Only listed words pass, so an empty text, or one that starts with a digit or a quote, is
  // refused here too.
  if (!readsOnly(w)) {
    if (partial) return base::Error("partial refused: only queries run");
    // A word that begins no statement is a mistyped query, not a write: it is answered as the
    // syntax error it is (and never run).
    if (!startsStatement(w)) return base::Errorf("syntax error at or near {}", base::Quote(q.substr(pos, w.size())));
    return base::Error("only queries run here: a statement that writes or changes settings is refused");
  }
  return base::OkStatus();
}

}  // namespace

base::Status CheckUserSQL(std::string_view q) { return gate(q, gateKind::user); }

// Unlike user text, a partial may hold no comments, dollar quotes or escape strings, even when it
// only reads.
base::Status checkPartialText(std::string_view query) { return gate(query, gateKind::partial); }

}  // namespace vexil::lake
