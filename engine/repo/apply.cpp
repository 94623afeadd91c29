// Applying operations to the catalog under the last-writer-wins rule.
//
// Every replicated row keeps the (ts, origin) of the operation that last won it; an operation
// changes a row only when its own (ts, origin) is greater. Removals leave tombstones so that older
// additions that arrive later keep losing. The result depends only on the set of operations
// applied, never on their arrival order.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/encoding.h"
#include "repo/repo.h"

namespace vexil::repo {

using base::Json;
using base::Status;

namespace {

// The sub-operation types a txn may carry.
bool TxnAllowed(const std::string& t) {
  return t == "file_add" || t == "file_rm" || t == "meta_set" || t == "meta_del" ||
         t == "tag_add" || t == "tag_rm" || t == "rel_add" || t == "rel_rm";
}

std::string Str(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A number field truncated towards zero; anything else counts as 0.
int64_t Num(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  const double d = it->get<double>();
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

// Bodies are read as generic JSON whose numbers are doubles: stored texts of values follow that
// reading on every node.
Json AsDoubles(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return Json(v.get<double>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(AsDoubles(e));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = AsDoubles(it.value());
      return out;
    }
    default:
      return v;
  }
}

// The stored text of a metadata value: NULL for absent or null, a string as its text, anything
// else as its compact JSON text with sorted keys.
std::optional<std::string> MetaValue(const Json& body) {
  auto it = body.find("value");
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return base::CanonicalJson(AsDoubles(*it));
}

// The batched path takes every txn whose sub-operations remove no file.
bool TxnBatchable(const Json& subs) {
  for (const auto& sub : subs) {
    if (!sub.is_object()) continue;
    auto t = sub.find("type");
    if (t != sub.end() && t->is_string() && t->get<std::string>() == "file_rm") return false;
  }
  return true;
}

// Whether an operation (ts, origin) beats a row's stored (ts, origin).
bool Beats(int64_t ts, const std::string& origin, std::optional<int64_t> rowTs,
           const std::string& rowOrigin) {
  if (!rowTs) return true;
  if (ts != *rowTs) return ts > *rowTs;
  return origin > rowOrigin;
}

struct RowVersion {
  bool exists = false;
  std::optional<int64_t> ts;
  std::string origin;
  int64_t deleted = 0;
};

base::Result<RowVersion> ReadFileRow(sql::Conn& c, const std::string& hash) {
  ASSIGN_OR_RETURN(auto st, c.Query("SELECT ts, COALESCE(origin, ''), deleted FROM files WHERE hash = ?", hash));
  ASSIGN_OR_RETURN(bool row, st.Step());
  RowVersion v;
  if (!row) return v;
  v.exists = true;
  if (!st.IsNull(0)) v.ts = st.Int64(0);
  v.origin = st.Text(1);
  v.deleted = st.Int64(2);
  return v;
}

}  // namespace

base::Result<bool> Repo::wins(sql::Conn& c, std::string_view table, std::string_view keyCond,
                              const std::vector<sql::Value>& keyArgs, int64_t ts,
                              const std::string& origin) {
  // table and keyCond are constants of this file.
  std::string q = "SELECT ts, COALESCE(origin, '') FROM ";
  q += table;
  q += " WHERE ";
  q += keyCond;
  ASSIGN_OR_RETURN(auto st, c.Prepare(q));
  RETURN_IF_ERROR(st.BindValues(keyArgs));
  ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return true;
  std::optional<int64_t> rowTs;
  if (!st.IsNull(0)) rowTs = st.Int64(0);
  return Beats(ts, origin, rowTs, st.Text(1));
}

Status Repo::applyOp(sql::Conn& c, const ops::Op& op) {
  TouchSet touched;
  RETURN_IF_ERROR(applyOpInto(c, op, touched));
  for (const auto& h : touched) RETURN_IF_ERROR(refreshFtsQ(c, h));
  return Status();
}

Status Repo::applyOpInto(sql::Conn& c, const ops::Op& op, TouchSet& touched) {
  auto body = base::ParseJson(op.Body);
  if (!body.ok() || !body->is_object()) return Status();  // stays in the log, changes nothing
  return applyParsed(c, op.Type, *body, op.TS, op.NodeID, touched);
}

Status Repo::applyParsed(sql::Conn& c, const std::string& type, const Json& body, int64_t ts,
                         const std::string& origin, TouchSet& touched) {
  if (type == "file_add") return applyFileAdd(c, body, ts, origin, touched);
  if (type == "file_rm") return applyFileRm(c, body, ts, origin, touched);

  if (type == "meta_set" || type == "meta_del") {
    const std::string hash = Str(body, "hash");
    const std::string key = Str(body, "key");
    ASSIGN_OR_RETURN(bool w, wins(c, "meta", "hash = ? AND key = ?", {hash, key}, ts, origin));
    if (w) {
      RETURN_IF_ERROR(c.Exec(
          "INSERT INTO meta (hash, key, value, deleted, ts, origin) VALUES (?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(hash, key) DO UPDATE SET value = excluded.value, deleted = excluded.deleted, "
          "ts = excluded.ts, origin = excluded.origin",
          hash, key, MetaValue(body), type == "meta_del" ? 1 : 0, ts, origin));
    }
    touched.insert(hash);
    return Status();
  }

  if (type == "tag_add" || type == "tag_rm") {
    const std::string hash = Str(body, "hash");
    const std::string tag = Str(body, "tag");
    ASSIGN_OR_RETURN(bool w, wins(c, "tags", "hash = ? AND tag = ?", {hash, tag}, ts, origin));
    if (w) {
      RETURN_IF_ERROR(c.Exec(
          "INSERT INTO tags (hash, tag, deleted, ts, origin) VALUES (?, ?, ?, ?, ?) "
          "ON CONFLICT(hash, tag) DO UPDATE SET deleted = excluded.deleted, ts = excluded.ts, "
          "origin = excluded.origin",
          hash, tag, type == "tag_rm" ? 1 : 0, ts, origin));
    }
    touched.insert(hash);
    return Status();
  }

  if (type == "rel_add" || type == "rel_rm") {
    const std::string from = Str(body, "from");
    const std::string to = Str(body, "to");
    const std::string rel = Str(body, "rel");
    ASSIGN_OR_RETURN(bool w, wins(c, "relations", "from_hash = ? AND to_hash = ? AND type = ?",
                                  {from, to, rel}, ts, origin));
    if (w) {
      RETURN_IF_ERROR(c.Exec(
          "INSERT INTO relations (from_hash, to_hash, type, deleted, ts, origin) VALUES (?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(from_hash, to_hash, type) DO UPDATE SET deleted = excluded.deleted, "
          "ts = excluded.ts, origin = excluded.origin",
          from, to, rel, type == "rel_rm" ? 1 : 0, ts, origin));
    }
    return Status();
  }

  if (type == "txn") {
    auto it = body.find("ops");
    if (it == body.end() || !it->is_array()) return Status();
    if (txnBatching() && TxnBatchable(*it)) return applyTxnBatched(c, *it, ts, origin, touched);
    for (const auto& sub : *it) {
      if (!sub.is_object()) continue;
      auto t = sub.find("type");
      auto b = sub.find("body");
      if (t == sub.end() || !t->is_string() || b == sub.end() || !b->is_object()) continue;
      const std::string subType = t->get<std::string>();
      if (!TxnAllowed(subType)) continue;
      RETURN_IF_ERROR(applyParsed(c, subType, *b, ts, origin, touched));
    }
    return Status();
  }

  if (type == "store-share") {
    const std::string root = Str(body, "root");
    if (root.empty()) return Status();
    auto d = body.find("deleted");
    if (d != body.end() && d->is_boolean() && d->get<bool>()) {
      return c.Exec("DELETE FROM shared_stores WHERE root = ? AND by_node = ?", root, origin);
    }
    return c.Exec(
        "INSERT INTO shared_stores (root, by_node, by_name, ts) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(root, by_node) DO UPDATE SET by_name = excluded.by_name, ts = excluded.ts",
        root, origin, Str(body, "by"), ts);
  }
  return Status();  // other types are kept in the log and change nothing here
}

// A tombstoned files row also remembers which file_add its descriptive columns (name, length,
// piece length, mime) came from, in files_added: the greatest file_add wins them, so that every
// node shows the same name for a removed version whatever order the operations came in.
Status Repo::applyFileAdd(sql::Conn& c, const Json& body, int64_t ts, const std::string& origin,
                          TouchSet& touched) {
  const std::string hash = Str(body, "hash");
  const std::string name = Str(body, "name");
  const int64_t length = Num(body, "length");
  const int64_t pieceLength = Num(body, "piece_length");
  const std::string mime = Str(body, "mime");
  ASSIGN_OR_RETURN(RowVersion row, ReadFileRow(c, hash));
  if (!row.exists || Beats(ts, origin, row.ts, row.origin)) {
    RETURN_IF_ERROR(c.Exec(
        "INSERT INTO files (hash, name, length, piece_length, mime, deleted, ts, origin) "
        "VALUES (?, ?, ?, ?, ?, 0, ?, ?) ON CONFLICT(hash) DO UPDATE SET name = excluded.name, "
        "length = excluded.length, piece_length = excluded.piece_length, mime = excluded.mime, "
        "deleted = 0, ts = excluded.ts, origin = excluded.origin",
        hash, name, length, pieceLength, mime, ts, origin));
  } else if (row.deleted != 0) {
    // Lost to a tombstone: it may still be the greatest addition seen, whose description the
    // tombstoned row carries.
    std::optional<int64_t> addTs;
    std::string addOrigin;
    {
      ASSIGN_OR_RETURN(auto st, c.Query("SELECT ts, COALESCE(origin, '') FROM files_added WHERE hash = ?", hash));
      ASSIGN_OR_RETURN(bool found, st.Step());
      if (found && !st.IsNull(0)) {
        addTs = st.Int64(0);
        addOrigin = st.Text(1);
      }
    }
    if (Beats(ts, origin, addTs, addOrigin)) {
      RETURN_IF_ERROR(c.Exec(
          "UPDATE files SET name = ?, length = ?, piece_length = ?, mime = ? WHERE hash = ?",
          name, length, pieceLength, mime, hash));
      RETURN_IF_ERROR(c.Exec("INSERT OR REPLACE INTO files_added (hash, ts, origin) VALUES (?, ?, ?)",
                             hash, ts, origin));
    }
  }
  const std::string layerB64 = Str(body, "layer_b64");
  if (!layerB64.empty()) {
    auto layer = base::Base64Decode(layerB64);
    if (layer.ok()) {  // a layer that is not Base64 is not stored
      RETURN_IF_ERROR(c.Exec("INSERT OR IGNORE INTO piece_layers (hash, layer) VALUES (?, ?)", hash,
                             sql::Blob{*layer}));
    }
  }
  if (!origin.empty() && origin != cfg_.NodeID) {
    RETURN_IF_ERROR(c.Exec("INSERT OR IGNORE INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, ?)",
                           origin, hash, ts));
  }
  touched.insert(hash);
  return Status();
}

// A removal that arrives before the addition it removes still leaves a tombstone (a row with no
// name, which no listing shows as a file); otherwise the addition arriving later would make the
// file live on this node only.
Status Repo::applyFileRm(sql::Conn& c, const Json& body, int64_t ts, const std::string& origin,
                         TouchSet& touched) {
  const std::string hash = Str(body, "hash");
  ASSIGN_OR_RETURN(RowVersion row, ReadFileRow(c, hash));
  if (!row.exists) {
    RETURN_IF_ERROR(c.Exec(
        "INSERT INTO files (hash, name, length, piece_length, mime, deleted, ts, origin) "
        "VALUES (?, NULL, NULL, NULL, NULL, 1, ?, ?)",
        hash, ts, origin));
  } else if (Beats(ts, origin, row.ts, row.origin)) {
    if (row.deleted == 0) {
      // The live row's version is that of the addition whose description it carries.
      RETURN_IF_ERROR(c.Exec("INSERT OR REPLACE INTO files_added (hash, ts, origin) VALUES (?, ?, ?)",
                             hash, row.ts ? sql::Value(*row.ts) : sql::Value(), row.origin));
    }
    RETURN_IF_ERROR(c.Exec("UPDATE files SET deleted = 1, ts = ?, origin = ? WHERE hash = ?", ts,
                           origin, hash));
  }
  touched.insert(hash);
  return Status();
}

// ---- Batched application of transactions ----------------------------------------------------
//
// The sub-operations are sorted by table, later entries for a key already seen are dropped (with
// one timestamp and origin for the whole operation they could never win), and each table's rows
// are written by multi-row upserts whose conflict clause is the last-writer-wins test. The catalog
// ends exactly as the one-by-one path leaves it: a NULL origin compares as empty text, a piece
// layer comes from the first file_add of the hash that carries a readable one, and a file_add that
// loses to a tombstone still updates the description the tombstone carries.

namespace {

constexpr size_t kTxnBatchChunk = 200;

bool TxnBatchDefault() {
  static const bool on = [] {
    const char* v = std::getenv("VEXIL_TXN_BATCH");
    return v != nullptr && *v != '\0';
  }();
  return on;
}

std::string LwwCondition(std::string_view t) {
  return fmt::format(" WHERE {0}.ts IS NULL OR excluded.ts > {0}.ts OR (excluded.ts = {0}.ts AND "
                     "excluded.origin > COALESCE({0}.origin, ''))",
                     t);
}

// Runs prefix + one group per row + suffix over rows of width values each, in chunks.
Status RunChunked(sql::Conn& c, std::string_view prefix, std::string_view group,
                  std::string_view suffix, size_t width, const std::vector<sql::Value>& values) {
  const size_t rows = values.size() / width;
  for (size_t start = 0; start < rows; start += kTxnBatchChunk) {
    const size_t n = std::min(kTxnBatchChunk, rows - start);
    std::string q(prefix);
    for (size_t i = 0; i < n; ++i) {
      if (i != 0) q += ", ";
      q += group;
    }
    q += suffix;
    ASSIGN_OR_RETURN(auto st, c.Prepare(q));
    std::vector<sql::Value> args(values.begin() + static_cast<std::ptrdiff_t>(start * width),
                                 values.begin() + static_cast<std::ptrdiff_t>((start + n) * width));
    RETURN_IF_ERROR(st.BindValues(args));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
    }
  }
  return Status();
}

sql::Value Opt(const std::optional<std::string>& v) {
  return v ? sql::Value(*v) : sql::Value();
}

}  // namespace

bool Repo::txnBatching() const { return opts_.txn_batch.value_or(TxnBatchDefault()); }

Status Repo::applyTxnBatched(sql::Conn& c, const Json& subs, int64_t ts, const std::string& origin,
                             TouchSet& touched) {
  struct Entry {
    const Json* body;
    bool deleted;
  };
  std::vector<Entry> files, meta, tags, rels;
  for (const auto& sub : subs) {
    if (!sub.is_object()) continue;
    auto t = sub.find("type");
    auto b = sub.find("body");
    if (b == sub.end() || !b->is_object()) continue;
    const std::string type = t != sub.end() && t->is_string() ? t->get<std::string>() : "";
    if (!TxnAllowed(type)) continue;
    if (type == "file_add") files.push_back({&*b, false});
    if (type == "meta_set" || type == "meta_del") meta.push_back({&*b, type == "meta_del"});
    if (type == "tag_add" || type == "tag_rm") tags.push_back({&*b, type == "tag_rm"});
    if (type == "rel_add" || type == "rel_rm") rels.push_back({&*b, type == "rel_rm"});
  }

  // Files.
  {
    std::set<std::string> seen;
    std::vector<const Json*> kept;
    std::map<std::string, std::string> layers;  // hash -> first readable layer
    std::vector<std::string> layerOrder;
    for (const auto& e : files) {
      const std::string hash = Str(*e.body, "hash");
      if (seen.insert(hash).second) kept.push_back(e.body);
      const std::string b64 = Str(*e.body, "layer_b64");
      if (!b64.empty() && layers.count(hash) == 0) {
        auto layer = base::Base64Decode(b64);
        if (layer.ok()) {
          layers.emplace(hash, std::move(*layer));
          layerOrder.push_back(hash);
        }
      }
    }
    std::vector<sql::Value> rows;
    rows.reserve(kept.size() * 7);
    for (const Json* b : kept) {
      touched.insert(Str(*b, "hash"));
      rows.insert(rows.end(), {Str(*b, "hash"), Str(*b, "name"), Num(*b, "length"),
                               Num(*b, "piece_length"), Str(*b, "mime"), ts, origin});
    }
    RETURN_IF_ERROR(RunChunked(
        c, "INSERT INTO files (hash, name, length, piece_length, mime, deleted, ts, origin) VALUES ",
        "(?, ?, ?, ?, ?, 0, ?, ?)",
        " ON CONFLICT(hash) DO UPDATE SET name=excluded.name, length=excluded.length, "
        "piece_length=excluded.piece_length, mime=excluded.mime, deleted=0, "
        "ts=excluded.ts, origin=excluded.origin" + LwwCondition("files"),
        7, rows));
    // Rows still tombstoned lost to their removal: the removal's row may still take its
    // description from this addition, exactly as one by one.
    for (size_t start = 0; start < kept.size(); start += kTxnBatchChunk) {
      const size_t n = std::min(kTxnBatchChunk, kept.size() - start);
      std::string q = "SELECT hash FROM files WHERE deleted != 0 AND hash IN (";
      std::vector<sql::Value> args;
      for (size_t i = 0; i < n; ++i) {
        q += i == 0 ? "?" : ", ?";
        args.push_back(Str(*kept[start + i], "hash"));
      }
      q += ")";
      std::set<std::string> lost;
      {
        ASSIGN_OR_RETURN(auto st, c.Prepare(q));
        RETURN_IF_ERROR(st.BindValues(args));
        RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) { lost.insert(row.Text(0)); }));
      }
      for (size_t i = 0; i < n && !lost.empty(); ++i) {
        const Json& b = *kept[start + i];
        if (lost.count(Str(b, "hash")) == 0) continue;
        Json bare = b;
        bare.erase("layer_b64");  // the layer is written below
        TouchSet ignore;
        RETURN_IF_ERROR(applyFileAdd(c, bare, ts, origin, ignore));
      }
    }
    std::vector<sql::Value> layerRows;
    for (const auto& h : layerOrder) {
      layerRows.push_back(h);
      layerRows.push_back(sql::BlobValue{layers[h]});
    }
    RETURN_IF_ERROR(RunChunked(c, "INSERT OR IGNORE INTO piece_layers (hash, layer) VALUES ",
                               "(?, ?)", "", 2, layerRows));
    if (!origin.empty() && origin != cfg_.NodeID) {
      std::vector<sql::Value> holders;
      for (const Json* b : kept) holders.insert(holders.end(), {origin, Str(*b, "hash"), ts});
      RETURN_IF_ERROR(RunChunked(c, "INSERT OR IGNORE INTO peer_blobs (node_id, hash, ts) VALUES ",
                                 "(?, ?, ?)", "", 3, holders));
    }
  }

  // Metadata.
  {
    std::set<std::pair<std::string, std::string>> seen;
    std::vector<sql::Value> rows;
    for (const auto& e : meta) {
      const std::string hash = Str(*e.body, "hash");
      const std::string key = Str(*e.body, "key");
      if (!seen.emplace(hash, key).second) continue;
      touched.insert(hash);
      rows.insert(rows.end(), {hash, key, Opt(MetaValue(*e.body)), int64_t{e.deleted ? 1 : 0}, ts,
                               origin});
    }
    RETURN_IF_ERROR(RunChunked(
        c, "INSERT INTO meta (hash, key, value, deleted, ts, origin) VALUES ", "(?, ?, ?, ?, ?, ?)",
        " ON CONFLICT(hash, key) DO UPDATE SET value=excluded.value, deleted=excluded.deleted, "
        "ts=excluded.ts, origin=excluded.origin" + LwwCondition("meta"),
        6, rows));
  }

  // Tags.
  {
    std::set<std::pair<std::string, std::string>> seen;
    std::vector<sql::Value> rows;
    for (const auto& e : tags) {
      const std::string hash = Str(*e.body, "hash");
      const std::string tag = Str(*e.body, "tag");
      if (!seen.emplace(hash, tag).second) continue;
      touched.insert(hash);
      rows.insert(rows.end(), {hash, tag, int64_t{e.deleted ? 1 : 0}, ts, origin});
    }
    RETURN_IF_ERROR(RunChunked(
        c, "INSERT INTO tags (hash, tag, deleted, ts, origin) VALUES ", "(?, ?, ?, ?, ?)",
        " ON CONFLICT(hash, tag) DO UPDATE SET deleted=excluded.deleted, "
        "ts=excluded.ts, origin=excluded.origin" + LwwCondition("tags"),
        5, rows));
  }

  // Relations (they touch no full-text row).
  {
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    std::vector<sql::Value> rows;
    for (const auto& e : rels) {
      const std::string from = Str(*e.body, "from");
      const std::string to = Str(*e.body, "to");
      const std::string rel = Str(*e.body, "rel");
      if (!seen.emplace(from, to, rel).second) continue;
      rows.insert(rows.end(), {from, to, rel, int64_t{e.deleted ? 1 : 0}, ts, origin});
    }
    RETURN_IF_ERROR(RunChunked(
        c, "INSERT INTO relations (from_hash, to_hash, type, deleted, ts, origin) VALUES ",
        "(?, ?, ?, ?, ?, ?)",
        " ON CONFLICT(from_hash, to_hash, type) DO UPDATE SET deleted=excluded.deleted, "
        "ts=excluded.ts, origin=excluded.origin" + LwwCondition("relations"),
        6, rows));
  }
  return Status();
}

}  // namespace vexil::repo
