// Blob reading and the object-store tier.
//
// tierHasUploaded and tierOffer are called while a database connection may be held, so they
// answer from memory and never query the database: the uploaded names are mirrored in memory,
// loaded at open and kept in step by record, prune, attach and detach.
#include "repo/tier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "merkle/merkle.h"
#include "repo/repo.h"

namespace vexil::repo {

using base::Status;

namespace {

// Enqueue drops names once this many wait. A dropped name of a live file still has no upload row,
// so a later Backfill finds it again.
constexpr size_t kQueueCap = 4096;

std::string Short(const std::string& hash) { return hash.substr(0, 10); }

// A blob name check for names that become object keys or paths.
bool Named(const std::string& hash) { return ValidBlobName(hash); }

// An empty prefix gives "blobs/NAME" and prefix "a/b" gives "a/b/blobs/NAME". PruneBlobTier builds
// the same leading part by hand to list and strip keys, so the two must change together.
std::string ObjectKey(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? "blobs/" + name : prefix + "/blobs/" + name;
}

// Sum and count of the regular files under dir (unreadable entries passed over).
void Walk(const std::string& dir, int64_t& bytes, int64_t& files) {
  DIR* d = ::opendir(dir.c_str());
  // A missing directory adds nothing. The totals are added to rather than set, so the caller must
  // start them at a known value.
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    // lstat does not follow symbolic links, so a link is neither counted nor descended into and
    // cannot lead the walk round in a circle.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Walk(path, bytes, files);
    } else if (S_ISREG(st.st_mode)) {
      bytes += st.st_size;
      ++files;
    }
  }
  ::closedir(d);
}

// Returns -1 when the file cannot be examined, which callers read as "not held here"; 0 is a real
// size, that of an empty blob.
int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

}  // namespace

std::string humanBytes(int64_t n) {
  // As a budget, zero or less means no limit. Other values use binary units: 1572864 is 1572864 /
  // 1048576, shown as "1.5 MB".
  if (n <= 0) return "unbounded";
  if (n < 1048576) return fmt::format("{} bytes", n);
  if (n < 1073741824) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
  return fmt::format("{:.1f} GB", static_cast<double>(n) / 1073741824.0);
}

base::Json ToJson(const BlobTierStatus& s) {
  base::Json o = base::Json::object();
  o["root"] = s.Root;
  o["objects"] = s.Objects;
  o["pending"] = s.Pending;
  o["localBytes"] = s.LocalBytes;
  o["localBlobs"] = s.LocalBlobs;
  o["evicted"] = s.Evicted;
  o["budget"] = s.Budget;
  o["uploadedThisRun"] = s.Uploaded;
  o["evictedThisRun"] = s.EvictedRun;
  o["fetchedThisRun"] = s.FetchedRun;
  if (!s.LastFailure.empty()) o["lastFailure"] = s.LastFailure;
  return o;
}

// ---- The in-memory face ---------------------------------------------------------------------

bool Repo::tierHasUploaded(const std::string& hash) {
  std::lock_guard l(tierMu_);
  return tierAttached_ && tierUploaded_.count(hash) != 0;
}

void Repo::tierOffer(const std::string& hash) {
  // The worker is copied out under tierMu_ and called after the lock is dropped, so the two
  // mutexes are not nested here and the shared pointer keeps the worker alive during the call.
  std::shared_ptr<BlobTier> w;
  {
    std::lock_guard l(tierMu_);
    w = tier_;
  }
  if (w) w->Enqueue(hash);
}

// nullopt means that no tier is attached, while an empty set means an attached tier with no
// recorded uploads. The caller gets a copy, which later uploads do not change.
std::optional<std::set<std::string>> Repo::tierUploadedSet() {
  std::lock_guard l(tierMu_);
  if (!tierAttached_) return std::nullopt;
  return tierUploaded_;
}

void Repo::tierRecorded(const std::string& hash, bool uploaded) {
  std::lock_guard l(tierMu_);
  if (uploaded) {
    tierUploaded_.insert(hash);
  } else {
    tierUploaded_.erase(hash);
  }
}

void Repo::tierNote(int64_t fetched, int64_t evicted) {
  std::shared_ptr<BlobTier> w;
  {
    std::lock_guard l(tierMu_);
    w = tier_;
  }
  // The counters belong to the running worker, so fetches made while none is running are not
  // counted.
  if (!w) return;
  std::lock_guard l(w->mu);
  w->fetched += fetched;
  w->evicted += evicted;
}

