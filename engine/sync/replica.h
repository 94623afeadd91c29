// The local replica as the sync dialogue sees it: the operations it holds and the optional
// services beside them (describing and snapshotting the library, starting from a snapshot, and the
// recorded inventory digest of a peer). The repository's sync adapter implements them; tests use
// in-memory replicas.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "bencode/bencode.h"
#include "ops/ops.h"

namespace vexil::sync {

// Node id -> highest sequence number seen from that node.
using VersionVector = std::map<std::string, int64_t>;

// The local replica. Implementations are called from many connection threads at once.
class Peer {
 public:
  virtual ~Peer() = default;
  struct IngestCounts {
    int Merged = 0;
    int Rejected = 0;
  };
  // Verifies and applies operations from a peer, one by one.
  virtual IngestCounts Ingest(const std::vector<ops::Op>& records) = 0;
  // The operations that the vector does not cover.
  virtual std::vector<ops::Op> OpsSince(const VersionVector& theirs) = 0;
  // The head of OpsSince that one batch of budget bytes needs (see batchOps): at least the
  // operations of that batch and the one after it, in the same order; total counts them all. A
  // watch, when given, may be told as the records' text is written.
  struct OpsPage {
    ops::Records records;
    size_t total = 0;
  };
  virtual OpsPage OpsSinceWithin(const VersionVector& theirs, size_t budget, ops::RecordsWatch* watch);
  virtual VersionVector Vector() = 0;
  // A number that grows whenever the log gains an operation, so that an answer read from the log
  // can be kept for a while and known to be still right; 0 or less when there is none at the
  // moment (nothing is then kept).
  virtual int64_t LogMark() { return -1; }
};

// A replica that can describe its library and serve a snapshot of it.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // Size summary of the library (each entry goes into the "shape" answer).
  virtual base::Result<bencode::Dict> Shape() = 0;
  // The gzip-compressed snapshot document.
  virtual base::Result<std::string> Snapshot() = 0;
};

// A replica that can start from a peer's snapshot.
class Snapshotter {
 public:
  virtual ~Snapshotter() = default;
  // Installs a gzip-compressed snapshot; the number of live files installed. The bytes come from a
  // peer: implementations inflate them with a cap (gunzipBytes with a limit) and answer malformed
  // or oversized input with an error, never with a storage failure.
  virtual base::Result<int> ApplySnapshot(const std::string& gz) = 0;
  // True when the library has no history yet and may start from a snapshot.
  virtual bool NeedsSnapshot() = 0;
};

// A replica that records the blob inventories of its peers.
class PeerBlobDigester {
 public:
  virtual ~PeerBlobDigester() = default;
  // The digest of the inventory recorded for the node; empty when none.
  virtual std::string PeerBlobDigest(const std::string& node_id) = 0;
};

// The vector as the dialogue carries it: a JSON object of node id to integer.
std::string EncodeVector(const VersionVector& v);
// Reads a vector from the dialogue. JSON null reads as an empty vector; anything that is not an
// object of 64-bit integers is an error.
base::Result<VersionVector> DecodeVector(std::string_view text);

// Reads a JSON array of operation records (null reads as none). A record that is not an object
// or has a field of the wrong type makes the whole array an error.
base::Result<std::vector<ops::Op>> DecodeOps(std::string_view text);

}  // namespace vexil::sync
