// Snapshots that start an empty library: the size summary asked for first, the compressed copy
// of the whole replicated catalog, and its install (kept, so a later rebuild starts from it too).
#include <zlib.h>

#include <cstring>

#include <fmt/format.h>

#include "base/encoding.h"
#include "repo/repo.h"

namespace vexil::repo {

using base::Json;
using base::Status;

namespace {

// ---- gzip -------------------------------------------------------------------------------------

base::Result<std::string> Gzip(std::string_view data) {
  // Compresses the whole input with a single deflate call at level 1, zlib's fastest setting that
  // still compresses.
  z_stream zs;
  // Zeroed allocator fields tell zlib to use its default allocation functions.
  std::memset(&zs, 0, sizeof zs);
  // 15 window bits + 16: a gzip wrapper with no name and no time stamp.
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Error("gzip: cannot start the compressor");
  }
  std::string out;
  // deflateBound gives the worst-case output size, so one call with Z_FINISH has room to complete
  // and no output loop is needed.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
  // zlib may declare its input pointer without const; deflate reads the input and does not write
  // to it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t n = zs.total_out;
  deflateEnd(&zs);
  // With Z_FINISH, any code but Z_STREAM_END means the stream is incomplete, even one that is no
  // error elsewhere, such as Z_OK.
  if (rc != Z_STREAM_END) return base::Errorf("gzip: compression failed ({})", rc);
  out.resize(n);
  return out;
}

// The attached detail lets a caller tell a document that was turned down from other failures, such
// as a database error, without reading the message.
Status Refused(std::string message) {
  return Status::WithDetail("snapshot: " + message, std::make_shared<SnapshotRefused>());
}

// Inflates every gzip member of gz; more than limit bytes is refused without inflating further.
base::Result<std::string> Gunzip(std::string_view gz, size_t limit) {
  // The length test comes first so that the two magic bytes can be read from short or empty input.
  if (gz.size() < 2 || static_cast<unsigned char>(gz[0]) != 0x1f ||
      static_cast<unsigned char>(gz[1]) != 0x8b) {
    return Refused("gzip: invalid header");
  }
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Refused("gzip: cannot start the decompressor");
  // Releases the decompressor on every return below. It is created after inflateInit2 has
  // succeeded, so a failed start is not ended.
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  // Each pass inflates at most 64 KiB into buf and appends it, so memory grows with the data
  // actually produced and not with any size the input claims.
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = sizeof buf - zs.avail_out;
    // Checked before the append, so out does not grow past the limit: with a limit of 100, 90
    // bytes held and 20 new ones are refused, while exactly 100 in total pass.
    if (out.size() + got > limit) return Refused(fmt::format("document larger than {} bytes", limit));
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return out;
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) return Refused("gzip: bad member");
      continue;
    }
    // Z_BUF_ERROR means that no progress was possible. With no input left, the data stopped before
    // the end of a member; with input left, the loop goes round again with an empty buffer.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return Refused("unexpected EOF");
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Refused(fmt::format("gzip: {}", zs.msg != nullptr ? zs.msg : "invalid data"));
    }
  }
}

// ---- JSON document ----------------------------------------------------------------------------

void Str(std::string& out, const char* key, const std::string& v, bool first = false) {
  // Writes one member of an object; first drops the leading comma. The key is written as it
  // stands, so it must need no escaping, while the value is quoted.
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
  out += base::JsonQuote(v, true);
}

// There is no way to omit the comma here, so an integer cannot be the first member; each record in
// EncodeSnapshot therefore opens with a string.
void Int(std::string& out, const char* key, int64_t v) {
  out += ",\"";
  out += key;
  out += "\":";
  out += fmt::format("{}", v);
}

// Starts with a comma, so another member must come before it. The callback gets one element and
// appends its members to the same output, between the braces written here.
template <typename T, typename F>
void List(std::string& out, const char* key, const std::vector<T>& list, F each) {
  out += ",\"";
  out += key;
  out += "\":";
  // An empty list is written as null, which ReadList takes for an empty list again.
  if (list.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    each(list[i]);
    out += '}';
  }
  out += ']';
}

