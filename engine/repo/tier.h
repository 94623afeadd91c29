// Blob reading and the optional object-store tier: an S3-compatible bucket and key prefix that
// holds uploaded blobs, so that local copies of old blobs can be evicted under a byte budget and
// fetched back, verified against their names, when they are read.
//
// The tier reaches its bucket only through TierStore (repo/tierstore.h), made by the opener the
// program installed with SetTierStoreOpener; this library links no object-store client. The host
// program, its node and the tier's tests install the S3-compatible one (repo/s3tier/s3tier.h,
// library vexil_repo_s3tier); the desktop program installs none. Without an opener, attaching,
// starting, probing or pruning a tier fails with ErrNoTierSupport, and a blob held only by the tier
// reads as ErrNoBlob with that reason; blobs held locally read as always.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace vexil::repo {

class Repo;

// Every "not held" outcome of a blob read wraps this value.
inline const base::Status& ErrNoBlob =
    base::Sentinel("blob is not held locally and no blob tier has it");
// A local copy whose bytes do not hash to its name: it was removed, so the blob counts as not held
// (a sync fetches it again) and is offered to no peer.
inline const base::Status& ErrDamagedBlob = base::Sentinel("the copy held here failed its hash check");

struct BlobTierStatus {
  std::string Root;          // "root"
  int64_t Objects = 0;       // "objects"
  int64_t Pending = 0;       // "pending"
  int64_t LocalBytes = 0;    // "localBytes"
  int64_t LocalBlobs = 0;    // "localBlobs"
  int64_t Evicted = 0;       // "evicted"
  int64_t Budget = 0;        // "budget"
  int64_t Uploaded = 0;      // "uploadedThisRun"
  int64_t EvictedRun = 0;    // "evictedThisRun"
  int64_t FetchedRun = 0;    // "fetchedThisRun"
  std::string LastFailure;   // "lastFailure" (left out when empty)
  friend bool operator==(const BlobTierStatus&, const BlobTierStatus&) = default;
};
base::Json ToJson(const BlobTierStatus& s);

struct PruneReport {
  int Objects = 0;
  int Live = 0;
  int Orphans = 0;
  int64_t Bytes = 0;
  int Removed = 0;
  std::vector<std::string> SampleNames;  // up to five orphans' first 12 characters, sorted
  friend bool operator==(const PruneReport&, const PruneReport&) = default;
};

// The outcome of a prune: the counts reached and the error that ended it, if any. A failed delete
// ends the prune with the counts so far, so a caller still learns what was removed.
struct PruneResult {
  PruneReport Report;
  base::Status Err;
};

// "unbounded", "%d bytes", "%.1f MB" or "%.1f GB".
std::string humanBytes(int64_t n);

using TierLogger = std::function<void(const std::string& line)>;

// One running upload-and-evict worker of a repository's tier.
class BlobTier : public std::enable_shared_from_this<BlobTier> {
 public:
  ~BlobTier();
  // Stops the worker and waits for it; later calls do nothing.
  void Close();
  // Hands a blob to the worker; never blocks (a full queue drops it for the next backfill).
  void Enqueue(const std::string& hash);
  // Uploads every live catalog blob held here that the tier does not have yet.
  void Backfill();
  // Removes local copies of uploaded blobs, oldest first, until the blob directory fits budget;
  // (count, bytes freed).
  base::Result<std::pair<int, int64_t>> Evict(int64_t budget, bool dry);
  // Whether the blob is now in the tier.
  bool upload(const std::string& hash);

 private:
  friend class Repo;
  BlobTier() = default;
  void run();
  void logf(const std::string& line);
  void record(const std::string& hash, int64_t size);
  int64_t localBytes();

  Repo* r = nullptr;
  TierLogger logger;
  int64_t budget = 0;
  std::string root;

  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::string> queue;
  bool stop = false;
  bool closed = false;
  std::thread thread;

  std::mutex mu;  // guards the four fields below
  std::map<std::string, std::string> failed;
  int64_t uploaded = 0, evicted = 0, fetched = 0;
};

}  // namespace vexil::repo
