// One library on disk: its configuration and node identity, the SQLite catalog driven by the
// signed operation log, the content-addressed blob store, catalog queries and full-text search.
//
// Every change to the replicated catalog takes one road: an operation is built, appended (local)
// or ingested (from a peer), and applied in the same transaction as its log row, after which the
// full-text rows of the hashes it touched are rebuilt. Writers of the log and the catalog pass one
// write lock with two priorities: local appends go first; ingest batches give way to them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"
#include "ops/ops.h"
#include "repo/catalog.h"
#include "repo/config.h"
#include "repo/oplog.h"
#include "repo/peer.h"
#include "repo/peers.h"
#include "repo/querylog.h"
#include "repo/snapshot.h"
#include "repo/sqlite.h"
#include "repo/tables.h"
#include "repo/tier.h"
#include "repo/tierstore.h"

namespace vexil::repo {

// The database schema version kept in PRAGMA user_version.
inline constexpr int kSchemaVersion = 4;

// Options of AddFileFull.
struct AddOpts {
  std::string Name;    // empty: the last element of the source path
  std::string Update;  // reference to the version this one replaces (ResolveRef); empty: none
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Meta;
};

struct AddResult {
  std::string Hash;
  std::string Name;
  std::string Prev;
  int64_t Length = 0;
};

// The outcome of ImportFile: the blob name, its length and the file_add body describing it.
struct ImportResult {
  std::string Hash;
  int64_t Length = 0;
  base::Json Body;
};

// An optional process-wide hook asked before a new blob is copied in: (library Root, size of the
// source) -> error to refuse it. Empty by default.
using BlobAdmissionFunc = std::function<base::Status(const std::string& root, int64_t size)>;
void SetBlobAdmission(BlobAdmissionFunc fn);

namespace testing {
struct WriteLockProbe;  // the repository's tests reach the write lock through it
}  // namespace testing

class Repo;

// The blob-store lock of one library: held while a blob file takes its name or has its time set
// (imports, adoptions, leases) and while a collector checks and removes one, so a blob that
// becomes wanted again is never removed on a decision made before. It spans processes (an flock
// on ".vexil/blobs.lock" beside an in-process mutex), since writers and collectors of one library
// may run in different programs.
class BlobStoreLock {
 public:
  BlobStoreLock(BlobStoreLock&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  BlobStoreLock& operator=(BlobStoreLock&&) = delete;
  ~BlobStoreLock();

 private:
  friend class Repo;
  explicit BlobStoreLock(const Repo* r) : r_(r) {}
  const Repo* r_;
};

// A hold on blobs that a reader is using (a seed being served, a view being queried): the
// collector leaves a leased blob alone, and one whose lease ended less than its minimum age ago.
// Released when the last copy of the pointer goes; it must not outlive its repository.
class BlobLease {
 public:
  ~BlobLease();
  BlobLease(const BlobLease&) = delete;
  BlobLease& operator=(const BlobLease&) = delete;
  const std::vector<std::string>& Hashes() const { return hashes_; }
  // The hashes whose blob file was on the local disk when the lease was taken.
  const std::vector<std::string>& Present() const { return present_; }

 private:
  friend class Repo;
  BlobLease(Repo* r, std::vector<std::string> hashes) : r_(r), hashes_(std::move(hashes)) {}
  Repo* r_;
  std::vector<std::string> hashes_;
  std::vector<std::string> present_;
};

class Repo {
 public:
  // Creates a library in dir (its metadata directory is dir/.vexil) and returns it open.
  static base::Result<std::unique_ptr<Repo>> Init(const std::string& dir, const std::string& library,
                                                  const std::string& nodeName,
                                                  const Options& opts = {});
  // Opens the library at or above dir.
  static base::Result<std::unique_ptr<Repo>> Open(const std::string& dir, const Options& opts = {});

  ~Repo();
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  // Runs the close hooks (OnCloseFirst ones first, then OnClose ones), then closes the database.
  base::Status Close();
  void OnClose(std::function<void()> fn);
  // A close hook that runs before every OnClose hook, while the library's write path is still
  // whole: for buffers that write their last rows through it.
  void OnCloseFirst(std::function<void()> fn);