Status Repo::loadTierState() {
  // The names are read in full before tierMu_ is taken, then the flag and the set are replaced
  // together, so readers do not see one without the other. Without a root the set becomes empty.
  auto root = BlobTierRoot();
  std::set<std::string> names;
  if (root) {
    ASSIGN_OR_RETURN(auto lease, db_->Acquire());
    ASSIGN_OR_RETURN(auto st, lease->Query("SELECT hash FROM blob_tier_objects WHERE uploaded > 0"));
    RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) { names.insert(row.Text(0)); }));
  }
  std::lock_guard l(tierMu_);
  tierAttached_ = root.has_value();
  tierUploaded_ = std::move(names);
  return Status();
}

// ---- Reading ----------------------------------------------------------------------------------

namespace {

// Whether content with these block hashes, split into runs of `split` bytes for its tree (0: the
// length chosen for its size), is named hash.
Status CheckNamed(const merkle::FileHashes& fh, int64_t split, const std::string& hash) {
  if (split == 0) split = merkle::ChoosePieceLength(fh.Length);
  ASSIGN_OR_RETURN(merkle::Tree tree, merkle::FileTree(fh.Blocks, fh.Length, split));
  auto want = base::HexDecode(hash);
  if (!want.ok()) return base::Errorf("blob name {} is not hex", base::Quote(hash));
  // The emptiness test keeps an empty name from matching an empty root.
  if (!tree.PiecesRoot.empty() && *want == tree.PiecesRoot) return Status();
  // Content that fits one piece may also be named by the hash over its block hashes directly. With
  // a split of 262144, a blob of 100000 bytes may match here, while one of 300000 bytes has to
  // match the pieces root above.
  if (split >= fh.Length && want->size() == 32 &&
      *want == merkle::HashBytes(merkle::MerkleRoot(fh.Blocks, merkle::zeroHash))) {
    return Status();
  }
  return base::Error("pieces root mismatch");
}

}  // namespace

// Returns 0 when the length is unknown, null or cannot be read, so the caller has just one "no
// recorded length" case to handle.
int64_t Repo::recordedPieceLength(const std::string& hash) {
  auto lease = db_->Acquire();
  if (!lease.ok()) return 0;
  auto v = (*lease)->QueryInt("SELECT COALESCE(piece_length, 0) FROM files WHERE hash = ?", hash);
  return v.ok() && *v > 0 ? *v : 0;
}

Status Repo::verifyBlobFile(const std::string& path, const std::string& hash) {
  // The file is hashed before a connection is taken, so a large blob does not tie one up while it
  // is read.
  ASSIGN_OR_RETURN(merkle::FileHashes fh, merkle::HashBlocksFile(path));
  int64_t pieceLength = 0;
  {
    ASSIGN_OR_RETURN(auto lease, db_->Acquire());
    auto v = lease->QueryInt("SELECT COALESCE(piece_length, 0) FROM files WHERE hash = ?", hash);
    // A recorded length replaces the size-based choice instead of being tried after it. The value
    // stays 0 when there is no usable row, and CheckNamed then picks the length from the size.
    if (v.ok() && *v > 0) pieceLength = *v;
  }
  return CheckNamed(fh, pieceLength, hash);
}

base::Result<std::string> Repo::ReadLocalBlobChecked(const std::string& hash) {
  if (!HasBlobLocal(hash)) return base::WrapAs(ErrNoBlob, ErrNoBlob.message() + ": " + Short(hash));
  const std::string path = BlobPath(hash);
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    // The file can go between the first check and the read, for instance by eviction. Looking
    // again tells an absent blob from one that is here but unreadable.
    if (!HasBlobLocal(hash)) return base::WrapAs(ErrNoBlob, ErrNoBlob.message() + ": " + Short(hash));
    return data.status();
  }
  merkle::FileHashes fh{merkle::BlockHashes(*data), static_cast<int64_t>(data->size())};
  // Most blobs were cut into the pieces their size chooses (and any that fits one piece names
  // itself alike whatever the length): the catalog is asked only when that does not match.
  if (CheckNamed(fh, 0, hash).ok()) return data;
  // The same bytes have a different pieces root under a different piece length, so a first
  // mismatch does not yet prove damage.
  const int64_t pieceLength = recordedPieceLength(hash);
  if (pieceLength > 0 && CheckNamed(fh, pieceLength, hash).ok()) return data;
  {
    // Checked again under the blob-store lock: a good copy may have taken the name meanwhile.
    auto locked = LockBlobStore();
    auto again = merkle::HashBlocksFile(path);
    const bool good = again.ok() && (CheckNamed(*again, 0, hash).ok() ||
                                     (pieceLength > 0 && CheckNamed(*again, pieceLength, hash).ok()));
    // The file is read anew because the bytes in data are the ones that failed the check.
    if (good) return base::ReadFile(path);
    // A file that is already gone counts as removed; another error leaves the damaged copy in
    // place, and the message says so.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Errorf("{} ({}), and it cannot be removed: {}", ErrDamagedBlob.message(), Short(hash),
                          std::strerror(errno));
    }
  }
  forgetLocalBlob(hash);
  return base::WrapAs(ErrDamagedBlob, fmt::format("{} ({}); it was removed", ErrDamagedBlob.message(), Short(hash)));
}

