/*
 * Tracks which peers are reachable and which blobs they hold, for use when a distributed query
 * assigns its work. Transport failures sit in a process-wide map until the cool-down ends or a
 * success clears them, and liveFirst orders holders by them. refreshPossession starts a thread for
 * each peer whose stored blob list is old, waits for the group, and lets slower threads finish for
 * later queries. Those threads belong to one refreshTracker per open repo, which endRefreshes
 * cancels and joins when the repo closes. Joins happen outside the tracker's mutex, because a
 * finishing task needs it.
 */
#include "lake/sql/peerhealth.h"

#include <map>
#include <memory>
#include <thread>

#include "lake/fetch/fetch.h"
#include "lake/sql/settings.h"
#include "lake/tables/catalog.h"
#include "peersync/replica.h"
#include "sync/round.h"
#include "xfer/fetch.h"

namespace vexil::lake {

// ---- Recent transport failures ----------------------------------------------------------------

namespace {
std::mutex peerFailMu;
std::map<std::string, base::WallTime> peerFailAt;
}  // namespace

void notePeerTransportFailure(const std::string& nodeID) {
  // A peer without a node ID is not recorded; otherwise all such peers would share one entry and
  // cool down together.
  if (nodeID.empty()) return;
  std::lock_guard<std::mutex> l(peerFailMu);
  peerFailAt[nodeID] = scatterClock().Now();
}

void notePeerAlive(const std::string& nodeID) {
  if (nodeID.empty()) return;
  std::lock_guard<std::mutex> l(peerFailMu);
  peerFailAt.erase(nodeID);
}

bool peerRecentlyFailed(const std::string& nodeID) {
  if (nodeID.empty()) return false;
  std::lock_guard<std::mutex> l(peerFailMu);
  auto it = peerFailAt.find(nodeID);
  if (it == peerFailAt.end()) return false;
  // The limit is inclusive: a failure exactly peerCooldown old still counts. An older entry is
  // dropped on this lookup, so no separate cleanup is needed.
  if (scatterClock().Now() - it->second <= peerCooldown) return true;
  peerFailAt.erase(it);
  return false;
}

void resetPeerFailures() {
  std::lock_guard<std::mutex> l(peerFailMu);
  peerFailAt.clear();
}

// Moves cooling peers to the back and keeps the order within both groups: with A cooling, holders
// A, B, C become B, C, A. Nobody is dropped, so a cooling peer remains a last resort.
std::vector<participant*> liveFirst(const std::vector<participant*>& holders) {
  std::vector<participant*> live, cooling;
  for (participant* p : holders) {
    bool cool = p != nullptr && !p->self && p->peer && peerRecentlyFailed(p->peer->NodeID);
    (cool ? cooling : live).push_back(p);
  }
  if (live.empty()) return holders;
  live.insert(live.end(), cooling.begin(), cooling.end());
  return live;
}

// ---- Settings ---------------------------------------------------------------------------------

std::chrono::milliseconds refreshTTL() {
  auto v = settings::parseInt(settings::raw("VEXIL_REFRESH_TTL"));
  // Zero is kept as a real setting and makes every query refresh; only unparsable or negative
  // values fall back to 10 seconds.
  if (!v || *v < 0) return std::chrono::milliseconds(10000);
  return std::chrono::milliseconds(*v);
}

std::chrono::milliseconds refreshWait() {
  std::string raw = settings::raw("VEXIL_REFRESH_WAIT");
  if (raw == "0") return std::chrono::milliseconds(0);
  auto v = settings::parseInt(raw);
  if (!v || *v <= 0) return std::chrono::milliseconds(1500);
  return std::chrono::milliseconds(*v);
}

int64_t lastPossessionMs(repo::Repo& r, const std::string& nodeID) {
  auto lease = r.DB().Acquire();
  // A database failure gives 0, the same as no rows, and refreshPossession then treats the peer as
  // never heard from and asks it.
  if (!lease.ok()) return 0;
  auto n = (*lease)->QueryInt("SELECT COALESCE(MAX(ts),0) FROM peer_blobs WHERE node_id = ?", nodeID);
  return n.ok() ? *n : 0;
}

// ---- Task groups ------------------------------------------------------------------------------

void taskGroup::add(int n) {
  std::lock_guard<std::mutex> l(mu_);
  n_ += n;
}
void taskGroup::done() {
  std::lock_guard<std::mutex> l(mu_);
  if (--n_ <= 0) cv_.notify_all();
}
// A zero or negative duration means no time limit. When a positive one runs out, the wait simply
// returns and the tasks go on.
void taskGroup::wait(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(mu_);
  if (d.count() > 0) {
    cv_.wait_for(l, d, [&] { return n_ <= 0; });
  } else {
    cv_.wait(l, [&] { return n_ <= 0; });
  }
}

// ---- The possession refresh -------------------------------------------------------------------

namespace {

std::mutex fetchMu;
PossessionFetch fetchOverride;

base::Result<possessionAnswer> syncForBlobs(const ScatterEnv& env, repo::Repo& r, const repo::PeerInfo& p,
                                            const base::Context& ctx) {
  std::optional<sync::SecCfg> sec = xfer::SecFor(r, p);
  peersync::RepoReplica local(r);
  possessionAnswer out;
  // Addresses are tried through the callback, which fills out only on success, so a failed attempt
  // leaves no partial answer behind.
  base::Status st = WithRankedDial(r, p, [&](const std::string& host, int port) -> base::Status {
    auto res = sync::SyncWithSecure(host, port, env.Library, env.Identity, local, std::chrono::seconds(8),
                                    sec ? &*sec : nullptr, ctx);
    if (!res.ok()) return res.status();
    out.blobs = res->PeerBlobs;
    out.same = res->PeerBlobsSame;
    return base::Status();
  });
  if (!st.ok()) return st;
  return out;
}

// The refreshes in flight for one library, ended and joined when it closes.
struct refreshTracker {
  std::mutex mu;
  std::map<std::string, std::thread> running;  // node id -> task
  std::vector<std::thread> finished;
  // Set by endRefreshes under mu. A query that fetched the tracker just before the close sees it
  // and starts no thread that nobody would join.
  bool closed = false;
  base::Context ctx = base::Context::Background();
  std::function<void()> cancel;
};

std::mutex trackersMu;
std::map<repo::Repo*, std::shared_ptr<refreshTracker>> trackers;

std::shared_ptr<refreshTracker> trackerFor(repo::Repo& r) {
  std::lock_guard<std::mutex> l(trackersMu);
  auto& t = trackers[&r];
  if (!t) {
    t = std::make_shared<refreshTracker>();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    t->ctx = ctx;
    t->cancel = cancel;
    repo::Repo* rp = &r;
    // Registered once, when the tracker is created, so closing the repo ends its refreshes before
    // the tasks' reference to it goes stale.
    r.OnClose([rp] { endRefreshes(*rp); });
  }
  return t;
}

// The query's log, cut off when the query moves on: later lines of a refresh are dropped.
struct sharedLog {
  std::mutex mu;
  std::function<void(std::string_view)> fn;
  void say(const std::string& line) {
    // The callback runs under the lock, so the query's cut-off waits for a line being written and
    // no later line reaches the callback.
    std::lock_guard<std::mutex> l(mu);
    if (fn) fn(line);
  }
};

// A finished task hands its thread over to be joined.
void leave(const std::shared_ptr<refreshTracker>& tracker, const std::string& nodeID) {
  std::lock_guard<std::mutex> l(tracker->mu);
  auto it = tracker->running.find(nodeID);
  // A thread can't join itself, so it parks its handle in finished for the next refresh or the
  // close to join. If endRefreshes has already taken the handle, there is nothing to move.
  if (it != tracker->running.end() && it->second.get_id() == std::this_thread::get_id()) {
    tracker->finished.push_back(std::move(it->second));
    tracker->running.erase(it);
  }
}

}  // namespace

void SetPossessionFetch(PossessionFetch f) {
  std::lock_guard<std::mutex> l(fetchMu);
  fetchOverride = std::move(f);
}

void endRefreshes(repo::Repo& r) {
  std::shared_ptr<refreshTracker> t;
  {
    std::lock_guard<std::mutex> l(trackersMu);
    auto it = trackers.find(&r);
    if (it == trackers.end()) return;
    t = it->second;
    trackers.erase(it);
  }
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> l(t->mu);
    t->closed = true;
    // Cancelling first lets fetches that heed the context return early. A task on a reverse
    // channel isn't given the context, so the join below waits for that call to come back.
    t->cancel();
    for (auto& [_, th] : t->running) all.push_back(std::move(th));
    t->running.clear();
    for (auto& th : t->finished) all.push_back(std::move(th));
    t->finished.clear();
  }
  for (auto& th : all)
    if (th.joinable()) th.join();
}

