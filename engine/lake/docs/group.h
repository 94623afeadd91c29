// Committing document writes: the per-collection group committer, the per-repository commit
// coalescer, automatic folding triggers and the commit counter that paces history pruning.
//
// Writers of one collection meet in its group committer: the first to arrive leads and commits
// the members of every writer queued at that moment as one guarded manifest version; the others
// receive the same result. The leader hands its entry to the repository's coalescer, which
// gathers the entries of several collections arriving at nearly the same moment into one table
// commit. Lock order: a collection's pause lock (shared), then the coalescer's lock, then the
// repository's commit lock.
//
// Every registry here belongs to its repository: the first use registers a close hook that stops
// and joins the repository's tasks and drops its entries before the database closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "lake/docs/member.h"
#include "lake/docs/put.h"
#include "repo/repo.h"
#include "repo/tables.h"

namespace vexil::lake {

// A reader-writer lock that prefers writers: once an exclusive holder waits, no new shared holder
// gets in, so a stream of commits cannot starve a compaction.
class PauseLock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writer_ = false;
};

// A positive decimal integer setting (digits only); anything else leaves the default.
int envInt(const std::string& name, int def);

// ---- Group commit ------------------------------------------------------------------------------

struct groupResult {
  repo::TableResult res;
  base::Status err;
};

struct groupWaiter {
  const memberWrite* w = nullptr;
  deltaOpts opts;
  // Under the committer's mutex: the outcome, or the hand-over of the leader's role.
  bool done = false;
  bool lead = false;
  groupResult result;
};

struct groupCommit {
  std::mutex mu;
  std::condition_variable cv;
  bool leading = false;
  std::deque<groupWaiter*> queue;
  PauseLock pause;
  deltaHead head;  // touched only by the leader
};

inline constexpr int staleRetries = 20;

// The committer of (r, CollectionName(name)), made on first use.
std::shared_ptr<groupCommit> groupCommitter(repo::Repo& r, std::string_view name);

// Queues the written member and returns once the batch that carried it is committed or failed.
base::Result<repo::TableResult> commit(groupCommit& g, repo::Repo& r, std::string_view name,
                                       const memberWrite& w, const deltaOpts& opts);

// Queued writers, plus one while a leader commits.
int backlog(groupCommit& g);

// Holds the collection's pause lock exclusively while fn runs; fn's result. A rewrite reads a
// stable member list and retries its commit under it. fn must not commit through the same
// committer.
template <typename F>
auto pauseCommits(repo::Repo& r, std::string_view name, F&& fn) {
  auto g = groupCommitter(r, name);
  std::unique_lock pl(g->pause);
  return fn();
}

// ---- Commit coalescer --------------------------------------------------------------------------

// Commits the entry with others of the same repository that arrive at nearly the same moment.
base::Result<repo::TableResult> coalescedCommit(repo::Repo& r, const repo::TableEntry& entry);

// ---- Automatic folding -------------------------------------------------------------------------

inline constexpr int64_t autoFoldManifestBytes = 262144;
inline constexpr int64_t foldTier1Bytes = 33554432;
inline constexpr int64_t foldTier1MinBytes = 25165824;
inline constexpr int foldTier2Count = 32;
inline constexpr int foldMaxPasses = 8;

// Folds the collection's members whose sizes lie in [minBytes, maxBytes) when at least minCount
// qualify; returns how many were folded. Compaction installs it; until then nothing is folded.
using FoldTierFunc = std::function<base::Result<int>(repo::Repo&, const std::string& name, int64_t minBytes,
                                                     int64_t maxBytes, int minCount)>;
void SetFoldTierFn(FoldTierFunc f);

// Starts the collection's fold task when its member count or manifest size warrants one.
void maybeAutoFold(repo::Repo& r, std::string_view name, int64_t members, int64_t manifestBytes);
// Whether the collection was marked by a large manifest; consumes the mark.
bool forced(repo::Repo& r, const std::string& file);

enum class FoldTier { None, Young, Segments };
// The fold a pass makes over `young` members of youngBytes and `segments` segments; isForced is
// asked only when the first two tier-1 tests fail.
FoldTier foldDecision(int64_t young, int64_t youngBytes, int64_t segments, int foldAfter,
                      const std::function<bool()>& isForced);

// Waits for the repository's running fold tasks (tests).
void waitFolds(repo::Repo& r);

// ---- History pruning trigger -------------------------------------------------------------------

// Prunes superseded manifest versions of a collection; history pruning installs it.
using PruneFunc = std::function<void(repo::Repo&, const std::string& name)>;
void SetPruneAncestorsFn(PruneFunc f);

// Counts a commit of the collection; every n-th runs the pruning on this thread.
void pruneTrailEvery(repo::Repo& r, std::string_view name, int n);

// ---- Tests -------------------------------------------------------------------------------------

using TableCommitFunc =
    std::function<base::Result<std::vector<repo::TableResult>>(repo::Repo&, const std::vector<repo::TableEntry>&)>;
// Replaces the repository's table commit under the coalescer (nullptr restores it).
void SetTableCommitForTest(TableCommitFunc f);
// Settings otherwise read once per process; nullopt restores them.
struct CommitSettings {
  std::optional<std::chrono::milliseconds> groupLinger;
  std::optional<std::chrono::milliseconds> coalesceWindow;
  std::optional<int> coalesceMax;
  std::optional<int> collFoldAfter;
};
void SetCommitSettingsForTest(const CommitSettings& s);
// Entries waiting at the repository's coalescer.
size_t coalescerPending(repo::Repo& r);

}  // namespace vexil::lake
