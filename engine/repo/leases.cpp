// The blob-store lock and blob leases.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "repo/repo.h"

namespace vexil::repo {

namespace {

// Ended leases older than this are forgotten (far beyond any collector's minimum age).
constexpr int64_t kForgetLeaseMs = 24 * 3600 * 1000;
// Size of leases_ above which a release also scans the whole map for entries to forget.
constexpr size_t kPruneAbove = 4096;

}  // namespace

// The mutex comes first: threads here share one descriptor, on which flock would not make them
// wait for each other, and the mutex also guards its lazy opening.
BlobStoreLock Repo::LockBlobStore() const {
  blobStoreMu_.lock();
  if (blobLockFd_ < 0) {
    blobLockFd_ = ::open((root_ + "/blobs.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  // Without a lock file (a read-only library) the in-process mutex is all there is.
  if (blobLockFd_ >= 0) {
    while (::flock(blobLockFd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  return BlobStoreLock(this);
}

BlobStoreLock::~BlobStoreLock() {
  if (r_ == nullptr) return;
  // The file lock goes before the mutex. In the other order, a thread entering in between would
  // have its lock on the shared descriptor dropped here.
  if (r_->blobLockFd_ >= 0) (void)::flock(r_->blobLockFd_, LOCK_UN);
  r_->blobStoreMu_.unlock();
}

// Returns whether the blob's file exists, not whether its time was changed.
bool Repo::touchIfOld(const std::string& hash) {
  const std::string path = BlobPath(hash);
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  const int64_t age = static_cast<int64_t>(::time(nullptr)) - static_cast<int64_t>(st.st_mtim.tv_sec);
  if (age >= std::chrono::duration_cast<std::chrono::seconds>(kLeaseTouchAge).count()) {
    (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
  }
  return true;
}

std::shared_ptr<BlobLease> Repo::LeaseBlobs(const std::vector<std::string>& hashes) {
  std::vector<std::string> names;
  for (const auto& h : hashes) {
    if (ValidBlobName(h)) names.push_back(h);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::shared_ptr<BlobLease> lease(new BlobLease(this, names));
  {
    // Counts rise before the files are looked at, so BlobLeased already answers true during the
    // touching. Absent blobs are counted too, but stay out of present_.
    std::lock_guard l(leaseMu_);
    for (const auto& h : names) leases_[h].count++;
  }
  if (!names.empty()) {
    auto locked = LockBlobStore();
    for (const auto& h : names) {
      if (touchIfOld(h)) lease->present_.push_back(h);
    }
  }
  return lease;
}

BlobLease::~BlobLease() {
  if (r_ != nullptr) r_->releaseLease(*this);
}

void Repo::releaseLease(const BlobLease& l) {
  if (l.hashes_.empty()) return;
  {
    // The file's time first: once the count drops, only the end time and the file's time speak.
    auto locked = LockBlobStore();
    for (const auto& h : l.hashes_) (void)touchIfOld(h);
  }
  const int64_t now = nowMillis();
  std::lock_guard g(leaseMu_);
  for (const auto& h : l.hashes_) {
    auto& s = leases_[h];
    if (s.count > 0) s.count--;
    s.releasedMs = now;
  }
  if (leases_.size() > kPruneAbove) {
    for (auto it = leases_.begin(); it != leases_.end();) {
      // Forgetting an entry makes BlobLeased answer false, which alters the result only for
      // windows longer than kForgetLeaseMs.
      if (it->second.count == 0 && now - it->second.releasedMs > kForgetLeaseMs) {
        it = leases_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

bool Repo::BlobLeased(const std::string& hash, std::chrono::milliseconds within) {
  std::lock_guard g(leaseMu_);
  auto it = leases_.find(hash);
  if (it == leases_.end()) return false;
  if (it->second.count > 0) return true;
  // The window's end is exclusive: with 60 minutes, a lease released 59 minutes ago still counts
  // and one released exactly 60 minutes ago does not.
  return nowMillis() - it->second.releasedMs < within.count();
}

}  // namespace vexil::repo
