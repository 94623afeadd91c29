/*
 * Finds the parquet files under a store root, local or in an object store, and records their
 * sizes, row counts, column ranges and schema in a JSON manifest kept in the root's "_vexil"
 * directory. AnalyzeStore checks the root and name, lists the files, stages remote ones locally
 * for DuckDB and fills a StoreManifest, which WriteStoreManifest encodes and saves with a hash
 * stamp beside it. ReadStoreManifest and LoadStoreManifests bring manifests back, noting where
 * each was read so that checkManifestMembers can compare that place with the root it names.
 * StaleIn later measures the members again against the recorded figures. The path helpers at the
 * top decide throughout whether a root is treated as a URI or a local path.
 */
#include "lake/stores/stores.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "lake/sql/settings.h"
#include "lake/stores/storestage.h"

namespace vexil::lake {

bool IsURI(std::string_view s) {
  size_t at = s.find("://");
  if (at == std::string_view::npos || at == 0) return false;
  return s.substr(0, 7) != "file://";
}

// Works on the text alone and never touches the disk, so links are not resolved. "/a/../../b"
// becomes "/b", "a/../../b" becomes "../b", and an empty path becomes ".".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size() so that the last segment is handled; i then becomes size + 1 and
  // the loop ends. A trailing slash yields one empty segment, which is skipped.
  while (i <= p.size()) {
    size_t e = p.find('/', i);
    if (e == std::string_view::npos) e = p.size();
    std::string_view seg = p.substr(i, e - i);
    i = e + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the ordinary segment before it. With none left it is kept in a relative
      // path, where it still has meaning, and dropped at "/", which has no parent.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += "/";
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

namespace {
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
}  // namespace

// True when dst is src or lies below it, compared at a segment boundary: "/data/lake/x" is inside
// "/data/lake" but "/data/lake2" is not. If either side is a URI, both are compared as written
// apart from trailing slashes.
bool InsideRoot(std::string_view dst, std::string_view src) {
  std::string d, s;
  if (IsURI(dst) || IsURI(src)) {
    d = std::string(trimSlashes(dst));
    s = std::string(trimSlashes(src));
  } else {
    d = cleanPath(dst);
    s = cleanPath(src);
    // "/" is the one cleaned path that ends in a slash, so the boundary test below would look for
    // a second slash and reject "/a".
    if (s == "/") return d.front() == '/';
  }
  if (d == s) return true;
  return d.size() > s.size() && d.compare(0, s.size(), s) == 0 && d[s.size()] == '/';
}

// Judges the form of the root alone: a readable URI scheme or an absolute path. Whether the
// directory exists is left to checkStoreRoot.
bool ValidStoreRoot(std::string_view root) {
  std::string r = settings::trimmed(root);
  if (r.empty()) return false;
  if (IsURI(r)) return readableRoot(r).ok();
  return r.front() == '/';
}

bool isAzureRoot(std::string_view root) {
  for (const auto& s : azureSchemes)
    if (root.substr(0, s.size()) == s) return true;
  return false;
}

namespace {
bool isAzure(std::string_view root) { return isAzureRoot(root); }
}  // namespace

std::string storeExtStmts(std::string_view root) {
  const char* ext = isAzure(root) ? "azure" : "httpfs";
  return std::string("INSTALL ") + ext + "; LOAD " + ext + ";";
}

// Statements to run before a query that reads the root; a local root needs none. VEXIL_STORE_INIT,
// when set, replaces the default secret, which takes its credentials from the provider chain.
std::vector<std::string> StoreLoadStmts(std::string_view root) {
  if (!IsURI(root)) return {};
  std::string cred = settings::trimmed(settings::raw("VEXIL_STORE_INIT"));
  if (cred.empty()) {
    std::string kind = isAzure(root) ? "azure" : (root.substr(0, 5) == "gs://" ? "gcs" : "s3");
    cred = "CREATE SECRET IF NOT EXISTS vexil_store (TYPE " + kind + ", PROVIDER credential_chain);";
  }
  // Output is turned off around the setup and back on after it, so that results of INSTALL or
  // CREATE SECRET don't mix with the query's own output.
  return {".output /dev/null", storeExtStmts(root), cred, ".output"};
}


// ---- Root checks ------------------------------------------------------------------------------

std::string canonicalRoot(std::string_view root) {
  // A URI loses its trailing slashes and nothing more; cleanPath would fold the "//" after the
  // scheme into one slash.
  if (IsURI(root)) {
    std::string r(root);
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
  }
  std::string p = cleanPath(root);
  if (p.empty() || p.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) p = cleanPath(std::string(cwd) + "/" + p);
  }
  // The real path of the longest existing ancestor, then the rest as written.
  std::string rest;
  std::string cur = p;
  // Drops segments from the end until realpath succeeds, gathering them in rest. If "/srv/link"
  // points to "/data" and "new" does not exist yet, "/srv/link/new/x" resolves as "/data" plus
  // "new/x", giving "/data/new/x".
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(cur.c_str(), buf) != nullptr) {
      std::string out = buf;
      if (!rest.empty()) out = cleanPath(out + "/" + rest);
      return out;
    }
    size_t slash = cur.rfind('/');
    // Nothing could be resolved, not even "/", so the cleaned path is returned as it is.
    if (slash == std::string::npos || cur == "/") return p;
    std::string last = cur.substr(slash + 1);
    rest = rest.empty() ? last : last + "/" + rest;
    // Cutting "/a" at its slash would leave an empty string, so the parent is written out as "/"
    // to let the loop reach the root.
    cur = slash == 0 ? "/" : cur.substr(0, slash);
  }
}