// Returns the path of a local copy, downloading it when absent. The bytes go to a temporary file,
// are checked against the name, and take the final path by rename as the last step, so a failed
// fetch leaves nothing under the blob's name.
base::Result<std::string> Repo::EnsureBlob(const base::Context& ctx, const std::string& hash) {
  if (!Named(hash)) return base::WrapAs(ErrNoBlob, ErrNoBlob.message() + ": " + Short(hash));
  const std::string path = BlobPath(hash);
  if (HasBlobLocal(hash)) return path;
  auto [client, prefix, why] = tierConn();
  if (!client) {
    // The reason is filled in when a tier is attached but no store support is registered; in the
    // other cases without a client the plain "no blob" message is all there is.
    return base::WrapAs(ErrNoBlob, ErrNoBlob.message() + ": " + Short(hash) + (why.empty() ? "" : " (" + why + ")"));
  }
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard l(tierMu_);
    // One mutex per hash: callers wanting the same blob wait for a single download, while
    // different blobs are fetched side by side. The pointer is copied so that tierMu_ is free
    // during the wait.
    auto& slot = tierFetching_[hash];
    if (!slot) slot = std::make_shared<std::mutex>();
    lock = slot;
  }
  std::lock_guard fetching(*lock);
  // A caller that waited finds the file its predecessor fetched and has nothing left to do.
  if (HasBlobLocal(hash)) return path;

  // The fetch writes a name of its own: the ".part" path belongs to peer downloads in progress.
  const std::string dir = path.substr(0, path.rfind('/'));
  RETURN_IF_ERROR(base::MakeDirs(dir, 0755));
  // The random part keeps concurrent writers apart, and staying in the blob's own directory keeps
  // the later rename within one file system.
  const std::string tmp = fmt::format("{}.{}.tier", path, base::RandomHex(12));
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Errorf("open {}: {}", tmp, std::strerror(errno));
  // Runs on each return below. It holds references, so setting fd to -1 after the explicit close
  // prevents a second close, and setting keep after the rename prevents the unlink.
  struct Cleanup {
    int& fd;
    const std::string& tmp;
    bool keep = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp};

  // A body longer than the catalog's length for the blob cannot be it.
  int64_t known = -1;
  {
    auto lease = db_->Acquire();
    if (lease.ok()) {
      auto v = (*lease)->QueryInt("SELECT length FROM files WHERE hash = ? AND length IS NOT NULL", hash);
      if (v.ok()) known = *v;
    }
  }
  int64_t got = 0;
  std::optional<int64_t> declared;
  Status copyErr;
  auto res = client->Get(ctx, ObjectKey(prefix, hash), [&](std::string_view chunk) -> Status {
    // Counting comes before writing, so the excess does not reach the disk. With a recorded 1000
    // bytes and chunks of 600, the second chunk makes 1200 and ends the transfer.
    got += static_cast<int64_t>(chunk.size());
    if (known >= 0 && got > known) {
      return base::Errorf("the object is longer than the blob's recorded {} bytes", known);
    }
    size_t off = 0;
    while (off < chunk.size()) {
      // write may accept part of a chunk, so the loop continues from the offset reached; an
      // interrupted call is simply repeated.
      ssize_t w = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("write {}: {}", tmp, std::strerror(errno));
      }
      off += static_cast<size_t>(w);
    }
    return Status();
  });
  if (!res.ok()) {
    if (client->NotFound(res.status())) {
      return base::WrapAs(ErrNoBlob, ErrNoBlob.message() + ": " + Short(hash) + " is not in the tier");
    }
    return base::WrapAs(res.status(), fmt::format("fetching {} from the blob tier: {}", Short(hash),
                                                  res.status().message()));
  }
  // A negative result means no length was declared, and the comparison is skipped. Otherwise a
  // body cut short is reported as such instead of as a hash mismatch.
  if (*res >= 0 && got != *res) {
    return base::Errorf("fetching {} from the blob tier: the answer declared {} bytes and carried {}",
                        Short(hash), *res, got);
  }
  // Closing before the check brings out write errors that surface only at close. The descriptor is
  // marked as gone on failure too, since closing it again could hit one reused by another thread.
  if (::close(fd) != 0) {
    fd = -1;
    return base::Errorf("close {}: {}", tmp, std::strerror(errno));
  }
  fd = -1;
  // This has to come before the rename: once the file has its final name, HasBlobLocal makes later
  // calls return it without hashing.
  if (Status v = verifyBlobFile(tmp, hash); !v.ok()) {
    return base::Errorf("the blob tier's copy of {} is wrong ({}); refusing it", Short(hash), v.message());
  }
  {
    // The same lock covers the re-check and removal in ReadLocalBlobChecked, so a fresh copy
    // cannot arrive between its verdict and its unlink.
    auto locked = LockBlobStore();
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      return base::Errorf("rename {}: {}", tmp, std::strerror(errno));
    }
  }
  cleanup.keep = true;
  tierNote(1, 0);
  return path;
}

