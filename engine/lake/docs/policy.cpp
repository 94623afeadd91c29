/*
 * Keeps settings of a collection, such as its unique fields and primary node, as documents of one
 * policy collection, with the collection's own manifest as the fallback. Reads go through
 * policyValue, which looks in a map that loadPolicies caches in the repo's state until the policy
 * collection's head moves; an entry found there, even a cleared one, hides the manifest's value.
 * setPolicy writes one entry, while declareCollectionPolicy commits a manifest version first and
 * the entries after it. The primary and unique checks build on those reads, and InstallPolicies
 * hands them out as hooks together with the policy reads and writes.
 */
#include "lake/docs/policy.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/format.h"
#include "lake/tables/datakeys.h"
#include "lake/docs/docops.h"
#include "lake/docs/find.h"
#include "lake/docs/group.h"
#include "lake/docs/indexspec.h"
#include "lake/docs/matcher.h"
#include "lake/docs/member.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/tables/replicate.h"
#include "lake/repostate.h"
#include "lake/tables/views.h"
#include "lake/duck.h"

namespace vexil::lake {

namespace {

using base::Json;

// Comparing through CollectionName makes every spelling of the two names match. policyValue
// reports no policy for them before it loads anything, so their settings come from their own
// manifests and a lookup on the policy collection does not start a load of itself.
bool samePolicyFree(std::string_view coll) {
  const std::string file = CollectionName(coll);
  return file == CollectionName(policyCollection) || file == CollectionName("subscribers.grants");
}

// Strict dumping throws on text that is not valid UTF-8; the second try puts replacement
// characters in place of the bad bytes, so such a value still yields JSON text.
std::string encodeJson(const Json& v) {
  try {
    return v.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (...) {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// A missing manifest and a missing key both give nullopt, while a key stored as null gives a JSON
// null.
std::optional<Json> manifestKey(repo::Repo& r, std::string_view coll, std::string_view key) {
  auto m = latestManifestRaw(r, coll);
  if (!m || !m->is_object()) return std::nullopt;
  auto it = m->find(std::string(key));
  if (it == m->end()) return std::nullopt;
  return *it;
}

// Manifest keys whose values decide the columns of the members written under them.
bool changesColumns(const std::string& key, const Json* before, const Json& after) {
  static const std::set<std::string> columnKeys = {"merge", "counters", "geoIndex", "indexes",
                                                   "ixText", "ixArr", "ixsText"};
  if (!columnKeys.count(key)) return false;
  const Json none;
  const Json& b = before ? *before : none;
  // Only crossing the "field" mode counts: going from no merge key to "field" is a change, going
  // from none to any other value is not.
  if (key == "merge") {
    auto isField = [](const Json& v) { return v.is_string() && v.get<std::string>() == "field"; };
    return isField(b) != isField(after);
  }
  // Null, an empty list and an empty text all mean nothing declared, so setting indexes to []
  // where the key was absent changes no columns. An empty object is not in that group and does
  // count as a change from null.
  auto empty = [](const Json& v) {
    return v.is_null() || (v.is_array() && v.empty()) || (v.is_string() && v.get<std::string>().empty());
  };
  if (empty(b) && empty(after)) return false;
  return b != after;
}

}  // namespace

// An unresolved head becomes the empty string, which loadPolicies takes as no policies to read.
std::string policyHeadOf(repo::Repo& r) {
  auto h = r.ResolveRef(CollectionName(policyCollection));
  return h.ok() ? *h : std::string();
}

// The head is read before the documents. If a write lands during the load, the map is stored under
// the older head, and the next call sees the mismatch and reads again. The lock is not held during
// the read, so two threads may load at once. Callers hold a shared const map, which a later reload
// replaces but does not alter.
std::shared_ptr<const policyMap> loadPolicies(repo::Repo& r) {
  const std::string head = policyHeadOf(r);
  auto s = repoState(r);
  {
    std::lock_guard l(s->policyMu);
    if (!head.empty() && head == s->policyHead && s->policyByKey) return s->policyByKey;
  }
  if (head.empty()) return nullptr;
  auto found = DocFind(r, policyCollection, Json::object(), policyLoadLimit);
  if (!found.ok() && found.status().message().find("needs every member local") != std::string_view::npos) {
    (void)FetchMissingMembers(r, CollectionName(policyCollection));
    found = DocFind(r, policyCollection, Json::object(), policyLoadLimit);
  }
  // A failed read stores nothing, so the next call tries again.
  if (!found.ok()) return nullptr;
  auto m = std::make_shared<policyMap>();
  for (const auto& text : *found) {
    if (static_cast<int64_t>(m->size()) >= policyLoadLimit) break;
    auto j = base::ParseJson(text);
    if (!j.ok() || !j->is_object()) continue;
    policyDoc d;
    // A missing or null key reads as empty text, while a value of another type gives nullopt and
    // drops the whole document. Of the three texts only _id must also be non-empty.
    auto str = [&](const char* k) -> std::optional<std::string> {
      auto it = j->find(k);
      if (it == j->end() || it->is_null()) return std::string();
      if (!it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto id = str("_id"), coll = str("coll"), key = str("key");
    if (!id || !coll || !key || id->empty()) continue;
    d.ID = *id;
    d.Coll = *coll;
    d.Key = *key;
    if (auto it = j->find("value"); it != j->end()) d.Value = *it;
    if (auto it = j->find("cleared"); it != j->end()) {
      // Unlike the texts above, a null here is not taken as absent: anything but a boolean drops
      // the document.
      if (!it->is_boolean()) continue;
      d.Cleared = it->get<bool>();
    }
    (*m)[d.ID] = std::move(d);
  }
  // Head and map change under one lock, so the cache check above cannot pair a new head with an
  // old map.
  std::lock_guard l(s->policyMu);
  s->policyHead = head;
  s->policyByKey = m;
  return m;
}

// The flag tells whether a policy exists, the optional what it holds: {nullopt, false} sends the
// caller to the manifest, {nullopt, true} is a cleared policy and must not fall back. The lookup
// id has the form setPolicy writes, for example "orders|unique".
std::pair<std::optional<Json>, bool> policyValue(repo::Repo& r, std::string_view coll, std::string_view key) {
  if (samePolicyFree(coll)) return {std::nullopt, false};
  auto m = loadPolicies(r);
  if (!m) return {std::nullopt, false};
  auto it = m->find(std::string(coll) + "|" + std::string(key));
  if (it == m->end()) return {std::nullopt, false};
  if (it->second.Cleared) return {std::nullopt, true};
  return {it->second.Value, true};
}

// The two sources treat mixed lists differently: ["n", 5, "m"] gives an empty list when it comes
// from a policy, but n and m when it comes from the manifest.
std::vector<std::string> policyStrings(repo::Repo& r, std::string_view coll, std::string_view key) {
  std::vector<std::string> out;
  auto [v, found] = policyValue(r, coll, key);
  if (found) {
    if (!v || !v->is_array()) return out;
    // A list holding anything but texts does not decode as a list of strings.
    for (const auto& e : *v)
      if (!e.is_string()) return {};
    for (const auto& e : *v) out.push_back(e.get<std::string>());
    return out;
  }
  auto m = manifestKey(r, coll, key);
  if (!m || !m->is_array()) return out;
  for (const auto& e : *m)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// A policy that is cleared or not a text gives the empty string without a look at the manifest.
std::string policyString(repo::Repo& r, std::string_view coll, std::string_view key) {
  auto [v, found] = policyValue(r, coll, key);
  if (found) return v && v->is_string() ? v->get<std::string>() : std::string();
  auto m = manifestKey(r, coll, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// Any value but null is accepted, not only objects, so a caller that needs an object checks for
// it. On false, dest is left untouched.
bool policyObject(repo::Repo& r, std::string_view coll, std::string_view key, Json* dest) {
  auto [v, found] = policyValue(r, coll, key);
  std::optional<Json> got;
  if (found) {
    got = v;
  } else {
    got = manifestKey(r, coll, key);
  }
  if (!got || got->is_null()) return false;
  // Re-encoded and decoded as the destination's reader would: it must be valid JSON.
  auto re = base::ParseJson(encodeJson(*got));
  if (!re.ok()) return false;
  *dest = std::move(*re);
  return true;
}

// Without a value the entry is written as cleared rather than removed; a removed one would let the
// manifest's value show through again.
base::Status setPolicy(repo::Repo& r, std::string_view coll, std::string_view key,
                       const std::optional<Json>& value) {
  Json doc = Json::object();
  doc["_id"] = std::string(coll) + "|" + std::string(key);
  doc["coll"] = std::string(coll);
  doc["key"] = std::string(key);
  if (value) {
    doc["value"] = *value;
    doc["cleared"] = false;
  } else {
    doc["value"] = nullptr;
    doc["cleared"] = true;
  }
  auto res = DocPutTS(r, policyCollection, {doc});
  return res.ok() ? base::OkStatus() : res.status();
}

// Commits a new manifest version with the patch applied, where a null in the patch removes its
// key. Each attempt reads head, members and manifest afresh and commits guarded on that head; a
// stale base alone leads to another attempt, up to kMaxStaleRetries after the first, and any other
// error returns at once.
base::Result<repo::TableResult> declareCollectionMeta(repo::Repo& r, std::string_view coll, const Json& patch) {
  if (!patch.is_object()) return base::Error("a collection's manifest patch must be a JSON object");
  const std::string file = CollectionName(coll);
  auto g = groupCommitter(r, coll);
  base::Status last = base::Error("no commit");
  for (int attempt = 0; attempt <= kMaxStaleRetries; attempt++) {
    // Scoped to one attempt, so the shared lock is let go between retries.
    std::shared_lock pl(g->pause);
    std::string head;
    if (auto h = r.ResolveRef(file); h.ok()) head = *h;
    // The head's own members are carried whatever the merge saw: the new version supersedes it.
    ASSIGN_OR_RETURN(std::vector<std::string> baseMembers, baseMembersForWrite(r, file, head));
    ASSIGN_OR_RETURN(auto cm, collectionMembers(r, file, false, true));
    if (!cm) return base::Errorf("unknown collection {}", base::Quote(std::string(coll)));
    // Appends just the members the merge lacks: a merged list of a, c with base members a, b
    // becomes a, c, b.
    for (const auto& m : baseMembers)
      if (std::find(cm->Members.begin(), cm->Members.end(), m) == cm->Members.end()) cm->Members.push_back(m);
    Json obj = Json::object();
    if (auto body = r.ReadBlob(cm->LatestHash); body.ok()) {
      if (auto j = base::ParseJson(*body); j.ok() && j->is_object()) obj = std::move(*j);
    } else {
      // How the collection is kept (encrypted above all) must not be lost with the manifest.
      ASSIGN_OR_RETURN(auto fresh, manifestForWrite(r, file));
      if (fresh && fresh->is_object()) obj = *fresh;
    }
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      auto cur = obj.find(it.key());
      const Json* before = cur == obj.end() ? nullptr : &*cur;
      // This must come before the erase or assignment below, since before points into obj. A
      // refusal leaves nothing committed, even when earlier keys of the patch were already applied
      // to obj.
      if (!cm->Members.empty() && changesColumns(it.key(), before, it.value()))
        return base::Errorf(
            "collection {} already has members: {} changes the columns of its members and cannot be "
            "declared now",
            base::Quote(std::string(coll)), base::Quote(it.key()));
      if (it.value().is_null()) obj.erase(it.key());
      else obj[it.key()] = it.value();
    }
    repo::TableEntry e;
    e.Name = file;
    e.Members = cm->Members;
    e.Guard = true;
    e.Base = head;
    e.Compacted = false;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string& k = it.key();
      // The name, members and compacted flag travel in the entry's own fields, so a patch that
      // names them has no effect on the commit.
      if (k == "name" || k == "members" || k == "compacted" || k == "vexilTable") continue;
      if (k == "encrypted") e.Encrypted = it.value();
      e.Extra[k] = encodeJson(it.value());
    }
    auto res = coalescedCommit(r, e);
    if (res.ok()) return *res;
    last = res.status();
    if (!res.status().Is(repo::ErrStaleBase)) return last;
  }
  return last;
}

// The manifest goes first because it can refuse a change of columns, and then no policy is
// written. The entries follow one by one: an error on a later key returns with the manifest and
// the earlier entries already in place.
base::Result<repo::TableResult> declareCollectionPolicy(repo::Repo& r, std::string_view coll, const Json& patch) {
  ASSIGN_OR_RETURN(repo::TableResult res, declareCollectionMeta(r, coll, patch));
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    std::optional<Json> v;
    if (!it.value().is_null()) v = it.value();
    RETURN_IF_ERROR(setPolicy(r, coll, it.key(), v));
  }
  return res;
}

// Only node is required; name serves as a label and may stay empty.
std::optional<PrimarySpec> collectionPrimarySpec(repo::Repo& r, std::string_view coll) {
  Json v;
  if (!policyObject(r, coll, "primary", &v) || !v.is_object()) return std::nullopt;
  PrimarySpec p;
  if (auto it = v.find("node"); it != v.end() && it->is_string()) p.Node = it->get<std::string>();
  if (auto it = v.find("name"); it != v.end() && it->is_string()) p.Name = it->get<std::string>();
  if (p.Node.empty()) return std::nullopt;
  return p;
}

base::Status assertWritable(repo::Repo& r, std::string_view coll) {
  auto p = collectionPrimarySpec(r, coll);
  if (!p || p->Node == r.Config().NodeID) return base::OkStatus();
  std::string where;
  // The peer list only adds an address to the message; without a match the refusal still stands.
  if (auto peers = r.KnownPeers(0); peers.ok())
    for (const auto& peer : *peers)
      if (peer.NodeID == p->Node) {
        where = " (" + peer.Host + ":" + std::to_string(peer.Port) + ")";
        break;
      }
  const std::string label = !p->Name.empty() ? p->Name : p->Node.substr(0, 12);
  return base::Errorf(
      "collection {} has a primary: writes go to node {}{}. Write via that node's CLI or HTTP API, or demote "
      "there with `vexil doc primary <collection> --off`.",
      base::Quote(std::string(coll)), base::Quote(label), where);
}

// Walks one object level per dotted segment: "a.b" on {"a":{"b":1}} gives 1. Arrays are not
// entered, and a present null comes back as a JSON null, distinct from the nullopt of a missing
// path.
std::optional<Json> fieldValue(const Json& doc, std::string_view path) {
  const Json* cur = &doc;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string seg(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(seg);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return *cur;
}

// Checks each field twice per document: against the values seen earlier in the batch, then against
// stored documents. A document does not clash with one of the same _id, so rewriting it with its
// value unchanged passes.
base::Status enforceUnique(repo::Repo& r, std::string_view coll, const std::vector<Json>& docs,
                           const std::vector<std::string>& fields) {
  if (fields.empty() || docs.empty()) return base::OkStatus();
  std::map<std::string, Json> partial;
  for (const auto& s : collectionIndexSpecs(r, coll)) {
    if (!s.Unique || !s.Partial.is_object() || s.Partial.empty()) continue;
    auto parts = keyParts(s.Key);
    // Only single-field unique indexes contribute a partial filter here, because the checks below
    // go field by field.
    if (parts.size() == 1) partial[parts[0].Field] = s.Partial;
  }
  for (const auto& field : fields) {
    std::map<std::string, std::string> seen;  // value's JSON -> id
    const auto pf = partial.find(field);
    for (const auto& d : docs) {
      auto v = fieldValue(d, field);
      if (!v || v->is_null() || v->is_object() || v->is_array()) continue;
      if (pf != partial.end()) {
        const PartialMatch pm = matchPartial(d, pf->second);
        // A document is exempt only when the filter surely excludes it; if the match cannot be
        // decided, the check still runs.
        if (pm.known && !pm.matched) continue;
      }
      // The JSON text keeps types apart, so 1 and "1" are different values.
      const std::string key = encodeJson(*v);
      std::string id;
      if (auto it = d.find("_id"); it != d.end() && !it->is_null()) id = jsString(*it);
      if (auto s = seen.find(key); s != seen.end() && s->second != id)
        return base::Errorf("unique constraint on {}: value {} appears twice in this batch", base::Quote(field),
                            key);
      seen[key] = id;
      Json filter = Json::object();
      filter[field] = *v;
      // Stored documents outside the partial filter are not under the constraint and must not
      // count as clashes.
      if (pf != partial.end()) filter = Json{{"$and", Json::array({filter, pf->second})}};
      // Two results are enough: one may be the document itself, and a second then has to belong to
      // another _id.
      ASSIGN_OR_RETURN(auto stored, DocFind(r, coll, filter, 2));
      for (const auto& text : stored) {
        auto j = base::ParseJson(text);
        if (!j.ok() || !j->is_object()) continue;
        std::string other;
        if (auto it = j->find("_id"); it != j->end() && !it->is_null()) other = jsString(*it);
        if (other != id)
          return base::Errorf("unique constraint on {}: value {} already exists (_id {})", base::Quote(field),
                              key, other);
      }
    }
  }
  return base::OkStatus();
}

// Lets the database group the live rows by the field's value and returns the first group larger
// than one as an error. Two documents holding "x" give v = "x" and n = 2, reported as appearing 2
// times; rows with a null value are left out.
base::Status uniqueDuplicates(repo::Repo& r, std::string_view coll, const std::vector<std::string>& members,
                              std::string_view field) {
  if (members.empty()) return base::OkStatus();
  const std::string view = collectionView(coll);
  ASSIGN_OR_RETURN(std::string key, collKey(r, coll));
  ASSIGN_OR_RETURN(std::string prefix, latestCTEFor(r, coll, view, members, key));
  const std::string value = extractFrom("doc", field);
  const std::string q = prefix + " SELECT " + value +
                        " AS v, count(*) AS n FROM __latest WHERE __rn = 1 AND NOT _deleted AND " + value +
                        " IS NOT NULL GROUP BY v HAVING count(*) > 1 LIMIT 1";
  ASSIGN_OR_RETURN(std::string out, runWithViewsKeyedStmts(r, view, members, key, {}, q, true));
  std::string_view t = out;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  // Blank output counts as no duplicates, the same as an empty array.
  if (t.empty()) return base::OkStatus();
  auto rows = base::ParseJson(t);
  if (!rows.ok() || !rows->is_array()) return base::Errorf("bad duckdb output: {}", rows.status().message());
  if (rows->empty()) return base::OkStatus();
  const Json& row = (*rows)[0];
  if (!row.is_object()) return base::Errorf("bad duckdb output: {}", row.dump());
  const Json v = row.contains("v") ? row["v"] : Json();
  const Json n = row.contains("n") ? row["n"] : Json();
  return base::Errorf("cannot add unique index on {}: value {} already appears {} times",
                      base::Quote(std::string(field)), encodeJson(v), jsString(n));
}

void InstallPolicies() {
  PolicyHooks h;
  h.assertWritable = [](repo::Repo& r, std::string_view name) { return assertWritable(r, name); };
  h.enforceUnique = [](repo::Repo& r, std::string_view name, const std::vector<Json>& docs) {
    // Reading the fields first spares collections without unique fields the member fetch.
    auto fields = policyStrings(r, name, "unique");
    if (fields.empty()) return enforceUnique(r, name, docs, fields);
    // The check reads every held value: members written elsewhere are fetched for it.
    return FetchingMembers(r, name, [&] { return enforceUnique(r, name, docs, fields); });
  };
  SetPolicyHooks(std::move(h));

  IndexPolicyHooks ih;
  // Folds policyValue's pair into one optional: nullopt for no policy, a JSON null for a cleared
  // one.
  ih.get = [](repo::Repo& r, std::string_view coll, std::string_view key) -> std::optional<Json> {
    auto [v, found] = policyValue(r, coll, key);
    if (!found) return std::nullopt;
    return v ? *v : Json();
  };
  ih.set = [](repo::Repo& r, std::string_view coll, std::string_view key, const std::optional<Json>& v) {
    return setPolicy(r, coll, key, v);
  };
  ih.declare = [](repo::Repo& r, std::string_view coll, const Json& policies) -> base::Status {
    auto res = declareCollectionPolicy(r, coll, policies);
    return res.ok() ? base::OkStatus() : res.status();
  };
  ih.uniqueDuplicates = [](repo::Repo& r, std::string_view coll, std::string_view field,
                           const std::vector<std::string>& members) {
    // The hook takes field before members, the function the other way round.
    return uniqueDuplicates(r, coll, members, field);
  };
  SetIndexPolicyHooks(std::move(ih));
}

}  // namespace vexil::lake
