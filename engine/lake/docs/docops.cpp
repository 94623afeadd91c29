/*
 * Answers document reads, counts, updates, deletes, listings and samples for a collection by
 * running DuckDB queries over its members. Updates and deletes check that the collection is
 * writable and its newest versions are local, then take the collection's turn, read the matching
 * documents and write new versions through appendDelta or DocPutTS. The manifest's "merge" and
 * "counters" policies choose how an update is read and written. Shared state is the operator set
 * and the map of turns, each behind its own mutex, while DocGet also goes through the hot cache.
 */
#include "lake/docs/docops.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/format.h"
#include "lake/tables/catalog.h"
#include "lake/tables/datakeys.h"
#include "lake/duck.h"
#include "lake/docs/find.h"
#include "lake/docs/hot.h"
#include "lake/docs/member.h"
#include "lake/docs/members.h"
#include "lake/docs/policy.h"
#include "lake/docs/put.h"
#include "lake/tables/replicate.h"
#include "lake/docs/update.h"

namespace vexil::lake {

// From views.h, whose statistics types clash with member.h's in one translation unit.
base::Result<std::string> runWithViewsKeyedStmts(repo::Repo& r, const std::string& view,
                                                 const std::vector<std::string>& members, const std::string& key,
                                                 const std::vector<std::string>& extra, const std::string& query,
                                                 bool jsonOut);

namespace {

using base::Json;

// Guards g_ops. updateOps copies the set out under this lock, so no operator runs while it is
// held.
std::mutex g_ops_mu;
UpdateOps g_ops;

// ---- One read-modify-write at a time per collection --------------------------------------------

// An update or delete reads the current versions and writes versions derived from them. Two at
// once on one collection of one node would both read the same version and the later write would
// drop the earlier one's effect (two "$inc" counting once), so they take the collection's write
// turn around the read and the write. Between nodes the newer version wins as usual; on one node
// every acknowledged update reads what the one before it wrote. Fetches of missing members run
// outside the turn.
struct writeTurn {
  std::mutex mu;
  int users = 0;  // guarded by g_turnsMu
};
std::mutex g_turnsMu;
// library root + "\n" + collection file name -> its turn, while someone holds or waits for it
std::map<std::string, std::shared_ptr<writeTurn>> g_turns;

// Holds one collection's turn from construction to destruction. The mutex is not recursive, so
// code that runs under a turn must not build another turnHeld for the same collection.
class turnHeld {
 public:
  turnHeld(repo::Repo& r, std::string_view name) : key_(r.Root() + "\n" + CollectionName(name)) {
    {
      // Registering and waiting are separate steps: g_turnsMu is released before the wait on the
      // turn, so a queue on one collection does not hold up the others. Counting the user before
      // waiting keeps the map entry alive. If A holds and B waits, users is 2; when A leaves it is
      // 1, so a newcomer C still finds the same mutex instead of making a second one.
      std::lock_guard<std::mutex> lk(g_turnsMu);
      auto& t = g_turns[key_];
      if (!t) t = std::make_shared<writeTurn>();
      t->users++;
      turn_ = t;
    }
    turn_->mu.lock();
  }
  ~turnHeld() {
    // The turn is released before g_turnsMu is taken, so the two are not held together here. turn_
    // keeps the mutex alive even after the map entry is erased.
    turn_->mu.unlock();
    std::lock_guard<std::mutex> lk(g_turnsMu);
    if (--turn_->users == 0) g_turns.erase(key_);
  }
  turnHeld(const turnHeld&) = delete;
  turnHeld& operator=(const turnHeld&) = delete;

