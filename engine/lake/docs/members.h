// Collection heads and member lists.
//
// A document collection is the library file "<name>.collection"; every commit adds a version whose
// blob is a manifest listing member Parquet blobs. Two nodes committing from one base leave two
// live versions side by side, so a collection is read as the merge of every version since the
// newest compacted one: the newest version's members first, then those only older versions still
// name. A late fork committed below a compacted version still contributes the members the
// compacted version never listed in its own history.
//
// Two process-wide caches keep this cheap: decoded manifest versions by blob hash (blobs never
// change), and the newest manifest of each open collection for 250 ms while its head is unchanged
// (dropped when the repository closes).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "repo/repo.h"

namespace vexil::lake {

struct CollMembers {
  std::vector<std::string> Members;  // member blob hashes in merge order, no duplicates
  std::string LatestHash;            // manifest blob of the version with the greatest timestamp
  friend bool operator==(const CollMembers&, const CollMembers&) = default;
};

// Entries of the version cache before it is dropped whole, and the life of a newest-manifest entry.
inline constexpr size_t manVerCacheMax = 16384;
inline constexpr std::chrono::milliseconds rawManifestTTL{250};
// Manifests above this size that are not held here are never fetched for a merge.
inline constexpr int64_t manifestFetchCap = 1 << 20;

// The library file of a collection: ".collection" appended unless present, then normalised (a
// leading "main." is dropped).
std::string CollectionName(std::string_view name);

// The texts of a manifest's list under key (other elements passed over); empty when it has none.
std::vector<std::string> manifestStrings(const base::Json* m, const char* key);

// Merges the member lists of the collection's live versions. none: the collection has no usable
// version. The error is only the repository's failure to list the versions.
base::Result<std::optional<CollMembers>> collectionMembers(repo::Repo& r, std::string_view name,
                                                           bool localOnly, bool fetchManifests);

// When this node first listed each of the given collection versions (Unix ms of the system
// clock, the clock of the caught-up records), noting now for those not listed before. Kept for the
// life of the process per open repository; a version committed elsewhere counts as here only from
// then, whatever its stamp says.
std::map<std::string, int64_t> noteVersionsSeen(repo::Repo& r, const std::vector<std::string>& versions);

// The newest manifest as a JSON object (shared, read-only), or null.
std::shared_ptr<const base::Json> latestManifestRaw(repo::Repo& r, std::string_view name);
// The newest manifest for a writer, or null when the collection has no version yet. A writer
// must know how the collection is kept (encrypted above all), so a head whose manifest is not
// held here is fetched at once, past any recent miss, and one that cannot be had is an error:
// writing as if the collection were new would put a document in the clear.
base::Result<std::shared_ptr<const base::Json>> manifestForWrite(repo::Repo& r, std::string_view name);
// The member list of the version a write replaces (its base: the collection's head), for a writer
// that must carry every one of them into its new version. A base manifest not held here is
// fetched at once, past any recent miss; one that cannot be had or read is an error: a version
// built without it would supersede the base and drop the members only it lists. An empty base
// has no members; a base that is no plain collection manifest lists none.
base::Result<std::vector<std::string>> baseMembersForWrite(repo::Repo& r, std::string_view name,
                                                           const std::string& base);
// The live heads of the collection whose manifests are not held here (those above the fetch cap
// left out). A read that merges the versions without them misses every document only they list,
// so a write's read must not run before they are here: headsLocal refuses it with
// ErrMembersNotLocal, naming them, and the write's fetch brings them (FetchingMembers).
std::vector<std::string> missingHeads(repo::Repo& r, std::string_view name);
base::Status headsLocal(repo::Repo& r, std::string_view name);
// The merged member list (localOnly false, fetchManifests true); empty without a version.
std::vector<std::string> cachedCollectionMembers(repo::Repo& r, std::string_view name);

// String lists of the newest manifest: the string elements of "indexes", "ixText", "ixArr" and
// "textIndex" in order (empty when the key is missing or not a list).
std::vector<std::string> collectionIndexes(repo::Repo& r, std::string_view name);
std::vector<std::string> collectionIxText(repo::Repo& r, std::string_view name);
std::vector<std::string> collectionIxArr(repo::Repo& r, std::string_view name);
std::vector<std::string> collectionTextIndex(repo::Repo& r, std::string_view name);

// Rows stored in the locally held members (every version and deletion row of every document),
// counted by DuckDB over a keyed view; 0 on any failure.
int64_t collectionRowCount(repo::Repo& r, std::string_view name);

// True when a merge gives exactly one member and the newest manifest's "compacted" is true.
bool collectionSingleCompacted(repo::Repo& r, std::string_view name);

// One decoded manifest version.
struct CachedVersion {
  std::vector<std::string> members;
  bool compacted = false;
  bool skip = false;  // not a plain collection manifest: never a version
  // Members a rewrite replaced ("folded"): never read again, whichever version lists them.
  std::vector<std::string> folded;
};
std::optional<CachedVersion> manifestVersionCached(const std::string& hash);
void cacheManifestVersion(const std::string& hash, std::vector<std::string> members, bool compacted,
                          bool skip, std::vector<std::string> folded = {});

// Tests: forget both caches, and replace the clock of the newest-manifest cache (nullptr: steady
// clock).
void ResetMemberCaches();
void SetRawManClock(std::function<std::chrono::steady_clock::time_point()> now);
size_t rawManCacheSize();

}  // namespace vexil::lake
