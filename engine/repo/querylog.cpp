// The query log, store roots and shared roots.
#include "repo/querylog.h"

#include <cstdlib>

#include "base/format.h"
#include "repo/repo.h"

namespace vexil::repo {

using base::Json;
using base::Status;

namespace {

// Counted in bytes, and used when VEXIL_QUERYLOG_SQL_CHARS is unset, unreadable, zero or negative.
constexpr int64_t kDefaultSqlChars = 4000;
// Rows kept when VEXIL_QUERYLOG_KEEP is unset, unreadable or negative. A setting of 0 does not
// fall back to this: it turns the log off.
constexpr int64_t kDefaultKeep = 2000;

// Strips blanks from both ends; a text of blanks only becomes empty. ParseInt refuses blanks, so
// settings pass through here first and " 7 " reads as 7.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// A decimal integer (optional sign) that fits 64 bits.
std::optional<int64_t> ParseInt(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  // A sign with no digits after it is not a number.
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j) {
    // strtoll would skip leading blanks and stop quietly at the first other character, so "12abc"
    // would read as 12 without this check.
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an older error would
  // otherwise look like one here. "99999999999999999999" ends with ERANGE and is refused.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::string U8(const std::string& s) { return base::ValidUtf8(s); }

}  // namespace

std::optional<std::string> Repo::envLookup(const std::string& name) const {
  // A lookup given in the options replaces the process environment completely: a name it does not
  // know counts as unset and getenv is not asked.
  if (opts_.env) return opts_.env(name);
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Json ToJson(const QueryPart& p) {
  Json o = Json::object();
  o["name"] = U8(p.Name);
  o["members"] = p.Members;
  o["secs"] = p.Secs;
  // The keys left out here come back as the field defaults in QueryPartsFromJson, so a stored part
  // reads back the same.
  if (!p.Err.empty()) o["err"] = U8(p.Err);
  if (p.InRows != 0) o["inRows"] = p.InRows;
  if (!p.Basis.empty()) o["basis"] = U8(p.Basis);
  return o;
}

Json ToJson(const QueryRecord& r) {
  Json o = Json::object();
  o["id"] = r.ID;
  o["started"] = r.Started;
  o["secs"] = r.Secs;
  o["sql"] = U8(r.SQL);
  o["rows"] = r.Rows;
  o["scattered"] = r.Scattered;
  if (!r.Participants.empty()) {
    Json list = Json::array();
    for (const auto& p : r.Participants) list.push_back(ToJson(p));
    o["participants"] = std::move(list);
  }
  if (!r.Err.empty()) o["err"] = U8(r.Err);
  o["origin"] = U8(r.Origin);
  return o;
}

Json ToJson(const StoreRoot& s) {
  return Json{{"root", U8(s.Root)}, {"added", s.Added}, {"shared", s.Shared}};
}

Json ToJson(const SharedStore& s) {
  return Json{{"root", U8(s.Root)}, {"byNode", U8(s.ByNode)}, {"byName", U8(s.ByName)}, {"ts", s.Ts}};
}

std::vector<QueryPart> QueryPartsFromJson(const Json& list) {
  std::vector<QueryPart> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    // Stops at the first entry that is not an object: from [{...}, 3, {...}] only the first part
    // is returned.
    if (!e.is_object()) break;
    QueryPart p;
    auto text = [&](const char* k, std::string& dst) {
      auto it = e.find(k);
      // A missing key or a value of another type leaves the field empty instead of failing the
      // row.
      if (it != e.end() && it->is_string()) dst = it->get<std::string>();
    };
    // Gives 0 for a missing key or a value that is not a number, so the conversions below always
    // work on a number.
    auto num = [&](const char* k) -> Json {
      auto it = e.find(k);
      return it != e.end() && it->is_number() ? *it : Json(0);
    };
    text("name", p.Name);
    text("err", p.Err);
    text("basis", p.Basis);
    // A count written with a fraction is cut toward zero, so 2.9 becomes 2.
    p.Members = num("members").is_number_float() ? static_cast<int64_t>(num("members").get<double>())
                                                 : num("members").get<int64_t>();
    p.InRows = num("inRows").is_number_float() ? static_cast<int64_t>(num("inRows").get<double>())
                                               : num("inRows").get<int64_t>();
    p.Secs = num("secs").get<double>();
    out.push_back(std::move(p));
  }
  return out;
}

// ---- Query log ------------------------------------------------------------------------------

int64_t Repo::QueryLogKeep() const {
  // Looked up on each call, so a changed setting counts from the next logged query without
  // reopening the library.
  auto v = envLookup("VEXIL_QUERYLOG_KEEP");
  if (!v) return kDefaultKeep;
  auto n = ParseInt(Trim(*v));
  if (!n || *n < 0) return kDefaultKeep;
  return *n;
}

// Logging is best effort: a failure to get a connection or to insert ends the call silently, and
// the caller is not told.
void Repo::LogQuery(const QueryRecord& rec) {
  const int64_t keep = QueryLogKeep();
  if (keep == 0 || !db_ || closed_) return;
  int64_t limit = kDefaultSqlChars;
  if (auto v = envLookup("VEXIL_QUERYLOG_SQL_CHARS")) {
    auto n = ParseInt(Trim(*v));
    if (n && *n > 0) limit = *n;
  }
  std::string text = rec.SQL;
  if (static_cast<int64_t>(text.size()) > limit) {
    // The mark is added after the cut, so a stored text can be longer than the limit: with a limit
    // of 10, "select 1234" keeps "select 123" and then gets the mark.
    text.resize(static_cast<size_t>(limit));  // bytes: the cut may fall inside a character
    text += "\u2026";
  }
  // A start time of 0 means the caller gave none.
  const int64_t started = rec.Started != 0 ? rec.Started : nowMillis();
  // Stays empty when there are no participants or they cannot be encoded; Queries reads an empty
  // column as no participants.
  std::string parts;
  if (!rec.Participants.empty()) {
    Json list = Json::array();
    for (const auto& p : rec.Participants) list.push_back(ToJson(p));
    auto enc = base::EncodeJson(list);
    if (enc.ok()) parts = std::move(*enc);
  }
  auto lease = db_->Acquire();
  if (!lease.ok()) return;
  sql::Conn& c = **lease;
  Status ins = c.Exec(
      "INSERT INTO query_log (started, secs, sql, rows, scattered, participants, err, origin) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      started, rec.Secs, text, rec.Rows, int64_t{rec.Scattered ? 1 : 0}, parts, rec.Err, rec.Origin);
  // The trim below goes by id, not by time: with 2000 to keep and a newest id of 2001, it deletes
  // id 1 and lower. Its result is ignored because the next successful insert trims everything
  // below its own cutoff anyway.
  if (!ins.ok()) return;
  (void)c.Exec("DELETE FROM query_log WHERE id <= (SELECT MAX(id) FROM query_log) - ?", keep);
}

base::Result<std::vector<QueryRecord>> Repo::Queries(int limit) {
  // A limit outside 1 to 5000 is replaced, not clamped: 6000 gives 200 rows, not 5000.
  if (limit < 1 || limit > 5000) limit = 200;
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  // Newest first by id, whatever start times the callers gave. COALESCE turns NULL columns into
  // the fields' zero or empty values.
  ASSIGN_OR_RETURN(auto st, lease->Query(
      "SELECT id, COALESCE(started, 0), COALESCE(secs, 0), COALESCE(sql, ''), COALESCE(rows, 0), "
      "COALESCE(scattered, 0), COALESCE(participants, ''), COALESCE(err, ''), COALESCE(origin, '') "
      "FROM query_log ORDER BY id DESC LIMIT ?",
      int64_t{limit}));
  std::vector<QueryRecord> out;
  RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
    QueryRecord r;
    r.ID = row.Int64(0);
    r.Started = row.Int64(1);
    r.Secs = row.Double(2);
    r.SQL = row.Text(3);
    r.Rows = row.Int64(4);
    r.Scattered = row.Int64(5) == 1;
    const std::string parts = row.Text(6);
    if (!parts.empty()) {
      auto parsed = base::ParseJson(parts);
      // Participants that do not parse leave the list empty; the rest of the row is still
      // returned.
      if (parsed.ok()) r.Participants = QueryPartsFromJson(*parsed);
    }
    r.Err = row.Text(7);
    r.Origin = row.Text(8);
    out.push_back(std::move(r));
  }));
  return out;
}

