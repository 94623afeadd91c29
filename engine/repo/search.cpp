// The listing index (a whole listing's extras in five queries) and the full-text index.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/format.h"
#include "repo/filerow.h"
#include "repo/repo.h"

namespace vexil::repo {

using base::Json;
using base::Status;

namespace {

// The cap counts raw bytes read from the blob, before control characters are collapsed, so the
// stored text can be shorter. A word lying across the cap is indexed as its leading fragment.
constexpr int64_t kMaxIndexedContent = 262144;  // 256 KiB of text per file

// The text/ test is a prefix match, so parameters such as "; charset=utf-8" do no harm there. The
// three application and image types must match exactly.
bool IndexedAsText(const std::string& mime) {
  return mime.rfind("text/", 0) == 0 || mime == "application/json" || mime == "application/xml" ||
         mime == "image/svg+xml";
}

// Each run of control characters other than tab and line feed becomes one blank.
std::string CollapseControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inRun = false;
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    // The test works on the unsigned value because plain char may be signed, and a UTF-8 byte such
    // as 0xC3 would then compare below 0x08 and be lost. Carriage return (0x0D) counts as a
    // control here; 0x7F and above pass through.
    const bool ctrl = b <= 0x08 || (b >= 0x0B && b <= 0x1F);
    if (ctrl) {
      if (!inRun) out.push_back(' ');
      inRun = true;
      continue;
    }
    inRun = false;
    out.push_back(ch);
  }
  return out;
}

// Appends one "path value" piece per leaf, walking the value depth first. Object members extend
// the path with a dot, while array elements reuse the array's own path, so {"a":[1,2]} under k
// gives "k.a 1" and "k.a 2". An empty object or array adds no piece.
void Flatten(const std::string& path, const Json& v, std::vector<std::string>& pieces) {
  switch (v.type()) {
    case Json::value_t::null:
      // A null still leaves its path behind, so the key stays searchable without a value.
      pieces.push_back(path);
      return;
    case Json::value_t::object: {
      std::vector<std::string> names;
      for (auto it = v.begin(); it != v.end(); ++it) names.push_back(it.key());
      // Sorted names make the text independent of the order in which the JSON type iterates.
      std::sort(names.begin(), names.end());
      for (const auto& n : names) Flatten(path + "." + n, v.at(n), pieces);
      return;
    }
    case Json::value_t::array:
      for (const auto& e : v) Flatten(path, e, pieces);
      return;
    case Json::value_t::boolean:
      pieces.push_back(path + " " + (v.get<bool>() ? "true" : "false"));
      return;
    case Json::value_t::string:
      pieces.push_back(path + " " + v.get<std::string>());
      return;
    default:
      // Integers and fractions both pass through double, so integers beyond 2^53 can lose their
      // last digits in the indexed text.
      pieces.push_back(path + " " + base::FtsNumber(v.get<double>()));
      return;
  }
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out += parts[i];
  }
  return out;
}

