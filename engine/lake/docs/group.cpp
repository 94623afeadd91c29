/*
 * Turns document writes into table commits through two stages of batching. A writer calls
 * commit(), where one thread leads and commitBatch() builds a single entry for the whole batch;
 * that entry goes to coalescedCommit(), which parks the caller until the repository's coalescer
 * thread has passed it to tableCommit(). A successful batch ends in maybeAutoFold(), which may
 * start a background fold task. The state of a repository hangs off its RepoState, created by
 * repoState() and torn down by closeState(), while overrides and installed functions are
 * process-wide under settingsMu. Waiters and requests live on their callers' stacks, so a caller
 * must stay blocked until its done flag is set.
 */
#include "lake/docs/group.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <shared_mutex>
#include <thread>

#include "base/format.h"
#include "base/trace.h"
#include "lake/docs/compact.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "lake/repostate.h"

namespace vexil::lake {

// ---- Pause lock --------------------------------------------------------------------------------

void PauseLock::lock_shared() {
  // Not reentrant: a thread that already holds the lock shared would block forever on a second
  // shared lock if a writer had begun waiting in between.
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return !writer_ && waitingWriters_ == 0; });
  readers_++;
}

void PauseLock::unlock_shared() {
  std::lock_guard l(m_);
  if (--readers_ == 0) cv_.notify_all();
}

void PauseLock::lock() {
  std::unique_lock l(m_);
  // Counted before the wait, because this count is what turns new readers away while the present
  // ones drain. It drops and writer_ rises under one hold of m_, so no reader can slip in between.
  waitingWriters_++;
  cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  waitingWriters_--;
  writer_ = true;
}

void PauseLock::unlock() {
  std::lock_guard l(m_);
  writer_ = false;
  // Readers and writers sleep on the same condition variable, so all are woken. If another writer
  // is waiting, the readers' predicate still fails and that writer goes first.
  cv_.notify_all();
}

// ---- Settings ----------------------------------------------------------------------------------

int envInt(const std::string& name, int def) {
  auto v = envLookup(name);
  // Nine digits at most keeps std::stoi within a 32-bit int: 999999999 fits, while a longer string
  // gives the default instead of throwing.
  if (!v || v->empty() || v->size() > 9) return def;
  for (char c : *v)
    if (c < '0' || c > '9') return def;
  int n = std::stoi(*v);
  return n > 0 ? n : def;
}

