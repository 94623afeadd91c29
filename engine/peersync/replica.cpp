/*
 * Answers the sync dialogue's questions about a library by passing each to the repository adapter
 * p_ and converting the result to the dialogue's types. Calls that return a Result hand the
 * adapter's error on, and counts meant for an int are clamped. Nothing is cached here.
 */
#include "peersync/replica.h"

#include <limits>

namespace vexil::peersync {

namespace {

// Saturates instead of wrapping: 3000000000 becomes 2147483647, where a bare cast would typically
// give a negative count.
int Clamp(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace

sync::Peer::IngestCounts RepoReplica::Ingest(const std::vector<ops::Op>& records) {
  repo::IngestCounts n = p_.Ingest(records);
  IngestCounts out;
  // The unqualified IngestCounts is the one inherited from sync::Peer; the adapter's Added becomes
  // its Merged.
  out.Merged = Clamp(n.Added);
  out.Rejected = Clamp(n.Rejected);
  return out;
}

std::vector<ops::Op> RepoReplica::OpsSince(const sync::VersionVector& theirs) { return p_.OpsSince(theirs); }

sync::Peer::OpsPage RepoReplica::OpsSinceWithin(const sync::VersionVector& theirs, size_t budget,
                                                ops::RecordsWatch* watch) {
  repo::OpsPage page = p_.OpsSinceWithin(theirs, budget, watch);
  OpsPage out;
  out.records = std::move(page.Records);
  out.total = static_cast<size_t>(page.Total);
  return out;
}

sync::VersionVector RepoReplica::Vector() { return p_.Vector(); }

// The log's highest row id: operations are only ever added, each with a higher one (0 when the
// log is empty or could not be read).
int64_t RepoReplica::LogMark() { return p_.R->OpsHigh(); }

base::Result<bencode::Dict> RepoReplica::Shape() {
  ASSIGN_OR_RETURN(auto counts, p_.Shape());
  bencode::Dict d;
  // Widened to the integer type the bencode value takes.
  for (const auto& [k, v] : counts) d[k] = static_cast<long long>(v);
  return d;
}

base::Result<std::string> RepoReplica::Snapshot() { return p_.Snapshot(); }

base::Result<int> RepoReplica::ApplySnapshot(const std::string& gz) {
  ASSIGN_OR_RETURN(int64_t n, p_.ApplySnapshot(gz));
  return Clamp(n);
}

bool RepoReplica::NeedsSnapshot() { return p_.NeedsSnapshot(); }

std::string RepoReplica::PeerBlobDigest(const std::string& node_id) { return p_.PeerBlobDigest(node_id); }

std::vector<std::string> RepoReplica::LocalBlobHashes() {
  auto list = p_.LocalBlobHashes();
  // A missing list reads as an empty one, so callers cannot tell it from a library without blobs.
  return list ? *list : std::vector<std::string>();
}

std::string RepoReplica::LocalBlobDigest() { return p_.LocalBlobDigest(); }

// Shared ownership covers the replica only; r must outlive every holder.
std::shared_ptr<RepoReplica> Replica(repo::Repo& r) { return std::make_shared<RepoReplica>(r); }

}  // namespace vexil::peersync
