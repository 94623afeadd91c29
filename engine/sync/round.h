// One sync round as the dialling side: dial, optional secure wire, hello, vector exchange,
// operations both ways, and what the peer announced about itself and its blob inventory. A library
// without history first asks the peer for a snapshot.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/status.h"
#include "bencode/bencode.h"
#include "sync/announce.h"
#include "sync/dial.h"
#include "sync/replica.h"

namespace vexil::sync {

// The outcome of one round.
struct Result {
  int Sent = 0;
  int Received = 0;
  int Rejected = 0;
  bencode::Dict Shape;
  int SnapshotFiles = 0;
  std::string PeerNode;
  std::string PeerName;
  int PeerTls = 0;
  int PeerXferPort = 0;
  int PeerKh = -1;
  std::string PeerVersion;
  int PeerDht = 0;
  std::string PeerRes;
  std::string PeerAddr;
  int PeerAddrPort = 0;
  int PeerRev = -1;
  std::string PeerQuicHost;
  int PeerQuicPort = 0;
  int PeerQuicPub = 0;
  int PeerQuicN = 0;
  bool Secured = false;
  std::vector<std::string> PeerBlobs;
  bool PeerBlobsSame = false;
  bool SentMore = false;
  bool MoreToReceive = false;
  bool MoreKnown = false;

  // Operations remain on one side or the other: the batch was cut, the peer said "more", or a
  // peer that does not say "more" sent 256 or more operations.
  bool Backlog() const { return SentMore || MoreToReceive || (!MoreKnown && Received >= 256); }
};

// The detail of a round's error when the peer refused this node ({"t": "error"}): its reason, the
// node the secure wire proved on that connection (empty on the plain wire), and the refusal's other
// keys. The error's text stays "peer refused: " and the reason.
struct Refusal : base::ErrorDetail {
  std::string Reason;
  std::string ProvedNode;
  bencode::Dict Fields;
};

// May decline a snapshot after seeing the peer's shape; unset by default.
inline Setting<std::function<bool(const bencode::Dict& shape)>> ConfirmShape;
// "declined": the round's answer when ConfirmShape declines.
extern const base::Status& ErrDeclined;

// One round with the peer at host:port. sec null means the plain wire. When ctx ends, the round's
// dial and connection are closed at once and the round fails.
base::Result<Result> SyncWithSecure(const std::string& host, int port, const std::string& library,
                                    const Identity& id, Peer& st, std::chrono::nanoseconds timeout,
                                    const SecCfg* sec, const base::Context& ctx = base::Context::Background());

// Whether a peer's hello says it can describe its library ("ver" present and new enough).
bool helloCanShape(const bencode::Dict& hello);

}  // namespace vexil::sync
