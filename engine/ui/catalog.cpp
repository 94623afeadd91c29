// The catalog and file routes: the page, status, listings, one file's details, its bytes, uploads,
// torrents, and metadata, tag, relation, rename and removal changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/net.h"

#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "merkle/merkle.h"
#include "repo/catalog.h"
#include "ui/patterns.h"
#include "ui/server.h"
#include "xfer/torrent.h"

namespace vexil::ui {

namespace {

// Counting the catalog asks about each file's blob in turn, so statusCounts keeps its totals this
// long. The age limit matters only for changes that leave OpsHigh as it was; a moved OpsHigh
// forces a recount at once.
constexpr auto kStatusAge = std::chrono::seconds(30);
// memberParents has no change check, only this age, so the parent shown in a row can lag behind a
// table's manifest by up to five seconds.
constexpr auto kParentsAge = std::chrono::seconds(5);
// 1 GiB. serveAdd tests it twice, against the declared length and against the bytes that really
// arrive; both tests are strict, so a file of exactly this size passes.
constexpr int64_t kUploadLimit = 1'073'741'824;
constexpr int64_t kPreviewDefault = 16'384;
// The whole preview is built in one string, so this cap also bounds the memory one request can
// take, whatever len it asks for.
constexpr int64_t kPreviewMax = 65'536;

// Narrower than the "engine" kind: classify gives that kind to each remaining name with a leading
// underscore, while this test alone sets the row's "internal" flag.
bool internalName(std::string_view name) {
  return name.starts_with("_vexil_stores.") || name.starts_with("_vexil_kafka_offsets.");
}

// Rounds up: 100 bytes in pieces of 40 give (100 + 39) / 40 = 3. The result is at least 1, and a
// piece length of zero or less gives 1 instead of a division by zero.
int64_t pieceCount(int64_t length, int64_t pieceLength) {
  if (pieceLength <= 0) return 1;
  return std::max<int64_t>(1, (length + pieceLength - 1) / pieceLength);
}

// Blanks inside the text stay. A text of blanks alone becomes empty, which is how serveFiles and
// serveRename notice a query or name with nothing in it.
std::string trimBlanks(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

// The error_code form is used so that an unreadable link gives an empty text; the other overload
// would throw out of the status route.
std::string selfExe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
}

// An unset variable and an empty one look the same to the caller. The null test is needed because
// a std::string may not be built from a null pointer.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The element's default text form: a text as it is, anything else as its JSON.
std::string textForm(const base::Json& v) { return jsAny(v); }

// Opens a blob file for reading before any header goes out; -1 and the error when it is not a
// regular file of at least the catalog's length. A blob file replaced by a link is refused, not
// followed: the link could lead anywhere this process may read.
int openRead(const std::string& path, int64_t length, std::string& err) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type is checked
  // only after the open, so the open itself must return.
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // errno is copied before any formatting, which could change it. ELOOP is what O_NOFOLLOW
    // reports when the last part of the path is a symbolic link.
    const int e = errno;
    err = fmt::format("open {}: {}", path,
                      path.empty() ? "no blob path" : e == ELOOP ? "not a regular file" : std::strerror(e));
    return -1;
  }
  // The check is made on the open descriptor, not on the path again, so the file that was checked
  // is the very file that gets read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = fmt::format("open {}: not a regular file", path);
  } else if (st.st_size < length) {
    // A longer file is accepted, since the callers read no further than the catalog length.
    err = fmt::format("read {}: the blob is shorter than its catalog length", path);
  } else {
    // The descriptor now belongs to the caller; servePreview and serveBlob hand it to an FdCloser
    // in the same statement.
    return fd;
  }
  ::close(fd);
  return -1;
}