  // Absolute path of the metadata directory (".vexil").
  const std::string& Root() const { return root_; }
  const repo::Config& Config() const { return cfg_; }
  // Unix milliseconds of the library's clock (Options::clock; the system clock by default): the
  // time every stamp written through this library takes.
  int64_t NowMillis() const { return nowMillis(); }
  // The library's clock itself (Options::clock, else the system clock).
  const base::Clock& LibraryClock() const;
  sql::Db& DB() const { return *db_; }

  // ---- Configuration ---------------------------------------------------------------------
  std::string EncryptionKey() const;
  std::vector<std::string> EncryptionKeyHistory() const;
  base::Result<std::string> MintEncryptionKey();
  base::Status SetEncryptionKey(const std::string& key, const std::vector<std::string>& history);

  // ---- Operation log ---------------------------------------------------------------------
  // Signs, stores and applies one local operation; body must be a JSON object.
  base::Result<ops::Op> AppendOp(const std::string& type, const base::Json& body);
  IngestResult IngestOps(const std::vector<ops::Op>& list);
  base::Result<VersionVector> Vector();
  base::Result<std::vector<ops::Op>> OpsSince(const VersionVector& theirs);
  // OpsSince read only as far as one sync batch of budget bytes needs: the operations in the same
  // order up to the one that takes the batch past the budget and one more, and the count of all.
  // A watch is told as the records' text is written (it may then work on it until Settle).
  base::Result<OpsPage> OpsSinceWithin(const VersionVector& theirs, size_t budget,
                                       ops::RecordsWatch* watch = nullptr);
  base::Status ReplayOps();
  int64_t OpsHigh();
  int64_t LocalOpsHigh();
  base::Result<std::vector<ops::Op>> LocalOpsSince(int64_t seq);
  base::Result<std::vector<ops::Op>> OpsAfterRow(int64_t rowid);
  base::Result<int64_t> NextSeq(const std::string& nodeId);

  // ---- Blob store and file operations ----------------------------------------------------
  // Paths of refused names (anything but 64 lower-case hex digits) are empty.
  std::string BlobPath(const std::string& hash) const;
  std::string PartPath(const std::string& hash) const;
  bool HasBlobLocal(const std::string& hash) const;
  bool HasBlob(const std::string& hash);
  base::Result<FileRec> FileRecord(const std::string& hash);
  base::Result<std::string> PieceLayer(const std::string& hash);
  base::Status ImportBlob(const std::string& hash, const std::string& src);
  base::Status AdoptBlob(const std::string& hash, const std::string& tmpPath);
  // AdoptBlob of many downloads at once: each file (already on disk) is moved into place, every
  // directory that received one is synced once, and the bookkeeping is one transaction. One status
  // per entry, in order; a failure of one entry leaves the others adopted.
  std::vector<base::Status> AdoptBlobs(const std::vector<std::pair<std::string, std::string>>& hashAndTmp);
  base::Result<ImportResult> ImportFile(const std::string& src, const std::string& name);
  base::Result<std::string> AddFile(const std::string& src, const std::vector<std::string>& tags,
                                    const std::map<std::string, std::string>& meta);
  base::Result<AddResult> AddFileFull(const std::string& src, const AddOpts& opts);
  base::Status RenameFile(const std::string& hash, const std::string& newName);

  // ---- Blob-store lock and leases --------------------------------------------------------
  BlobStoreLock LockBlobStore() const;
  // Leases the named blobs (names that are not blob names are ignored). A blob file older than
  // kLeaseTouchAge gets its modification time set to now, at the lease and again at its end, so a
  // collector in another process sees it as young too.
  std::shared_ptr<BlobLease> LeaseBlobs(const std::vector<std::string>& hashes);
  // Whether the blob is leased now, or its last lease ended less than within ago (library clock).
  bool BlobLeased(const std::string& hash, std::chrono::milliseconds within);
  static constexpr std::chrono::minutes kLeaseTouchAge{10};
  base::Status TombstoneFiles(const std::vector<std::string>& hashes);