// Field readers: a missing or null field leaves the zero value; any other type is an error.
struct Reader {
  // The name of the list being read, used to say in an error which field was wrong, as in
  // "files.Length".
  std::string where;
  // The first error sticks and turns later reads into no-ops, so a caller can read all fields in a
  // row and test this once afterwards.
  Status err;

  void Text(const Json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null() || !err.ok()) return;
    if (!it->is_string()) {
      err = Refused(fmt::format("{}.{} is not a string", where, key));
      return;
    }
    out = it->get<std::string>();
  }
  void OptText(const Json& o, const char* key, std::optional<std::string>& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null() || !err.ok()) return;
    // Read into a local first, so that out is set only after the type check has passed. A missing
    // or null field leaves it without a value, which is distinct from an empty string.
    std::string v;
    Text(o, key, v);
    if (err.ok()) out = std::move(v);
  }
  void Num(const Json& o, const char* key, int64_t& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null() || !err.ok()) return;
    // is_number_integer is also true for unsigned numbers, so they are excluded here and get a
    // range check of their own. 9223372036854775807 is accepted, 9223372036854775808 is refused,
    // and so is a fraction, even 3.0.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      out = it->get<int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(it->get<uint64_t>());
    } else {
      err = Refused(fmt::format("{}.{} is not a 64-bit integer", where, key));
    }
  }
};

// Reads one list of records; fill copies the fields of an element into a fresh record through the
// shared Reader. On an error the records read so far stay in out, and DecodeSnapshot then discards
// the whole snapshot.
template <typename T, typename F>
Status ReadList(const Json& doc, const char* key, std::vector<T>& out, F fill) {
  auto it = doc.find(key);
  // A missing list is no error and leaves out empty, so a document without it can still be read.
  if (it == doc.end() || it->is_null()) return Status();
  if (!it->is_array()) return Refused(fmt::format("{} is not a list", key));
  out.reserve(it->size());
  Reader r;
  r.where = key;
  for (const Json& e : *it) {
    T rec;
    // A null element skips the field reads and still adds a record with default values.
    if (!e.is_null()) {
      if (!e.is_object()) return Refused(fmt::format("an element of {} is not an object", key));
      fill(r, e, rec);
      if (!r.err.ok()) return r.err;
    }
    out.push_back(std::move(rec));
  }
  return Status();
}

}  // namespace