 private:
  std::string key_;
  std::shared_ptr<writeTurn> turn_;
};

// The operators a caller set, else the engine's own, whose "$currentDate" reads clock.
UpdateOps updateOps(const base::Clock& clock) {
  {
    std::lock_guard<std::mutex> lk(g_ops_mu);
    // One operator set is enough to choose the caller's set as a whole; the engine's own do not
    // fill its gaps. docUpdateOnce refuses to run if one of the three is empty.
    if (g_ops.apply || g_ops.upsertDoc || g_ops.equal) return g_ops;
  }
  UpdateOps own;
  // The lambdas hold clock by reference, so the returned set must not outlive it.
  own.apply = [&clock](const Json& doc, const Json& update) { return ApplyUpdate(doc, update, clock); };
  own.upsertDoc = [&clock](const Json& filter, const Json& update, const std::function<std::string()>& genID) {
    return BuildUpsertDoc(filter, update, genID, clock);
  };
  own.equal = deepEqualJSON;
  return own;
}

// What the manifest says about updates: with mergeField set, a version carries a time for each
// field and is written by appendDelta; otherwise whole documents go to DocPutTS. The fields named
// in counters take increments instead of values.
struct Policies {
  bool mergeField = false;
  std::vector<std::string> counters;
};

// The "merge" and "counters" policies, read from the newest manifest's keys of the same names as
// the write path reads them.
Policies policiesOf(repo::Repo& r, std::string_view name) {
  Policies p;
  auto m = latestManifestRaw(r, name);
  // Without a readable manifest object the defaults apply: whole-document writes and no counters.
  if (!m || !m->is_object()) return p;
  auto it = m->find("merge");
  p.mergeField = it != m->end() && it->is_string() && it->get<std::string>() == "field";
  p.counters = manifestStrings(m.get(), "counters");
  return p;
}

// The plan's query with its final selection replaced.
std::string selecting(const FindPlan& p, const std::string& sel) {
  std::string q = p.query;
  // With sel "_id", "SELECT doc FROM x" becomes "SELECT _id FROM x". Only the first match is
  // replaced, and a query without that text comes back unchanged.
  auto at = q.find("SELECT doc FROM");
  if (at != std::string::npos) q.replace(at, std::string_view("SELECT doc FROM").size(), "SELECT " + sel + " FROM");
  return q;
}

base::Result<Json> decodeRows(std::string_view out) {
  std::string t(out);
  // Blank output means no rows. It has to be caught here because Json::parse throws on empty
  // input.
  if (t.find_first_not_of(" \t\r\n") == std::string::npos) return Json::array();
  try {
    Json rows = Json::parse(t);
    if (!rows.is_array()) return base::Error("bad duckdb output: not a list of rows");
    // Checking each row once here lets the callers look up columns without testing for an object
    // again.
    for (const auto& r : rows)
      if (!r.is_object()) return base::Error("bad duckdb output: a row is not an object");
    return rows;
  } catch (const std::exception& e) {
    return base::Errorf("bad duckdb output: {}", e.what());
  }
}

// Reads an integer that may arrive as a JSON number or as text. Numbers pass through double, which
// is exact for integers up to 2^53. Text without leading digits, or out of range, gives 0, as do
// other JSON types.
int64_t intOf(const Json& v) {
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
    }
  }
  return 0;
}

bool isCounter(const std::vector<std::string>& counters, const std::string& f) {
  return std::find(counters.begin(), counters.end(), f) != counters.end();
}

// Works on its own copy, so the caller's document keeps its counters. docUpdateOnce uses it to
// compare and write documents without their counter values.
Json withoutCounters(Json d, const std::vector<std::string>& counters) {
  if (d.is_object())
    for (const auto& c : counters) d.erase(c);
  return d;
}

}  // namespace

void SetUpdateOps(UpdateOps ops) {
  std::lock_guard<std::mutex> lk(g_ops_mu);
  // An update that has already copied the earlier set finishes with that one; later updates see
  // the new set.
  g_ops = std::move(ops);
}

