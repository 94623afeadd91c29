// Store scans and queries: pruning a store's members by a query's WHERE, the view over the kept
// members, the query run, and the object-store cost report.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "lake/sql/clauses.h"
#include "lake/human.h"
#include "lake/sql/settings.h"
#include "lake/stores/stores.h"
#include "lake/stores/storestage.h"

namespace vexil::lake {

// Trailing semicolons are cut first so that they do not end up in the clause text. A query without
// a WHERE gives "", which PlanStoreScan takes as no condition to prune by.
std::string WhereOf(std::string_view query) {
  std::string_view q = trimSpace(query);
  while (!q.empty() && q.back() == ';') q.remove_suffix(1);
  std::string s(q);
  auto cl = findClauses(s);
  auto ct = clauseText(s, cl, "where");
  return ct.found ? ct.text : "";
}

// Total, TotalRows and TotalBytes count all members; Rows, Bytes and Paths cover just the kept
// ones. With three members of 10 rows each and one pruned, TotalRows is 30 and Rows is 20.
StoreScan PlanStoreScan(const StoreManifest& m, std::string_view where) {
  StoreScan s;
  s.Name = m.Name;
  s.Total = static_cast<int64_t>(m.Members.size());
  auto cs = ParseConjuncts(where);
  // Shared empty statistics for members that have none recorded. Being static, they let both arms
  // of the conditionals below be references, so no statistics are copied.
  static const MemberNumStats noNum;
  static const MemberStrStats noStr;
  for (const auto& mem : m.Members) {
    s.TotalRows += mem.Rows;
    s.TotalBytes += mem.Bytes;
    // Without conjuncts there is nothing to test, so the lookups are skipped and the member is
    // kept.
    if (!cs.empty()) {
      auto n = m.Stats.find(mem.Path);
      auto t = m.StrStats.find(mem.Path);
      if (!MemberCanMatchAll(n == m.Stats.end() ? noNum : n->second, t == m.StrStats.end() ? noStr : t->second, cs))
        continue;
    }
    s.Paths.push_back(mem.Path);
    s.Rows += mem.Rows;
    s.Bytes += mem.Bytes;
  }
  return s;
}

namespace {

// Quotes an SQL identifier by doubling inner quotes: a"b becomes "a""b".
std::string dq(std::string_view s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"') o += '"';
    o += c;
  }
  return o + "\"";
}

// A recursive-descent check of a DuckDB type text.
struct TypeParser {
  std::string_view s;
  // The cursor shared by all methods. Each one moves it past what it accepted; after a false
  // result the whole parse is given up, so nobody has to move it back.
  size_t i = 0;
  // Nesting of type() calls now open. It is not restored on failure, because a failed parse is not
  // resumed.
  int depth = 0;
  void blanks() {
    while (i < s.size() && s[i] == ' ') i++;
  }
  static bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
  // A word does not begin with a digit (that would be a number, not a name).
  bool word() {
    if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    size_t b = i;
    while (i < s.size() && wordChar(s[i])) i++;
    return i > b;
  }
  // Accepts a double-quoted name and leaves the cursor after the closing quote. A NUL or line
  // break inside refuses it, as does a missing closing quote.
  bool quotedName() {
    if (i >= s.size() || s[i] != '"') return false;
    i++;
    while (i < s.size()) {
      char c = s[i];
      if (c == '\0' || c == '\n' || c == '\r') return false;
      if (c == '"') {
        // A doubled quote belongs to the name, so "a""b" is read as one name and not as two.
        if (i + 1 < s.size() && s[i + 1] == '"') {
          i += 2;
          continue;
        }
        i++;
        return true;
      }
      i++;
    }
    return false;
  }
  bool number() {
    size_t b = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
    return i > b;
  }
  // One member inside "(...)" of a nested type: a `"name" type` field, or a type (words may name
  // a field: "a INTEGER").
  bool typeArg() {
    blanks();
    if (i < s.size() && s[i] == '"') {
      if (!quotedName()) return false;
      blanks();
      return type();
    }
    // An unquoted field name needs no case of its own: in "a INTEGER" type() reads both words and
    // takes the last as the type.
    return type();
  }
  // Only DuckDB's parameterised types take "(...)": sizes of numbers, or member types and fields.
  // (A word before "(" that is no such type could be a function call in the type's modifiers.)
  static int paramKind(std::string_view w) {
    // Returns 1 for types whose parentheses hold numbers, 2 for those holding types or fields, and
    // 0 for words that may not be followed by "(". The case of the word does not matter.
    std::string u(w);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (u == "DECIMAL" || u == "NUMERIC" || u == "VARCHAR" || u == "CHAR" || u == "BPCHAR") return 1;
    if (u == "STRUCT" || u == "MAP" || u == "UNION" || u == "LIST" || u == "ARRAY") return 2;
    return 0;
  }
  // Starts just after "(" and consumes the closing ")". At least one number is needed, so "18,3)"
  // passes, while ")" and "18,)" do not.
  bool numbersOnly() {
    for (;;) {
      blanks();
      if (!number()) return false;
      blanks();
      if (i < s.size() && s[i] == ',') {
        i++;
        continue;
      }
      if (i < s.size() && s[i] == ')') {
        i++;
        return true;
      }
      return false;
    }
  }
  // Reads one or more words, then an optional "(...)", then array suffixes. DECIMAL(18,3)[] and
  // STRUCT(a INTEGER, "b c" VARCHAR)[3] both pass. It calls typeArg for nested members, which
  // calls back here.
  bool type() {
    // Bounds the recursion: a 33rd nested level is refused.
    if (++depth > 32) return false;
    blanks();
    size_t wb = i;
    if (!word()) return false;
    std::string_view last = s.substr(wb, i - wb);
    for (;;) {
      size_t save = i;
      blanks();
      if (i < s.size() && wordChar(s[i])) {
        size_t b = i;
        if (!word()) return false;
        // Only the word right before "(" chooses the parameter kind: for "a DECIMAL(10,2)" that is
        // DECIMAL, not a.
        last = s.substr(b, i - b);
        continue;
      }
      i = save;
      break;
    }
    blanks();
    if (i < s.size() && s[i] == '(') {
      int kind = paramKind(last);
      if (kind == 0) return false;
      i++;
      if (kind == 1) {
        if (!numbersOnly()) return false;
      } else {
        for (;;) {
          if (!typeArg()) return false;
          blanks();
          if (i < s.size() && s[i] == ',') {
            i++;
            continue;
          }
          if (i < s.size() && s[i] == ')') {
            i++;
            break;
          }
          return false;
        }
      }
    }
    for (;;) {
      blanks();
      if (i < s.size() && s[i] == '[') {
        i++;
        // The result is ignored on purpose: "[]" is a list and "[3]" a fixed-size array, and both
        // are accepted.
        number();
        if (i >= s.size() || s[i] != ']') return false;
        i++;
        continue;
      }
      break;
    }
    // Siblings therefore do not add up: a STRUCT with 40 plain fields never goes deeper than 2.
    depth--;
    return true;
  }
};

}  // namespace

