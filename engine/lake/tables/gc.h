// Blob garbage collection and offload: two maintenance operations on the local blob directory.
//
// GCBlobs finds the blob files nothing in the library refers to (no listed file version, older
// versions included, no member of any table or collection manifest version, no resumable fetch)
// and, when asked, removes those untouched for GCMinAge. Offload removes the local copies of all
// but the last few members of one table where another node or the blob tier is known to keep
// them. Neither changes the catalog.
//
// Both run beside the node's writers, fetchers and readers. Every removal is decided again under
// the repository's blob-store lock just before the file goes: an import or adoption of the same
// blob sets its time to now under that lock, and leased blobs (seeds being served, views being
// queried) are left alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "repo/repo.h"

namespace vexil::lake {

// A blob file modified, or leased, less than this ago is never collected.
inline constexpr std::chrono::minutes GCMinAge{60};
// How recently another node must have been recorded as holding a member for Offload to count it.
inline constexpr int64_t holderFreshMs = 21'600'000;

struct GCReport {
  int64_t OnDisk = 0;     // blob files ("xx/" + 62 hex digits) found under the blob directory
  int64_t Live = 0;       // of those, named in the live set
  int64_t Orphans = 0;    // not live and older than GCMinAge
  int64_t Bytes = 0;      // total size of the orphans
  int64_t Removed = 0;    // orphans deleted (only when applying)
  int64_t Protected = 0;  // distinct member hashes only a manifest refers to
  int64_t Young = 0;      // not live, but modified or leased within GCMinAge
  std::vector<std::string> SampleNames;  // first 12 characters of at most 5 orphans, sorted
  friend bool operator==(const GCReport&, const GCReport&) = default;
};

// The report as far as the operation got, and the error that ended it (if any).
struct GCResult {
  GCReport Report;
  base::Status Err;
};

struct OffloadReport {
  int64_t Members = 0;     // members of the table's current manifest
  int64_t Kept = 0;        // members in the kept tail
  int64_t Evicted = 0;     // member files deleted here
  int64_t Unverified = 0;  // local members left because no holder counts
  int64_t BytesFreed = 0;  // sizes of the evicted files
  friend bool operator==(const OffloadReport&, const OffloadReport&) = default;
};

struct OffloadResult {
  OffloadReport Report;
  base::Status Err;
};

// Counts the blob directory against the live set and, with apply, removes the orphans. When a
// table or collection manifest version cannot be read here (not held and not fetched), nothing
// is removed: "gc: manifest %s… of %q cannot be read here; nothing removed".
GCResult GCBlobs(repo::Repo& r, bool apply);

// Removes the local member files of the named table or collection before its last keep members,
// each only when the blob tier holds it or a holder recorded within holderFreshMs has a node id
// that sorts after this node's (so of several nodes offloading at once, the greatest keeps its
// copy). Leased members stay.
OffloadResult Offload(repo::Repo& r, const std::string& table, int64_t keep);

// Whether another node's record lets Offload evict here: fresh, and sorting after self.
bool holderCounts(const repo::Holder& h, const std::string& self, int64_t nowMs);

// Tests only: called at "marked" (live set built), "rechecked" (a removal decided under the lock)
// and "unlinked" (the file removed, the lock still held). Empty: nothing.
void SetGCStepHookForTest(std::function<void(std::string_view step)> fn);

}  // namespace vexil::lake