base::Result<std::string> DocGet(repo::Repo& r, std::string_view name, std::string_view id) {
  // An empty string from hotGet means nothing cached. DocGet's own empty result means that no such
  // document was found.
  if (std::string hit = hotGet(r, name, id); !hit.empty()) return hit;
  FindOpts o;
  o.Limit = 1;
  const Json filter{{"_id", std::string(id)}};
  // Collections that are not eligible are read through the ordinary find, and nothing is cached
  // for them.
  if (!hotEligible(r, name)) {
    ASSIGN_OR_RETURN(FindResult res, docFindCore(r, name, filter, o, false));
    if (res.docs.empty()) return std::string();
    return res.docs[0];
  }
  // The signature is taken before the read: should the members change meanwhile, the version read
  // is cached under the older member set and never served for the newer one.
  const std::string sig = collectionSig(r, name);
  ASSIGN_OR_RETURN(FindPlan p, planFind(r, name, filter, o, false));
  if (p.members.empty()) return std::string();
  // The version's _ts is selected along with the document because the cache entry stores both.
  ASSIGN_OR_RETURN(std::string out,
                   runWithViewsKeyedStmts(r, p.view, p.members, p.key, {}, selecting(p, "doc, _ts"), true));
  ASSIGN_OR_RETURN(Json rows, decodeRows(out));
  if (rows.empty()) return std::string();
  auto doc = rows[0].find("doc");
  if (doc == rows[0].end() || !doc->is_string()) return base::Error("bad duckdb output: a row has no document");
  std::string text = doc->get<std::string>();
  auto ts = rows[0].find("_ts");
  // Without a signature or a timestamp the document is still returned, just not cached.
  if (!sig.empty() && ts != rows[0].end())
    hotFillAt(r, name, sig, {hotPair{std::string(id), text, intOf(*ts)}});
  return text;
}

// Counts the rows of the query that a find with this filter and default options would plan, so
// both follow the same matching rules.
base::Result<int64_t> DocCount(repo::Repo& r, std::string_view name, const base::Json& filter) {
  ASSIGN_OR_RETURN(FindPlan p, planFind(r, name, filter, {}, false));
  if (p.members.empty()) return int64_t{0};
  const std::string q = "SELECT count(*)::DOUBLE AS n FROM (" + p.query + ")";
  ASSIGN_OR_RETURN(std::string out, runWithViewsKeyedStmts(r, p.view, p.members, p.key, {}, q, true));
  Json rows;
  try {
    rows = Json::parse(out);
  } catch (...) {
  }
  // Output that failed to parse leaves rows null, so it ends in this error as well.
  if (!rows.is_array() || rows.empty() || !rows[0].is_object()) return base::Errorf("bad duckdb output: {}", out);
  auto n = rows[0].find("n");
  return n != rows[0].end() && n->is_number() ? static_cast<int64_t>(n->get<double>()) : int64_t{0};
}

namespace {

// Deletes by adding a version marked Deleted for each matching _id; older versions stay where they
// are. Reads pick the newest version first and then drop it if it is deleted. The caller must hold
// the collection's turn.
base::Result<int64_t> docDeleteOnce(repo::Repo& r, std::string_view name, const base::Json& filter) {
  // Every member is read: a newer version in a member not held here must not be deleted unseen.
  ASSIGN_OR_RETURN(FindPlan p, planFind(r, name, filter, {}, false));
  if (p.members.empty()) return int64_t{0};
  ASSIGN_OR_RETURN(std::string out, runWithViewsKeyedStmts(r, p.view, p.members, p.key, {}, selecting(p, "_id"), true));
  ASSIGN_OR_RETURN(Json rows, decodeRows(out));
  // No match means no write, so a delete that finds nothing adds no version.
  if (rows.empty()) return int64_t{0};
  const int64_t now = r.NowMillis();
  std::vector<DeltaRow> dels;
  for (const auto& row : rows) {
    DeltaRow d;
    auto id = row.find("_id");
    d.ID = id != row.end() && id->is_string() ? id->get<std::string>() : "";
    // All rows of one delete share a single time, taken after the read.
    d.Ts = now;
    d.Deleted = true;
    d.Doc = nlohmann::json{{"_id", d.ID}}.dump();
    dels.push_back(std::move(d));
  }
  // Counted before the rows are moved into appendDelta.
  const int64_t n = static_cast<int64_t>(dels.size());
  RETURN_IF_ERROR(appendDelta(r, name, std::move(dels), {}).status());
  return n;
}

}  // namespace

