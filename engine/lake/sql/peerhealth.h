// Peer health and member possession for the distributed query.
//
// A process-wide memory of peers whose transport failed lately puts them after the other holders
// of a member for a minute. Before assignment the recorded holdings of every live peer that are
// older than VEXIL_REFRESH_TTL are refreshed by one sync round each (or, for a peer that keeps a
// reverse channel open to this node, by asking for its blob list over it), waited for within
// VEXIL_REFRESH_WAIT; refreshes still running carry on and store their lists when they arrive.
// At most one refresh per peer and library is in flight; the library's close ends and joins them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lake/sql/participant.h"
#include "lake/sql/scatterenv.h"
#include "repo/repo.h"

namespace vexil::lake {

inline constexpr std::chrono::seconds peerCooldown{60};
// How long a peer with a reverse channel here gets to send its blob list over it.
inline constexpr std::chrono::seconds reverseBlobsTimeout{15};

void notePeerTransportFailure(const std::string& nodeID);
void notePeerAlive(const std::string& nodeID);
bool peerRecentlyFailed(const std::string& nodeID);
// Forgets every failure (tests).
void resetPeerFailures();

// The holders that are not cooling down, then the cooling ones, each in their given order.
std::vector<participant*> liveFirst(const std::vector<participant*>& holders);

std::chrono::milliseconds refreshTTL();
std::chrono::milliseconds refreshWait();  // 0: wait for all
int64_t lastPossessionMs(repo::Repo& r, const std::string& nodeID);

// One peer's refresh: its blob list and whether it is unchanged since the last round. Replaced by
// tests (nullptr restores the sync round over the ranked dial). A peer with a reverse channel
// here is asked over it instead, whatever this is.
struct possessionAnswer {
  std::vector<std::string> blobs;
  bool same = false;
};
using PossessionFetch = std::function<base::Result<possessionAnswer>(
    const ScatterEnv& env, repo::Repo& r, const repo::PeerInfo& p, const base::Context& ctx)>;
void SetPossessionFetch(PossessionFetch f);

void refreshPossession(const ScatterEnv& env, repo::Repo& r, const std::vector<repo::PeerInfo>& live);

// A group of tasks to wait for.
class taskGroup {
 public:
  void add(int n = 1);
  void done();
  // Waits until every task is done, or for at most d when d is above 0.
  void wait(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};
inline void waitBounded(taskGroup& g, std::chrono::milliseconds d) { g.wait(d); }

// Ends and joins the refreshes still running for a library (its close does this).
void endRefreshes(repo::Repo& r);

}  // namespace vexil::lake
