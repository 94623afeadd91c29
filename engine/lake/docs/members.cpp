#include "lake/docs/members.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/format.h"
#include "lake/tables/catalog.h"
#include "lake/tables/datakeys.h"
#include "lake/docs/notlocal.h"
#include "lake/repostate.h"
#include "lake/tables/views.h"

namespace vexil::lake {

namespace {

bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// ---- Manifest versions by blob hash --------------------------------------------------------

std::mutex manVerMu;
std::unordered_map<std::string, CachedVersion> manVerCache;

// One version of a merge.
struct Version {
  std::string hash;
  int64_t ts = 0;
  std::vector<std::string> members;
  bool compacted = false;
  std::vector<std::string> folded;
};

// Decodes a manifest blob into a version; none when it cannot be read or decoded (not cached).
// A blob that decodes but is no plain collection manifest is cached as skipped.
std::optional<CachedVersion> decodeVersion(repo::Repo& r, const std::string& hash) {
  auto body = r.ReadBlob(hash);
  if (!body.ok()) return std::nullopt;
  auto j = base::ParseJson(*body);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  CachedVersion v;
  auto mem = j->find("members");
  if (j->contains("vexilStripe") || mem == j->end() || !mem->is_array()) {
    v.skip = true;
  } else {
    // Member names become blob paths: a list naming anything but a blob is no manifest.
    for (const auto& e : *mem) {
      if (!e.is_string()) continue;
      if (!repo::ValidBlobName(e.get_ref<const std::string&>())) {
        v.skip = true;
        v.members.clear();
        break;
      }
      v.members.push_back(e.get<std::string>());
    }
    auto c = j->find("compacted");
    v.compacted = !v.skip && c != j->end() && c->is_boolean() && c->get<bool>();
    if (!v.skip) v.folded = manifestStrings(&*j, "folded");
  }
  cacheManifestVersion(hash, v.members, v.compacted, v.skip, v.folded);
  return v;
}

// The version of a held blob, from the cache or decoded.
std::optional<CachedVersion> versionOf(repo::Repo& r, const std::string& hash) {
  if (auto c = manifestVersionCached(hash)) return c;
  return decodeVersion(r, hash);
}

// Every version that the given versions supersede: the targets of live "prev-version" relations,
// followed down to the oldest.
std::unordered_set<std::string> supersededBy(repo::Repo& r, const std::vector<std::string>& tops) {
  std::unordered_set<std::string> seen;
  auto lease = r.DB().Acquire();
  if (!lease.ok()) return seen;
  repo::sql::Conn& c = **lease;
  std::vector<std::string> work = tops;
  std::unordered_set<std::string> walked;
  while (!work.empty()) {
    std::string h = std::move(work.back());
    work.pop_back();
    if (!walked.insert(h).second) continue;
    auto st = c.Query("SELECT to_hash FROM relations WHERE from_hash = ? AND type = 'prev-version' AND deleted = 0", h);
    if (!st.ok()) continue;
    (void)st->ForEachRow([&](const repo::sql::Stmt& row) {
      std::string to = row.Text(0);
      if (seen.insert(to).second) work.push_back(to);
    });
  }
  return seen;
}

// One walk over the versions, newest first. The first pass fetches only heads; the versions it
// passes over for that reason are noted in passedOver (their attempt is recorded in the miss
// window all the same), and the second pass, made when the first recorded nothing, tries those
// without counting the first pass's record as a recent miss.
bool walkVersions(repo::Repo& r, const std::vector<repo::FileRec>& files, bool fetchManifests,
                  bool firstPass, std::vector<Version>& recorded, std::set<std::string>& taken,
                  bool& metCompacted, std::set<std::string>& passedOver) {
  bool any = false;
  for (const auto& f : files) {
    if (taken.count(f.Hash)) continue;
    if (!r.HasBlob(f.Hash)) {
      if (f.Length > manifestFetchCap || !fetchManifests) continue;
      // Below a compacted version only a live head is worth fetching: the versions that version
      // superseded add nothing, but a late fork below it does.
      std::optional<bool> head;
      if (metCompacted) {
        head = r.IsHead(f.Hash);
        if (!*head) continue;
      }
      const bool recordedByFirst = !firstPass && passedOver.count(f.Hash);
      if (!recordedByFirst && missedManifest(f.Hash)) continue;
      if (firstPass && !(head ? *head : r.IsHead(f.Hash))) {
        passedOver.insert(f.Hash);
        continue;
      }
      if (!fetchManifest(r, f.Hash)) continue;
      clearManifestMiss(f.Hash);
    }
    auto v = versionOf(r, f.Hash);
    if (!v || v->skip) continue;
    if (v->compacted) metCompacted = true;
    recorded.push_back(Version{f.Hash, f.Ts, std::move(v->members), v->compacted, std::move(v->folded)});
    taken.insert(f.Hash);
    any = true;
  }
  return any;
}

// ---- Newest manifests by repository and collection ------------------------------------------

struct RawManifestEntry {
  std::string head;
  std::chrono::steady_clock::time_point at;
  std::shared_ptr<const base::Json> raw;
  std::vector<std::string> members;
};

using GroupKey = std::pair<const repo::Repo*, std::string>;

std::mutex rawManMu;
std::map<GroupKey, RawManifestEntry> rawManCache;
std::function<std::chrono::steady_clock::time_point()> rawManClock;
// Repositories whose close drops their entries. Guarded by rawManMu.
std::set<const repo::Repo*> closeHooked;

std::chrono::steady_clock::time_point rawNow() {
  std::function<std::chrono::steady_clock::time_point()> f;
  {
    std::lock_guard<std::mutex> lk(rawManMu);
    f = rawManClock;
  }
  return f ? f() : std::chrono::steady_clock::now();
}

// The head of the collection file; empty when it does not resolve.
std::string headOf(repo::Repo& r, const std::string& file) {
  auto h = r.ResolveRef(file);
  return h.ok() ? *h : std::string();
}

// The fresh cache entry of a collection, when there is one.
std::optional<RawManifestEntry> freshEntry(repo::Repo& r, const std::string& file, const std::string& head) {
  auto now = rawNow();
  std::lock_guard<std::mutex> lk(rawManMu);
  auto it = rawManCache.find({&r, file});
  if (it == rawManCache.end() || it->second.head != head || now - it->second.at >= rawManifestTTL)
    return std::nullopt;
  return it->second;
}

void storeEntry(repo::Repo& r, const std::string& file, RawManifestEntry e) {
  std::lock_guard<std::mutex> lk(rawManMu);
  if (closeHooked.insert(&r).second) {
    // Entries of a closed repository must never answer for another opened at the same address.
    const repo::Repo* key = &r;
    r.OnClose([key] {
      std::lock_guard<std::mutex> l(rawManMu);
      for (auto it = rawManCache.begin(); it != rawManCache.end();) {
        if (it->first.first == key)
          it = rawManCache.erase(it);
        else
          ++it;
      }
      closeHooked.erase(key);
    });
  }
  rawManCache[{&r, file}] = std::move(e);
}

std::vector<std::string> stringList(const std::shared_ptr<const base::Json>& raw, const char* key) {
  return manifestStrings(raw.get(), key);
}

}  // namespace

std::vector<std::string> manifestStrings(const base::Json* m, const char* key) {
  std::vector<std::string> out;
  if (!m || !m->is_object()) return out;
  auto it = m->find(key);
  if (it == m->end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string CollectionName(std::string_view name) {
  std::string n(name);
  if (!endsWith(n, ".collection")) n += ".collection";
  return repo::NormalizeName(n);
}

std::optional<CachedVersion> manifestVersionCached(const std::string& hash) {
  std::lock_guard<std::mutex> lk(manVerMu);
  auto it = manVerCache.find(hash);
  if (it == manVerCache.end()) return std::nullopt;
  return it->second;
}

void cacheManifestVersion(const std::string& hash, std::vector<std::string> members, bool compacted,
                          bool skip, std::vector<std::string> folded) {
  std::lock_guard<std::mutex> lk(manVerMu);
  if (manVerCache.size() >= manVerCacheMax && !manVerCache.count(hash)) manVerCache = {};
  manVerCache[hash] = CachedVersion{std::move(members), compacted, skip, std::move(folded)};
}

std::map<std::string, int64_t> noteVersionsSeen(repo::Repo& r, const std::vector<std::string>& versions) {
  std::map<std::string, int64_t> out;
  const int64_t now = base::NowUnixMillis();
  auto s = repoState(r);
  std::lock_guard l(s->mu);
  for (const auto& v : versions) out[v] = s->versionSeen.try_emplace(v, now).first->second;
  return out;
}

base::Result<std::optional<CollMembers>> collectionMembers(repo::Repo& r, std::string_view name,
                                                           bool localOnly, bool fetchManifests) {
  const std::string file = CollectionName(name);
  ASSIGN_OR_RETURN(auto files, r.ListFilesNamed(file));
  {
    std::vector<std::string> hashes;
    hashes.reserve(files.size());
    for (const auto& f : files) hashes.push_back(f.Hash);
    (void)noteVersionsSeen(r, hashes);
  }
  std::vector<Version> recorded;
  std::set<std::string> taken;
  bool metCompacted = false;
  std::set<std::string> passedOver;
  bool any = walkVersions(r, files, fetchManifests, true, recorded, taken, metCompacted, passedOver);
  if (!any && fetchManifests)
    walkVersions(r, files, fetchManifests, false, recorded, taken, metCompacted, passedOver);
  if (recorded.empty()) return std::optional<CollMembers>();

  int64_t floor = -1;
  for (const auto& v : recorded)
    if (v.compacted) floor = std::max(floor, v.ts);

  // Below the floor, a version counts only when the newest compacted version(s) do not supersede
  // it: a late fork. It then adds the members that the compacted history never listed, so it is
  // neither dropped nor reviving what was compacted away.
  std::unordered_set<std::string> superseded;
  std::unordered_set<std::string> history;
  bool below = false;
  for (const auto& v : recorded) below = below || v.ts < floor;
  if (floor >= 0 && below) {
    std::vector<std::string> tops;
    for (const auto& v : recorded)
      if (v.compacted && v.ts == floor) {
        tops.push_back(v.hash);
        history.insert(v.members.begin(), v.members.end());
      }
    superseded = supersededBy(r, tops);
    for (const auto& h : superseded) {
      std::optional<CachedVersion> v = manifestVersionCached(h);
      if (!v && r.HasBlobLocal(h)) v = decodeVersion(r, h);
      if (v && !v->skip) history.insert(v->members.begin(), v->members.end());
    }
  }

  // A member that a rewrite folded is never read again, whatever version still lists it (a
  // version committed without having seen the fold, a late fork): its rows live on in the
  // rewrite's member, and reading both would count them twice or revive deleted documents.
  std::unordered_set<std::string> have;
  for (const auto& v : recorded) have.insert(v.folded.begin(), v.folded.end());
  CollMembers out;
  int64_t latestTs = 0;
  for (const auto& v : recorded) {
    const bool fork = v.ts < floor;
    if (fork && superseded.count(v.hash)) continue;
    if (out.LatestHash.empty() || v.ts > latestTs) {
      out.LatestHash = v.hash;
      latestTs = v.ts;
    }
    for (const auto& m : v.members) {
      if (have.count(m)) continue;
      if (fork && history.count(m)) continue;
      if (localOnly && !r.HasBlob(m)) continue;
      have.insert(m);
      out.Members.push_back(m);
    }
  }
  if (out.LatestHash.empty()) return std::optional<CollMembers>();
  return std::optional<CollMembers>(std::move(out));
}

std::shared_ptr<const base::Json> latestManifestRaw(repo::Repo& r, std::string_view name) {
  const std::string file = CollectionName(name);
  const std::string head = headOf(r, file);
  if (!head.empty())
    if (auto e = freshEntry(r, file, head)) return e->raw;
  auto cm = collectionMembers(r, file, false, true);
  if (!cm.ok() || !cm->has_value()) return nullptr;
  auto body = r.ReadBlob((*cm)->LatestHash);
  if (!body.ok()) return nullptr;
  auto j = base::ParseJson(*body);
  if (!j.ok() || !j->is_object()) return nullptr;
  auto raw = std::make_shared<const base::Json>(std::move(*j));
  if (!head.empty()) storeEntry(r, file, RawManifestEntry{head, rawNow(), raw, (*cm)->Members});
  return raw;
}

namespace {

// Brings a manifest blob here from a peer, past any recent miss; a peer can be out of reach for a
// moment (between rounds, or busy), so the writer asks again a few times. True when it is held.
bool fetchForWrite(repo::Repo& r, const std::string& hash) {
  for (int attempt = 0; attempt < 3 && !r.HasBlob(hash); attempt++) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250 * attempt));
    if (fetchManifest(r, hash)) clearManifestMiss(hash);
  }
  return r.HasBlob(hash);
}

}  // namespace

