/*
 * Keeps a bounded in-memory copy of recent documents for each repository and serves point reads
 * from it. Senders put hotJob records on a worker's bounded queue, and the single worker thread
 * applies them in order, so the map has one writer and many readers. hotGet compares the signature
 * of the present members with the one stored in the entry, and a mismatch is a miss. Where
 * RepoState's hotMu and the worker's qmu are held together, hotMu is taken first.
 */
#include "lake/docs/hot.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "base/crypto.h"
#include "lake/docs/group.h"
#include "lake/docs/members.h"
#include "lake/repostate.h"

namespace vexil::lake {

struct hotJob {
  std::string name;
  std::string sig;
  std::vector<hotPair> pairs;
  std::vector<std::string> evict;
  int64_t evictTs = 0;
  std::shared_ptr<bool> done;  // set only in a flush job; guarded by the worker's qmu
};

struct hotDoc {
  std::string doc;  // empty: an eviction marker
  int64_t ts = 0;
};

struct hotEntry {
  std::string sig;
  std::unordered_map<std::string, hotDoc> docs;
  size_t live = 0;  // documents that are not markers
};

// qmu guards the queue, the two flags and last, while memMu guards mem and bytes. The worker
// releases qmu before it applies a job, so senders are not held up by a long fill.
struct hotWorker {
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<hotJob> ch;
  bool ended = false;  // no further job is applied
  bool stop = false;
  std::chrono::steady_clock::time_point last;
  std::thread task;

