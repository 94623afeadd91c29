/*
 * Replaces members of a document collection with fewer ones, joins heads that were written apart,
 * and tombstones old versions. A fold takes a member list that held still around one head, lets
 * DuckDB write the new member while commits go on, and commits a manifest guarded on that head;
 * when the head has moved, only the manifest is rebuilt, with commits paused. Each fold records
 * what it replaced under "folded" and its output under "foldOut". Merging heads relies on these
 * two keys to leave out replaced members and to detect folds that overlap. CompactCollectionPrune
 * runs the whole chain: merge, fetch, fold, prune.
 */
#include "lake/docs/rewrite.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "lake/tables/catalog.h"
#include "lake/docs/compact.h"
#include "lake/tables/datakeys.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "lake/docs/group.h"
#include "lake/tables/replicate.h"
#include "lake/tables/views.h"
#include "repo/sqlite.h"

namespace vexil::lake {

// From put.h, which cannot share a translation unit with views.h (member.h names the row and
// statistics types differently).
std::map<std::string, std::string> extrasFrom(const base::Json& raw);
base::Status schemaCompatible(const std::vector<SchemaCol>& want, const std::vector<SchemaCol>& got);

namespace {

using base::Json;

// Guards afterCopyHook. The rewrite copies the hook under this lock and calls it after letting go,
// so a hook may itself install another one.
std::mutex afterCopyMu;
std::function<void()> afterCopyHook;

// Collections read twice around one head before a stable read gives up.
constexpr int kStableAttempts = 21;

// Gives an empty string when the name does not resolve, so that a collection without a version
// also compares as unchanged: empty before and empty after.
std::string headOf(repo::Repo& r, const std::string& file) {
  auto h = r.ResolveRef(file);
  return h.ok() ? *h : std::string();
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The manifest of a version as JSON; none when its blob cannot be read or is not an object.
std::optional<Json> manifestJson(repo::Repo& r, const std::string& hash) {
  auto body = r.ReadBlob(hash);
  if (!body.ok()) return std::nullopt;
  auto j = base::ParseJson(*body);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  return *j;
}

// Missing, null and false count as not set, and so does a missing manifest. Other values, an
// object or even 0, count as set, so an unfamiliar marker leads to the encrypted road and not to
// statistics in the manifest.
bool markerSet(const Json* m) {
  if (!m || !m->is_object()) return false;
  auto it = m->find("encrypted");
  return it != m->end() && !it->is_null() && !(it->is_boolean() && !it->get<bool>());
}

// Schema and statistics of a member list, unless the collection is encrypted; a list of the
// fold's member alone takes the facts its run read back.
base::Status fillFacts(repo::Repo& r, repo::TableEntry& e, const Json* raw,
                       const std::optional<FoldFacts>& facts = std::nullopt, const std::string& fresh = "") {
  // Schema and statistics stay out of an encrypted collection's manifest, since statistics would
  // copy values out of the encrypted members. The marker is carried over, so that the new version
  // is still known as encrypted.
  if (markerSet(raw)) {
    e.Encrypted = raw->at("encrypted");
    return base::OkStatus();
  }
  const auto& members = *e.Members;
  // The facts describe the new file alone, so they serve only when it is the whole list. With
  // [kept, fresh] the schema and statistics are worked out from both members below.
  if (facts && !facts->schema.empty() && members.size() == 1 && members[0] == fresh) {
    e.Schema = facts->schema;
    if (!facts->num.empty()) e.Stats = std::map<std::string, std::map<std::string, std::vector<double>>>{{fresh, facts->num}};
    if (!facts->str.empty())
      e.StrStats = std::map<std::string, std::map<std::string, std::vector<std::string>>>{{fresh, facts->str}};
    return base::OkStatus();
  }
  auto schema = SchemaForMembers(r, members);
  // Without a common schema the rewrite ends here, before a version is committed. Statistics are
  // optional and stay unset when there are none.
  if (!schema.ok()) return base::Errorf("schema mismatch: {}", schema.status().message());
  e.Schema = *schema;
  auto [num, str] = AllStatsForMembers(r, members);
  if (num && !num->empty()) e.Stats = std::move(num);
  if (str && !str->empty()) e.StrStats = std::move(str);
  return base::OkStatus();
}

// Accepts exactly 64 lowercase hex digits. Its callers test a name with it before they ask for the
// blob or put its path into SQL.
bool blobName(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The "folded" list of a version: members it replaced, never to be read again.
std::vector<std::string> foldedOf(const Json* m) { return manifestStrings(m, "folded"); }

// Lays a patch over an entry: "indexes" and "ixText" are typed fields, other keys extras.
void applyPatch(repo::TableEntry& e, const ManifestPatch& patch) {
  // An entry without a value removes: a typed list becomes empty and an extra is erased. With
  // "ixArr" unset and "indexes" as ["p"], the entry ends with Indexes holding p and without the
  // extra ixArr.
  for (const auto& [k, v] : patch) {
    if (k == "indexes" || k == "ixText") {
      std::vector<std::string> list;
      if (v && v->is_array())
        for (const auto& s : *v)
          if (s.is_string()) list.push_back(s.get<std::string>());
      (k == "indexes" ? e.Indexes : e.IxText) = list;
      // The typed field is the one place for these two keys, so an extra of the same name is
      // dropped and cannot disagree with it.
      e.Extra.erase(k);
      continue;
    }
    if (!v) {
      e.Extra.erase(k);
      continue;
    }
    auto enc = base::EncodeJson(*v);
    if (enc.ok()) e.Extra[k] = *enc;
  }
}

// Runs "COPY (src) TO <tmp>" over a view of the members and imports the file (its file_add
// rides in the commit). The output sits in the process's private directory and goes whatever the
// outcome.
struct FoldWrite {
  // Hash is the name of the new member. Body is its file_add record, which both callers hand to
  // the entry in PreSubs so that file and version are committed together.
  repo::ImportResult imp;
  std::optional<FoldFacts> facts;  // none for an encrypted collection
};

base::Result<FoldWrite> writeFoldMember(repo::Repo& r, const std::string& file, const std::vector<std::string>& read,
                                        const std::string& key, const std::string& src, const std::string& copyOpts,
                                        const std::string& baseName) {
  // The guard object below deletes this path on each way out, the early returns of the macros
  // included. On success the import has finished by then.
  const std::string tmp = TmpParquet(baseName);
  struct Remove {
    std::string path;
    ~Remove() { (void)base::RemoveAll(path); }
  } removeTmp{tmp};
  // An empty key means a plain collection. Otherwise the copy gets the collection's key as a write
  // option, so that the rows of encrypted members do not reach the disk in the clear.
  const std::string copy = fmt::format("COPY ({}) TO {} (FORMAT parquet{}{})", src, sqlQuote(tmp), copyOpts,
                                       key.empty() ? "" : writeKeyOption(collectionKeyName));
  FoldWrite out;
  if (!key.empty()) {
    // Leaves out.facts unset, in line with a manifest that carries no schema or statistics for an
    // encrypted collection.
    auto run = runWithViewsKeyedStmts(r, ViewNameOf(file), read, key, {}, copy, false);
    if (!run.ok()) return run.status();
  } else {
    // Plain collections: the footer is read back in the same run.
    const std::string bin = DuckdbBinary();
    if (bin.empty()) return base::Error("document collections need DuckDB (install the duckdb CLI or set VEXIL_DUCKDB)");
    std::string paths;
    for (const auto& m : read) {
      // One missing member stops the copy: the new version replaces the whole list that was read,
      // so the rows of a skipped member would disappear with it.
      if (!blobName(m) || !r.HasBlob(m))
        return base::Errorf("view {}: member {}… not local — vexil fetch it first", base::Quote(ViewNameOf(file)),
                            base::Short(m, 10));
      paths += (paths.empty() ? "" : ",") + sqlQuote(r.BlobPathEnsured(m));
    }
    // src selects from the collection by this view name. union_by_name fills a column that one
    // member lacks with nulls, where matching by position would fail or mix columns up.
    const std::string view = fmt::format("CREATE OR REPLACE VIEW \"{}\" AS SELECT * FROM read_parquet([{}], union_by_name=true);",
                                         sqlIdent(ViewNameOf(file)), paths);
    ASSIGN_OR_RETURN(FoldFacts f, copyFoldWithFacts(bin, {view}, copy, tmp));
    out.facts = std::move(f);
  }
  // For the file "prep.collection" and the base name "compact" the import is recorded as
  // "prep.collection.compact.parquet".
  ASSIGN_OR_RETURN(out.imp, r.ImportFile(tmp, file + "." + baseName + ".parquet"));
  return out;
}

// A missing manifest, a missing key and a value that is no string all give an empty string, which
// callers read as not set.
std::string stringOf(const Json* m, const char* key) {
  if (!m || !m->is_object()) return "";
  auto it = m->find(key);
  return it != m->end() && it->is_string() ? it->get<std::string>() : "";
}

// Heals heads of which some (clash) folded common members concurrently: one full compaction over
// the members every head lists, the clashing folds' outputs replaced by the members they consumed.
base::Result<int> refoldHeads(repo::Repo& r, const std::string& file, const std::vector<std::string>& order,
                              const std::vector<Json>& mans, const std::set<size_t>& clash, const std::string& base) {
  // Works out which members hold each row once. Say head A folded m1 and m2 into f1 and lists [f1,
  // m3], while head B folded m1 into f2 and lists [f2, m2, m3]. Both outputs are discarded, the
  // sources are m1 and m2, and the list to read becomes [m3, m2, m1]: m3 and m2 from the heads,
  // then m1, which neither head lists any more.
  std::set<std::string> outs, sources, otherFolded;
  for (size_t i = 0; i < mans.size(); i++) {
    const auto f = foldedOf(&mans[i]);
    if (clash.count(i)) {
      outs.insert(stringOf(&mans[i], "foldOut"));
      sources.insert(f.begin(), f.end());
    } else {
      // What a head outside the clash folded stays out, because that version has already replaced
      // it, unless a clashing fold consumed it too: then it is needed as a source.
      otherFolded.insert(f.begin(), f.end());
    }
  }
  std::vector<std::string> read;
  for (const auto& j : mans)
    for (const auto& m : manifestStrings(&j, "members"))
      if (!outs.count(m) && (sources.count(m) || !otherFolded.count(m)) && !contains(read, m)) read.push_back(m);
  for (const auto& m : sources)
    if (!contains(read, m)) read.push_back(m);
  // Sources that another node folded away may not be held here, so they are fetched. The result of
  // the fetch is not used; the second look at what is held decides. Folding an incomplete set
  // would lose the missing rows, hence the error.
  std::vector<std::string> missing;
  for (const auto& m : read)
    if (!r.HasBlob(m)) missing.push_back(m);
  if (!missing.empty()) (void)FetchMembers(r, missing);
  missing.clear();
  for (const auto& m : read)
    if (!r.HasBlob(m)) missing.push_back(m);
  if (!missing.empty())
    return base::Errorf("fork-heal of {} needs {} member(s) that concurrent folds consumed — fetch them first ({}…)",
                        base::Quote(file), missing.size(), base::Short(missing[0], 10));

  auto raw = latestManifestRaw(r, file);
  // The first part names the index columns for the new file and also goes into the manifest patch;
  // the second goes into the patch alone. Without an installed function the columns come from the
  // index lists of the newest manifest and the second part stays empty.
  std::pair<memberCols, std::string> wanted;
  if (auto f = CompactWanted.Get()) {
    ASSIGN_OR_RETURN(wanted, f(r, file));
  } else {
    wanted.first.Num = manifestStrings(raw.get(), "indexes");
    wanted.first.Text = manifestStrings(raw.get(), "ixText");
    wanted.first.Arr = manifestStrings(raw.get(), "ixArr");
    wanted.first.Search = manifestStrings(raw.get(), "ixsText");
    wanted.first.Geo = stringOf(raw.get(), "geoIndex");
  }
  // Stays 0 when no function is installed, meaning that no sync point of the peers is known.
  int64_t synced = 0;
  if (auto f = PeersSyncedUntil.Get()) synced = f(r);
  ASSIGN_OR_RETURN(auto src, compactSrc(r, file, wanted.first, r.NowMillis(), synced));
  ASSIGN_OR_RETURN(std::string key, collKey(r, file));
  ASSIGN_OR_RETURN(FoldWrite written, writeFoldMember(r, file, read, key, src.first, src.second, "compact"));
  const repo::ImportResult& imp = written.imp;

  repo::TableEntry e;
  e.Name = file;
  e.Members = std::vector<std::string>{imp.Hash};
  e.Compacted = true;
  // A head that moved after base was resolved makes this commit fail, so a put landing meanwhile
  // is not overwritten. There is no retry here: the error goes to the caller, and a later heal
  // starts from the new heads.
  e.Guard = true;
  e.Base = base;
  e.Indexes = manifestStrings(raw.get(), "indexes");
  e.IxText = manifestStrings(raw.get(), "ixText");
  e.TextIndex = manifestStrings(raw.get(), "textIndex");
  if (raw) e.Extra = extrasFrom(*raw);
  e.PreSubs.push_back(repo::SubOpRec{"file_add", imp.Body});
  applyPatch(e, rewritePatch(wanted.first, wanted.second, {}));
  // Records all that was read, the discarded outputs and what the other heads had folded, so that
  // a version still listing one of them cannot bring its rows back. The new hash is taken out
  // because output identical to a source would have the source's hash and would hide itself.
  std::set<std::string> gone(read.begin(), read.end());
  gone.insert(outs.begin(), outs.end());
  gone.insert(otherFolded.begin(), otherFolded.end());
  gone.erase(imp.Hash);
  if (auto enc = base::EncodeJson(Json(std::vector<std::string>(gone.begin(), gone.end()))); enc.ok())
    e.Extra["folded"] = *enc;
  e.Extra["foldOut"] = base::JsonQuote(imp.Hash);
  // The new member is the only one listed, so it is the base as well.
  e.Extra["base"] = base::JsonQuote(imp.Hash);
  RETURN_IF_ERROR(fillFacts(r, e, raw.get(), written.facts, imp.Hash));
  auto res = r.CommitTables({e});
  if (!res.ok()) return base::Wrapf(res.status(), "committing merged head");
  // The other heads go only after the merged version is committed. The other way round, a failed
  // commit would leave documents that only those heads list without a live version.
  std::vector<std::string> losers(order.begin() + 1, order.end());
  if (auto st = r.TombstoneFiles(losers); !st.ok())
    return base::Wrapf(st, "tombstoning {} losing head(s)", losers.size());
  ResetMemberCaches();
  return 1;
}

}  // namespace

// Installs a function that runs after the new member is imported and before the version is
// committed. This is the gap in which another writer can move the head, so a test can use it to
// force the retry. An empty function removes the hook.
void SetRewriteAfterCopyForTest(std::function<void()> f) {
  std::lock_guard<std::mutex> lk(afterCopyMu);
  afterCopyHook = std::move(f);
}

// Reads the head, then the members, then the head again, and accepts the list only when both heads
// agree. Otherwise members of one version could be paired with the hash of another, and a commit
// guarded on that hash would pass with the wrong list. It does not pause commits itself, so that
// the retry in rewriteCollectionSubset can call it inside its own pause.
base::Result<std::optional<StableRead>> stableCollectionReadPaused(repo::Repo& r, std::string_view name) {
  const std::string file = CollectionName(name);
  for (int i = 0; i < kStableAttempts; i++) {
    const std::string before = headOf(r, file);
    // The head's own members are carried whatever the merge saw: a rewrite supersedes it.
    ASSIGN_OR_RETURN(std::vector<std::string> baseMembers, baseMembersForWrite(r, file, before));
    ASSIGN_OR_RETURN(auto cm, collectionMembers(r, file, false, true));
    const std::string after = headOf(r, file);
    if (before != after) continue;
    // No merged view and no base members means that there is no such collection, which callers
    // must tell apart from an empty list.
    if (!cm && baseMembers.empty()) return std::optional<StableRead>();
    std::vector<std::string> members = cm ? cm->Members : std::vector<std::string>{};
    // A merged list [a, b] and a head listing [b, c] give [a, b, c].
    for (const auto& m : baseMembers)
      if (!contains(members, m)) members.push_back(m);
    return std::optional<StableRead>(StableRead{members, after});
  }
  return base::Errorf("collection {} too busy to read a stable member list", base::Quote(file));
}

// Holds back the collection's commits during the read, so that a burst of puts does not use up the
// attempts.
base::Result<std::optional<StableRead>> stableCollectionRead(repo::Repo& r, std::string_view name) {
  const std::string file = CollectionName(name);
  return pauseCommits(r, file, [&] { return stableCollectionReadPaused(r, file); });
}

// Folds foldMembers, or the whole list when unset, into one new member written by src, a query
// over the view of those members. keepMembers are listed again as they are, and members named in
// neither list are carried over. Fails when a named member is no longer in the collection, before
// the copy or at a retry, since the plan behind the fold is then out of date.
base::Result<repo::TableResult> rewriteCollectionSubset(repo::Repo& r, std::string_view name, const std::string& src,
                                                        const std::string& baseName, const std::string& copyOpts,
                                                        const ManifestPatch& patch,
                                                        const std::optional<std::vector<std::string>>& foldMembers,
                                                        const std::vector<std::string>& keepMembers) {
  const std::string file = CollectionName(name);
  const auto lost = [&] {
    return base::Errorf("fold of {} lost to a concurrent rewrite — retry later", base::Quote(file));
  };
  ASSIGN_OR_RETURN(auto stable, stableCollectionRead(r, file));
  if (!stable) return base::Errorf("unknown collection {}", base::Quote(file));

  // What the new member replaces, and what it reads.
  std::vector<std::string> fold = foldMembers ? *foldMembers : stable->members;
  // Kept members are not replaced but are checked along with the folded ones: the new version
  // names them outright, so they must still be listed when it is committed.
  std::vector<std::string> consumed = fold;
  for (const auto& k : keepMembers)
    if (!contains(consumed, k)) consumed.push_back(k);
  for (const auto& m : consumed)
    if (!contains(stable->members, m)) return lost();
  for (const auto& m : fold)
    if (!blobName(m) || !r.HasBlob(m))
      return base::Errorf("member {} is not held here; a partial holder must not fold", base::Short(m, 10));

  auto raw = latestManifestRaw(r, file);
  ASSIGN_OR_RETURN(std::string key, collKey(r, file));

  ASSIGN_OR_RETURN(FoldWrite written, writeFoldMember(r, file, fold, key, src, copyOpts, baseName));
  const repo::ImportResult& imp = written.imp;
  const std::string fresh = imp.Hash;
  {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lk(afterCopyMu);
      hook = afterCopyHook;
    }
    if (hook) hook();
  }

  // The entry, from the newest manifest.
  repo::TableEntry e;
  e.Name = file;
  e.Guard = true;
  // Guards on the head the list was read at, not on the head as it is now. The copy can take long,
  // and a commit made during it has to show up as a stale base.
  e.Base = stable->head;
  e.Compacted = true;
  e.Indexes = manifestStrings(raw.get(), "indexes");
  e.IxText = manifestStrings(raw.get(), "ixText");
  e.TextIndex = manifestStrings(raw.get(), "textIndex");
  if (raw) e.Extra = extrasFrom(*raw);
  e.PreSubs.push_back(repo::SubOpRec{"file_add", imp.Body});
  applyPatch(e, patch);
  // The base: a full compaction's member; a kept base stays; any other is gone.
  const bool full = !foldMembers && keepMembers.empty();
  {
    std::string oldBase;
    if (raw && raw->is_object())
      if (auto it = raw->find("base"); it != raw->end() && it->is_string()) oldBase = it->get<std::string>();
    if (full) e.Extra["base"] = base::JsonQuote(fresh);
    else if (!oldBase.empty() && contains(keepMembers, oldBase) && !contains(fold, oldBase))
      e.Extra["base"] = base::JsonQuote(oldBase);
    else e.Extra.erase("base");
  }
  // The members this version replaces: reads leave them out wherever they are still listed.
  {
    // A fold whose output equals one of its sources byte for byte has the same hash. Recording it
    // as folded would hide the rows just written, so it is left out.
    std::vector<std::string> folded;
    for (const auto& m : fold)
      if (m != fresh) folded.push_back(m);
    if (auto enc = base::EncodeJson(Json(folded)); enc.ok()) e.Extra["folded"] = *enc;
    e.Extra["foldOut"] = base::JsonQuote(fresh);
  }
  // Kept members come first, then the new one, then whatever else is listed. With [a, b, c, d]
  // current, b and c folded and a kept, the result is [a, fresh, d]; a member e put during the
  // copy is appended at the retry.
  const auto membersFrom = [&](const std::vector<std::string>& current) {
    std::vector<std::string> out = keepMembers;
    if (!contains(out, fresh)) out.push_back(fresh);
    for (const auto& m : current)
      if (!contains(consumed, m) && !contains(out, m)) out.push_back(m);
    return out;
  };
  e.Members = membersFrom(stable->members);
  RETURN_IF_ERROR(fillFacts(r, e, raw.get(), written.facts, fresh));

  auto res = r.CommitTables({e});
  // Only a stale base is worth another try; other errors end the rewrite. The copy is not
  // repeated: the new member stays right as long as the consumed members are still listed, so only
  // the manifest is built again.
  for (int attempt = 0; !res.ok() && res.status().Is(repo::ErrStaleBase) && attempt < kRewriteRetries; attempt++) {
    base::Status give;
    // Reading the new head and committing on it share one pause, so that queued puts do not move
    // the head in between and make this attempt stale as well.
    res = pauseCommits(r, file, [&]() -> base::Result<std::vector<repo::TableResult>> {
      auto now = stableCollectionReadPaused(r, file);
      if (!now.ok() || !*now)
        return base::Errorf("fold lost the collection mid-retry: {}",
                            now.ok() ? std::string("no version") : now.status().message());
      e.Base = (*now)->head;
      // A consumed member that has gone was replaced by another rewrite. Its rows may be in that
      // rewrite's output already, and listing this one beside it would count them twice.
      for (const auto& m : consumed)
        if (!contains((*now)->members, m)) return lost();
      e.Members = membersFrom((*now)->members);
      if (!markerSet(raw.get())) {
        const auto cur = currentTable(r, file);
        std::vector<SchemaCol> want = e.Schema;
        // The schema of the first attempt is kept and compared with the current table's, which
        // covers members that other writers added meanwhile.
        if (cur && !cur->Schema.empty()) {
          if (auto st = schemaCompatible(cur->Schema, e.Schema); !st.ok())
            return base::Errorf("schema mismatch: {}", st.message());
        }
        // Statistics of carried-over members from the current manifest, computed for the rest.
        std::map<std::string, std::map<std::string, std::vector<double>>> num = e.Stats.value_or(decltype(num){});
        std::map<std::string, std::map<std::string, std::vector<std::string>>> str =
            e.StrStats.value_or(decltype(str){});
        std::vector<std::string> missing;
        // The maps start with what earlier attempts found. If fresh is known and the list is now
        // [fresh, m9], fresh is skipped, and m9 takes its statistics from the current manifest or,
        // when that has none, is read from its file.
        for (const auto& m : *e.Members) {
          if (num.count(m) || str.count(m)) continue;
          bool had = false;
          if (cur) {
            if (auto it = cur->Stats.find(m); it != cur->Stats.end()) num[m] = it->second, had = true;
            if (auto it = cur->StrStats.find(m); it != cur->StrStats.end()) str[m] = it->second, had = true;
          }
          if (!had) missing.push_back(m);
        }
        if (!missing.empty()) {
          auto [n2, s2] = AllStatsForMembers(r, missing);
          if (n2) num.insert(n2->begin(), n2->end());
          if (s2) str.insert(s2->begin(), s2->end());
        }
        // A member can leave the list between two attempts; its statistics from the earlier one
        // must not stay in a version that no longer names it.
        std::set<std::string> listed(e.Members->begin(), e.Members->end());
        std::erase_if(num, [&](const auto& kv) { return !listed.count(kv.first); });
        std::erase_if(str, [&](const auto& kv) { return !listed.count(kv.first); });
        // An empty map goes back to unset, as fillFacts leaves it.
        e.Stats = num.empty() ? std::nullopt : std::optional(num);
        e.StrStats = str.empty() ? std::nullopt : std::optional(str);
      }
      return r.CommitTables({e});
    });
  }
  if (!res.ok()) return res.status();
  return (*res)[0];
}

// A name has several heads when versions were built without knowledge of each other; the list
// keeps those that are still heads.
base::Result<std::vector<std::string>> liveHeadHashes(repo::Repo& r, const std::string& file) {
  ASSIGN_OR_RETURN(auto files, r.ListFilesNamed(file));
  std::vector<std::string> out;
  for (const auto& f : files)
    if (r.IsHead(f.Hash)) out.push_back(f.Hash);
  return out;
}

// Joins the members of the heads that can be read, less what these heads folded, and commits the
// result on the resolved head. Overlapping folds go to refoldHeads instead. Returns 1 after a
// merge, whatever the number of heads, and 0 when fewer than two can be read.
base::Result<int> mergeCollectionHeads(repo::Repo& r, std::string_view name) {
  const std::string file = CollectionName(name);
  ASSIGN_OR_RETURN(auto heads, liveHeadHashes(r, file));
  if (heads.size() < 2) return 0;
  // A head whose manifest cannot be had now stays for a later heal: its node may be offline.
  std::vector<std::string> reachable;
  for (const auto& h : heads) {
    if (r.HasBlob(h) || fetchManifest(r, h)) reachable.push_back(h);
    else std::fprintf(stderr, "fork-heal %s: forked head %s is not reachable now; kept\n", file.c_str(),
                      std::string(base::Short(h, 10)).c_str());
  }
  if (reachable.empty()) return base::Errorf("no forked head of {} is held by this node or any peer", file);
  if (reachable.size() < 2) return 0;
  ASSIGN_OR_RETURN(std::string base, r.ResolveRef(file));
  // The resolved head goes first when its manifest is at hand. The heads from the second on are
  // tombstoned after the merge.
  std::vector<std::string> order;
  if (contains(reachable, base)) order.push_back(base);
  for (const auto& h : reachable)
    if (h != base) order.push_back(h);
  std::vector<std::string> members;
  std::unordered_set<std::string> folded;
  std::vector<Json> mans;
  for (const auto& h : order) {
    auto body = r.ReadBlob(h);
    if (!body.ok()) return base::Wrapf(body.status(), "forked head {} unreadable", base::Short(h, 10));
    auto j = base::ParseJson(*body);
    // A head that can be read but lists no members stops the heal. Passing over it would tombstone
    // it at the end without knowing what it held.
    if (!j.ok() || !j->is_object() || !j->contains("members"))
      return base::Errorf("forked head {} is not a manifest", base::Short(h, 10));
    for (const auto& m : foldedOf(&*j)) folded.insert(m);
    mans.push_back(std::move(*j));
  }
  // Folds made on two nodes at once from common members each hold those members' rows: reading
  // both would count them twice. Fold again from what they consumed.
  {
    std::set<size_t> clash;
    for (size_t i = 0; i < mans.size(); i++)
      for (size_t j = i + 1; j < mans.size(); j++) {
        // Two folds clash when their outputs differ and their sources overlap: [m1, m2] into f1
        // and [m2, m3] into f2 share m2, while folds of [m1] and [m2] do not clash. Equal outputs
        // are the same fold seen in two heads, and a head without an output has no fold to
        // compare.
        const std::string oi = stringOf(&mans[i], "foldOut"), oj = stringOf(&mans[j], "foldOut");
        if (oi.empty() || oj.empty() || oi == oj) continue;
        const auto fi = foldedOf(&mans[i]), fj = foldedOf(&mans[j]);
        if (std::any_of(fi.begin(), fi.end(), [&](const std::string& m) { return contains(fj, m); }))
          clash.insert(i), clash.insert(j);
      }
    if (!clash.empty()) return refoldHeads(r, file, order, mans, clash, base);
  }
  // The folded set covers all heads, so a member that one head replaced is dropped even where
  // another still lists it. A head [f1, m3] that folded m1 and m2, joined with [m1, m2, m4], gives
  // [f1, m3, m4].
  for (const auto& j : mans)
    for (const auto& m : manifestStrings(&j, "members"))
      if (!folded.count(m) && !contains(members, m)) members.push_back(m);

  auto raw = latestManifestRaw(r, file);
  repo::TableEntry e;
  e.Name = file;
  e.Members = members;
  e.Indexes = collectionIndexes(r, file);
  e.IxText = collectionIxText(r, file);
  e.TextIndex = collectionTextIndex(r, file);
  if (raw) e.Extra = extrasFrom(*raw);
  // Every head's folded members stay recorded, so no read takes them from another version.
  if (!folded.empty()) {
    std::vector<std::string> all(folded.begin(), folded.end());
    std::sort(all.begin(), all.end());
    if (auto enc = base::EncodeJson(Json(all)); enc.ok()) e.Extra["folded"] = *enc;
  }
  // A base that one head folded away is no base of the merge.
  if (auto it = e.Extra.find("base"); it != e.Extra.end()) {
    // The extra holds JSON text with its quotes, so it is parsed before it is compared with the
    // bare hashes in the list.
    auto b = base::ParseJson(it->second);
    if (!b.ok() || !b->is_string() || !contains(members, b->get<std::string>())) e.Extra.erase(it);
  }
  e.Guard = true;
  e.Base = base;
  if (markerSet(raw.get())) {
    e.Encrypted = raw->at("encrypted");
  } else {
    auto schema = SchemaForMembers(r, members);
    if (!schema.ok()) return base::Errorf("schema across forked heads: {}", schema.status().message());
    e.Schema = *schema;
    auto [num, str] = AllStatsForMembers(r, members);
    if (num && !num->empty()) e.Stats = std::move(num);
    if (str && !str->empty()) e.StrStats = std::move(str);
  }
  auto res = r.CommitTables({e});
  if (!res.ok()) return base::Wrapf(res.status(), "committing merged head");
  std::vector<std::string> losers(order.begin() + 1, order.end());
  if (auto st = r.TombstoneFiles(losers); !st.ok())
    return base::Wrapf(st, "tombstoning {} losing head(s)", losers.size());
  ResetMemberCaches();
  return 1;
}

// Tombstones versions other than the head, oldest stamp first, and leaves members alone. A max
// above 0 limits one call: of five old versions, a max of 2 takes the two oldest. Zero or less
// takes all. Unlike pruneAncestors it does not ask how far the peers have synced.
base::Result<int> pruneTableHistory(repo::Repo& r, const std::string& file, int max) {
  const std::string head = headOf(r, file);
  if (head.empty()) return base::Errorf("no head manifest for {}", base::Quote(file));
  ASSIGN_OR_RETURN(auto files, r.ListFilesNamed(file));
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.Ts < b.Ts; });
  std::vector<std::string> old;
  for (const auto& f : files)
    if (f.Hash != head) old.push_back(f.Hash);
  if (max > 0 && static_cast<int>(old.size()) > max) old.resize(max);
  if (old.empty()) return 0;
  RETURN_IF_ERROR(r.TombstoneFiles(old));
  return static_cast<int>(old.size());
}