void refreshPossession(const ScatterEnv& env, repo::Repo& r, const std::vector<repo::PeerInfo>& live) {
  auto tracker = trackerFor(r);
  auto group = std::make_shared<taskGroup>();
  auto log = std::make_shared<sharedLog>();
  log->fn = env.Log;
  PossessionFetch fetch;
  {
    std::lock_guard<std::mutex> l(fetchMu);
    fetch = fetchOverride;
  }
  if (!fetch) fetch = syncForBlobs;
  // What a task needs of the caller's context, copied: the task may outlive the query.
  ScatterEnv taskEnv;
  taskEnv.Repo = &r;
  taskEnv.Library = env.Library;
  taskEnv.Identity = env.Identity;

  const int64_t ttl = refreshTTL().count();
  const int64_t now = scatterClock().UnixMillis();
  std::vector<std::thread> toJoin;
  {
    std::lock_guard<std::mutex> l(tracker->mu);
    toJoin.swap(tracker->finished);
    for (const repo::PeerInfo& p : live) {
      int64_t last = lastPossessionMs(r, p.NodeID);
      // With a TTL of 10000 ms, a list stored 4000 ms ago is skipped and one stored 12000 ms ago
      // is asked for again.
      if (!(ttl == 0 || last == 0 || now - last >= ttl)) continue;
      // A peer already being asked by an earlier query isn't added to this group, so this query
      // doesn't wait for that answer.
      if (tracker->closed || tracker->running.count(p.NodeID)) continue;  // one refresh per peer at a time
      group->add();
      // Shared state is captured by value because the task may outlive this call. The tracker's
      // mutex is held until the handle is stored in running, so even a very quick task finds its
      // own entry in leave.
      tracker->running[p.NodeID] = std::thread([tracker, group, log, fetch, taskEnv, p, &r] {
        std::string name = p.Name;
        // A peer that keeps a reverse channel open here is asked over it: it may be reachable
        // no other way.
        std::shared_ptr<ReverseFetcher> hub = Reverse.Get();
        if (hub && hub->Has(p.NodeID)) {
          auto blobs = hub->BlobsReverse(p.NodeID, reverseBlobsTimeout);
          if (!blobs.ok()) {
            log->say(fmt::format("reverse {} failed: {} — assigning nothing there", name, blobs.status().message()));
          } else {
            log->say(fmt::format("reverse {}: {} blob(s) advertised", name, blobs->size()));
            notePeerAlive(p.NodeID);
            (void)r.StorePeerBlobs(p.NodeID, *blobs);
            forgetMissesHeldBy(r, p.NodeID);
          }
          leave(tracker, p.NodeID);
          group->done();
          return;
        }
        auto res = fetch(taskEnv, r, p, tracker->ctx);
        if (!res.ok()) {
          log->say(fmt::format("sync {} failed on every known address: {} — assigning nothing there", name,
                               res.status().message()));
        } else {
          log->say(fmt::format("sync {}: {} blob(s) advertised", name, res->blobs.size()));
          notePeerAlive(p.NodeID);
          // When the peer reports an unchanged list, the stored rows stand and are not rewritten.
          if (!res->same) (void)r.StorePeerBlobs(p.NodeID, res->blobs);
          forgetMissesHeldBy(r, p.NodeID);
        }
        // Leaving comes before done, so once the group's wait is satisfied these peers no longer
        // count as running and a new refresh can start.
        leave(tracker, p.NodeID);
        group->done();
      });
    }
  }
  for (auto& th : toJoin)
    if (th.joinable()) th.join();
  waitBounded(*group, refreshWait());
  // env.Log belongs to the query, which may be gone when a slow task next logs, so the callback is
  // cleared before returning.
  std::lock_guard<std::mutex> l(log->mu);
  log->fn = nullptr;
}

}  // namespace vexil::lake