// Closes the descriptor on each way out of a handler. It accepts -1, so openRead's result can be
// stored first and tested afterwards.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// True means an answer has been sent, false leaves the request to whoever called. The handlers
// return nothing, so "return serveX(...), true" runs the handler and then reports the path as
// taken. A known path with the wrong method matches no line and gives false.
bool Server::routeCatalog(Request& r, Response& w, bool get, bool post) {
  const std::string& p = r.Path;
  std::string hash;
  if (get && p == "/") return servePage(r, w), true;
  if (get && p == "/favicon.ico") {
    // The page has no icon: the browser's own request for one is answered with nothing, not 404.
    w.WriteHeader(204);
    return true;
  }
  if (get && p == "/api/status") return serveStatus(r, w), true;
  if (get && p == "/api/files") return serveFiles(r, w, false), true;
  if (get && p == "/api/search") return serveFiles(r, w, true), true;
  if (get && p == "/api/graph") return serveGraph(r, w), true;
  // FullMatch must cover the entire path, so a longer path sharing the same beginning falls
  // through to the later tests. The captured group lands in hash, which the handler then looks up.
  if (get && RE2::FullMatch(p, patterns::fileRe(), &hash)) return serveFile(r, w, hash), true;
  if (get && RE2::FullMatch(p, patterns::previewRe(), &hash)) return servePreview(r, w, hash), true;
  if (get && RE2::FullMatch(p, patterns::blobRe(), &hash)) return serveBlob(r, w, hash), true;
  if (post && p == "/api/add") return serveAdd(r, w), true;
  if (get && RE2::FullMatch(p, patterns::torrentRe(), &hash)) return serveTorrent(r, w, hash), true;
  if (post && RE2::FullMatch(p, patterns::metaRe(), &hash)) return serveMeta(r, w, hash), true;
  if (post && RE2::FullMatch(p, patterns::tagsRe(), &hash)) return serveTags(r, w, hash), true;
  if (post && p == "/api/link") return serveLink(r, w, true), true;
  if (post && p == "/api/unlink") return serveLink(r, w, false), true;
  if (post && p == "/api/rename") return serveRename(r, w), true;
  if (post && p == "/api/rm") return serveRm(r, w), true;
  return false;
}

// ---- Rows -------------------------------------------------------------------------------------

Server::Kind Server::classify(const repo::FileRec& f) {
  // The first rule that fits wins, and the order matters: name rules for releases, engine files,
  // tables and collections come before the member lookup, so those files never need the parents
  // map. Fields not set here keep their defaults.
  Kind k;
  std::string v;
  // The manifest pattern must cover the whole name, while the artifact pattern may match any part
  // of it. Either one captures the release into v.
  if (RE2::FullMatch(f.Name, patterns::releaseManifestRe(), &v) ||
      RE2::PartialMatch(f.Name, patterns::releaseArtifactRe(), &v)) {
    k.kind = "release";
    k.release = v;
    return k;
  }
  if (internalName(f.Name) || f.Name.starts_with("_")) {
    k.kind = "engine";
    return k;
  }
  if (f.Name.ends_with(".table")) {
    k.kind = "table";
    return k;
  }
  if (f.Name.ends_with(".collection")) {
    k.kind = "collection";
    return k;
  }
  // Membership by hash is asked before the name rules below, so a file listed in a local table's
  // manifest gets that table as its parent whatever the file is called.
  auto parents = memberParents();
  if (auto it = parents->find(f.Hash); it != parents->end() && !it->second.empty()) {
    k.kind = "member";
    k.parent = it->second;
    return k;
  }
  // No table claims this file, so the parent is taken from the file's own name.
  if (RE2::FullMatch(f.Name, patterns::collectionDeltaRe(), &v)) {
    k.kind = "member";
    k.parent = v;
    return k;
  }
  // A Parquet file that nothing claims still counts as a member, with no parent set.
  k.kind = f.Name.ends_with(".parquet") ? "member" : "file";
  return k;
}

// Maps a member's hash to its table's name. A rebuild makes a new map and swaps the pointer, never
// touching the old one, so a caller can go on reading its copy of the pointer after the lock is
// released.
std::shared_ptr<const std::map<std::string, std::string>> Server::memberParents() {
  // Its own lock, so a rebuild that fetches manifests from peers holds up no job bookkeeping;
  // concurrent callers wait for the one rebuild.
  std::lock_guard<std::mutex> l(parentsMu_);
  const auto now = Clock->Now();
  if (parents_ && now - parentsAt_ < kParentsAge) return parents_;
  auto m = std::make_shared<std::map<std::string, std::string>>();
  if (Repo != nullptr) {
    auto tables = lake::LocalTables(*Repo);
    if (tables.ok()) {
      for (const lake::Table& t : *tables) {
        // A hash listed by several tables keeps the name of the last one visited.
        for (const std::string& member : t.Man.Members) (*m)[member] = t.Name;
      }
    }
  }
  // The map is stored even when the tables could not be listed; it is then empty, and the next
  // attempt waits until the age runs out.
  parents_ = m;
  parentsAt_ = now;
  return parents_;
}