// White space as a field splitter sees it: ASCII blanks and Unicode space separators.
bool IsSpaceRune(int32_t r) {
  if (r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == ' ' || r == 0x85 ||
      r == 0xA0) {
    return true;
  }
  // The Latin-1 blanks were handled above, so the rest of that range skips the Unicode category
  // lookup.
  if (r < 0x100) return false;
  auto cat = utf8proc_category(r);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < s.size()) {
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    // The replacement character with a size of one byte marks a byte that does not decode; a real
    // U+FFFD takes three bytes in UTF-8. The raw byte stays in the current term instead of
    // splitting it.
    const bool invalid = r.rune == 0xFFFD && r.size == 1;
    if (!invalid && IsSpaceRune(static_cast<int32_t>(r.rune))) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next term is
      // collected.
      cur.clear();
    } else {
      cur.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

// Stored text that is not JSON is treated as one string, so "plain words" under k becomes "k plain
// words". An empty object yields an empty string.
std::string flattenMetaForFts(const std::string& key, const std::string& stored) {
  std::vector<std::string> pieces;
  Flatten(key, tryParseJSON(stored), pieces);
  return Join(pieces);
}

// ---- Listing index --------------------------------------------------------------------------

std::vector<std::string> ListingIndex::Tags(const std::string& hash) const {
  auto it = tags_.find(hash);
  return it == tags_.end() ? std::vector<std::string>{} : it->second;
}

std::map<std::string, std::string> ListingIndex::Meta(const std::string& hash) const {
  auto it = meta_.find(hash);
  return it == meta_.end() ? std::map<std::string, std::string>{} : it->second;
}

std::vector<Holder> ListingIndex::Holders(const std::string& hash) const {
  auto it = holders_.find(hash);
  return it == holders_.end() ? std::vector<Holder>{} : it->second;
}

// A hash is a head unless a live prev-version relation points at it, so a hash the index has never
// met counts as a head too.
bool ListingIndex::IsHead(const std::string& hash) const { return superseded_.count(hash) == 0; }

int64_t ListingIndex::PartialPieces(const std::string& hash) const {
  auto it = partial_.find(hash);
  return it == partial_.end() ? 0 : it->second;
}

base::Result<ListingIndex> Repo::Listing() {
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  sql::Conn& c = *lease;
  ListingIndex idx;
  {
    // The rows arrive sorted by tag and are appended in that order, which is what gives callers a
    // sorted list.
    ASSIGN_OR_RETURN(auto st, c.Query("SELECT hash, tag FROM tags WHERE deleted = 0 ORDER BY hash, tag"));
    RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
      idx.tags_[row.Text(0)].push_back(row.Text(1));
    }));
  }
  {
    ASSIGN_OR_RETURN(auto st, c.Query("SELECT hash, key, COALESCE(value, '') FROM meta WHERE deleted = 0 "
                                      "ORDER BY hash, key"));
    RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
      idx.meta_[row.Text(0)][row.Text(1)] = row.Text(2);
    }));
  }
  {
    // The left join keeps holders that have no known_peers row; they show an empty name and host
    // and port 0. This node's own rows are left out, and each hash lists its most recent holder
    // first.
    ASSIGN_OR_RETURN(auto st, c.Query(
        "SELECT p.hash, p.node_id, COALESCE(k.name, ''), COALESCE(k.host, ''), COALESCE(k.port, 0), "
        "COALESCE(p.ts, 0), COALESCE(k.last_seen, 0) FROM peer_blobs p "
        "LEFT JOIN known_peers k ON k.node_id = p.node_id WHERE p.node_id != ? "
        "ORDER BY p.hash, p.ts DESC",
        cfg_.NodeID));
    RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
      idx.holders_[row.Text(0)].push_back(
          Holder{row.Text(1), row.Text(2), row.Text(3), row.Int64(4), row.Int64(5), row.Int64(6)});
    }));
  }
  {
    ASSIGN_OR_RETURN(auto st, c.Query("SELECT DISTINCT to_hash FROM relations "
                                      "WHERE type = 'prev-version' AND deleted = 0"));
    RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
      idx.superseded_.insert(row.Text(0));
    }));
  }
  {
    ASSIGN_OR_RETURN(auto st, c.Query("SELECT hash, COUNT(*) FROM partial_pieces GROUP BY hash"));
    RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
      idx.partial_[row.Text(0)] = row.Int64(1);
    }));
  }
  return idx;
}

// ---- Full-text rows -------------------------------------------------------------------------

