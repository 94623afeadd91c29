/*
 * Presents the tables of a repository to DuckDB as views over their parquet members and runs
 * queries on them through the duckdb program. For a user query, prepare expands and checks the
 * text and builds the view statements; the sandbox statements are appended after those, and the
 * query runs last. Results are streamed to a Writer, or written by DuckDB into a private run
 * directory and copied from there. The view statements carry a lease on the blobs they name, which
 * has to live until DuckDB has finished. The rest reads column statistics and schemas of members,
 * runs queries over encrypted collections and hands out temporary file paths.
 */
#include "lake/tables/views.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "lake/tables/datakeys.h"
#include "lake/tables/replicate.h"
#include "lake/sqlgate.h"

namespace vexil::lake {

namespace {

// isalnum is undefined for negative values, so bytes above 127 need the cast.
bool isIdentChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// Removes the ending once at most, and returns a view into the caller's text, which must outlive
// it.
std::string_view dropSuffix(std::string_view s, std::string_view suf) {
  return endsWith(s, suf) ? s.substr(0, s.size() - suf.size()) : s;
}

// A name inside double quotes, inner double quotes doubled.
std::string dq(std::string_view s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"') o += '"';
    o += c;
  }
  return o + "\"";
}

// Trailing semicolons go along with the white space because the callers wrap the query in
// parentheses: " SELECT 1 ; " becomes "SELECT 1". Text made of nothing else becomes empty.
std::string trimQuery(std::string_view q) {
  size_t b = q.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  std::string s(q.substr(b));
  while (!s.empty() && (isspace(static_cast<unsigned char>(s.back())) || s.back() == ';')) s.pop_back();
  return s;
}

// Tested ahead of HasBlob throughout, so a malformed name from a manifest counts as missing and
// never becomes a path.
bool isBlobName(std::string_view h) { return h.size() == 64 && base::IsLowerHex(h); }

// A directory for one run's files, private to this user, removed with its content on every way
// out.
class RunDir {
 public:
  static base::Result<RunDir> Make() {
    auto d = base::MakeTempDir("vexil-out-");
    if (!d.ok()) return d.status();
    chmod(d->c_str(), 0700);
    return RunDir(*d);
  }
  // The source is cleared explicitly because a moved-from string may keep its text, and its
  // destructor would then delete the directory now in use.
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

std::string withSlash(std::string d) {
  if (d.empty() || d.back() != '/') d += '/';
  return d;
}

std::string blobDir(repo::Repo& r) { return r.Root() + "/blobs"; }

// Hands the file to w in pieces of up to 64 KiB. The buffer is reused, so w must not keep the view
// it is given; an error from w ends the copy and is returned.
base::Status copyFileTo(const std::string& path, const Writer& w) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::Errorf("open {}: cannot read the result", path);
  std::vector<char> buf(1 << 16);
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last, short read sets the stream's fail state but still delivers bytes, so the count
    // decides and not the state.
    std::streamsize got = f.gcount();
    if (got <= 0) break;
    if (auto s = w(std::string_view(buf.data(), static_cast<size_t>(got))); !s.ok()) return s;
  }
  // Reaching the end sets eof and fail; bad is left for a real read error.
  if (f.bad()) return base::Errorf("read {}: failed", path);
  return base::OkStatus();
}

// The JSON array of a run's output, decoded as row objects.
base::Result<std::vector<nlohmann::ordered_json>> jsonRows(const std::string& out) {
  std::string text = lastJSONResult(out);
  size_t b = text.find_first_not_of(" \t\r\n");
  std::vector<nlohmann::ordered_json> rows;
  // No output at all means no rows, not a parse error.
  if (b == std::string::npos) return rows;
  // With exceptions turned off, malformed text comes back as a discarded value. The ordered type
  // keeps the columns in the order DuckDB wrote them.
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return base::Error("unexpected DuckDB output: not an array of rows");
  for (auto& row : j) {
    if (!row.is_object()) return base::Error("unexpected DuckDB output: a row is not an object");
    rows.push_back(std::move(row));
  }
  return rows;
}

