// The library on disk: directory, configuration file, database, schema and the write lock.
#include "repo/repo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "keys/keys.h"

namespace vexil::repo {

namespace fs = std::filesystem;
using base::Json;
using base::Status;

namespace {

constexpr const char* kMetaDirName = ".vexil";
constexpr const char* kConfigName = "config.json";
constexpr const char* kDbName = "db.sqlite";

// The whole schema, in creation order. Every statement is idempotent so that a half-finished
// upgrade can simply run again.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS ops (
  node_id TEXT NOT NULL, seq INTEGER NOT NULL, ts INTEGER NOT NULL, type TEXT NOT NULL,
  body TEXT NOT NULL, sig TEXT, pubkey TEXT, PRIMARY KEY (node_id, seq));
CREATE TABLE IF NOT EXISTS files (
  hash TEXT PRIMARY KEY, name TEXT, length INTEGER, piece_length INTEGER, mime TEXT,
  deleted INTEGER DEFAULT 0, ts INTEGER, origin TEXT);
CREATE TABLE IF NOT EXISTS piece_layers (hash TEXT PRIMARY KEY, layer BLOB);
CREATE TABLE IF NOT EXISTS meta (
  hash TEXT, key TEXT, value TEXT, deleted INTEGER DEFAULT 0, ts INTEGER, origin TEXT,
  PRIMARY KEY (hash, key));
CREATE TABLE IF NOT EXISTS tags (
  hash TEXT, tag TEXT, deleted INTEGER DEFAULT 0, ts INTEGER, origin TEXT,
  PRIMARY KEY (hash, tag));
CREATE TABLE IF NOT EXISTS relations (
  from_hash TEXT, to_hash TEXT, type TEXT, deleted INTEGER DEFAULT 0, ts INTEGER, origin TEXT,
  PRIMARY KEY (from_hash, to_hash, type));
CREATE TABLE IF NOT EXISTS known_peers (
  node_id TEXT PRIMARY KEY, host TEXT, port INTEGER, name TEXT, last_seen INTEGER,
  xfer_port INTEGER, key_holder INTEGER, wire_tls INTEGER);
CREATE TABLE IF NOT EXISTS peer_blobs (
  node_id TEXT, hash TEXT, ts INTEGER, PRIMARY KEY (node_id, hash));
CREATE INDEX IF NOT EXISTS idx_peer_blobs_hash ON peer_blobs (hash);
CREATE TABLE IF NOT EXISTS peer_addrs (
  node_id TEXT, host TEXT, port INTEGER, learned_from TEXT, last_ok INTEGER DEFAULT 0,
  last_fail INTEGER DEFAULT 0, fails INTEGER DEFAULT 0, PRIMARY KEY (node_id, host, port));
CREATE TABLE IF NOT EXISTS hot_docs (collection TEXT, id TEXT, doc TEXT, PRIMARY KEY (collection, id));
CREATE TABLE IF NOT EXISTS hot_state (collection TEXT PRIMARY KEY, sig TEXT);
CREATE TABLE IF NOT EXISTS vector_floor (node_id TEXT PRIMARY KEY, seq INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS blob_tier (
  id INTEGER PRIMARY KEY CHECK (id = 1), root TEXT NOT NULL, added INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS blob_tier_objects (
  hash TEXT PRIMARY KEY, size INTEGER NOT NULL, uploaded INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS snapshot (id INTEGER PRIMARY KEY CHECK (id = 1), data BLOB);
CREATE TABLE IF NOT EXISTS query_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT, started INTEGER, secs REAL, sql TEXT, rows INTEGER,
  scattered INTEGER, participants TEXT, err TEXT, origin TEXT);
CREATE INDEX IF NOT EXISTS query_log_started ON query_log (started);
CREATE TABLE IF NOT EXISTS store_roots (root TEXT PRIMARY KEY, added INTEGER, shared INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS shared_stores (
  root TEXT, by_node TEXT, by_name TEXT, ts INTEGER, PRIMARY KEY (root, by_node));
CREATE TABLE IF NOT EXISTS partial_pieces (hash TEXT, idx INTEGER, PRIMARY KEY (hash, idx));
CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(hash UNINDEXED, name, tags, meta, content);
CREATE TABLE IF NOT EXISTS fts_map (hash TEXT PRIMARY KEY, fts_rowid INTEGER);
CREATE TABLE IF NOT EXISTS files_added (hash TEXT PRIMARY KEY, ts INTEGER, origin TEXT);
CREATE TABLE IF NOT EXISTS fts_owed (hash TEXT PRIMARY KEY);
CREATE INDEX IF NOT EXISTS idx_rel_to ON relations (to_hash);
CREATE INDEX IF NOT EXISTS idx_files_name ON files (name);
)sql";

// Columns added to known_peers after its first form, in the order they are added.
constexpr std::pair<const char*, const char*> kKnownPeerColumns[] = {
    {"version", "TEXT"},    {"dht_port", "INTEGER"}, {"quic_host", "TEXT"}, {"quic_port", "INTEGER"},
    {"quic_pub", "INTEGER"}, {"quic_n", "INTEGER"},   {"res", "TEXT"},
};

std::string TrimUpper(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string out(s.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The synchronous mode named by the setting, or empty for the database's default.
std::string SynchronousMode(const Options& opts) {
  std::string v;
  if (opts.commit_sync) {
    v = *opts.commit_sync;
  } else if (const char* e = std::getenv("VEXIL_COMMIT_SYNC")) {
    v = e;
  }
  std::string up = TrimUpper(v);
  if (up == "OFF" || up == "NORMAL" || up == "FULL") return up;
  return "";
}

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

// The end of the JSON value that starts at i (whitespace already skipped); text is valid JSON.
size_t ValueEnd(std::string_view text, size_t i) {
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '{': case '[': ++depth; break;
      case '}': case ']':
        if (depth == 0) return i;  // the end of the enclosing object
        if (--depth == 0) return i + 1;
        break;
      case ',': case ' ': case '\t': case '\n': case '\r':
        if (depth == 0) return i;
        break;
      default: break;
    }
  }
  return i;
}

bool JsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of every top-level value of a JSON object, by key (a repeated key: the last). The text
// must already have parsed as an object.
base::Result<std::map<std::string, std::string>> TopLevelValues(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && JsonBlank(text[i])) ++i;
  };
  skip();
  if (i >= text.size() || text[i] != '{') return base::Error("config.json: not an object");
  ++i;
  for (;;) {
    skip();
    if (i >= text.size()) return base::Error("config.json: unexpected end");
    if (text[i] == '}') return out;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    size_t keyEnd = ValueEnd(text, i);
    ASSIGN_OR_RETURN(Json key, base::ParseJson(text.substr(i, keyEnd - i)));
    if (!key.is_string()) return base::Error("config.json: bad key");
    i = keyEnd;
    skip();
    if (i >= text.size() || text[i] != ':') return base::Error("config.json: bad member");
    ++i;
    skip();
    size_t end = ValueEnd(text, i);
    out[key.get<std::string>()] = std::string(text.substr(i, end - i));
    i = end;
  }
}

base::Result<Config> DecodeConfig(std::string_view text) {
  ASSIGN_OR_RETURN(Json j, base::ParseJson(text));
  if (!j.is_object()) {
    return base::Errorf("config.json: cannot decode a JSON {} as the configuration", JsonTypeName(j));
  }
  Config c;
  auto str = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Status();
    if (!it->is_string()) {
      return base::Errorf("config.json: {} must be a string, not a JSON {}", key, JsonTypeName(*it));
    }
    out = it->get<std::string>();
    return Status();
  };
  RETURN_IF_ERROR(str("nodeId", c.NodeID));
  RETURN_IF_ERROR(str("publicKey", c.PublicKey));
  RETURN_IF_ERROR(str("privateKey", c.PrivateKey));
  RETURN_IF_ERROR(str("nodeName", c.NodeName));
  RETURN_IF_ERROR(str("library", c.Library));
  if (auto it = j.find("appliedOpsVersion"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      c.AppliedOpsVersion = it->get<int64_t>();
    } else {
      return base::Error("config.json: appliedOpsVersion must be an integer");
    }
  }
  c.raw = std::move(j);
  ASSIGN_OR_RETURN(c.rawText, TopLevelValues(text));
  return c;
}