base::Result<std::string> Repo::ReadBlob(const std::string& hash) {
  // A copy already held is read without hashing; ReadLocalBlobChecked is the variant that verifies
  // local content.
  ASSIGN_OR_RETURN(std::string path, EnsureBlob(base::Context::Background(), hash));
  return base::ReadFile(path);
}

std::string Repo::BlobPathEnsured(const std::string& hash) {
  auto r = EnsureBlob(base::Context::Background(), hash);
  // On failure the caller still gets the path where the blob would be, and meets the absence when
  // opening it.
  if (r.ok()) return *r;
  {
    std::lock_guard l(tierMu_);
    // insert reports true the first time a hash is seen, so a blob that keeps failing is logged
    // once per Repo.
    if (tierSaid_.insert(hash).second) {
      std::fprintf(stderr, "blob tier: %s\n", r.status().message().c_str());
    }
  }
  return BlobPath(hash);  // empty for a name that is not a blob name
}

// ---- Attaching --------------------------------------------------------------------------------

std::optional<std::string> Repo::BlobTierRoot() {
  // A database error, a missing row and an empty root all give nullopt, and the caller cannot tell
  // them apart.
  auto lease = db_->Acquire();
  if (!lease.ok()) return std::nullopt;
  auto st = (*lease)->Query("SELECT root FROM blob_tier WHERE id = 1");
  if (!st.ok()) return std::nullopt;
  auto row = st->Step();
  if (!row.ok() || !*row) return std::nullopt;
  std::string root = st->Text(0);
  if (root.empty()) return std::nullopt;
  return root;
}

// Before the upload records go, the evicted blobs of live files come back: otherwise the tier
// that holds their only copy is forgotten and they can no longer be read here. This holds for
// attaching the same root again too: its records would go, no backfill records a blob that is not
// held here, and a later detach would then strand the blob unseen.
Status Repo::fetchEvictedBack(std::string_view why) {
  // The names are gathered first and the connection given back, because EnsureBlob takes
  // connections of its own for each blob.
  std::vector<std::string> names;
  {
    ASSIGN_OR_RETURN(auto lease, db_->Acquire());
    ASSIGN_OR_RETURN(auto st, lease->Query(
        "SELECT DISTINCT o.hash FROM blob_tier_objects o JOIN files f ON f.hash = o.hash "
        "WHERE o.uploaded > 0 AND f.deleted = 0"));
    RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) { names.push_back(row.Text(0)); }));
  }
  int failed = 0;
  Status first;
  for (const auto& h : names) {
    if (!Named(h) || HasBlobLocal(h)) continue;
    auto got = EnsureBlob(base::Context::Background(), h);
    if (!got.ok()) {
      // The first error is kept for the message and the loop goes on, so the other blobs still
      // come back and a repeated attempt has less to fetch.
      if (failed++ == 0) first = got.status();
    }
  }
  // Both callers return on this error before touching the tier rows, so the attachment and its
  // upload records stay as they were.
  if (failed > 0) {
    return base::WrapAs(first, fmt::format("{}: {} evicted blob(s) could not be fetched back from the "
                                           "blob tier; nothing changed: {}",
                                           why, failed, first.message()));
  }
  return Status();
}

// The order matters: the address is checked, evicted blobs are fetched through the old root, the
// rows are switched, and the in-memory state is reset last.
Status Repo::AttachBlobTier(const std::string& uri) {
  auto opener = GetTierStoreOpener();
  if (!opener) return ErrNoTierSupport;
  RETURN_IF_ERROR(opener->check(uri));
  std::string root = uri;
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (BlobTierRoot()) RETURN_IF_ERROR(fetchEvictedBack("attaching " + root));
  {
    ASSIGN_OR_RETURN(auto lease, db_->Acquire());
    RETURN_IF_ERROR(lease->Exec(
        "INSERT INTO blob_tier (id, root, added) VALUES (1, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET root = excluded.root, added = excluded.added",
        root, nowMillis()));
    // Upload records speak for the store they were made against; kept under another root, they
    // would let Evict delete blobs the new store does not hold.
    RETURN_IF_ERROR(lease->Exec("DELETE FROM blob_tier_objects"));
  }
  std::lock_guard l(tierMu_);
  // Dropping the cached client makes the next tierConn open one for the new root.
  tierClient_.reset();
  tierPrefix_.clear();
  tierAttached_ = true;
  tierUploaded_.clear();
  return Status();
}