// For a single file: without an index, each detail is asked of the repo directly. Listings go
// through rowWith with a shared index instead.
base::Json Server::row(const repo::FileRec& f) { return rowWith(f, nullptr); }

// Builds the JSON row shared by listings, the graph and the details route. The index, when given,
// must stay alive for the call; blob presence and kind are looked up the same way with or without
// it.
base::Json Server::rowWith(const repo::FileRec& f, const repo::ListingIndex* idx) {
  repo::Repo& rp = *Repo;
  const bool local = rp.HasBlob(f.Hash);
  std::vector<std::string> tags;
  std::map<std::string, std::string> meta;
  std::vector<repo::Holder> holders;
  bool head;
  // Both branches must fill the same four variables, or a file would look different in a listing
  // and on its own.
  if (idx != nullptr) {
    tags = idx->Tags(f.Hash);
    meta = idx->Meta(f.Hash);
    holders = idx->Holders(f.Hash);
    head = idx->IsHead(f.Hash);
  } else {
    tags = rp.GetTags(f.Hash);
    meta = rp.GetMeta(f.Hash);
    holders = rp.BlobHolders(f.Hash);
    head = rp.IsHead(f.Hash);
  }
  // Neither source is relied on for an order, so the tags are sorted here and the row comes out
  // the same each time.
  std::sort(tags.begin(), tags.end());
  base::Json hs = base::Json::array();
  for (const repo::Holder& h : holders) {
    base::Json o = base::Json::object();
    o["nodeId"] = h.NodeID;
    o["name"] = h.Name.empty() ? base::Json() : base::Json(h.Name);
    o["lastSeen"] = h.LastSeen;
    hs.push_back(std::move(o));
  }
  // Stays null for a file that is held in full or of which no piece has arrived, so an object here
  // means a started, unfinished copy.
  base::Json partial;
  if (!local) {
    int64_t have = idx != nullptr ? idx->PartialPieces(f.Hash) : rp.PartialPieceCount(f.Hash);
    if (have >= 1) {
      partial = base::Json::object();
      partial["have"] = have;
      // For a file of 100 bytes in pieces of 40 with one piece present, this gives have 1 and
      // total 3.
      partial["total"] = pieceCount(f.Length, f.PieceLength);
    }
  }
  Kind k = classify(f);
  base::Json m = base::Json::object();
  for (const auto& [key, v] : meta) m[key] = v;
  base::Json o = base::Json::object();
  o["hash"] = f.Hash;
  o["name"] = f.Name;
  o["length"] = f.Length;
  o["mime"] = f.Mime;
  o["ts"] = f.Ts;
  o["internal"] = internalName(f.Name);
  o["kind"] = k.kind;
  o["parent"] = k.parent;
  o["release"] = k.release;
  o["local"] = local;
  o["head"] = head;
  o["tags"] = tags.empty() ? base::Json::array() : base::Json(tags);
  o["meta"] = std::move(m);
  o["holders"] = std::move(hs);
  o["partial"] = std::move(partial);
  return o;
}

// The lock is held through the whole count, so callers arriving together wait for one count and
// then share its result.
Server::Counts Server::statusCounts() {
  std::lock_guard<std::mutex> l(statusMu_);
  // Read before the files are counted. An operation landing during the count leaves the stored
  // mark behind the real one, so the next call counts again; reading it afterwards could hide that
  // operation until the age limit.
  const int64_t high = Repo->OpsHigh();
  const auto now = Clock->Now();
  // A catalog change (an upload, a removal, operations from a peer) is counted at once.
  if (statusSet_ && statusOps_ == high && now - statusAt_ < kStatusAge) return statusCounts_;
  Counts c;
  // The full list is needed, not just the heads: versions is its size, and heads and local are
  // counted out of it.
  auto files = Repo->ListFiles(true);
  auto idx = Repo->Listing();
  // A failed listing leaves all three counts at zero, and they are kept like any other result.
  if (files.ok()) {
    c.versions = static_cast<int64_t>(files->size());
    for (const repo::FileRec& f : *files) {
      if (idx.ok() && idx->IsHead(f.Hash)) ++c.heads;
      if (Repo->HasBlob(f.Hash)) ++c.local;
    }
  }
  statusSet_ = true;
  statusAt_ = now;
  statusOps_ = high;
  statusCounts_ = c;
  return c;
}

// ---- Routes -----------------------------------------------------------------------------------