base::Result<int64_t> DocDelete(repo::Repo& r, std::string_view name, const base::Json& filter) {
  RETURN_IF_ERROR(assertWritable(r, name));
  // A delete reads the current versions first: members written elsewhere are fetched for it.
  base::Result<int64_t> out = int64_t{0};
  // The lambda can return only a status, so the count travels out through out, which is set afresh
  // whenever the lambda runs.
  RETURN_IF_ERROR(FetchingMembers(r, name, [&] {
    // Without a newest version the read would miss what only it lists and match too little.
    if (base::Status heads = headsLocal(r, name); !heads.ok()) return heads;
    // Taken after the check of the newest versions and dropped when the lambda returns, so the
    // turn covers just the read and the write.
    turnHeld turn(r, name);
    out = docDeleteOnce(r, name, filter);
    return out.status();
  }));
  return out;
}

// Returns the newest live version of each matching document with its field times and version time,
// which a field-merging update needs. The filter runs after the newest version is chosen: if a
// document went from "open" to "closed", a filter for "open" does not find it through its older
// version. A limit of 0 or less means no limit.
base::Result<std::vector<metaRow>> currentRowsWithMeta(repo::Repo& r, std::string_view name,
                                                       const base::Json& filter, int64_t limit) {
  std::vector<metaRow> out;
  ASSIGN_OR_RETURN(auto cm, collectionMembers(r, name, false, true));
  if (!cm || cm->Members.empty()) return out;
  RETURN_IF_ERROR(checkMembersLocal(r, cm->Members));
  const FilterCtx ctx = filterCtxFor(r, name, false);
  ASSIGN_OR_RETURN(std::string where, CompileFilter(filter, &ctx));
  const std::string lim = limit > 0 ? fmt::format(" LIMIT {}", limit) : "";
  auto m = latestManifestRaw(r, name);
  // A sole member marked compacted is read without ranking versions, which relies on it holding
  // one row per _id. Each step tests the type first, so a malformed manifest value counts as not
  // compacted.
  const bool single = cm->Members.size() == 1 && m && m->is_object() && m->contains("compacted") &&
                      m->at("compacted").is_boolean() && m->at("compacted").get<bool>();
  const std::vector<std::string> counters = manifestStrings(m.get(), "counters");
  const std::string view = collectionView(name);
  // Numbers the versions of each _id in kVersionOrder, so that rn = 1 is the current one.
  const std::string window = fmt::format(
      "__l AS (SELECT doc, _fv, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id ORDER BY {}) AS rn FROM \"{}\")",
      kVersionOrder, view);
  std::string q;
  // Counters are tested first, so a compacted collection that declares them still takes this path.
  // The counter values are patched into the document before the filter is applied, which lets the
  // filter see them. The LEFT JOIN keeps documents that have no counter row.
  if (!counters.empty()) {
    auto [ctes, patch] = counterSql(view, counters);
    q = fmt::format(
        "WITH {},\n{},\n__eff AS (SELECT json_merge_patch(l.doc::JSON, {})::VARCHAR AS doc, l._fv, l._id, l._ts FROM "
        "__l l LEFT JOIN __cnt c ON l._id = c._id WHERE l.rn = 1 AND NOT l._deleted) SELECT doc, _fv, _ts FROM __eff "
        "WHERE ({}){}",
        ctes, window, patch, where, lim);
  } else if (single) {
    q = fmt::format("SELECT doc, _fv, _ts FROM \"{}\" WHERE NOT _deleted AND ({}){}", view, where, lim);
  } else {
    // _deleted is tested beside rn = 1, outside the ranking. Dropping deleted rows before ranking
    // would bring the previous version of a deleted document back.
    q = fmt::format("WITH {} SELECT doc, _fv, _ts FROM __l WHERE rn = 1 AND NOT _deleted AND ({}){}", window, where, lim);
  }
  ASSIGN_OR_RETURN(std::string key, collKey(r, name));
  ASSIGN_OR_RETURN(std::string res, runWithViewsKeyedStmts(r, view, cm->Members, key, {}, q, true));
  ASSIGN_OR_RETURN(Json rows, decodeRows(res));
  for (const auto& row : rows) {
    metaRow mr;
    // The engine's decoder: a stored -0 stays a negative zero through the update.
    auto doc = base::ParseJson(row.value("doc", std::string()));
    // A row whose document does not decode, or is not an object, is left out of the result.
    if (!doc.ok()) continue;
    mr.doc = std::move(*doc);
    if (!mr.doc.is_object()) continue;
    // Stays an empty object when _fv is missing, blank or unparsable; docUpdateOnce then falls
    // back on the version's own time.
    mr.fv = Json::object();
    auto fv = row.find("_fv");
    if (fv != row.end() && fv->is_string() && !fv->get<std::string>().empty()) {
      try {
        Json d = Json::parse(fv->get<std::string>());
        if (d.is_object()) mr.fv = d;
      } catch (...) {
      }
    }
    auto ts = row.find("_ts");
    mr.ts = ts != row.end() ? intOf(*ts) : 0;
    out.push_back(std::move(mr));
  }
  return out;
}

