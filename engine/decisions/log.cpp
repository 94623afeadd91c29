/*
 * Builds a JSON row for a decision result, queues it under one mutex, and writes queued rows
 * grouped by library and decision name. logDecision only queues, then arms the deadline or asks
 * for a flush; timerTask, on its own thread, acts on either by calling Flush. Flush swaps the
 * whole buffer out and writes with the mutex released, so queuing goes on during a slow write. The
 * inflight count ties Flush to closeLibrary: a closing library writes what is still queued and
 * then waits for its count to reach zero.
 */
#include "decisions/log.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/encoding.h"
#include "lake/docs/put.h"

namespace vexil::decisions {

using base::Json;

namespace {

using logKey = std::pair<repo::Repo*, std::string>;  // (library, decision name)

struct logState {
  std::mutex mu;                 // everything below
  std::condition_variable wake;  // the timer task: armed, flush now, stop
  std::condition_variable idle;  // a write of some library ended
  std::map<logKey, std::vector<Json>> pending;
  // Libraries whose close hook is registered, with the writes to them under way.
  std::map<repo::Repo*, int> inflight;
  bool armed = false;
  std::chrono::steady_clock::time_point deadline;
  bool flushNow = false;
  bool stop = false;
  bool manual = false;
  std::thread task;
  std::function<int64_t()> now;
  LogWriteFunc write;