std::string EncodeSnapshot(const Snapshot& s) {
  std::string out;
  // A rough guess per record that avoids repeated growth on large catalogs; a wrong guess costs
  // only memory or a reallocation.
  out.reserve(256 + s.files.size() * 320 + s.meta.size() * 200 + s.holders.size() * 160);
  out += "{\"vector\":";
  if (s.vector.empty()) {
    out += "{}";
  } else {
    out += '{';
    // The comma goes before every entry but the first, so {a: 3, b: 7} becomes {"a":3,"b":7}.
    bool first = true;
    for (const auto& [node, seq] : s.vector) {
      if (!first) out += ',';
      first = false;
      out += base::JsonQuote(node, true);
      out += ':';
      out += fmt::format("{}", seq);
    }
    out += '}';
  }
  List(out, "files", s.files, [&](const snapFile& f) {
    Str(out, "Hash", f.Hash, true);
    Str(out, "Name", f.Name);
    Str(out, "Mime", f.Mime);
    Str(out, "Origin", f.Origin);
    Int(out, "Length", f.Length);
    Int(out, "PieceLength", f.PieceLength);
    Int(out, "TS", f.TS);
    Int(out, "Deleted", f.Deleted);
  });
  List(out, "meta", s.meta, [&](const snapMeta& m) {
    Str(out, "Hash", m.Hash, true);
    Str(out, "Key", m.Key);
    Str(out, "Origin", m.Origin);
    // A missing value and an empty one are kept apart: null is read back as no value, "" as an
    // empty string.
    if (m.Value) {
      Str(out, "Value", *m.Value);
    } else {
      out += ",\"Value\":null";
    }
    Int(out, "Deleted", m.Deleted);
    Int(out, "TS", m.TS);
  });
  List(out, "tags", s.tags, [&](const snapTag& t) {
    Str(out, "Hash", t.Hash, true);
    Str(out, "Tag", t.Tag);
    Str(out, "Origin", t.Origin);
    Int(out, "Deleted", t.Deleted);
    Int(out, "TS", t.TS);
  });
  List(out, "relations", s.relations, [&](const snapRel& r) {
    Str(out, "From", r.From, true);
    Str(out, "To", r.To);
    Str(out, "Type", r.Type);
    Str(out, "Origin", r.Origin);
    Int(out, "Deleted", r.Deleted);
    Int(out, "TS", r.TS);
  });
  List(out, "piece_layers", s.piece_layers, [&](const snapLayer& l) {
    Str(out, "Hash", l.Hash, true);
    Str(out, "Layer", l.Layer);
  });
  List(out, "holders", s.holders, [&](const snapHolder& h) {
    Str(out, "NodeID", h.NodeID, true);
    Str(out, "Hash", h.Hash);
    Int(out, "TS", h.TS);
  });
  // Unlike the other lists, this one is left out altogether when it is empty; the decoder treats a
  // missing list and a null one alike.
  if (!s.shared_stores.empty()) {
    List(out, "shared_stores", s.shared_stores, [&](const snapShared& x) {
      Str(out, "Root", x.Root, true);
      Str(out, "ByNode", x.ByNode);
      Str(out, "ByName", x.ByName);
      Int(out, "TS", x.TS);
    });
  }
  out += '}';
  return out;
}

// Inflates, parses and then copies the document into typed records. Unknown members are ignored,
// missing ones leave defaults, and a member of the wrong type refuses the whole document.
base::Result<Snapshot> DecodeSnapshot(std::string_view gz, size_t limit) {
  ASSIGN_OR_RETURN(std::string text, Gunzip(gz, limit));
  auto parsed = base::ParseJson(text);
  // The parsed tree no longer needs the text, so its memory is given back before the records are
  // built.
  text.clear();
  text.shrink_to_fit();
  if (!parsed.ok()) return Refused(std::string(parsed.status().message()));
  const Json& doc = *parsed;
  Snapshot s;
  // A document that is just null counts as an empty snapshot.
  if (doc.is_null()) return s;
  if (!doc.is_object()) return Refused("the document is not an object");
  if (auto v = doc.find("vector"); v != doc.end() && !v->is_null()) {
    if (!v->is_object()) return Refused("vector is not an object");
    Reader r;
    r.where = "vector";
    for (auto it = v->begin(); it != v->end(); ++it) {
      int64_t seq = 0;
      // The vector object itself is passed as the record, with the node id as the field name, so
      // Num applies the same type and range checks as elsewhere. A null sequence is stored as 0.
      r.Num(*v, it.key().c_str(), seq);
      if (!r.err.ok()) return r.err;
      s.vector[it.key()] = seq;
    }
  }
  RETURN_IF_ERROR(ReadList(doc, "files", s.files, [](Reader& r, const Json& e, snapFile& f) {
    r.Text(e, "Hash", f.Hash);
    r.Text(e, "Name", f.Name);
    r.Text(e, "Mime", f.Mime);
    r.Text(e, "Origin", f.Origin);
    r.Num(e, "Length", f.Length);
    r.Num(e, "PieceLength", f.PieceLength);
    r.Num(e, "TS", f.TS);
    r.Num(e, "Deleted", f.Deleted);
  }));
  RETURN_IF_ERROR(ReadList(doc, "meta", s.meta, [](Reader& r, const Json& e, snapMeta& m) {
    r.Text(e, "Hash", m.Hash);
    r.Text(e, "Key", m.Key);
    r.Text(e, "Origin", m.Origin);
    // Value is the one optional field: a row without a value must not come back as one with empty
    // text.
    r.OptText(e, "Value", m.Value);
    r.Num(e, "Deleted", m.Deleted);
    r.Num(e, "TS", m.TS);
  }));
  RETURN_IF_ERROR(ReadList(doc, "tags", s.tags, [](Reader& r, const Json& e, snapTag& t) {
    r.Text(e, "Hash", t.Hash);
    r.Text(e, "Tag", t.Tag);
    r.Text(e, "Origin", t.Origin);
    r.Num(e, "Deleted", t.Deleted);
    r.Num(e, "TS", t.TS);
  }));
  RETURN_IF_ERROR(ReadList(doc, "relations", s.relations, [](Reader& r, const Json& e, snapRel& x) {
    r.Text(e, "From", x.From);
    r.Text(e, "To", x.To);
    r.Text(e, "Type", x.Type);
    r.Text(e, "Origin", x.Origin);
    r.Num(e, "Deleted", x.Deleted);
    r.Num(e, "TS", x.TS);
  }));
  RETURN_IF_ERROR(ReadList(doc, "piece_layers", s.piece_layers, [](Reader& r, const Json& e, snapLayer& l) {
    r.Text(e, "Hash", l.Hash);
    r.Text(e, "Layer", l.Layer);
  }));
  RETURN_IF_ERROR(ReadList(doc, "holders", s.holders, [](Reader& r, const Json& e, snapHolder& h) {
    r.Text(e, "NodeID", h.NodeID);
    r.Text(e, "Hash", h.Hash);
    r.Num(e, "TS", h.TS);
  }));
  RETURN_IF_ERROR(ReadList(doc, "shared_stores", s.shared_stores, [](Reader& r, const Json& e, snapShared& x) {
    r.Text(e, "Root", x.Root);
    r.Text(e, "ByNode", x.ByNode);
    r.Text(e, "ByName", x.ByName);
    r.Num(e, "TS", x.TS);
  }));
  return s;
}