// Without a hook the query passes through unchanged.
base::Result<std::string> expand(repo::Repo& r, const std::string& q) {
  SQLExpandFunc f = SQLExpand.Get();
  if (!f) return q;
  return f(r, q);
}

// One view per name: a forked table or collection reads the merged members of its current
// versions (one view per version would leave the last one listed, an older version, standing).
std::vector<ViewSpec> specsOf(repo::Repo& r, std::vector<Table> listed) {
  const std::vector<Table> ts = mergeCurrentVersions(r, std::move(listed));
  std::vector<ViewSpec> out;
  out.reserve(ts.size());
  for (const auto& t : ts) out.push_back(ViewSpec{t.Name, t.Man.Members, t.Man.Encrypted, ""});
  return out;
}

std::atomic<uint64_t> g_tmp_counter{0};
// Guards g_tmp_dir, which stays empty until TmpParquet first succeeds in making the directory. The
// counter is atomic and needs no lock.
std::mutex g_tmp_mu;
std::string g_tmp_dir;

}  // namespace

namespace {

// The real path of p; empty when it does not resolve.
std::string realOf(const std::string& p) {
  // Given a null buffer, realpath allocates the result, which has to be released with free.
  char* rp = ::realpath(p.c_str(), nullptr);
  if (rp == nullptr) return "";
  std::string out = rp;
  ::free(rp);
  return out;
}

// A plain text comparison, so both paths must already be resolved. The slash test keeps
// "/r/blobs2" from counting as inside "/r/blobs".
bool within(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// Walks dir (links are not followed) and fails at the first link whose target does not resolve to
// a place inside one of the real roots.
base::Status walkLinks(int dirfd, const std::string& path, const std::vector<std::string>& roots, int depth) {
  if (depth > 64) return base::Errorf("the sandbox refuses to run: {} nests too deeply to check for links", path);
  // From here the stream owns dirfd and closedir releases it; if fdopendir fails, the descriptor
  // is still this function's to close.
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) {
    ::close(dirfd);
    return base::Errorf("the sandbox refuses to run: cannot list {}: {}", path, std::strerror(errno));
  }
  base::Status out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = path + "/" + name;
    unsigned char type = e->d_type;
    // Some file systems do not report the entry type, so it is looked up without following a link.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK) {
      std::string target = realOf(child);
      bool inside = false;
      // A dangling link resolves to an empty target and therefore counts as leading outside.
      for (const auto& root : roots) inside = inside || (!target.empty() && within(target, root));
      if (!inside) {
        out = base::Errorf("the sandbox refuses to run: {} is a link that leads out of the directories it may reach",
                           child);
        break;
      }
      // An accepted link is not entered: its target lies under one of the roots, and
      // checkSandboxLinks walks those itself.
      continue;
    }
    if (type != DT_DIR) continue;
    // Opening relative to the parent's descriptor with O_NOFOLLOW means that a directory swapped
    // for a link since the type was read fails to open instead of being followed.
    int fd = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile (or replaced: the next run checks again)
    out = walkLinks(fd, child, roots, depth + 1);
    if (!out.ok()) break;
  }
  ::closedir(d);
  return out;
}

}  // namespace

// All directories are resolved before any is walked, because a link in one listed directory may
// lead into another. A directory that does not exist adds no root and is not walked.
base::Status checkSandboxLinks(const std::vector<std::string>& dirs) {
  std::vector<std::string> roots;
  for (const auto& d : dirs) {
    std::string r = realOf(d);
    if (!r.empty()) roots.push_back(r);
  }
  for (const auto& d : dirs) {
    std::string path = d;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // A listed directory may itself be a link, so O_NOFOLLOW is absent here; its resolved path is
    // what counts as the root.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;  // nothing there to reach
    RETURN_IF_ERROR(walkLinks(fd, path, roots, 0));
  }
  return base::OkStatus();
}