void Server::servePage(Request& r, Response& w) {
  // Both headers are set before the comparison so that the 304 carries them too. With no-cache the
  // browser may keep the page but must ask each time, so a changed page shows up on the next load.
  w.SetHeader("etag", uiETag());
  w.SetHeader("cache-control", "no-cache");
  if (r.Header("if-none-match") == uiETag()) {
    w.WriteHeader(304);
    return;
  }
  w.SetHeader("content-type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(uiHTML());
}

void Server::serveStatus(Request&, Response& w) {
  const repo::Config& c = Repo->Config();
  Counts counts = statusCounts();
  auto peers = Repo->KnownPeers(0);
  const std::string exe = selfExe();
  const std::string duck = lake::DuckdbBinary();
  base::Json o = base::Json::object();
  o["dhtPort"] = nullptr;
  o["nodeName"] = c.NodeName;
  o["nodeId"] = c.NodeID;
  o["publicKey"] = c.PublicKey;
  o["library"] = c.Library;
  o["dir"] = libraryDir();
  o["opsHigh"] = Repo->OpsHigh();
  // The running program's own path goes out under two keys, and both are empty when the link
  // cannot be read.
  o["node"] = exe;
  o["bin"] = exe;
  o["duckdb"] = duck.empty() ? base::Json() : base::Json(duck);
  o["embedder"] = envOr("VEXIL_EMBEDDER");
  o["embedModel"] = envOr("VEXIL_EMBED_MODEL");
  o["wirePort"] = WirePort;
  o["engineVersion"] = "";
  o["seedOpen"] = SeedOpen;
  o["files"] = counts.heads;
  o["versions"] = counts.versions;
  o["localBytes"] = counts.local;
  // A failed peer lookup is reported as zero peers, so the rest of the status still gets through.
  o["peers"] = peers.ok() ? static_cast<int64_t>(peers->size()) : 0;
  sendJSON(w, 200, o);
}

// Serves both /api/files and /api/search. A search with neither words nor a tag falls through to
// the plain listing, so an empty search box shows the same rows as the file list.
void Server::serveFiles(Request& r, Response& w, bool search) {
  const bool all = r.Query("all") == "1";
  base::Result<std::vector<repo::FileRec>> files = std::vector<repo::FileRec>{};
  const std::string q = r.Query("q");
  const std::string tag = r.Query("tag");
  // Only the test uses the trimmed text; the query is passed on as it was typed. A tag given along
  // with words narrows that search, and a tag alone takes the next branch, where "all" plays no
  // part.
  if (search && !trimBlanks(q).empty()) {
    files = Repo->Search(q, tag, all, 50);
  } else if (search && !tag.empty()) {
    files = Repo->FilesByTag(tag);
  } else {
    files = Repo->ListFiles(all);
  }
  base::Json out = base::Json::array();
  // A failed listing or search is answered with an empty array and status 200.
  if (files.ok()) {
    auto idx = Repo->Listing();
    // The pointer looks into idx, which must outlive the loop. Without an index the rows are still
    // complete, only built from separate lookups per file.
    const repo::ListingIndex* ip = idx.ok() ? &*idx : nullptr;
    for (const repo::FileRec& f : *files) out.push_back(rowWith(f, ip));
  }
  sendJSON(w, 200, out);
}

void Server::serveGraph(Request&, Response& w) {
  base::Json nodes = base::Json::array();
  auto files = Repo->ListFiles(true);
  if (files.ok()) {
    auto idx = Repo->Listing();
    const repo::ListingIndex* ip = idx.ok() ? &*idx : nullptr;
    for (const repo::FileRec& f : *files) nodes.push_back(rowWith(f, ip));
  }
  base::Json edges = base::Json::array();
  {
    // The block ends the statement and the lease before the answer is written, so a slow client
    // does not keep the connection out of use. The statement is declared after the lease and is
    // therefore destroyed first.
    auto lease = Repo->DB().Acquire();
    base::Result<repo::sql::Stmt> st = lease.ok() ? lease->conn().Prepare("SELECT from_hash, to_hash, type FROM relations WHERE deleted = 0")
                                            : base::Result<repo::sql::Stmt>(lease.status());
    if (st.ok()) {
      // Edges are gathered aside and moved over only when the last step has succeeded, so an error
      // halfway gives a graph with no edges, not one with some of them missing unnoticed.
      std::vector<base::Json> got;
      bool fine = true;
      for (;;) {
        auto step = st->Step();
        if (!step.ok()) {
          fine = false;
          break;
        }
        if (!*step) break;
        base::Json e = base::Json::object();
        e["from"] = st->Text(0);
        e["to"] = st->Text(1);
        e["type"] = st->Text(2);
        // Separates the links between versions of a file from the relations people make through
        // serveLink, which refuses this type.
        e["version"] = st->Text(2) == "prev-version";
        got.push_back(std::move(e));
      }
      if (fine) {
        for (auto& e : got) edges.push_back(std::move(e));
      }
    }
  }
  base::Json o = base::Json::object();
  o["nodes"] = std::move(nodes);
  o["edges"] = std::move(edges);
  sendJSON(w, 200, o);
}

void Server::serveFile(Request&, Response& w, const std::string& hash) {
  auto rec = Repo->FileRecord(hash);
  if (!rec.ok()) return sendError(w, 404, "unknown file");
  const repo::FileRec& f = *rec;
  // Computed early but used only near the end: if it fails, the answer simply lacks infohash and
  // magnet.
  auto ih = xfer::InfohashV2(f.Name, f.Length, f.PieceLength, xfer::mustHex(f.Hash));
  base::Json rels = base::Json::array();
  // A relation may point to a file with no record here; the first ten characters of its hash then
  // stand in for the name.
  auto nameOf = [&](const std::string& h) {
    auto other = Repo->FileRecord(h);
    return other.ok() ? other->Name : h.substr(0, 10);
  };
  auto [out, in] = Repo->RelationsOf(hash);
  // Version links are left out in both directions because the versions array below already shows
  // that history.
  for (const repo::Relation& rel : out) {
    if (rel.Type == "prev-version") continue;
    rels.push_back({{"dir", "out"}, {"type", rel.Type}, {"hash", rel.ToHash}, {"name", nameOf(rel.ToHash)}});
  }
  for (const repo::Relation& rel : in) {
    if (rel.Type == "prev-version") continue;
    rels.push_back({{"dir", "in"}, {"type", rel.Type}, {"hash", rel.FromHash}, {"name", nameOf(rel.FromHash)}});
  }
  base::Json versions = base::Json::array();
  for (const repo::VersionRec& v : Repo->Versions(hash)) {
    versions.push_back({{"hash", v.Hash},
                        {"name", v.Name},
                        {"length", v.Length},
                        {"ts", v.Ts},
                        {"head", v.Head},
                        {"local", Repo->HasBlob(v.Hash)}});
  }
  // The row is the base object and the detail fields are added on top of it, so this must come
  // before the assignments below.
  base::Json o = row(f);
  base::Json m = base::Json::object();
  for (const auto& [k, v] : Repo->GetMeta(hash)) m[k] = v;
  o["meta"] = std::move(m);
  if (ih.ok()) {
    const std::string hex = base::HexEncode(*ih);
    o["infohash"] = hex;
    // A btmh link carries a multihash: 1220 marks a SHA-256 digest of 32 bytes, followed by the
    // digest in hex. The name is encoded so that an & in it cannot start another parameter.
    o["magnet"] = fmt::format("magnet:?xt=urn:btmh:1220{}&dn={}&xl={}", hex, urlEncode(f.Name), f.Length);
  }
  o["pieceLength"] = f.PieceLength;
  o["relations"] = std::move(rels);
  o["versions"] = std::move(versions);
  sendJSON(w, 200, o);
}

void Server::servePreview(Request& r, Response& w, const std::string& hash) {
  auto rec = Repo->FileRecord(hash);
  if (!rec.ok() || !Repo->HasBlob(hash)) return sendError(w, 404, "bytes not local");
  const int64_t length = rec->Length;
  // The offset is held to 0..length, so the count below cannot go negative. For a file of 100
  // bytes, off=90 gives the last 10, and off=500 becomes 100 and gives an empty body with status
  // 200.
  int64_t off = std::clamp<int64_t>(parseI64(r.Query("off")), 0, length);
  int64_t n = kPreviewDefault;
  if (r.HasQuery("len")) n = std::clamp<int64_t>(parseI64(r.Query("len")), 1, kPreviewMax);
  const int64_t count = std::min(n, length - off);
  std::string err;
  FdCloser fd{openRead(Repo->BlobPathEnsured(hash), rec->Length, err)};
  if (fd.fd < 0) return sendError(w, 500, err);
  std::string buf(static_cast<size_t>(count), '\0');
  size_t got = 0;
  // pread may return less than asked, so it is repeated from where it stopped. Nothing has been
  // sent yet, which is why a read error or an early end of file can still be answered with a 500.
  while (got < buf.size()) {
    ssize_t k = ::pread(fd.fd, buf.data() + got, buf.size() - got, off + static_cast<int64_t>(got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return sendError(w, 500, fmt::format("read: {}", std::strerror(errno)));
    if (k == 0) return sendError(w, 500, "read: the blob is shorter than its catalog length");
    got += static_cast<size_t>(k);
  }
  w.SetHeader("content-type", "application/octet-stream");
  // The body is only a slice, so the full length travels in its own header for the reader to page
  // by.
  w.SetHeader("x-file-length", std::to_string(length));
  w.SetHeader("x-mime", headerSafe(rec->Mime));
  // These bytes come from the library yet are served from the console's own origin: nosniff stops
  // the browser from guessing a type that runs, and sandbox denies scripts and that origin to a
  // file opened directly.
  w.SetHeader("x-content-type-options", "nosniff");
  w.SetHeader("content-security-policy", "sandbox");
  w.WriteHeader(200);
  (void)w.Write(buf);
}

void Server::serveBlob(Request& r, Response& w, const std::string& hash) {
  auto rec = Repo->FileRecord(hash);
  if (!rec.ok() || !Repo->HasBlob(hash)) return sendError(w, 404, "bytes not local");
  std::string err;
  FdCloser fd{openRead(Repo->BlobPathEnsured(hash), rec->Length, err)};
  if (fd.fd < 0) return sendError(w, 500, err);
  w.SetHeader("content-type", safeMime(rec->Mime));
  // openRead has already checked that the file has at least this many bytes; any beyond the
  // catalog length are not sent.
  w.SetHeader("content-length", std::to_string(rec->Length));
  w.SetHeader("x-content-type-options", "nosniff");
  w.SetHeader("content-security-policy", "sandbox");
  if (r.Query("dl") == "1") {
    // The filename* form takes percent-encoded UTF-8, so names outside ASCII survive. Without dl=1
    // the browser may show the file in place.
    w.SetHeader("content-disposition", "attachment; filename*=UTF-8''" + urlEncode(rec->Name));
  }
  w.WriteHeader(200);
  // One 64 KiB buffer serves the whole file, so memory use does not grow with its length.
  std::string buf(1 << 16, '\0');
  int64_t left = rec->Length;
  while (left > 0) {
    ssize_t k = ::read(fd.fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;  // the head is out; a short blob ends the connection early
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(k))).ok()) break;
    left -= k;
  }
}

// Spools the body into a temporary file, then hands its path to AddFileFull. The checks run from
// the cheapest to the dearest, and nothing reaches the library until the whole body has arrived.
void Server::serveAdd(Request& r, Response& w) {
  const std::string name = r.Query("name");
  if (name.empty()) return sendError(w, 400, "name query param required");
  const std::string tooLarge = fmt::format("file larger than {} bytes", kUploadLimit);
  // Refuses an oversized upload before a file is created. A request that declares no length gets
  // past this and is stopped by the running total.
  if (r.ContentLength && *r.ContentLength > static_cast<uint64_t>(kUploadLimit)) return sendError(w, 413, tooLarge);
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  const std::string path = (dir / ("vexil-up-" + randHex(6))).string();
  // O_EXCL makes the open fail if the name exists, even as a link, so an upload cannot write into
  // another file. Mode 0600 keeps its bytes from other users.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return sendError(w, 500, fmt::format("open {}: {}", path, std::strerror(errno)));
  // Runs on each return below, so a refused or broken upload leaves nothing behind. It also
  // removes the file after a successful add, so the path is good only until this handler ends.
  struct Cleanup {
    std::string path;
    int fd;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      std::remove(path.c_str());
    }
  } cleanup{path, fd};
  // A library file is known by the root of its pieces' hash tree, which a file of no bytes does
  // not have: such a file cannot be shared, so it is refused in words that say so.
  const std::string empty =
      "the file is empty (0 bytes): a library file is known by the hash of its pieces, and an empty file has none";
  int64_t total = 0;
  std::string buf(1 << 16, '\0');
  if (!r.Body) return sendError(w, 400, empty);
  for (;;) {
    auto n = r.Body(buf.data(), buf.size());
    if (!n.ok()) return sendError(w, 400, "reading the upload: " + n.status().message());
    if (*n == 0) break;
    // Counted before the write, so the chunk that crosses the limit is never put on disk.
    total += static_cast<int64_t>(*n);
    if (total > kUploadLimit) return sendError(w, 413, tooLarge);
    size_t off = 0;
    // write may take only part of the chunk; the rest is offered again from off.
    while (off < *n) {
      ssize_t k = ::write(fd, buf.data() + off, *n - off);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return sendError(w, 500, fmt::format("write {}: {}", path, std::strerror(errno)));
      off += static_cast<size_t>(k);
    }
  }
  if (total == 0) return sendError(w, 400, empty);
  ::close(cleanup.fd);
  // Tells the cleanup that the descriptor is already closed; closing the number twice could hit a
  // file another thread has opened since.
  cleanup.fd = -1;
  repo::AddOpts opts;
  // Only the last path component is kept: "a/b.txt" becomes "b.txt". A name such as "docs/" has an
  // empty last component, so its trailing slashes are dropped below and it becomes "docs".
  opts.Name = std::filesystem::path(name).filename().string();
  if (opts.Name.empty()) {
    std::string trimmed = name;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    opts.Name = std::filesystem::path(trimmed).filename().string();
  }
  opts.Update = r.Query("update");
  auto added = Repo->AddFileFull(path, opts);
  if (!added.ok()) return sendError(w, 500, added.status().message());
  base::Json o = base::Json::object();
  o["hash"] = added->Hash;
  o["name"] = added->Name;
  o["length"] = added->Length;
  o["prev"] = added->Prev.empty() ? base::Json() : base::Json(added->Prev);
  sendJSON(w, 200, o);
}

