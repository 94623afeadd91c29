/*
 * Writes a batch of topic records to a table or a document collection and advances the consumer
 * group's offsets with it. Ingest drops records below the stored offsets, prepares a data entry
 * (through NDJSON and Parquet files for a table, as documents for a collection) and an offsets
 * entry, and hands both to one commit call. When the commit reports a stale base, the entries are
 * prepared again and retried. One process-wide mutex covers the run from loading the offsets to
 * the commit.
 */
#include "kafkasink/kafkasink.h"

#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/format.h"
#include "lake/tables/append.h"
#include "lake/tables/catalog.h"
#include "lake/docs/find.h"
#include "lake/docs/member.h"
#include "lake/tables/replicate.h"

namespace vexil::kafkasink {

namespace {

// Held by Ingest from loading the offsets until it returns; otherwise two batches in this process
// could read the same stored offsets and both keep the same records.
std::mutex ingestMu;

struct IngestTs {
  std::mutex mu;
  int64_t last = 0;
};
IngestTs& ingestTs() {
  // Allocated once and never freed, so it stays valid while other statics are destroyed at exit.
  static IngestTs* t = new IngestTs();
  return *t;
}

// Guards commitOverride, which SetCommitForTest may replace while a commit is being started.
std::mutex commitMu;
CommitFn& commitOverride() {
  static CommitFn* f = new CommitFn();
  return *f;
}
// Raised just before each conversion runs, so a failed one counts too, while a commit retry adds
// nothing.
std::atomic<int64_t> conversions{0};

// The columns each table batch has besides the documents' own, with the type they are cast to when
// the schema does not declare them.
const std::map<std::string, std::string>& kafkaMetaCols() {
  static const std::map<std::string, std::string> m = {
      {"_kafka_topic", "VARCHAR"}, {"_kafka_partition", "BIGINT"}, {"_kafka_offset", "BIGINT"}, {"_kafka_ts", "BIGINT"}};
  return m;
}

// Quotes s as an SQL literal by doubling single quotes: it's becomes 'it''s'.
std::string sqlText(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

// Quotes s as an SQL identifier by doubling double quotes, so a column name may hold blanks or
// quotes.
std::string ident(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  return out + "\"";
}

// A plain type name: letters, digits, underscores and blanks, optionally followed by one
// parenthesised list of digits and commas (DECIMAL(18,3)).
bool plainType(const std::string& t) {
  static const re2::RE2 re(R"(^[A-Za-z][A-Za-z0-9_ ]*(\([0-9]+(,[0-9]+)*\))?$)");
  return re2::RE2::FullMatch(t, re);
}

// A unique file in the library's private write directory (0700), opened 0600.
base::Result<std::pair<std::string, int>> privateFile(repo::Repo& r, const std::string& prefix, const std::string& suffix) {
  ASSIGN_OR_RETURN(std::string dir, lake::lakeWriteDir(r));
  std::string tmpl = dir + "/" + prefix + "XXXXXX" + suffix;
  // mkstemps writes the chosen name over the X's, so it needs a writable, terminated buffer; the
  // suffix length tells it where the X's end.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return base::Errorf("creating a temporary file in {}: {}", dir, std::strerror(errno));
  // The caller owns both parts: it has to close the descriptor and remove the file.
  return std::make_pair(std::string(buf.data()), fd);
}

// Unlinks path on destruction, which covers early error returns as well; an empty path means there
// is nothing to remove. A copy would unlink the same file a second time, so pass it by reference.
struct Removed {
  std::string path;
  ~Removed() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// write may take only part of the data, so the loop drops what was written and goes on; a call
// interrupted by a signal is repeated.
base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("writing the batch file: {}", std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::OkStatus();
}

base::Result<std::vector<repo::TableResult>> commit(repo::Repo& r, const std::vector<repo::TableEntry>& entries) {
  CommitFn f;
  {
    std::lock_guard<std::mutex> lk(commitMu);
    // Copied under the lock and called outside it, so commits do not hold commitMu and the
    // override may itself call SetCommitForTest.
    f = commitOverride();
  }
  return f ? f(r, entries) : r.CommitTables(entries);
}

base::Status writeParquetTo(repo::Repo& r, const std::string& ndjson, const std::string& out, const std::string& table,
                            const std::vector<repo::SchemaCol>& declared, const std::set<std::string>& present) {
  // Columns declared in the request win over the table's own. If the chosen list is empty, the
  // statement selects all columns as read.
  std::vector<repo::SchemaCol> schema = declared.empty() ? lake::TableSchema(r, table) : declared;
  ASSIGN_OR_RETURN(std::string stmt, copyStatement(ndjson, out, schema, &present));
  conversions++;
  return lake::DuckRun(stmt);
}

// The batch's Parquet file (kept until the batch ends, so a rebuild after a stale base appends
// the same file again without converting) and its prepared entry.
struct TableBatch {
  Removed parquet;
  repo::TableEntry entry;
  int64_t rows = 0;
};

// Writes the kept records as one JSON object per line, converts that file to Parquet and prepares
// the append. The NDJSON file goes when this returns; the Parquet file belongs to out, because
// Ingest needs it again if the commit has to be retried.
base::Status prepareIngestTable(repo::Repo& r, const std::vector<const IngestRecord*>& kept, const IngestRequest& req,
                                TableBatch& out) {
  ASSIGN_OR_RETURN(auto nd, privateFile(r, "ingest-", ".ndjson"));
  Removed ndGone{nd.first};
  // One time for the whole batch, used for records whose timestamp is 0.
  const int64_t noted = r.NowMillis();
  std::string buf;
  std::set<std::string> present;  // top-level keys of every line
  // Each line ends up with these keys, either from its document or added below, so they count as
  // present from the start.
  for (const auto& [k, _] : kafkaMetaCols()) present.insert(k);
  for (const IngestRecord* rec : kept) {
    std::string doc = rec->Doc.empty() ? "{}" : rec->Doc;
    // The meta keys go in only where the document has none of its own; the document text is the
    // decoder's compact form, so its top-level keys are read back from it.
    std::set<std::string> has;
    if (doc != "{}") {
      auto j = base::ParseJson(doc);
      if (j.ok() && j->is_object()) {
        for (auto it = j->begin(); it != j->end(); ++it) present.insert(it.key());
        for (const auto& [k, _] : kafkaMetaCols())
          if (j->contains(k)) has.insert(k);
      }
    }
    std::string extra;
    auto put = [&](const char* k, const std::string& v) {
      if (has.count(k) == 0) extra += fmt::format(",\"{}\":{}", k, v);
    };
    put("_kafka_topic", base::JsonQuote(req.Topic, true));
    put("_kafka_partition", std::to_string(rec->Partition));
    put("_kafka_offset", std::to_string(rec->Offset));
    put("_kafka_ts", std::to_string(rec->Timestamp != 0 ? rec->Timestamp : noted));
    // Each piece in extra starts with a comma, which fits after existing members but not right
    // after the opening brace of an empty object, so the first one is dropped there.
    if (doc == "{}" && !extra.empty()) extra.erase(0, 1);
    // Goes in before the closing brace: {"a":1} becomes {"a":1,"_kafka_topic":"t", and so on.
    doc.insert(doc.size() - 1, extra);
    buf += doc;
    buf.push_back('\n');
    // Flushes once a mebibyte has gathered, so the buffer holds at most about that much plus one
    // line.
    if (buf.size() >= (1 << 20)) {
      if (auto st = writeAll(nd.second, buf); !st.ok()) {
        ::close(nd.second);
        return st;
      }
      buf.clear();
    }
  }
  if (auto st = writeAll(nd.second, buf); !st.ok()) {
    ::close(nd.second);
    return st;
  }
  // A write error may surface only at close, so it is checked before the file is converted.
  if (::close(nd.second) != 0) return base::Errorf("closing the batch file: {}", std::strerror(errno));
  ASSIGN_OR_RETURN(auto pq, privateFile(r, "ingest-", ".parquet"));
  ::close(pq.second);
  // Only the unique name is needed, since the COPY statement writes by path. Stored before the
  // conversion, so the file is removed even if that fails.
  out.parquet.path = pq.first;
  RETURN_IF_ERROR(writeParquetTo(r, nd.first, pq.first, lake::TableName(req.Target), req.Schema, present));
  ASSIGN_OR_RETURN(lake::PreparedAppend app, lake::PrepareAppend(r, req.Target, pq.first));
  out.entry = std::move(app.entry);
  out.rows = app.rows;
  return base::OkStatus();
}

// entry stays empty when no document came out of the batch; Ingest then commits the offsets alone.
struct CollBatch {
  std::optional<repo::TableEntry> entry;
  int64_t docs = 0;
};

// Makes one document per id. The last record with an id wins, but keeps the place where the id
// first appeared: ids a, b, a give the third record's document, then b's.
base::Result<CollBatch> prepareIngestCollection(repo::Repo& r, const std::vector<const IngestRecord*>& kept,
                                                const IngestRequest& req, const std::string& idField) {
  std::vector<std::string> order;
  std::map<std::string, base::Json> byID;
  for (const IngestRecord* rec : kept) {
    // A record without a document adds nothing here, yet its offset still advances, as Ingest has
    // already counted it.
    if (rec->Doc.empty()) continue;
    auto j = base::ParseJson(rec->Doc);
    if (!j.ok() || !j->is_object()) continue;
    std::string id;
    if (auto it = j->find("_id"); it != j->end() && !it->is_null()) id = idText(*it);
    // idText returns an empty string for an array or object, so such an _id falls back to idField
    // just like a missing one.
    if (id.empty()) {
      if (auto it = j->find(idField); it != j->end() && !it->is_null()) id = idText(*it);
    }
    if (id.empty()) {
      return base::Errorf("record at {}/{}/{} has no {} field and no _id to use as document id", req.Topic, rec->Partition,
                          rec->Offset, base::Quote(idField));
    }
    (*j)["_id"] = id;
    if (byID.count(id) == 0) order.push_back(id);
    byID[id] = std::move(*j);
  }
  CollBatch out;
  if (order.empty()) return out;
  std::vector<base::Json> docs;
  docs.reserve(order.size());
  for (const auto& id : order) docs.push_back(std::move(byID[id]));
  ASSIGN_OR_RETURN(lake::PreparedDocs p, lake::PrepareDocs(r, req.Target, docs, nextIngestTs(r.NowMillis())));
  out.entry = std::move(p.entry);
  out.docs = static_cast<int64_t>(docs.size());
  return out;
}

// Makes one document per partition with the id group:topic:partition, the form LoadOffsets takes
// apart again. next is stored as a string of digits, which numField reads back.
base::Result<repo::TableEntry> prepareOffsets(repo::Repo& r, const IngestRequest& req, const std::map<int32_t, int64_t>& touched) {
  std::vector<base::Json> docs;
  for (const auto& [p, next] : touched) {
    base::Json d = base::Json::object();
    d["_id"] = fmt::format("{}:{}:{}", req.Group, req.Topic, p);
    d["group"] = req.Group;
    d["topic"] = req.Topic;
    d["partition"] = p;
    d["next"] = std::to_string(next);
    docs.push_back(std::move(d));
  }
  ASSIGN_OR_RETURN(lake::PreparedDocs prepared, lake::PrepareDocs(r, kOffsets, docs, nextIngestTs(r.NowMillis())));
  return std::move(prepared.entry);
}

}  // namespace

base::Json OffsetJson(const PartitionOffset& o) {
  base::Json j = base::Json::object();
  j["Topic"] = o.Topic;
  j["Partition"] = o.Partition;
  j["Next"] = o.Next;
  return j;
}

base::Json ResultJson(const IngestResult& r) {
  base::Json j = base::Json::object();
  j["rows"] = r.Rows;
  j["records"] = r.Records;
  j["skipped"] = r.Skipped;
  j["applied"] = r.Applied;
  base::Json offs = base::Json::array();
  for (const auto& o : r.Offsets) offs.push_back(OffsetJson(o));
  j["offsets"] = offs;
  return j;
}

// An empty function brings back the repo's own commit, since commit tests the override before
// calling it.
void SetCommitForTest(CommitFn fn) {
  std::lock_guard<std::mutex> lk(commitMu);
  commitOverride() = std::move(fn);
}
int64_t ParquetConversions() { return conversions.load(); }

// Strictly increasing within the process, even if the clock stalls or steps back: with last at
// 1000, a now of 1000 gives 1001 and a following 990 gives 1002.
int64_t nextIngestTs(int64_t nowMs) {
  auto& t = ingestTs();
  std::lock_guard<std::mutex> lk(t.mu);
  t.last = nowMs > t.last ? nowMs : t.last + 1;
  return t.last;
}

// Numbers go through double, so 7 and 7.0 name the same document. Null, arrays and objects give an
// empty string, which callers take as no id.
std::string idText(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return base::FormatFloatGeneral(v.get<double>());
  return "";
}

// Accepts a number or a string of decimal digits with an optional sign. Fractions of a JSON number
// are cut toward zero (12.9 gives 12), but the string "12.9" is refused. out is untouched when it
// returns false.
bool numField(const base::Json& v, int64_t& out) {
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d >= 9.3e18 || d <= -9.3e18) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.empty()) return false;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size()) return false;
    // Checked by hand because strtoll would skip leading blanks and stop quietly at the first
    // character that is not a digit.
    for (size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return false;
    // strtoll sets errno on overflow but does not clear it otherwise, so an old ERANGE would be
    // mistaken for a new one.
    errno = 0;
    long long x = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    out = x;
    return true;
  }
  return false;
}

