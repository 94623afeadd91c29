// Jobs that derive a store from another (clustering, extraction, refresh, copy) and store removal.
//
// DuckDB reads and writes local files only: an object-store source is staged into the store cache
// first, and what is written for an object-store destination lands in the run's private directory
// and goes up through the object-store client, keeping its relative paths.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/format.h"
#include "lake/human.h"
#include "lake/sql/settings.h"
#include "lake/stores/stores.h"
#include "lake/stores/storestage.h"

// POSIX leaves this declaration to the program. runTool starts a child's environment from it.
extern char** environ;

namespace vexil::lake {

namespace {

// Quotes a column name as an SQL identifier, doubling each inner quote: a"b becomes "a""b". Column
// names from the options go into the statements through here, so a name with a quote in it cannot
// end the identifier early.
std::string dq(std::string_view s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"') o += '"';
    o += c;
  }
  return o + "\"";
}

// Drops trailing slashes but stops at one character, so "/" stays "/" and does not turn into an
// empty path.
std::string trimSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Local paths DuckDB can read for a root's files: the files themselves for a local root, staged
// copies for an object-store one.
struct Inputs {
  std::unique_ptr<StagedSet> staged;
  std::vector<std::string> paths;
};

// The paths come back in one struct with the staged set they were taken from, so a caller keeps
// the whole Inputs until DuckDB has finished reading. For a local root, staged stays null and the
// paths are the given files unchanged.
base::Result<Inputs> localInputs(const std::string& root, const std::vector<std::string>& files) {
  RETURN_IF_ERROR(readableRoot(root));
  Inputs in;
  if (!IsURI(root)) {
    in.paths = files;
    return in;
  }
  ASSIGN_OR_RETURN(in.staged, StageMembers(root, files, nullptr));
  in.paths = in.staged->Locals(files);
  return in;
}

// A keys file as DuckDB can read it: a local path as it is, an object staged under a name that
// keeps its suffix (which decides how it is read).
struct KeysFile {
  std::unique_ptr<StagedSet> staged;
  std::unique_ptr<StoreRunDir> run;
  std::string path;
};

base::Result<KeysFile> localKeys(const std::string& keysPath) {
  KeysFile k;
  if (!IsURI(keysPath)) {
    k.path = keysPath;
    return k;
  }
  RETURN_IF_ERROR(readableRoot(keysPath));
  ASSIGN_OR_RETURN(auto listed, listedObject(keysPath));
  if (!listed) return base::Errorf("keys file {} is not in the store", keysPath);
  std::vector<ListedObject> objs = {*listed};
  ASSIGN_OR_RETURN(k.staged, StageObjects(objs, nullptr));
  ASSIGN_OR_RETURN(k.run, StoreRunDir::Make(true));
  std::string suffix;
  if (keysPath.size() >= 8 && keysPath.substr(keysPath.size() - 8) == ".parquet") suffix = ".parquet";
  else if (keysPath.size() >= 4 && keysPath.substr(keysPath.size() - 4) == ".csv") suffix = ".csv";
  else suffix = ".txt";
  k.path = k.run->path() + "/keys" + suffix;
  // A hard link gives the staged object its new name without copying the data. It needs both names
  // on one file system, and a failure is reported with the object's own URI, not the local name.
  if (::link(k.staged->Local(keysPath).c_str(), k.path.c_str()) != 0)
    return base::Errorf("staging {}: {}", keysPath, std::strerror(errno));
  return k;
}

// Where DuckDB writes for a destination: the destination itself when local, else a private run
// directory that uploadDir sends up afterwards.
struct Output {
  std::unique_ptr<StoreRunDir> run;
  std::string dir;
  bool remote = false;
};

// Callers write to dir in both cases and look at remote to decide whether an upload has to follow.
// The run directory is owned by the result, so it must outlive that upload.
base::Result<Output> localOutput(const std::string& dst) {
  RETURN_IF_ERROR(readableRoot(dst));
  Output o;
  if (!IsURI(dst)) {
    o.dir = trimSlash(dst);
    return o;
  }
  ASSIGN_OR_RETURN(o.run, StoreRunDir::Make(false));
  o.dir = o.run->path();
  o.remote = true;
  return o;
}

// Reads a count from one result row. ok is false, and the value 0, when the field is absent or is
// not a JSON number, so callers can tell a real 0 from no answer. A count that arrives as a
// floating-point number goes through saturate rather than a plain cast, which is undefined for
// values outside the integer's range.
int64_t numberOf(const nlohmann::ordered_json& row, const char* k, bool& ok) {
  auto it = row.find(k);
  ok = it != row.end() && it->is_number();
  if (!ok) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : settings::saturate(it->get<double>());
}

}  // namespace

// ---- Clustering -------------------------------------------------------------------------------

std::string pathList(const std::vector<std::string>& files) {
  // Joins the strings as SQL literals with commas, without the surrounding brackets. bucketExpr
  // uses it for boundary values as well, so nothing here may assume that the items are paths.
  std::string out;
  for (size_t i = 0; i < files.size(); i++) out += (i ? "," : "") + sqlQuote(files[i]);
  return out;
}

std::string sampleClause(int64_t rows) {
  if (rows <= BoundarySample) return "";
  // 1e9 / rows is the percentage that yields about ten million rows: 100 million rows give
  // 10.0000%, two billion give 0.5000%. The floor of 0.01% takes over above 100 billion rows, and
  // from there the sample grows with the input.
  double pct = std::max(0.01, 1e9 / static_cast<double>(rows));
  return fmt::format(" USING SAMPLE {:.4f}%", pct);
}

