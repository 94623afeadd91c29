// The face a library shows to the sync dialogue, and the period of its blob list rescans.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "ops/ops.h"
#include "repo/oplog.h"

namespace vexil::repo {

class Repo;

// The period of full rescans of the local blob list (30 seconds unless set); process-wide.
std::chrono::milliseconds BlobListFullEvery();
void SetBlobListFullEvery(std::chrono::milliseconds every);

// The counts of one ingest through the sync adapter.
struct IngestCounts {
  int64_t Added = 0;
  int64_t Rejected = 0;
  friend bool operator==(const IngestCounts&, const IngestCounts&) = default;
};

// The face a library shows to the sync dialogue: the local replica that the sync server answers
// from and that a sync client sends from and ingests into. It holds nothing but the repository, so
// copies are interchangeable.
//
// Storage that is momentarily busy degrades a round (the answer comes from the caches, or nothing
// moves) with one line on standard error. So does a disk without room: nothing is stored, the
// peer offers the same operations again at the next round, and the repository says so
// (Repo::StorageFull) until an ingest succeeds again; what was stored before stays as it was. Any
// other storage error of Vector, OpsSince, Ingest and LocalBlobHashes ends the process with status
// 1 after printing "repo: <error>". Those four read or apply only well-formed input: a peer's
// malformed data is refused before it gets here.
class Peer {
 public:
  explicit Peer(Repo* r) : R(r) {}
  Repo* R;

  VersionVector Vector() const;
  std::vector<ops::Op> OpsSince(const VersionVector& theirs) const;
  OpsPage OpsSinceWithin(const VersionVector& theirs, size_t budget, ops::RecordsWatch* watch = nullptr) const;
  IngestCounts Ingest(const std::vector<ops::Op>& list) const;

  // Snapshot taking. A snapshot from a peer inflates to at most one message's worth of bytes.
  bool NeedsSnapshot() const;
  base::Result<int64_t> ApplySnapshot(const std::string& gz) const;

  // Snapshot serving: the six counts under "files", "bytes", "ops", "catalog_bytes", "tables",
  // "collections".
  base::Result<std::map<std::string, int64_t>> Shape() const;
  base::Result<std::string> Snapshot() const;

  std::string PeerBlobDigest(const std::string& nodeID) const;

  // The hashes this node holds (blob file present, or uploaded to the blob tier), from a cache
  // that is at most 2 seconds old; null only when storage was busy before any list was built.
  std::shared_ptr<const std::vector<std::string>> LocalBlobHashes() const;
  // The digest of LocalBlobHashes, recomputed only after the list changed.
  std::string LocalBlobDigest() const;

 private:
  // A storage error a call lives through: busy or full storage skips the call's part of the round
  // (a full disk is remembered for the user until that call has room again), logged as
  // "repo: <what> skipped, storage busy|full<detail>: <error>". Any other error ends the process
  // unless the repository is closing, and gives false.
  bool skipped(const base::Status& st, std::string_view call, std::string_view what, std::string_view detail) const;
};

}  // namespace vexil::repo