// The sandbox user SQL runs in: only the listed directories are reachable, nothing else outside
// the process, and no later statement can undo it.
base::Result<std::vector<std::string>> sandboxStmts(const std::vector<std::string>& dirs) {
  // The allow list below names directories, and a link beneath one of them could lead a read
  // elsewhere, so links are checked before any statement is built.
  RETURN_IF_ERROR(checkSandboxLinks(dirs));
  std::string list;
  for (const auto& d : dirs) {
    if (!list.empty()) list += ", ";
    list += sqlQuote(withSlash(d));
  }
  // The order matters: DuckDB refuses to change the allowed directories once external access is
  // off, and after the lock no setting can change. These statements must therefore follow others
  // that use SET, such as the search path from ViewStmtsPartial.
  return std::vector<std::string>{"SET allowed_directories=[" + list + "];", "SET enable_external_access=false;",
                                  "SET lock_configuration=true;"};
}

// ---- Names ------------------------------------------------------------------------------------

std::string ViewNameOf(std::string_view file) { return sqlIdent(dropSuffix(file, ".table")); }

// An empty result stands for DuckDB's own main schema, which needs no CREATE SCHEMA and no
// qualifier.
std::string SchemaOf(std::string_view file) {
  auto [db, name] = repo::SplitName(file);
  if (db == "main") return "";
  return sqlIdent(db);
}

// Each part is quoted on its own, so the dot between them stays a separator. The .table ending is
// dropped, but a .collection ending stays in the text given to sqlIdent.
std::string ViewRefOf(std::string_view file) {
  std::string_view n = dropSuffix(file, ".table");
  auto [db, name] = repo::SplitName(n);
  std::string schema = db == "main" ? "" : sqlIdent(db);
  std::string part = sqlIdent(name);
  if (!schema.empty()) return dq(schema) + "." + dq(part);
  return dq(part);
}

// A name such as "--.table" leaves nothing but punctuation, from which no useful identifier can be
// made. ViewStmtsPartial reports such names as skipped.
bool HasBindableName(std::string_view file) {
  std::string_view n = dropSuffix(dropSuffix(file, ".collection"), ".table");
  auto [db, name] = repo::SplitName(n);
  return std::any_of(name.begin(), name.end(), isIdentChar);
}

// Makes a table outside main reachable by its flat name too, through a second view in
// vexil_compat. The statement selects from the schema-qualified view, so it has to run after that
// one; for main it is empty.
std::string QualifiedAliasStmt(std::string_view file) {
  std::string schema = SchemaOf(file);
  if (schema.empty()) return "";
  auto [db, name] = repo::SplitName(dropSuffix(file, ".table"));
  return fmt::format("CREATE OR REPLACE VIEW {}.{} AS SELECT * FROM {}.{};", dq("vexil_compat"),
                     dq(ViewNameOf(file)), dq(schema), dq(sqlIdent(name)));
}

std::vector<std::string> SchemaStmtsFor(const std::vector<std::string>& files) {
  // The set creates each schema once however many files share it, and keeps the statements in a
  // stable order.
  std::set<std::string> out;
  for (const auto& f : files) {
    std::string s = SchemaOf(f);
    if (!s.empty()) out.insert("CREATE SCHEMA IF NOT EXISTS " + dq(s) + ";");
  }
  return {out.begin(), out.end()};
}