  // ---- Catalog queries -------------------------------------------------------------------
  base::Result<std::vector<FileRec>> ListFiles(bool allVersions);
  base::Result<std::vector<FileRec>> ListFilesNamed(const std::string& name);
  base::Result<std::vector<FileRec>> ListFilesAny();
  base::Result<std::vector<FileRec>> FilesByTag(const std::string& tag);
  base::Result<std::vector<std::string>> CollectionNames();
  std::vector<std::string> GetTags(const std::string& hash);
  std::map<std::string, std::string> GetMeta(const std::string& hash);
  std::map<std::string, base::Json> GetMetaTyped(const std::string& hash);
  bool IsHead(const std::string& hash);
  int64_t PartialPieceCount(const std::string& hash);
  // (out, in)
  std::pair<std::vector<Relation>, std::vector<Relation>> RelationsOf(const std::string& hash);
  std::vector<Holder> BlobHolders(const std::string& hash);
  std::map<std::string, std::vector<std::string>> HolderNodesOf(
      const std::vector<std::string>& hashes);
  std::vector<VersionRec> Versions(const std::string& hash);
  std::vector<RelEdge> Related(const std::string& hash, int depth);
  base::Result<std::string> ResolveRef(const std::string& ref);
  base::Result<std::vector<FileRec>> QueryMeta(const std::string& keyPath, const std::string& op,
                                               const std::string& rawValue, bool allVersions);

  // ---- Snapshots -------------------------------------------------------------------------
  base::Result<repo::Shape> Shape();
  // The compressed snapshot document of this library.
  base::Result<std::string> Snapshot();
  // True when the library has no operation and no vector floor (false when the database cannot
  // answer).
  bool NeedsSnapshot();
  // Installs a compressed snapshot into an empty library and keeps it; the number of live files.
  // maxInflated bounds the decompressed document.
  base::Result<int64_t> ApplySnapshot(const std::string& gz, size_t maxInflated = kMaxSnapshotBytes);

  // ---- Table manifest commits -----------------------------------------------------------
  // Commits every entry as a new manifest version in one txn operation, or none of them.
  base::Result<std::vector<TableResult>> CommitTables(const std::vector<TableEntry>& entries);

  // ---- Query log and store roots (node-local) --------------------------------------------
  // VEXIL_QUERYLOG_KEEP: rows kept after each insert; 0 turns the log off.
  int64_t QueryLogKeep() const;
  // Appends one row and trims the log; never reports a failure.
  void LogQuery(const QueryRecord& rec);
  // Newest first; a limit outside 1..5000 gives 200.
  base::Result<std::vector<QueryRecord>> Queries(int limit);
  base::Status AddStoreRoot(const std::string& root);
  base::Status SetStoreShared(const std::string& root, bool shared);
  base::Status RemoveStoreRoot(const std::string& root);
  base::Result<std::vector<StoreRoot>> StoreRoots();
  // Tells every node, through the operation log, whether this node shares the root.
  base::Status PublishStoreShare(const std::string& root, const std::string& byName, bool shared);
  // The roots that other nodes than selfNodeID published, newest first.
  base::Result<std::vector<SharedStore>> SharedStores(const std::string& selfNodeID);

  // ---- Blob reading and the object-store tier ---------------------------------------------
  // The local path of the blob, fetched from the tier first when it is missing here.
  base::Result<std::string> EnsureBlob(const base::Context& ctx, const std::string& hash);
  base::Result<std::string> ReadBlob(const std::string& hash);
  // The bytes of a locally held blob, checked against its name. A copy that fails the check is
  // removed from the store and from the list offered to peers, and the read fails with
  // ErrDamagedBlob; ErrNoBlob when no copy is held here.
  base::Result<std::string> ReadLocalBlobChecked(const std::string& hash);
  // EnsureBlob; on failure prints it once per name and returns the (absent) local path anyway.
  std::string BlobPathEnsured(const std::string& hash);
  bool HoldsBlob(const std::string& hash) { return HasBlob(hash); }
  // The names recorded as in the tier; none when no tier is attached.
  std::optional<std::set<std::string>> tierUploadedSet();
  base::Status verifyBlobFile(const std::string& path, const std::string& hash);
  // The piece length the catalog records for the blob (0 when none).
  int64_t recordedPieceLength(const std::string& hash);
  std::optional<std::string> BlobTierRoot();
  base::Status AttachBlobTier(const std::string& uri);
  base::Status DetachBlobTier();
  // The worker when a tier is attached (none otherwise).
  base::Result<std::shared_ptr<BlobTier>> StartBlobTier(int64_t budget, TierLogger logger = nullptr);
  base::Result<repo::BlobTierStatus> BlobTierStatus();
  PruneResult PruneBlobTier(const std::function<bool(const std::string&)>& live, bool apply);
  std::string TierProbe();