// ---- Shape --------------------------------------------------------------------------------------

base::Result<Shape> Repo::Shape() {
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  repo::Shape s;
  // Pairs each query with the field that takes its result, so the loop can run them all alike. The
  // pointers refer to s, which therefore has to be declared first.
  const std::pair<const char*, int64_t*> counts[] = {
      {"SELECT COALESCE(COUNT(*), 0) FROM files WHERE deleted = 0", &s.Files},
      {"SELECT COALESCE(SUM(length), 0) FROM files WHERE deleted = 0", &s.Bytes},
      {"SELECT COALESCE(COUNT(*), 0) FROM ops", &s.Ops},
      {"SELECT COALESCE(SUM(LENGTH(body)), 0) FROM ops", &s.CatalogBytes},
      {"SELECT COALESCE(COUNT(*), 0) FROM files WHERE deleted = 0 AND name LIKE '%.table'", &s.Tables},
      {"SELECT COALESCE(COUNT(*), 0) FROM files WHERE deleted = 0 AND name LIKE '%.collection'",
       &s.Collections},
  };
  for (const auto& [q, out] : counts) {
    // The first query that fails ends the call, so a partly filled summary is not returned.
    ASSIGN_OR_RETURN(*out, lease->QueryInt(q));
  }
  return s;
}

// ---- Building ---------------------------------------------------------------------------------