// Takes what follows the last dot and strips the quotes: main."Orders" gives Orders. Without a dot
// the whole text is used.
std::string lastIdent(std::string_view q) {
  size_t p = q.rfind('.');
  std::string_view s = p == std::string_view::npos ? q : q.substr(p + 1);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// ---- Views ------------------------------------------------------------------------------------

base::Result<ViewStmts> ViewStmtsPartial(repo::Repo& r, const std::vector<ViewSpec>& specs) {
  ViewStmts out;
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
  // Needed as soon as one table lies outside main. With main first in the search path, a view
  // there wins over a compat alias of the same name.
  if (!schemas.empty()) {
    out.Stmts = schemas;
    out.Stmts.push_back("CREATE SCHEMA IF NOT EXISTS " + dq("vexil_compat") + ";");
    out.Stmts.push_back("CREATE SCHEMA IF NOT EXISTS " + dq("pg_compat") + ";");
    out.Stmts.push_back("SET search_path='main,vexil_compat,pg_compat';");
  }
  {
    // The lease is taken before the presence checks below, so a blob found there is still there
    // when DuckDB opens it.
    std::vector<std::string> all;
    for (const ViewSpec* s : bindable) all.insert(all.end(), s->Members.begin(), s->Members.end());
    out.Lease = r.LeaseBlobs(all);
  }
  // Tables that share a key share its name, and the key statement is added once, when the name is
  // fresh. It precedes the first view that refers to it.
  KeyNames keyNames;
  std::map<std::string, std::string> refOwner;   // view reference -> first file bound to it
  for (const ViewSpec* s : bindable) {
    std::string paths;
    bool missing = false;
    for (const auto& m : s->Members) {
      // One absent member drops the whole table: a view over the rest would return too few rows
      // without any sign of it.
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
    // A table without members gets no view and is not reported as skipped either; there is no file
    // to take columns from.
    if (s->Members.empty()) continue;
    std::string opt;
    if (!s->Enc.is_null()) {
      // A key that cannot be resolved (or that DuckDB would not take) leaves the view keyless;
      // reading it then fails in DuckDB.
      auto key = ResolveDataKeyMarker(r, s->Enc, s->Name);
      if (key.ok() && !key->empty()) {
        auto named = keyNames.Name(*key);
        if (named.fresh) out.Stmts.push_back(addParquetKeyStmt(named.name, *key));
        opt = readKeyOption(named.name);
      }
    }
    std::string ref = ViewRefOf(s->Name);
    // Two file names can reduce to the same reference. The views are created with OR REPLACE, so
    // the later one stands, as the note says; the same name listed twice is silent.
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

bool severalStatements(std::string_view q) { return severalStatementsIn(q); }

// Checks the text as given, whereas prepare runs the same check after the expansion hook.
base::Status CheckUserQuery(const std::string& q) { return CheckUserSQL(trimQuery(q)); }

// Rewrites q so that columns of the widest number types come out as text, because JSON readers
// that hold numbers as doubles lose digits beyond 2^53. The rows are those of DESCRIBE on q. A
// DECIMAL(18,3) column n yields SELECT * REPLACE (CAST("n" AS VARCHAR) AS "n") FROM (q), which
// keeps the column order. Without such columns q is returned unchanged.
std::string quoteWideNumerics(const std::vector<nlohmann::ordered_json>& described, const std::string& q) {
  auto text = [](const nlohmann::ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  std::vector<std::string> repl;
  for (const auto& row : described) {
    if (!row.contains("column_type") || !row.contains("column_name")) continue;
    std::string t = text(row["column_type"]);
    for (auto& c : t) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // DECIMAL is matched as a prefix because DESCRIBE adds width and scale to it.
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
    // The run directory has to be on the list as well, since the COPY below writes its output
    // there.
    ASSIGN_OR_RETURN(auto sb, sandboxStmts({blobs, dir.path()}));
    all.insert(all.end(), sb.begin(), sb.end());
  }
  // DESCRIBE yields the column types that quoteWideNumerics needs. The line breaks keep a trailing
  // -- comment in the query from swallowing the closing parenthesis. This and the COPY are
  // separate DuckDB runs, each with its own timeout.
  auto desc = runDuckTimed(bin, all, "DESCRIBE (\n" + q + "\n)", true, QueryTimeout(), ctx);
  if (!desc.ok()) return desc.status();
  ASSIGN_OR_RETURN(auto rows, jsonRows(*desc));
  std::string out = dir.path() + "/out.json";
  std::string copy =
      fmt::format("COPY (\n{}\n) TO {} (FORMAT json, ARRAY true)", quoteWideNumerics(rows, q), sqlQuote(out));
  auto run = runDuckTimed(bin, all, copy, false, QueryTimeout(), ctx);
  if (!run.ok()) return run.status();
  return copyFileTo(out, w);
}

// Holds the lease inside views, so it must stay alive until the DuckDB run it was made for has
// ended.
struct Prepared {
  std::string bin;
  std::string query;
  ViewStmts views;
};

// Steps shared by the query and the export: the SQL hook, the executable, the single-statement
// rule and the views over the catalog.
base::Result<Prepared> prepare(repo::Repo& r, const std::string& query, bool fetchFollowed) {
  // Expansion comes first so that the check further down sees the text that will really run,
  // including whatever the hook put in.
  ASSIGN_OR_RETURN(std::string q, expand(r, query));
  Prepared p;
  p.bin = DuckdbBinary();
  if (p.bin.empty()) return base::Error(kNoDuckDB);
  p.query = trimQuery(q);
  RETURN_IF_ERROR(CheckUserSQL(p.query));
  ASSIGN_OR_RETURN(auto tables, localTables(r, true));
  ASSIGN_OR_RETURN(p.views, ViewStmtsPartial(r, specsOf(r, std::move(tables))));
  // The export stops here: it neither fetches followed tables nor prints the note about missing
  // members.
  if (!fetchFollowed) return p;
  bool followed = false;
  for (const auto& name : p.views.Skipped) {
    if (!IsFollowed(r, name)) continue;
    // The outcome of the fetch is not looked at. The views are rebuilt afterwards, and a table
    // still incomplete turns up in Skipped again and is named in the note.
    followed = true;
    (void)FetchMissingMembers(r, name);
  }
  if (followed) {
    // If the second listing fails, the views from the first one remain in use.
    if (auto again = localTables(r, true); again.ok()) {
      ASSIGN_OR_RETURN(p.views, ViewStmtsPartial(r, specsOf(r, std::move(*again))));
    }
  }
  if (!p.views.Skipped.empty()) {
    std::string names;
    for (size_t i = 0; i < p.views.Skipped.size(); i++) names += (i ? ", " : "") + p.views.Skipped[i];
    // Goes to stderr so that it cannot mix with the query's result.
    fprintf(stderr, "note: %zu table(s) not queryable here — members missing: %s\n", p.views.Skipped.size(),
            names.c_str());
  }
  return p;
}

// On by default; the exact value "0" turns it off.
bool jsonCopyOn() {
  auto v = envLookup("VEXIL_JSON_COPY");
  return !(v && *v == "0");
}

}  // namespace

base::Status sqlCopyJSON(const std::string& bin, const std::vector<std::string>& stmts, const std::string& query,
                         const Writer& w, const base::Context& ctx) {
  return copyJSON(bin, stmts, query, "", w, ctx);
}

// JSON is first tried as a COPY to a file, which keeps wide numbers exact; plain output, or a copy
// that failed early, is streamed from DuckDB directly. The views are prepared once and serve both
// attempts.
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
          wrote = true;
          return w(c);
        },
        ctx);
    // A second attempt is made only if the writer has received nothing and the context is still
    // live.
    if (st.ok() || wrote || ctx.Done()) return st;
  }
  std::vector<std::string> stmts = p.views.Stmts;
  // Streaming writes no result file, so the blob directory alone is reachable.
  ASSIGN_OR_RETURN(auto sb, sandboxStmts({blobDir(r)}));
  stmts.insert(stmts.end(), sb.begin(), sb.end());
  return runDuckStream(p.bin, stmts, p.query, jsonOut, QueryTimeout(), w, {}, ctx);
}