// Decides whether a type may be put into a statement unquoted. The parse must reach the end of the
// text, so "INTEGER) AS x" is refused at its ")".
bool plainTypeText(std::string_view t) {
  if (t.empty() || t.size() > 4096) return false;
  TypeParser p{t};
  if (!p.type()) return false;
  p.blanks();
  return p.i == t.size();
}

// Builds one of three views: over the kept files, an empty one with the schema's columns, or an
// empty one with a single NULL column. The view exists even when pruning left no files, so a query
// naming it still binds.
std::string StoreViewStmt(std::string_view name, const std::vector<std::string>& paths,
                          const std::vector<SchemaCol>& schema) {
  std::string head = "CREATE OR REPLACE VIEW " + dq(name) + " AS ";
  if (!paths.empty()) {
    std::string list;
    // With union_by_name DuckDB matches columns across files by name and fills those a file lacks
    // with NULL.
    for (size_t i = 0; i < paths.size(); i++) list += (i ? "," : "") + sqlQuote(paths[i]);
    return head + "SELECT * FROM read_parquet([" + list + "], union_by_name=true);";
  }
  bool typed = !schema.empty();
  // One type that does not parse drops the whole typed form, since the types go into the CASTs
  // below as they are.
  for (const auto& c : schema)
    if (!plainTypeText(c.Type)) typed = false;
  if (typed) {
    std::string items;
    for (size_t i = 0; i < schema.size(); i++)
      items += (i ? ", " : "") + std::string("CAST(NULL AS ") + schema[i].Type + ") AS " + dq(schema[i].Name);
    return head + "SELECT " + items + " WHERE false;";
  }
  return head + "SELECT NULL WHERE false;";
}