namespace {
base::Result<UpdateResult> docUpdateOnce(repo::Repo& r, std::string_view name, const base::Json& filter,
                                         const base::Json& update, bool multi, bool upsert);
}  // namespace

base::Result<UpdateResult> DocUpdate(repo::Repo& r, std::string_view name, const base::Json& filter,
                                     const base::Json& update, bool multi, bool upsert) {
  RETURN_IF_ERROR(assertWritable(r, name));
  // An update reads the documents (and counters) it changes: members written elsewhere are fetched
  // for it.
  base::Result<UpdateResult> out = UpdateResult{};
  // The result leaves through out, as in DocDelete. The turn spans the whole of docUpdateOnce,
  // including the insert of an upsert, so two upserts here with the same filter run one after the
  // other.
  RETURN_IF_ERROR(FetchingMembers(r, name, [&] {
    // Without a newest version the read would miss what only it lists and match too little.
    if (base::Status heads = headsLocal(r, name); !heads.ok()) return heads;
    turnHeld turn(r, name);
    out = docUpdateOnce(r, name, filter, update, multi, upsert);
    return out.status();
  }));
  return out;
}

namespace {
// Splits counter increments from the rest of the update, reads the matching documents, applies the
// rest to each and writes those that changed in one batch. The caller must hold the collection's
// turn, since the new versions derive from what is read here.
base::Result<UpdateResult> docUpdateOnce(repo::Repo& r, std::string_view name, const base::Json& filter,
                                         const base::Json& update, bool multi, bool upsert) {
  const UpdateOps ops = updateOps(r.LibraryClock());
  if (!ops.apply || !ops.upsertDoc || !ops.equal) return base::Error("document updates are not available");
  const Policies pol = policiesOf(r, name);

  // Counters change only by $inc, and their increments are written as the version's deltas.
  Json effective = update;
  Json incs = Json::object();
  if (!pol.counters.empty() && update.is_object()) {
    for (auto it = update.begin(); it != update.end(); ++it) {
      if (it.key().empty() || it.key()[0] != '$' || it.key() == "$inc" || !it.value().is_object()) continue;
      for (auto p = it.value().begin(); p != it.value().end(); ++p) {
        // A dotted path is judged by its first part: with a counter "hits", a "$set" of "hits.day"
        // is refused as well.
        const std::string top = p.key().substr(0, p.key().find('.'));
        if (isCounter(pol.counters, top))
          return base::Errorf("counter field {} is additive-only — use $inc (declared with doc counter)",
                              base::Quote(top));
      }
    }
    auto inc = update.find("$inc");
    if (inc != update.end() && inc->is_object()) {
      Json rest = Json::object();
      for (auto p = inc->begin(); p != inc->end(); ++p) {
        if (isCounter(pol.counters, p.key())) {
          // JSON has no form for NaN or infinity, and the library would write them as null in the
          // stored increments.
          if (!p.value().is_number() || !std::isfinite(p.value().get<double>()))
            return base::Errorf("$inc on counter {} needs a finite number", base::Quote(p.key()));
          incs[p.key()] = p.value();
        } else {
          rest[p.key()] = p.value();
        }
      }
      // With "hits" a counter, {"$inc": {"hits": 2, "n": 1}} leaves incs {"hits": 2} and effective
      // {"$inc": {"n": 1}}. If "hits" stood alone, effective would end up as {}.
      if (!incs.empty()) {
        effective.erase("$inc");
        if (!rest.empty()) effective["$inc"] = rest;
      }
    }
  }

  const int64_t limit = multi ? 0 : 1;
  std::vector<metaRow> current;
  // Only field merging needs the stored field times, so other collections use the ordinary find
  // and leave fv empty.
  if (pol.mergeField) {
    ASSIGN_OR_RETURN(current, currentRowsWithMeta(r, name, filter, limit));
  } else {
    FindOpts o;
    o.Limit = limit;
    ASSIGN_OR_RETURN(FindResult res, docFindCore(r, name, filter, o, false));
    for (const auto& d : res.docs) {
      metaRow m;
      // The engine's decoder: a stored -0 stays a negative zero through the update.
      auto doc = base::ParseJson(d);
      // Fails the whole update before anything has been written.
      if (!doc.ok()) return base::Errorf("decode document: {}", doc.status().message());
      m.doc = std::move(*doc);
      m.fv = Json::object();
      current.push_back(std::move(m));
    }
  }

  UpdateResult out;
  if (current.empty()) {
    if (!upsert) return out;
    // The upsert builds from the original update, not effective, so counter increments are part of
    // the new document.
    ASSIGN_OR_RETURN(Json doc, ops.upsertDoc(filter, update, [] { return base::RandomHex(24); }));
    ASSIGN_OR_RETURN(PutResult put, DocPutTS(r, name, {doc}));
    out.UpsertedID = put.ids.empty() ? "" : put.ids[0];
    return out;
  }

  const int64_t now = r.NowMillis();
  std::vector<DeltaRow> mergeRows;
  std::vector<Json> puts;
  for (const auto& cur : current) {
    Json next;
    // An update made only of counter increments has no operator left to apply, so the document is
    // taken as it stands.
    if (!incs.empty() && effective.empty()) {
      next = cur.doc;
    } else {
      ASSIGN_OR_RETURN(next, ops.apply(cur.doc, effective));
    }
    // Puts the original _id back after the operators ran, so the new version belongs to the same
    // document.
    if (cur.doc.contains("_id")) next["_id"] = cur.doc.at("_id");
    const Json before = withoutCounters(cur.doc, pol.counters);
    const Json after = withoutCounters(next, pol.counters);
    // An update without effect writes no version: the document counts as matched but not as
    // modified. Increments always lead to a write, because the comparison leaves counters out.
    if (ops.equal(before, after) && incs.empty()) continue;
    if (pol.mergeField) {
      DeltaRow row;
      row.ID = after.contains("_id") ? jsString(after.at("_id")) : "";
      row.Ts = now;
      const nlohmann::json sorted = nlohmann::json::parse(after.dump());  // keys in byte order
      row.Doc = sorted.dump();
      // Gives each field the time it last changed. Say the version's time is 100 and its field
      // times are {"a": 50}; setting b at 200 yields a: 50 and b: 200, while an untouched c
      // without a stored time gets 100. Stamping untouched fields with now would make them look
      // newer than they are.
      nlohmann::json fv = nlohmann::json::object();
      for (auto it = after.begin(); it != after.end(); ++it) {
        const Json was = before.contains(it.key()) ? before.at(it.key()) : Json();
        // The values are wrapped in one-field objects, so ops.equal gets objects here as it does
        // for whole documents.
        const bool changed = !ops.equal(Json{{"v", it.value()}}, Json{{"v", was}});
        int64_t t = now;
        if (!changed) {
          auto f = cur.fv.find(it.key());
          if (f != cur.fv.end() && f->is_number()) t = static_cast<int64_t>(f->get<double>());
          else if (cur.ts != 0) t = cur.ts;
        }
        fv[it.key()] = t;
      }
      row.Fv = fv.dump();
      if (!pol.counters.empty()) {
        // In a collection with counters, a version that increments nothing still records an empty
        // set of increments.
        if (incs.empty()) {
          row.Cd = "{}";
        } else {
          nlohmann::json cd = nlohmann::json::parse(incs.dump());
          // A random token makes the stored text of two equal increments differ.
          cd["~n"] = base::RandomHex(12);
          row.Cd = cd.dump();
        }
      }
      mergeRows.push_back(std::move(row));
    } else {
      Json p = after;
      // The counter field carries the increment, not a total: with 10 counted so far and an "$inc"
      // of 2, the put document holds 2.
      for (auto it = incs.begin(); it != incs.end(); ++it) p[it.key()] = it.value();
      puts.push_back(std::move(p));
    }
  }
  out.Matched = static_cast<int64_t>(current.size());
  out.Modified = static_cast<int64_t>(mergeRows.size() + puts.size());
  // The merge policy is fixed for the call, so at most one of the two lists has entries and only
  // one of these writes runs.
  if (!mergeRows.empty()) RETURN_IF_ERROR(appendDelta(r, name, std::move(mergeRows), {}).status());
  if (!puts.empty()) RETURN_IF_ERROR(DocPutTS(r, name, puts).status());
  return out;
}
}  // namespace