  // stop is set under the mutex so that the timer thread cannot miss it between its check and its
  // wait. The join is needed because destroying a joinable std::thread terminates the process.
  ~logState() {
    {
      std::lock_guard l(mu);
      stop = true;
    }
    wake.notify_all();
    if (task.joinable()) task.join();
  }
};

logState& state() {
  static logState s;
  return s;
}

void timerTask() {
  auto& s = state();
  std::unique_lock l(s.mu);
  while (!s.stop) {
    if (s.flushNow) {
      // Cleared before the unlock, so a batch that fills up while Flush runs sets it again and
      // gets its own pass.
      s.flushNow = false;
      l.unlock();
      Flush();
      l.lock();
      continue;
    }
    if (s.armed && !s.manual) {
      if (std::chrono::steady_clock::now() >= s.deadline) {
        l.unlock();
        Flush();  // clears armed
        l.lock();
        continue;
      }
      s.wake.wait_until(l, s.deadline);
    } else {
      s.wake.wait(l);
    }
  }
}

// With the lock held.
void ensureTask(logState& s) {
  if (!s.task.joinable()) s.task = std::thread(timerTask);
}

// The writer is copied under the lock but called outside it, because a writer that queued or
// flushed rows itself would otherwise deadlock on the mutex.
base::Status writeRows(logState& s, repo::Repo& r, const std::string& name, const std::vector<Json>& rows) {
  LogWriteFunc w;
  {
    std::lock_guard l(s.mu);
    w = s.write;
  }
  const std::string coll = "decisions." + name + ".log";
  if (w) return w(r, coll, rows);
  auto put = lake::DocPutTS(r, coll, rows);
  return put.ok() ? base::Status() : put.status();
}

void writeBatch(logState& s, repo::Repo& r, const std::string& name, const std::vector<Json>& rows) {
  auto st = writeRows(s, r, name, rows);
  if (!st.ok()) {
    const std::string line = fmt::format("decisions: {} log row(s) of {} lost: {}\n", rows.size(), name, st.message());
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

// The close hook of a library: writes its waiting rows while its write path is whole, and waits
// for writes to it that other flushes started, so that nothing touches it after its close.
void closeLibrary(repo::Repo* r) {
  auto& s = state();
  std::vector<std::pair<std::string, std::vector<Json>>> mine;
  {
    std::lock_guard l(s.mu);
    for (auto it = s.pending.begin(); it != s.pending.end();) {
      if (it->first.first == r) {
        mine.emplace_back(it->first.second, std::move(it->second));
        it = s.pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [name, rows] : mine) writeBatch(s, *r, name, rows);
  std::unique_lock l(s.mu);
  // Flush raises the count in the same locked section that takes the rows, so a row of this
  // library was either found in pending above or is counted here, with no gap between the two.
  s.idle.wait(l, [&] { return s.inflight[r] == 0; });
  // With the entry gone, a later library at the same address registers its own close hook.
  s.inflight.erase(r);
}

}  // namespace

Json logRow(const Result& res, std::string_view text, std::string_view row, int64_t now) {
  Json j = Json::object();
  // Zero-padding to 13 digits makes ids sort as text in time order: 5 becomes 0000000000005. The
  // random part separates rows of the same millisecond.
  j["_id"] = fmt::format("{:013d}-{}", now, base::RandomHex(8));
  j["at"] = now;
  j["decision"] = res.Decision;
  j["value"] = res.Value;
  j["p"] = res.P;
  j["abstained"] = res.Abstained;
  j["head"] = res.Head;
  j["embedder"] = res.Embedder;
  j["micros"] = res.Micros;
  if (!row.empty()) {
    j["row"] = std::string(row);
  } else if (text.size() > logStateMax) {
    // A cut inside a character leaves U+FFFD in its place, as any invalid byte of a text does.
    j["state"] = base::ValidUtf8(text.substr(0, logStateMax)) + "\u2026";
  } else {
    j["state"] = base::ValidUtf8(text);
  }
  if (!res.Build.empty()) j["build"] = res.Build;
  if (!res.Escalation.empty()) j["escalation"] = res.Escalation;
  if (!res.AnsweredBy.empty()) j["answered_by"] = res.AnsweredBy;
  if (res.HeadValue) j["head_value"] = *res.HeadValue;
  return j;
}

void logDecision(repo::Repo& r, const Spec& spec, const Result& res, std::string_view text, std::string_view row) {
  if (spec.Log.empty() || spec.Log == "none") return;
  // Log values other than those tested here log every result.
  if (spec.Log == "abstained" && !res.Abstained) return;
  // The name becomes a collection name: only one that passes the naming rule.
  if (!ValidName(spec.ID)) return;
  auto& s = state();
  std::function<int64_t()> clock;
  {
    std::lock_guard l(s.mu);
    clock = s.now;
  }
  Json j = logRow(res, text, row, clock ? clock() : base::NowUnixMillis());
  bool newLibrary = false;
  {
    std::lock_guard l(s.mu);
    newLibrary = s.inflight.emplace(&r, 0).second;
    auto& list = s.pending[{&r, spec.ID}];
    list.push_back(std::move(j));
    // The size is that of this decision's own list. Row 1 arms the timer, rows 2 to 255 find it
    // armed, and row 256 requests a flush, which takes the other lists too.
    if (list.size() < logBatch) {
      if (!s.armed) {
        s.armed = true;
        s.deadline = std::chrono::steady_clock::now() + logEvery;
        ensureTask(s);
        s.wake.notify_all();
      }
    } else {
      s.flushNow = true;
      ensureTask(s);
      s.wake.notify_all();
    }
  }
  if (newLibrary) r.OnCloseFirst([rp = &r] { closeLibrary(rp); });
}

void Flush() {
  auto& s = state();
  std::map<logKey, std::vector<Json>> taken;
  {
    std::lock_guard l(s.mu);
    taken.swap(s.pending);
    s.armed = false;
    for (const auto& [k, rows] : taken) s.inflight[k.first]++;
  }
  for (const auto& [k, rows] : taken) {
    writeBatch(s, *k.first, k.second, rows);
    {
      std::lock_guard l(s.mu);
      s.inflight[k.first]--;
    }
    s.idle.notify_all();
  }
}

void SetLogClockForTest(std::function<int64_t()> now) {
  auto& s = state();
  std::lock_guard l(s.mu);
  s.now = std::move(now);
}

void SetLogWriterForTest(LogWriteFunc write) {
  auto& s = state();
  std::lock_guard l(s.mu);
  s.write = std::move(write);
}

void SetManualLogTimerForTest(bool manual) {
  auto& s = state();
  std::lock_guard l(s.mu);
  s.manual = manual;
  // The thread may be waiting without a deadline, so it has to wake to see the new mode.
  s.wake.notify_all();
}

bool LogTimerArmed() {
  auto& s = state();
  std::lock_guard l(s.mu);
  return s.armed;
}

bool FireLogTimerForTest() {
  auto& s = state();
  {
    std::lock_guard l(s.mu);
    if (!s.armed) return false;
  }
  Flush();
  return true;
}

size_t LogPendingForTest() {
  auto& s = state();
  std::lock_guard l(s.mu);
  size_t n = 0;
  for (const auto& [k, rows] : s.pending) n += rows.size();
  return n;
}

}  // namespace vexil::decisions
