/*
 * Lets concurrent puts to one collection share a member and a commit. Each caller queues a record
 * from its own stack and sleeps until its rows are committed or it is given the lead role. A
 * leader takes records from the queue under the mutex, writes and commits without it, then copies
 * one result to every record it took. The mutex guards the queue, the flags and the count of
 * leaders.
 */
#include "lake/docs/batcher.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "lake/docs/group.h"
#include "lake/docs/member.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/repostate.h"

namespace vexil::lake {

// The queue holds raw pointers to these, so batchedPut may not return before done is set.
struct batchWaiter {
  std::vector<DeltaRow> rows;
  bool done = false;
  bool lead = false;  // this caller writes members
  groupResult result;
};

struct memberBatcher {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<batchWaiter*> queue;
  int active = 0;
};

namespace {

std::mutex settingsMu;
BatcherSettings overrides;

struct Settings {
  int writers, maxRows, backlog;
};

// The environment is read on the first call only, while overrides apply to each call.
Settings settings() {
  static const Settings once{envInt("VEXIL_MEMBER_WRITERS", 64), envInt("VEXIL_MEMBER_ROWS", 100000),
                             envInt("VEXIL_MEMBER_BACKLOG", 2)};
  Settings s = once;
  std::lock_guard l(settingsMu);
  if (overrides.writers) s.writers = *overrides.writers;
  if (overrides.maxRows) s.maxRows = *overrides.maxRows;
  if (overrides.backlog) s.backlog = *overrides.backlog;
  return s;
}

// The shared pointer keeps the batcher usable after the repository state's lock is released.
std::shared_ptr<memberBatcher> memberBatcherFor(repo::Repo& r, std::string_view name) {
  auto s = repoState(r);
  std::lock_guard l(s->mu);
  auto& b = s->batchers[CollectionName(name)];
  if (!b) b = std::make_shared<memberBatcher>();
  return b;
}

// Moves the rows out of the waiters, so a failed batch cannot be retried from them; its status
// goes to all of them.
groupResult writeAndCommit(repo::Repo& r, std::string_view name, const std::vector<batchWaiter*>& batch) {
  std::vector<DeltaRow> rows;
  if (batch.size() == 1) {
    rows = std::move(batch[0]->rows);
  } else {
    size_t n = 0;
    for (auto* w : batch) n += w->rows.size();
    rows.reserve(n);
    for (auto* w : batch)
      for (auto& row : w->rows) rows.push_back(std::move(row));
  }
  auto w = writeDeltaMember(r, name, std::move(rows), {});
  if (!w.ok()) return {{}, w.status()};
  auto res = commitMember(r, name, *w, {});
  if (!res.ok()) return {{}, res.status()};
  return {*res, base::OkStatus()};
}

}  // namespace

base::Result<repo::TableResult> batchedPut(repo::Repo& r, std::string_view name, std::vector<DeltaRow> rows) {
  auto b = memberBatcherFor(r, name);
  auto g = groupCommitter(r, name);
  const Settings st = settings();
  batchWaiter me;
  me.rows = std::move(rows);
  std::unique_lock l(b->mu);
  b->queue.push_back(&me);
  // With no leader active the caller leads whatever the backlog, or nobody would drain the queue.
  if (b->active < st.writers && (b->active == 0 || backlog(*g) < st.backlog)) {
    b->active++;
    me.lead = true;
  }
  b->cv.wait(l, [&] { return me.done || me.lead; });
  if (me.lead) {
    // Write members until the one carrying this caller's rows is under way, then pass the role to
    // a caller still waiting, so that no writer works for others indefinitely.
    while (!me.done && !b->queue.empty()) {
      std::vector<batchWaiter*> batch;
      size_t gathered = 0;
      while (!b->queue.empty()) {
        batchWaiter* x = b->queue.front();
        // The first record is taken whatever its size, so an oversized put still goes through. A
        // put is never split.
        if (!batch.empty() && gathered + x->rows.size() > static_cast<size_t>(st.maxRows)) break;
        gathered += x->rows.size();
        batch.push_back(x);
        b->queue.pop_front();
      }
      l.unlock();
      groupResult res = writeAndCommit(r, name, batch);
      l.lock();
      for (auto* x : batch) {
        x->result = res;
        x->done = true;
      }
      b->cv.notify_all();
    }
    batchWaiter* next = nullptr;
    for (auto* x : b->queue)
      if (!x->lead) {
        next = x;
        break;
      }
    if (next) {
      // The role changes hands, so active stays as it is.
      next->lead = true;
      b->cv.notify_all();
    } else {
      b->active--;
    }
    // Another leader may have taken this caller's record and still be writing it.
    b->cv.wait(l, [&] { return me.done; });
  }
  if (!me.result.err.ok()) return me.result.err;
  return me.result.res;
}

void SetBatcherSettingsForTest(const BatcherSettings& s) {
  std::lock_guard l(settingsMu);
  overrides = s;
}

size_t batcherQueued(repo::Repo& r, std::string_view name) {
  auto b = memberBatcherFor(r, name);
  std::lock_guard l(b->mu);
  return b->queue.size();
}

}  // namespace vexil::lake