// ---- Store roots ----------------------------------------------------------------------------

Status Repo::AddStoreRoot(const std::string& root) {
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  // The root is the table's primary key, so adding it again changes nothing: the first time and
  // the shared flag stay.
  return lease->Exec("INSERT OR IGNORE INTO store_roots (root, added, shared) VALUES (?, ?, 0)", root,
                     nowMillis());
}

Status Repo::SetStoreShared(const std::string& root, bool shared) {
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  // Succeeds for an unknown root too, with no row changed. This sets only the local flag;
  // PublishStoreShare is the separate call that writes the operation for other nodes.
  return lease->Exec("UPDATE store_roots SET shared = ? WHERE root = ?", int64_t{shared ? 1 : 0}, root);
}

Status Repo::RemoveStoreRoot(const std::string& root) {
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  return lease->Exec("DELETE FROM store_roots WHERE root = ?", root);
}

base::Result<std::vector<StoreRoot>> Repo::StoreRoots() {
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  ASSIGN_OR_RETURN(auto st, lease->Query(
      "SELECT root, COALESCE(added, 0), COALESCE(shared, 0) FROM store_roots "
      "ORDER BY added DESC"));
  std::vector<StoreRoot> out;
  RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
    out.push_back(StoreRoot{row.Text(0), row.Int64(1), row.Int64(2) == 1});
  }));
  return out;
}

Status Repo::PublishStoreShare(const std::string& root, const std::string& byName, bool shared) {
  Json body = Json::object();
  body["root"] = root;
  body["by"] = byName;
  // The key is present only when a share is withdrawn; a live share has just "root" and "by".
  if (!shared) body["deleted"] = true;
  auto op = AppendOp("store-share", body);
  return op.ok() ? Status() : op.status();
}

base::Result<std::vector<SharedStore>> Repo::SharedStores(const std::string& selfNodeID) {
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  // This node's own shares are in the table as well, since its operations are applied here too, so
  // the caller passes its own id to leave them out. A row whose by_node is NULL is also left out,
  // because the comparison is then not true.
  ASSIGN_OR_RETURN(auto st, lease->Query(
      "SELECT root, by_node, COALESCE(by_name, ''), COALESCE(ts, 0) FROM shared_stores "
      "WHERE by_node != ? ORDER BY ts DESC",
      selfNodeID));
  std::vector<SharedStore> out;
  RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
    out.push_back(SharedStore{row.Text(0), row.Text(1), row.Text(2), row.Int64(3)});
  }));
  return out;
}

}  // namespace vexil::repo