base::Result<std::shared_ptr<const base::Json>> manifestForWrite(repo::Repo& r, std::string_view name) {
  if (auto raw = latestManifestRaw(r, name)) return raw;
  const std::string file = CollectionName(name);
  const std::string head = headOf(r, file);
  if (head.empty()) return std::shared_ptr<const base::Json>();
  if (!fetchForWrite(r, head))
    return base::Errorf("the newest version of {} is not held here and could not be fetched from a peer",
                        base::Quote(file));
  return latestManifestRaw(r, name);
}

base::Result<std::vector<std::string>> baseMembersForWrite(repo::Repo& r, std::string_view name,
                                                           const std::string& base) {
  if (base.empty()) return std::vector<std::string>{};
  const std::string file = CollectionName(name);
  if (!fetchForWrite(r, base))
    return base::Errorf(
        "the newest version of {} ({}) is not held here and could not be fetched from a peer; a write now "
        "would drop the members it lists",
        base::Quote(file), base::Short(base, 10));
  auto v = versionOf(r, base);
  if (!v) return base::Errorf("the newest version of {} ({}) cannot be read", base::Quote(file), base::Short(base, 10));
  if (v->skip) return std::vector<std::string>{};
  return v->members;
}

std::vector<std::string> missingHeads(repo::Repo& r, std::string_view name) {
  std::vector<std::string> out;
  auto files = r.ListFilesNamed(CollectionName(name));
  if (!files.ok()) return out;
  for (const auto& f : *files)
    if (f.Length <= manifestFetchCap && !r.HasBlob(f.Hash) && r.IsHead(f.Hash)) out.push_back(f.Hash);
  return out;
}

