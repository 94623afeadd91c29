// Catalog queries: files, versions, tags, metadata, relations, holders, references and the
// metadata filter. Reads only; no repository lock is taken.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/encoding.h"
#include "base/format.h"
#include "repo/filerow.h"
#include "repo/repo.h"

namespace vexil::repo {

using base::Json;
using base::Status;

namespace {

// No live "prev-version" relation points at f: f is a head.
constexpr const char* kIsHeadCond =
    "NOT EXISTS (SELECT 1 FROM relations r WHERE r.to_hash = f.hash AND r.type = 'prev-version' "
    "AND r.deleted = 0)";

// These are the six characters that isspace accepts in the C locale. Comparing directly avoids its
// undefined behaviour on negative char values, which UTF-8 bytes can have, and keeps the result
// independent of the locale.
bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns a view into the caller's buffer, so the result must not outlive the text behind s. Text
// made of spaces alone gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Numbers of a parsed value become doubles, as a generic JSON reading gives them.
Json AsDoubles(Json v) {
  // Integers must end up the same type as fractions, so that 40 and 40.0 are one value to the
  // comparisons later on. Precision ends at 2^53: 9007199254740993 becomes 9007199254740992.
  if (v.is_number_integer() || v.is_number_unsigned()) return Json(v.get<double>());
  if (v.is_array() || v.is_object()) {
    // The call recurses, so numbers at any depth are converted in place; object keys stay as they
    // are.
    for (auto& e : v) e = AsDoubles(std::move(e));
  }
  return v;
}

// Unicode lower case of UTF-8 text (invalid bytes are kept as they are).
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // An undecodable byte is copied alone and decoding resumes at the next one, so i grows on each
    // pass and the loop ends even on text that is not UTF-8.
    if (n <= 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    // Four bytes hold the longest UTF-8 encoding of a code point. The written length w and the
    // read length n are kept apart because lower case can be shorter or longer: the three-byte
    // Kelvin sign U+212A becomes the one-byte k.
    utf8proc_uint8_t buf[4];
    auto w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    i += static_cast<size_t>(n);
  }
  return out;
}

// A decimal floating-point number filling the whole text.
std::optional<double> ParseFloat(std::string_view s) {
  // On empty text strtod would consume nothing and leave end at the start, which is then also the
  // end of the text, so the check below would pass and give 0.
  if (s.empty()) return std::nullopt;
  // strtod needs a terminating NUL, which a string_view does not promise.
  std::string t(s);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // Trailing characters reject the text: "12abc" stops at the a and gives no number. A magnitude
  // too large for a double, such as 1e999, passes and comes back as infinity.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d;
}

// Go-like equality of two scalar values of the same kind.
bool SameValue(const Json& a, const Json& b) {
  if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  if (a.is_boolean() && b.is_boolean()) return a.get<bool>() == b.get<bool>();
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.is_null() && b.is_null()) return true;
  // Mixed kinds, such as the text "true" and the boolean true, are unequal here; metaCompare then
  // goes on to compare their text forms.
  return false;
}

}  // namespace

// ---- Values ---------------------------------------------------------------------------------

Json tryParseJSON(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // The first character decides whether parsing is tried, so a word like abc goes straight to the
  // string case. The three literals must match the whole trimmed text, which keeps a word such as
  // "nullable" a string without a parse.
  const bool looks = !t.empty() && (t[0] == '[' || t[0] == '{' || t[0] == '"' || t[0] == '-' ||
                                    (t[0] >= '0' && t[0] <= '9') || t == "true" || t == "false" ||
                                    t == "null");
  if (looks) {
    auto v = base::ParseJson(t);
    if (v.ok()) return AsDoubles(std::move(*v));
  }
  // The fallback is the untrimmed input, so " {bad" keeps its leading space.
  return Json(std::string(text));
}