namespace {

// Guards the override and the three installed functions below. Callers copy a function out under
// it and call the copy after releasing it.
std::mutex settingsMu;
CommitSettings settingsOverride;
TableCommitFunc tableCommitOverride;
FoldTierFunc foldTierFn;
PruneFunc pruneFn;

struct ProcessSettings {
  std::chrono::milliseconds groupLinger{0};
  std::chrono::milliseconds coalesceWindow{2};
  int coalesceMax = 16;
  int collFoldAfter = 64;
  bool putPhases = false;
};

// The environment is read once per process, at the first call; the overrides are laid over a fresh
// copy at every call, so a test can change them at any time. putPhases has no override.
ProcessSettings settings() {
  static const ProcessSettings once = [] {
    ProcessSettings s;
    s.groupLinger = std::chrono::milliseconds(envInt("VEXIL_GROUP_LINGER_MS", 0));
    // envInt turns down 0, so setting this variable to 0 still yields 2 ms; only an override can
    // make the window zero.
    s.coalesceWindow = std::chrono::milliseconds(envInt("VEXIL_COALESCE_WINDOW_MS", 2));
    s.coalesceMax = envInt("VEXIL_COALESCE_MAX", 16);
    s.collFoldAfter = envInt("VEXIL_COLL_FOLD_MEMBERS", 64);
    s.putPhases = envSwitch("VEXIL_PUT_PHASES", false);
    return s;
  }();
  ProcessSettings s = once;
  std::lock_guard l(settingsMu);
  if (settingsOverride.groupLinger) s.groupLinger = *settingsOverride.groupLinger;
  if (settingsOverride.coalesceWindow) s.coalesceWindow = *settingsOverride.coalesceWindow;
  if (settingsOverride.coalesceMax) s.coalesceMax = *settingsOverride.coalesceMax;
  if (settingsOverride.collFoldAfter) s.collFoldAfter = *settingsOverride.collFoldAfter;
  return s;
}

base::Result<std::vector<repo::TableResult>> tableCommit(repo::Repo& r, const std::vector<repo::TableEntry>& es) {
  TableCommitFunc f;
  {
    // The lock covers just the copy. Held across the commit, it would block settings() in other
    // threads for as long as the commit takes.
    std::lock_guard l(settingsMu);
    f = tableCommitOverride;
  }
  return f ? f(r, es) : r.CommitTables(es);
}

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// ---- Repository state --------------------------------------------------------------------------

std::mutex statesMu;
// Keyed by address, so an entry must not outlive its repository: a later one could be allocated at
// the same place and would inherit stale state.
std::map<repo::Repo*, std::shared_ptr<RepoState>> states;

// The flag is set by the thread's last statement, so joining a task whose flag is set hardly
// waits.
struct FoldTask {
  std::thread t;
  std::shared_ptr<std::atomic<bool>> finished;
};
std::mutex foldTasksMu;
std::map<RepoState*, std::vector<FoldTask>> foldTasks;

// Takes the list out under the lock and joins without it. foldTasksMu is shared by all
// repositories, so joining under it would hold up new folds everywhere until these end.
void joinFolds(RepoState* s) {
  std::vector<FoldTask> ts;
  {
    std::lock_guard l(foldTasksMu);
    auto it = foldTasks.find(s);
    if (it == foldTasks.end()) return;
    ts.swap(it->second);
    foldTasks.erase(it);
  }
  for (auto& t : ts) t.t.join();
}

// Teardown runs in a fixed order: the closing flag keeps folds from beginning another pass, then
// the coalescer stops, then the folds are joined. A fold that still tries to commit after that
// gets the coalescer's closing error instead of waiting for a thread that is gone.
void closeState(repo::Repo* r) {
  std::shared_ptr<RepoState> s;
  {
    std::lock_guard l(statesMu);
    auto it = states.find(r);
    if (it == states.end()) return;
    s = it->second;
  }
  s->closing = true;
  {
    // Set under the mutex so that the coalescer thread cannot test its predicate, miss the change
    // and then sleep through the notification.
    std::lock_guard l(s->coal->mu);
    s->coal->stop = true;
  }
  s->coal->cv.notify_all();
  if (s->coal->task.joinable()) s->coal->task.join();
  joinFolds(s.get());
  closeHotWorker(*s);
  // Taken again only after the joins. Fold tasks call repoState(), which needs statesMu, so
  // joining them while holding it would deadlock.
  std::lock_guard l(statesMu);
  states.erase(r);
}

}  // namespace

std::shared_ptr<RepoState> repoState(repo::Repo& r) {
  std::lock_guard l(statesMu);
  auto& s = states[&r];
  if (!s) {
    s = std::make_shared<RepoState>();
    s->r = &r;
    s->coal = std::make_unique<coalescer>();
    // The hook keeps a bare address, not the shared state, and is registered together with the
    // state, so once per entry in the map.
    repo::Repo* rp = &r;
    r.OnClose([rp] { closeState(rp); });
  }
  return s;
}

void SetTableCommitForTest(TableCommitFunc f) {
  std::lock_guard l(settingsMu);
  tableCommitOverride = std::move(f);
}

void SetCommitSettingsForTest(const CommitSettings& s) {
  std::lock_guard l(settingsMu);
  settingsOverride = s;
}

void SetFoldTierFn(FoldTierFunc f) {
  std::lock_guard l(settingsMu);
  foldTierFn = std::move(f);
}

void SetPruneAncestorsFn(PruneFunc f) {
  std::lock_guard l(settingsMu);
  pruneFn = std::move(f);
}