base::Status headsLocal(repo::Repo& r, std::string_view name) {
  const std::vector<std::string> missing = missingHeads(r, name);
  if (missing.empty()) return base::OkStatus();
  return base::WrapAs(ErrMembersNotLocal,
                      fmt::format("collection needs every member local — fetch {} missing newest version(s) ({}…)",
                                  missing.size(), base::Short(missing[0], 10)));
}

std::vector<std::string> cachedCollectionMembers(repo::Repo& r, std::string_view name) {
  const std::string file = CollectionName(name);
  const std::string head = headOf(r, file);
  if (!head.empty())
    if (auto e = freshEntry(r, file, head)) return e->members;
  auto cm = collectionMembers(r, file, false, true);
  if (!cm.ok() || !cm->has_value()) return {};
  return (*cm)->Members;
}

std::vector<std::string> collectionIndexes(repo::Repo& r, std::string_view name) {
  return stringList(latestManifestRaw(r, name), "indexes");
}
std::vector<std::string> collectionIxText(repo::Repo& r, std::string_view name) {
  return stringList(latestManifestRaw(r, name), "ixText");
}
std::vector<std::string> collectionIxArr(repo::Repo& r, std::string_view name) {
  return stringList(latestManifestRaw(r, name), "ixArr");
}
std::vector<std::string> collectionTextIndex(repo::Repo& r, std::string_view name) {
  return stringList(latestManifestRaw(r, name), "textIndex");
}