  // ---- Known peers, addresses and blob holdings (node-local) --------------------------------
  // Records the hello's address and upserts the peer's row; only the upsert's error is returned.
  base::Status RememberPeer(const PeerInfo& p);
  // Deletes the peer's row (its addresses and holdings stay); true when a row was deleted.
  base::Result<bool> ForgetPeer(const std::string& nodeID);
  // Most recently seen first; limit <= 0: all.
  base::Result<std::vector<PeerInfo>> KnownPeers(int limit);
  // Inserts an address unless it is already recorded.
  base::Status AddPeerAddr(const std::string& nodeID, const std::string& host, int port,
                           const std::string& from);
  // A dial to the address worked / failed. Errors are not reported.
  void MarkAddrOK(const std::string& nodeID, const std::string& host, int port);
  void MarkAddrFail(const std::string& nodeID, const std::string& host, int port);
  // Every recorded address of the node, best first.
  std::vector<PeerAddr> PeerAddrs(const std::string& nodeID);
  // Makes the node's holdings equal to the reported list.
  base::Status StorePeerBlobs(const std::string& nodeID, const std::vector<std::string>& hashes);
  // Digest of the list last stored for the node since the repository was opened; empty when none.
  std::string PeerBlobDigest(const std::string& nodeID);
  // Records one holding (refreshing its time).
  base::Status NotePeerBlob(const std::string& nodeID, const std::string& hash);

  // ---- Room -------------------------------------------------------------------------------
  // While the sync adapter (Peer) finds no room here (a full disk): the error it met; empty again
  // once an ingest stores operations, or the call that met it succeeds.
  std::string StorageFull() const;

  // ---- Listing index and full-text search ------------------------------------------------
  base::Result<ListingIndex> Listing();
  base::Status RefreshFts(const std::string& hash);
  base::Result<std::vector<FileRec>> Search(const std::string& query, const std::string& tag,
                                            bool allVersions, int limit);

 private:
  Repo() = default;
  static base::Result<std::unique_ptr<Repo>> openRoot(const std::string& metaDir,
                                                      const Options& opts);
  // Takes the library's open lock for the life of this object, first sweeping the temporaries a
  // killed writer left when no other process has the library open.
  void holdOpenLock();

  // Configuration.
  std::string rawString(const std::string& key) const;
  base::Status saveConfigField(const std::string& key, const base::Json& value);
  base::Status writeConfig();

  // Database.
  base::Status openDB();
  base::Status upgradeSchema(int64_t have);
  // Whether Close has been called.
  bool isClosed() {
    std::lock_guard l(closeMu_);
    return closed_;
  }
  // Makes the node-local tables a database at the current version may lack: fts_owed at once,
  // files_added through the rebuild at open, which refills it.
  base::Status restoreNodeLocalTables();
  // The statement of the node-local table files_added (also part of the schema).
  static constexpr const char* kFilesAddedTable =
      "CREATE TABLE IF NOT EXISTS files_added (hash TEXT PRIMARY KEY, ts INTEGER, origin TEXT)";
  // The statement of the node-local table fts_owed (also part of the schema).
  static constexpr const char* kFtsOwedTable = "CREATE TABLE IF NOT EXISTS fts_owed (hash TEXT PRIMARY KEY)";
  base::Status runSchemaUpgrade(sql::Conn& c, int64_t have);
  base::Status addColumns(sql::Conn& c);