// Gives a common text form that metaCompare uses when kinds differ. A string comes out without
// quotes, so the string "42" and the number 42 both give 42. Arrays and objects become canonical
// JSON, where key order no longer matters: {"b":1,"a":[2]} gives {"a":[2],"b":1}.
std::string jsToString(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return base::JsToStringNumber(v.get<double>());
    case Json::value_t::string: return v.get<std::string>();
    default: return base::CanonicalJson(AsDoubles(v));
  }
}

// Applies one filter operator to a stored value; QueryMeta passes null when the key path leads
// nowhere. The first two checks must stay in this order: "has" answers for null itself, while with
// any other operator a null gives false, even for != and for an unknown operator name.
base::Result<bool> metaCompare(const Json& value, const std::string& op, const Json& wanted) {
  if (op == "has") return !value.is_null();
  if (value.is_null()) return false;
  if (op == "contains") {
    const std::string w = jsToString(wanted);
    // An array matches when the text of one whole element equals the wanted text, case included:
    // ["Red","blue"] contains Red but not red.
    if (value.is_array()) {
      for (const auto& e : value) {
        if (jsToString(e) == w) return true;
      }
      return false;
    }
    // Everything else is searched as text without regard to case: the number 12345 contains "234",
    // and an object is searched through its canonical JSON. An empty wanted text is found in all
    // of these.
    return ToLower(jsToString(value)).find(ToLower(w)) != std::string::npos;
  }
  if (op == "=" || op == "!=") {
    bool eq;
    if (value.is_object() || value.is_array()) {
      // Canonical text makes the comparison independent of the order in which object keys were
      // written.
      eq = base::CanonicalJson(value) == base::CanonicalJson(wanted);
    } else {
      // The text comparison lets a value match across kinds, so the string "42" equals the number
      // 42 and the string "true" equals the boolean.
      eq = SameValue(value, wanted) || jsToString(value) == jsToString(wanted);
    }
    return op == "=" ? eq : !eq;
  }
  if (op == "<" || op == ">" || op == "<=" || op == ">=") {
    int cmp;
    // The type of wanted picks the ordering. Against a number, a string value is trimmed and read
    // as a number, so " 12 " <= 12 holds. Booleans, arrays, objects and text such as "abc" leave a
    // empty and satisfy none of the four operators.
    if (wanted.is_number()) {
      std::optional<double> a;
      if (value.is_number()) {
        a = value.get<double>();
      } else if (value.is_string()) {
        a = ParseFloat(TrimSpace(value.get_ref<const std::string&>()));
      }
      if (!a) return false;
      const double b = wanted.get<double>();
      // With a NaN both comparisons below would be false and cmp would become 0, so <= and >=
      // would match.
      if (std::isnan(*a) || std::isnan(b)) return false;
      cmp = *a < b ? -1 : (*a > b ? 1 : 0);
    } else {
      // When wanted is not a number, both sides are ordered as text, byte by byte: 12 < "b" holds
      // because '1' sorts before 'b'.
      const std::string a = jsToString(value);
      const std::string b = jsToString(wanted);
      cmp = a < b ? -1 : (a > b ? 1 : 0);
    }
    if (op == "<") return cmp < 0;
    if (op == ">") return cmp > 0;
    if (op == "<=") return cmp <= 0;
    return cmp >= 0;
  }
  return base::Errorf("unknown operator {} (use = != > >= < <= has contains)", base::Quote(op));
}

// ---- Listings -------------------------------------------------------------------------------

base::Result<std::vector<FileRec>> Repo::listQuery(std::string_view sqlText,
                                                   const std::vector<sql::Value>& args) {
  // The lease is declared before the statement, so the statement is destroyed while the connection
  // is still held.
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  ASSIGN_OR_RETURN(auto st, lease->Prepare(sqlText));
  RETURN_IF_ERROR(st.BindValues(args));
  std::vector<FileRec> out;
  // sqlText has to select kFileCols first, the layout ReadFileRow is given throughout. An error
  // partway returns the error and drops the rows already read.
  RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
    out.push_back(ReadFileRow(row));
  }));
  return out;
}