// On failure the text gathered so far is dropped and just the error is returned.
base::Result<std::string> SqlRun(repo::Repo& r, const std::string& query, bool jsonOut) {
  std::string out;
  auto st = SqlRunTo(r, query, jsonOut, [&](std::string_view c) {
    out.append(c);
    return base::OkStatus();
  });
  if (!st.ok()) return st;
  return out;
}

// DuckDB writes the whole parquet file before its first byte reaches w, so a failed query sends
// nothing. The run directory is removed on return, after the copy.
base::Status SqlRunParquetTo(repo::Repo& r, const std::string& query, const Writer& w, const base::Context& ctx) {
  ASSIGN_OR_RETURN(Prepared p, prepare(r, query, false));
  ASSIGN_OR_RETURN(RunDir dir, RunDir::Make());
  std::vector<std::string> stmts = p.views.Stmts;
  ASSIGN_OR_RETURN(auto sb, sandboxStmts({blobDir(r), dir.path()}));
  stmts.insert(stmts.end(), sb.begin(), sb.end());
  std::string out = dir.path() + "/out.parquet";
  auto run = runDuckTimed(p.bin, stmts, fmt::format("COPY (\n{}\n) TO {} (FORMAT parquet)", p.query, sqlQuote(out)),
                          false, QueryTimeout(), ctx);
  if (!run.ok()) return run.status();
  return copyFileTo(out, w);
}