base::Status RunStoreQuery(const std::vector<std::string>& stmts, std::string_view query, bool jsonOut,
                           const Writer& w, const std::vector<std::string>& post, const base::Context& ctx) {
  std::string bin = DuckdbBinary();
  if (bin.empty()) return base::Error("a store query needs DuckDB (install the duckdb CLI or set VEXIL_DUCKDB)");
  return runDuckStream(bin, stmts, query, jsonOut, QueryTimeout(), w, post, ctx);
}

// Turns on DuckDB's in-memory log, which CostReportStmts reads later. Both must run in the same
// DuckDB process, with the measured query between them.
std::vector<std::string> CostSetupStmts() {
  return {".output /dev/null", "SET logging_storage='memory';", "SET logging_level='debug';", "SET enable_logging=true;",
          ".output"};
}

// The report goes to its own file so that it does not mix with the query's output; the final
// ".output" switches back. A range is inclusive, so "bytes 0-99" counts 100. HEAD counts 0 because
// its Content-Length describes a body that is not sent. regexp_extract gives '' when nothing
// matches, hence the comparisons with ''.
std::vector<std::string> CostReportStmts(const std::string& file) {
  std::string q =
      "SELECT verb, count(*) AS reqs,\n"
      "sum(CASE WHEN verb = 'HEAD' THEN 0\n"
      "WHEN r1 <> '' THEN r1::BIGINT - r0::BIGINT + 1\n"
      "WHEN clen <> '' THEN clen::BIGINT\n"
      "ELSE 0 END) AS bytes\n"
      "FROM (SELECT regexp_extract(message, '''type'': (\\w+)', 1) AS verb,\n"
      "regexp_extract(message, 'Content-Range=bytes (\\d+)-(\\d+)', 1) AS r0,\n"
      "regexp_extract(message, 'Content-Range=bytes (\\d+)-(\\d+)', 2) AS r1,\n"
      "regexp_extract(message, 'Content-Length=(\\d+)', 1) AS clen\n"
      "FROM duckdb_logs WHERE type = 'HTTP')\n"
      "GROUP BY verb;";
  return {".mode csv", ".headers off", ".output " + file, q, ".output"};
}

// Reads lines such as "GET,12,4096": verb, requests, bytes. An unreadable file gives a report of
// zeros, and lines with fewer than three fields are skipped.
CostReport ParseCostReport(const std::string& path) {
  CostReport r;
  auto content = base::ReadFile(path);
  if (!content.ok()) return r;
  std::string_view all = trimSpace(*content);
  size_t i = 0;
  // The bound is inclusive because i lands one past the end after the last line, which ends the
  // loop. The field loop below works alike, so a trailing comma yields an empty last field.
  while (i <= all.size()) {
    size_t e = all.find('\n', i);
    if (e == std::string_view::npos) e = all.size();
    std::string_view line = trimSpace(all.substr(i, e - i));
    i = e + 1;
    std::vector<std::string> f;
    size_t j = 0;
    while (j <= line.size()) {
      size_t c = line.find(',', j);
      if (c == std::string_view::npos) c = line.size();
      f.emplace_back(line.substr(j, c - j));
      j = c + 1;
    }
    if (f.size() < 3) continue;
    int64_t n = settings::parseInt(f[1]).value_or(0);
    int64_t b = settings::parseInt(f[2]).value_or(0);
    std::string verb = f[0];
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (verb == "GET") r.Gets += n;
    else if (verb == "HEAD") r.Heads += n;
    else if (verb == "PUT") r.Puts += n;
    else r.Other += n;
    r.Bytes += b;
  }
  return r;
}

std::string CostReport::String() const {
  if (Requests() == 0) return "object store: no requests — every file was pruned, cached, or the store is a mount";
  std::string parts;
  // Leaves out verbs with no requests, so two GETs and one HEAD read "2 GET, 1 HEAD".
  auto add = [&](int64_t n, const char* what) {
    if (n <= 0) return;
    if (!parts.empty()) parts += ", ";
    parts += fmt::format("{} {}", n, what);
  };
  add(Gets, "GET");
  add(Heads, "HEAD");
  add(Puts, "PUT");
  add(Other, "other");
  return fmt::format("object store: {} request(s) ({}), {} transferred ({} bytes)", Requests(), parts, human(Bytes),
                     Bytes);
}