// ---- Group commit ------------------------------------------------------------------------------

std::shared_ptr<groupCommit> groupCommitter(repo::Repo& r, std::string_view name) {
  auto s = repoState(r);
  std::lock_guard l(s->mu);
  auto& g = s->committers[CollectionName(name)];
  if (!g) g = std::make_shared<groupCommit>();
  return g;
}

namespace {

// Gives one result for the whole batch. It runs without g.mu, but the leading flag admits one
// leader at a time, and that is what protects g.head.
groupResult commitBatch(groupCommit& g, repo::Repo& r, std::string_view name,
                        const std::vector<groupWaiter*>& batch) {
  std::vector<memberWrite> writes;
  writes.reserve(batch.size());
  for (auto* w : batch) writes.push_back(*w->w);
  const deltaOpts& opts = batch.front()->opts;
  const ProcessSettings st = settings();
  groupResult last;
  // The first try plus staleRetries makes 21 attempts. Only a stale base comes round again, and
  // each round builds the entry anew, since the old one refers to a head that has moved.
  for (int attempt = 0; attempt <= staleRetries; attempt++) {
    // Taken anew for each attempt, so a thread waiting in pauseCommits() gets in between two
    // retries instead of waiting for all of them.
    std::shared_lock pl(g.pause);
    const auto t0 = std::chrono::steady_clock::now();
    auto e = buildDeltaEntry(r, name, writes, opts, &g.head);
    if (!e.ok()) {
      g.head.clear();
      return {{}, e.status()};
    }
    const double build = msSince(t0);
    const auto t1 = std::chrono::steady_clock::now();
    putStep("commit-start");
    auto res = coalescedCommit(r, *e);
    const double commitMs = msSince(t1);
    if (res.ok()) {
      // Keeps the head, members and manifest just committed, taken from the entry itself, and
      // hands them to buildDeltaEntry() for the next batch.
      g.head.head = res->Hash;
      g.head.at = std::chrono::steady_clock::now();
      g.head.cm = CollMembers{e->Members.value_or(std::vector<std::string>{}), res->Hash};
      Manifest m;
      m.Name = e->Name;
      m.Members = e->Members.value_or(std::vector<std::string>{});
      m.Stats = e->Stats.value_or(decltype(m.Stats){});
      m.StrStats = e->StrStats.value_or(decltype(m.StrStats){});
      m.Schema = e->Schema;
      m.Compacted = e->Compacted;
      m.Indexes = e->Indexes;
      m.TextIndex = e->TextIndex;
      if (e->Encrypted) m.Encrypted = *e->Encrypted;
      g.head.man = std::move(m);
    } else {
      // After a failure the remembered head may no longer be the current one, so the next build
      // must not start from it.
      g.head.clear();
    }
    // Released before the logging and the fold trigger, which do not need it, so that a waiting
    // pause can begin sooner.
    pl.unlock();
    if (st.putPhases)
      std::fprintf(stderr, "group-commit %.*s: %zu member(s) build=%.2f commit=%.2f ms members=%zu\n",
                   static_cast<int>(name.size()), name.data(), batch.size(), build, commitMs,
                   e->Members ? e->Members->size() : size_t{0});
    if (!res.ok()) {
      last = {{}, res.status()};
      if (res.status().Is(repo::ErrStaleBase)) continue;
      return last;
    }
    maybeAutoFold(r, name, static_cast<int64_t>(e->Members ? e->Members->size() : 0), res->ManifestBytes);
    return {*res, base::OkStatus()};
  }
  return last;
}

}  // namespace

