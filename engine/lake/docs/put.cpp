/*
 * Takes documents or raw JSON texts, turns them into rows, writes the rows as a member blob and
 * commits a manifest version that lists it. Parsed documents pass the policy checks in
 * buildPutRows, then the arrival hook, then appendDelta, which either hands the rows to the
 * batcher or writes a member and commits it through the collection's group committer. Raw texts
 * skip the parsed form and go straight to appendDelta when no policy needs their values.
 * buildDeltaEntry computes the next manifest from the current head, so an append keeps what
 * earlier versions listed. The hot cache is filled only after a commit succeeded.
 */
#include "lake/docs/put.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>

#include <unistd.h>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/format.h"
#include "jsonkey/jsonkey.h"
#include "lake/tables/datakeys.h"
#include "lake/duck.h"
#include "lake/docs/group.h"
#include "lake/docs/batcher.h"
#include "lake/docs/hot.h"
#include "lake/docs/members.h"
#include "lake/docs/policy.h"

namespace vexil::lake {

namespace {

// Guards both memberBatchOverride and policyHooks.
std::mutex hooksMu;
std::optional<bool> memberBatchOverride;
PolicyHooks policyHooks;

// Returns a copy so that the hooks run without hooksMu held. The mutex is not recursive: a hook
// that reached SetPolicyHooks or memberBatchOn under the lock would deadlock.
PolicyHooks policies() {
  std::lock_guard l(hooksMu);
  return policyHooks;
}

// The switch is read once per process; changing the environment later has no effect.
bool putPhases() {
  static const bool on = envSwitch("VEXIL_PUT_PHASES", false);
  return on;
}

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The collection's write policies: the policy documents, else the newest manifest's keys. The
// member writer refuses rows carrying field times or counters its members have no column for, so
// a policy the manifest does not declare fails the put instead of being dropped.
struct WritePolicies {
  // True only when "merge" is exactly the string "field"; any other value, or none, leaves field
  // times off.
  bool mergeField = false;
  std::vector<std::string> counters;
  std::vector<std::string> unique;
};

WritePolicies policiesOf(repo::Repo& r, std::string_view name) {
  WritePolicies p;
  p.mergeField = policyString(r, name, "merge") == "field";
  p.counters = policyStrings(r, name, "counters");
  p.unique = policyStrings(r, name, "unique");
  return p;
}

int64_t nowMillis(repo::Repo& r) { return r.NowMillis(); }

// The variable is trimmed and lower-cased once per process: unset, blank, "0", "no", "off" and
// "false" mean off, anything else means on, so " Off " is off and "2" is on. The test override is
// looked at on each call and wins over the environment.
bool memberBatchOn() {
  static const bool on = [] {
    std::string v = envLookup("VEXIL_MEMBER_BATCH").value_or("");
    auto b = v.find_first_not_of(" \t\r\n");
    v = b == std::string::npos ? "" : v.substr(b, v.find_last_not_of(" \t\r\n") - b + 1);
    // The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte can
    // be.
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v.empty()) return false;
    return !(v == "0" || v == "no" || v == "off" || v == "false");
  }();
  std::lock_guard l(hooksMu);
  return memberBatchOverride ? *memberBatchOverride : on;
}

// Set while a put that already passed its rows through the arrival hook commits them.
thread_local bool t_arrived = false;

// Gives the rows to the arrival hook and returns what it hands back in their place. Without a
// hook, or when t_arrived says this thread's put has already been through it, the rows come back
// unchanged.
std::vector<DeltaRow> arrivalRows(repo::Repo& r, std::string_view name, std::vector<DeltaRow> rows) {
  if (rows.empty() || t_arrived) return rows;
  auto hook = ArrivalEmbed.Get();
  if (!hook) return rows;
  return hook(r, std::string(name), std::move(rows));
}

// Members whose commit is under way, by blob path: a failed commit removes its imported member
// only when no other writer of the same blob is still committing and no catalog row names it.
std::mutex inFlightMu;
// Number of commits under way per blob path, guarded by inFlightMu. An entry is erased when its
// count reaches zero.
std::map<std::string, int> inFlight;

// Holds one count on a member's blob for the length of a commit. The repo is kept by reference and
// must outlive it.
struct InFlight {
  repo::Repo& r;
  std::string path;
  std::string hash;
  // Set by commitMember on an error result. It starts false, so leaving the scope in any other way
  // keeps the blob.
  bool failed = false;
  InFlight(repo::Repo& rr, const std::string& h) : r(rr), path(rr.BlobPath(h)), hash(h) {
    std::lock_guard l(inFlightMu);
    inFlight[path]++;
  }
  // The last holder to leave decides. With two writers of one blob, a failed first one lowers the
  // count from 2 to 1 and leaves the file alone; if the second succeeds the file stays. The lock
  // is held through the unlink, so no other commit can register for the path between the count
  // reaching zero and the removal.
  ~InFlight() {
    std::lock_guard l(inFlightMu);
    if (--inFlight[path] > 0) return;
    inFlight.erase(path);
    if (failed && !path.empty() && !r.FileRecord(hash).ok()) (void)::unlink(path.c_str());
  }
};

// Removes white space outside strings from valid JSON text.
std::string compactJSON(std::string_view t) {
  std::string o;
  o.reserve(t.size());
  bool inStr = false;
  for (size_t i = 0; i < t.size(); i++) {
    char c = t[i];
    if (inStr) {
      o += c;
      // An escape is copied as a pair, so the quote in \" does not end the string: {"a": "x\" y"}
      // becomes {"a":"x\" y"}, with the blank inside the string kept.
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

// Replaces the whole set. Passing an empty PolicyHooks turns the checks off, since callers test
// each hook before calling it; a put that already took its copy finishes with the old hooks.
void SetPolicyHooks(PolicyHooks h) {
  std::lock_guard l(hooksMu);
  policyHooks = std::move(h);
}

// nullopt gives the decision back to the environment.
void SetMemberBatchForTest(std::optional<bool> on) {
  std::lock_guard l(hooksMu);
  memberBatchOverride = on;
}

// The text form used for ids. A string comes back without quotes, so the string "5" and the
// integer 5 give the same id; lists and objects come back as their JSON text.
std::string jsString(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return base::FormatFloatPlain(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "null";
  return v.dump();
}

// Columns are matched by name and type, not by position, so (a, b) accepts (b, a).
base::Status schemaCompatible(const std::vector<SchemaCol>& want, const std::vector<SchemaCol>& got) {
  // The loop below looks only for batch columns the table lacks; this count check is what catches
  // a table column missing from the batch.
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

// Collects the manifest keys that have no typed field in the entry, as JSON text, so that keys
// unknown here (a "note", say) survive into the next version. A key in the typed list is left out
// because buildDeltaEntry sets it itself. Anything but an object gives an empty map.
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

// Builds the next manifest entry without committing it. It loads the head's members, raw manifest
// and parsed manifest (or takes them from the cache), carries the settings over, adds the new
// members and then merges schema and statistics.
base::Result<repo::TableEntry> buildDeltaEntry(repo::Repo& r, std::string_view name,
                                               const std::vector<memberWrite>& writes,
                                               const deltaOpts& opts, deltaHead* cache) {
  const std::string file = CollectionName(name);
  std::string base;
  // The head is resolved before anything is read from it, and becomes the guard below. Resolved
  // afterwards, it could name a version whose members were not in the list just read. It stays
  // empty when the collection has no version yet.
  if (auto h = r.ResolveRef(file); h.ok()) base = *h;

  std::optional<CollMembers> cm;
  std::optional<base::Json> raw;
  std::optional<Manifest> man;
  const auto now = std::chrono::steady_clock::now();
  // Cached state counts only for the very head it was read from and only within deltaHeadTTL,
  // because the member list may also hold members found outside that head.
  if (cache && !base.empty() && cache->head == base && now - cache->at < deltaHeadTTL) {
    cm = cache->cm;
    raw = cache->raw;
    man = cache->man;
  } else {
    // The base's own members first: the new version supersedes it, so a base whose manifest is not
    // readable here (never fetched, or its last fetch missed) would lose what only it lists.
    ASSIGN_OR_RETURN(std::vector<std::string> baseMembers, baseMembersForWrite(r, file, base));
    ASSIGN_OR_RETURN(cm, collectionMembers(r, file, false, true));
    if (!cm && !baseMembers.empty()) cm = CollMembers{{}, base};
    if (cm)
      for (const auto& m : baseMembers)
        if (std::find(cm->Members.begin(), cm->Members.end(), m) == cm->Members.end()) cm->Members.push_back(m);
    if (cm) {
      if (auto body = r.ReadBlob(cm->LatestHash); body.ok()) {
        if (auto j = base::ParseJson(*body); j.ok() && j->is_object()) raw = std::move(*j);
        // Schema and statistics must come from the head being superseded, so a newest manifest
        // that is another version is not parsed here; currentTable supplies it below.
        if (cm->LatestHash == base) man = ParseManifest(*body);
      }
    }
    if (!raw && !base.empty()) {
      // Without the newest manifest the entry would drop how the collection is kept.
      ASSIGN_OR_RETURN(auto fresh, manifestForWrite(r, file));
      if (fresh) raw = *fresh;
    }
    if (!man && !base.empty()) man = currentTable(r, file);
    // Reached only when every read above succeeded, so a failed load never replaces the cached
    // state. The age counts from before the reads began.
    if (cache) {
      cache->head = base;
      cache->at = now;
      cache->cm = cm;
      cache->raw = raw;
      cache->man = man;
    }
  }
  const base::Json* rm = raw ? &*raw : nullptr;

  repo::TableEntry e;
  e.Name = file;
  e.Indexes = opts.indexes ? *opts.indexes : manifestStrings(rm, "indexes");
  e.IxText = opts.ixText ? *opts.ixText : manifestStrings(rm, "ixText");
  e.TextIndex = manifestStrings(rm, "textIndex");
  std::optional<base::Json> marker;
  if (rm && rm->contains("encrypted")) marker = (*rm)["encrypted"];
  const bool encrypted = markerSet(marker);

  std::vector<std::string> members;
  // A rewrite replaces the whole member list with its single member; an append keeps the known
  // members and adds its own.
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
  // An append's member list is right only for the head it was built from, so it carries that head
  // as guard. A rewrite sets none here.
  if (!opts.replaceMembers) {
    e.Guard = true;
    e.Base = base;
  }
  // An encrypted collection's entry ends here, without schema or statistics, which would put
  // column names and values from the rows into the manifest.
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
    // The manifest's schema is the reference; when it is empty, the first write sets it and later
    // ones must match. With no manifest, a write with columns a and b followed by one with only a
    // fails as "batch has 1 column(s), table has 2".
    std::vector<SchemaCol> schema = man ? man->Schema : std::vector<SchemaCol>{};
    for (const auto& w : writes) {
      auto got = toCols(w.facts.schema);
      if (schema.empty()) {
        schema = got;
        continue;
      }
      if (auto st = schemaCompatible(schema, got); !st.ok())
        return base::Errorf("schema mismatch: {}", st.message());
    }
    e.Schema = schema;
    if (man) {
      // Statistics are carried over only for members still listed in the new version.
      std::set<std::string> listed(members.begin(), members.end());
      for (const auto& [h, s] : man->Stats)
        if (listed.count(h)) stats[h] = s;
      for (const auto& [h, s] : man->StrStats)
        if (listed.count(h)) strStats[h] = s;
    }
  }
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

// Writes the member blob and builds its entry, leaving the commit to the caller. Rewrites and
// compactions do not pass the arrival hook.
base::Result<repo::TableEntry> prepareDelta(repo::Repo& r, std::string_view name,
                                            std::vector<DeltaRow> rows, const deltaOpts& opts) {
  if (!opts.replaceMembers && !opts.compacted) rows = arrivalRows(r, name, std::move(rows));
  ASSIGN_OR_RETURN(memberWrite w, writeDeltaMember(r, name, std::move(rows), opts));
  return buildDeltaEntry(r, name, {w}, opts);
}

base::Result<repo::TableResult> appendDelta(repo::Repo& r, std::string_view name,
                                            std::vector<DeltaRow> rows, const deltaOpts& opts) {
  const auto t0 = std::chrono::steady_clock::now();
  // A placeholder, since a Result needs a value; each branch below overwrites it or returns.
  base::Result<repo::TableResult> res = base::Error("no commit");
  if (opts.replaceMembers) {
    ASSIGN_OR_RETURN(repo::TableEntry e, prepareDelta(r, name, std::move(rows), opts));
    res = coalescedCommit(r, e);
  } else {
    if (!opts.compacted) rows = arrivalRows(r, name, std::move(rows));
    // batchedPut is given no options, so only a put with default options may take that road.
    if (memberBatchOn() && opts.isDefault()) {
      res = batchedPut(r, name, std::move(rows));
      if (putPhases()) std::fprintf(stderr, "put-phases batched-put=%.2f ms\n", msSince(t0));
    } else {
      ASSIGN_OR_RETURN(memberWrite w, writeDeltaMember(r, name, std::move(rows), opts));
      const double prepare = msSince(t0);
      const auto t1 = std::chrono::steady_clock::now();
      res = commitMember(r, name, w, opts);
      if (putPhases()) std::fprintf(stderr, "put-phases prepare=%.2f commit=%.2f ms\n", prepare, msSince(t1));
    }
  }
  if (!res.ok()) return res.status();
  pruneTrailEvery(r, name, 32);
  return res;
}

base::Result<repo::TableResult> commitMember(repo::Repo& r, std::string_view name, const memberWrite& w,
                                             const deltaOpts& opts) {
  // Registered before the commit starts and released after its result is known, so another failing
  // writer of the same blob cannot remove the file in between.
  InFlight hold(r, w.hash);
  auto g = groupCommitter(r, name);
  auto res = commit(*g, r, name, w, opts);
  if (res.ok()) {
    putStep("txn-committed");
    return res;
  }
  hold.failed = true;
  return res;
}

// Refuses on the first listed key the newest manifest declares. Absent, null and false count as
// not declared; any other value, even 0 or an empty list, does. A collection without a manifest
// passes.
base::Status checkMarkers(repo::Repo& r, std::string_view name, const std::vector<std::string>& keys) {
  if (keys.empty()) return base::OkStatus();
  auto m = latestManifestRaw(r, name);
  if (!m || !m->is_object()) return base::OkStatus();
  for (const auto& k : keys) {
    auto it = m->find(k);
    if (it == m->end() || it->is_null() || (it->is_boolean() && !it->get<bool>())) continue;
    return base::Errorf("collection {} declares {}, which this engine does not support yet",
                        base::Quote(std::string(name)), base::Quote(k));
  }
  return base::OkStatus();
}

// Checks the batch and builds its rows; nothing is stored here, so one bad document refuses the
// whole batch with no trace. A ts of 0 means the current time, and all rows of the batch share one
// time.
base::Result<PutRows> buildPutRows(repo::Repo& r, std::string_view name, const std::vector<base::Json>& docs,
                                   int64_t ts) {
  const auto t0 = std::chrono::steady_clock::now();
  PutRows out;
  for (size_t i = 0; i < docs.size(); i++)
    if (!docs[i].is_object()) return base::Errorf("document {} is not a JSON object", i);
  // An empty batch returns before the policy checks, so it succeeds even where writes are refused.
  if (docs.empty()) return out;
  RETURN_IF_ERROR(checkMarkers(r, name, writeBlockers));
  const PolicyHooks ph = policies();
  // The primary check comes before the unique check, so a collection owned by another node is
  // refused for that reason, without looking for duplicates first.
  if (ph.assertWritable) RETURN_IF_ERROR(ph.assertWritable(r, name));
  if (ph.enforceUnique) RETURN_IF_ERROR(ph.enforceUnique(r, name, docs));
  const WritePolicies pol = policiesOf(r, name);
  const double preflight = msSince(t0);
  const auto t1 = std::chrono::steady_clock::now();
  out.ts = ts != 0 ? ts : nowMillis(r);
  out.rows.reserve(docs.size());
  for (const auto& d : docs) {
    std::string id;
    auto idIt = d.find("_id");
    if (idIt != d.end() && !idIt->is_null()) id = jsString(*idIt);
    else id = base::RandomHex(24);
    // Keys in byte order, as nlohmann's sorted object keeps them.
    nlohmann::json doc = nlohmann::json::object();
    for (auto it = d.begin(); it != d.end(); ++it) doc[it.key()] = it.value();
    // Set after the copy, so the text form replaces the original: {"_id":5} is stored with
    // "_id":"5", matching the row's ID.
    doc["_id"] = id;
    nlohmann::json cd = nlohmann::json::object();
    // Moves counter fields out of the document into Cd. With counters ["n"], {"_id":"t","n":2}
    // gives Doc {"_id":"t"} and Cd holding "n":2. Names match top-level keys only, and a document
    // without the counter is left as it is.
    for (const auto& c : pol.counters) {
      auto it = doc.find(c);
      if (it == doc.end()) continue;
      if (!it->is_number() || !std::isfinite(it->get<double>()))
        return base::Errorf("counter field {} needs a finite numeric value", base::Quote(c));
      cd[c] = *it;
      doc.erase(it);
    }
    // Equal rows in one millisecond make one blob, which is listed once. The random value keeps
    // two equal increments apart; without it one of them would be lost.
    if (!cd.empty()) cd["~n"] = base::RandomHex(12);
    DeltaRow row;
    row.ID = id;
    row.Ts = out.ts;
    // The strict handler throws on invalid UTF-8; the exception becomes an error that names the
    // document.
    try {
      row.Doc = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& ex) {
      return base::Errorf("encode document {}: {}", base::Quote(id), ex.what());
    }
    // Runs after the counters were taken out, so they get no field time. At ts 1000,
    // {"_id":"a","x":1} gives {"_id":1000,"x":1000}.
    if (pol.mergeField) {
      nlohmann::json fv = nlohmann::json::object();
      for (auto it = doc.begin(); it != doc.end(); ++it) fv[it.key()] = out.ts;
      row.Fv = fv.dump();
    }
    // Filled for every row of a collection with counters; a row that carries none gets "{}".
    if (!pol.counters.empty()) row.Cd = cd.dump();
    out.ids.push_back(id);
    out.rows.push_back(std::move(row));
  }
  if (putPhases()) std::fprintf(stderr, "put-phases preflight=%.2f build=%.2f ms\n", preflight, msSince(t1));
  return out;
}

base::Result<PutResult> DocPutTS(repo::Repo& r, std::string_view name, const std::vector<base::Json>& docs) {
  ASSIGN_OR_RETURN(PutRows built, buildPutRows(r, name, docs, 0));
  PutResult out;
  out.ids = std::move(built.ids);
  out.ts = built.ts;
  if (built.rows.empty()) return out;
  // The hot cache holds the documents as stored, so the arrival hook runs before it is filled
  // (and not again inside the commit).
  built.rows = arrivalRows(r, name, std::move(built.rows));
  // Copied now because the rows are moved into the commit below.
  std::vector<hotPair> pairs;
  pairs.reserve(built.rows.size());
  for (const auto& row : built.rows) pairs.push_back({row.ID, row.Doc, row.Ts});
  // Sets t_arrived for the commit only. The destructor clears it on errors and exceptions too;
  // left set, later puts on this thread would skip the arrival hook.
  struct Arrived {
    Arrived() { t_arrived = true; }
    ~Arrived() { t_arrived = false; }
  };
  auto committed = [&] {
    Arrived once;
    return appendDelta(r, name, std::move(built.rows), {});
  }();
  ASSIGN_OR_RETURN(auto res, std::move(committed));
  (void)res;
  // Reached only after the commit succeeded; filled earlier, the cache could show documents that
  // were never stored.
  hotFill(r, name, std::move(pairs));
  putStep("before-return");
  return out;
}

base::Result<std::vector<std::string>> DocPut(repo::Repo& r, std::string_view name,
                                              const std::vector<base::Json>& docs) {
  ASSIGN_OR_RETURN(PutResult p, DocPutTS(r, name, docs));
  return p.ids;
}

// Stores JSON texts without building documents. ErrRawFallback is returned before anything is
// written, and for the whole batch, so the caller can put the same documents through the parsed
// road.
base::Result<PutResult> DocPutRawTS(repo::Repo& r, std::string_view name, const std::vector<std::string>& texts) {
  const auto t0 = std::chrono::steady_clock::now();
  RETURN_IF_ERROR(checkMarkers(r, name, writeBlockers));
  if (auto aw = policies().assertWritable) RETURN_IF_ERROR(aw(r, name));
  const WritePolicies pol = policiesOf(r, name);
  // These policies need field values that only buildPutRows extracts. This is also why the unique
  // hook is not called on this road.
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
    // The size test also keeps t[0] off an empty view. Only objects go on; lists and scalars fall
    // back.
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
      // Splices the new id in after the opening brace: {"a":1} becomes {"_id":"...","a":1}. For {}
      // the rest is just the closing brace, so no comma is added.
      row.Doc = "{\"_id\":\"" + row.ID + "\"" + (compact == "{}" ? "" : ",") + compact.substr(1);
    } else {
      auto s = jsonkey::StringValue(compact, "_id");
      // An id that does not read as a string falls back, since buildPutRows is what turns other
      // ids into text.
      if (!s) return ErrRawFallback;
      row.ID = *s;
      row.Doc = std::move(compact);
    }
    out.ids.push_back(row.ID);
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return out;
  const double build = msSince(t1);
  const auto t2 = std::chrono::steady_clock::now();
  std::vector<hotPair> pairs;
  pairs.reserve(rows.size());
  for (const auto& row : rows) pairs.push_back({row.ID, row.Doc, row.Ts});
  ASSIGN_OR_RETURN(auto res, appendDelta(r, name, std::move(rows), {}));
  (void)res;
  const double append = msSince(t2);
  const auto t3 = std::chrono::steady_clock::now();
  hotFill(r, name, std::move(pairs));
  if (putPhases())
    std::fprintf(stderr, "put-phases raw-build=%.2f append=%.2f hotfill=%.2f ms\n", build, append, msSince(t3));
  putStep("before-return");
  return out;
}

}  // namespace vexil::lake