std::string Repo::extractContent(const std::string& hash, const std::string& mime, int64_t length) {
  // Every reason for having no text, from an unsuitable type to a failed read, gives the same
  // empty string, so the file is still indexed by its name, tags and metadata.
  if (!IndexedAsText(mime) || length <= 0 || !HasBlob(hash)) return "";
  int fd = ::open(BlobPath(hash).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string buf(static_cast<size_t>(std::min(length, kMaxIndexedContent)), '\0');
  // A read may return fewer bytes than asked for, so the buffer is cut to what arrived; otherwise
  // the zero padding would be indexed as a trailing blank.
  ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  if (n <= 0) return "";
  buf.resize(static_cast<size_t>(n));
  return CollapseControls(buf);
}

// Replaces the full-text row of one file: the old row goes first, then a new one is built if the
// file is live. It works on the caller's connection, so it can belong to a larger transaction, as
// in ApplySnapshot.
Status Repo::refreshFtsQ(sql::Conn& c, const std::string& hash) {
  {
    ASSIGN_OR_RETURN(auto st, c.Query("SELECT fts_rowid FROM fts_map WHERE hash = ?", hash));
    ASSIGN_OR_RETURN(bool row, st.Step());
    if (row) {
      const int64_t rowid = st.Int64(0);
      // Replaces the open query on fts_map before that table is written; the row id has already
      // been copied out.
      st = sql::Stmt();
      RETURN_IF_ERROR(c.Exec("DELETE FROM fts WHERE rowid = ?", rowid));
      RETURN_IF_ERROR(c.Exec("DELETE FROM fts_map WHERE hash = ?", hash));
    }
  }
  std::string name, mime;
  int64_t length = 0;
  {
    auto st = c.Query("SELECT COALESCE(name, ''), COALESCE(mime, ''), COALESCE(length, 0) FROM files "
                      "WHERE hash = ? AND deleted = 0",
                      hash);
    if (!st.ok()) return Status();
    auto row = st->Step();
    if (!row.ok() || !*row) return Status();  // not live: no full-text row
    name = st->Text(0);
    mime = st->Text(1);
    length = st->Int64(2);
  }
  std::vector<std::string> tags;
  {
    ASSIGN_OR_RETURN(auto st, c.Query("SELECT tag FROM tags WHERE hash = ? AND deleted = 0", hash));
    RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
      tags.push_back(row.Text(0));
    }));
  }
  std::vector<std::string> meta;
  {
    ASSIGN_OR_RETURN(auto st, c.Query("SELECT key, COALESCE(value, '') FROM meta WHERE hash = ? AND deleted = 0",
                                      hash));
    RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
      meta.push_back(flattenMetaForFts(row.Text(0), row.Text(1)));
    }));
  }
  // Engine files keep their name, tags and metadata in the index but contribute no content.
  const std::string content = EngineFileName(name) ? "" : extractContent(hash, mime, length);
  RETURN_IF_ERROR(c.Exec("INSERT INTO fts (hash, name, tags, meta, content) VALUES (?, ?, ?, ?, ?)",
                         hash, name, Join(tags), Join(meta), content));
  // Must be read before the next insert, which would change the connection's last row id.
  const int64_t rowid = c.LastInsertRowid();
  // The map lets the next refresh delete the old row by its row id instead of scanning the
  // full-text table for the hash.
  return c.Exec("INSERT OR REPLACE INTO fts_map (hash, fts_rowid) VALUES (?, ?)", hash, rowid);
}

Status Repo::RefreshFts(const std::string& hash) {
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  return refreshFtsQ(*lease, hash);
}

// ---- Search ---------------------------------------------------------------------------------

base::Result<std::vector<FileRec>> Repo::Search(const std::string& query, const std::string& tag,
                                                bool allVersions, int limit) {
  std::vector<std::string> terms = Fields(query);
  // Besides answering a blank query, this ensures that the star appended below follows a quoted
  // term.
  if (terms.empty()) return std::vector<FileRec>{};
  // Every term must match as a phrase; the last one also as a prefix (the user is still typing).
  std::string expr;
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i != 0) expr.push_back(' ');
    expr.push_back('"');
    for (char ch : terms[i]) {
      // A quote inside a quoted phrase is escaped by doubling it. The query said "hi" becomes
      // "said" """hi"""* and, because each term is quoted, words such as AND or NOT are plain text
      // and not operators.
      if (ch == '"') expr.push_back('"');
      expr.push_back(ch);
    }
    expr.push_back('"');
  }
  expr.push_back('*');
  if (limit <= 0) limit = 50;

  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  sql::Conn& c = *lease;
  std::vector<FileRec> candidates;
  {
    // The tag and version filters run after this query, so it fetches four times the limit: a
    // limit of 10 considers up to 40 rows. bm25 gives better matches smaller values, hence the
    // ascending order.
    ASSIGN_OR_RETURN(auto st, c.Query(
        fmt::format("SELECT {} FROM fts JOIN files f ON f.hash = fts.hash "
                    "WHERE fts MATCH ? AND f.deleted = 0 ORDER BY bm25(fts) LIMIT ?",
                    kFileCols),
        expr, static_cast<int64_t>(limit) * 4));
    RETURN_IF_ERROR(st.ForEachRow(
        [&](const sql::Stmt& row) { candidates.push_back(ReadFileRow(row)); }));
  }
  std::vector<FileRec> out;
  for (auto& r : candidates) {
    if (static_cast<int>(out.size()) >= limit) break;
    if (!tag.empty()) {
      // The filters use the connection already held instead of acquiring another one. Skipping
      // candidates in place keeps the ranking.
      auto tags = getTagsOn(c, r.Hash);
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) continue;
    }
    if (!allVersions && !isHeadOn(c, r.Hash)) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vexil::repo