// Lists the schema's columns in name order, then the Kafka columns it does not declare. A null
// present treats each column as carried by the data.
base::Result<std::string> selectList(const std::vector<repo::SchemaCol>& schema, const std::set<std::string>* present) {
  if (schema.empty()) return std::string("*");
  std::map<std::string, std::string> cols;  // name -> expression, in name order
  for (const auto& c : schema) {
    if (c.Name.empty() || c.Name.find('\0') != std::string::npos) {
      return base::Errorf("schema column {}: not a column name", base::Quote(c.Name));
    }
    // The type goes into the statement unquoted, unlike the name, so it must match the plain
    // pattern.
    if (!plainType(c.Type)) {
      return base::Errorf("schema column {}: type {} is not a plain type name", base::Quote(c.Name), base::Quote(c.Type));
    }
    // A column that no line carries cannot be referred to on j, so it is written as a NULL of the
    // declared type. TRY_CAST also turns a value that does not convert into NULL instead of
    // failing the batch.
    const bool carried = present == nullptr || present->count(c.Name) > 0;
    cols[c.Name] = carried ? fmt::format("TRY_CAST(j.{} AS {}) AS {}", ident(c.Name), c.Type, ident(c.Name))
                           : fmt::format("TRY_CAST(NULL AS {}) AS {}", c.Type, ident(c.Name));
  }
  std::vector<std::string> sel;
  for (const auto& [_, e] : cols) sel.push_back(e);
  for (const auto& [name, type] : kafkaMetaCols()) {
    // A declared Kafka column already has its expression, with the declared type; a second one
    // would repeat the name.
    if (cols.count(name)) continue;
    sel.push_back(fmt::format("TRY_CAST(json_extract_string(to_json(j), {}) AS {}) AS {}", sqlText("$." + name), type, ident(name)));
  }
  std::string out;
  for (size_t i = 0; i < sel.size(); ++i) out += (i ? ", " : "") + sel[i];
  return out;
}

