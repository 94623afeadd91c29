// Requests one node makes of another over the sync dialogue, each on a connection of its own:
// Peek (describe a library), PushWith (hand over one blob), the one-shot requests (a query
// partial, a cost estimate, an update trigger, a table replication), and the introduction a
// "connect" message carries.
//
// Every client opens the dialogue as a sync round does (dial, optional secure wire, BitTorrent and
// extension handshakes) and then says hello before its request, since a node answers nothing
// before an admitted hello: only a node that proved its id on the secure wire, and that the peer
// knows (or that holds a valid invitation, for Peek), is answered. A refusal arrives as
// {"t": "error"} and ends every client with "peer refused: …".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/status.h"
#include "bencode/bencode.h"
#include "sync/announce.h"
#include "sync/dial.h"
#include "sync/replica.h"

namespace vexil::sync {

// ---- Shared types ------------------------------------------------------------------------------

// A view the executor builds before it runs a query partial.
struct ViewSpec {
  std::string View;                         // "view"
  std::vector<std::string> Hashes;          // "hashes"
  std::vector<std::string> Paths;           // "paths", left out when empty
  std::string Key;                          // never serialised
  std::map<std::string, std::string> From;  // "from", left out when empty
};
// The JSON array of views as a query carries it.
std::string ViewsJSON(const std::vector<ViewSpec>& views);
// Parses a query's "views": a JSON array of view objects ("[]" is no views). Empty or absent text,
// or anything else that is not such an array, is an error.
base::Result<std::vector<ViewSpec>> ParseViews(const std::string& text);
// The number of hashes plus the number of paths over all views.
int BoundMembers(const std::vector<ViewSpec>& views);

// The error of QueryPeer: its text is Msg; Retryable when another executor may be tried.
struct QueryError : base::ErrorDetail {
  std::string Msg;
  bool Retryable = false;
};
base::Status MakeQueryError(std::string msg, bool retryable);

// The token both sides of one hole punch agree on.
using PunchToken = uint32_t;

// What a "connect" message introduces: a node to punch towards and its candidate addresses.
struct Introduction {
  std::string NodeID;
  std::vector<std::string> Addrs;
  PunchToken Token = 0;
  // The first address; empty when there is none.
  std::string Addr() const { return Addrs.empty() ? std::string() : Addrs.front(); }
};
// Reads a "connect" dictionary. Without any address the introduction so far comes back with the
// error (see IntroductionError).
struct ParsedIntroduction {
  Introduction intro;
  base::Status err;
};
ParsedIntroduction ParseIntroduction(const bencode::Dict& d);

// ---- Peek ----------------------------------------------------------------------------------------

struct PeekNode {
  std::string NodeID;
  std::string Name;
  std::string Version;
  int64_t LastSeen = 0;
  bool Self = false;
  int Cores = 0;
  double Spare = 0;
  int64_t MemFree = 0;
  int64_t DiskFree = 0;
  int Slots = 0;
  bool HasRes = false;
  std::string Machine;
};
struct PeekPipeline {
  std::string Name, State, Mode, Priority;
};
struct PeekNotebook {
  std::string Name;
  int Cells = 0;
  int64_t TS = 0;
};
struct PeekStore {
  std::string Root, By;
};
struct PeekResult {
  std::string Library;
  bencode::Dict Shape;
  std::vector<PeekNode> Nodes;
  std::vector<PeekPipeline> Pipelines;
  std::vector<PeekNotebook> Notebooks;
  std::vector<PeekStore> Stores;
  std::string Snapshot;  // gzip-compressed catalog snapshot, when asked for
  std::string PeerNode;
  std::string PeerName;
  std::string PeerVer;
};
// The JSON form of a peek ("library", "shape", "nodes", "pipelines", "notebooks", "stores",
// "peer_node", "peer_name", "peer_version"); the snapshot is not part of it.
base::Json PeekJSON(const PeekResult& r);

// Describes the library a node serves without joining it. The hello carries id.Invite as "inv"
// when it is set, so a holder of an invitation can look before joining.
base::Result<PeekResult> Peek(const std::string& host, int port, const std::string& library, const Identity& id,
                              Duration timeout, const SecCfg* sec, bool withCatalog);

// ---- Push ----------------------------------------------------------------------------------------

struct PushOptions {
  std::string BlobPath;  // the blob's bytes, streamed when the peer asks for them inline
  std::function<void(int64_t sent, int64_t total)> Progress;
};

// Hands one blob to a peer: exchanges operations so the peer holds its catalog records, then asks
// the peer to pull it (from the temporary seed on servePort, or inline on this connection).
base::Status PushWith(const std::string& host, int port, const std::string& library, const Identity& id,
                      Peer& st, const std::string& hash, int servePort, const SecCfg* sec, Duration timeout,
                      const PushOptions* opt);

// ---- One-shot requests -----------------------------------------------------------------------

struct QueryOutcome {
  int64_t Bytes = 0;
  int64_t InRows = 0;
};
// Runs one partial of a distributed query on a peer and stores its result at spillPath (0600).
// Every error carries a QueryError, except that a cancelled ctx ends the exchange at once with the
// context's error and no file.
base::Result<QueryOutcome> QueryPeer(const std::string& host, int port, const std::string& library,
                                     const std::string& sql, const std::vector<ViewSpec>& views,
                                     const std::string& spillPath, Duration timeout, int threads,
                                     const SecCfg* sec, const base::Context& ctx = base::Context::Background());

base::Result<std::string> UpdateNowPeer(const std::string& host, int port, const std::string& library,
                                        Duration timeout, const SecCfg* sec);
base::Result<std::string> ReplicatePeer(const std::string& host, int port, const std::string& library,
                                        const std::string& table, Duration timeout, const SecCfg* sec);

struct Estimate {
  int64_t Take = 0;
  double Secs = -1;
};
// On every failure the caller reads take 0 and secs -1 from the default Estimate.
base::Result<Estimate> EstimatePeer(const std::string& host, int port, const std::string& library,
                                    const std::string& shape, int64_t n, int64_t budgetMs, Duration timeout,
                                    const SecCfg* sec);

}  // namespace vexil::sync