base::Result<std::vector<FileRec>> Repo::ListFiles(bool allVersions) {
  if (allVersions) {
    return listQuery(fmt::format("SELECT {} FROM files f WHERE f.deleted = 0 ORDER BY f.name, f.ts DESC",
                                 kFileCols),
                     {});
  }
  // kIsHeadCond refers to the outer row as f, so the query must keep that alias. Concurrent edits
  // of one version are all heads, so one name can be listed more than once.
  return listQuery(fmt::format("SELECT {} FROM files f WHERE f.deleted = 0 AND {} "
                               "ORDER BY f.name, f.ts DESC",
                               kFileCols, kIsHeadCond),
                   {});
}

// Older versions are included, since heads are not singled out here; removed files are not.
base::Result<std::vector<FileRec>> Repo::ListFilesNamed(const std::string& name) {
  return listQuery(fmt::format("SELECT {} FROM files f WHERE f.deleted = 0 AND f.name = ? "
                               "ORDER BY f.ts DESC",
                               kFileCols),
                   {name});
}

// Sorting by the deleted flag first puts live files ahead of removed ones.
base::Result<std::vector<FileRec>> Repo::ListFilesAny() {
  // Rows without a name are removals of files this node never saw added: not files.
  return listQuery(fmt::format("SELECT {} FROM files f WHERE f.name IS NOT NULL "
                               "ORDER BY f.deleted, f.name, f.ts DESC",
                               kFileCols),
                   {});
}

// The tag row and the file row each carry a deleted flag, and both must be 0: removing either the
// tag or the file takes the file out of the result.
base::Result<std::vector<FileRec>> Repo::FilesByTag(const std::string& tag) {
  return listQuery(fmt::format("SELECT {} FROM files f JOIN tags t ON t.hash = f.hash "
                               "WHERE f.deleted = 0 AND t.tag = ? AND t.deleted = 0 ORDER BY f.name",
                               kFileCols),
                   {tag});
}

base::Result<std::vector<std::string>> Repo::CollectionNames() {
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  // DISTINCT folds the versions and files that share a name. The order is that of the full names,
  // before the suffix is cut.
  ASSIGN_OR_RETURN(auto st, lease->Query("SELECT DISTINCT name FROM files WHERE deleted = 0 AND "
                                         "name LIKE '%.collection' ORDER BY name"));
  std::vector<std::string> out;
  constexpr std::string_view kSuffix = ".collection";
  RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
    std::string n = row.Text(0);
    // LIKE ignores ASCII case but this test does not, so "a.collection" becomes "a" while
    // "B.COLLECTION" is returned whole.
    if (n.size() >= kSuffix.size() && std::string_view(n).substr(n.size() - kSuffix.size()) == kSuffix) {
      n.resize(n.size() - kSuffix.size());
    }
    out.push_back(std::move(n));
  }));
  return out;
}

// ---- About one hash -------------------------------------------------------------------------

std::vector<std::string> Repo::getTagsOn(sql::Conn& c, const std::string& hash) {
  std::vector<std::string> out;
  auto st = c.Query("SELECT tag FROM tags WHERE hash = ? AND deleted = 0 ORDER BY tag", hash);
  if (!st.ok()) return out;
  const base::Status done = st->ForEachRow([&](const sql::Stmt& row) { out.push_back(row.Text(0)); });
  if (!done.ok()) return {};
  return out;
}

// Follows the same failure rule as getTagsOn. A NULL value reads as empty text, so the key still
// appears in the map.
std::map<std::string, std::string> Repo::getMetaOn(sql::Conn& c, const std::string& hash) {
  std::map<std::string, std::string> out;
  auto st = c.Query("SELECT key, COALESCE(value, '') FROM meta WHERE hash = ? AND deleted = 0", hash);
  if (!st.ok()) return out;
  const base::Status done = st->ForEachRow([&](const sql::Stmt& row) { out[row.Text(0)] = row.Text(1); });
  if (!done.ok()) return {};
  return out;
}