// Hashes the blob again from disk instead of relying on the catalog, because the torrent needs the
// piece layer and a client would reject pieces that do not match it. The cost is a full read of
// the file per request.
void Server::serveTorrent(Request& r, Response& w, const std::string& hash) {
  auto rec = Repo->FileRecord(hash);
  if (!rec.ok()) return sendError(w, 404, "no such file");
  const repo::FileRec& f = *rec;
  if (!Repo->HasBlob(hash)) {
    return sendError(w, 409, "this node does not hold " + f.Name +
                                 " — a torrent for bytes nobody here can serve would fail at the client");
  }
  auto blocks = merkle::HashBlocksFile(Repo->BlobPathEnsured(hash));
  if (!blocks.ok()) return sendError(w, 500, blocks.status().message());
  auto tree = merkle::FileTree(blocks->Blocks, blocks->Length, f.PieceLength);
  if (!tree.ok()) return sendError(w, 500, tree.status().message());
  // The catalog hash is the root of the piece tree, so a blob that was changed or damaged on disk
  // shows up here, before a torrent is published for it.
  if (base::HexEncode(tree->PiecesRoot) != hash) {
    return sendError(w, 500, "the blob on disk does not hash to its catalog name; refusing to publish a torrent for it");
  }
  // The torrent names this node under the host the browser used, with the wire port in place of
  // the console's: "box:8080" gives "box" and WirePort. A host that does not split is used whole,
  // and without a wire port the list stays empty.
  std::vector<std::pair<std::string, int>> nodes;
  const std::string host = r.Header("host");
  std::string h = host;
  if (auto hp = base::SplitHostPortText(host); hp.ok()) h = hp->first;
  if (WirePort > 0 && !h.empty()) nodes.emplace_back(h, WirePort);
  auto file = xfer::TorrentFile(f.Name, blocks->Length, f.PieceLength, tree->PiecesRoot, tree->PieceLayer, nodes);
  if (!file.ok()) return sendError(w, 500, file.status().message());
  std::string fname = headerSafe(f.Name);
  // The name is put between quotes below, and a quote inside it would end the value early.
  fname.erase(std::remove(fname.begin(), fname.end(), '"'), fname.end());
  w.SetHeader("content-type", "application/x-bittorrent");
  w.SetHeader("content-disposition", "attachment; filename=\"" + fname + ".torrent\"");
  w.WriteHeader(200);
  (void)w.Write(*file);
}