base::Result<std::string> Repo::Snapshot() {
  repo::Snapshot s;
  // The vector is read before the rows. A change landing in between is then in the rows but not in
  // the vector, and arrives again through the log; in the other order the vector could claim a
  // change that the rows lack, and the receiver would not know to ask for it.
  ASSIGN_OR_RETURN(s.vector, Vector());
  {
    // One query after the other, without a common transaction: peers converge on anything that
    // changed in between through the log.
    ASSIGN_OR_RETURN(auto lease, db_->Acquire());
    sql::Conn& c = *lease;
    {
      ASSIGN_OR_RETURN(auto st, c.Query(
          "SELECT hash, COALESCE(name,''), COALESCE(length,0), COALESCE(piece_length,0), "
          "COALESCE(mime,''), deleted, COALESCE(ts,0), COALESCE(origin,'') FROM files"));
      RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
        snapFile f;
        f.Hash = row.Text(0);
        f.Name = row.Text(1);
        f.Length = row.Int64(2);
        f.PieceLength = row.Int64(3);
        f.Mime = row.Text(4);
        // The query has no filter on deleted, so removals travel along with live files and the
        // receiver learns of them too.
        f.Deleted = row.Int64(5);
        f.TS = row.Int64(6);
        f.Origin = row.Text(7);
        s.files.push_back(std::move(f));
      }));
    }
    {
      ASSIGN_OR_RETURN(auto st, c.Query(
          "SELECT hash, key, value, deleted, COALESCE(ts,0), COALESCE(origin,'') FROM meta"));
      RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
        snapMeta m;
        m.Hash = row.Text(0);
        m.Key = row.Text(1);
        // NULL is kept as a missing value here, where the other columns that may be NULL are
        // folded into empty or zero.
        m.Value = row.TextOrNull(2);
        m.Deleted = row.Int64(3);
        m.TS = row.Int64(4);
        m.Origin = row.Text(5);
        s.meta.push_back(std::move(m));
      }));
    }
    {
      ASSIGN_OR_RETURN(auto st, c.Query(
          "SELECT hash, tag, deleted, COALESCE(ts,0), COALESCE(origin,'') FROM tags"));
      RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
        snapTag t;
        t.Hash = row.Text(0);
        t.Tag = row.Text(1);
        t.Deleted = row.Int64(2);
        t.TS = row.Int64(3);
        t.Origin = row.Text(4);
        s.tags.push_back(std::move(t));
      }));
    }
    {
      ASSIGN_OR_RETURN(auto st, c.Query(
          "SELECT from_hash, to_hash, type, deleted, COALESCE(ts,0), COALESCE(origin,'') FROM relations"));
      RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
        snapRel r;
        r.From = row.Text(0);
        r.To = row.Text(1);
        r.Type = row.Text(2);
        r.Deleted = row.Int64(3);
        r.TS = row.Int64(4);
        r.Origin = row.Text(5);
        s.relations.push_back(std::move(r));
      }));
    }
    {
      ASSIGN_OR_RETURN(auto st, c.Query("SELECT hash, layer FROM piece_layers"));
      RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
        // The layer is binary and JSON strings hold text, so it travels as Base64; installSnapshot
        // decodes it.
        s.piece_layers.push_back(snapLayer{row.Text(0), base::Base64Encode(row.Bytes(1))});
      }));
    }
    {
      ASSIGN_OR_RETURN(auto st, c.Query("SELECT node_id, hash, COALESCE(ts,0) FROM peer_blobs"));
      RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
        s.holders.push_back(snapHolder{row.Text(0), row.Text(1), row.Int64(2)});
      }));
    }
    {
      ASSIGN_OR_RETURN(auto st, c.Query("SELECT root, by_node, COALESCE(by_name, ''), COALESCE(ts, 0) "
                                        "FROM shared_stores ORDER BY root, by_node"));
      RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
        s.shared_stores.push_back(snapShared{row.Text(0), row.Text(1), row.Text(2), row.Int64(3)});
      }));
    }
  }
  // Adds this node as a holder of each live file whose blob is present, so that the receiver knows
  // where to fetch it. The connection has been handed back by now, as the block above has ended.
  for (const snapFile& f : s.files) {
    if (f.Deleted == 0 && HasBlob(f.Hash)) s.holders.push_back(snapHolder{cfg_.NodeID, f.Hash, f.TS});
  }
  std::string doc = EncodeSnapshot(s);
  // Frees the records before compression, so that they do not sit in memory beside the document
  // and its compressed copy.
  s = repo::Snapshot();
  return Gzip(doc);
}

// ---- Installing -------------------------------------------------------------------------------

