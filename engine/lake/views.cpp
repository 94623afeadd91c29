/*
 * Answers queries by running DuckDB over Parquet blobs of the repository. A request passes through
 * prepare, which expands the text, checks that it is one reading query and turns the catalog's
 * tables into CREATE VIEW statements. The run functions append the sandbox settings after those
 * statements, because the last setting locks the configuration, and then either stream DuckDB's
 * output or have it write a file in a run directory that is copied to the writer. The blob lease
 * travels with the view statements and has to live until DuckDB is finished. Separate helpers read
 * column bounds and schemas from member files, build a view over possibly encrypted members, and
 * hand out temporary Parquet paths.
 */
#include "lake/views.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "lake/datakeys.h"
#include "lake/replicate.h"

namespace vexil::lake {

namespace {

// The cast matters because isalnum is undefined for negative values, which a plain char holding a
// UTF-8 byte can have.
bool isIdentChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The size test has to come first: with a shorter s the subtraction would wrap around and substr
// would throw.
bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

std::string_view dropSuffix(std::string_view s, std::string_view suf) {
  return endsWith(s, suf) ? s.substr(0, s.size() - suf.size()) : s;
}

// A name inside double quotes, inner double quotes doubled.
std::string dq(std::string_view s) {
  // Doubling inner quotes keeps a name from ending its own quoting: a"b becomes "a""b".
  std::string o = "\"";
  for (char c : s) {
    if (c == '"') o += '"';
    o += c;
  }
  return o + "\"";
}

// Drops leading blanks and a trailing run of blanks and semicolons, so "SELECT 1; ;" becomes
// "SELECT 1" and its closing semicolon does not count as a second statement. A comment after the
// semicolon stops the trimming, so "SELECT 1; -- x" keeps its semicolon and is refused later.
std::string trimQuery(std::string_view q) {
  size_t b = q.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  std::string s(q.substr(b));
  while (!s.empty() && (isspace(static_cast<unsigned char>(s.back())) || s.back() == ';')) s.pop_back();
  return s;
}

// Callers test this before they ask the repository for a path, so a member entry that is not 64
// lower-case hex digits is not looked up as a blob.
bool isBlobName(std::string_view h) { return h.size() == 64 && base::IsLowerHex(h); }

// Scans for the end of a statement. The plain form follows the lake's rule (single and double
// quotes with doubling, line and block comments, dollar quoting); the strict form also reads
// E'...' strings with backslash escapes and nested block comments, as the DuckDB program's input
// splitter does, and counts an unterminated comment or dollar quote as no second statement.
bool semicolonOutside(std::string_view q, bool strict) {
  size_t i = 0, n = q.size();
  while (i < n) {
    char c = q[i];
    if (c == '\'' || c == '"') {
      // The E must stand alone as a prefix: in nameE'...' the character before it belongs to an
      // identifier, so backslashes stay ordinary. In E'a\'';SELECT 1 the strict form skips \' and
      // closes at the next quote, which exposes the semicolon, while the plain form takes '' as a
      // doubled quote and runs to the end of the text.
      bool escapes = strict && c == '\'' && i > 0 && (q[i - 1] == 'e' || q[i - 1] == 'E') &&
                     (i < 2 || !isIdentChar(q[i - 2]));
      size_t j = i + 1;
      while (j < n) {
        if (escapes && q[j] == '\\') {
          j += 2;
          continue;
        }
        if (q[j] == c) {
          if (j + 1 < n && q[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        j++;
      }
      // An unterminated quote swallows the rest of the text, so no semicolon can stand outside it.
      // Skipping an escape may also have moved j past n, which this test covers.
      if (j >= n) return false;
      i = j + 1;
      continue;
    }
    if (c == '-' && i + 1 < n && q[i + 1] == '-') {
      size_t nl = q.find('\n', i);
      if (nl == std::string_view::npos) return false;
      i = nl + 1;
      continue;
    }
    if (c == '/' && i + 1 < n && q[i + 1] == '*') {
      if (!strict) {
        size_t e = q.find("*/", i + 2);
        if (e == std::string_view::npos) return false;
        i = e + 2;
        continue;
      }
      int depth = 1;
      size_t j = i + 2;
      while (j < n && depth > 0) {
        if (q[j] == '/' && j + 1 < n && q[j + 1] == '*') {
          depth++;
          j += 2;
        } else if (q[j] == '*' && j + 1 < n && q[j + 1] == '/') {
          depth--;
          j += 2;
        } else {
          j++;
        }
      }
      if (depth > 0) return false;
      i = j;
      continue;
    }
    // In strict form a dollar sign directly after an identifier character belongs to that
    // identifier and opens no quote.
    if (c == '$' && (!strict || i == 0 || !isIdentChar(q[i - 1]))) {
      size_t j = i + 1;
      while (j < n && isIdentChar(q[j])) j++;
      if (j < n && q[j] == '$' && (!strict || j == i + 1 || !isdigit(static_cast<unsigned char>(q[i + 1])))) {
        // The tag includes both dollar signs, so $x$ is closed by the next $x$ and not by $$.
        // Strict form refuses a tag that starts with a digit, so that $1 stays a parameter.
        std::string_view tag = q.substr(i, j - i + 1);
        size_t e = q.find(tag, j + 1);
        if (e == std::string_view::npos) return false;
        i = e + tag.size();
        continue;
      }
      // A dollar sign that opens no quote is an ordinary character, so step over it alone.
      i++;
      continue;
    }
    if (c == ';') return true;
    i++;
  }
  return false;
}

// The word (upper-cased) or "(" at pos after blanks and comments; pos moves past it.
std::string nextWord(std::string_view q, size_t& pos) {
  while (pos < q.size()) {
    if (isspace(static_cast<unsigned char>(q[pos]))) {
      pos++;
    } else if (q.compare(pos, 2, "--") == 0) {
      size_t nl = q.find('\n', pos);
      pos = nl == std::string_view::npos ? q.size() : nl + 1;
    } else if (q.compare(pos, 2, "/*") == 0) {
      size_t e = q.find("*/", pos + 2);
      pos = e == std::string_view::npos ? q.size() : e + 2;
    } else {
      break;
    }
  }
  if (pos < q.size() && q[pos] == '(') return std::string(1, q[pos++]);
  // The word is built from letters alone and stops at the first other character. Its original
  // spelling therefore lies directly before pos, which oneUserStatement uses to quote it in an
  // error.
  std::string w;
  while (pos < q.size() && isalpha(static_cast<unsigned char>(q[pos])))
    w += static_cast<char>(toupper(static_cast<unsigned char>(q[pos++])));
  return w;
}

bool readsOnly(const std::string& w) {
  static const std::set<std::string> kReads = {"SELECT", "WITH",      "FROM",  "VALUES",  "TABLE", "DESCRIBE",
                                               "SHOW",   "SUMMARIZE", "PIVOT", "UNPIVOT", "("};
  return kReads.count(w) > 0;
}

// The first words of DuckDB's statements that do not only read.
bool startsStatement(const std::string& w) {
  static const std::set<std::string> kOthers = {
      "INSERT",  "UPDATE",   "DELETE",   "CREATE", "DROP",       "ALTER",     "COPY",    "ATTACH",   "DETACH",
      "SET",     "RESET",    "PRAGMA",   "INSTALL", "FORCE",     "LOAD",      "CALL",    "EXPORT",   "IMPORT",
      "CHECKPOINT", "VACUUM", "BEGIN",   "START",  "COMMIT",     "END",       "ABORT",   "ROLLBACK", "TRUNCATE",
      "MERGE",   "USE",      "ANALYZE",  "PREPARE", "EXECUTE",   "DEALLOCATE", "COMMENT", "UPSERT",  "REPLACE",
      "GRANT",   "REVOKE",   "UNLISTEN", "LISTEN", "NOTIFY",     "DETACH",    "CLUSTER", "REINDEX",  "LOCK",
      "DESC",    "EXPLAIN",  "ABORT",    "TRANSACTION"};
  // nextWord gives an empty word for blank text or text that starts with a digit or symbol.
  // Counting that as a statement gives it the general refusal instead of a syntax error that
  // quotes nothing.
  return w.empty() || kOthers.count(w) > 0 || !std::isalpha(static_cast<unsigned char>(w[0]));
}

// Parentheses balance outside quotes and comments, and nothing is left open: the query cannot
// close or comment out the statement it is wrapped in.
bool closedAndBalanced(std::string_view q) {
  int depth = 0;
  size_t i = 0, n = q.size();
  while (i < n) {
    char c = q[i];
    if (c == '\'' || c == '"') {
      // A doubled quote advances by two and stays inside the string; the scan stops at a quote
      // that is not followed by another. Parentheses in the quoted text are thus not counted.
      size_t j = i + 1;
      while (j < n && !(q[j] == c && (j + 1 >= n || q[j + 1] != c))) j += (q[j] == c) ? 2 : 1;
      if (j >= n) return false;
      i = j + 1;
    } else if (c == '-' && i + 1 < n && q[i + 1] == '-') {
      size_t nl = q.find('\n', i);
      // A line comment may run to the end of the text, but an unfinished block comment may not.
      if (nl == std::string_view::npos) return depth == 0;
      i = nl + 1;
    } else if (c == '/' && i + 1 < n && q[i + 1] == '*') {
      size_t e = q.find("*/", i + 2);
      if (e == std::string_view::npos) return false;
      i = e + 2;
    } else {
      if (c == '(') depth++;
      // A closing parenthesis before its opening one fails at once: "1) (2" ends at depth 0 but
      // would close the wrapper's parenthesis first.
      if (c == ')' && --depth < 0) return false;
      i++;
    }
  }
  return depth == 0;
}

// Refuses user SQL that is not exactly one query: several statements, a command, a statement
// that writes or changes anything (the sandbox lets DuckDB write into the blob store), or text
// that could break out of the statement it is wrapped in.
base::Status oneUserStatement(const std::string& q) {
  // The two scans disagree on some texts, so a semicolon found by either one refuses the query. An
  // escaped quote may therefore cause a refusal even when the strict form sees a single statement.
  if (severalStatements(q) || semicolonOutside(q, true))
    return base::Error("several statements: one query per request");
  size_t b = q.find_first_not_of(" \t\r\n\f\v");
  // The DuckDB command line takes a line that begins with a dot as its own command, not as SQL.
  if (b != std::string::npos && q[b] == '.') return base::Error("a command is not a query: one query per request");
  size_t pos = 0;
  std::string w = nextWord(q, pos);
  // EXPLAIN is judged by the statement behind it, since EXPLAIN ANALYZE really runs that
  // statement: "EXPLAIN ANALYZE DELETE ..." is refused because of DELETE.
  if (w == "EXPLAIN") {
    w = nextWord(q, pos);
    if (w == "ANALYZE") w = nextWord(q, pos);
  }
  if (!readsOnly(w)) {
    // A word that begins no statement is a mistyped query, not a write: it is answered as the
    // syntax error it is (and never run).
    if (!startsStatement(w)) return base::Errorf("syntax error at or near {}", base::Quote(q.substr(pos - w.size(), w.size())));
    return base::Error("only queries run here: a statement that writes or changes settings is refused");
  }
  if (!closedAndBalanced(q)) return base::Error("the query leaves a parenthesis, quote or comment open");
  return base::OkStatus();
}

// A directory for one run's files, private to this user, removed with its content on every way
// out.
class RunDir {
 public:
  // The files written here can hold query results, hence the mode that shuts out other users. The
  // directory lives as long as the returned object, so a caller must finish copying a result
  // before the object goes out of scope.
  static base::Result<RunDir> Make() {
    auto d = base::MakeTempDir("vexil-out-");
    if (!d.ok()) return d.status();
    chmod(d->c_str(), 0700);
    return RunDir(*d);
  }
  // Clearing the source leaves one owner; otherwise the moved-from object's destructor would
  // delete the directory while it is in use.
  RunDir(RunDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  RunDir& operator=(RunDir&&) = delete;
  ~RunDir() {
    if (!path_.empty()) (void)base::RemoveAll(path_);
  }
  const std::string& path() const { return path_; }

 private:
  explicit RunDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// An empty string becomes "/", so a caller without a directory must leave it out of the sandbox
// list, as copyJSON does for an empty blob directory.
std::string withSlash(std::string d) {
  if (d.empty() || d.back() != '/') d += '/';
  return d;
}

std::string blobDir(repo::Repo& r) { return r.Root() + "/blobs"; }

// Passes the file on in pieces of up to 65536 bytes: 100000 bytes arrive as 65536 and then 34464.
// An empty file succeeds without a call to the writer, and an error from the writer stops the copy
// and is returned.
base::Status copyFileTo(const std::string& path, const Writer& w) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Errorf("open {}: cannot read the result", path);
  std::vector<char> buf(1 << 16);
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually hits the end of the file and sets the fail state, yet still delivers
    // bytes, so the count decides and not the stream state.
    std::streamsize got = f.gcount();
    if (got <= 0) break;
    if (auto s = w(std::string_view(buf.data(), static_cast<size_t>(got))); !s.ok()) return s;
  }
  if (f.bad()) return base::Errorf("read {}: failed", path);
  return base::OkStatus();
}

// The JSON array of a run's output, decoded as row objects.
base::Result<std::vector<nlohmann::ordered_json>> jsonRows(const std::string& out) {
  std::string text = lastJSONResult(out);
  size_t b = text.find_first_not_of(" \t\r\n");
  std::vector<nlohmann::ordered_json> rows;
  // Blank output means zero rows and is not an error.
  if (b == std::string::npos) return rows;
  // Exceptions are switched off in the parser; bad text comes back as a discarded value and is
  // turned into a status below.
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return base::Error("unexpected DuckDB output: not an array of rows");
  for (auto& row : j) {
    if (!row.is_object()) return base::Error("unexpected DuckDB output: a row is not an object");
    rows.push_back(std::move(row));
  }
  return rows;
}

// With no hook installed the query passes through unchanged.
base::Result<std::string> expand(repo::Repo& r, const std::string& q) {
  SQLExpandFunc f = SQLExpand.Get();
  if (!f) return q;
  return f(r, q);
}

std::vector<ViewSpec> specsOf(const std::vector<Table>& ts) {
  std::vector<ViewSpec> out;
  out.reserve(ts.size());
  for (const auto& t : ts) out.push_back(ViewSpec{t.Name, t.Man.Members, t.Man.Encrypted, ""});
  return out;
}

std::atomic<uint64_t> g_tmp_counter{0};
// Guards g_tmp_dir, which is created on first use; the counter is atomic and is raised outside the
// lock.
std::mutex g_tmp_mu;
std::string g_tmp_dir;

}  // namespace

// The sandbox user SQL runs in: only the listed directories are reachable, nothing else outside
// the process, and no later statement can undo it.
std::vector<std::string> sandboxStmts(const std::vector<std::string>& dirs) {
  std::string list;
  for (const auto& d : dirs) {
    if (!list.empty()) list += ", ";
    list += sqlQuote(withSlash(d));
  }
  // The order is needed: DuckDB refuses to widen the allowed directories once external access is
  // off, and the lock must come last because it rejects later SET statements. For the same reason
  // callers append these after the view statements, which may set search_path.
  return {"SET allowed_directories=[" + list + "];", "SET enable_external_access=false;",
          "SET lock_configuration=true;"};
}

// ---- Names ------------------------------------------------------------------------------------

std::string ViewNameOf(std::string_view file) { return sqlIdent(dropSuffix(file, ".table")); }

// An empty result means the file belongs to "main" and needs no CREATE SCHEMA and no alias view.
std::string SchemaOf(std::string_view file) {
  auto [db, name] = repo::SplitName(file);
  if (db == "main") return "";
  return sqlIdent(db);
}

// Schema and name are cleaned and quoted separately, so the dot between them stays a separator:
// the result is "schema"."name", or just "name" for main.
std::string ViewRefOf(std::string_view file) {
  std::string_view n = dropSuffix(file, ".table");
  auto [db, name] = repo::SplitName(n);
  std::string schema = db == "main" ? "" : sqlIdent(db);
  std::string part = sqlIdent(name);
  if (!schema.empty()) return dq(schema) + "." + dq(part);
  return dq(part);
}

// A name part made of punctuation alone, or an empty one, cannot become a view name.
// ViewStmtsPartial lists such files as skipped instead of failing the whole run.
bool HasBindableName(std::string_view file) {
  std::string_view n = dropSuffix(dropSuffix(file, ".collection"), ".table");
  auto [db, name] = repo::SplitName(n);
  return std::any_of(name.begin(), name.end(), isIdentChar);
}

// Gives a file outside main a second, flat name in vexil_compat that is built from its whole file
// name. The schema view it selects from must already exist, so this statement has to follow that
// view's own.
std::string QualifiedAliasStmt(std::string_view file) {
  std::string schema = SchemaOf(file);
  if (schema.empty()) return "";
  auto [db, name] = repo::SplitName(dropSuffix(file, ".table"));
  return fmt::format("CREATE OR REPLACE VIEW {}.{} AS SELECT * FROM {}.{};", dq("vexil_compat"),
                     dq(ViewNameOf(file)), dq(schema), dq(sqlIdent(name)));
}

std::vector<std::string> SchemaStmtsFor(const std::vector<std::string>& files) {
  // The set removes duplicates, so many files in one schema give one statement, and it makes the
  // order independent of the input order.
  std::set<std::string> out;
  for (const auto& f : files) {
    std::string s = SchemaOf(f);
    if (!s.empty()) out.insert("CREATE SCHEMA IF NOT EXISTS " + dq(s) + ";");
  }
  return {out.begin(), out.end()};
}

std::string lastIdent(std::string_view q) {
  // For "s"."t" this returns t without its quotes; text without a dot is used whole.
  size_t p = q.rfind('.');
  std::string_view s = p == std::string_view::npos ? q : q.substr(p + 1);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// ---- Views ------------------------------------------------------------------------------------

base::Result<ViewStmts> ViewStmtsPartial(repo::Repo& r, const std::vector<ViewSpec>& specs) {
  ViewStmts out;
  // These pointers refer into specs, which stays unchanged for the whole call.
  std::vector<const ViewSpec*> bindable;
  std::vector<std::string> names;
  for (const auto& s : specs) {
    if (HasBindableName(s.Name)) {
      bindable.push_back(&s);
      names.push_back(s.Name);
    } else {
      out.Skipped.push_back(s.Name);
    }
  }
  auto schemas = SchemaStmtsFor(names);
  // The extra schemas and the search path are set when at least one file lies outside main. The
  // schemas are created before search_path names them and before the views that go into them.
  if (!schemas.empty()) {
    out.Stmts = schemas;
    out.Stmts.push_back("CREATE SCHEMA IF NOT EXISTS " + dq("vexil_compat") + ";");
    out.Stmts.push_back("CREATE SCHEMA IF NOT EXISTS " + dq("pg_compat") + ";");
    out.Stmts.push_back("SET search_path='main,vexil_compat,pg_compat';");
  }
  {
    // The lease covers the members of the bindable specs and is taken before their presence is
    // checked, so that a blob found below is still there when DuckDB opens it. It is handed to the
    // caller inside the result.
    std::vector<std::string> all;
    for (const ViewSpec* s : bindable) all.insert(all.end(), s->Members.begin(), s->Members.end());
    out.Lease = r.LeaseBlobs(all);
  }
  KeyNames keyNames;
  std::map<std::string, std::string> refOwner;   // view reference -> first file bound to it
  for (const ViewSpec* s : bindable) {
    std::string paths;
    bool missing = false;
    // One absent or malformed member drops the whole view. Reading the remaining members would
    // silently return too few rows, while a missing view makes the query fail visibly.
    for (const auto& m : s->Members) {
      if (!isBlobName(m) || !r.HasBlob(m)) {
        missing = true;
        break;
      }
      if (!paths.empty()) paths += ",";
      paths += sqlQuote(r.BlobPathEnsured(m));
    }
    if (missing) {
      out.Skipped.push_back(s->Ref.empty() ? s->Name : s->Ref);
      continue;
    }
    // A table without members gets neither a view nor an entry in Skipped, as read_parquet needs
    // at least one file.
    if (s->Members.empty()) continue;
    std::string opt;
    if (!s->Enc.is_null()) {
      // A key that cannot be resolved (or that DuckDB would not take) leaves the view keyless;
      // reading it then fails in DuckDB.
      auto key = ResolveDataKeyMarker(r, s->Enc, s->Name);
      if (key.ok() && !key->empty()) {
        // The key statement is added when the name is fresh, and it stands before the view that
        // refers to that name.
        auto named = keyNames.Name(*key);
        if (named.fresh) out.Stmts.push_back(addParquetKeyStmt(named.name, *key));
        opt = readKeyOption(named.name);
      }
    }
    std::string ref = ViewRefOf(s->Name);
    // emplace keeps the first file as owner of a reference. Since the statement below is CREATE OR
    // REPLACE, a later file with the same reference takes over the view, which is what the note
    // tells the user.
    auto [owner, fresh] = refOwner.emplace(ref, s->Name);
    if (!fresh && owner->second != s->Name)
      fprintf(stderr, "note: %s and %s are both the view %s — queries read %s\n", owner->second.c_str(),
              s->Name.c_str(), ref.c_str(), s->Name.c_str());
    out.Stmts.push_back(fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM read_parquet([{}]{});", ref, paths, opt));
    if (auto a = QualifiedAliasStmt(s->Name); !a.empty()) out.Stmts.push_back(a);
  }
  return out;
}

// ---- Runs -------------------------------------------------------------------------------------

bool severalStatements(std::string_view q) { return semicolonOutside(q, false); }

// Applies the same rule as prepare, but to the text as given, without running the SQL hook first.
base::Status CheckUserQuery(const std::string& q) { return oneUserStatement(trimQuery(q)); }

// Wraps the query so that wide numbers leave as text, because many JSON readers hold numbers as
// doubles and would round them; a UBIGINT can reach 18446744073709551615, far above 2^53. For a
// HUGEINT column n, "SELECT n FROM t" becomes SELECT * REPLACE (CAST("n" AS VARCHAR) AS "n") FROM
// (SELECT n FROM t). Without such columns the query comes back unchanged.
std::string quoteWideNumerics(const std::vector<nlohmann::ordered_json>& described, const std::string& q) {
  auto text = [](const nlohmann::ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  std::vector<std::string> repl;
  for (const auto& row : described) {
    if (!row.contains("column_type") || !row.contains("column_name")) continue;
    std::string t = text(row["column_type"]);
    for (auto& c : t) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // DECIMAL is matched by prefix because its type carries width and scale, as in DECIMAL(18,2).
    if (t == "HUGEINT" || t == "UHUGEINT" || t == "UBIGINT" || t.rfind("DECIMAL", 0) == 0) {
      std::string name = dq(text(row["column_name"]));
      repl.push_back("CAST(" + name + " AS VARCHAR) AS " + name);
    }
  }
  if (repl.empty()) return q;
  std::string joined;
  for (size_t i = 0; i < repl.size(); i++) joined += (i ? ", " : "") + repl[i];
  return fmt::format("SELECT * REPLACE ({}) FROM ({})", joined, q);
}

namespace {

// sqlCopyJSON with the sandbox of the blob directory (when not empty) and the run's directory.
base::Status copyJSON(const std::string& bin, const std::vector<std::string>& stmts, const std::string& query,
                      const std::string& blobs, const Writer& w, const base::Context& ctx) {
  std::string q = trimQuery(query);
  if (severalStatements(q)) return base::Error("several statements: COPY wraps one query");
  ASSIGN_OR_RETURN(RunDir dir, RunDir::Make());
  std::vector<std::string> all = stmts;
  if (!blobs.empty()) {
    // The run's directory must be on the list too, or COPY could not write its result there.
    auto sb = sandboxStmts({blobs, dir.path()});
    all.insert(all.end(), sb.begin(), sb.end());
  }
  // A first run asks for the column types, which quoteWideNumerics needs before the real query is
  // built. The line breaks inside the parentheses keep a trailing "--" comment from swallowing the
  // closing one.
  auto desc = runDuckTimed(bin, all, "DESCRIBE (\n" + q + "\n)", true, QueryTimeout(), ctx);
  if (!desc.ok()) return desc.status();
  ASSIGN_OR_RETURN(auto rows, jsonRows(*desc));
  std::string out = dir.path() + "/out.json";
  std::string copy =
      fmt::format("COPY (\n{}\n) TO {} (FORMAT json, ARRAY true)", quoteWideNumerics(rows, q), sqlQuote(out));
  // Uses the same setup statements as the DESCRIBE run and gets a timeout of its own. The writer
  // receives nothing until this run has succeeded.
  auto run = runDuckTimed(bin, all, copy, false, QueryTimeout(), ctx);
  if (!run.ok()) return run.status();
  return copyFileTo(out, w);
}

// The views member also carries the blob lease, so a Prepared must stay alive until DuckDB has
// finished; the callers keep it in a local variable.
struct Prepared {
  std::string bin;
  std::string query;
  ViewStmts views;
};

// Steps shared by the query and the export: the SQL hook, the executable, the single-statement
// rule and the views over the catalog.
base::Result<Prepared> prepare(repo::Repo& r, const std::string& query, bool fetchFollowed) {
  // Expansion comes before the statement check, so that what the hook returns is held to the same
  // rule as the user's own text.
  ASSIGN_OR_RETURN(std::string q, expand(r, query));
  Prepared p;
  p.bin = DuckdbBinary();
  if (p.bin.empty()) return base::Error(kNoDuckDB);
  p.query = trimQuery(q);
  RETURN_IF_ERROR(oneUserStatement(p.query));
  ASSIGN_OR_RETURN(auto tables, localTables(r, true));
  ASSIGN_OR_RETURN(p.views, ViewStmtsPartial(r, specsOf(tables)));
  // The Parquet export stops here: it fetches nothing and prints no note about skipped tables.
  if (!fetchFollowed) return p;
  bool followed = false;
  for (const auto& name : p.views.Skipped) {
    // The result of the fetch is ignored because the views are rebuilt afterwards, and that checks
    // again which members are present.
    if (!IsFollowed(r, name)) continue;
    followed = true;
    (void)FetchMissingMembers(r, name);
  }
  if (followed) {
    // If the catalog cannot be listed again, the first set of views stays in use.
    if (auto again = localTables(r, true); again.ok()) {
      // Replaces statements, skipped names and lease together, so that they describe the same
      // state of the catalog.
      ASSIGN_OR_RETURN(p.views, ViewStmtsPartial(r, specsOf(*again)));
    }
  }
  // A skipped table is reported but does not stop the run, since the query may not touch it.
  if (!p.views.Skipped.empty()) {
    std::string names;
    for (size_t i = 0; i < p.views.Skipped.size(); i++) names += (i ? ", " : "") + p.views.Skipped[i];
    fprintf(stderr, "note: %zu table(s) not queryable here — members missing: %s\n", p.views.Skipped.size(),
            names.c_str());
  }
  return p;
}

bool jsonCopyOn() {
  // Just the exact value "0" switches the copy off; an unset variable or another value leaves it
  // on.
  auto v = envLookup("VEXIL_JSON_COPY");
  return !(v && *v == "0");
}

}  // namespace

base::Status sqlCopyJSON(const std::string& bin, const std::vector<std::string>& stmts, const std::string& query,
                         const Writer& w, const base::Context& ctx) {
  // The empty blob directory means that no sandbox statements are added; the given statements run
  // as they are.
  return copyJSON(bin, stmts, query, "", w, ctx);
}

base::Status SqlRunTo(repo::Repo& r, const std::string& query, bool jsonOut, const Writer& w,
                      const base::Context& ctx) {
  ASSIGN_OR_RETURN(Prepared p, prepare(r, query, true));
  if (jsonOut && jsonCopyOn()) {
    // The copy hands its file to the writer only once DuckDB wrote it; a failure after the first
    // byte reached the writer is returned rather than followed by a second answer.
    bool wrote = false;
    auto st = copyJSON(
        p.bin, p.views.Stmts, p.query, blobDir(r),
        [&](std::string_view c) {
          // Set before the writer is called, so that a writer failing on its first chunk also
          // rules out a second attempt.
          wrote = true;
          return w(c);
        },
        ctx);
    // Falls through to streaming if the copy failed before output and the context is still live.
    if (st.ok() || wrote || ctx.Done()) return st;
  }
  std::vector<std::string> stmts = p.views.Stmts;
  // Streaming writes no file, so the blob directory is the one directory it needs.
  auto sb = sandboxStmts({blobDir(r)});
  stmts.insert(stmts.end(), sb.begin(), sb.end());
  return runDuckStream(p.bin, stmts, p.query, jsonOut, QueryTimeout(), w, {}, ctx);
}

// Collects the output in memory; if the run fails midway, what was gathered is dropped and the
// status is returned.
base::Result<std::string> SqlRun(repo::Repo& r, const std::string& query, bool jsonOut) {
  std::string out;
  auto st = SqlRunTo(r, query, jsonOut, [&](std::string_view c) {
    out.append(c);
    return base::OkStatus();
  });
  if (!st.ok()) return st;
  return out;
}

base::Status SqlRunParquetTo(repo::Repo& r, const std::string& query, const Writer& w, const base::Context& ctx) {
  ASSIGN_OR_RETURN(Prepared p, prepare(r, query, false));
  ASSIGN_OR_RETURN(RunDir dir, RunDir::Make());
  std::vector<std::string> stmts = p.views.Stmts;
  // COPY writes into the run's directory, so it is allowed next to the blobs. Column types go out
  // as they are, without the text casts of the JSON path.
  auto sb = sandboxStmts({blobDir(r), dir.path()});
  stmts.insert(stmts.end(), sb.begin(), sb.end());
  std::string out = dir.path() + "/out.parquet";
  auto run = runDuckTimed(p.bin, stmts, fmt::format("COPY (\n{}\n) TO {} (FORMAT parquet)", p.query, sqlQuote(out)),
                          false, QueryTimeout(), ctx);
  if (!run.ok()) return run.status();
  return copyFileTo(out, w);
}

// ---- Statistics and schema --------------------------------------------------------------------

base::Result<std::vector<std::string>> storeLoad(const std::string& root) {
  static const char* kSchemes[] = {"s3://", "s3a://", "gs://", "gcs://", "r2://", "az://", "azure://", "abfss://",
                                   "http://", "https://"};
  for (const char* s : kSchemes) {
    // Matches at the start of the root and is case-sensitive. A local root needs no setup, hence
    // the empty list.
    if (root.rfind(s, 0) == 0)
      return base::Errorf("{}: DuckDB reads only local files here; object stores are not reachable from it",
                          base::Quote(root));
  }
  return std::vector<std::string>{};
}

std::pair<NumStats, StrStats> StatsForPathsIn(const std::string& bin, const std::string& root,
                                              const std::vector<std::string>& paths) {
  NumStats num;
  StrStats str;
  // Statistics are best effort: a missing executable, a refused root or a failed batch yields
  // fewer entries and no error. Callers must read an absent entry as unknown, not as an empty
  // column.
  if (bin.empty() || paths.empty()) return {num, str};
  auto setup = storeLoad(root);
  if (!setup.ok()) return {num, str};
  // Batches bound the length of one statement. With a chunk of 2, five paths run as 2, 2 and 1,
  // and a failing batch does not lose the others.
  for (size_t at = 0; at < paths.size(); at += statsChunk) {
    std::string list;
    for (size_t i = at; i < std::min(paths.size(), at + statsChunk); i++) list += (i > at ? "," : "") + sqlQuote(paths[i]);
    // Bounds are merged over a file's row groups. DuckDB reports them as text, so they are cast
    // first: maxima 9 and 12 give mx 12, whereas smx compares as text and gives 9. Timestamps
    // become seconds since the epoch, so 1970-01-02 00:00:00 becomes 86400.
    std::string q = fmt::format(
        "SELECT file_name AS f, path_in_schema AS col, "
        "min(coalesce(TRY_CAST(stats_min_value AS DOUBLE), epoch(TRY_CAST(stats_min_value AS TIMESTAMP)))) AS mn, "
        "max(coalesce(TRY_CAST(stats_max_value AS DOUBLE), epoch(TRY_CAST(stats_max_value AS TIMESTAMP)))) AS mx, "
        "min(stats_min_value) AS smn, max(stats_max_value) AS smx "
        "FROM parquet_metadata([{}]) "
        "WHERE type IN ('INT32', 'INT64', 'FLOAT', 'DOUBLE', 'BYTE_ARRAY') AND stats_min_value IS NOT NULL "
        "GROUP BY 1, 2",
        list);
    auto out = runDuckTimed(bin, *setup, q, true, std::chrono::nanoseconds::zero());
    if (!out.ok()) continue;
    auto rows = jsonRows(*out);
    if (!rows.ok()) continue;
    for (const auto& row : *rows) {
      auto f = row.find("f");
      auto col = row.find("col");
      if (f == row.end() || col == row.end() || !f->is_string() || !col->is_string()) continue;
      auto get = [&](const char* k) -> const nlohmann::ordered_json* {
        auto it = row.find(k);
        return it == row.end() ? nullptr : &*it;
      };
      auto mn = get("mn"), mx = get("mx"), smn = get("smn"), smx = get("smx");
      // Numeric bounds win when both ends could be cast; the text bounds serve as the fallback.
      if (mn && mx && mn->is_number() && mx->is_number()) {
        num[f->get<std::string>()][col->get<std::string>()] = {mn->get<double>(), mx->get<double>()};
      } else if (smn && smx && smn->is_string() && smx->is_string() &&
                 smn->get_ref<const std::string&>().size() <= StrStatMax &&
                 smx->get_ref<const std::string&>().size() <= StrStatMax) {
        // Longer bounds are left out rather than cut, since a shortened maximum would sort below
        // real values.
        str[f->get<std::string>()][col->get<std::string>()] = {smn->get<std::string>(), smx->get<std::string>()};
      }
    }
  }
  return {num, str};
}

std::pair<std::optional<NumStats>, std::optional<StrStats>> AllStatsForMembers(repo::Repo& r,
                                                                               const std::vector<std::string>& hashes) {
  std::vector<std::string> paths;
  std::map<std::string, std::string> hashOf;
  for (const auto& h : hashes) {
    if (!isBlobName(h) || !r.HasBlob(h)) continue;
    std::string p = r.BlobPath(h);
    // A hash listed twice is queried once. The path serves as the key for finding the hash again,
    // so it must match the file name DuckDB reports.
    if (hashOf.emplace(p, h).second) paths.push_back(p);
  }
  auto [num, str] = StatsForPathsIn(DuckdbBinary(), "", paths);
  // These stay unset unless at least one entry was found, which lets a caller tell "no statistics"
  // from an empty map.
  std::optional<NumStats> n;
  std::optional<StrStats> s;
  for (auto& [p, cols] : num) {
    if (auto it = hashOf.find(p); it != hashOf.end()) {
      if (!n) n.emplace();
      (*n)[it->second] = std::move(cols);
    }
  }
  for (auto& [p, cols] : str) {
    if (auto it = hashOf.find(p); it != hashOf.end()) {
      if (!s) s.emplace();
      (*s)[it->second] = std::move(cols);
    }
  }
  return {n, s};
}

// Takes the first readable member as the reference and compares the others with it by column name
// and type; column order does not matter. Absent or unreadable members are passed over, so an
// empty result can mean that there is no DuckDB or that no member could be read.
base::Result<std::vector<SchemaCol>> SchemaForMembers(repo::Repo& r, const std::vector<std::string>& hashes) {
  std::string bin = DuckdbBinary();
  std::vector<SchemaCol> first;
  std::string firstHash;
  bool have = false;
  if (bin.empty()) return first;
  for (const auto& h : hashes) {
    if (!isBlobName(h) || !r.HasBlob(h)) continue;
    auto out = runDuckTimed(bin, {}, "DESCRIBE SELECT * FROM read_parquet(" + sqlQuote(r.BlobPathEnsured(h)) + ")",
                            true, std::chrono::nanoseconds::zero());
    if (!out.ok()) continue;
    auto rows = jsonRows(*out);
    if (!rows.ok()) continue;
    std::vector<SchemaCol> cols;
    bool bad = false;
    for (const auto& row : *rows) {
      auto n = row.find("column_name"), t = row.find("column_type");
      if (n == row.end() || t == row.end() || !n->is_string() || !t->is_string()) {
        bad = true;
        break;
      }
      cols.push_back({n->get<std::string>(), t->get<std::string>()});
    }
    if (bad) continue;
    if (!have) {
      first = std::move(cols);
      firstHash = h;
      have = true;
      continue;
    }
    // In the messages a is the member being checked and b the reference member.
    std::string a(base::Short(h, 10)), b(base::Short(firstHash, 10));
    std::set<std::string> seen;
    for (const auto& c : cols) {
      seen.insert(c.Name);
      auto it = std::find_if(first.begin(), first.end(), [&](const SchemaCol& x) { return x.Name == c.Name; });
      if (it == first.end()) return base::Errorf("member {} has column \"{}\" missing from {}", a, c.Name, b);
      if (it->Type != c.Type)
        return base::Errorf("member {} column \"{}\" is {} but {} has {} — CAST to align", a, c.Name, c.Type, b,
                            it->Type);
    }
    for (const auto& c : first)
      if (!seen.count(c.Name)) return base::Errorf("member {} is missing column \"{}\"", a, c.Name);
  }
  return first;
}

// ---- Keyed views ------------------------------------------------------------------------------

base::Result<std::string> runWithViewsKeyedStmts(repo::Repo& r, const std::string& view,
                                                 const std::vector<std::string>& members, const std::string& key,
                                                 const std::vector<std::string>& extra, const std::string& query,
                                                 bool jsonOut) {
  std::string bin = DuckdbBinary();
  if (bin.empty()) return base::Error("document collections need DuckDB (install the duckdb CLI or set VEXIL_DUCKDB)");
  auto lease = r.LeaseBlobs(members);  // held until DuckDB is done with the members
  std::string paths;
  for (const auto& m : members) {
    // Unlike ViewStmtsPartial, one absent member fails the call, because this view is what the
    // query is about.
    if (!isBlobName(m) || !r.HasBlob(m))
      return base::Errorf("view {}: member {}… not local — vexil fetch it first", base::Quote(view), base::Short(m, 10));
    if (!paths.empty()) paths += ",";
    paths += sqlQuote(r.BlobPathEnsured(m));
  }
  std::vector<std::string> stmts;
  std::string suffix;
  if (!key.empty()) {
    // The key is checked before it is built into a statement, and the statement goes ahead of the
    // view that names the key.
    RETURN_IF_ERROR(checkDataKey(key, view));
    registerDuckSecret(key);
    stmts.push_back(addParquetKeyStmt(collectionKeyName, key));
    suffix = readKeyOption(collectionKeyName);
  }
  // Members are read by column name: members from before an index change, or from another
  // node, carry other columns, and a column a member lacks reads NULL there.
  stmts.push_back(fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM read_parquet([{}], union_by_name=true{});",
                              dq(view), paths, suffix));
  // The extra statements come after the view, so they can refer to it.
  stmts.insert(stmts.end(), extra.begin(), extra.end());
  ASSIGN_OR_RETURN(std::string out, runDuckTimed(bin, stmts, query, jsonOut, std::chrono::nanoseconds::zero()));
  if (jsonOut) return lastJSONResult(out);
  return out;
}

// ---- Temporary files --------------------------------------------------------------------------

std::string TmpParquet(std::string_view base) {
  std::string dir;
  {
    std::lock_guard<std::mutex> lk(g_tmp_mu);
    // A failed attempt leaves the variable empty, so the next call tries again. The exit handler
    // is registered together with the directory's creation and hence once.
    if (g_tmp_dir.empty()) {
      if (auto d = base::MakeTempDir(fmt::format("brelmont-{}-", getpid())); d.ok()) {
        chmod(d->c_str(), 0700);
        g_tmp_dir = *d;
        std::atexit([] { (void)base::RemoveAll(g_tmp_dir); });
      }
    }
    dir = g_tmp_dir;
  }
  // Replacing slashes keeps the base from adding path levels, and a NUL would cut the path short
  // in C calls. With process 42 and counter 7, "a/b" gives brelmont-a_b-42-7.parquet.
  std::string b(base);
  for (auto& c : b)
    if (c == '/' || c == '\0') c = '_';
  std::string name = fmt::format("brelmont-{}-{}-{}.parquet", b, getpid(), ++g_tmp_counter);
  // Without a private directory the path names one that does not exist, so a write fails rather
  // than landing in a shared directory.
  if (dir.empty()) dir = base::JoinPath(envLookup("TMPDIR").value_or("/tmp"), "brelmont-no-private-directory");
  // Just the path is returned; creating the file is left to the caller.
  return base::JoinPath(dir, name);
}

}  // namespace vexil::lake