// The files table is not consulted, so an unknown hash that no live version link points at is a
// head too.
bool Repo::isHeadOn(sql::Conn& c, const std::string& hash) {
  auto v = c.QueryInt("SELECT EXISTS (SELECT 1 FROM relations WHERE to_hash = ? AND "
                      "type = 'prev-version' AND deleted = 0)",
                      hash);
  return !v.ok() || *v == 0;  // a failed read counts as a head
}

std::vector<std::string> Repo::GetTags(const std::string& hash) {
  auto lease = db_->Acquire();
  if (!lease.ok()) return {};
  return getTagsOn(**lease, hash);
}

std::map<std::string, std::string> Repo::GetMeta(const std::string& hash) {
  auto lease = db_->Acquire();
  if (!lease.ok()) return {};
  return getMetaOn(**lease, hash);
}

// Each stored text is typed by tryParseJSON: "3" becomes the number 3.0, while empty text and
// plain words stay strings.
std::map<std::string, Json> Repo::GetMetaTyped(const std::string& hash) {
  std::map<std::string, Json> out;
  for (const auto& [k, v] : GetMeta(hash)) out[k] = tryParseJSON(v);
  return out;
}

bool Repo::IsHead(const std::string& hash) {
  auto lease = db_->Acquire();
  // Without a connection the answer is the same as isHeadOn gives for a failed read.
  if (!lease.ok()) return true;
  return isHeadOn(**lease, hash);
}

// Zero stands for both no recorded pieces and a failed read, so it does not prove that nothing is
// there.
int64_t Repo::PartialPieceCount(const std::string& hash) {
  auto lease = db_->Acquire();
  if (!lease.ok()) return 0;
  auto v = (*lease)->QueryInt("SELECT COUNT(*) FROM partial_pieces WHERE hash = ?", hash);
  return v.ok() ? *v : 0;
}

namespace {

// q must select from_hash, to_hash and type in that order and take one placeholder for the hash.
// An error gives an empty list, not a partial one.
std::vector<Relation> ReadRelations(sql::Conn& c, std::string_view q, const std::string& hash) {
  std::vector<Relation> out;
  auto st = c.Query(q, hash);
  if (!st.ok()) return out;
  const base::Status done = st->ForEachRow([&](const sql::Stmt& row) {
    out.push_back(Relation{row.Text(0), row.Text(1), row.Text(2)});
  });
  if (!done.ok()) return {};
  return out;
}

// The first list holds relations leaving the hash, the second those arriving; a relation from a
// hash to itself is in both. Version links are left out because Versions follows them on its own.
std::pair<std::vector<Relation>, std::vector<Relation>> RelationsOn(sql::Conn& c,
                                                                    const std::string& hash) {
  return {ReadRelations(c, "SELECT from_hash, to_hash, type FROM relations WHERE from_hash = ? "
                           "AND deleted = 0 AND type != 'prev-version'",
                        hash),
          ReadRelations(c, "SELECT from_hash, to_hash, type FROM relations WHERE to_hash = ? "
                           "AND deleted = 0 AND type != 'prev-version'",
                        hash)};
}

std::vector<std::string> PrevVersionLinks(sql::Conn& c, const char* q, const std::string& hash) {
  std::vector<std::string> out;
  auto st = c.Query(q, hash);
  // An empty list also stands for a failed query, so while climbing, Versions takes such a hash
  // for a head.
  if (!st.ok()) return out;
  // On an error, what came before it.
  (void)st->ForEachRow([&](const sql::Stmt& row) { out.push_back(row.Text(0)); });
  return out;
}

}  // namespace

std::pair<std::vector<Relation>, std::vector<Relation>> Repo::RelationsOf(const std::string& hash) {
  auto lease = db_->Acquire();
  if (!lease.ok()) return {};
  return RelationsOn(**lease, hash);
}