// Writes one JSON value's text with every member and element on its own line, indented by two
// blanks per level below depth; empty objects and arrays stay "{}" and "[]". Tokens are copied
// unchanged.
void Reindent(std::string_view v, int depth, std::string& out) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(2 * d), ' ');
  };
  bool inString = false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < v.size()) {
        out += v[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (JsonBlank(c)) continue;
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{': case '[': {
        out += c;
        size_t j = i + 1;
        while (j < v.size() && JsonBlank(v[j])) ++j;
        if (j < v.size() && (v[j] == '}' || v[j] == ']')) {
          out += v[j];
          i = j;
        } else {
          newline(++depth);
        }
        break;
      }
      case '}': case ']':
        newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
}

// The configuration file's bytes: top-level keys in byte order, two-blank indentation, nested
// values keep their own key order and are re-indented; no newline after the closing brace. A value
// with text as read from the file is written from that text, so its numbers and strings keep their
// bytes; the others are encoded.
base::Result<std::string> EncodeConfig(const Json& raw, const std::map<std::string, std::string>& texts) {
  std::vector<std::string> keys;
  for (auto it = raw.begin(); it != raw.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  if (keys.empty()) return std::string("{}");
  std::string out = "{";
  for (size_t k = 0; k < keys.size(); ++k) {
    out += k == 0 ? "\n  " : ",\n  ";
    out += base::JsonQuote(keys[k]);
    out += ": ";
    if (auto t = texts.find(keys[k]); t != texts.end()) {
      Reindent(t->second, 1, out);
    } else {
      ASSIGN_OR_RETURN(std::string text, base::EncodeJson(raw.at(keys[k])));
      Reindent(text, 1, out);
    }
  }
  out += "\n}";
  return out;
}

}  // namespace

// ---- Creating and opening -------------------------------------------------------------------

base::Result<std::unique_ptr<Repo>> Repo::Init(const std::string& dir, const std::string& library,
                                               const std::string& nodeName, const Options& opts) {
  const std::string meta = base::JoinPath(dir, kMetaDirName);
  const std::string cfgPath = base::JoinPath(meta, kConfigName);
  if (base::FileExists(cfgPath)) return base::Errorf("repository already exists at {}", meta);
  RETURN_IF_ERROR(base::MakeDirs(base::JoinPath(meta, "blobs"), 0755));
  RETURN_IF_ERROR(base::InitCrypto());
  std::string seed = keys::GenerateSeed();
  auto [pub, seedCopy] = keys::KeypairFromSeed(seed);
  Json raw = Json::object();
  raw["appliedOpsVersion"] = AppliedOpsVersion;
  raw["library"] = library;
  raw["nodeId"] = keys::Fingerprint(pub);
  raw["nodeName"] = nodeName;
  raw["privateKey"] = base::HexEncode(seed);
  raw["publicKey"] = base::HexEncode(pub);
  base::Wipe(seed);
  base::Wipe(seedCopy);
  ASSIGN_OR_RETURN(std::string text, EncodeConfig(raw, {}));
  Status st = base::WriteFileAtomic(cfgPath, text, 0600);
  base::Wipe(text);
  RETURN_IF_ERROR(st);
  return Open(dir, opts);
}

base::Result<std::unique_ptr<Repo>> Repo::Open(const std::string& dir, const Options& opts) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(dir.empty() ? "." : dir), ec);
  if (ec) return base::Errorf("{}: {}", dir, ec.message());
  p = p.lexically_normal();
  if (p.has_filename() == false && p != p.root_path()) p = p.parent_path();
  for (;;) {
    const fs::path meta = p / kMetaDirName;
    if (base::FileExists((meta / kConfigName).string())) return openRoot(meta.string(), opts);
    if (p == p.root_path() || !p.has_parent_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  return base::Error("not inside a vexil repository");
}

base::Result<std::unique_ptr<Repo>> Repo::openRoot(const std::string& metaDir, const Options& opts) {
  std::unique_ptr<Repo> r(new Repo());
  r->root_ = metaDir;
  r->opts_ = opts;
  ASSIGN_OR_RETURN(std::string text, base::ReadFile(base::JoinPath(metaDir, kConfigName)));
  auto cfg = DecodeConfig(text);
  base::Wipe(text);
  if (!cfg.ok()) {
    // Every refusal names the file, which a parse error would not.
    if (cfg.status().message().rfind(kConfigName, 0) == 0) return cfg.status();
    return base::WrapAs(cfg.status(), std::string(kConfigName) + ": " + cfg.status().message());
  }
  r->cfg_ = std::move(*cfg);
  r->holdOpenLock();
  RETURN_IF_ERROR(r->openDB());
  RETURN_IF_ERROR(r->loadTierState());
  if (r->cfg_.AppliedOpsVersion != AppliedOpsVersion || r->rebuildCatalog_) {
    Status st = r->ReplayOps();
    if (st.ok() && r->cfg_.AppliedOpsVersion != AppliedOpsVersion) {
      st = r->saveConfigField("appliedOpsVersion", Json(AppliedOpsVersion));
    }
    if (!st.ok()) {
      (void)r->db_->Close();
      r->closed_ = true;
      return st;
    }
    r->cfg_.AppliedOpsVersion = AppliedOpsVersion;
  }
  // Full-text rows an interrupted or failed refresh still owes; a failure leaves them owed.
  (void)r->refreshOwedFts();
  return r;
}

Repo::~Repo() {
  if (!closed_) (void)Close();
  if (blobLockFd_ >= 0) ::close(blobLockFd_);
  if (openLockFd_ >= 0) ::close(openLockFd_);
}

Status Repo::Close() {
  std::vector<std::function<void()>> first, hooks;
  {
    std::lock_guard l(closeMu_);
    if (closed_) return Status();
    closed_ = true;
    first.swap(closeFirstHooks_);
  }
  // The first hooks may write through the library, and a writer made on first use registers its
  // own close hook: those run below with the others.
  for (auto& h : first) h();
  {
    std::lock_guard l(closeMu_);
    hooks.swap(closeHooks_);
  }
  for (auto& h : hooks) h();
  return db_ ? db_->Close() : Status();
}

void Repo::OnClose(std::function<void()> fn) {
  std::lock_guard l(closeMu_);
  closeHooks_.push_back(std::move(fn));
}

void Repo::OnCloseFirst(std::function<void()> fn) {
  std::lock_guard l(closeMu_);
  closeFirstHooks_.push_back(std::move(fn));
}

// ---- Configuration --------------------------------------------------------------------------

std::string Repo::rawString(const std::string& key) const {
  auto it = cfg_.raw.find(key);
  if (it == cfg_.raw.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string Repo::EncryptionKey() const { return rawString("encryptionKey"); }

std::vector<std::string> Repo::EncryptionKeyHistory() const {
  auto it = cfg_.raw.find("encryptionKeyHistory");
  if (it == cfg_.raw.end() || !it->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

base::Result<std::string> Repo::MintEncryptionKey() {
  std::string have = EncryptionKey();
  if (!have.empty()) return have;
  RETURN_IF_ERROR(base::InitCrypto());
  std::string raw = base::RandomBytes(24);
  std::string key = base::Base64Encode(raw);
  base::Wipe(raw);
  RETURN_IF_ERROR(saveConfigField("encryptionKey", Json(key)));
  return key;
}

Status Repo::SetEncryptionKey(const std::string& key, const std::vector<std::string>& history) {
  cfg_.raw["encryptionKey"] = key;
  Json h = Json::array();
  for (const auto& k : history) h.push_back(k);
  cfg_.raw["encryptionKeyHistory"] = std::move(h);
  cfg_.rawText.erase("encryptionKey");
  cfg_.rawText.erase("encryptionKeyHistory");
  return writeConfig();
}

Status Repo::saveConfigField(const std::string& key, const Json& value) {
  cfg_.raw[key] = value;
  cfg_.rawText.erase(key);
  return writeConfig();
}

// The file holds the node's identity and the library key: it is replaced atomically (a unique
// temporary name, synced, renamed over the old file) so that a crash never leaves it half written.
Status Repo::writeConfig() {
  ASSIGN_OR_RETURN(std::string text, EncodeConfig(cfg_.raw, cfg_.rawText));
  Status st = base::WriteFileAtomic(base::JoinPath(root_, kConfigName), text, 0600);
  base::Wipe(text);
  return st;
}

// ---- Database -------------------------------------------------------------------------------

Status Repo::openDB() {
  sql::DbOptions o;
  o.path = base::JoinPath(root_, kDbName);
  o.busy_timeout_ms = opts_.busy_timeout_ms;
  o.synchronous = SynchronousMode(opts_);
  o.max_conns = 4;
  ASSIGN_OR_RETURN(db_, sql::Db::Open(std::move(o)));
  auto have = [&]() -> base::Result<int64_t> {
    ASSIGN_OR_RETURN(auto lease, db_->Acquire());
    return lease->QueryInt("PRAGMA user_version");
  }();
  if (!have.ok()) {
    (void)db_->Close();
    return have.status();
  }
  if (*have < kSchemaVersion) {
    Status st = upgradeSchema(*have);
    if (!st.ok()) {
      (void)db_->Close();
      return st;
    }
  }
  if (Status st = restoreNodeLocalTables(); !st.ok()) {
    (void)db_->Close();
    return st;
  }
  return Status();
}

// files_added is this node's own record, never replicated: a database made or restored elsewhere
// may lack it while its version says the schema is complete. Without it every winning removal
// fails, so the catalog is rebuilt from the log once, which makes the table again and refills it
// in the same transaction.
Status Repo::restoreNodeLocalTables() {
  bool noFilesAdded = false, noFtsOwed = false;
  {
    ASSIGN_OR_RETURN(auto lease, db_->Acquire());
    auto missing = [&](const char* table) -> base::Result<bool> {
      ASSIGN_OR_RETURN(int64_t n, lease->QueryInt(
                                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", table));
      return n == 0;
    };
    ASSIGN_OR_RETURN(noFilesAdded, missing("files_added"));
    // The full-text hashes still owed: a database without the table owes none.
    ASSIGN_OR_RETURN(noFtsOwed, missing("fts_owed"));
  }
  if (!noFilesAdded && !noFtsOwed) return Status();
  // The schema's statements are all idempotent: they make what is missing and nothing else.
  RETURN_IF_ERROR(upgradeSchema(kSchemaVersion));
  if (noFilesAdded) rebuildCatalog_ = true;
  return Status();
}

Status Repo::upgradeSchema(int64_t have) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    Status st;
    {
      ASSIGN_OR_RETURN(auto lease, db_->Acquire());
      st = runSchemaUpgrade(*lease, have);
    }
    if (st.ok()) return st;
    if (!sql::IsBusy(st) || std::chrono::steady_clock::now() - start >= opts_.schema_wait) return st;
    std::this_thread::sleep_for(opts_.schema_retry);
    // Another process may have finished the upgrade meanwhile.
    ASSIGN_OR_RETURN(auto lease, db_->Acquire());
    auto v = lease->QueryInt("PRAGMA user_version");
    if (v.ok() && *v >= kSchemaVersion) return Status();
  }
}

Status Repo::runSchemaUpgrade(sql::Conn& c, int64_t have) {
  RETURN_IF_ERROR(c.ExecScript(kSchema));
  RETURN_IF_ERROR(addColumns(c));
  if (have < 2) {
    RETURN_IF_ERROR(
        c.Exec("INSERT OR REPLACE INTO fts_map (hash, fts_rowid) SELECT hash, rowid FROM fts"));
  }
  if (have < 3) {
    // Engine files (lake tables, collections, members, store lists) carry no indexed content.
    RETURN_IF_ERROR(c.Exec(
        "UPDATE fts SET content = '' WHERE rowid IN (SELECT m.fts_rowid FROM fts_map m "
        "JOIN files f ON f.hash = m.hash WHERE f.name LIKE '%.table' OR f.name LIKE '%.collection' "
        "OR f.name LIKE '%.parquet' OR f.name LIKE '\\_vexil\\_stores.%' ESCAPE '\\' "
        "OR f.name LIKE '\\_vexil\\_kafka\\_offsets.%' ESCAPE '\\')"));
  }
  return c.ExecScript(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
}

Status Repo::addColumns(sql::Conn& c) {
  for (const auto& [col, type] : kKnownPeerColumns) {
    ASSIGN_OR_RETURN(auto st, c.Query("SELECT 1 FROM pragma_table_info(?) WHERE name = ?",
                                      "known_peers", col));
    ASSIGN_OR_RETURN(bool found, st.Step());
    if (found) continue;
    // Table and column names are constants of this file, never outside input.
    Status add = c.ExecScript(fmt::format("ALTER TABLE known_peers ADD COLUMN {} {}", col, type));
    if (!add.ok()) return base::WrapAs(add, fmt::format("adding known_peers.{}: {}", col, add.message()));
  }
  return Status();
}

// ---- Write lock -----------------------------------------------------------------------------

std::unique_lock<std::mutex> Repo::lockWriteHigh() {
  writersWaiting_.fetch_add(1);
  std::unique_lock l(writeMu_);
  writersWaiting_.fetch_sub(1);
  lastAppend_.store(UnixNanos());
  return l;
}

std::unique_lock<std::mutex> Repo::lockWriteLow() {
  using namespace std::chrono;
  constexpr int64_t kRecent = duration_cast<nanoseconds>(100ms).count();
  constexpr int64_t kSlot = duration_cast<nanoseconds>(20ms).count();
  const int64_t now = UnixNanos();
  if (now - lastAppend_.load() < kRecent) {
    // Space low-priority writers that arrive right after a local append 20 ms apart.
    int64_t d = nextLowSlot_.load();
    int64_t start = 0;
    do {
      start = std::max(now, d);
    } while (!nextLowSlot_.compare_exchange_weak(d, start + kSlot));
    if (start > now) std::this_thread::sleep_for(nanoseconds(start - now));
  }
  if (writersWaiting_.load() > 0) {
    const auto deadline = steady_clock::now() + 25ms;
    while (writersWaiting_.load() > 0 && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  return std::unique_lock(writeMu_);
}

}  // namespace vexil::repo