Status Repo::DetachBlobTier() {
  if (BlobTierRoot()) RETURN_IF_ERROR(fetchEvictedBack("detaching the blob tier"));
  // By the second delete the tier row is already gone, so its error is held back until memory also
  // says detached, and returned after that.
  Status second;
  {
    ASSIGN_OR_RETURN(auto lease, db_->Acquire());
    RETURN_IF_ERROR(lease->Exec("DELETE FROM blob_tier"));
    second = lease->Exec("DELETE FROM blob_tier_objects");
  }
  std::lock_guard l(tierMu_);
  tierClient_.reset();
  tierPrefix_.clear();
  tierAttached_ = false;
  tierUploaded_.clear();
  return second;
}

// There are three outcomes: a client; no client with a reason, when a tier is attached but no
// opener is registered; and no client without a reason, when nothing is attached or the database
// or the opening failed. Callers choose their error by whether the reason is empty.
Repo::TierConn Repo::tierConn() {
  // The lock is held through the opening, so threads arriving together share one client instead of
  // each making their own.
  std::lock_guard l(tierMu_);
  if (tierClient_) return {tierClient_, tierPrefix_, ""};
  std::optional<std::string> root;
  {
    auto lease = db_->Acquire();
    if (!lease.ok()) return {};
    auto st = (*lease)->Query("SELECT root FROM blob_tier WHERE id = 1");
    if (!st.ok()) return {};
    auto row = st->Step();
    if (!row.ok() || !*row || st->Text(0).empty()) return {};
    root = st->Text(0);
  }
  auto opener = GetTierStoreOpener();
  if (!opener) return {nullptr, "", ErrNoTierSupport.message()};
  TierStoreParams p;
  // The callback captures this Repo, so it may be called only while the Repo exists.
  p.env = [this](const std::string& k) { return envLookup(k); };
  p.adjust = opts_.tier_client;
  auto opened = opener->open(*root, p);
  // A failed opening is not cached; the next call tries again.
  if (!opened.ok()) return {};
  tierClient_ = std::move(opened->first);
  tierPrefix_ = opened->second;
  return {tierClient_, tierPrefix_, ""};
}

// ---- The worker -------------------------------------------------------------------------------

base::Result<std::shared_ptr<BlobTier>> Repo::StartBlobTier(int64_t budget, TierLogger logger) {
  auto root = BlobTierRoot();
  // Having no tier is not an error: the result is ok and holds a null worker, which the caller
  // must test for.
  if (!root) return std::shared_ptr<BlobTier>();
  auto [client, prefix, why] = tierConn();
  if (!client && !why.empty()) return base::WrapAs(ErrNoTierSupport, fmt::format("blob tier {}: {}", *root, why));
  if (!client) return base::Errorf("blob tier {}: cannot open a client", *root);
  std::shared_ptr<BlobTier> w(new BlobTier());
  w->r = this;
  w->logger = std::move(logger);
  w->budget = budget;
  w->root = *root;
  {
    std::lock_guard l(tierMu_);
    // The worker is published before its thread starts, so names offered during the first backfill
    // are queued rather than lost.
    tier_ = w;
  }
  // No upload may touch a closed database.
  std::weak_ptr<BlobTier> weak = w;
  // The weak pointer lets the close hook outlive the worker without keeping it alive.
  OnClose([weak] {
    if (auto s = weak.lock()) s->Close();
  });
  // The thread holds its own reference, so the worker exists at least until run returns, even if
  // its other owners let go.
  w->thread = std::thread([w] { w->run(); });
  w->logf(fmt::format("blob tier: {} (budget {})", *root, humanBytes(budget)));
  return w;
}