  std::shared_mutex memMu;
  std::map<std::string, hotEntry> mem;
  int64_t bytes = 0;
};

namespace {

std::mutex testMu;
HotClock testClock;
std::optional<int64_t> testBudget;

std::chrono::steady_clock::time_point hotNow() {
  std::lock_guard l(testMu);
  return testClock ? testClock() : std::chrono::steady_clock::now();
}

int64_t budget() {
  static const int64_t setting = int64_t{envInt("VEXIL_HOT_CACHE_MB", hotDefaultBudgetMB)} << 20;
  std::lock_guard l(testMu);
  return testBudget ? *testBudget : setting;
}

// The 64 is a flat charge per id, so markers count as well: id "a" with a 17-byte text costs 82,
// and its marker 65.
int64_t docBytes(const std::string& id, const hotDoc& d) {
  return static_cast<int64_t>(id.size() + d.doc.size() + 64);
}

void applyHotJob(hotWorker& w, hotJob& job) {
  const int64_t cap = budget();
  std::unique_lock l(w.memMu);
  const std::string file = CollectionName(job.name);
  auto& e = w.mem[file];
  if (e.sig != job.sig) {
    // A new member set voids the whole entry, markers included, so its bytes are returned first.
    for (const auto& [id, d] : e.docs) w.bytes -= docBytes(id, d);
    e = hotEntry{};
    e.sig = job.sig;
  }
  for (auto& p : job.pairs) {
    if (p.doc.empty() || p.doc.size() > hotDocMaxBytes) continue;
    auto it = e.docs.find(p.id);
    if (it != e.docs.end()) {
      // Never replace a newer version, nor pass a newer deletion's marker.
      if (it->second.ts > p.ts) continue;
      hotDoc nd{std::move(p.doc), p.ts};
      const int64_t delta = docBytes(p.id, nd) - docBytes(p.id, it->second);
      // A newer version that does not fit drops the cached text, since keeping it would serve a
      // superseded document.
      if (w.bytes + delta > cap) {
        w.bytes -= docBytes(p.id, it->second);
        if (!it->second.doc.empty()) e.live--;
        e.docs.erase(it);
        continue;
      }
      if (it->second.doc.empty()) e.live++;
      w.bytes += delta;
      it->second = std::move(nd);
      continue;
    }
    // The count limit stops new ids only; an id already present is handled above and can still be
    // updated.
    if (e.live >= hotDocsPerColl) continue;
    hotDoc nd{std::move(p.doc), p.ts};
    const int64_t b = docBytes(p.id, nd);
    if (w.bytes + b > cap) continue;
    w.bytes += b;
    e.live++;
    e.docs.emplace(p.id, std::move(nd));
  }
  for (const auto& id : job.evict) {
    auto it = e.docs.find(id);
    if (it != e.docs.end()) {
      if (it->second.ts > job.evictTs) continue;
      w.bytes -= docBytes(id, it->second);
      if (!it->second.doc.empty()) e.live--;
      it->second = hotDoc{"", job.evictTs};
      w.bytes += docBytes(id, it->second);
    } else {
      // An id that was not cached gets a marker too, because a fill read before the deletion may
      // still be queued behind this job.
      hotDoc marker{"", job.evictTs};
      w.bytes += docBytes(id, marker);
      e.docs.emplace(id, std::move(marker));
    }
  }
}

void workerRun(std::shared_ptr<RepoState> s, std::shared_ptr<hotWorker> w) {
  std::unique_lock q(w->qmu);
  for (;;) {
    while (w->ch.empty() && !w->stop) {
      if (hotNow() - w->last >= hotIdleExit) {
        // hotMu must come before qmu, so qmu is dropped and retaken, and the conditions are tested
        // again because a job or a close may have slipped in between.
        q.unlock();
        std::unique_lock h(s->hotMu);
        q.lock();
        if (w->ch.empty() && !w->stop && s->hot == w) {
          w->ended = true;
          s->hot.reset();
          // The thread cannot join itself, and destroying a joinable std::thread terminates the
          // program, so it detaches before its references go.
          w->task.detach();
          w->qcv.notify_all();
          return;
        }
        continue;
      }
      // The short timeout lets the loop look at the clock again, as no notification comes when
      // time merely passes.
      w->qcv.wait_for(q, std::chrono::milliseconds(50));
    }
    if (w->ch.empty()) {  // stopping, drained
      w->ended = true;
      w->qcv.notify_all();
      return;
    }
    hotJob job = std::move(w->ch.front());
    w->ch.pop_front();
    w->qcv.notify_all();
    if (job.done) {
      *job.done = true;
      w->qcv.notify_all();
      continue;
    }
    q.unlock();
    applyHotJob(*w, job);
    q.lock();
    w->last = hotNow();
  }
}

std::shared_ptr<hotWorker> hotWorkerFor(repo::Repo& r) {
  auto s = repoState(r);
  std::lock_guard h(s->hotMu);
  if (!s->hot) {
    auto w = std::make_shared<hotWorker>();
    w->last = hotNow();
    s->hot = w;
    // Started under hotMu, which the worker needs before it detaches, so task is assigned by then.
    w->task = std::thread(workerRun, s, w);
  }
  return s->hot;
}

std::shared_ptr<hotWorker> currentWorker(repo::Repo& r) {
  auto s = repoState(r);
  std::lock_guard h(s->hotMu);
  return s->hot;
}

// Queues a job, on a fresh worker when the one found ended meanwhile.
void send(repo::Repo& r, hotJob job) {
  // The job is moved only when it is pushed, so it is still whole after an attempt that met an
  // ended worker.
  for (int i = 0; i < 3; i++) {
    auto w = hotWorkerFor(r);
    std::unique_lock q(w->qmu);
    // A full queue holds the sender back; ended is part of the condition because nobody drains the
    // queue of an ended worker.
    w->qcv.wait(q, [&] { return w->ended || w->ch.size() < hotQueueDepth; });
    if (w->ended) continue;
    w->ch.push_back(std::move(job));
    w->qcv.notify_all();
    return;
  }
}

std::string hotMemGet(repo::Repo& r, std::string_view name, std::string_view id, const std::string& curSig) {
  auto w = hotWorkerFor(r);
  std::shared_lock l(w->memMu);
  auto it = w->mem.find(CollectionName(name));
  if (it == w->mem.end() || it->second.sig != curSig) return "";
  auto d = it->second.docs.find(std::string(id));
  return d == it->second.docs.end() ? "" : d->second.doc;
}

}  // namespace

void closeHotWorker(RepoState& s) {
  std::shared_ptr<hotWorker> w;
  {
    std::lock_guard h(s.hotMu);
    // The pointer is taken out and hotMu released before the join, as an idle worker may be
    // waiting for hotMu. Jobs already queued are still applied before the thread ends.
    w = std::move(s.hot);
    s.hot.reset();
  }
  if (!w) return;
  {
    std::lock_guard q(w->qmu);
    w->stop = true;
  }
  w->qcv.notify_all();
  if (w->task.joinable()) w->task.join();
}

bool hotEligible(repo::Repo& r, std::string_view name) {
  auto m = latestManifestRaw(r, name);
  if (!m || !m->is_object()) return true;
  for (const char* k : {"merge", "counters", "encrypted"}) {
    auto it = m->find(k);
    // A null value counts as absent, but false counts as set and rules the collection out.
    if (it != m->end() && !it->is_null()) return false;
  }
  return true;
}

std::string collectionSig(repo::Repo& r, std::string_view name) {
  auto ms = cachedCollectionMembers(r, name);
  if (ms.empty()) return "";
  std::sort(ms.begin(), ms.end());
  std::string joined;
  for (size_t i = 0; i < ms.size(); i++) joined += (i ? "\n" : "") + ms[i];
  return base::Sha256Hex(joined);
}

std::string hotGet(repo::Repo& r, std::string_view name, std::string_view id) {
  if (!hotEligible(r, name)) return "";
  const std::string sig = collectionSig(r, name);
  if (sig.empty()) return "";
  return hotMemGet(r, name, id, sig);
}

void hotFill(repo::Repo& r, std::string_view name, std::vector<hotPair> pairs) {
  if (pairs.empty() || !hotEligible(r, name)) return;
  hotFillAt(r, name, collectionSig(r, name), std::move(pairs));
}

void hotFillAt(repo::Repo& r, std::string_view name, std::string sig, std::vector<hotPair> pairs) {
  if (pairs.empty() || sig.empty() || !hotEligible(r, name)) return;
  hotJob job;
  job.name = std::string(name);
  job.sig = std::move(sig);
  job.pairs = std::move(pairs);
  send(r, std::move(job));
}

void hotEvict(repo::Repo& r, std::string_view name, std::vector<std::string> ids, int64_t ts) {
  if (ids.empty()) return;
  hotJob job;
  job.name = std::string(name);
  job.sig = collectionSig(r, name);
  job.evict = std::move(ids);
  job.evictTs = ts;
  send(r, std::move(job));
}

void HotFlush(repo::Repo& r) {
  auto w = currentWorker(r);
  if (!w) return;
  auto done = std::make_shared<bool>(false);
  hotJob job;
  job.done = done;
  std::unique_lock q(w->qmu);
  w->qcv.wait(q, [&] { return w->ended || w->ch.size() < hotQueueDepth; });
  if (w->ended) return;
  // The flush job passes through the same queue, so done turns true only after the jobs ahead of
  // it were applied.
  w->ch.push_back(std::move(job));
  w->qcv.notify_all();
  w->qcv.wait(q, [&] { return *done || w->ended; });
}

void SetHotClockForTest(HotClock c) {
  std::lock_guard l(testMu);
  testClock = std::move(c);
}

void SetHotBudgetForTest(std::optional<int64_t> bytes) {
  std::lock_guard l(testMu);
  testBudget = bytes;
}

bool hotWorkerRunning(repo::Repo& r) { return currentWorker(r) != nullptr; }

size_t hotCachedCount(repo::Repo& r, std::string_view name) {
  auto w = currentWorker(r);
  if (!w) return 0;
  std::shared_lock l(w->memMu);
  auto it = w->mem.find(CollectionName(name));
  return it == w->mem.end() ? 0 : it->second.live;
}

int64_t hotCachedBytes(repo::Repo& r) {
  auto w = currentWorker(r);
  if (!w) return 0;
  std::shared_lock l(w->memMu);
  return w->bytes;
}

}  // namespace vexil::lake