base::Result<repo::TableResult> commit(groupCommit& g, repo::Repo& r, std::string_view name,
                                       const memberWrite& w, const deltaOpts& opts) {
  groupWaiter me;
  me.w = &w;
  me.opts = opts;
  std::unique_lock l(g.mu);
  g.queue.push_back(&me);
  if (!g.leading) {
    g.leading = true;
    me.lead = true;
  }
  // The condition variable is shared by the whole queue. A waiter that wakes with neither a result
  // nor the leader's role goes back to sleep.
  g.cv.wait(l, [&] { return me.done || me.lead; });
  if (!me.done) {
    // Leading: commit batches until the one carrying this writer's member is done, then hand the
    // role to the oldest writer still waiting, so that no leader works for others indefinitely.
    const auto linger = settings().groupLinger;
    // The leader stands at the front of the queue: a first arrival finds it empty and a successor
    // is picked from the front. The first batch takes its options from the front, so it already
    // carries the leader's own member.
    while (!me.done) {
      if (linger.count() > 0) {
        l.unlock();
        std::this_thread::sleep_for(linger);
        l.lock();
      }
      // Writers with the options of the first share the batch; the others wait for the next.
      std::vector<groupWaiter*> batch;
      std::deque<groupWaiter*> rest;
      // Order is kept on both sides: options A, B, A give a batch of the two A writers and leave B
      // at the front for the next leader.
      for (auto* x : g.queue) {
        if (batch.empty() || x->opts == batch.front()->opts) batch.push_back(x);
        else rest.push_back(x);
      }
      g.queue.swap(rest);
      // Writers arriving during the commit can queue only because g.mu is free here; they form the
      // following batches.
      l.unlock();
      groupResult res = commitBatch(g, r, name, batch);
      l.lock();
      // Once done is set and g.mu released, a waiter may return and its stack object vanish, so
      // the batch pointers must not be used after that.
      for (auto* x : batch) {
        x->result = res;
        x->done = true;
      }
      g.cv.notify_all();
    }
    // The leading flag stays set across a hand-over. Cleared with writers still queued, it would
    // let a new arrival lead beside the chosen successor.
    if (g.queue.empty()) {
      g.leading = false;
    } else {
      g.queue.front()->lead = true;
      g.cv.notify_all();
    }
  }
  if (!me.result.err.ok()) return me.result.err;
  return me.result.res;
}

int backlog(groupCommit& g) {
  std::lock_guard l(g.mu);
  // A batch being committed counts as one however many writers it carries, while a leader that has
  // not yet taken its batch is counted in both terms.
  return static_cast<int>(g.queue.size()) + (g.leading ? 1 : 0);
}

// ---- Commit coalescer --------------------------------------------------------------------------

namespace {

void coalescerRun(repo::Repo* r, coalescer* c) {
  std::unique_lock l(c->mu);
  for (;;) {
    c->cv.wait(l, [&] { return c->kick || c->stop; });
    if (c->stop) {
      // Requests still queued at closing are answered with an error and not committed; without an
      // answer their callers would wait forever.
      for (auto* q : c->pending) {
        q->resp = {{}, base::Error("the library is closing")};
        q->done = true;
      }
      c->pending.clear();
      c->cv.notify_all();
      return;
    }
    c->kick = false;
    const ProcessSettings st = settings();
    // The window is slept through only when company is likely: several requests are pending, or
    // the last batch had more than one. A lone writer pays no delay.
    if (c->pending.size() > 1 || c->company) {
      l.unlock();
      std::this_thread::sleep_for(st.coalesceWindow);
      l.lock();
    }
    std::vector<commitReq*> batch;
    std::deque<commitReq*> rest;
    for (auto* q : c->pending) {
      // A table appears at most once per call. Names a, b, a give a batch of a and b, and the
      // second a waits for the next round, so entries of one table keep their order.
      const bool sameTable = std::any_of(batch.begin(), batch.end(),
                                         [&](commitReq* b) { return b->entry.Name == q->entry.Name; });
      if (static_cast<int>(batch.size()) < st.coalesceMax && !sameTable) batch.push_back(q);
      else rest.push_back(q);
    }
    c->pending.swap(rest);
    c->company = batch.size() > 1;
    // The callers of the leftovers have already sent their kick and it was cleared above; without
    // a new one they would sleep until someone else arrived.
    if (!c->pending.empty()) c->kick = true;
    // Happens when a request came in during the window: it was taken in that round, but its kick
    // was still set and caused this one.
    if (batch.empty()) continue;
    l.unlock();
    std::vector<repo::TableEntry> entries;
    entries.reserve(batch.size());
    for (auto* q : batch) entries.push_back(q->entry);
    std::vector<commitResp> out(batch.size());
    auto res = tableCommit(*r, entries);
    // Results are matched to requests by position, so a list of another length cannot be used.
    if (res.ok() && res->size() == batch.size()) {
      for (size_t i = 0; i < batch.size(); i++) out[i].res = (*res)[i];
    } else if (batch.size() == 1) {
      out[0].err = res.ok() ? base::Error("table commit returned no result") : res.status();
    } else {
      // One entry with a moved base must not fail the others: each alone, with its own outcome.
      for (size_t i = 0; i < batch.size(); i++) {
        auto one = tableCommit(*r, {entries[i]});
        if (one.ok() && one->size() == 1) out[i].res = (*one)[0];
        else out[i].err = one.ok() ? base::Error("table commit returned no result") : one.status();
      }
    }
    l.lock();
    for (size_t i = 0; i < batch.size(); i++) {
      batch[i]->resp = std::move(out[i]);
      batch[i]->done = true;
    }
    c->cv.notify_all();
  }
}

}  // namespace