std::vector<Holder> Repo::BlobHolders(const std::string& hash) {
  std::vector<Holder> out;
  auto lease = db_->Acquire();
  if (!lease.ok()) return out;
  // The LEFT JOIN keeps holders that have no known_peers row; COALESCE then gives them empty names
  // and zeros. This node's own row is excluded, so the result names other nodes only.
  auto st = (*lease)->Query(
      "SELECT p.node_id, COALESCE(k.name, ''), COALESCE(k.host, ''), COALESCE(k.port, 0), "
      "COALESCE(p.ts, 0), COALESCE(k.last_seen, 0) FROM peer_blobs p "
      "LEFT JOIN known_peers k ON k.node_id = p.node_id WHERE p.hash = ? AND p.node_id != ? "
      "ORDER BY p.ts DESC",
      hash, cfg_.NodeID);
  if (!st.ok()) return out;
  const base::Status done = st->ForEachRow([&](const sql::Stmt& row) {
    out.push_back(Holder{row.Text(0), row.Text(1), row.Text(2), row.Int64(3), row.Int64(4), row.Int64(5)});
  });
  if (!done.ok()) return {};
  return out;
}

std::map<std::string, std::vector<std::string>> Repo::HolderNodesOf(
    const std::vector<std::string>& hashes) {
  std::map<std::string, std::vector<std::string>> out;
  auto lease = db_->Acquire();
  if (!lease.ok()) return out;
  // Limits how many placeholders one statement carries. A list of 1000 hashes is read in runs of
  // 400, 400 and 200.
  constexpr size_t kChunk = 400;
  for (size_t i = 0; i < hashes.size(); i += kChunk) {
    const size_t n = std::min(kChunk, hashes.size() - i);
    std::string q = "SELECT hash, node_id FROM peer_blobs WHERE node_id != ? AND hash IN (";
    for (size_t k = 0; k < n; ++k) q += k == 0 ? "?" : ", ?";
    q += ")";
    std::vector<sql::Value> args;
    args.reserve(n + 1);
    // The node id is bound first because its placeholder stands before the IN list.
    args.emplace_back(cfg_.NodeID);
    for (size_t k = 0; k < n; ++k) args.emplace_back(hashes[i + k]);
    auto st = (*lease)->Prepare(q);
    // Failures here and below return what has been gathered so far, unlike BlobHolders, which
    // drops it. A hash missing from the map may therefore be unread as well as without holders.
    if (!st.ok() || !st->BindValues(args).ok()) return out;
    const base::Status done =
        st->ForEachRow([&](const sql::Stmt& row) { out[row.Text(0)].push_back(row.Text(1)); });
    if (!done.ok()) return out;
  }
  return out;
}

