// Fetching a blob over the BitTorrent peer wire from the nodes that hold it.
//
// WireFetchEndpoint takes a blob of at most one piece from one holder. WireFetchSwarm takes a blob
// of any size from several holders at once, piece by piece over several connections, checks every
// piece against the catalog's piece layer (itself checked against the blob's root), writes it to
// the blob's part file and records it in partial_pieces once it is on disk, so that a later call
// resumes with only the missing pieces. A resumed call checks the recorded pieces again before
// it trusts them. The finished file goes to the repository with AdoptBlob.
//
// Memory is bounded: one piece per connection, at most kMaxPieceBytes per piece and
// kMaxFetchBytes of piece buffers per fetch; a catalog record asking for more is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/status.h"
#include "repo/repo.h"
#include "sync/dial.h"

namespace vexil::xfer {

// One holder to dial.
struct Endpoint {
  std::string Host;  // host name or IP address (IPv6 without brackets)
  int Port = 0;      // the holder's sync port
  std::optional<sync::SecCfg> Sec;  // none: plain BitTorrent wire
  // "host:port", the host in brackets when it contains a colon.
  std::string String() const;
};

// The most any dial plus secure handshake may take.
inline constexpr std::chrono::seconds ConnectTimeout{10};
// The length of every block request.
inline constexpr int64_t kFetchBlock = 16384;
// The largest piece (and single-piece blob) a fetch holds in memory: the engine's own largest
// piece length.
inline constexpr int64_t kMaxPieceBytes = 16 << 20;
// The most piece buffers one swarm fetch holds at once; fewer streams run when pieces are large.
inline constexpr int64_t kMaxFetchBytes = 256 << 20;
// The 12 bytes after "-VX0010-" in the wire fetcher's peer id.
inline constexpr std::string_view kFetcherTag = "wire-fetcher";

// Parallel connections of a swarm fetch: VEXIL_FETCH_STREAMS, read once, default 8.
int FetchStreams();
// The integer a variable's text begins with, or def when it is empty, does not begin with a
// decimal integer, or that integer is 0 or less.
int envInt(const char* name, int def);
// The dial and handshake budget for a time-out: ConnectTimeout unless the time-out is positive and
// shorter.
std::chrono::nanoseconds connectBudget(std::chrono::nanoseconds timeout);

// Fetches a blob of at most one piece from one holder.
base::Status WireFetchEndpoint(repo::Repo& r, const std::string& hash, const Endpoint& ep,
                               std::chrono::nanoseconds timeout,
                               const base::Context& ctx = base::Context::Background());

// Fetches a blob from the holders (worker w uses endpoint w modulo their number). Success means
// the blob is held here.
base::Status WireFetchSwarm(repo::Repo& r, const std::string& hash,
                            const std::vector<Endpoint>& endpoints,
                            std::chrono::nanoseconds timeout);

// Secure-wire credentials for dialling a known peer: none when VEXIL_WIRE_TLS is "0", when the
// peer did not announce the secure wire, or when this library's keys do not decode.
std::optional<sync::SecCfg> SecFor(repo::Repo& r, const repo::PeerInfo& peer);
// SecFor of the first known peer with that node id; none when there is none.
std::optional<sync::SecCfg> SecForNodeID(repo::Repo& r, const std::string& node_id);

struct SwarmOptions {
  int Streams = 0;  // 0: FetchStreams()
  // When it ends, every dial and connection of the fetch closes at once and the fetch fails.
  const base::Context* Ctx = nullptr;
};
base::Status WireFetchSwarmWith(repo::Repo& r, const std::string& hash,
                                const std::vector<Endpoint>& endpoints,
                                std::chrono::nanoseconds timeout, const SwarmOptions& opts);

// One blob of a batch and the holders it may come from, best first.
struct BatchBlob {
  std::string Hash;
  std::vector<Endpoint> Endpoints;
};

struct BatchOptions {
  // Connections open at once to one holder; 0: FetchStreams(). A holder's sync server lets a
  // source hold only a few connections before the blob is named, so keep this small.
  int PerHolder = 0;
  // The most downloads adopted together (one sync per directory, one transaction); 0: 256.
  int AdoptEvery = 0;
  // When it ends, every dial and connection of the batch closes at once and the unfinished blobs
  // fail.
  const base::Context* Ctx = nullptr;
};

// Fetches many blobs. One-piece blobs (a vault's documents, say) go through a pool of connections
// per holder, each blob on a connection of its own as the peer wire binds a connection to one
// blob: while one connection shakes hands others carry data, so the round trips of one blob no
// longer wait for the previous blob. Each blob is tried at its holders in order; a holder that
// cannot be reached is not dialled again within the batch, and one that lacks a blob hands it to
// the blob's next holder. Every download is checked against its root; beside the fetches, the
// downloads that have arrived are synced (several at once) and adopted as a group
// (Repo::AdoptBlobs), so a blob counts as held only once it is on disk. Larger blobs are fetched one after the
// other with WireFetchSwarmWith. Returns one status per blob, in order; a failed blob carries the
// failures at each holder it tried ("host:port: error" joined by "; ").
std::vector<base::Status> WireFetchBatch(repo::Repo& r, const std::vector<BatchBlob>& blobs,
                                         std::chrono::nanoseconds timeout, const BatchOptions& opts = {});

// The work list that the workers of one swarm fetch share.
class pieceQueue {
 public:
  // wanted in ascending order; the last is handed out first.
  explicit pieceQueue(std::vector<int64_t> wanted);
  // The next index to fetch: from the pending list while it has any, then (end game) the
  // in-flight piece that fewest workers are fetching; none when nothing is left.
  std::optional<int64_t> next();
  // A worker gives up an index it took.
  void giveBack(int64_t idx);
  // Marks an index done; false when it already was.
  bool complete(int64_t idx);
  int64_t left();

 private:
  std::mutex mu_;
  std::vector<int64_t> pending_;
  std::map<int64_t, int> inflight_;
  std::map<int64_t, bool> done_;
  int64_t left_ = 0;
};

}  // namespace vexil::xfer