BlobTier::~BlobTier() {
  if (thread.joinable()) {
    {
      std::lock_guard l(qmu);
      stop = true;
    }
    qcv.notify_all();
    // When the thread's reference is the last one, this destructor runs on that very thread. A
    // thread cannot join itself, so it is detached instead.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void BlobTier::logf(const std::string& line) {
  if (logger) logger(line);
}

void BlobTier::Close() {
  {
    std::lock_guard l(qmu);
    // A second call returns at once, without waiting for a first one still in progress.
    if (closed) return;
    closed = true;
    stop = true;
  }
  qcv.notify_all();
  // qmu is released before the join, because run needs it to see stop. An upload in progress is
  // finished first, so this can wait as long as that upload takes.
  if (thread.joinable()) thread.join();
  std::lock_guard l(r->tierMu_);
  // Another worker may have been started since, and its registration must survive.
  if (r->tier_.get() == this) r->tier_.reset();
}

void BlobTier::Enqueue(const std::string& hash) {
  {
    std::lock_guard l(qmu);
    // Offering a name does not block on uploads: after stop, or with a full queue, it is dropped.
    // Duplicates are accepted, as upload returns early for a name already recorded.
    if (stop || queue.size() >= kQueueCap) return;
    queue.push_back(hash);
  }
  qcv.notify_one();
}

void BlobTier::run() {
  using clock = std::chrono::steady_clock;
  Backfill();
  auto nextBackfill = clock::now() + std::chrono::seconds(300);
  auto nextEvict = clock::now() + std::chrono::seconds(120);
  for (;;) {
    std::string name;
    bool doBackfill = false, doEvict = false;
    {
      std::unique_lock l(qmu);
      // Sleeps until the earlier deadline unless a name or stop arrives. The predicate is tested
      // under qmu, so a notification sent before the wait began is not missed.
      qcv.wait_until(l, std::min(nextBackfill, nextEvict), [&] { return stop || !queue.empty(); });
      if (stop) return;
      // Each pass does one job, and queued names come first, so backfill and eviction wait until
      // the queue is empty.
      if (!queue.empty()) {
        name = queue.front();
        queue.pop_front();
      } else if (clock::now() >= nextBackfill) {
        doBackfill = true;
        // The deadline counts from the start of the job: a backfill that takes 400 seconds is due
        // again as soon as it ends.
        nextBackfill = clock::now() + std::chrono::seconds(300);
      } else if (clock::now() >= nextEvict) {
        doEvict = true;
        nextEvict = clock::now() + std::chrono::seconds(120);
      }
    }
    // The work is done after qmu is released, so Enqueue does not have to wait for an upload.
    if (!name.empty()) upload(name);
    if (doBackfill) Backfill();
    // A budget of zero or less turns periodic eviction off.
    if (doEvict && budget > 0) {
      auto res = Evict(budget, false);
      if (!res.ok()) {
        logf("blob tier: evict: " + res.status().message());
      } else if (res->first >= 1) {
        logf(fmt::format("blob tier: evicted {} local cop{} ({}) to stay under {}", res->first,
                         res->first == 1 ? "y" : "ies", humanBytes(res->second), humanBytes(budget)));
      }
    }
  }
}

void BlobTier::record(const std::string& hash, int64_t size) {
  auto lease = r->db_->Acquire();
  if (!lease.ok()) return;
  Status st = (*lease)->Exec(
      "INSERT INTO blob_tier_objects (hash, size, uploaded) VALUES (?, ?, ?) "
      "ON CONFLICT(hash) DO UPDATE SET size = excluded.size, uploaded = excluded.uploaded",
      hash, size, r->nowMillis());
  // The mirror follows only a row that was written, so this method does not make memory claim an
  // upload the database lacks. After a failed write the name stays in Backfill's selection.
  if (st.ok()) r->tierRecorded(hash, true);
}

// True means the store was found to hold the content, whether recorded before, verified now or
// just sent.
bool BlobTier::upload(const std::string& hash) {
  if (r->tierHasUploaded(hash)) return true;
  if (!Named(hash) || !r->HasBlobLocal(hash)) return false;
  auto [client, prefix, why] = r->tierConn();
  if (!client) return false;
  // One limit of 30 minutes covers the look-up, the checking download and the upload together.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(1800));
  const std::string path = r->BlobPath(hash);
  const int64_t size = FileSize(path);
  if (size < 0) return false;
  const std::string key = ObjectKey(prefix, hash);
  // An object already there counts only once its content verifies against the name: a same-sized
  // object could be anything, and eviction would then destroy the only good copy.
  auto head = client->Head(ctx, key);
  // The size is a cheap first filter: an object of another length cannot be this blob, so it is
  // replaced without being downloaded.
  if (head.ok() && head->second && head->first == size) {
    const std::string tmp = fmt::format("{}.{}.check", path, base::RandomHex(12));
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
      int64_t got = 0;
      auto res = client->Get(ctx, key, [&](std::string_view chunk) -> Status {
        got += static_cast<int64_t>(chunk.size());
        if (got > size) return base::Error("longer than the local copy");
        return ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())
                   ? Status()
                   : base::Error("short write");
      });
      ::close(fd);
      // The transfer must succeed, the length must be exact and the content must match the name.
      // If one fails, the code goes on to the upload below.
      const bool good = res.ok() && got == size && r->verifyBlobFile(tmp, hash).ok();
      ::unlink(tmp.c_str());
      if (good) {
        record(hash, size);
        cancel();
        return true;
      }
    }
  }
  Status put = client->PutFile(ctx, key, path);
  cancel();
  if (put.ok()) {
    record(hash, size);
    std::lock_guard l(mu);
    // Success clears the remembered error, so the status no longer reports it.
    failed.erase(hash);
    ++uploaded;
    return true;
  }
  std::string before;
  {
    std::lock_guard l(mu);
    auto it = failed.find(hash);
    if (it != failed.end()) before = it->second;
    failed[hash] = put.message();
  }
  // The message is logged when it differs from the last one for this blob, so retries that fail
  // alike do not fill the log.
  if (before != put.message()) {
    logf(fmt::format("blob tier: upload {}\u2026: {} (will retry)", Short(hash), put.message()));
  }
  return false;
}