// The alias j is what selectList's expressions refer to. With an empty schema the result reads
// COPY (SELECT * FROM read_json_auto('in') j) TO 'out' (FORMAT parquet, COMPRESSION SNAPPY).
base::Result<std::string> copyStatement(const std::string& ndjson, const std::string& out,
                                        const std::vector<repo::SchemaCol>& schema, const std::set<std::string>* present) {
  ASSIGN_OR_RETURN(std::string sel, selectList(schema, present));
  return fmt::format("COPY (SELECT {} FROM read_json_auto({}) j) TO {} (FORMAT parquet, COMPRESSION SNAPPY)", sel,
                     sqlText(ndjson), sqlText(out));
}

// Keeps the documents whose id starts with the group and a colon, and splits the rest at the last
// colon, so a topic may hold colons itself: for group g, g:a:b:3 is topic a:b, partition 3.
// Documents of another shape are passed over without an error.
base::Result<std::map<std::string, PartitionOffset>> LoadOffsets(repo::Repo& r, const std::string& group) {
  // A collection never written reads as no documents; any error is a real one (members not held
  // here, for one) and must not pass for "no offsets", which would restart every partition at 0.
  // Offsets written by a sink on another node are fetched first.
  lake::FindResult found;
  RETURN_IF_ERROR(lake::FetchingMembers(r, kOffsets, [&] {
    auto f = lake::docFindCore(r, kOffsets, base::Json::object(), lake::FindOpts{}, false);
    if (!f.ok()) return f.status();
    found = std::move(*f);
    return base::OkStatus();
  }));
  std::map<std::string, PartitionOffset> out;
  const std::string prefix = group + ":";
  for (const auto& text : found.docs) {
    auto j = base::ParseJson(text);
    if (!j.ok() || !j->is_object()) continue;
    auto idIt = j->find("_id");
    if (idIt == j->end() || !idIt->is_string()) continue;
    const std::string id = idIt->get<std::string>();
    if (id.rfind(prefix, 0) != 0) continue;
    size_t last = id.rfind(':');
    // For group g, the id g:3 has its last colon at index 1, inside the two-character prefix, so
    // there is no topic part.
    if (last == std::string::npos || last < prefix.size()) continue;
    const std::string ps = id.substr(last + 1);
    if (ps.empty()) continue;
    char* end = nullptr;
    errno = 0;
    long long p = std::strtoll(ps.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0' || p > INT32_MAX || p < INT32_MIN || !(std::isdigit(ps[0]) || ps[0] == '-' || ps[0] == '+')) continue;
    int64_t next = 0;
    auto nIt = j->find("next");
    if (nIt == j->end() || !numField(*nIt, next)) continue;
    PartitionOffset o{id.substr(prefix.size(), last - prefix.size()), static_cast<int32_t>(p), next};
    out[fmt::format("{}:{}:{}", group, o.Topic, o.Partition)] = o;
  }
  return out;
}

// Checks the request and fills in defaults before taking the lock. Kept records are pointers into
// reqIn, which must stay unchanged until this returns. If nothing is kept, it returns the stored
// offsets without committing.
base::Result<IngestResult> Ingest(repo::Repo& r, const IngestRequest& reqIn) {
  IngestRequest req;  // the request's fields without its records (those are read in place)
  req.Group = reqIn.Group;
  req.Topic = reqIn.Topic;
  req.Target = reqIn.Target;
  req.Mode = reqIn.Mode;
  req.IDField = reqIn.IDField;
  req.Schema = reqIn.Schema;
  if (req.Group.empty()) return base::Error("group is required");
  if (req.Topic.empty()) return base::Error("topic is required");
  if (req.Target.empty()) return base::Error("target is required");
  if (req.Mode.empty()) req.Mode = "table";
  if (req.Mode != "table" && req.Mode != "collection") {
    return base::Errorf("mode must be {} or {}, got {}", base::Quote("table"), base::Quote("collection"), base::Quote(req.Mode));
  }
  if (req.IDField.empty()) req.IDField = "id";

  std::lock_guard<std::mutex> lk(ingestMu);
  auto loaded = LoadOffsets(r, req.Group);
  if (!loaded.ok()) return base::Errorf("loading offsets: {}", loaded.status().message());
  std::map<int32_t, int64_t> stored;
  for (const auto& [_, o] : *loaded)
    if (o.Topic == req.Topic) stored[o.Partition] = o.Next;

  IngestResult res;
  std::vector<const IngestRecord*> kept;
  std::map<int32_t, int64_t> batchNext;
  for (const auto& rec : reqIn.Records) {
    auto s = stored.find(rec.Partition);
    // The stored value is the next offset expected: with 5 stored, 4 is skipped and 5 is kept. A
    // partition without one starts at 0. batchNext plays no part in the test, so records may come
    // in any order.
    if (rec.Offset < (s == stored.end() ? 0 : s->second)) {
      res.Skipped++;
      continue;
    }
    kept.push_back(&rec);
    int64_t& n = batchNext[rec.Partition];
    // One past the highest kept offset, whatever the order or gaps: 5, 9, 7 give 10.
    n = std::max(n, rec.Offset + 1);
  }
  auto storedOffsets = [&] {
    std::vector<PartitionOffset> v;
    for (const auto& [p, n] : stored) v.push_back({req.Topic, p, n});
    return v;
  };
  if (kept.empty()) {
    res.Offsets = storedOffsets();
    return res;
  }
  res.Records = static_cast<int>(kept.size());
  // Runs before any file or entry is made, so one bad document refuses the whole batch with
  // nothing committed.
  for (const IngestRecord* rec : kept) {
    if (rec->DocNotObject) {
      return base::Errorf("record at {}/{}/{}: doc is not a JSON object", req.Topic, rec->Partition, rec->Offset);
    }
  }

  TableBatch table;
  std::optional<repo::TableEntry> data;
  if (req.Mode == "table") {
    RETURN_IF_ERROR(prepareIngestTable(r, kept, req, table));
    res.Rows = table.rows;
    data = table.entry;
  } else {
    ASSIGN_OR_RETURN(CollBatch cb, prepareIngestCollection(r, kept, req, req.IDField));
    res.Rows = cb.docs;
    data = std::move(cb.entry);
  }

  std::map<int32_t, int64_t> merged = stored;
  // With {0:5, 1:8} stored and {1:12} from the batch, merged is {0:5, 1:12} and touched is {1:12}:
  // merged is reported to the caller, touched is what gets written.
  for (const auto& [p, n] : batchNext) merged[p] = std::max(merged.count(p) ? merged[p] : 0, n);
  std::map<int32_t, int64_t> touched;
  for (const auto& [p, _] : batchNext) touched[p] = merged[p];
  auto offs = prepareOffsets(r, req, touched);
  if (!offs.ok()) return base::Errorf("preparing offsets: {}", offs.status().message());
  repo::TableEntry offsetsEntry = std::move(*offs);

  for (int attempt = 0;; ++attempt) {
    std::vector<repo::TableEntry> entries;
    if (data) entries.push_back(*data);
    entries.push_back(offsetsEntry);
    auto c = commit(r, entries);
    if (c.ok()) break;
    // Only a stale base is retried. Attempts count from 0, so there are at most six commits with
    // five rebuilds between them.
    if (!c.status().Is(repo::ErrStaleBase) || attempt >= 5) return c.status();
    if (req.Mode == "table") {
      // Appends the Parquet file already written; a collection has no such file and is prepared
      // again from the kept records.
      auto again = lake::PrepareAppend(r, req.Target, table.parquet.path);
      if (!again.ok()) return base::Errorf("rebuilding after stale base: {}", again.status().message());
      data = std::move(again->entry);
    } else {
      auto again = prepareIngestCollection(r, kept, req, req.IDField);
      if (!again.ok()) return base::Errorf("rebuilding after stale base: {}", again.status().message());
      data = std::move(again->entry);
    }
    // The offsets entry is prepared anew along with the data, with the same values from touched,
    // so that neither entry is carried over from the refused commit.
    auto o2 = prepareOffsets(r, req, touched);
    if (!o2.ok()) return base::Errorf("rebuilding offsets after stale base: {}", o2.status().message());
    offsetsEntry = std::move(*o2);
  }
  res.Applied = true;
  for (const auto& [p, n] : merged) res.Offsets.push_back({req.Topic, p, n});
  return res;
}

}  // namespace vexil::kafkasink
