// The hot document cache: per repository, the newest text of recently written documents of
// eligible collections, so that a point read can skip DuckDB.
//
// One worker task per repository owns the cache and applies fills and evictions in the order they
// were queued; it ends after 5 idle seconds (its cache with it) or when the repository closes.
// Every cached id keeps the "_ts" of its row: a fill never replaces a newer version, and an
// eviction leaves the deletion's "_ts" behind as a marker that older fills cannot pass, so a late
// fill never serves a superseded or deleted document. Entries are tied to the collection's member
// set (its signature): a commit that changes the members invalidates them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repo/repo.h"

namespace vexil::lake {

struct hotPair {
  std::string id;
  std::string doc;
  int64_t ts = 0;  // the row's "_ts"
};

inline constexpr size_t hotQueueDepth = 256;
inline constexpr std::chrono::seconds hotIdleExit{5};
inline constexpr size_t hotDocsPerColl = 20000;
// Documents larger than this are never cached.
inline constexpr size_t hotDocMaxBytes = 64 * 1024;
// Default byte budget of one repository's cache (VEXIL_HOT_CACHE_MB, whole MiB, read once).
inline constexpr int64_t hotDefaultBudgetMB = 64;

// False when the newest manifest has a non-null "merge", "counters" or "encrypted".
bool hotEligible(repo::Repo& r, std::string_view name);
// SHA-256 (hex) of the sorted merged member list joined by "\n"; empty without members.
std::string collectionSig(repo::Repo& r, std::string_view name);

// The cached text, or empty (a miss).
std::string hotGet(repo::Repo& r, std::string_view name, std::string_view id);
// Queues the pairs for an eligible collection; waits while the worker's queue is full.
void hotFill(repo::Repo& r, std::string_view name, std::vector<hotPair> pairs);
// Queues the pairs under a member-set signature taken before they were read, so that a read that
// raced a commit never serves its version for the newer member set.
void hotFillAt(repo::Repo& r, std::string_view name, std::string sig, std::vector<hotPair> pairs);
// Queues the removal of ids deleted at ts (Unix ms).
void hotEvict(repo::Repo& r, std::string_view name, std::vector<std::string> ids, int64_t ts);
// Returns once every job queued before it has been applied; at once without a worker.
void HotFlush(repo::Repo& r);

// Tests.
using HotClock = std::function<std::chrono::steady_clock::time_point()>;
void SetHotClockForTest(HotClock c);                          // nullptr: the steady clock
void SetHotBudgetForTest(std::optional<int64_t> bytes);       // nullopt: the setting
bool hotWorkerRunning(repo::Repo& r);
size_t hotCachedCount(repo::Repo& r, std::string_view name);  // documents (markers excluded)
int64_t hotCachedBytes(repo::Repo& r);

}  // namespace vexil::lake
