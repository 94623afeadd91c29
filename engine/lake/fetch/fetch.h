// Reaching known peers and fetching blobs from the peers that hold them.
//
// A known peer may answer at several addresses. The ranked dial tries them best first (the
// recorded address, then the stored ones in the repository's ranking), records every outcome in
// the repository, and judges when a peer counts as down. The fleet fetch builds on it: it lists the
// addresses of every node recorded as holding a blob and hands them, in that order, to the
// piece-by-piece swarm fetch.
//
// Nothing here is cached: every call reads the known peers and their addresses afresh, and the
// address marks are repository writes, which the repository serialises.
//
// A library of its own (vexil_lake_fetch) that may use the repository, the peer protocol and the
// blob transfer only: the desktop program runs it without the rest of the lake.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/status.h"
#include "repo/repo.h"
#include "sync/announce.h"
#include "sync/requests.h"
#include "xfer/fetch.h"

namespace vexil::lake {

// Failures that can make a peer count as down.
inline constexpr int PeerDownAfter = 3;
// How long after its last failure a peer can count as down.
inline constexpr std::chrono::seconds PeerDownFor{600};
// A peer that succeeded less than this long before its last failure does not count as down: it
// has just been working.
inline constexpr std::chrono::seconds PeerDownGap{120};
// The time limit of one blob fetch, over the wire or over a reverse channel.
inline constexpr std::chrono::seconds memberFetchTimeout{600};

// The candidate addresses of a peer, best first, never empty: its recorded address (carrying that
// address's stored history when it has one), then its other stored addresses in the repository's
// ranking.
std::vector<repo::PeerAddr> candidateAddrs(repo::Repo& r, const repo::PeerInfo& p);

// One attempt at one address of a peer.
using DialAttempt = std::function<base::Status(const std::string& host, int port)>;

// Runs the attempt at each candidate address of the peer in order until one succeeds. A success
// is marked good (and becomes the peer's recorded address), every failure is marked failed. When
// all fail, the last attempt's error is returned. An attempt that ends with a cancelled context
// (base::ErrCanceled) is no failure of the address: the dial stops there, marking nothing.
base::Status WithRankedDial(repo::Repo& r, const repo::PeerInfo& p, const DialAttempt& attempt);

// The down rule, judged on a peer's best address at now (Unix milliseconds): at least
// PeerDownAfter failures, the last failure newer than the last success and less than PeerDownFor
// old, and either no success ever or a success at least PeerDownGap before that failure.
bool peerDownAt(const repo::PeerAddr& best, int64_t nowMillis);
// The down rule at the current time.
bool peerDown(const repo::PeerAddr& best);

// The known peers worth dialling, most recently seen first within each group: peers with a
// recorded address that are not down, the healthy ones (last success not older than last failure)
// before the ailing ones. Empty when the known peers cannot be listed.
std::vector<repo::PeerInfo> ReachablePeers(repo::Repo& r);
std::vector<repo::PeerInfo> reachablePeersAt(repo::Repo& r, int64_t nowMillis);

// The addresses to fetch a blob from: every candidate address of each holder, most recently
// recorded holder first, each host:port once; when no holder has an address, every known peer
// that is not down (healthy ones first).
std::vector<xfer::Endpoint> memberEndpoints(repo::Repo& r, const std::string& hash);
std::vector<xfer::Endpoint> memberEndpointsAt(repo::Repo& r, const std::string& hash, int64_t nowMillis);

// Fetches a blob this node lacks from the peers that hold it, falling back to reverse channels.
// Success means the blob is now held here. "no peer to fetch from" when no address is known.
// When ctx ends, the fetch's dials and connections close at once and it fails.
base::Status fetchMemberFromFleet(repo::Repo& r, const std::string& hash,
                                  const base::Context& ctx = base::Context::Background());
inline base::Status FetchBlob(repo::Repo& r, const std::string& hash,
                              const base::Context& ctx = base::Context::Background()) {
  return fetchMemberFromFleet(r, hash, ctx);
}

// Connections a batch fetch keeps open at once to one holder. A holder's sync server lets one
// source hold at most 8 connections that have not yet named what they want (each of these is
// in that state for most of its short life), so this leaves room for the source's other work.
inline constexpr int kFleetConnsPerHolder = 6;

// The fleet fetch of many blobs at once: each blob from the holders memberEndpoints would list
// for it (the known peers read once for the whole batch), several connections per holder at a
// time, the downloads adopted in groups; a blob that no holder served falls back to the reverse
// channels as in fetchMemberFromFleet. One status per hash, in order.
std::vector<base::Status> fetchMembersFromFleet(repo::Repo& r, const std::vector<std::string>& hashes,
                                                const base::Context& ctx = base::Context::Background());
inline std::vector<base::Status> FetchBlobs(repo::Repo& r, const std::vector<std::string>& hashes,
                                            const base::Context& ctx = base::Context::Background()) {
  return fetchMembersFromFleet(r, hashes, ctx);
}

// ---- Reverse channels -----------------------------------------------------------------------

// The hub end of the reverse channels that peers which cannot be dialled keep open to this node,
// as far as the fleet fetch and the distributed query (possession refresh, bids, partials) use it.
class ReverseFetcher {
 public:
  virtual ~ReverseFetcher() = default;
  // Whether the node keeps a reverse channel open here.
  virtual bool Has(const std::string& node_id) = 0;
  // Fetches a blob over that node's channel into the file dest.
  virtual base::Status FetchReverse(const std::string& node_id, const std::string& hash,
                                    const std::string& dest, std::chrono::nanoseconds timeout) = 0;
  // The blobs the node holds, asked over its channel.
  virtual base::Result<std::vector<std::string>> BlobsReverse(const std::string& node_id,
                                                              std::chrono::nanoseconds timeout) = 0;
  // Runs one partial of a distributed query on the node, its result written to spill; errors
  // carry a sync::QueryError (message, retryable), as QueryPeer's do.
  virtual base::Result<sync::QueryOutcome> QueryReverse(const std::string& node_id, const std::string& sql,
                                                        const std::vector<sync::ViewSpec>& views,
                                                        const std::string& spill, std::chrono::nanoseconds idle,
                                                        int threads) = 0;
  // The node's bid for n members of a query shape: how many it takes (0 on any failure).
  virtual int64_t EstimateReverse(const std::string& node_id, const std::string& shape, int64_t n,
                                  int64_t budgetMs, std::chrono::nanoseconds timeout) = 0;
};

// The process-wide reverse-channel hub; none unless something sets it.
inline sync::Setting<std::shared_ptr<ReverseFetcher>> Reverse;

// Fetches a blob over the reverse channel of one of its holders. "no reverse channels here" when
// the process has no hub.
base::Status fetchMemberReverse(repo::Repo& r, const std::string& hash);

}  // namespace vexil::lake