bool Repo::NeedsSnapshot() {
  auto lease = db_->Acquire();
  // If the database cannot be asked, the answer is no, so a snapshot is not requested on a guess.
  if (!lease.ok()) return false;
  // Each EXISTS yields 0 or 1, so the sum is 0 only when there are neither logged operations nor a
  // floor left by an earlier snapshot.
  auto v = (*lease)->QueryInt("SELECT EXISTS(SELECT 1 FROM ops) + EXISTS(SELECT 1 FROM vector_floor)");
  return v.ok() && *v == 0;
}

base::Result<int64_t> Repo::ApplySnapshot(const std::string& gz, size_t maxInflated) {
  static constexpr const char* kHasHistory =
      "this library already has a history; a snapshot only starts an empty one";
  // A first check without the write lock, which spares a library with a history the cost of
  // decoding.
  if (!NeedsSnapshot()) return base::Error(kHasHistory);
  // Decoding can take long and needs no database, so it is done before the write lock is taken.
  ASSIGN_OR_RETURN(repo::Snapshot doc, DecodeSnapshot(gz, maxInflated));

  auto lock = lockWriteLow();
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  ASSIGN_OR_RETURN(auto tx, sql::Tx::Begin(*lease));
  sql::Conn& c = tx.conn();
  // Asked again under the write lock: an ingest or another install may have landed since.
  ASSIGN_OR_RETURN(int64_t history,
                   c.QueryInt("SELECT EXISTS(SELECT 1 FROM ops) + EXISTS(SELECT 1 FROM vector_floor)"));
  if (history != 0) return base::Error(kHasHistory);
  TouchSet touched;
  RETURN_IF_ERROR(installSnapshot(c, doc, touched));
  // Has to follow the install, since the refresh builds each full-text row from the files, tags
  // and meta tables just filled.
  for (const auto& h : touched) RETURN_IF_ERROR(refreshFtsQ(c, h));
  // Records how far the snapshot reaches for each node. The floor is written in the same
  // transaction as the rows, so it cannot claim changes that were not installed.
  for (const auto& [node, seq] : doc.vector) {
    RETURN_IF_ERROR(c.Exec("INSERT OR REPLACE INTO vector_floor (node_id, seq) VALUES (?, ?)", node, seq));
  }
  // Keeps the compressed bytes as they were received, under the fixed id 1, so the table holds one
  // snapshot for storedSnapshot to find.
  RETURN_IF_ERROR(c.Exec("INSERT OR REPLACE INTO snapshot (id, data) VALUES (1, ?)", sql::Blob{gz}));
  RETURN_IF_ERROR(tx.Commit());
  {
    // The vector now includes the floor though the log did not grow.
    std::lock_guard l(vecMu_);
    // Done after the commit, because a vector computed earlier by another reader would lack the
    // new floor and be cached again.
    vecCache_.reset();
    vecHigh_ = -1;
  }
  int64_t live = 0;
  // Counts the files in the document that are not deleted; tombstones are installed but not
  // reported.
  for (const snapFile& f : doc.files) live += f.Deleted == 0 ? 1 : 0;
  return live;
}