// ---- Queries over a root ------------------------------------------------------------------------

namespace {

// The order matters: DuckDB takes allowed_directories only while external access is still on, and
// after the lock no setting can change, so the user's query cannot undo these. The entries must
// not be empty, as back() is called on each.
std::vector<std::string> sandbox(const std::vector<std::string>& dirs) {
  std::string list;
  for (const auto& d : dirs) {
    if (!list.empty()) list += ", ";
    list += sqlQuote(d.back() == '/' ? d : d + "/");
  }
  return {"SET allowed_directories=[" + list + "];", "SET enable_external_access=false;", "SET lock_configuration=true;"};
}

}  // namespace

// Checks the root and the query, prunes each store's members by the query's WHERE, makes the kept
// files reachable locally, then runs the query over one view per store.
base::Result<StoreQueryReport> QueryStores(const std::string& root, const std::string& query, bool jsonOut,
                                           const Writer& w, const base::Context& ctx) {
  RETURN_IF_ERROR(readableRoot(root));
  RETURN_IF_ERROR(CheckUserQuery(query));
  ASSIGN_OR_RETURN(auto ms, LoadStoreManifests(root));
  if (DuckdbBinary().empty())
    return base::Error("a store query needs DuckDB (install the duckdb CLI or set VEXIL_DUCKDB)");
  StoreQueryReport rep;
  rep.ObjectStore = IsURI(root);
  std::string where = WhereOf(query);
  std::vector<StoreScan> scans;
  for (const auto& m : ms) {
    scans.push_back(PlanStoreScan(m, where));
    rep.FilesRead += static_cast<int64_t>(scans.back().Paths.size());
    rep.FilesTotal += scans.back().Total;
  }
  std::vector<std::string> stmts;
  // Declared out here so that the leases and the run directory last until the query has finished.
  std::unique_ptr<StagedSet> staged;
  std::unique_ptr<StoreRunDir> run;
  std::vector<std::string> allowed;
  if (rep.ObjectStore) {
    std::vector<std::string> uris;
    for (const auto& s : scans) uris.insert(uris.end(), s.Paths.begin(), s.Paths.end());
    ASSIGN_OR_RETURN(staged, StageMembers(root, uris, &rep.Cost, ctx));
    ASSIGN_OR_RETURN(run, StoreRunDir::Make(true));
    allowed.push_back(run->path());
    // The run reads hard links into the cache: only its own directory is reachable.
    int n = 0;
    for (auto& s : scans) {
      // The counter runs on across all stores, so link names do not collide. Each path is replaced
      // by its link, which is what the views below then name.
      for (auto& p : s.Paths) {
        std::string link = fmt::format("{}/{}.parquet", run->path(), n++);
        // A hard link needs both names on one filesystem, which is why the run directory is made
        // under the cache.
        if (::link(staged->Local(p).c_str(), link.c_str()) != 0)
          return base::Errorf("staging {}: {}", p, std::strerror(errno));
        p = link;
      }
    }
  } else {
    allowed.push_back(cleanPath(root));
    std::string canon = canonicalRoot(root);
    if (canon != allowed.front()) allowed.push_back(canon);
  }
  // scans was filled in the order of ms, so index i is the same store in both.
  for (size_t i = 0; i < ms.size(); i++) stmts.push_back(StoreViewStmt(ms[i].Name, scans[i].Paths, ms[i].Schema));
  auto sb = sandbox(allowed);
  // The sandbox follows the views, so the locked settings are in force before the user's text
  // runs.
  stmts.insert(stmts.end(), sb.begin(), sb.end());
  std::string_view q = trimSpace(query);
  while (!q.empty() && q.back() == ';') q.remove_suffix(1);
  // The line break before ")" keeps a query ending in a "--" comment from swallowing the
  // parenthesis and the limit.
  std::string wrapped = "SELECT * FROM (\n" + std::string(q) + "\n) LIMIT 500";
  RETURN_IF_ERROR(RunStoreQuery(stmts, wrapped, jsonOut, w, {}, ctx));
  return rep;
}

}  // namespace vexil::lake
