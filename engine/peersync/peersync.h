// Syncing with one peer address: single rounds that record what they learnt (the peer's hello
// facts, its blob inventory, reverse-channel wishes, QUIC facts for the dial policy, the address
// as working), and convergence, which repeats rounds until one leaves no backlog.
//
// Every round runs over the secure wire. When the dialled address is the recorded address of a
// known peer, the round expects that peer's node id, so the peer at that address must prove it is
// the node this library knows; at any other address the round accepts whichever node proves itself
// and records what it learnt under that proved id.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/status.h"
#include "sync/announce.h"
#include "sync/replica.h"
#include "sync/reverse.h"
#include "sync/round.h"

namespace vexil::peersync {

// One known peer as the repository records it (each optional fact has a sentinel that means "not
// announced": 0 for ports, -1 for flags, 1 for the QUIC port count, empty text).
struct PeerInfo {
  std::string NodeID;
  std::string Host;
  std::string Name;
  int Port = 0;
  int XferPort = 0;
  int WireTls = -1;
  int KeyHolder = -1;
  std::string Version;
  int DhtPort = 0;
  std::string QuicHost;
  int QuicPort = 0;
  int QuicPub = 0;
  std::string Res;
  int64_t LastSeen = 0;
  int QuicN = 1;
};

// What a round announces and signs with, from the library configuration.
struct LibraryConfig {
  std::string Library;
  std::string NodeID;
  std::string NodeName;
  std::string PrivateKey;     // hex of the 32-byte Ed25519 seed
  std::string PublicKey;      // hex of the 32-byte public key
  bool HoldsMasterKey = false;  // the library's encryption key is present
};

// What convergence needs of an open repository.
class Repo {
 public:
  virtual ~Repo() = default;
  virtual LibraryConfig Config() = 0;
  // The known peers, most recently seen first; limit <= 0: all.
  virtual base::Result<std::vector<PeerInfo>> KnownPeers(int limit) = 0;
  virtual base::Status RememberPeer(const PeerInfo& p) = 0;
  virtual base::Status StorePeerBlobs(const std::string& node_id, const std::vector<std::string>& hashes) = 0;
  virtual void MarkAddrOK(const std::string& node_id, const std::string& host, int port) = 0;
  // The repository's sync adapter (the local replica of every round).
  virtual sync::Peer& Adapter() = 0;
};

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

// One round with the round timeout and no invitation secret.
base::Result<sync::Result> Once(Repo& r, sync::Peer& p, const std::string& host, int port);
// One round and its records.
base::Result<sync::Result> OnceWithin(Repo& r, sync::Peer& p, const std::string& host, int port,
                                      std::chrono::nanoseconds timeout, const std::string& invite);

// Rounds until one leaves no backlog, at most MaxRounds(). The result gathered so far comes back
// with the error that stopped the run, if any.
std::pair<Result, base::Status> Converge(Repo& r, const std::string& host, int port);
std::pair<Result, base::Status> ConvergeWithin(const base::Context& ctx, Repo& r, const std::string& host,
                                               int port, const std::string& invite);

}  // namespace vexil::peersync