std::string bucketExpr(std::string_view column, const std::vector<std::string>& bounds) {
  // The bucket number is the count of boundaries that are less than or equal to the value,
  // compared as text. With bounds 'g' and 'p', 'a' gets 0, 'g' gets 1 and 'z' gets 2, so n
  // boundaries make at most n + 1 buckets and a value equal to a boundary goes to the upper side.
  return "len(list_filter([" + pathList(bounds) + "], lambda x: x <= " + dq(column) + "::VARCHAR))";
}

// Builds the rewrite: each row gets its bucket as vexil_part, rows are ordered by the clustering
// column, and DuckDB writes one "vexil_part=N" directory per bucket. Without boundaries all rows
// share bucket 0. union_by_name matches columns by name, so source files whose column order or
// column set differs can be read together.
std::string ClusterSQL(const ClusterOpts& o, const std::vector<std::string>& files, const std::vector<std::string>& bounds) {
  std::string b = bounds.empty() ? "0" : bucketExpr(o.By, bounds);
  return "COPY (SELECT *, " + b + " AS vexil_part FROM read_parquet([" + pathList(files) + "], union_by_name=true) ORDER BY " +
         dq(o.By) + ")\n\t\t TO " + sqlQuote(o.Dst) + " (FORMAT parquet, PARTITION_BY vexil_part, OVERWRITE_OR_IGNORE true)";
}

