/*
 * Stores documents by writing them as rows of a new member and then committing a manifest entry
 * that lists it. The two document entry points turn their input into rows that share one
 * timestamp: one parses and applies the collection's merge and counter policies, the other keeps
 * the caller's text and returns ErrRawFallback when it cannot. Both end in appendDelta, which
 * writes the member once and then builds and commits the entry, starting again from fresh state
 * when the base has gone stale. Columns, statistics and unknown manifest keys are carried from the
 * current manifest into the new entry.
 */
#include "lake/put.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/format.h"
#include "jsonkey/jsonkey.h"
#include "lake/datakeys.h"
#include "lake/duck.h"
#include "lake/members.h"
#include "lake/pause.h"

namespace vexil::lake {

namespace {

// The variable is read on the first call and the answer is kept, so later changes have no effect.
// An empty value counts as off.
bool putPhases() {
  static const bool on = !envLookup("VEXIL_PUT_PHASES").value_or("").empty();
  return on;
}

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The collection's write policies. Until the policy collection is read here, the manifest keys
// of the same names (which the policy readers fall back to) are the one reading.
struct WritePolicies {
  bool mergeField = false;
  std::vector<std::string> counters;
  std::vector<std::string> unique;
};

// A missing manifest gives no policies at all, and merging by field is on just for the exact
// string "field".
WritePolicies policiesOf(repo::Repo& r, std::string_view name) {
  WritePolicies p;
  auto m = latestManifestRaw(r, name);
  if (!m || !m->is_object()) return p;
  auto it = m->find("merge");
  p.mergeField = it != m->end() && it->is_string() && it->get<std::string>() == "field";
  p.counters = manifestStrings(m.get(), "counters");
  p.unique = manifestStrings(m.get(), "unique");
  return p;
}

int64_t nowMillis(repo::Repo&) { return base::NowUnixMillis(); }

// Removes white space outside strings from valid JSON text.
std::string compactJSON(std::string_view t) {
  std::string o;
  o.reserve(t.size());
  bool inStr = false;
  for (size_t i = 0; i < t.size(); i++) {
    char c = t[i];
    if (inStr) {
      o += c;
      // A backslash is copied together with the byte after it, so an escaped quote does not end
      // the string. In {"a": "x\" y"} the space after the colon goes and the one before y stays.
      if (c == '\\' && i + 1 < t.size()) o += t[++i];
      else if (c == '"') inStr = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inStr = true;
    o += c;
  }
  return o;
}

}  // namespace

// Gives the text used as a document id. A string is returned without quotes, so the number 7 and
// the string "7" yield the same id; arrays and objects become their JSON text.
std::string jsString(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return base::FormatFloatPlain(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "null";
  return v.dump();
}

// Column order does not matter. The counts are compared first, so with unique names a match of
// each batch column also rules out a table column missing from the batch.
base::Status schemaCompatible(const std::vector<SchemaCol>& want, const std::vector<SchemaCol>& got) {
  if (want.size() != got.size())
    return base::Errorf(
        "batch has {} column(s), table has {} — schema drift; the record does not match the table it "
        "is landing in",
        got.size(), want.size());
  for (const auto& g : got) {
    auto it = std::find_if(want.begin(), want.end(), [&](const SchemaCol& w) { return w.Name == g.Name; });
    if (it == want.end()) return base::Errorf("batch has column {} which the table does not", base::Quote(g.Name));
    if (it->Type != g.Type)
      return base::Errorf("batch column {} is {} but the table has {}", base::Quote(g.Name), g.Type, it->Type);
  }
  return base::OkStatus();
}

// Returns manifest keys outside the typed list as JSON text, so a string keeps its quotes. This is
// how merge, counters and unique, which policiesOf reads back, survive from one commit to the
// next.
std::map<std::string, std::string> extrasFrom(const base::Json& raw) {
  static const std::set<std::string> typed = {"vexilTable", "name",      "members", "stats",
                                              "strStats",   "schema",    "compacted", "indexes",
                                              "textIndex",  "encrypted"};
  std::map<std::string, std::string> out;
  if (!raw.is_object()) return out;
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    if (typed.count(it.key())) continue;
    try {
      out[it.key()] = it.value().dump(-1, ' ', false, base::Json::error_handler_t::strict);
    } catch (...) {
      // A value that cannot be encoded is dropped.
    }
  }
  return out;
}

// Builds the entry for a commit but commits nothing. It reads the head and members anew on each
// call, which is what makes calling it again after a stale commit useful. With replaceMembers the
// single write becomes the whole member list; otherwise writes are added to the current one.
base::Result<repo::TableEntry> buildDeltaEntry(repo::Repo& r, std::string_view name,
                                               const std::vector<memberWrite>& writes,
                                               const deltaOpts& opts) {
  const std::string file = CollectionName(name);
  // The head is resolved before the members are read, so a commit landing between the two leaves
  // Base older than the list, not newer. An unresolved name leaves it empty.
  std::string base;
  if (auto h = r.ResolveRef(file); h.ok()) base = *h;

  ASSIGN_OR_RETURN(auto cm, collectionMembers(r, file, false, true));
  std::optional<base::Json> raw;
  std::optional<Manifest> man;
  if (cm) {
    if (auto body = r.ReadBlob(cm->LatestHash); body.ok()) {
      if (auto j = base::ParseJson(*body); j.ok() && j->is_object()) raw = std::move(*j);
      // The latest manifest supplies the raw keys in any case, but its schema and statistics are
      // used just when it is the resolved head; otherwise currentTable provides them.
      if (cm->LatestHash == base) man = ParseManifest(*body);
    }
  }
  if (!man && !base.empty()) man = currentTable(r, file);
  const base::Json* rm = raw ? &*raw : nullptr;

  repo::TableEntry e;
  e.Name = file;
  // A list given in opts wins even when it is empty, which clears the stored one; leaving it unset
  // keeps what the manifest has.
  e.Indexes = opts.indexes ? *opts.indexes : manifestStrings(rm, "indexes");
  e.IxText = opts.ixText ? *opts.ixText : manifestStrings(rm, "ixText");
  e.TextIndex = manifestStrings(rm, "textIndex");
  std::optional<base::Json> marker;
  if (rm && rm->contains("encrypted")) marker = (*rm)["encrypted"];
  const bool encrypted = markerSet(marker);

  std::vector<std::string> members;
  if (opts.replaceMembers) {
    if (writes.size() != 1)
      return base::Errorf("a rewrite commits exactly one member, got {}", writes.size());
    members = {writes[0].hash};
  } else {
    if (cm) members = cm->Members;
    for (const auto& w : writes)
      // A member already listed (equal rows in one millisecond make one blob) is listed once.
      if (std::find(members.begin(), members.end(), w.hash) == members.end()) members.push_back(w.hash);
  }
  e.Members = members;
  e.Compacted = opts.compacted;
  if (rm) e.Extra = extrasFrom(*rm);
  for (const auto& w : writes)
    if (w.preOp) e.PreSubs.push_back(*w.preOp);
  // An append records the head it was built on, which lets appendDelta learn that the base is
  // stale and rebuild. A rewrite leaves both fields at their defaults.
  if (!opts.replaceMembers) {
    e.Guard = true;
    e.Base = base;
  }
  // An encrypted collection's entry ends here without schema or statistics, since bounds on _id or
  // doc would put document values into the manifest.
  if (encrypted) {
    e.Encrypted = *marker;
    return e;
  }
  auto toCols = [](const SchemaCols& s) {
    std::vector<SchemaCol> out;
    for (const auto& [n, t] : s) out.push_back({n, t});
    return out;
  };
  std::map<std::string, std::map<std::string, std::vector<double>>> stats;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> strStats;
  if (opts.replaceMembers) {
    e.Schema = toCols(writes[0].facts.schema);
  } else {
    std::vector<SchemaCol> schema = man ? man->Schema : std::vector<SchemaCol>{};
    for (const auto& w : writes) {
      auto got = toCols(w.facts.schema);
      // With no stored schema the first write's columns become the table's, and further writes in
      // the same call are checked against them.
      if (schema.empty()) {
        schema = got;
        continue;
      }
      if (auto st = schemaCompatible(schema, got); !st.ok())
        return base::Errorf("schema mismatch: {}", st.message());
    }
    e.Schema = schema;
    if (man) {
      // Old statistics are copied just for members still listed, so bounds do not outlive their
      // member.
      std::set<std::string> listed(members.begin(), members.end());
      for (const auto& [h, s] : man->Stats)
        if (listed.count(h)) stats[h] = s;
      for (const auto& [h, s] : man->StrStats)
        if (listed.count(h)) strStats[h] = s;
    }
  }
  // Facts of the new members go in last and replace copied ones for the same hash and column.
  // Timestamps from 10 to 30 are stored as {10, 30} under "_ts".
  for (const auto& w : writes) {
    if (!w.facts.num.empty())
      for (const auto& [c, mm] : w.facts.num) stats[w.hash][c] = {mm.first, mm.second};
    if (!w.facts.str.empty())
      for (const auto& [c, mm] : w.facts.str) strStats[w.hash][c] = {mm.first, mm.second};
  }
  if (!stats.empty()) e.Stats = std::move(stats);
  if (!strStats.empty()) e.StrStats = std::move(strStats);
  return e;
}

// Writes the member and returns its entry uncommitted. The caller makes the commit, and neither
// the commit pause nor a retry is provided here.
base::Result<repo::TableEntry> prepareDelta(repo::Repo& r, std::string_view name,
                                            std::vector<DeltaRow> rows, const deltaOpts& opts) {
  ASSIGN_OR_RETURN(memberWrite w, writeDeltaMember(r, name, std::move(rows), opts));
  return buildDeltaEntry(r, name, {w}, opts);
}

base::Result<repo::TableResult> appendDelta(repo::Repo& r, std::string_view name,
                                            std::vector<DeltaRow> rows, const deltaOpts& opts) {
  const auto t0 = std::chrono::steady_clock::now();
  // The member is written outside the loop, so a stale base costs a new manifest entry and not a
  // second write of the rows.
  ASSIGN_OR_RETURN(memberWrite w, writeDeltaMember(r, name, std::move(rows), opts));
  const double prepare = msSince(t0);
  const auto t1 = std::chrono::steady_clock::now();
  base::Status last;
  // The first try is not counted as a retry: a limit of 3 would allow 4 attempts. The shared lock
  // ends with each pass, so a waiting rewrite can get in between attempts.
  for (int attempt = 0; attempt <= kMaxStaleRetries; attempt++) {
    // A rewrite of the collection pauses these commits while it reads a stable member list.
    CommitShare share(r, CollectionName(name));
    ASSIGN_OR_RETURN(repo::TableEntry e, buildDeltaEntry(r, name, {w}, opts));
    auto res = r.CommitTables({e});
    if (res.ok()) {
      if (putPhases()) std::fprintf(stderr, "put-phases prepare=%.2f commit=%.2f ms\n", prepare, msSince(t1));
      return (*res)[0];
    }
    last = res.status();
    // Another attempt helps only against a moved head. Other errors end the loop at once, and a
    // base still stale after the last attempt is returned as that error.
    if (!last.Is(repo::ErrStaleBase)) break;
  }
  return last;
}

// All documents are checked before anything is written, so one non-object rejects the whole batch.
// An empty batch returns no ids and makes no commit.
base::Result<PutResult> DocPutTS(repo::Repo& r, std::string_view name, const std::vector<base::Json>& docs) {
  const auto t0 = std::chrono::steady_clock::now();
  PutResult out;
  for (size_t i = 0; i < docs.size(); i++)
    if (!docs[i].is_object()) return base::Errorf("document {} is not a JSON object", i);
  if (docs.empty()) return out;
  const WritePolicies pol = policiesOf(r, name);
  const double preflight = msSince(t0);
  const auto t1 = std::chrono::steady_clock::now();
  out.ts = nowMillis(r);
  std::vector<DeltaRow> rows;
  rows.reserve(docs.size());
  for (const auto& d : docs) {
    std::string id;
    auto idIt = d.find("_id");
    // A null _id is treated like a missing one and gets a random id.
    if (idIt != d.end() && !idIt->is_null()) id = jsString(*idIt);
    else id = base::RandomHex(24);
    // Keys in byte order, as nlohmann's sorted object keeps them.
    nlohmann::json doc = nlohmann::json::object();
    for (auto it = d.begin(); it != d.end(); ++it) doc[it.key()] = nlohmann::json::parse(it.value().dump());
    // The id is stored as text even if it came as another type: {"_id":7} is saved with "_id":"7",
    // the same text as in the row.
    doc["_id"] = id;
    nlohmann::json cd = nlohmann::json::object();
    // Counter values move out of the document before it is encoded. With counter n,
    // {"_id":"x","n":2} leaves Doc {"_id":"x"} and puts "n":2 into Cd. A NaN has already become
    // null through the dump and parse above, so the number check refuses it.
    for (const auto& c : pol.counters) {
      auto it = doc.find(c);
      if (it == doc.end()) continue;
      if (!it->is_number()) return base::Errorf("counter field {} needs a finite numeric value", base::Quote(c));
      cd[c] = *it;
      doc.erase(it);
    }
    // The random tag keeps equal counter rows written in the same millisecond distinct; otherwise
    // they could make one blob, which is listed once.
    if (!cd.empty()) cd["~n"] = base::RandomHex(12);
    DeltaRow row;
    row.ID = id;
    row.Ts = out.ts;
    try {
      row.Doc = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& ex) {
      return base::Errorf("encode document {}: {}", base::Quote(id), ex.what());
    }
    if (pol.mergeField) {
      // Each field left after the counters are removed gets the batch time: at time 1000,
      // {"_id":"x","a":1} gives {"_id":1000,"a":1000}.
      nlohmann::json fv = nlohmann::json::object();
      for (auto it = doc.begin(); it != doc.end(); ++it) fv[it.key()] = out.ts;
      row.Fv = fv.dump();
    }
    // In a collection with counters, a document that sets none still stores {}, which differs from
    // the empty string that leaves the column out.
    if (!pol.counters.empty()) row.Cd = cd.dump();
    out.ids.push_back(id);
    rows.push_back(std::move(row));
  }
  if (putPhases()) std::fprintf(stderr, "put-phases preflight=%.2f build=%.2f ms\n", preflight, msSince(t1));
  ASSIGN_OR_RETURN(auto res, appendDelta(r, name, std::move(rows), {}));
  (void)res;
  return out;
}

base::Result<std::vector<std::string>> DocPut(repo::Repo& r, std::string_view name,
                                              const std::vector<base::Json>& docs) {
  ASSIGN_OR_RETURN(PutResult p, DocPutTS(r, name, docs));
  return p.ids;
}

// Stores the texts without rebuilding them from parsed values. The ErrRawFallback returns here all
// come before appendDelta, so nothing of the batch has been stored and the caller can take the
// parsing path.
base::Result<PutResult> DocPutRawTS(repo::Repo& r, std::string_view name, const std::vector<std::string>& texts) {
  const auto t0 = std::chrono::steady_clock::now();
  const WritePolicies pol = policiesOf(r, name);
  // These policies depend on single fields, which this path does not take apart.
  if (!pol.unique.empty() || pol.mergeField || !pol.counters.empty()) return ErrRawFallback;
  PutResult out;
  out.ts = nowMillis(r);
  if (putPhases()) std::fprintf(stderr, "put-phases raw-preflight=%.2f ms\n", msSince(t0));
  const auto t1 = std::chrono::steady_clock::now();
  std::vector<DeltaRow> rows;
  for (const auto& text : texts) {
    std::string_view t = text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    // The shortest object is {} with two bytes; arrays and plain values fall back.
    if (t.size() < 2 || t[0] != '{') return ErrRawFallback;
    // Valid JSON (invalid UTF-8 included is refused), then compacted as written: white space
    // outside strings goes, member order, spelling and repeated names stay.
    if (!nlohmann::json::accept(t)) return ErrRawFallback;
    std::string compact = compactJSON(t);
    auto idv = jsonkey::TopLevelValue(compact, "_id");
    DeltaRow row;
    row.Ts = out.ts;
    if (idv.count == 0) {
      row.ID = base::RandomHex(24);
      // The id is spliced in after the opening brace, and hex digits need no escaping. {"a":1}
      // becomes {"_id":"...","a":1}, while {} gets no comma, which would make the JSON invalid.
      row.Doc = "{\"_id\":\"" + row.ID + "\"" + (compact == "{}" ? "" : ",") + compact.substr(1);
    } else {
      auto s = jsonkey::StringValue(compact, "_id");
      // An _id that cannot be read as a string falls back, since DocPutTS knows how to turn other
      // types into text.
      if (!s) return ErrRawFallback;
      row.ID = *s;
      row.Doc = std::move(compact);
    }
    out.ids.push_back(row.ID);
    rows.push_back(std::move(row));
  }
  // No texts means no commit, although ts is already set.
  if (rows.empty()) return out;
  const double build = msSince(t1);
  const auto t2 = std::chrono::steady_clock::now();
  ASSIGN_OR_RETURN(auto res, appendDelta(r, name, std::move(rows), {}));
  (void)res;
  if (putPhases())
    std::fprintf(stderr, "put-phases raw-build=%.2f append=%.2f hotfill=%.2f ms\n", build, msSince(t2), 0.0);
  return out;
}

}  // namespace vexil::lake
