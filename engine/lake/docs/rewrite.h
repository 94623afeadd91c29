// Collection rewrites, fork healing and history pruning.
//
// A rewrite replaces some members of a collection by one new member that DuckDB writes from a
// SELECT over them (every compaction ends here). It reads a stable member list with the
// collection's commits paused, runs the COPY without the pause, and commits a guarded manifest
// version listing the kept members, the new member, then every member that writers committed
// meanwhile; when the head moved before the commit it retries, paused, with those members carried
// over. The version records the members it folded ("folded"), so no read ever takes them again,
// whichever other version still lists them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "repo/repo.h"
#include "repo/tables.h"

namespace vexil::lake {

// Commit attempts of a rewrite after its first, when the head keeps moving.
inline constexpr int kRewriteRetries = 8;

struct StableRead {
  std::vector<std::string> members;  // the complete merged list, members not held included
  std::string head;                  // the head both resolutions agreed on
};

// The member list and head of a collection read twice around one head; none when the collection
// has no version. The first form pauses the collection's commits, the second expects the caller
// to hold the pause.
base::Result<std::optional<StableRead>> stableCollectionRead(repo::Repo& r, std::string_view name);
base::Result<std::optional<StableRead>> stableCollectionReadPaused(repo::Repo& r, std::string_view name);

// Manifest keys to set (a value) or remove (none).
using ManifestPatch = std::map<std::string, std::optional<base::Json>>;

// Rewrites the fold members (none: every member) into one member written by
// "COPY (src) TO <tmp> (FORMAT parquet<copyOpts>)", src being a SELECT over the collection's view
// of the fold members. keepMembers stay listed first. Fails, writing nothing, when a fold or keep
// member is no longer listed (a concurrent rewrite took it).
base::Result<repo::TableResult> rewriteCollectionSubset(repo::Repo& r, std::string_view name, const std::string& src,
                                                        const std::string& baseName, const std::string& copyOpts,
                                                        const ManifestPatch& patch,
                                                        const std::optional<std::vector<std::string>>& foldMembers,
                                                        const std::vector<std::string>& keepMembers);

// Tests: runs after a rewrite's COPY and before its first commit (nullptr: nothing).
void SetRewriteAfterCopyForTest(std::function<void()> f);

// The live versions of a file name that no live "prev-version" relation points to.
base::Result<std::vector<std::string>> liveHeadHashes(repo::Repo& r, const std::string& file);

// Heals a forked collection: one version merging the members of every live head (leaving out the
// members any of them folded), the other heads tombstoned. 1 when it changed anything.
base::Result<int> mergeCollectionHeads(repo::Repo& r, std::string_view name);

// Tombstones the oldest live versions of a file other than its head (max 0: all of them); their
// count.
base::Result<int> pruneTableHistory(repo::Repo& r, const std::string& file, int max);

// Tombstones the versions of a collection that its head supersedes through "prev-version" and
// every member that only they listed; the number of versions tombstoned. A version goes only once
// the version built on it was here before every known peer last ended a sync round with this
// node with nothing left (PeersSyncedUntil, compact.h): until then a returning peer may still
// build on it or need its members. This node's own versions were here at their stamp; another
// node's only from when this node first listed it, however old its stamp. Without that hook
// nothing is pruned.
base::Result<int> PruneCollectionAncestors(repo::Repo& r, std::string_view name);

struct PruneCounts {
  int folded = 0;  // members folded
  int pruned = 0;  // superseded members tombstoned
};
// The console's maintenance of one collection: heal forks, fetch missing members, fold every
// member under collFoldMaxBytes, then tombstone the versions and members no peer needs any more
// (see PruneCollectionAncestors).
base::Result<PruneCounts> CompactCollectionPrune(repo::Repo& r, std::string_view name);

struct MembersCount {
  int held = 0;
  int total = 0;
};
// How many members of a table or collection this node holds, of the merged members of its current
// versions (mergedTable).
MembersCount MembersHeld(repo::Repo& r, std::string_view table);

}  // namespace vexil::lake
