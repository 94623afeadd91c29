// The repository as the sync dialogue's local replica: the sync interfaces implemented over the
// repository's adapter, converting its types to the dialogue's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "repo/repo.h"
#include "sync/replica.h"

namespace vexil::peersync {

class RepoReplica : public sync::Peer,
                    public sync::SnapshotSource,
                    public sync::Snapshotter,
                    public sync::PeerBlobDigester {
 public:
  explicit RepoReplica(repo::Repo& r) : p_(&r) {}

  // sync::Peer
  IngestCounts Ingest(const std::vector<ops::Op>& records) override;
  std::vector<ops::Op> OpsSince(const sync::VersionVector& theirs) override;
  OpsPage OpsSinceWithin(const sync::VersionVector& theirs, size_t budget, ops::RecordsWatch* watch) override;
  sync::VersionVector Vector() override;
  int64_t LogMark() override;

  // sync::SnapshotSource
  base::Result<bencode::Dict> Shape() override;
  base::Result<std::string> Snapshot() override;

  // sync::Snapshotter: a peer's snapshot inflates to at most one message's worth of bytes, and a
  // malformed or oversized one is refused (the library then catches up through the log).
  base::Result<int> ApplySnapshot(const std::string& gz) override;
  bool NeedsSnapshot() override;

  // sync::PeerBlobDigester
  std::string PeerBlobDigest(const std::string& node_id) override;

  // The sync server's blob-inventory hooks (Blobs, BlobsDigest).
  std::vector<std::string> LocalBlobHashes();
  std::string LocalBlobDigest();

  const repo::Peer& Adapter() const { return p_; }

 private:
  repo::Peer p_;
};

// The replica of an open repository, ready to hand to a sync server (Local) or a round.
std::shared_ptr<RepoReplica> Replica(repo::Repo& r);

}  // namespace vexil::peersync