namespace {
// One operation; a refusal is the route's 500 answer.
bool appendOK(repo::Repo& rp, Response& w, const std::string& type, const base::Json& body) {
  // On false the answer is already out, so the caller must return at once without sending another.
  auto op = rp.AppendOp(type, body);
  if (op.ok()) return true;
  sendError(w, 500, op.status().message());
  return false;
}
}  // namespace

// Sets run before deletions, so a key named in both ends up deleted. Each change is its own
// operation: when one is refused, those before it stay in place.
void Server::serveMeta(Request& r, Response& w, const std::string& hash) {
  if (!Repo->FileRecord(hash).ok()) return sendError(w, 404, "unknown file");
  base::Json body = readObject(r);
  if (body.contains("set") && body["set"].is_object()) {
    // Going through the keys in sorted order gives the same body the same sequence of operations.
    for (const std::string& k : sortedKeysOf(body["set"])) {
      if (!appendOK(*Repo, w, "meta_set", {{"hash", hash}, {"key", k}, {"value", textForm(body["set"][k])}})) return;
    }
  }
  if (body.contains("del") && body["del"].is_array()) {
    for (const base::Json& k : body["del"]) {
      if (!appendOK(*Repo, w, "meta_del", {{"hash", hash}, {"key", textForm(k)}})) return;
    }
  }
  // Read back after the changes, so the answer holds all of the file's metadata, not just the keys
  // sent.
  base::Json m = base::Json::object();
  for (const auto& [k, v] : Repo->GetMeta(hash)) m[k] = v;
  sendJSON(w, 200, {{"meta", m}});
}