void BlobTier::Backfill() {
  std::vector<std::string> names;
  {
    // The connection is held just while the names are collected, since each upload takes its own
    // to record the result.
    auto lease = r->db_->Acquire();
    if (!lease.ok()) {
      logf("blob tier: backfill: " + lease.status().message());
      return;
    }
    auto st = (*lease)->Query(
        "SELECT f.hash FROM files f WHERE f.deleted = 0 AND NOT EXISTS (SELECT 1 FROM "
        "blob_tier_objects o WHERE o.hash = f.hash AND o.uploaded > 0) ORDER BY f.rowid");
    Status done = st.ok() ? st->ForEachRow([&](const sql::Stmt& row) { names.push_back(row.Text(0)); })
                          : st.status();
    if (!done.ok()) {
      logf("blob tier: backfill: " + done.message());
      return;
    }
  }
  int count = 0;
  for (const auto& h : names) {
    {
      std::lock_guard l(qmu);
      // stop is looked at between blobs, so Close waits for at most the current upload and not for
      // the whole list.
      if (stop) return;
    }
    if (!Named(h) || !r->HasBlobLocal(h)) continue;
    if (upload(h)) ++count;
  }
  if (count >= 1) logf(fmt::format("blob tier: backfilled {} blob(s)", count));
}

int64_t BlobTier::localBytes() {
  int64_t bytes = 0, files = 0;
  // This counts every regular file under the directory, temporary and partial downloads included,
  // so it can exceed the sum of the named blobs.
  Walk(r->root_ + "/blobs", bytes, files);
  return bytes;
}

// Returns how many copies were removed and the bytes they freed. Files go oldest timestamp first
// until the local total fits the budget; dry gives the same selection without deleting.
base::Result<std::pair<int, int64_t>> BlobTier::Evict(int64_t budgetBytes, bool dry) {
  struct Candidate {
    std::string hash;
    int64_t ts = 0;
    int64_t size = 0;
  };
  std::vector<Candidate> cands;
  {
    ASSIGN_OR_RETURN(auto lease, r->db_->Acquire());
    // Only blobs with an upload record qualify, because the local copy may go just when the tier
    // has another. A null timestamp becomes 0 and sorts as oldest.
    ASSIGN_OR_RETURN(auto st, lease->Query(
        "SELECT f.hash, COALESCE(f.ts, 0) FROM files f JOIN blob_tier_objects o ON o.hash = f.hash "
        "WHERE f.deleted = 0 AND o.uploaded > 0"));
    RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
      cands.push_back(Candidate{row.Text(0), row.Int64(1), 0});
    }));
  }
  std::vector<Candidate> kept;
  for (auto& c : cands) {
    if (!Named(c.hash)) continue;
    c.size = FileSize(r->BlobPath(c.hash));
    if (c.size < 0) continue;
    kept.push_back(c);
  }
  const int64_t total = localBytes();
  if (total <= budgetBytes) return std::make_pair(0, int64_t{0});
  std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) { return a.ts < b.ts; });
  // 600000 ms is ten minutes: blobs with a newer timestamp stay, even if the total then remains
  // over the budget.
  const int64_t cutoff = r->nowMillis() - 600000;
  int count = 0;
  int64_t freed = 0;
  for (const auto& c : kept) {
    // With 1000 bytes held, a budget of 700 and blobs of 200 each, the first leaves 800 and the
    // second 600, so the loop ends with 2 removed and 400 freed.
    if (total - freed <= budgetBytes) break;
    if (c.ts > cutoff) continue;
    if (dry) {
      ++count;
      freed += c.size;
    } else if (::unlink(r->BlobPath(c.hash).c_str()) == 0) {
      ++count;
      freed += c.size;
    }
  }
  if (!dry) {
    std::lock_guard l(mu);
    evicted += count;
  }
  return std::make_pair(count, freed);
}

// ---- Status, prune and probe ----------------------------------------------------------------