namespace {

// (versions, members) tombstoned.
base::Result<std::pair<int, int>> pruneAncestors(repo::Repo& r, std::string_view name) {
  const std::string file = CollectionName(name);
  ASSIGN_OR_RETURN(auto files, r.ListFilesNamed(file));
  const std::pair<int, int> none{0, 0};
  if (files.size() < 2) return none;
  const std::string head = headOf(r, file);
  if (head.empty() || !r.HasBlob(head)) return none;
  const auto syncedFn = PeersSyncedUntil.Get();
  const int64_t synced = syncedFn ? syncedFn(r) : 0;
  // Without a sync point of the peers no version can be shown to be unneeded, so nothing goes.
  if (synced <= 0) return none;
  std::map<std::string, int64_t> ts;
  std::vector<std::string> hashes;
  for (const auto& f : files) {
    ts[f.Hash] = f.Ts;
    hashes.push_back(f.Hash);
  }
  const std::map<std::string, int64_t> seen = noteVersionsSeen(r, hashes);

  // The head's ancestors through "prev-version". One is dead once the version built on it was
  // here before every known peer last ended a sync round with nothing left: no peer builds on it
  // or needs its members any more. A version this node committed was here at its stamp; one from
  // another node only since this node first listed it, since it may arrive long after its stamp
  // (its node was away, or its clock runs behind) and a peer that ended its round before then has
  // not seen it.
  std::set<std::string> dead;
  {
    auto lease = r.DB().Acquire();
    if (!lease.ok()) return lease.status();
    repo::sql::Conn& c = **lease;
    const std::string self = r.Config().NodeID;
    // When a version was here, or none if it is not listed. With stamp 500 and first listing 900,
    // a version from another node counts from 900 and one of this node from 500. A foreign version
    // without a noted time gets the largest value, so it does not count as synced.
    auto here = [&](const std::string& h) -> std::optional<int64_t> {
      if (!ts.count(h)) return std::nullopt;
      auto st = c.Query("SELECT COALESCE(origin, '') FROM files WHERE hash = ?", h);
      std::string origin;
      if (st.ok()) (void)st->ForEachRow([&](const repo::sql::Stmt& row) { origin = row.Text(0); });
      if (!origin.empty() && origin == self) return ts[h];
      auto it = seen.find(h);
      return std::max(ts[h], it != seen.end() ? it->second : std::numeric_limits<int64_t>::max());
    };
    struct Step {
      std::string hash;
      int64_t childHere;  // when the version built on it was here (a version not listed takes its child's)
    };
    // Walks from the head towards older versions. With a sync point of 1000 and a head here since
    // 1200, its predecessor p stays, since a peer may still build on it. If p was here at 700, the
    // version before p is dead, because p itself had reached the peers by then.
    std::vector<Step> work = {{head, here(head).value_or(std::numeric_limits<int64_t>::max())}};
    std::set<std::string> walked;
    while (!work.empty()) {
      Step w = work.back();
      work.pop_back();
      // Merged heads can lead to the same ancestor by several routes; each version is expanded
      // once, which also ends the walk if the relations form a loop.
      if (!walked.insert(w.hash).second) continue;
      const int64_t hHere = here(w.hash).value_or(w.childHere);
      auto st = c.Query("SELECT to_hash FROM relations WHERE from_hash = ? AND type = 'prev-version' AND deleted = 0",
                        w.hash);
      // A failed query ends this branch only. The ancestors behind it are not marked through it
      // and stay.
      if (!st.ok()) continue;
      std::vector<std::string> prevs;
      (void)st->ForEachRow([&](const repo::sql::Stmt& row) { prevs.push_back(row.Text(0)); });
      for (const auto& p : prevs) {
        if (ts.count(p) && hHere < synced) dead.insert(p);
        work.push_back({p, hHere});
      }
    }
  }
  // The head stays whatever the relations say.
  dead.erase(head);
  if (dead.empty()) return none;
  std::vector<std::string> deadList(dead.begin(), dead.end());
  // Members only dead versions list go with them.
  std::set<std::string> kept, orphan;
  // Versions that remain, other heads included, protect the members they list. "*" cannot be a
  // member hash and marks this protection as incomplete.
  for (const auto& f : files) {
    if (dead.count(f.Hash)) continue;
    if (auto j = manifestJson(r, f.Hash)) {
      for (const auto& m : manifestStrings(&*j, "members")) kept.insert(m);
    } else {
      // A remaining version that cannot be read here may list anything: no member goes.
      kept.insert("*");
    }
  }
  for (const auto& d : deadList)
    if (auto j = manifestJson(r, d))
      for (const auto& m : manifestStrings(&*j, "members"))
        if (!kept.count(m)) orphan.insert(m);
  // Versions go before members. If the second step fails, unlisted members stay behind; in the
  // reverse order a live version could list members that are already tombstoned.
  RETURN_IF_ERROR(r.TombstoneFiles(deadList));
  ResetMemberCaches();
  int members = 0;
  if (!kept.count("*") && !orphan.empty()) {
    std::vector<std::string> list(orphan.begin(), orphan.end());
    if (auto st = r.TombstoneFiles(list); !st.ok())
      return base::Wrapf(st, "tombstoning {} superseded member(s)", list.size());
    members = static_cast<int>(list.size());
  }
  return std::make_pair(static_cast<int>(deadList.size()), members);
}

}  // namespace