// ---- Statistics and schema --------------------------------------------------------------------

base::Result<std::vector<std::string>> storeLoad(const std::string& root) {
  // A root with one of these prefixes is an error. A local root needs no setup, so the statement
  // list is empty.
  static const char* kSchemes[] = {"s3://", "s3a://", "gs://", "gcs://", "r2://", "az://", "azure://", "abfss://",
                                   "http://", "https://"};
  for (const char* s : kSchemes) {
    if (root.rfind(s, 0) == 0)
      return base::Errorf("{}: DuckDB reads only local files here; object stores are not reachable from it",
                          base::Quote(root));
  }
  return std::vector<std::string>{};
}

// Reads minimum and maximum per file and column from the parquet metadata, not from the rows. This
// is best effort: without a binary the maps are empty, and files that cannot be read are simply
// absent, so a missing entry means unknown.
std::pair<NumStats, StrStats> StatsForPathsIn(const std::string& bin, const std::string& root,
                                              const std::vector<std::string>& paths) {
  NumStats num;
  StrStats str;
  if (bin.empty() || paths.empty()) return {num, str};
  auto setup = storeLoad(root);
  if (!setup.ok()) return {num, str};
  // Files are queried in groups of statsChunk, which bounds the length of one statement. A group
  // that fails loses its own files and the loop goes on.
  for (size_t at = 0; at < paths.size(); at += statsChunk) {
    std::string list;
    for (size_t i = at; i < std::min(paths.size(), at + statsChunk); i++) list += (i > at ? "," : "") + sqlQuote(paths[i]);
    // Metadata has one line per row group, and the grouping folds them into one range per file and
    // column. Bounds are stored as text: each is read as a number or, failing that, as a timestamp
    // in epoch seconds, so one day after the epoch becomes 86400.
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
      // Numeric bounds take precedence. Text bounds are used when a numeric one is absent, and
      // then only if both fit in StrStatMax bytes; otherwise the column gets no entry.
      if (mn && mx && mn->is_number() && mx->is_number()) {
        num[f->get<std::string>()][col->get<std::string>()] = {mn->get<double>(), mx->get<double>()};
      } else if (smn && smx && smn->is_string() && smx->is_string() &&
                 smn->get_ref<const std::string&>().size() <= StrStatMax &&
                 smx->get_ref<const std::string&>().size() <= StrStatMax) {
        str[f->get<std::string>()][col->get<std::string>()] = {smn->get<std::string>(), smx->get<std::string>()};
      }
    }
  }
  return {num, str};
}