// Finds the version graph around a hash in two passes: up to the heads above it, then down from
// those heads. Edits that branch off an older version are left out unless one of the found heads
// leads to them. A loop that no head leads into has no starting point for the second pass, so the
// result is empty.
std::vector<VersionRec> Repo::Versions(const std::string& hash) {
  auto lease = db_->Acquire();
  if (!lease.ok()) return {};
  sql::Conn& c = **lease;
  constexpr const char* kUp = "SELECT from_hash FROM relations WHERE to_hash = ? AND "
                              "type = 'prev-version' AND deleted = 0";
  constexpr const char* kDown = "SELECT to_hash FROM relations WHERE from_hash = ? AND "
                                "type = 'prev-version' AND deleted = 0";
  // Climb to the heads above the hash; each hash is climbed once, so loops end.
  std::vector<std::string> heads;
  std::set<std::string> headSet;
  std::set<std::string> climbed;
  std::vector<std::string> work{hash};
  while (!work.empty()) {
    std::string h = std::move(work.back());
    work.pop_back();
    if (!climbed.insert(h).second) continue;
    auto ups = PrevVersionLinks(c, kUp, h);
    // Nothing newer points at h, so it is a head. A starting hash without newer versions is its
    // own head.
    if (ups.empty()) {
      if (headSet.insert(h).second) heads.push_back(h);
      continue;
    }
    // The work list is a stack, so pushing in reverse makes the first link the first one climbed.
    for (auto it = ups.rbegin(); it != ups.rend(); ++it) work.push_back(*it);
  }
  // Walk down breadth-first from the heads.
  std::vector<std::string> order;
  std::set<std::string> visited;
  std::vector<std::string> level = heads;
  while (!level.empty()) {
    std::vector<std::string> next;
    for (const auto& h : level) {
      // A version reached from two heads is listed once, at the level where it was first met.
      if (!visited.insert(h).second) continue;
      order.push_back(h);
      for (auto& d : PrevVersionLinks(c, kDown, h)) next.push_back(std::move(d));
    }
    level = std::move(next);
  }
  std::vector<VersionRec> out;
  for (const auto& h : order) {
    // Links can name hashes that have no files row, or only a nameless one; they are skipped here,
    // after they have served to connect the walk. The deleted flag is not tested, so removed
    // versions stay in the history.
    auto st = c.Query(fmt::format("SELECT {} FROM files f WHERE f.hash = ? AND f.name IS NOT NULL",
                                  kFileCols),
                      h);
    if (!st.ok()) continue;
    auto row = st->Step();
    if (!row.ok() || !*row) continue;
    VersionRec v;
    // Assigns just the FileRec part of v; the Head field is set separately from the climb's
    // result.
    static_cast<FileRec&>(v) = ReadFileRow(*st);
    v.Head = headSet.count(h) != 0;
    out.push_back(std::move(v));
  }
  return out;
}

// Walks relations outwards in both directions, level by level. Each edge carries the distance at
// which it was found, starting at 1, and a depth of zero or less counts as 1.
std::vector<RelEdge> Repo::Related(const std::string& hash, int depth) {
  if (depth <= 0) depth = 1;
  std::vector<RelEdge> out;
  auto lease = db_->Acquire();
  if (!lease.ok()) return out;
  std::set<std::string> seen{hash};
  std::vector<std::string> level{hash};
  for (int d = 1; d <= depth && !level.empty(); ++d) {
    std::vector<std::string> next;
    for (const auto& h : level) {
      auto [outs, ins] = RelationsOn(**lease, h);
      for (const auto& r : outs) {
        out.push_back(RelEdge{h, r.ToHash, r.Type, "out", d});
        // seen limits which hashes are expanded, not which edges are reported. An edge between two
        // expanded hashes therefore appears twice, as "out" from one end and "in" from the other.
        if (seen.insert(r.ToHash).second) next.push_back(r.ToHash);
      }
      for (const auto& r : ins) {
        out.push_back(RelEdge{r.FromHash, h, r.Type, "in", d});
        if (seen.insert(r.FromHash).second) next.push_back(r.FromHash);
      }
    }
    level = std::move(next);
  }
  return out;
}

// ---- References -----------------------------------------------------------------------------