base::Result<repo::TableResult> coalescedCommit(repo::Repo& r, const repo::TableEntry& entry) {
  auto s = repoState(r);
  coalescer* c = s->coal.get();
  commitReq req;
  req.entry = entry;
  std::unique_lock l(c->mu);
  if (c->stop) return base::Error("the library is closing");
  // Started on first use. The check and the start are both under c->mu, so two first callers
  // cannot start two threads, and the stop test above keeps one from starting after closing.
  if (!c->task.joinable()) c->task = std::thread(coalescerRun, &r, c);
  c->pending.push_back(&req);
  c->kick = true;
  c->cv.notify_all();
  c->cv.wait(l, [&] { return req.done; });
  if (!req.resp.err.ok()) return req.resp.err;
  return req.resp.res;
}

size_t coalescerPending(repo::Repo& r) {
  auto s = repoState(r);
  std::lock_guard l(s->coal->mu);
  return s->coal->pending.size();
}

// ---- Automatic folding -------------------------------------------------------------------------

FoldTier foldDecision(int64_t young, int64_t youngBytes, int64_t segments, int foldAfter,
                      const std::function<bool()>& isForced) {
  // With foldAfter 64, 64 young members totalling 25165824 bytes are enough, and so are 512 of any
  // size. Between those limits the forced mark decides; asking consumes it, so it is asked last.
  if (young >= foldAfter &&
      (youngBytes >= foldTier1MinBytes || young >= 8 * static_cast<int64_t>(foldAfter) || isForced()))
    return FoldTier::Young;
  if (segments >= foldTier2Count) return FoldTier::Segments;
  return FoldTier::None;
}

bool forced(repo::Repo& r, const std::string& file) {
  auto s = repoState(r);
  std::lock_guard l(s->mu);
  return s->manifestForced.erase(file) > 0;
}

