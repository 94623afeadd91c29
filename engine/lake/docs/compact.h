// Collection compaction: members folded into fewer, larger ones that hold what a read needs.
//
// DocCompact writes one member with the current version of every document (per-field merges and
// counter totals folded in, the wanted materialized columns, a cluster or geo order) that replaces
// every member and becomes the collection's base. docCompactTier folds the members of a size range
// into one, DocCompactCapped every member under collFoldMaxBytes; both keep deletion rows, since
// kept members may hold older versions. All of them end in the rewrite (rewrite.h).
//
// History a peer may still need stays: a deletion row is dropped by a full compaction only when
// every known peer has ended a sync round with this node since the deletion (PeersSyncedUntil),
// so an older update that a returning node sends can never bring the document back. The row is
// judged by its own stamp, whoever wrote it: only a version stamped before it can lose to it, and
// a peer whose clock keeps pace with this node's wrote every such version before its last round,
// so that version is here and folded with the deletion.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "lake/docs/indexspec.h"
#include "lake/docs/rewrite.h"
#include "repo/repo.h"
#include "repo/tables.h"
#include "sync/announce.h"

namespace vexil::lake {

// Members of this size or more are never folded by the capped fold.
inline constexpr int64_t collFoldMaxBytes = int64_t{256} << 20;

// The wanted columns of a collection and the digest of the index declarations they come from.
// The index declarations install this; without it the newest manifest's columns are kept.
using WantedColsFunc =
    std::function<base::Result<std::pair<memberCols, std::string>>(repo::Repo&, std::string_view collection)>;
inline sync::Setting<WantedColsFunc> CompactWanted;
// The columns the collection's index declarations want, untyped fields typed by sampling its
// members (every one held here), and the declarations' digest: what a node installs as
// CompactWanted.
base::Result<std::pair<memberCols, std::string>> declaredWanted(repo::Repo& r, std::string_view collection);

// The Unix millisecond time up to which every known peer has ended a sync round with this node
// with nothing left on either side; 0 when unknown. The sync rounds install this; without it no
// deletion row is ever dropped and no member pruned.
using PeersSyncedFunc = std::function<int64_t(repo::Repo&)>;
inline sync::Setting<PeersSyncedFunc> PeersSyncedUntil;

// ", TRY_CAST(json_extract_string(doc, <path>) AS DOUBLE) AS ix_<suffix>" per field.
std::string ixColsSQL(const std::vector<std::string>& fields);
// ", json_extract_string(doc, <path>) AS ixt_<suffix>" per field.
std::string ixtColsSQL(const std::vector<std::string>& fields);
// ", ROW_GROUP_SIZE n": rows / 1024 rounded up to a multiple of 2048, at least 2048.
std::string compactRowGroupSQL(int64_t rows);
// a not empty, and equal to b as multisets.
bool sameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b);
// The manifest keys of the materialized columns (removed when empty), with more laid over them.
ManifestPatch rewritePatch(const memberCols& want, const std::string& specsDigest, const ManifestPatch& more);

// The SELECT of a full compaction over the collection's view and its COPY options. nowMs stamps
// counter bases; deletions at or before dropDeletedBefore (exclusive) are left out.
base::Result<std::pair<std::string, std::string>> compactSrc(repo::Repo& r, std::string_view name,
                                                             const memberCols& want, int64_t nowMs,
                                                             int64_t dropDeletedBefore);

// The schema and column statistics of a member that a fold wrote, read back from its footer in
// the run that wrote it.
struct FoldFacts {
  std::vector<repo::SchemaCol> schema;
  std::map<std::string, std::vector<double>> num;
  std::map<std::string, std::vector<std::string>> str;
};
// Runs the statements, then the COPY that writes path, then reads the file's footer back.
base::Result<FoldFacts> copyFoldWithFacts(const std::string& bin, const std::vector<std::string>& pre,
                                          const std::string& copy, const std::string& path);

struct CompactResult {
  std::string hash;  // the new manifest; empty when nothing was folded
  int members = 0;   // members before (full) or members folded (partial)
};

base::Result<CompactResult> DocCompact(repo::Repo& r, std::string_view name);
// Folds the members whose blob size is in [lo, hi) when at least minCount (and 2) of them are.
base::Result<int> docCompactTier(repo::Repo& r, std::string_view name, int64_t lo, int64_t hi, int minCount);
base::Result<CompactResult> DocCompactCapped(repo::Repo& r, std::string_view name);

}  // namespace vexil::lake
