// Syncing with one peer address: single rounds that record what they learnt (the peer's hello
// facts, its blob inventory, reverse-channel wishes, QUIC facts for the dial policy, the address
// as working), and convergence, which repeats rounds until one leaves no backlog.
//
// Every round runs over the secure wire. When the dialled address is the recorded address of a
// known peer, the round expects that peer's node id, so the peer at that address must prove it is
// the node this library knows; at any other address the round accepts whichever node proves itself
// and records what it learnt under that proved id. A caller that dials a known peer at any of its
// addresses names the peer's node id (expectNode): then only that node may answer, and no other
// node is synced with or recorded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/status.h"
#include "peersync/replica.h"
#include "repo/repo.h"
#include "sync/announce.h"
#include "sync/replica.h"
#include "sync/reverse.h"
#include "sync/round.h"

namespace vexil::peersync {

// The outcome of a convergence run.
struct Result {
  int Sent = 0;
  int Received = 0;
  int Rounds = 0;
  bool Secured = false;
  bool Converged = false;
  std::string PeerNode;
};

// VEXIL_SYNC_ROUNDS (default 50) and VEXIL_SYNC_TIMEOUT (default 15 seconds), read at each use.
int MaxRounds();
std::chrono::nanoseconds Timeout();

// The process-wide reverse-channel keeper; none by default.
inline sync::Setting<std::shared_ptr<sync::ReverseKeeper>> Reverse;

// Called after each round a peer answered, once what the round learnt is recorded (its blob
// inventory among it), with the peer's proved node id; none by default. The host's extension uses
// it to ask again at once for what was missed while that peer was out of reach.
using RoundHook = std::function<void(repo::Repo& r, const std::string& peerNode)>;
inline sync::Setting<RoundHook> AfterRound;

// One round with the round timeout and no invitation secret; p is the repository's sync adapter
// (the second form uses a fresh adapter of r).
base::Result<sync::Result> Once(repo::Repo& r, sync::Peer& p, const std::string& host, int port);
base::Result<sync::Result> Once(repo::Repo& r, const std::string& host, int port);
// One round and its records; with expectNode set, the peer must prove that node id. When ctx
// ends, the round's connection closes at once.
base::Result<sync::Result> OnceWithin(repo::Repo& r, sync::Peer& p, const std::string& host, int port,
                                      std::chrono::nanoseconds timeout, const std::string& invite,
                                      const std::string& expectNode = "",
                                      const base::Context& ctx = base::Context::Background());

// Caught-up records (node-local, kept for the life of the process): the Unix millisecond time at
// which this node last began a round with the peer that ended with nothing left on either side.
void NoteCaughtUp(repo::Repo& r, const std::string& peerNode, int64_t sinceMs);
// The time up to which every known peer has caught up with this node: the earliest record over
// the known peers, 0 when one has none (or the peers cannot be listed), the current time when
// no peer is known. What was committed before it, no peer can still send or need.
int64_t PeersSyncedUntil(repo::Repo& r);

// Rounds until one leaves no backlog, at most MaxRounds(), with r's own adapter as the local
// replica. The result gathered so far comes back with the error that stopped the run, if any. When
// ctx ends, the round under way ends at once.
std::pair<Result, base::Status> Converge(repo::Repo& r, const std::string& host, int port);
std::pair<Result, base::Status> ConvergeWithin(const base::Context& ctx, repo::Repo& r, const std::string& host,
                                               int port, const std::string& invite,
                                               const std::string& expectNode = "");

}  // namespace vexil::peersync