  // The write lock. High priority for local appends; low priority for ingest batches, their
  // full-text refreshes, snapshot installs and stores of a peer's blob list.
  std::unique_lock<std::mutex> lockWriteHigh();
  std::unique_lock<std::mutex> lockWriteLow();

  // Operation log.
  base::Result<ops::Op> appendOpLocked(const std::string& type, const base::Json& body);
  base::Result<VersionVector> vector(sql::Conn& c);
  base::Result<std::vector<ops::Op>> opsSinceOn(sql::Conn& c, const VersionVector& theirs);
  base::Status refreshFtsBatches(const TouchSet& touched);
  // The hashes whose full-text rows are still owed (recorded by ingests, cleared by refreshes).
  base::Result<TouchSet> ftsOwed();
  // Refreshes the rows still owed.
  base::Status refreshOwedFts();

  // Applying operations. The connection is the query target: the database outside any
  // transaction or an open transaction; the same code runs on both.
  base::Status applyOp(sql::Conn& c, const ops::Op& op);
  base::Status applyOpInto(sql::Conn& c, const ops::Op& op, TouchSet& touched);
  base::Status applyParsed(sql::Conn& c, const std::string& type, const base::Json& body,
                           int64_t ts, const std::string& origin, TouchSet& touched);
  base::Result<bool> wins(sql::Conn& c, std::string_view table, std::string_view keyCond,
                          const std::vector<sql::Value>& keyArgs, int64_t ts,
                          const std::string& origin);
  base::Status applyFileAdd(sql::Conn& c, const base::Json& body, int64_t ts,
                            const std::string& origin, TouchSet& touched);
  base::Status applyFileRm(sql::Conn& c, const base::Json& body, int64_t ts,
                           const std::string& origin, TouchSet& touched);
  // The bulk form of a txn's sub-operations (no file_rm among them); same catalog as one by one.
  base::Status applyTxnBatched(sql::Conn& c, const base::Json& subs, int64_t ts,
                               const std::string& origin, TouchSet& touched);
  bool txnBatching() const;
  std::optional<std::string> envLookup(const std::string& name) const;

  // Blob store.
  base::Result<AddResult> addFileInner(const std::string& src, const std::string& nameOverride,
                                       const std::string& prev,
                                       const std::vector<std::string>& tags,
                                       const std::map<std::string, std::string>& meta);
  // Tells the local blob-list cache that a blob has just become held.
  void noteLocalBlob(const std::string& hash);
  // noteLocalBlob of many, the cached list copied once rather than once per blob.
  void noteLocalBlobs(const std::vector<std::string>& hashes);
  // Tells the local blob-list cache that a blob is no longer held.
  void forgetLocalBlob(const std::string& hash);
  // The object-store tier's view of a blob (uploaded) and its upload queue.
  bool tierHasUploaded(const std::string& hash);
  void tierOffer(const std::string& hash);
  // The tier's store and key prefix, made on first need. No store when no tier is attached or the
  // store cannot be opened; why then says which (empty when no tier is attached).
  struct TierConn {
    std::shared_ptr<TierStore> store;
    std::string prefix;
    std::string why;
  };
  TierConn tierConn();
  void tierNote(int64_t fetched, int64_t evicted);
  void tierRecorded(const std::string& hash, bool uploaded);
  base::Status loadTierState();
  base::Status fetchEvictedBack(std::string_view why);
  // Reinstalls the snapshot the library started from (when it has one) before a replay.
  base::Status reinstallStoredSnapshot(sql::Conn& c, TouchSet& touched);
  // Writes a snapshot's rows; the hashes of its live files join touched.
  base::Status installSnapshot(sql::Conn& c, const repo::Snapshot& doc, TouchSet& touched);
  // The stored snapshot, none when the library did not start from one.
  base::Result<std::optional<repo::Snapshot>> storedSnapshot(sql::Conn& c);

  // Unix milliseconds from the configured clock.
  int64_t nowMillis() const;

  // Catalog queries on a given connection.
  bool isHeadOn(sql::Conn& c, const std::string& hash);
  std::vector<std::string> getTagsOn(sql::Conn& c, const std::string& hash);
  std::map<std::string, std::string> getMetaOn(sql::Conn& c, const std::string& hash);
  base::Result<std::vector<FileRec>> listQuery(std::string_view sqlText,
                                               const std::vector<sql::Value>& args);