base::Result<repo::BlobTierStatus> Repo::BlobTierStatus() {
  auto root = BlobTierRoot();
  if (!root) return base::Error("no blob tier attached");
  // The namespace is needed because inside Repo the plain name means this method, not the struct.
  repo::BlobTierStatus s;
  s.Root = *root;
  std::vector<std::string> uploaded;
  {
    auto lease = db_->Acquire();
    if (lease.ok()) {
      auto o = (*lease)->QueryInt("SELECT COUNT(*) FROM blob_tier_objects WHERE uploaded > 0");
      // A query that fails leaves its field at the default, so the rest of the status can still be
      // shown.
      if (o.ok()) s.Objects = *o;
      auto p = (*lease)->QueryInt(
          "SELECT COUNT(*) FROM files f WHERE f.deleted = 0 AND NOT EXISTS (SELECT 1 FROM "
          "blob_tier_objects o WHERE o.hash = f.hash AND o.uploaded > 0)");
      if (p.ok()) s.Pending = *p;
      auto st = (*lease)->Query("SELECT hash FROM blob_tier_objects WHERE uploaded > 0");
      if (st.ok()) (void)st->ForEachRow([&](const sql::Stmt& row) { uploaded.push_back(row.Text(0)); });
    }
  }
  for (const auto& h : uploaded) {
    // Evicted means recorded as uploaded and not held here, counted whether or not the catalog
    // marks the file as deleted.
    if (Named(h) && !HasBlobLocal(h)) ++s.Evicted;
  }
  Walk(root_ + "/blobs", s.LocalBytes, s.LocalBlobs);
  std::shared_ptr<BlobTier> w;
  {
    std::lock_guard l(tierMu_);
    w = tier_;
  }
  if (w) {
    std::lock_guard l(w->mu);
    s.Budget = w->budget;
    s.Uploaded = w->uploaded;
    s.EvictedRun = w->evicted;
    s.FetchedRun = w->fetched;
    // This is the first entry in the map, one upload still failing, and not necessarily the most
    // recent failure.
    if (!w->failed.empty()) s.LastFailure = w->failed.begin()->second;
  }
  return s;
}

// Counts the stored blobs that live rejects and, with apply, deletes them. Errors come back in Err
// beside the report, so counts gathered before a failure are kept.
PruneResult Repo::PruneBlobTier(const std::function<bool(const std::string&)>& live, bool apply) {
  PruneResult out;
  auto [client, prefix, why] = tierConn();
  if (!client && !why.empty()) {
    out.Err = base::WrapAs(ErrNoTierSupport, why);
    return out;
  }
  if (!client) {
    out.Err = base::Error("no blob tier attached");
    return out;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(3600));
  const std::string base = prefix.empty() ? "blobs/" : prefix + "/blobs/";
  std::vector<std::pair<std::string, int64_t>> objects;
  // The listing is completed before the first delete, so removals cannot disturb it.
  Status listed = client->List(ctx, base, [&](const std::string& key, int64_t size) {
    // The prefix test comes first because substr throws when the start lies beyond the end of the
    // key.
    if (key.size() < base.size() || key.compare(0, base.size(), base) != 0) return Status();
    const std::string name = key.substr(base.size());
    // Keys with a name of another length or in a deeper folder are left out of the counts and
    // cannot be deleted here.
    if (name.size() == 64 && name.find('/') == std::string::npos) objects.emplace_back(name, size);
    return Status();
  });
  if (!listed.ok()) {
    cancel();
    out.Err = base::WrapAs(listed, "listing the tier: " + listed.message());
    return out;
  }
  PruneReport& rep = out.Report;
  for (const auto& [name, size] : objects) {
    ++rep.Objects;
    if (live(name)) {
      ++rep.Live;
      continue;
    }
    if (rep.SampleNames.size() < 5) rep.SampleNames.push_back(name.substr(0, 12));
    ++rep.Orphans;
    rep.Bytes += size;
    // Without apply the object is only counted: of 10 objects with 7 live, the report has 3
    // orphans and 0 removed.
    if (!apply) continue;
    // Only blob names become keys (a name that is not one stays in the store).
    if (!Named(name)) continue;
    Status del = client->Delete(ctx, ObjectKey(prefix, name));
    // An object that is already gone counts as removed. Another error ends the loop, leaving the
    // later objects uncounted.
    if (!del.ok() && !client->NotFound(del)) {
      out.Err = base::WrapAs(del, fmt::format("deleting {}\u2026: {}", Short(name), del.message()));
      break;
    }
    {
      auto lease = db_->Acquire();
      if (lease.ok()) (void)(*lease)->Exec("DELETE FROM blob_tier_objects WHERE hash = ?", name);
    }
    // The in-memory name has to go too; otherwise tierHasUploaded would still answer yes and
    // upload would skip the blob if it became live again.
    tierRecorded(name, false);
    ++rep.Removed;
  }
  cancel();
  // The samples are the first five orphans in listing order; sorting them afterwards affects just
  // how they are shown.
  std::sort(rep.SampleNames.begin(), rep.SampleNames.end());
  return out;
}

// An empty string means the store answered. Whether the "probe" object exists is not looked at, so
// nothing has to be stored for this to succeed.
std::string Repo::TierProbe() {
  auto [client, prefix, why] = tierConn();
  if (!client) return why.empty() ? "no tier attached" : why;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto head = client->Head(ctx, ObjectKey(prefix, "probe"));
  cancel();
  return head.ok() ? "" : head.status().message();
}

}  // namespace vexil::repo