base::Status readableRoot(std::string_view root) {
  // Local paths pass here unchecked; the test concerns URI schemes alone. checkStoreRoot adds the
  // disk checks.
  if (!IsURI(root) || root.substr(0, 5) == "s3://" || root.substr(0, 5) == "gs://" || isAzureRoot(root))
    return base::OkStatus();
  return base::Errorf(
      "object store {}: only s3://, gs:// and Azure (az://, azure://, abfss://, abfs://) roots "
      "can be read here",
      root);
}

base::Status checkStoreRoot(std::string_view root) {
  RETURN_IF_ERROR(readableRoot(root));
  if (IsURI(root)) return base::OkStatus();
  const std::string path(root);
  // This has to come before c_str() is used, since stat would stop at the NUL and check a shorter
  // path than the one given.
  if (path.find('\0') != std::string::npos) return base::Errorf("store root {}: holds a NUL character", base::Quote(path));
  if (path.empty() || path.front() != '/') return base::Errorf("store root {}: not an absolute path", base::Quote(path));
  struct stat st {};
  // stat follows links, so a root that is a link to a directory is accepted.
  if (::stat(path.c_str(), &st) != 0) return base::Errorf("store root {}: {}", path, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return base::Errorf("store root {}: not a directory", path);
  return base::OkStatus();
}

base::Status checkStoreName(std::string_view name) {
  // The name becomes part of a file name under "_vexil"; a slash in it would place the manifest in
  // another directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return base::Errorf("store name {} must be one path element", base::Quote(name));
  return base::OkStatus();
}

// ---- Manifest bytes ---------------------------------------------------------------------------

namespace {

// Guards storeClock. nowUnix calls the clock while holding this mutex, so a clock function must
// not call SetStoreClock or it would lock the same mutex twice.
std::mutex clockMu;
std::function<int64_t()> storeClock;

int64_t nowUnix() {
  {
    std::lock_guard l(clockMu);
    if (storeClock) return storeClock();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

base::Json memberJson(const StoreMember& m) {
  base::Json j = base::Json::object();
  j["path"] = m.Path;
  j["bytes"] = m.Bytes;
  // Zero and empty stand for unknown in the optional fields, which are then left out of the JSON.
  if (m.Rows) j["rows"] = m.Rows;
  if (m.MTime) j["mtime"] = m.MTime;
  if (!m.Part.empty()) j["part"] = m.Part;
  return j;
}

base::Json membersJson(const std::vector<StoreMember>& ms) {
  base::Json a = base::Json::array();
  for (const auto& m : ms) a.push_back(memberJson(m));
  return a;
}

// Floats are accepted as well and clamped by saturate; a value of another type reads as 0 instead
// of failing the whole manifest.
int64_t intOf(const base::Json& j) {
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_float()) return settings::saturate(j.get<double>());
  return 0;
}

std::string textOf(const base::Json& j) { return j.is_string() ? j.get<std::string>() : ""; }

// Elements that are not objects and keys not listed are skipped. An object without a path still
// gives a member with whatever Path it started with, which checkManifestMembers refuses if it is
// not under the root.
std::vector<StoreMember> membersOf(const base::Json& a) {
  std::vector<StoreMember> out;
  if (!a.is_array()) return out;
  for (const auto& e : a) {
    if (!e.is_object()) continue;
    StoreMember m;
    for (auto it = e.begin(); it != e.end(); ++it) {
      const std::string& k = it.key();
      if (k == "path") m.Path = textOf(*it);
      else if (k == "bytes") m.Bytes = intOf(*it);
      else if (k == "rows") m.Rows = intOf(*it);
      else if (k == "mtime") m.MTime = intOf(*it);
      else if (k == "part") m.Part = textOf(*it);
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

// Passing an empty function brings back the system clock.
void SetStoreClock(std::function<int64_t()> now) {
  std::lock_guard l(clockMu);
  storeClock = std::move(now);
}

std::string StoreManifestPath(std::string_view root, std::string_view name) {
  if (IsURI(root)) {
    std::string r(root);
    if (!r.empty() && r.back() == '/') r.pop_back();
    return r + "/_vexil/" + std::string(name) + ".manifest.json";
  }
  return cleanPath(std::string(root) + "/_vexil/" + std::string(name) + ".manifest.json");
}

// Version, name, root, creation time and members are written in every case, the rest when set.
// ReadUnder is not stored: it describes where a manifest was read, and ReadStoreManifest sets it
// again from the path.
base::Result<std::string> EncodeStoreManifest(const StoreManifest& m) {
  base::Json j = base::Json::object();
  j["vexilStore"] = m.VexilStore;
  j["name"] = m.Name;
  j["root"] = m.Root;
  j["created"] = m.Created;
  j["members"] = membersJson(m.Members);
  if (!m.Stats.empty()) {
    base::Json s = base::Json::object();
    for (const auto& [path, cols] : m.Stats) {  // std::map: ascending byte order
      base::Json c = base::Json::object();
      for (const auto& [col, v] : cols) {
        base::Json a = base::Json::array();
        for (double d : v) a.push_back(d);
        c[col] = a;
      }
      s[path] = c;
    }
    j["stats"] = s;
  }
  if (!m.StrStats.empty()) {
    base::Json s = base::Json::object();
    for (const auto& [path, cols] : m.StrStats) {
      base::Json c = base::Json::object();
      for (const auto& [col, v] : cols) c[col] = v;
      s[path] = c;
    }
    j["strStats"] = s;
  }
  if (!m.Schema.empty()) {
    base::Json a = base::Json::array();
    for (const auto& c : m.Schema) a.push_back(base::Json{{"name", c.Name}, {"type", c.Type}});
    j["schema"] = a;
  }
  if (m.Rows) j["rows"] = m.Rows;
  if (!m.Derivation.empty()) j["derivation"] = m.Derivation;
  if (!m.SourceRoot.empty()) j["sourceRoot"] = m.SourceRoot;
  if (!m.SourceName.empty()) j["sourceName"] = m.SourceName;
  if (m.SourceRows) j["sourceRows"] = m.SourceRows;
  if (!m.ExtractBy.empty()) j["extractBy"] = m.ExtractBy;
  if (!m.SourceMembers.empty()) j["sourceMembers"] = membersJson(m.SourceMembers);
  if (!m.KeysPath.empty()) j["keysPath"] = m.KeysPath;
  if (!m.KeysDigest.empty()) j["keysDigest"] = m.KeysDigest;
  base::JsonStyle st;
  st.indent = 2;
  return base::EncodeJson(j, st);
}

// Lenient about content: unknown keys are ignored and a value of the wrong type becomes zero or
// empty or is skipped. Invalid JSON or a top level that isn't an object is an error.
base::Result<StoreManifest> DecodeStoreManifest(std::string_view bytes) {
  ASSIGN_OR_RETURN(base::Json j, base::ParseJson(bytes));
  if (!j.is_object()) return base::Error("a store manifest is a JSON object");
  StoreManifest m;
  // Cleared so that a document without "vexilStore" reads as 0 and not as the struct's own initial
  // value.
  m.VexilStore = 0;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const base::Json& v = *it;
    if (k == "vexilStore") m.VexilStore = intOf(v);
    else if (k == "name") m.Name = textOf(v);
    else if (k == "root") m.Root = textOf(v);
    else if (k == "created") m.Created = intOf(v);
    else if (k == "members") m.Members = membersOf(v);
    else if (k == "rows") m.Rows = intOf(v);
    else if (k == "derivation") m.Derivation = textOf(v);
    else if (k == "sourceRoot") m.SourceRoot = textOf(v);
    else if (k == "sourceName") m.SourceName = textOf(v);
    else if (k == "sourceRows") m.SourceRows = intOf(v);
    else if (k == "extractBy") m.ExtractBy = textOf(v);
    else if (k == "sourceMembers") m.SourceMembers = membersOf(v);
    else if (k == "keysPath") m.KeysPath = textOf(v);
    else if (k == "keysDigest") m.KeysDigest = textOf(v);
    else if (k == "schema" && v.is_array()) {
      for (const auto& c : v)
        if (c.is_object()) m.Schema.push_back({base::JsonText(c, "name"), base::JsonText(c, "type")});
    } else if (k == "stats" && v.is_object()) {
      for (auto p = v.begin(); p != v.end(); ++p) {
        if (!p->is_object()) continue;
        auto& cols = m.Stats[p.key()];
        for (auto c = p->begin(); c != p->end(); ++c) {
          if (!c->is_array()) continue;
          std::vector<double> ds;
          // Values that are not numbers are dropped, which can leave fewer than two; PruneReport
          // then passes over that column for this member.
          for (const auto& d : *c)
            if (d.is_number()) ds.push_back(d.get<double>());
          cols[c.key()] = ds;
        }
      }
    } else if (k == "strStats" && v.is_object()) {
      for (auto p = v.begin(); p != v.end(); ++p) {
        if (!p->is_object()) continue;
        auto& cols = m.StrStats[p.key()];
        for (auto c = p->begin(); c != p->end(); ++c) {
          if (!c->is_array()) continue;
          std::vector<std::string> ss;
          for (const auto& d : *c)
            if (d.is_string()) ss.push_back(d.get<std::string>());
          cols[c.key()] = ss;
        }
      }
    }
  }
  return m;
}

// Hash of the exact encoded bytes, so it has to be computed from the same string that is written;
// encoding again with other formatting would not match.
std::string manifestStamp(std::string_view bytes) { return base::Sha256Hex(bytes) + "\n"; }

// ---- Listing ----------------------------------------------------------------------------------

namespace {

// The last eight characters are compared without regard to ASCII case, so "X.PARQUET" counts as
// well.
bool endsParquetFold(std::string_view n) {
  if (n.size() < 8) return false;
  std::string t(n.substr(n.size() - 8));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == ".parquet";
}

// Collects parquet files depth first. A directory that cannot be opened, or lies more than 256
// levels down, adds nothing and raises no error.
void walkParquet(const std::string& dir, std::vector<std::string>& out, int depth) {
  if (depth > 256) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Entries are gathered and the directory closed before descending, so a deep tree doesn't hold
  // one open descriptor per level.
  std::vector<std::pair<std::string, bool>> ents;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;  // no link is followed or listed
    ents.emplace_back(n, S_ISDIR(st.st_mode));
  }
  ::closedir(d);
  std::sort(ents.begin(), ents.end());
  for (const auto& [n, isDir] : ents) {
    // Joining at "/" without this case would give "//name", which would not match paths built
    // elsewhere.
    std::string p = dir == "/" ? "/" + n : dir + "/" + n;
    if (isDir) {
      // "_vexil" holds the manifests, not data, so it is kept out of the listing at each level.
      if (n == "_vexil") continue;
      walkParquet(p, out, depth + 1);
    } else if (endsParquetFold(n)) {
      out.push_back(p);
    }
  }
}

// Runs a footer query over paths 400 at a time; rows keyed by "f".
template <typename F>
void footerBatches(const std::string& bin, const std::vector<std::string>& paths, const std::string& fmtq, F&& row) {
  for (size_t at = 0; at < paths.size(); at += statsChunk) {
    std::string list;
    for (size_t i = at; i < std::min(paths.size(), at + statsChunk); i++) list += (i > at ? "," : "") + sqlQuote(paths[i]);
    std::string q = fmtq;
    // The template must contain "%s": without it find returns npos and replace throws. Each batch
    // starts from a fresh copy, as the marker is used up.
    q.replace(q.find("%s"), 2, list);
    auto rows = duckJSON(bin, {}, q);
    // A failed batch is passed over, so its files are simply missing from the result. Callers
    // treat a missing file as having no figure, not as having zero rows or bytes.
    if (!rows.ok()) continue;
    for (const auto& r : *rows) {
      auto f = r.find("f");
      if (f == r.end() || !f->is_string()) continue;
      row(f->get<std::string>(), r);
    }
  }
}

// DuckDB sums can arrive in the JSON as an integer, a float or text, so all three are read; a
// missing field or text that is no number gives 0.
int64_t numField(const nlohmann::ordered_json& r, const char* k) {
  auto it = r.find(k);
  if (it == r.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return settings::saturate(it->get<double>());
  if (it->is_string()) return settings::parseInt(it->get<std::string>()).value_or(0);
  return 0;
}

// Maps each file to the partition text stored under its 'vexil_partition' footer key. Files
// without the key, or with an empty value, are left out.
std::map<std::string, std::string> footerParts(const std::string& bin, const std::vector<std::string>& paths) {
  std::map<std::string, std::string> out;
  footerBatches(bin, paths,
                "SELECT file_name AS f, value::VARCHAR AS v FROM parquet_kv_metadata([%s]) WHERE key::VARCHAR = "
                "'vexil_partition'",
                [&](const std::string& f, const auto& r) {
                  auto v = r.find("v");
                  if (f.empty() || v == r.end() || !v->is_string() || v->template get<std::string>().empty()) return;
                  out[f] = v->template get<std::string>();
                });
  return out;
}

// Re-keys a map by local path into one by URI.
template <typename M>
M byURI(const M& in, const StagedSet* staged) {
  // Without a staged set the keys are already the members' own paths, so the map is returned
  // unchanged.
  if (staged == nullptr) return in;
  M out;
  for (const auto& [k, v] : in) out[staged->URI(k)] = v;
  return out;
}

}  // namespace

// Adds up the compressed column chunks from the footer, which is less than the file's full size.
// AnalyzeStore and StaleIn both use this measure for object stores, so their figures can be
// compared; it must not be mixed with a size from stat.
std::map<std::string, int64_t> footerSizes(const std::string& bin, const std::vector<std::string>& paths) {
  std::map<std::string, int64_t> out;
  footerBatches(bin, paths,
                "SELECT file_name AS f, sum(total_compressed_size) AS b FROM parquet_metadata([%s]) GROUP BY 1",
                [&](const std::string& f, const auto& r) { out[f] = numField(r, "b"); });
  return out;
}

std::map<std::string, int64_t> footerRows(const std::string& bin, const std::vector<std::string>& paths) {
  std::map<std::string, int64_t> out;
  footerBatches(bin, paths, "SELECT file_name AS f, sum(num_rows) AS n FROM parquet_file_metadata([%s]) GROUP BY 1",
                [&](const std::string& f, const auto& r) { out[f] = numField(r, "n"); });
  return out;
}

std::vector<std::string> listParquet(const std::string& root) {
  std::vector<std::string> out;
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  walkParquet(r, out, 0);
  // The walk sorts within each directory, which is not full path order: it visits directory "a"
  // before "a.parquet", yet "a.parquet" sorts before "a/x.parquet" because '.' comes before '/'.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Analysis ---------------------------------------------------------------------------------

base::Result<StoreManifest> AnalyzeStore(const std::string& bin, const std::string& root, const std::string& name) {
  // The cheap checks on tool, root and name run first, before a listing or download starts.
  if (bin.empty()) return base::Error("analyze needs DuckDB (install the duckdb CLI or set VEXIL_DUCKDB)");
  RETURN_IF_ERROR(checkStoreRoot(root));
  RETURN_IF_ERROR(checkStoreName(name));
  bool uri = IsURI(root);
  std::vector<std::string> files;
  std::vector<ListedObject> listed;
  if (uri) {
    auto l = listObjects(root, true);
    if (!l.ok()) return base::Wrapf(l.status(), "listing {}", root);
    listed = std::move(*l);
    for (const auto& o : listed) files.push_back(o.URI);
  } else {
    files = listParquet(root);
  }
  if (files.empty()) return base::Errorf("no parquet files under {}", root);
  StoreManifest m;
  m.Name = name;
  m.Root = root;
  // Set to the root itself so that a manifest fresh from analysis passes the same root comparison
  // as one read from disk.
  m.ReadUnder = root;
  m.Created = nowUnix();
  // DuckDB reads local files: an object store's files are staged first.
  std::unique_ptr<StagedSet> staged;
  // From here files holds the members' names and paths what DuckDB opens. They are equal for a
  // local root; for an object store paths are staged copies, and byURI turns each result back to
  // the members' names.
  std::vector<std::string> paths = files;
  if (uri) {
    ASSIGN_OR_RETURN(staged, StageObjects(listed, nullptr));
    paths = staged->Locals(files);
  }
  std::map<std::string, int64_t> sizes;
  if (uri) sizes = byURI(footerSizes(bin, paths), staged.get());
  for (const auto& f : files) {
    StoreMember mem;
    mem.Path = f;
    if (uri) {
      auto it = sizes.find(f);
      mem.Bytes = it == sizes.end() ? 0 : it->second;
    } else {
      struct stat st {};
      // A file that vanished since the listing, or is no longer a regular file, stays a member but
      // gets no size or time.
      if (::lstat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        mem.Bytes = st.st_size;
        mem.MTime = st.st_mtim.tv_sec;
      }
    }
    m.Members.push_back(std::move(mem));
  }
  auto rows = byURI(footerRows(bin, paths), staged.get());
  // The manifest's total is the sum over files whose footer was read; a member with no answer
  // keeps its initial count and adds nothing.
  for (auto& mem : m.Members) {
    if (auto it = rows.find(mem.Path); it != rows.end()) {
      mem.Rows = it->second;
      m.Rows += it->second;
    }
  }
  auto parts = byURI(footerParts(bin, paths), staged.get());
  if (!parts.empty())
    for (auto& mem : m.Members)
      if (auto it = parts.find(mem.Path); it != parts.end()) mem.Part = it->second;
  auto [num, str] = StatsForPathsIn(bin, "", paths);
  m.Stats = byURI(num, staged.get());
  m.StrStats = byURI(str, staged.get());
  // The schema is taken from the first file alone and stands for the whole store. If DESCRIBE
  // fails the schema stays empty and the analysis still succeeds.
  auto desc = duckJSON(bin, {}, "DESCRIBE SELECT * FROM read_parquet(" + sqlQuote(paths.front()) + ")");
  if (desc.ok())
    for (const auto& r : *desc) m.Schema.push_back({base::JsonText(r, "column_name"), base::JsonText(r, "column_type")});
  return m;
}

// ---- Writing and reading ------------------------------------------------------------------------

base::Result<std::string> WriteStoreManifest(const StoreManifest& m) {
  // Both checks come before the path is built, as root and name together decide where the bytes
  // land.
  RETURN_IF_ERROR(readableRoot(m.Root));
  RETURN_IF_ERROR(checkStoreName(m.Name));
  std::string target = StoreManifestPath(m.Root, m.Name);
  ASSIGN_OR_RETURN(std::string bytes, EncodeStoreManifest(m));
  std::string stamp = manifestStamp(bytes);
  if (IsURI(m.Root)) {
    // Manifest first, stamp second. In between, a reader can find the new manifest beside the old
    // stamp, and if the stamp fails the error is returned with the manifest already in place.
    if (auto st = putObject(target, bytes); !st.ok()) return base::Wrapf(st, "writing {}", target);
    if (auto st = putObject(target + ".stamp", stamp); !st.ok())
      return base::WrapAs(st, fmt::format("writing {}'s stamp: {}", target, st.message()));
    return target;
  }
  std::string dir = target.substr(0, target.rfind('/'));
  RETURN_IF_ERROR(base::MakeDirs(dir, 0755));
  struct stat st {};
  // lstat looks at the entry itself, so a "_vexil" that is a link to some other directory is
  // refused, even though MakeDirs may accept it.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Errorf("writing {}: {} is not a directory", target, dir);
  // Both land by rename from unique temporary names: a reader sees the old or the new file.
  RETURN_IF_ERROR(base::WriteFileAtomic(target, bytes, 0644));
  if (auto s = base::WriteFileAtomic(target + ".stamp", stamp, 0644); !s.ok())
    return base::WrapAs(s, fmt::format("writing {}'s stamp: {}", target, s.message()));
  return target;
}

namespace {

// The root whose "_vexil" holds a manifest path; "" when the path is not such a file.
std::string rootOfManifestPath(const std::string& path) {
  // Uses the last "/_vexil/" in the path: "/data/s/_vexil/t.manifest.json" gives "/data/s", and a
  // manifest directly under "/_vexil" gives "/".
  size_t at = path.rfind("/_vexil/");
  if (at == std::string::npos) return "";
  std::string r = path.substr(0, at);
  return r.empty() ? "/" : r;
}

}  // namespace

base::Result<StoreManifest> ReadStoreManifest(const std::string& path) {
  std::string bytes;
  if (IsURI(path)) {
    RETURN_IF_ERROR(readableRoot(path));
    auto got = getObject(path);
    if (!got.ok()) return base::WrapAs(got.status(), fmt::format("reading {}: {}", path, got.status().message()));
    bytes = std::move(*got);
  } else {
    // O_NOFOLLOW makes the open fail when the last path element is a link, in line with the
    // listing, which skips links.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return base::Errorf("reading {}: {}", path, std::strerror(errno));
    struct stat st {};
    // fstat asks about the open descriptor, so the file checked is the file read. The size limit
    // is applied before the buffer is allocated.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxManifestObject) {
      ::close(fd);
      return base::Errorf("reading {}: not a manifest file", path);
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + off, bytes.size() - off);
      // A read interrupted by a signal is tried again; other errors and end of file stop the loop,
      // and the buffer is cut to what was read.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(off);
  }
  ASSIGN_OR_RETURN(StoreManifest m, DecodeStoreManifest(bytes));
  // Comes from the path and not from the document, which gives checkManifestMembers an independent
  // value to hold against the stated root.
  m.ReadUnder = rootOfManifestPath(path);
  return m;
}

namespace {

// What to do when a root has no manifest yet: the console's own action writes them.
constexpr std::string_view kAnalyseFirst = "analyse the root first (Analyse, on the Stores tab of the console)";

}  // namespace

// One bad manifest doesn't hide the others: it is skipped while at least one can be read, and the
// first failure is reported when none can.
base::Result<std::vector<StoreManifest>> LoadStoreManifests(const std::string& root) {
  RETURN_IF_ERROR(checkStoreRoot(root));
  std::vector<StoreManifest> out;
  // The first manifest that could not be read, said when none could.
  base::Status firstBad;
  auto readEach = [&](const std::vector<std::string>& paths) {
    for (const auto& n : paths) {
      auto m = ReadStoreManifest(n);
      if (m.ok()) {
        out.push_back(std::move(*m));
      } else if (firstBad.ok()) {
        firstBad = m.status();
      }
    }
  };
  if (IsURI(root)) {
    std::string r = root;
    if (!r.empty() && r.back() == '/') r.pop_back();
    auto all = listObjects(r + "/_vexil", false);
    if (!all.ok()) return base::Wrapf(all.status(), "listing {}", root);
    std::vector<std::string> names;
    std::string dirPrefix = r + "/_vexil/";
    for (const auto& o : *all) {
      if (o.URI.rfind(dirPrefix, 0) != 0) continue;
      std::string rest = o.URI.substr(dirPrefix.size());
      // Keeps direct children ending in ".manifest.json", which is 14 characters long; a name of
      // just that suffix has no store name and is dropped. The ".stamp" files fail the suffix
      // test.
      if (rest.find('/') != std::string::npos || rest.size() <= 14 ||
          rest.substr(rest.size() - 14) != ".manifest.json")
        continue;
      names.push_back(o.URI);
    }
    if (names.empty()) return base::Errorf("no manifests under {}/_vexil — {}", r, kAnalyseFirst);
    readEach(names);
    if (out.empty()) return base::WrapAs(firstBad, fmt::format("no readable manifests under {}/_vexil: {}", r, firstBad.message()));
  } else {
    std::string dir = cleanPath(root + "/_vexil");
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      // A missing directory means the root has no manifests yet and gets the advice to analyse;
      // other errors, such as denied access, are reported as they are.
      if (errno == ENOENT) return base::Errorf("no manifests under {} — {}", dir, kAnalyseFirst);
      return base::Errorf("reading {}: {}", dir, std::strerror(errno));
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      struct stat st {};
      if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (n.size() > 14 && n.substr(n.size() - 14) == ".manifest.json") names.push_back(dir + "/" + n);
    }
    ::closedir(d);
    // readdir gives no fixed order. Sorting makes the choice of the first failure, and the order
    // among manifests with equal names, repeatable.
    std::sort(names.begin(), names.end());
    if (names.empty()) return base::Errorf("no manifests under {} — {}", dir, kAnalyseFirst);
    readEach(names);
    if (out.empty()) return base::WrapAs(firstBad, fmt::format("no readable manifests under {}: {}", dir, firstBad.message()));
  }
  std::stable_sort(out.begin(), out.end(), [](const StoreManifest& a, const StoreManifest& b) { return a.Name < b.Name; });
  return out;
}

base::Status checkManifestMembers(const StoreManifest& m) {
  // A manifest that wasn't read from a "_vexil" path has no ReadUnder and is compared with its own
  // root, so just an empty root can fail that step.
  std::string under = m.ReadUnder.empty() ? m.Root : m.ReadUnder;
  // Both sides are resolved through links, so two spellings of one directory agree.
  std::string a = canonicalRoot(under), b = canonicalRoot(m.Root);
  if (m.Root.empty() || a != b)
    return base::Errorf("manifest {} was read under {} but names root {}", base::Quote(m.Name), under, m.Root);
  std::string root = m.Root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  for (const auto& mem : m.Members) {
    // The member must extend the root past a slash: under "/r", "/r/a" passes while "/r2/a" and
    // "/r/" don't.
    bool ok = mem.Path.size() > root.size() + 1 && mem.Path.compare(0, root.size(), root) == 0 &&
              mem.Path[root.size()] == '/';
    if (ok) {
      std::string_view rest = std::string_view(mem.Path).substr(root.size() + 1);
      size_t i = 0;
      // A matching prefix is not enough, since "/r/../x" begins with "/r/" yet leads outside. Each
      // segment is checked, and because the bound includes the end, a trailing slash shows up as
      // an empty segment and is refused.
      while (ok && i <= rest.size()) {
        size_t e = rest.find('/', i);
        if (e == std::string_view::npos) e = rest.size();
        std::string_view seg = rest.substr(i, e - i);
        if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) ok = false;
        i = e + 1;
      }
    }
    if (!ok) return base::Errorf("member {} of {} is not inside {}", mem.Path, base::Quote(m.Name), m.Root);
  }
  return base::OkStatus();
}

// ---- Staleness --------------------------------------------------------------------------------

std::vector<std::string> StoreManifest::StaleIn(const std::string& binIn) const {
  // Returns the paths of members that no longer match the manifest. For an object store without a
  // readable scheme or without DuckDB the list is empty because nothing was compared, not because
  // the members were found current.
  std::vector<std::string> out;
  if (IsURI(Root)) {
    if (!readableRoot(Root).ok()) return out;
    std::string bin = binIn.empty() ? DuckdbBinary() : binIn;
    if (bin.empty()) return out;
    auto listed = listObjects(Root, true);
    std::map<std::string, ListedObject> present;
    if (listed.ok())
      for (const auto& o : *listed) present[o.URI] = o;
    std::vector<ListedObject> objs;
    std::vector<std::string> uris;
    for (const auto& mem : Members)
      if (auto it = present.find(mem.Path); it != present.end()) {
        objs.push_back(it->second);
        uris.push_back(mem.Path);
      }
    std::map<std::string, int64_t> rows, sizes;
    auto staged = StageObjects(objs, nullptr);
    if (staged.ok()) {
      auto paths = (*staged)->Locals(uris);
      rows = byURI(footerRows(bin, paths), staged->get());
      sizes = byURI(footerSizes(bin, paths), staged->get());
    }
    for (const auto& mem : Members) {
      // A failed listing leaves present empty, and this test then keeps it from reporting every
      // member as gone.
      if (!present.empty() && !present.count(mem.Path)) {
        out.push_back(mem.Path);
        continue;
      }
      // A recorded count of 0 means unknown and is not compared. The continue keeps a member whose
      // rows and size both changed from being listed twice.
      if (auto it = rows.find(mem.Path); it != rows.end() && mem.Rows > 0 && it->second != mem.Rows) {
        out.push_back(mem.Path);
        continue;
      }
      if (auto it = sizes.find(mem.Path); it != sizes.end() && mem.Bytes > 0 && it->second != mem.Bytes)
        out.push_back(mem.Path);
    }
    return out;
  }
  for (const auto& mem : Members) {
    struct stat st {};
    // Local files are judged by size and modification time in whole seconds, without opening them.
    // A recorded time of 0 is unknown, which leaves the size alone to decide.
    if (::stat(mem.Path.c_str(), &st) != 0 || st.st_size != mem.Bytes ||
        (mem.MTime != 0 && st.st_mtim.tv_sec != mem.MTime))
      out.push_back(mem.Path);
  }
  return out;
}

}  // namespace vexil::lake