base::Result<std::string> Repo::ResolveRef(const std::string& ref) {
  // Tries a reference as a full hash, then as a hash prefix, then as a name. The hash lookups do
  // not test the deleted flag, so a removed file can still be reached by hash; the name lookups
  // take live files only.
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  sql::Conn& c = *lease;
  if (ref.size() >= 6 && base::IsLowerHex(ref)) {
    // A 64-digit reference is settled here: it is not tried as a name, even if a live file is
    // called that.
    if (ref.size() == 64) {
      auto v = c.QueryInt("SELECT EXISTS (SELECT 1 FROM files WHERE hash = ? AND name IS NOT NULL)", ref);
      if (v.ok() && *v != 0) return ref;
      return base::Errorf("no file with hash {}", ref);
    }
    // Hashes that begin with ref sort in [ref, ref with its last digit raised by one).
    std::string upper = ref;
    // "abc123" gives the range from "abc123" up to but excluding "abc124". Raising 9 gives ':' and
    // raising f gives 'g', which still sort after every hash with that prefix and before the next
    // one. LIMIT 2 suffices to tell a unique match from an ambiguous one.
    upper.back() = static_cast<char>(upper.back() + 1);
    auto st = c.Query("SELECT hash FROM files WHERE hash >= ? AND hash < ? AND name IS NOT NULL LIMIT 2",
                      ref, upper);
    if (st.ok()) {
      std::vector<std::string> found;
      (void)st->ForEachRow([&](const sql::Stmt& row) { found.push_back(row.Text(0)); });
      if (found.size() == 1) return found[0];
      if (found.size() > 1) return base::Errorf("ambiguous hash prefix {}", ref);
    }
  }
  // The newest live head with this name wins. The second query matters when the name has no head,
  // as in a version loop, and takes the newest live file instead.
  for (const auto* q : {"SELECT f.hash FROM files f WHERE f.deleted = 0 AND f.name = ? AND "
                        "NOT EXISTS (SELECT 1 FROM relations r WHERE r.to_hash = f.hash AND "
                        "r.type = 'prev-version' AND r.deleted = 0) ORDER BY f.ts DESC LIMIT 1",
                        "SELECT f.hash FROM files f WHERE f.deleted = 0 AND f.name = ? "
                        "ORDER BY f.ts DESC LIMIT 1"}) {
    auto st = c.Query(q, ref);
    if (!st.ok()) continue;
    auto row = st->Step();
    if (row.ok() && *row) return st->Text(0);
  }
  return base::Errorf("no file matching {}", base::Quote(ref));
}

// ---- Metadata filter ------------------------------------------------------------------------

base::Result<std::vector<FileRec>> Repo::QueryMeta(const std::string& keyPath, const std::string& op,
                                                   const std::string& rawValue, bool allVersions) {
  std::vector<std::string> parts;
  {
    // Splits the path at dots: "owner.name" gives "owner" and "name". The first part is the
    // metadata key, and the rest lead into its JSON value. A path without dots gives one part.
    size_t start = 0;
    for (;;) {
      size_t dot = keyPath.find('.', start);
      parts.push_back(keyPath.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  std::vector<std::pair<FileRec, std::string>> candidates;
  {
    // The value is selected after kFileCols, which fills columns 0 to 5, so it is read as column
    // 6; a change to kFileCols must change that index too. The rows come in no set order.
    ASSIGN_OR_RETURN(auto st, lease->Query(
        fmt::format("SELECT {}, COALESCE(m.value, '') FROM meta m JOIN files f ON f.hash = m.hash "
                    "WHERE m.key = ? AND m.deleted = 0 AND f.deleted = 0",
                    kFileCols),
        parts[0]));
    RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
      candidates.emplace_back(ReadFileRow(row), row.Text(6));
    }));
  }
  // Both sides go through the same parser, so a raw value of 12 is compared as a number and "ann"
  // with or without quotes as the same string.
  const Json wanted = tryParseJSON(rawValue);
  std::vector<FileRec> out;
  for (auto& [rec, stored] : candidates) {
    Json v = tryParseJSON(stored);
    for (size_t i = 1; i < parts.size(); ++i) {
      if (v.is_object()) {
        auto it = v.find(parts[i]);
        // The found element lives inside v, so it is copied to a new value before v is
        // overwritten. A missing key, or a step into something that is not an object, gives null,
        // which metaCompare answers with false.
        v = it == v.end() ? Json() : Json(*it);
      } else {
        v = Json();
      }
    }
    // An unknown operator is reported from here, so it takes a candidate with a non-null value to
    // raise the error; with no candidates the result is an empty list.
    ASSIGN_OR_RETURN(bool match, metaCompare(v, op, wanted));
    // The head check runs after the match, so its extra query is spent on matching files alone,
    // and it reuses the lease already held.
    if (match && (allVersions || isHeadOn(*lease, rec.Hash))) out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace vexil::repo