// Picks the values that split the column into roughly equal parts by asking DuckDB for quantiles,
// over a sample when the store is large. Fewer than two parts need no boundary, and the empty list
// makes ClusterSQL use a single bucket. The result can hold fewer than parts - 1 values, so
// callers must go by its size.
base::Result<std::vector<std::string>> Boundaries(const std::string& bin, const std::string& src, const std::string&,
                                                  const std::string& column, int64_t parts,
                                                  const std::vector<std::string>& files, int64_t rows) {
  if (parts < 2) return std::vector<std::string>{};
  std::string fr;
  // The inner cut points only: 4 parts give 0.250000, 0.500000 and 0.750000.
  for (int64_t i = 1; i < parts; i++) fr += (i > 1 ? "," : "") + fmt::format("{:.6f}", static_cast<double>(i) / parts);
  ASSIGN_OR_RETURN(Inputs in, localInputs(src, files));
  std::string c = dq(column);
  std::string q = "SELECT quantile_disc(" + c + ", [" + fr + "])::VARCHAR[] AS q FROM (SELECT " + c +
                  " FROM read_parquet([" + pathList(in.paths) + "], union_by_name=true)" + sampleClause(rows) + ")";
  auto res = duckJSON(bin, {}, q);
  if (!res.ok()) return base::WrapAs(res.status(), fmt::format("choosing boundaries on {}: {}", column, res.status().message()));
  if (res->empty()) return base::Error("no rows to cluster");
  std::vector<std::string> out;
  auto it = res->front().find("q");
  if (it != res->front().end()) {
    // The list is accepted either as a JSON array or as a string that itself holds JSON text. A
    // string that does not parse to an array adds no boundaries.
    if (it->is_array()) {
      for (const auto& e : *it) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
    } else if (it->is_string()) {
      auto arr = base::ParseJson(it->get<std::string>());
      if (arr.ok() && arr->is_array())
        for (const auto& e : *arr)
          if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  // A frequent value can be the answer for several quantiles. std::unique removes neighbours only,
  // which is enough because the quantiles were asked for in rising order: 'a', 'a', 'm' becomes
  // 'a', 'm'.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Rewrites the source into the destination and returns DuckDB's output. Only a copy of the options
// gets the local output directory; the original o.Dst is still needed as the upload target. For a
// remote destination nothing is uploaded unless the whole rewrite succeeded.
base::Result<std::string> RunCluster(const std::string& bin, const ClusterOpts& o, const std::vector<std::string>& files,
                                     const std::vector<std::string>& bounds) {
  if (bin.empty()) return base::Error("clustering needs DuckDB");
  ASSIGN_OR_RETURN(Inputs in, localInputs(o.Src, files));
  ASSIGN_OR_RETURN(Output out, localOutput(o.Dst));
  ClusterOpts local = o;
  local.Dst = out.dir;
  auto res = runDuckTimed(bin, {}, ClusterSQL(local, in.paths, bounds), false, std::chrono::nanoseconds::zero());
  if (!res.ok()) return base::WrapAs(res.status(), "rewriting: " + res.status().message());
  if (out.remote) RETURN_IF_ERROR(uploadDir(out.dir, o.Dst, nullptr));
  return *res;
}

// Turns the recorded spread of a column, a share of the files, into the number of files a point
// query reads before and after. With no record for the column before, the sentence assumes that
// all files were read; with none after, it says that pruning is impossible.
std::string ClusterResult::Verdict(std::string_view column) const {
  auto find = [&](const std::vector<ColumnPrune>& rs) -> const ColumnPrune* {
    for (const auto& r : rs)
      if (r.Column == column) return &r;
    return nullptr;
  };
  double b = static_cast<double>(SrcN), bshare = 100;
  if (const auto* r = find(Before)) {
    // A lookup reads at least one file, hence the floor. With a spread of 0.01 over 50 files the
    // product is 0.5, which is raised to 1 file and shown as 2%.
    b = std::max(1.0, r->Spread * static_cast<double>(SrcN));
    bshare = 100 * b / static_cast<double>(SrcN);
  }
  const auto* a = find(After);
  if (a == nullptr) return fmt::format("no ranges recorded for {} after the rewrite — it cannot prune", column);
  double av = std::max(1.0, a->Spread * static_cast<double>(DstN));
  double ashare = 100 * av / static_cast<double>(DstN);
  return fmt::format("{}: a point query read {:.0f}% of files before ({:.0f} of {}), {:.0f}% after ({:.0f} of {})", column,
                     bshare, b, SrcN, ashare, av, DstN);
}

// ---- Extraction and refresh -------------------------------------------------------------------

std::string keysSource(std::string_view path, std::string_view column) {
  // The suffix alone decides the reader, and the match is case-sensitive. Parquet and .csv files
  // must have the column under its own name; any other file is read without a header as one text
  // column that is given that name. DISTINCT makes a repeated key count once.
  std::string c = dq(column), p = sqlQuote(path);
  auto ends = [&](std::string_view suf) {
    return path.size() >= suf.size() && path.substr(path.size() - suf.size()) == suf;
  };
  if (ends(".parquet")) return "SELECT DISTINCT " + c + " FROM read_parquet(" + p + ")";
  if (ends(".csv")) return "SELECT DISTINCT " + c + " FROM read_csv(" + p + ")";
  return "SELECT DISTINCT " + c + " FROM read_csv(" + p + ", header=false, columns={" + sqlQuote(column) + ": 'VARCHAR'})";
}

// The semi join keeps a source row once if its key is listed and adds no columns from the keys, so
// t.* has just the source's columns. USING needs the same column name on both sides, which
// keysSource provides. The rows are sorted by the key column on their way out.
std::string RefreshSQL(const ExtractOpts& o, const std::vector<std::string>& files, const std::string& out) {
  std::string c = dq(o.By);
  return "COPY (SELECT t.* FROM read_parquet([" + pathList(files) + "], union_by_name=true) t\n\t\t SEMI JOIN (" +
         keysSource(o.KeysPath, o.By) + ") f USING (" + c + ") ORDER BY t." + c + ")\n\t\t TO " + sqlQuote(out) +
         " (FORMAT parquet, COMPRESSION zstd)";
}

// An extract is the refresh statement aimed at one fixed file, named after the table, in the
// destination directory. RunExtract builds the same path again to count the keys, so the two must
// stay alike.
std::string ExtractSQL(const ExtractOpts& o, const std::vector<std::string>& files) {
  return RefreshSQL(o, files, o.Dst + "/" + o.Table + ".parquet");
}

// Cuts the rows whose key is listed into one Parquet file. The order is: check the name, fetch and
// probe the keys, stage the source, write, count, and upload last. The counts read the local
// output, and a failed write or verification returns before anything is sent to a remote
// destination.
base::Result<ExtractResult> RunExtract(const std::string& bin, const ExtractOpts& o, const std::vector<std::string>& files,
                                       bool verify) {
  if (bin.empty()) return base::Error("extracting needs DuckDB");
  // The table name becomes part of the output file's path, so it is checked before any path is
  // built from it.
  RETURN_IF_ERROR(checkStoreName(o.Table));
  ASSIGN_OR_RETURN(KeysFile keys, localKeys(o.KeysPath));
  ExtractOpts local = o;
  local.KeysPath = keys.path;
  std::string ks = keysSource(keys.path, o.By);
  // Counting the keys first makes a missing column or an unreadable file fail here, before the
  // source is staged.
  if (auto probe = duckJSON(bin, {}, "SELECT count(*) AS n FROM (" + ks + ")"); !probe.ok())
    return base::WrapAs(probe.status(),
                        fmt::format("reading keys from {}: no usable {} column. A .csv needs a header naming it, a .parquet "
                                    "needs it as a column, and any other suffix is read as one bare value per line with "
                                    "no header: {}",
                                    o.KeysPath, base::Quote(o.By), probe.status().message()));
  ASSIGN_OR_RETURN(Inputs in, localInputs(o.Src, files));
  ASSIGN_OR_RETURN(Output out, localOutput(o.Dst));
  if (!out.remote) RETURN_IF_ERROR(base::MakeDirs(out.dir, 0755));
  local.Dst = out.dir;
  if (auto r = runDuckTimed(bin, {}, ExtractSQL(local, in.paths), false, std::chrono::nanoseconds::zero()); !r.ok())
    return base::WrapAs(r.status(), "extracting: " + r.status().message());
  ExtractResult res;
  if (verify) {
    auto v = duckJSON(bin, {},
                      "SELECT count(*) AS n FROM read_parquet([" + pathList(in.paths) + "], union_by_name=true) t SEMI JOIN (" +
                          ks + ") f USING (" + dq(o.By) + ")");
    if (!v.ok()) return base::WrapAs(v.status(), "verifying: " + v.status().message());
    bool ok = false;
    int64_t n = v->size() == 1 ? numberOf(v->front(), "n", ok) : 0;
    // -1 stands for a count that could not be read, as opposed to 0 for no matching rows.
    res.RowsMatched = ok ? n : -1;
  }
  std::string outFile = out.dir + "/" + o.Table + ".parquet";
  // Compares the distinct keys asked for with the distinct keys present in the output. This is
  // extra information: if the query fails or either number is unusable, both fields keep their
  // defaults and the extract still succeeds.
  auto counts = duckJSON(bin, {},
                         "SELECT (SELECT count(*) FROM (" + ks + ")) AS asked, (SELECT count(DISTINCT " + dq(o.By) +
                             ") FROM read_parquet(" + sqlQuote(outFile) + ")) AS matched");
  if (counts.ok() && counts->size() == 1) {
    bool a = false, m = false;
    int64_t asked = numberOf(counts->front(), "asked", a), matched = numberOf(counts->front(), "matched", m);
    if (a && m) {
      res.KeysAsked = asked;
      res.KeysMatched = matched;
    }
  }
  if (out.remote) {
    if (auto st = uploadDir(out.dir, o.Dst, nullptr); !st.ok()) return base::WrapAs(st, "extracting: " + st.message());
  }
  return res;
}

// Fingerprints a set of keys: the values are cast to text, made distinct, sorted and joined with
// commas before hashing. The order of lines and repeats in the file therefore do not matter: a
// file with b, a, a and one with a, b both hash "a,b". An answer that is not one row gives an
// empty string, not an error.
base::Result<std::string> KeysDigest(const std::string& bin, const std::string& root, const std::string& keysPath,
                                     const std::string& column) {
  RETURN_IF_ERROR(readableRoot(root));
  ASSIGN_OR_RETURN(KeysFile keys, localKeys(keysPath));
  auto r = duckJSON(bin, {},
                    "SELECT md5(string_agg(k, ',' ORDER BY k)) AS d FROM (SELECT DISTINCT " + dq(column) +
                        "::VARCHAR AS k FROM (" + keysSource(keys.path, column) + "))");
  if (!r.ok()) return r.status();
  if (r->size() != 1) return std::string();
  return base::JsonText(r->front(), "d");
}

// Sorts files by comparing the source as recorded at the cut (m.SourceMembers) with the source as
// it is now (fresh.Members). If a, b and c were recorded and now a is the same, b has other rows
// or bytes, c is gone and d has appeared, then New is d, Changed is b and Missing is c.
RefreshPlan PlanRefresh(const StoreManifest& m, const StoreManifest& fresh) {
  std::map<std::string, const StoreMember*> rec;
  // The map holds pointers into m, which stays unchanged for the whole call.
  for (const auto& s : m.SourceMembers) rec[s.Path] = &s;
  RefreshPlan p;
  std::set<std::string> now;
  for (const auto& f : fresh.Members) {
    now.insert(f.Path);
    auto it = rec.find(f.Path);
    // Row count and byte size are the only things compared for a file known by its path.
    if (it == rec.end()) p.New.push_back(f.Path);
    else if (it->second->Rows != f.Rows || it->second->Bytes != f.Bytes) p.Changed.push_back(f.Path);
  }
  for (const auto& s : m.SourceMembers)
    if (!now.count(s.Path)) p.Missing.push_back(s.Path);
  return p;
}

// Gives the reason a refresh cannot go ahead, or an empty string when it can. Changed files are
// reported ahead of missing ones, so a plan with both names only the first kind.
std::string RefreshPlan::Refusal() const {
  if (!Changed.empty())
    return fmt::format(
        "{} source file(s) changed since the cut, starting with {}. A refresh only appends rows from NEW files, so "
        "rewritten rows would be carried at their old values. Re-run the full extract.",
        Changed.size(), Changed.front());
  if (!Missing.empty())
    return fmt::format(
        "{} source file(s) are gone since the cut, starting with {}. Their rows are still in the extract and a refresh "
        "cannot remove them. Re-run the full extract.",
        Missing.size(), Missing.front());
  return "";
}

// Writes the matching rows of the given files to out, uploads them if the destination is remote,
// and then counts the matches in the source. The number returned comes from that second query on
// the inputs, not from reading the output, and it is 0 when the count cannot be read. An error
// from the count arrives after the output has been written.
base::Result<int64_t> RunRefresh(const std::string& bin, const ExtractOpts& o, const std::vector<std::string>& files,
                                 const std::string& out) {
  if (bin.empty()) return base::Error("refreshing needs DuckDB");
  ASSIGN_OR_RETURN(KeysFile keys, localKeys(o.KeysPath));
  ExtractOpts local = o;
  local.KeysPath = keys.path;
  ASSIGN_OR_RETURN(Inputs in, localInputs(o.Src, files));
  ASSIGN_OR_RETURN(Output dst, localOutput(o.Dst));
  std::string target = out;
  if (dst.remote) {
    std::string d = trimSlash(o.Dst) + "/";
    if (out.rfind(d, 0) != 0) return base::Errorf("refreshing: {} is not under {}", out, o.Dst);
    target = dst.dir + "/" + out.substr(d.size());
    if (auto slash = target.rfind('/'); slash != std::string::npos) RETURN_IF_ERROR(base::MakeDirs(target.substr(0, slash), 0700));
  }
  if (auto r = runDuckTimed(bin, {}, RefreshSQL(local, in.paths, target), false, std::chrono::nanoseconds::zero()); !r.ok())
    return base::WrapAs(r.status(), "refreshing: " + r.status().message());
  if (dst.remote) RETURN_IF_ERROR(uploadDir(dst.dir, o.Dst, nullptr));
  auto v = duckJSON(bin, {},
                    "SELECT count(*) AS n FROM read_parquet([" + pathList(in.paths) + "], union_by_name=true) t SEMI JOIN (" +
                        keysSource(keys.path, o.By) + ") f USING (" + dq(o.By) + ")");
  if (!v.ok()) return base::WrapAs(v.status(), "verifying the refresh: " + v.status().message());
  bool ok = false;
  int64_t n = v->size() == 1 ? numberOf(v->front(), "n", ok) : 0;
  return ok ? n : 0;
}

// ---- Copy -------------------------------------------------------------------------------------

std::vector<CopyPlan> PlanCopy(const StoreManifest& m, std::string_view dstIn) {
  // Pairs each member with its target and keeps the order of m.Members, which RunCopyStore relies
  // on when it indexes the plan. With root "/d/src" and destination "/x/", the member
  // "/d/src/y=1/a.parquet" goes to "/x/y=1/a.parquet". Both roots lose their trailing slashes
  // first, so that the joins below add exactly one.
  std::string src = m.Root, dst(dstIn);
  while (!src.empty() && src.back() == '/') src.pop_back();
  while (!dst.empty() && dst.back() == '/') dst.pop_back();
  std::vector<CopyPlan> out;
  for (const auto& mem : m.Members) {
    std::string rel;
    if (mem.Path.rfind(src + "/", 0) == 0) rel = mem.Path.substr(src.size() + 1);
    // A member that does not lie under the root keeps only its file name.
    if (rel.empty()) {
      size_t s = mem.Path.rfind('/');
      rel = s == std::string::npos ? mem.Path : mem.Path.substr(s + 1);
    }
    out.push_back({mem.Path, dst + "/" + rel});
  }
  return out;
}

std::string CopyStoreSQL(std::string_view from, std::string_view to) {
  // Each file is decoded and written again with zstd, so sizes may differ from the source while
  // the rows should not. That is why the copy is checked by row count and not by bytes.
  return "COPY (SELECT * FROM read_parquet(" + sqlQuote(from) + ")) TO " + sqlQuote(to) + " (FORMAT parquet, COMPRESSION zstd)";
}

// Copies a store file by file, then analyzes the result, writes its manifest and compares row
// counts. The checks come first, so a refused or already cancelled copy creates nothing. Errors
// are returned in out.Err beside whatever out.Result holds by then; after a failure inside the
// loop, Result.Files tells how many files were finished.
CopyOutcome RunCopyStore(const std::string& bin, const StoreManifest& m, const std::string& dst,
                         const std::function<void(int64_t, int64_t)>& progress, const std::function<bool()>& stop) {
  CopyOutcome out;
  int64_t total = static_cast<int64_t>(m.Members.size());
  if (bin.empty()) {
    out.Err = base::Error("copying a store needs the DuckDB CLI — install it or set VEXIL_DUCKDB");
    return out;
  }
  if (InsideRoot(canonicalRoot(dst), canonicalRoot(m.Root))) {
    out.Err = base::Errorf("{} is inside the source {} — the next analyze of the source would sweep the copy in and double-count its rows",
                           dst, m.Root);
    return out;
  }
  if (auto st = readableRoot(dst); !st.ok()) {
    out.Err = st;
    return out;
  }
  // The manifest decides what is read and written: it must describe the root it came from.
  if (auto st = checkManifestMembers(m); !st.ok()) {
    out.Err = st;
    return out;
  }
  if (stop && stop()) {
    out.Err = base::Errorf("cancelled after 0 of {} file(s) — nothing was written", total);
    return out;
  }
  auto plan = PlanCopy(m, dst);
  bool remote = IsURI(dst);
  // Partitioned members need their subdirectories before DuckDB can write there. All are made
  // ahead of the loop, so a destination that cannot be created fails before any data is copied.
  // Object stores have no directories to make.
  if (!remote) {
    for (const auto& p : plan) {
      std::string dir = p.To.substr(0, p.To.rfind('/'));
      if (auto st = base::MakeDirs(dir, 0755); !st.ok()) {
        out.Err = base::WrapAs(st, fmt::format("creating {}: {}", dir, st.message()));
        return out;
      }
    }
  }
  std::unique_ptr<StoreRunDir> run;
  std::optional<StoreConn> conn;
  // Both the scratch directory and the connection are needed for a remote destination, and they
  // are obtained before the first file is read. If both fail, the directory's error is the one
  // reported.
  if (remote) {
    auto r = StoreRunDir::Make(false);
    auto c = openStore(dst);
    if (!r.ok() || !c.ok()) {
      out.Err = !r.ok() ? r.status() : c.status();
      return out;
    }
    run = std::move(*r);
    conn = std::move(*c);
  }
  std::map<std::string, ListedObject> srcObjects;
  // One listing serves the whole copy, and each member is looked up in it by its full URI. An
  // object that the manifest names but the listing lacks stops the copy when its turn comes.
  if (IsURI(m.Root)) {
    auto listed = listObjects(m.Root, false);
    if (!listed.ok()) {
      out.Err = listed.status();
      return out;
    }
    for (auto& o : *listed) srcObjects[o.URI] = o;
  }
  for (int64_t i = 0; i < total; i++) {
    // Cancelling takes effect between files only; a file that has been started is finished first.
    if (stop && stop()) {
      out.Err = base::Errorf("cancelled after {} of {} file(s) — the copy is partial and re-running it overwrites what landed", i,
                             total);
      out.Result.Files = i;
      return out;
    }
    const auto& p = plan[static_cast<size_t>(i)];
    std::string name = p.From.substr(p.From.rfind('/') + 1);
    // Wraps the error with the file's name and records i, the number of files before this one, as
    // the number done. It captures by reference, so it must be called within the same pass of the
    // loop.
    auto fail = [&](const base::Status& st) {
      out.Err = base::WrapAs(st, fmt::format("copying {}: {}", name, st.message()));
      out.Result.Files = i;
      return out;
    };
    // An object-store source is staged one file at a time, from one listing of the root.
    std::string from = p.From;
    // Declared inside the loop so that each staged copy is released before the next file is
    // staged.
    std::unique_ptr<StagedSet> staged;
    if (IsURI(m.Root)) {
      auto it = srcObjects.find(p.From);
      if (it == srcObjects.end()) return fail(base::Errorf("object {} is gone from the store", p.From));
      auto st = StageObjects({it->second}, nullptr);
      if (!st.ok()) return fail(st.status());
      staged = std::move(*st);
      from = staged->Local(p.From);
    }
    // The index makes the scratch name unique even when members in different directories share a
    // file name. The object's real name comes from p.To below.
    std::string to = remote ? run->path() + "/" + std::to_string(i) + ".parquet" : p.To;
    auto r = runDuckTimed(bin, {}, CopyStoreSQL(from, to), true, std::chrono::nanoseconds::zero());
    if (!r.ok()) return fail(r.status());
    if (remote) {
      auto key = conn->KeyOf(p.To);
      if (!key.ok()) return fail(key.status());
      struct stat st {};
      // The client sends a file in one request, so one above its limit is refused here with a
      // readable size. If stat itself fails, the upload goes on and reports its own error.
      if (::stat(to.c_str(), &st) == 0 && st.st_size > conn->Client->MaxPut())
        return fail(base::Errorf("{} is over the {} one upload can carry", name, human(conn->Client->MaxPut())));
      // The result is kept and examined only after the scratch file has been removed, so a failed
      // upload leaves no file behind and the run directory holds one file at a time.
      auto put = conn->Client->PutFile(base::Context::Background(), *key, to, "application/octet-stream");
      ::unlink(to.c_str());
      if (!put.ok()) return fail(put);
    }
    if (progress) progress(i + 1, total);
  }
  out.Result.Files = total;
  out.Result.SrcRows = m.Rows;
  // The destination is read afresh, so the row count comes from what landed there and not from the
  // source's manifest. The manifest is written before the counts are compared, which means that it
  // exists even when the copy ends with a row count error.
  auto copy = AnalyzeStore(bin, dst, m.Name);
  if (!copy.ok()) {
    out.Err = base::WrapAs(copy.status(), "analyzing the copy: " + copy.status().message());
    return out;
  }
  if (auto w = WriteStoreManifest(*copy); !w.ok()) {
    out.Err = w.status();
    return out;
  }
  out.Result.DstRows = copy->Rows;
  for (const auto& mem : copy->Members) out.Result.DstBytes += mem.Bytes;
  if (out.Result.DstRows != out.Result.SrcRows)
    out.Err = base::Errorf("ROW COUNT CHANGED: {} in, {} out — the copy is wrong, not slow", out.Result.SrcRows,
                           out.Result.DstRows);
  return out;
}

// ---- Delete -------------------------------------------------------------------------------------

namespace {

// An executable file named tool in a directory of PATH (as the lake's settings give it).
std::string findTool(const std::string& tool) {
  // Searches PATH in order and returns the first match as a full path, or an empty string. runTool
  // needs the full path, since posix_spawn does not search PATH.
  std::string path = settings::raw("PATH");
  size_t i = 0;
  while (i <= path.size()) {
    size_t e = path.find(':', i);
    if (e == std::string::npos) e = path.size();
    std::string dir = path.substr(i, e - i);
    i = e + 1;
    if (dir.empty() || dir.front() != '/') continue;  // relative entries could name the working directory
    std::string p = dir + "/" + tool;
    struct stat st {};
    // stat follows links, so a link to an executable is accepted, while a directory of that name
    // is passed over.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// The credential variables a tool reads; their values are masked in what it prints.
const char* kCredVars[] = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_DEFAULT_REGION",
                           "AWS_REGION", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE", "AWS_PROFILE",
                           "AZURE_STORAGE_KEY", "AZURE_STORAGE_SAS_TOKEN", "AZURE_STORAGE_CONNECTION_STRING",
                           "AZURE_STORAGE_ACCOUNT", "GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG", "HOME", "PATH"};
// Only these values are masked. The other variables above hold names, regions and paths, which are
// useful in an error message.
const char* kSecretVars[] = {"AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AZURE_STORAGE_KEY", "AZURE_STORAGE_SAS_TOKEN",
                             "AZURE_STORAGE_CONNECTION_STRING"};

// Replaces the known secret values first, then passes the text to redactSecrets for the rest.
// Values under four characters are skipped, because replacing so short a string would garble
// ordinary words. The search resumes 3 characters on, just past the "***" it has put in, so it
// cannot loop on its own replacement.
std::string maskOutput(std::string text) {
  for (const char* v : kSecretVars) {
    std::string s = settings::raw(v);
    if (s.size() < 4) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) text.replace(at, s.size(), "***");
  }
  return redactSecrets(std::move(text));
}

struct ToolRun {
  // The exit code, or 128 plus the signal number if a signal ended the tool; -1 until it has run.
  int status = -1;
  std::string output;  // combined, trimmed, masked
};

// Runs the tool (a full path) with argv, no shell; standard input is empty.
base::Result<ToolRun> runTool(const std::string& tool, const std::vector<std::string>& args) {
  // The environment: the process's, with the credential variables as the lake's settings see them.
  std::vector<std::string> env;
  // Variables from the list are left out here and added below from envLookup. This avoids two
  // entries for one name, and a variable that the settings leave unset or empty is not passed on
  // from the process.
  for (char** e = environ; e && *e; e++) {
    std::string kv = *e;
    std::string k = kv.substr(0, kv.find('='));
    bool ours = false;
    for (const char* v : kCredVars) ours = ours || k == v;
    if (!ours) env.push_back(kv);
  }
  for (const char* v : kCredVars) {
    auto val = envLookup(v);
    if (val && !val->empty()) env.push_back(std::string(v) + "=" + *val);
  }
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, and out of other programs started at the
  // same time. The copies made as descriptors 1 and 2 do not inherit the flag, so the tool can
  // still write.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<std::string> all = args;
  all.insert(all.begin(), tool);
  // argv and envp point into the strings of all and env, so neither vector may change between here
  // and the spawn. Both arrays must end with a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // The parent's write end has to be closed by now, or the read loop would never see the end of
  // the output. posix_spawn returns the error number itself and does not promise to set errno,
  // hence strerror(rc).
  if (rc != 0) {
    ::close(fds[0]);
    return base::Errorf("fork/exec {}: {}", tool, std::strerror(rc));
  }
  ToolRun out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past about 1 MiB the output is dropped but still read: if reading stopped, the pipe would
    // fill up and the tool would block on its next write.
    if (out.output.size() < (1 << 20)) out.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int ws = 0;
  // Collects the child so that it does not stay a zombie, and tries again when a signal interrupts
  // the wait.
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // A tool killed by signal 9 is reported as 137, the way a shell does it.
  out.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + (WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
  out.output = maskOutput(std::string(settings::trimmed(out.output)));
  return out;
}

std::string exitText(const ToolRun& r) { return fmt::format("exit status {}", r.status); }

std::string noTool(const char* what, const std::string& root) {
  return fmt::format("deleting {} needs the {} CLI: DuckDB cannot delete objects and vexil holds no credentials of its own",
                     root, what);
}

// Removes one member file through directory descriptors: no link on the way is followed.
base::Status unlinkInside(int rootFd, std::string_view rel, const std::string& path) {
  // Splits the relative path, opens each directory from the one before, and removes the last
  // segment. For "y=1/a.parquet" that means opening "y=1" below the root and unlinking "a.parquet"
  // in it. Working from descriptors means that a directory renamed or swapped midway cannot
  // redirect the removal.
  std::vector<std::string> segs;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t e = rel.find('/', i);
    if (e == std::string_view::npos) e = rel.size();
    segs.emplace_back(rel.substr(i, e - i));
    i = e + 1;
  }
  // A duplicate, because the loop closes each descriptor once it has the next one, and the caller
  // still needs rootFd for the other members.
  int fd = ::dup(rootFd);
  for (size_t k = 0; k + 1 < segs.size(); k++) {
    int next = ::openat(fd, segs[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved before close, which may overwrite it.
    int e = errno;
    ::close(fd);
    if (next < 0) {
      // A missing directory means that the file is gone too, which counts as success. A delete
      // that stopped halfway can thus be run again.
      if (e == ENOENT) return base::OkStatus();
      return base::Errorf("removing {}: {}", path, std::strerror(e));
    }
    fd = next;
  }
  struct stat st {};
  // Looks at the entry itself and not at what a link points to. If the last segment is a link, the
  // link is removed and its target stays.
  int rc = ::fstatat(fd, segs.back().c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    if (e == ENOENT) return base::OkStatus();
    return base::Errorf("removing {}: {}", path, std::strerror(e));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return base::Errorf("removing {}: is a directory", path);
  }
  rc = ::unlinkat(fd, segs.back().c_str(), 0);
  int e = errno;
  ::close(fd);
  if (rc != 0 && e != ENOENT) return base::Errorf("removing {}: {}", path, std::strerror(e));
  return base::OkStatus();
}

// Removes every empty directory under the directory fd (deepest first), never through a link.
void pruneEmptyAt(int fd, int depth) {
  // Bounds the recursion, since each level keeps a directory open and uses stack space.
  // Directories below the limit are left in place.
  if (depth > 256) return;
  // fdopendir takes over the descriptor and closedir closes it, so it gets a duplicate and fd
  // stays open for the calls below.
  int dupfd = ::dup(fd);
  DIR* d = ::fdopendir(dupfd);
  if (d == nullptr) {
    ::close(dupfd);
    return;
  }
  // Names are collected first and the directory is changed only after it has been read, because
  // POSIX leaves open what readdir returns for entries removed meanwhile.
  std::vector<std::string> dirs;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : dirs) {
    int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    // Children are pruned before the directory itself is tried, so a chain of empty directories
    // disappears in one pass. One that still holds a file stays, and so do its parents.
    pruneEmptyAt(sub, depth + 1);
    ::close(sub);
    ::unlinkat(fd, n.c_str(), AT_REMOVEDIR);  // fails, harmlessly, when not empty
  }
}

}  // namespace

// Splits an Azure root into account, container and prefix after dropping the scheme and trailing
// slashes. Three shapes are told apart: container before "@" and host after it, an endpoint host
// followed by the container, and a bare container. A bare "logs/raw/x" gives container "logs" and
// prefix "raw/x" with the account left empty, which DeleteStore then tries to fill from the
// settings.
AzureURI parseAzureURI(std::string_view root) {
  std::string rest(root);
  for (const auto& s : azureSchemes)
    if (rest.rfind(s, 0) == 0) {
      rest = rest.substr(s.size());
      break;
    }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  AzureURI u;
  auto accountOf = [](const std::string& host) { return host.substr(0, host.find('.')); };
  // Tested first, because in this shape the container stands before the host and the first path
  // segment already belongs to the prefix. The account is the host's first label.
  if (size_t at = rest.find('@'); at != std::string::npos) {
    u.Container = rest.substr(0, at);
    std::string after = rest.substr(at + 1);
    size_t slash = after.find('/');
    std::string host = after.substr(0, slash);
    if (slash != std::string::npos) u.Prefix = after.substr(slash + 1);
    u.Account = accountOf(host);
    return u;
  }
  size_t slash = rest.find('/');
  std::string head = rest.substr(0, slash);
  std::string remainder = slash == std::string::npos ? "" : rest.substr(slash + 1);
  static const char* kHosts[] = {".blob.core.windows.net", ".dfs.core.windows.net"};
  bool endpoint = false;
  for (const char* h : kHosts) {
    std::string_view hv(h);
    // The strict size test asks for at least one character before the suffix, so there is
    // something to take the account from.
    if (head.size() > hv.size() && head.compare(head.size() - hv.size(), hv.size(), hv) == 0) endpoint = true;
  }
  if (endpoint) {
    u.Account = accountOf(head);
    size_t s2 = remainder.find('/');
    u.Container = remainder.substr(0, s2);
    if (s2 != std::string::npos) u.Prefix = remainder.substr(s2 + 1);
    return u;
  }
  u.Container = head;
  u.Prefix = remainder;
  return u;
}

// Removes a store, or with apply false only reports what would go and whether it could. Object
// stores are cleared through their command-line tool, which deletes everything under the root; a
// local store loses only the files its manifest names. Files and Bytes in the report come from the
// manifest and are filled in even when the delete fails, so Removed is the field that tells
// success.
DeleteOutcome DeleteStore(const StoreManifest& m, bool apply) {
  DeleteOutcome out;
  DeleteReport& rep = out.Report;
  rep.Root = m.Root;
  rep.Files = static_cast<int64_t>(m.Members.size());
  for (const auto& mem : m.Members) rep.Bytes += mem.Bytes;
  const std::string& root = m.Root;
  if (isAzureRoot(root)) rep.How = "az cli";
  else if (root.rfind("gs://", 0) == 0) rep.How = "gcloud/gsutil";
  else if (IsURI(root)) rep.How = "aws cli";
  else rep.How = "filesystem";

  if (rep.How == "az cli") {
    std::string az = findTool("az");
    if (az.empty()) {
      out.Err = base::Error(noTool("az", root));
      return out;
    }
    // The tool is looked up before this return, so a dry run already reports that it is missing.
    if (!apply) return out;
    AzureURI u = parseAzureURI(root);
    if (u.Account.empty()) u.Account = settings::trimmed(settings::raw("VEXIL_AZURE_ACCOUNT"));
    if (u.Container.empty()) {
      out.Err = base::Errorf("cannot find the container in {}", base::Quote(root));
      return out;
    }
    std::string prefix = u.Prefix;
    while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    std::vector<std::string> args = {"storage", "blob", "delete-batch", "--source", u.Container,
                                     "--pattern", prefix.empty() ? "*" : prefix + "/*"};
    if (!u.Account.empty()) {
      args.push_back("--account-name");
      args.push_back(u.Account);
    }
    auto r = runTool(az, args);
    if (!r.ok() || r->status != 0) {
      out.Err = r.ok() ? base::Errorf("az storage blob delete-batch: {}: {}", exitText(*r), r->output)
                       : base::Wrapf(r.status(), "az storage blob delete-batch");
      return out;
    }
    rep.Removed = true;
    return out;
  }
  if (rep.How == "gcloud/gsutil") {
    std::string tool = findTool("gcloud"), name = "gcloud";
    // gcloud is preferred and gsutil is the fallback. They differ in the words before "rm" and in
    // the recursive flag, so name has to change together with tool.
    std::vector<std::string> lead = {"storage"};
    if (tool.empty()) {
      tool = findTool("gsutil");
      name = "gsutil";
      lead = {"-m"};
    }
    if (tool.empty()) {
      out.Err = base::Error(noTool("gcloud or gsutil", root));
      return out;
    }
    if (!apply) return out;
    std::vector<std::string> args = lead;
    args.push_back("rm");
    args.push_back(name == "gcloud" ? "--recursive" : "-r");
    args.push_back(trimSlash(root));
    auto r = runTool(tool, args);
    if (!r.ok() || r->status != 0) {
      out.Err = r.ok() ? base::Errorf("{} rm: {}: {}", name, exitText(*r), r->output) : base::Wrapf(r.status(), "{} rm", name);
      return out;
    }
    rep.Removed = true;
    return out;
  }
  if (rep.How == "aws cli") {
    std::string aws = findTool("aws");
    if (aws.empty()) {
      out.Err = base::Error(noTool("aws", root));
      return out;
    }
    if (!apply) return out;
    std::string r0 = root;
    while (!r0.empty() && r0.back() == '/') r0.pop_back();
    // The prefix ends with "/": a sibling such as "s3://b/data2" is not under "s3://b/data".
    std::vector<std::string> args = {"s3", "rm", r0 + "/", "--recursive"};
    // An S3-compatible service is reached through its own endpoint; without the setting the tool
    // uses its default.
    std::string ep = settings::trimmed(settings::raw("VEXIL_S3_ENDPOINT"));
    if (!ep.empty()) {
      args.push_back("--endpoint-url");
      args.push_back(ep);
    }
    auto r = runTool(aws, args);
    if (!r.ok() || r->status != 0) {
      out.Err = r.ok() ? base::Errorf("aws s3 rm: {}: {}", exitText(*r), r->output) : base::Wrapf(r.status(), "aws s3 rm");
      return out;
    }
    rep.Removed = true;
    return out;
  }
  // Local: only what the manifest may name, and only under the root it was read from.
  if (auto st = checkStoreName(m.Name); !st.ok()) {
    out.Err = st;
    return out;
  }
  if (auto st = checkManifestMembers(m); !st.ok()) {
    out.Err = st;
    return out;
  }
  // Unlike the remote branches, the local one checks the manifest before this return, so a dry run
  // also reports a manifest that would be refused.
  if (!apply) return out;
  std::string r0 = trimSlash(root);
  // The root is the path the user named (a link there is theirs); nothing below it is followed.
  int rootFd = ::open(r0.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    out.Err = base::Errorf("removing {}: {}", r0, std::strerror(errno));
    return out;
  }
  for (const auto& mem : m.Members) {
    // The member is passed on relative to the open root: with root "/d/s", "/d/s/y=1/a.parquet"
    // becomes "y=1/a.parquet". The first failure ends the delete; members removed before it stay
    // removed, and the manifest is still there for another try.
    if (auto st = unlinkInside(rootFd, std::string_view(mem.Path).substr(r0.size() + 1), mem.Path); !st.ok()) {
      ::close(rootFd);
      out.Err = st;
      return out;
    }
  }
  // This store's manifest and stamp; "_vexil" goes only when that leaves it empty.
  int vx = ::openat(rootFd, "_vexil", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (vx >= 0) {
    std::string mf = m.Name + ".manifest.json";
    ::unlinkat(vx, mf.c_str(), 0);
    ::unlinkat(vx, (mf + ".stamp").c_str(), 0);
    ::close(vx);
    ::unlinkat(rootFd, "_vexil", AT_REMOVEDIR);
  }
  // Runs after the members are gone, since only then can their partition directories be empty. A
  // directory that holds a file the manifest does not name is kept, and the root with it.
  pruneEmptyAt(rootFd, 0);
  ::close(rootFd);
  ::rmdir(r0.c_str());  // only when empty
  rep.Removed = true;
  return out;
}

}  // namespace vexil::lake