// Picks the tables whose name ends in ".collection" and lists them without that ending, so
// "users.collection" appears as "users".
base::Result<std::vector<CollInfo>> ListCollections(repo::Repo& r) {
  ASSIGN_OR_RETURN(std::vector<Table> listed, localTables(r, true));
  // One entry per collection, with the merged members of its current versions.
  const std::vector<Table> tables = mergeCurrentVersions(r, std::move(listed));
  std::vector<CollInfo> out;
  const std::string suffix = ".collection";
  for (const auto& t : tables) {
    // The length test comes first because the subtraction after it would wrap around for a shorter
    // name.
    if (t.Name.size() < suffix.size() || t.Name.compare(t.Name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    CollInfo c;
    c.Name = t.Name.substr(0, t.Name.size() - suffix.size());
    c.Hash = t.Hash;
    c.Members = static_cast<int64_t>(t.Man.Members.size());
    c.Indexes = t.Man.Indexes;
    out.push_back(std::move(c));
  }
  return out;
}

// Samples current documents from the members held here, without fetching others, so a version in a
// member not held is not seen. Comparing local with total shows how much was covered. Errors go to
// *status, which must not be null, and the counts gathered up to then are still returned.
SampleResult DocSampleLocal(repo::Repo& r, std::string_view name, int64_t limit, base::Status* status) {
  SampleResult s;
  *status = base::OkStatus();
  auto cm = collectionMembers(r, name, false, true);
  if (!cm.ok()) {
    *status = cm.status();
    return s;
  }
  // A collection without members gives an empty sample and an OK status, unlike one whose members
  // are all elsewhere.
  if (!*cm || (*cm)->Members.empty()) return s;
  std::vector<std::string> held;
  // The form of the name is checked before the blob lookup. A member that fails either test still
  // counts in total.
  for (const auto& m : (*cm)->Members)
    if (m.size() == 64 && base::IsLowerHex(m) && r.HasBlob(m)) held.push_back(m);
  s.total = static_cast<int64_t>((*cm)->Members.size());
  s.local = static_cast<int64_t>(held.size());
  if (held.empty()) {
    *status = base::Error("no members held locally");
    return s;
  }
  const std::string view = collectionView(name);
  // Ranks versions among the held members alone, then drops deleted ones, so a deletion held here
  // still hides its document.
  std::string q = fmt::format(
      "WITH __latest AS (SELECT doc, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id ORDER BY {}) AS __rn "
      "FROM \"{}\") SELECT doc FROM __latest WHERE __rn = 1 AND NOT _deleted",
      kVersionOrder, view);
  if (limit > 0) q += fmt::format(" LIMIT {}", limit);
  auto key = collKey(r, name);
  if (!key.ok()) {
    *status = key.status();
    return s;
  }
  auto out = runWithViewsKeyedStmts(r, view, held, *key, {}, q, true);
  if (!out.ok()) {
    *status = out.status();
    return s;
  }
  auto docs = parseDocRows(*out);
  if (!docs.ok()) {
    *status = docs.status();
    return s;
  }
  s.docs = std::move(*docs);
  return s;
}

}  // namespace vexil::lake