void Server::serveTags(Request& r, Response& w, const std::string& hash) {
  if (!Repo->FileRecord(hash).ok()) return sendError(w, 404, "unknown file");
  base::Json body = readObject(r);
  // Additions come first, so a tag in both lists ends up removed. A key that is missing or not an
  // array is skipped, and a body with neither just returns the current tags.
  for (const char* key : {"add", "rm"}) {
    if (!body.contains(key) || !body[key].is_array()) continue;
    const std::string type = std::string(key) == "add" ? "tag_add" : "tag_rm";
    for (const base::Json& t : body[key]) {
      if (!appendOK(*Repo, w, type, {{"hash", hash}, {"tag", textForm(t)}})) return;
    }
  }
  std::vector<std::string> tags = Repo->GetTags(hash);
  std::sort(tags.begin(), tags.end());
  sendJSON(w, 200, {{"tags", tags.empty() ? base::Json::array() : base::Json(tags)}});
}

void Server::serveLink(Request& r, Response& w, bool add) {
  base::Json body = readObject(r);
  const std::string from = base::JsonText(body, "from"), to = base::JsonText(body, "to"),
                    type = base::JsonText(body, "type");
  // Here the hashes come from the body, not from a path that a route pattern has matched, so their
  // form is checked before they are looked up.
  if (!repo::ValidBlobName(from) || !Repo->FileRecord(from).ok()) return sendError(w, 404, "unknown file");
  if (!repo::ValidBlobName(to) || !Repo->FileRecord(to).ok()) return sendError(w, 404, "unknown file");
  // prev-version is reserved: serveFile and serveGraph treat it as version history, so it can be
  // neither made nor removed by hand here.
  if (type.empty() || type == "prev-version") return sendError(w, 400, "bad relation type");
  if (!appendOK(*Repo, w, add ? "rel_add" : "rel_rm", {{"from", from}, {"to", to}, {"rel", type}})) return;
  sendJSON(w, 200, {{"ok", true}});
}