int64_t collectionRowCount(repo::Repo& r, std::string_view name) {
  const std::string file = CollectionName(name);
  auto cm = collectionMembers(r, file, true, true);
  if (!cm.ok() || !cm->has_value() || (*cm)->Members.empty()) return 0;
  auto key = collKey(r, file);
  if (!key.ok()) return 0;
  const std::string view = ViewNameOf(file);
  auto out = runWithViewsKeyedStmts(r, view, (*cm)->Members, *key, {},
                                    "SELECT count(*) AS n FROM \"" + view + "\"", true);
  if (!out.ok()) return 0;
  auto rows = base::ParseJson(*out);
  if (!rows.ok() || !rows->is_array() || rows->size() != 1 || !(*rows)[0].is_object()) return 0;
  auto n = (*rows)[0].find("n");
  if (n == (*rows)[0].end() || !n->is_number()) return 0;
  return n->is_number_integer() ? n->get<int64_t>() : static_cast<int64_t>(n->get<double>());
}

bool collectionSingleCompacted(repo::Repo& r, std::string_view name) {
  auto cm = collectionMembers(r, name, false, true);
  if (!cm.ok() || !cm->has_value() || (*cm)->Members.size() != 1) return false;
  auto raw = latestManifestRaw(r, name);
  if (!raw) return false;
  auto c = raw->find("compacted");
  return c != raw->end() && c->is_boolean() && c->get<bool>();
}

void ResetMemberCaches() {
  {
    std::lock_guard<std::mutex> lk(manVerMu);
    manVerCache.clear();
  }
  std::lock_guard<std::mutex> lk(rawManMu);
  rawManCache.clear();
}

void SetRawManClock(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard<std::mutex> lk(rawManMu);
  rawManClock = std::move(now);
}

size_t rawManCacheSize() {
  std::lock_guard<std::mutex> lk(rawManMu);
  return rawManCache.size();
}

}  // namespace vexil::lake