// Reports the versions only, though members that no remaining version lists are tombstoned as
// well.
base::Result<int> PruneCollectionAncestors(repo::Repo& r, std::string_view name) {
  ASSIGN_OR_RETURN(auto n, pruneAncestors(r, name));
  return n.first;
}

// The order matters: heads are merged so that the fold sees one list, missing members are fetched
// because a fold needs them here, and pruning comes last because the fold makes a new head. The
// result holds the members folded and the members tombstoned; the number of pruned versions is not
// passed on.
base::Result<PruneCounts> CompactCollectionPrune(repo::Repo& r, std::string_view name) {
  const std::string file = CollectionName(name);
  if (auto healed = mergeCollectionHeads(r, file); !healed.ok())
    return base::Wrapf(healed.status(), "merging forked heads");
  // Up to three rounds, ending early when none is missing or a round fails. A gap that remains is
  // not an error at this point.
  for (int i = 0; i < 3; i++) {
    FetchCounts got = FetchMissingMembers(r, file);
    if (!got.Err.ok() || got.Missing == 0) break;
  }
  ResetMemberCaches();
  ASSIGN_OR_RETURN(CompactResult folded, DocCompactCapped(r, file));
  if (!currentTable(r, file)) return base::Errorf("no head manifest after compacting {}", base::Quote(file));
  ASSIGN_OR_RETURN(auto pruned, pruneAncestors(r, file));
  return PruneCounts{folded.members, pruned.second};
}

// Compares the member list with the blobs held here: 3 held of 5 means that two have yet to be
// fetched. An unknown table and a failed merge both return the counts as they were initialised.
MembersCount MembersHeld(repo::Repo& r, std::string_view table) {
  MembersCount out;
  // Every current version counts: a table or collection written on several nodes lists the
  // members of all of them.
  auto t = mergedTable(r, table);
  if (!t.ok() || !t->has_value()) return out;
  out.total = static_cast<int>((*t)->Man.Members.size());
  for (const auto& h : (*t)->Man.Members)
    if (r.HasBlob(h)) out.held++;
  return out;
}

}  // namespace vexil::lake