// DuckDB reports statistics by path, so hashOf leads back from each path to its hash. An empty
// optional means that no member had statistics of that kind. Members not held here are left out.
std::pair<std::optional<NumStats>, std::optional<StrStats>> AllStatsForMembers(repo::Repo& r,
                                                                               const std::vector<std::string>& hashes) {
  std::vector<std::string> paths;
  std::map<std::string, std::string> hashOf;
  for (const auto& h : hashes) {
    if (!isBlobName(h) || !r.HasBlob(h)) continue;
    std::string p = r.BlobPath(h);
    // A hash listed twice is passed to DuckDB once.
    if (hashOf.emplace(p, h).second) paths.push_back(p);
  }
  auto [num, str] = StatsForPathsIn(DuckdbBinary(), "", paths);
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

// The first readable member sets the reference, and each later one must have the same column names
// and types, in any order. Members that are not held or cannot be described are passed over. An
// empty result therefore means that nothing could be read, not that the table has no columns.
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
    std::string a(base::Short(h, 10)), b(base::Short(firstHash, 10));
    std::set<std::string> seen;
    // This loop finds columns the reference lacks and differing types; the one after it finds
    // columns the member lacks. With reference (x INTEGER, y VARCHAR), a member (y VARCHAR, x
    // INTEGER) passes and (x BIGINT, y VARCHAR) is an error.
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
    // Here a missing member fails the call, where ViewStmtsPartial would skip the table.
    if (!isBlobName(m) || !r.HasBlob(m))
      return base::Errorf("view {}: member {}… not local — vexil fetch it first", base::Quote(view), base::Short(m, 10));
    if (!paths.empty()) paths += ",";
    paths += sqlQuote(r.BlobPathEnsured(m));
  }
  std::vector<std::string> stmts;
  std::string suffix;
  if (!key.empty()) {
    // The key is checked before it is placed in any statement.
    RETURN_IF_ERROR(checkDataKey(key, view));
    registerDuckSecret(key);
    // Must come before the CREATE VIEW, which refers to the key by this name. An empty key leaves
    // both the statement and the option out.
    stmts.push_back(addParquetKeyStmt(collectionKeyName, key));
    suffix = readKeyOption(collectionKeyName);
  }
  // Members are read by column name: members from before an index change, or from another
  // node, carry other columns, and a column a member lacks reads NULL there.
  stmts.push_back(fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM read_parquet([{}], union_by_name=true{});",
                              dq(view), paths, suffix));
  // The extra statements follow the view, so they can refer to it, and precede the query.
  stmts.insert(stmts.end(), extra.begin(), extra.end());
  ASSIGN_OR_RETURN(std::string out, runDuckTimed(bin, stmts, query, jsonOut, std::chrono::nanoseconds::zero()));
  if (jsonOut) return lastJSONResult(out);
  return out;
}

// ---- Temporary files --------------------------------------------------------------------------

std::string TmpParquet(std::string_view base) {
  // The directory is copied out under the lock, so the rest works without it. The function returns
  // a path and creates no file there.
  std::string dir;
  {
    std::lock_guard<std::mutex> lk(g_tmp_mu);
    // A failure is not remembered, so the next call tries again.
    if (g_tmp_dir.empty()) {
      if (auto d = base::MakeTempDir(fmt::format("brelmont-{}-", getpid())); d.ok()) {
        chmod(d->c_str(), 0700);
        g_tmp_dir = *d;
        // Registered once, when the directory is made. Exit handlers run before the destructors of
        // globals constructed earlier, so g_tmp_dir is still valid when this one reads it.
        std::atexit([] { (void)base::RemoveAll(g_tmp_dir); });
      }
    }
    dir = g_tmp_dir;
  }
  // A slash or NUL would break the single file name: "a/b" becomes "a_b". The counter then keeps
  // two calls with the same base apart.
  std::string b(base);
  for (auto& c : b)
    if (c == '/' || c == '\0') c = '_';
  std::string name = fmt::format("brelmont-{}-{}-{}.parquet", b, getpid(), ++g_tmp_counter);
  // Without a private directory the path names one that does not exist, so a write fails rather
  // than landing in a shared directory.
  if (dir.empty()) dir = base::JoinPath(envLookup("TMPDIR").value_or("/tmp"), "brelmont-no-private-directory");
  return base::JoinPath(dir, name);
}

}  // namespace vexil::lake