  // Full-text index.
  base::Status refreshFtsQ(sql::Conn& c, const std::string& hash);
  std::string extractContent(const std::string& hash, const std::string& mime, int64_t length);

  std::string root_;
  repo::Config cfg_;
  Options opts_;
  std::unique_ptr<sql::Db> db_;
  bool closed_ = false;
  // Set at open when the catalog must be rebuilt from the log (a node-local table was missing).
  bool rebuildCatalog_ = false;

  std::mutex ingestMu_;  // held for a whole IngestOps call
  std::mutex appendMu_;  // serialises local appends (and table commits)
  std::mutex writeMu_;   // the write lock itself
  std::atomic<int32_t> writersWaiting_{0};
  std::atomic<int64_t> lastAppend_{0};
  std::atomic<int64_t> nextLowSlot_{0};

  // The last vector handed to the sync dialogue (served again while the database is busy).
  std::mutex lastVecMu_;
  std::shared_ptr<const VersionVector> lastVec_;

  // Digests of the blob lists last stored per peer.
  std::mutex peerBlobMu_;
  std::unordered_map<std::string, std::string> peerBlobDigest_;

  // The cached version vector and the ops row id it was computed at. Handed out as copies.
  std::mutex vecMu_;
  std::shared_ptr<const VersionVector> vecCache_;
  int64_t vecHigh_ = -1;

  // The incrementally scanned list of local blob hashes. The list is an immutable snapshot:
  // additions replace the pointer, so a list handed out never changes under its reader.
  struct BlobListCache {
    bool exists = false;
    std::shared_ptr<const std::vector<std::string>> list;
    std::unordered_set<std::string> set;
    int64_t rowid = 0;
    int64_t atMs = 0;      // Unix ms of the last scan
    int64_t fullAtMs = 0;  // Unix ms of the last full scan
    std::string digest;
  };
  std::mutex blobListMu_;
  BlobListCache blobList_;

  // Set when a snapshot from a peer was refused as malformed or too large: the sync adapter then
  // stops asking for snapshots, so the library catches up through the log instead.
  std::atomic<bool> peerSnapshotRefused_{false};

  // StorageFull's text and the sync adapter's call that met the full disk, under fullMu_.
  mutable std::mutex fullMu_;
  std::string full_;
  std::string fullCall_;
  void noteFull(const base::Status& st, std::string_view call);
  void noteRoom(std::string_view call);

  // The blob-store lock (see BlobStoreLock) and the leases.
  mutable std::mutex blobStoreMu_;
  mutable int blobLockFd_ = -1;  // opened on first use, under blobStoreMu_
  int openLockFd_ = -1;          // shared lock on "open.lock", held while this object lives
  struct LeaseState {
    int count = 0;
    int64_t releasedMs = 0;
  };
  std::mutex leaseMu_;
  std::unordered_map<std::string, LeaseState> leases_;
  friend class BlobStoreLock;
  friend class BlobLease;
  void releaseLease(const BlobLease& l);
  // Sets the blob file's times to now when they are older than kLeaseTouchAge (under the lock).
  bool touchIfOld(const std::string& hash);

  std::mutex closeMu_;
  std::vector<std::function<void()>> closeHooks_;
  std::vector<std::function<void()>> closeFirstHooks_;

  // The object-store tier. tierUploaded_ mirrors blob_tier_objects rows with uploaded > 0, so that
  // HasBlob and the blob inventory answer from memory while a connection is held.
  std::mutex tierMu_;
  std::shared_ptr<TierStore> tierClient_;
  std::string tierPrefix_;
  std::shared_ptr<BlobTier> tier_;
  std::map<std::string, std::shared_ptr<std::mutex>> tierFetching_;
  std::set<std::string> tierSaid_;
  bool tierAttached_ = false;
  std::set<std::string> tierUploaded_;
  friend class BlobTier;

  friend class Peer;
  friend struct testing::WriteLockProbe;
};

}  // namespace vexil::repo