namespace {

// Each pass reads the member list again, since the last fold and new commits have changed it.
// Every exit from the loop reaches the erase at the end, without which the collection could never
// fold again.
void foldTask(repo::Repo* r, std::shared_ptr<RepoState> s, std::string name) {
  const std::string file = CollectionName(name);
  const int foldAfter = settings().collFoldAfter;
  for (int pass = 0; pass < foldMaxPasses && !s->closing; pass++) {
    const auto start = std::chrono::steady_clock::now();
    auto cm = collectionMembers(*r, name, false, true);
    if (!cm.ok() || !*cm || (*cm)->Members.empty()) break;
    int64_t young = 0, youngBytes = 0, segments = 0;
    bool missing = false;
    for (const auto& h : (*cm)->Members) {
      struct stat st{};
      const std::string p = r->BlobPath(h);
      // Without a local file there is no size to sort the member by, so the task gives up rather
      // than decide on partial counts.
      if (p.empty() || ::stat(p.c_str(), &st) != 0) {
        missing = true;
        break;
      }
      // Below 32 MiB a member is young, from there up to collFoldMaxBytes it is a segment, and
      // anything larger counts as neither.
      if (st.st_size >= foldTier1Bytes) {
        if (st.st_size < collFoldMaxBytes) segments++;
      } else {
        young++;
        youngBytes += st.st_size;
      }
    }
    if (missing) break;
    const FoldTier tier = foldDecision(young, youngBytes, segments, foldAfter, [&] { return forced(*r, file); });
    if (tier == FoldTier::None) break;
    FoldTierFunc fn;
    {
      std::lock_guard l(settingsMu);
      fn = foldTierFn;
    }
    // With no fold function installed this stays 0, which ends the loop below.
    base::Result<int> folded = 0;
    if (fn) {
      folded = tier == FoldTier::Young ? fn(*r, name, 0, foldTier1Bytes, foldAfter)
                                       : fn(*r, name, foldTier1Bytes, collFoldMaxBytes, foldTier2Count);
    }
    if (!folded.ok()) {
      std::fprintf(stderr, "auto-fold %s: %s\n", name.c_str(), std::string(folded.status().message()).c_str());
      break;
    }
    if (base::trace::On(base::trace::Switch::Pipe))
      std::fprintf(stderr, "auto-fold %s: %d members folded in %s (young %lld, segments %lld)\n", name.c_str(),
                   *folded,
                   base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start))
                       .c_str(),
                   static_cast<long long>(young), static_cast<long long>(segments));
    if (*folded == 0) break;
  }
  std::lock_guard l(s->mu);
  s->foldRunning.erase(file);
}

}  // namespace

void maybeAutoFold(repo::Repo& r, std::string_view name, int64_t members, int64_t manifestBytes) {
  auto s = repoState(r);
  const std::string file = CollectionName(name);
  {
    std::lock_guard l(s->mu);
    // Marked before the early returns, so a mark set while a task is running is kept for a later
    // decision.
    if (manifestBytes >= autoFoldManifestBytes) s->manifestForced.insert(file);
    if (members < settings().collFoldAfter && manifestBytes < autoFoldManifestBytes) return;
    // The insert doubles as the test: it fails if a task for this collection is already running,
    // which limits each collection to one.
    if (s->closing || !s->foldRunning.insert(file).second) return;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard l(foldTasksMu);
  auto& ts = foldTasks[s.get()];
  // Reap tasks that have ended.
  for (auto it = ts.begin(); it != ts.end();) {
    if (*it->finished) {
      it->t.join();
      it = ts.erase(it);
    } else {
      ++it;
    }
  }
  // The thread shares ownership of the state and copies the name, because the caller's string_view
  // may be gone before it runs.
  ts.push_back({std::thread([rp = &r, s, n = std::string(name), finished] {
                  foldTask(rp, s, n);
                  *finished = true;
                }),
                finished});
}

void waitFolds(repo::Repo& r) {
  auto s = repoState(r);
  joinFolds(s.get());
}

// ---- History pruning trigger -------------------------------------------------------------------

void pruneTrailEvery(repo::Repo& r, std::string_view name, int n) {
  auto s = repoState(r);
  int64_t count;
  {
    std::lock_guard l(s->mu);
    count = ++s->trailCommit[CollectionName(name)];
  }
  // With n at 32 the commits 32, 64 and so on prune. Testing n first avoids a division by zero;
  // the commit is counted either way.
  if (n <= 0 || count % n != 0) return;
  PruneFunc fn;
  {
    std::lock_guard l(settingsMu);
    fn = pruneFn;
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (fn) fn(r, std::string(name));
  if (settings().putPhases) std::fprintf(stderr, "put-phases prune=%.2f ms\n", msSince(t0));
}

}  // namespace vexil::lake