// Writes the document's rows for both a first install and a rebuild. It leaves the full-text rows,
// the vector floor and the stored copy alone; the hashes put into touched tell the caller which
// files need a full-text refresh.
Status Repo::installSnapshot(sql::Conn& c, const repo::Snapshot& doc, TouchSet& touched) {
  for (const snapFile& f : doc.files) {
    // A removal whose addition was never seen travels with an empty name; locally such a
    // tombstone has no description at all, so no listing shows it as a file.
    if (f.Deleted != 0 && f.Name.empty()) {
      RETURN_IF_ERROR(c.Exec(
          "INSERT OR REPLACE INTO files (hash, name, length, piece_length, mime, deleted, ts, origin) "
          "VALUES (?, NULL, NULL, NULL, NULL, ?, ?, ?)",
          f.Hash, f.Deleted, f.TS, f.Origin));
      continue;
    }
    RETURN_IF_ERROR(c.Exec(
        "INSERT OR REPLACE INTO files (hash, name, length, piece_length, mime, deleted, ts, origin) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        f.Hash, f.Name, f.Length, f.PieceLength, f.Mime, f.Deleted, f.TS, f.Origin));
  }
  for (const snapMeta& m : doc.meta) {
    // A missing value is stored as NULL, so what Snapshot reads from the meta table on one side
    // ends up the same on the other.
    RETURN_IF_ERROR(c.Exec(
        "INSERT OR REPLACE INTO meta (hash, key, value, deleted, ts, origin) VALUES (?, ?, ?, ?, ?, ?)",
        m.Hash, m.Key, m.Value, m.Deleted, m.TS, m.Origin));
  }
  for (const snapTag& t : doc.tags) {
    RETURN_IF_ERROR(c.Exec(
        "INSERT OR REPLACE INTO tags (hash, tag, deleted, ts, origin) VALUES (?, ?, ?, ?, ?)", t.Hash,
        t.Tag, t.Deleted, t.TS, t.Origin));
  }
  for (const snapRel& r : doc.relations) {
    RETURN_IF_ERROR(c.Exec(
        "INSERT OR REPLACE INTO relations (from_hash, to_hash, type, deleted, ts, origin) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        r.From, r.To, r.Type, r.Deleted, r.TS, r.Origin));
  }
  for (const snapLayer& l : doc.piece_layers) {
    auto layer = base::Base64Decode(l.Layer);
    if (!layer.ok()) continue;  // an undecodable layer is skipped
    // An existing layer for the hash wins over the one in the snapshot, unlike the tables above,
    // where the snapshot's row replaces the old one.
    RETURN_IF_ERROR(c.Exec("INSERT OR IGNORE INTO piece_layers (hash, layer) VALUES (?, ?)", l.Hash,
                           sql::Blob{*layer}));
  }
  for (const snapHolder& h : doc.holders) {
    // Entries about this node are skipped: whether it holds a file is decided by HasBlob, and
    // Listing leaves its own rows out as well.
    if (h.NodeID == cfg_.NodeID) continue;
    RETURN_IF_ERROR(c.Exec("INSERT OR IGNORE INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, ?)",
                           h.NodeID, h.Hash, h.TS));
  }
  for (const snapShared& x : doc.shared_stores) {
    if (x.Root.empty()) continue;
    // There is one row per pair of root and node, so a repeated pair updates the name and time
    // stamp instead of failing.
    RETURN_IF_ERROR(c.Exec(
        "INSERT INTO shared_stores (root, by_node, by_name, ts) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(root, by_node) DO UPDATE SET by_name = excluded.by_name, ts = excluded.ts",
        x.Root, x.ByNode, x.ByName, x.TS));
  }
  // Only live files are reported, because a deleted one has no full-text row to build.
  for (const snapFile& f : doc.files) {
    if (f.Deleted == 0) touched.insert(f.Hash);
  }
  return Status();
}

// Gives no value when the library did not start from a snapshot, and an error when the stored one
// cannot be read, so the two cases stay distinct.
base::Result<std::optional<Snapshot>> Repo::storedSnapshot(sql::Conn& c) {
  ASSIGN_OR_RETURN(auto st, c.Query("SELECT data FROM snapshot WHERE id = 1"));
  ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<repo::Snapshot>();
  const std::string data = st.Bytes(0);
  // The stored bytes are decoded afresh under the fixed size limit, whatever limit the caller of
  // ApplySnapshot passed at the time.
  ASSIGN_OR_RETURN(repo::Snapshot doc, DecodeSnapshot(data, kMaxSnapshotBytes));
  return std::optional<repo::Snapshot>(std::move(doc));
}

// A rebuild of the catalog starts from the snapshot the library started from.
Status Repo::reinstallStoredSnapshot(sql::Conn& c, TouchSet& touched) {
  ASSIGN_OR_RETURN(auto doc, storedSnapshot(c));
  // A library without a stored snapshot has nothing to put back, which counts as success and
  // leaves touched unchanged.
  if (!doc) return Status();
  return installSnapshot(c, *doc, touched);
}

}  // namespace vexil::repo