void Server::serveRename(Request& r, Response& w) {
  base::Json body = readObject(r);
  const std::string hash = base::JsonText(body, "hash");
  if (!repo::ValidBlobName(hash) || !Repo->FileRecord(hash).ok()) return sendError(w, 404, "unknown file");
  const std::string name =
      trimBlanks(base::JsonText(body, "name"));
  // A name of blanks alone has been trimmed to nothing and is refused here too. A slash would turn
  // the name into a path.
  if (name.empty() || name.find('/') != std::string::npos) return sendError(w, 400, "bad name");
  if (auto st = Repo->RenameFile(hash, name); !st.ok()) return sendError(w, 500, st.message());
  sendJSON(w, 200, {{"ok", true}});
}

// The removal is recorded as an operation, as tag and relation changes are; this handler itself
// unlinks no blob.
void Server::serveRm(Request& r, Response& w) {
  base::Json body = readObject(r);
  const std::string hash = base::JsonText(body, "hash");
  if (!repo::ValidBlobName(hash) || !Repo->FileRecord(hash).ok()) return sendError(w, 404, "unknown file");
  if (!appendOK(*Repo, w, "file_rm", {{"hash", hash}})) return;
  sendJSON(w, 200, {{"ok", true}});
}

}  // namespace vexil::ui
