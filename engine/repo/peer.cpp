// The repository's sync adapter: what the sync dialogue reads from and ingests into, with busy
// storage degrading a round instead of failing it, and the incrementally scanned list of blobs this
// node holds.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/log.h"
#include "repo/repo.h"

namespace vexil::repo {

using base::Status;

namespace {

std::atomic<int64_t> gFullEveryMs{30000};

// One line on standard error, written directly (to the standard error that was in place before
// any capture): these lines must get out even when the engine's logger is not set up, and the
// fatal one just before the process ends.
void Say(const std::string& line) { base::WriteStderrNow(line); }

// Any storage error other than busy means the library cannot be trusted to answer: stop at once,
// without clean-up, rather than sync from or into a broken store.
[[noreturn]] void Fatal(const Status& st) {
  Say("repo: " + st.message());
  std::_Exit(1);
}

// A storage error once the repository's owner has closed it (a node stopping while a pass of
// another caller still runs) ends the round quietly: the store is not broken, it is gone. Any other
// error that is not busy is fatal.
void FatalUnlessClosed(bool closed, const Status& st) {
  if (!closed) Fatal(st);
  Say("repo: sync round ended, the repository is closed");
}

Status Fault(const Options& o, std::string_view call) {
  return o.storage_fault ? o.storage_fault(call) : Status();
}

}  // namespace

std::chrono::milliseconds BlobListFullEvery() { return std::chrono::milliseconds(gFullEveryMs.load()); }

void SetBlobListFullEvery(std::chrono::milliseconds every) { gFullEveryMs.store(every.count()); }

// ---- Room ------------------------------------------------------------------------------------

std::string Repo::StorageFull() const {
  std::lock_guard l(fullMu_);
  return full_;
}

void Repo::noteFull(const Status& st, std::string_view call) {
  std::lock_guard l(fullMu_);
  full_ = st.message();
  fullCall_ = call;
}

void Repo::noteRoom(std::string_view call) {
  std::lock_guard l(fullMu_);
  // An ingest that stored proves room for every call; another call, for its own want of room.
  if (full_.empty() || (call != "ingest" && call != fullCall_)) return;
  full_.clear();
  fullCall_.clear();
}

bool Peer::skipped(const Status& st, std::string_view call, std::string_view what, std::string_view detail) const {
  const bool full = sql::IsFull(st);
  if (!full && !sql::IsBusy(st)) {
    FatalUnlessClosed(R->isClosed(), st);
    return false;
  }
  if (full) R->noteFull(st, call);
  Say(fmt::format("repo: {} skipped, storage {}{}: {}", what, full ? "full" : "busy", detail, st.message()));
  return true;
}

// ---- Operations -------------------------------------------------------------------------------

VersionVector Peer::Vector() const {
  const Status fault = Fault(R->opts_, "vector");
  base::Result<VersionVector> v = fault.ok() ? R->Vector() : base::Result<VersionVector>(fault);
  if (v.ok()) {
    auto snap = std::make_shared<const VersionVector>(*v);
    std::lock_guard l(R->lastVecMu_);
    R->lastVec_ = std::move(snap);
    R->noteRoom("vector");
    return std::move(v).value();
  }
  std::shared_ptr<const VersionVector> last;
  {
    std::lock_guard l(R->lastVecMu_);
    last = R->lastVec_;
  }
  if (!skipped(v.status(), "vector", "sync round",
               fmt::format(" (vector: {} node(s) from cache)", last ? last->size() : 0))) {
    return VersionVector();
  }
  return last ? *last : VersionVector();
}

std::vector<ops::Op> Peer::OpsSince(const VersionVector& theirs) const {
  const Status fault = Fault(R->opts_, "ops_since");
  base::Result<std::vector<ops::Op>> list =
      fault.ok() ? R->OpsSince(theirs) : base::Result<std::vector<ops::Op>>(fault);
  if (list.ok()) {
    R->noteRoom("ops_since");
    return std::move(list).value();
  }
  (void)skipped(list.status(), "ops_since", "sync round", " (sending nothing)");
  return {};
}

OpsPage Peer::OpsSinceWithin(const VersionVector& theirs, size_t budget, ops::RecordsWatch* watch) const {
  const Status fault = Fault(R->opts_, "ops_since");
  base::Result<OpsPage> page = fault.ok() ? R->OpsSinceWithin(theirs, budget, watch) : base::Result<OpsPage>(fault);
  if (page.ok()) {
    R->noteRoom("ops_since");
    return std::move(page).value();
  }
  (void)skipped(page.status(), "ops_since", "sync round", " (sending nothing)");
  return {};
}

IngestCounts Peer::Ingest(const std::vector<ops::Op>& list) const {
  IngestResult res;
  res.Err = Fault(R->opts_, "ingest");
  if (res.Err.ok()) res = R->IngestOps(list);
  if (res.Err.ok()) {
    if (!list.empty()) R->noteRoom("ingest");
    return IngestCounts{res.Added, res.Rejected};
  }
  // This node's vector did not advance past what was not stored, so the peer offers the rest again.
  (void)skipped(res.Err, "ingest", "sync round",
                fmt::format(" ({} op(s) not ingested, peer will re-offer)", list.size()));
  return IngestCounts{};
}

// ---- Snapshots --------------------------------------------------------------------------------

bool Peer::NeedsSnapshot() const {
  if (R->peerSnapshotRefused_.load()) return false;
  return R->NeedsSnapshot();
}

base::Result<int64_t> Peer::ApplySnapshot(const std::string& gz) const {
  auto n = R->ApplySnapshot(gz, kMaxPeerSnapshotBytes);
  if (!n.ok() && n.status().As<SnapshotRefused>() != nullptr) R->peerSnapshotRefused_.store(true);
  return n;
}

base::Result<std::map<std::string, int64_t>> Peer::Shape() const {
  ASSIGN_OR_RETURN(repo::Shape s, R->Shape());
  return std::map<std::string, int64_t>{
      {"files", s.Files},   {"bytes", s.Bytes},   {"ops", s.Ops},
      {"catalog_bytes", s.CatalogBytes}, {"tables", s.Tables}, {"collections", s.Collections},
  };
}

base::Result<std::string> Peer::Snapshot() const { return R->Snapshot(); }

std::string Peer::PeerBlobDigest(const std::string& nodeID) const { return R->PeerBlobDigest(nodeID); }

// ---- Local blob list --------------------------------------------------------------------------

std::shared_ptr<const std::vector<std::string>> Peer::LocalBlobHashes() const {
  constexpr int64_t kFresh = 2000;
  bool full = false;
  int64_t noted = 0;
  {
    const int64_t now = R->nowMillis();
    std::lock_guard l(R->blobListMu_);
    auto& c = R->blobList_;
    // A clock that went backwards counts as stale.
    if (c.exists && now - c.atMs >= 0 && now - c.atMs < kFresh) return c.list;
    full = !c.exists || now - c.fullAtMs < 0 || now - c.fullAtMs >= BlobListFullEvery().count();
    noted = c.rowid;
  }

  // The scan runs without the lock: two threads may scan at once, and their merges are harmless.
  std::vector<std::string> found;
  Status st = [&]() -> Status {
    RETURN_IF_ERROR(Fault(R->opts_, "blob_list"));
    ASSIGN_OR_RETURN(auto lease, R->db_->Acquire());
    ASSIGN_OR_RETURN(auto q, full ? lease->Query("SELECT rowid, hash FROM files WHERE deleted = 0 ORDER BY rowid")
                                  : lease->Query("SELECT rowid, hash FROM files WHERE deleted = 0 AND rowid > ? "
                                                 "ORDER BY rowid",
                                                 noted));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, q.Step());
      if (!row) return Status();
      noted = std::max(noted, q.Int64(0));
      if (q.IsNull(1)) continue;
      std::string h = q.Text(1);
      if (R->HasBlobLocal(h) || R->tierHasUploaded(h)) found.push_back(std::move(h));
    }
  }();
  if (!st.ok()) {
    (void)skipped(st, "blob_list", "blob list", "");
    std::lock_guard l(R->blobListMu_);
    return R->blobList_.list;
  }

  R->noteRoom("blob_list");
  const int64_t now = R->nowMillis();
  std::lock_guard l(R->blobListMu_);
  auto& c = R->blobList_;
  if (full || !c.exists) {
    c.set = std::unordered_set<std::string>(found.begin(), found.end());
    c.list = std::make_shared<const std::vector<std::string>>(std::move(found));
    c.fullAtMs = now;
    c.digest.clear();
    c.exists = true;
  } else {
    std::shared_ptr<std::vector<std::string>> next;
    for (auto& h : found) {
      if (c.set.count(h) != 0) continue;
      if (!next) next = std::make_shared<std::vector<std::string>>(c.list ? *c.list : std::vector<std::string>());
      c.set.insert(h);
      next->push_back(std::move(h));
    }
    if (next) {
      c.list = std::move(next);
      c.digest.clear();
    }
  }
  c.rowid = std::max(c.rowid, noted);
  c.atMs = now;
  return c.list;
}

std::string Peer::LocalBlobDigest() const {
  (void)LocalBlobHashes();
  std::lock_guard l(R->blobListMu_);
  auto& c = R->blobList_;
  if (c.digest.empty()) c.digest = BlobListDigest(c.list ? *c.list : std::vector<std::string>());
  return c.digest;
}

}  // namespace vexil::repo
