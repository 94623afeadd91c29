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
#include "repo/querylog.h"
#include "repo/sqlite.h"
#include "repo/tables.h"
#include "repo/tier.h"
#include "s3lite/client.h"

namespace vexil::repo {

// Version of the rules by which the catalog is built from the log.
inline constexpr int64_t AppliedOpsVersion = 3;
// The database schema version kept in PRAGMA user_version.
inline constexpr int kSchemaVersion = 4;
// Largest operation record (its JSON form) that can travel alone in one peer-wire message: the
// wire and the secure wire carry at most 32 MiB per message, and the sync frame around the record
// (length prefix, message and extension ids, the bencoded dictionary with its keys and the JSON
// array brackets) needs a few dozen bytes; 4 KiB of headroom keeps well clear of it.
inline constexpr int64_t kMaxOpRecordBytes = 33554432 - 4096;
// Operations applied per ingest transaction, and hashes per full-text refresh transaction.
inline constexpr int kIngestBatch = 256;

// Author -> highest sequence number held.
using VersionVector = std::map<std::string, int64_t>;

// The typed view of "config.json".
struct Config {
  std::string NodeID;      // "nodeId": 64 lower-case hex digits
  std::string PublicKey;   // "publicKey": hex of the Ed25519 public key
  std::string PrivateKey;  // "privateKey": hex of the 32-byte seed
  std::string NodeName;    // "nodeName"
  std::string Library;     // "library"
  int64_t AppliedOpsVersion = 0;  // "appliedOpsVersion" (left out when 0)
  // Every key of the file as read, known or not; rewrites are made from it so that keys this code
  // does not know survive.
  base::Json raw = base::Json::object();
  // The JSON text of each value as the file held it; a rewrite writes these tokens unchanged (only
  // re-indented), so that numbers and strings of keys this code does not know keep their bytes.
  // A key set by this code drops its entry here.
  std::map<std::string, std::string> rawText;
};

// Test and tool knobs for Init and Open. The defaults are what a running node uses.
struct Options {
  // The synchronous setting instead of VEXIL_COMMIT_SYNC ("off", "normal", "full", any case).
  std::optional<std::string> commit_sync;
  // The time source of operation timestamps (the system clock when null). Not owned.
  const base::Clock* clock = nullptr;
  int busy_timeout_ms = 30000;
  // How long a schema upgrade keeps retrying a busy database, and the pause between tries.
  std::chrono::milliseconds schema_wait = std::chrono::minutes(15);
  std::chrono::milliseconds schema_retry = std::chrono::seconds(2);
  // Tests only: asked by the sync adapter before each storage call ("vector", "ops_since",
  // "ingest", "blob_list") and by an ingest before its full-text refresh ("fts_refresh"); an error
  // it returns stands for that call's storage error.
  std::function<base::Status(std::string_view call)> storage_fault;
  // Whether txn operations that remove no file are applied in bulk statements. Unset: the
  // process-wide default, VEXIL_TXN_BATCH read once (any non-empty value switches it on).
  std::optional<bool> txn_batch;
  // Reads an environment variable for the settings read on every call (the query log's, the
  // blob tier's); the process environment when null. Absent and empty read the same.
  std::function<std::optional<std::string>(const std::string& name)> env;
  // Tests only: adjusts the options of the blob tier's object-store client when it is made.
  std::function<void(s3lite::Options&)> tier_client;
};

// One row of the catalog's files table.
struct FileRec {
  std::string Hash;
  std::string Name;
  std::string Mime;
  int64_t Length = 0;
  int64_t PieceLength = 0;
  int64_t Ts = 0;
  bool Deleted = false;
  friend bool operator==(const FileRec&, const FileRec&) = default;
};

struct VersionRec : FileRec {
  bool Head = false;
};

struct Relation {
  std::string FromHash;
  std::string ToHash;
  std::string Type;
  friend bool operator==(const Relation&, const Relation&) = default;
};

struct RelEdge {
  std::string From;
  std::string To;
  std::string Type;
  std::string Dir;  // "out" or "in"
  int Depth = 0;
  friend bool operator==(const RelEdge&, const RelEdge&) = default;
};

struct Holder {
  std::string NodeID;
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  int64_t Ts = 0;
  int64_t LastSeen = 0;
  friend bool operator==(const Holder&, const Holder&) = default;
};

// One known peer. Each optional fact has a sentinel meaning "not announced" (0 for ports, -1 for
// flags, 1 for the QUIC port count, empty text): a sentinel never overwrites a stored value, and an
// empty column reads back as the sentinel.
struct PeerInfo {
  std::string NodeID;
  std::string Host;
  std::string Name;
  int Port = 0;
  int XferPort = 0;
  int WireTls = -1;
  int KeyHolder = -1;
  std::string Version;
  int DhtPort = 0;
  std::string QuicHost;
  int QuicPort = 0;
  int QuicPub = 0;
  std::string Res;
  int64_t LastSeen = 0;  // Unix ms; ignored on write (the time of the call is stored)
  int QuicN = 1;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// One recorded address of a peer and its dial history.
struct PeerAddr {
  std::string NodeID;
  std::string Host;
  int Port = 0;
  std::string LearnedFrom;  // "hello" or "dial"; empty when unknown
  int64_t LastOk = 0;       // Unix ms of the latest success, 0 = never
  int64_t LastFail = 0;     // Unix ms of the latest failure, 0 = never
  int Fails = 0;            // failures since the last success
  friend bool operator==(const PeerAddr&, const PeerAddr&) = default;
};

// Sorts addresses best first: ever worked, latest success, never failed, oldest failure, then the
// address class (private, shared address space, everything else). Stable.
void RankAddrs(std::vector<PeerAddr>& addrs);

// The size of a library, as asked before a snapshot.
struct Shape {
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Ops = 0;
  int64_t CatalogBytes = 0;
  int64_t Tables = 0;
  int64_t Collections = 0;
  friend bool operator==(const Shape&, const Shape&) = default;
};

// The most a snapshot document may inflate to.
inline constexpr size_t kMaxSnapshotBytes = 1073741824;
// The most a snapshot received from a peer may inflate to: what one peer-wire message can carry.
// A peer must not be able to make this node inflate a gigabyte from one 32 MiB message.
inline constexpr size_t kMaxPeerSnapshotBytes = 33554432;

// Records of a snapshot document; their JSON keys are the field names.
struct snapFile {
  std::string Hash, Name, Mime, Origin;
  int64_t Length = 0, PieceLength = 0, TS = 0, Deleted = 0;
  friend bool operator==(const snapFile&, const snapFile&) = default;
};
struct snapMeta {
  std::string Hash, Key, Origin;
  std::optional<std::string> Value;  // null when the column is NULL
  int64_t Deleted = 0, TS = 0;
  friend bool operator==(const snapMeta&, const snapMeta&) = default;
};
struct snapTag {
  std::string Hash, Tag, Origin;
  int64_t Deleted = 0, TS = 0;
  friend bool operator==(const snapTag&, const snapTag&) = default;
};
struct snapRel {
  std::string From, To, Type, Origin;
  int64_t Deleted = 0, TS = 0;
  friend bool operator==(const snapRel&, const snapRel&) = default;
};
struct snapLayer {
  std::string Hash, Layer;  // Layer: standard Base64 of the layer bytes
  friend bool operator==(const snapLayer&, const snapLayer&) = default;
};
struct snapHolder {
  std::string NodeID, Hash;
  int64_t TS = 0;
  friend bool operator==(const snapHolder&, const snapHolder&) = default;
};

// A root another node published (node-local table, learnt from "store-share" operations).
struct snapShared {
  std::string Root, ByNode, ByName;
  int64_t TS = 0;
  friend bool operator==(const snapShared&, const snapShared&) = default;
};

// The copy of a whole catalog that starts an empty library (travels as gzip-compressed JSON).
struct Snapshot {
  VersionVector vector;
  std::vector<snapFile> files;
  std::vector<snapMeta> meta;
  std::vector<snapTag> tags;
  std::vector<snapRel> relations;
  std::vector<snapLayer> piece_layers;
  std::vector<snapHolder> holders;
  // Written only when not empty: a node started from the snapshot learns the roots shared before.
  std::vector<snapShared> shared_stores;
};

// The JSON document of a snapshot (before compression).
std::string EncodeSnapshot(const Snapshot& s);
// Inflates (at most limit bytes) and decodes a compressed snapshot document. Every failure is
// "snapshot: ..." and carries a SnapshotRefused detail: the input, not the storage, was at fault.
base::Result<Snapshot> DecodeSnapshot(std::string_view gz, size_t limit = kMaxSnapshotBytes);
struct SnapshotRefused : base::ErrorDetail {};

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

// The head of what a vector does not cover, and how many operations that is in all.
struct OpsPage {
  std::vector<ops::Op> Ops;
  int64_t Total = 0;
};

// The outcome of IngestOps: counts reached and the error that ended the call, if any.
struct IngestResult {
  int64_t Added = 0;
  int64_t Rejected = 0;
  base::Status Err;
};

// Everything a whole file listing needs, loaded in five queries.
class ListingIndex {
 public:
  std::vector<std::string> Tags(const std::string& hash) const;
  std::map<std::string, std::string> Meta(const std::string& hash) const;
  std::vector<Holder> Holders(const std::string& hash) const;
  bool IsHead(const std::string& hash) const;
  int64_t PartialPieces(const std::string& hash) const;

 private:
  friend class Repo;
  std::unordered_map<std::string, std::vector<std::string>> tags_;
  std::unordered_map<std::string, std::map<std::string, std::string>> meta_;
  std::unordered_map<std::string, std::vector<Holder>> holders_;
  std::unordered_set<std::string> superseded_;
  std::unordered_map<std::string, int64_t> partial_;
};

// The name suffixes of lake tables and collections, in the order they are tested.
inline constexpr std::string_view TypeSuffixes[] = {".table", ".collection"};

// An optional process-wide hook asked before a new blob is copied in: (library Root, size of the
// source) -> error to refuse it. Empty by default.
using BlobAdmissionFunc = std::function<base::Status(const std::string& root, int64_t size)>;
void SetBlobAdmission(BlobAdmissionFunc fn);

// The set of hashes whose full-text rows must be rebuilt after a change.
using TouchSet = std::set<std::string>;

namespace testing {
struct WriteLockProbe;  // the repository's tests reach the write lock through it
}  // namespace testing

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

  // Runs the close hooks in registration order, then closes the database.
  base::Status Close();
  void OnClose(std::function<void()> fn);

  // Absolute path of the metadata directory (".vexil").
  const std::string& Root() const { return root_; }
  const repo::Config& Config() const { return cfg_; }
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
  base::Result<OpsPage> OpsSinceWithin(const VersionVector& theirs, size_t budget);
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
  base::Result<ImportResult> ImportFile(const std::string& src, const std::string& name);
  base::Result<std::string> AddFile(const std::string& src, const std::vector<std::string>& tags,
                                    const std::map<std::string, std::string>& meta);
  base::Result<AddResult> AddFileFull(const std::string& src, const AddOpts& opts);
  base::Status RenameFile(const std::string& hash, const std::string& newName);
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
  // EnsureBlob; on failure prints it once per name and returns the (absent) local path anyway.
  std::string BlobPathEnsured(const std::string& hash);
  bool HoldsBlob(const std::string& hash) { return HasBlob(hash); }
  // The names recorded as in the tier; none when no tier is attached.
  std::optional<std::set<std::string>> tierUploadedSet();
  base::Status verifyBlobFile(const std::string& path, const std::string& hash);
  std::optional<std::string> BlobTierRoot();
  base::Status AttachBlobTier(const std::string& uri);
  base::Status DetachBlobTier();
  // The worker when a tier is attached (none otherwise).
  base::Result<std::shared_ptr<BlobTier>> StartBlobTier(int64_t budget, TierLogger logger = nullptr);
  base::Result<repo::BlobTierStatus> BlobTierStatus();
  base::Result<PruneReport> PruneBlobTier(const std::function<bool(const std::string&)>& live,
                                          bool apply);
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

  // ---- Listing index and full-text search ------------------------------------------------
  base::Result<ListingIndex> Listing();
  base::Status RefreshFts(const std::string& hash);
  base::Result<std::vector<FileRec>> Search(const std::string& query, const std::string& tag,
                                            bool allVersions, int limit);

 private:
  Repo() = default;
  static base::Result<std::unique_ptr<Repo>> openRoot(const std::string& metaDir,
                                                      const Options& opts);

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
  // The object-store tier's view of a blob (uploaded) and its upload queue.
  bool tierHasUploaded(const std::string& hash);
  void tierOffer(const std::string& hash);
  // The tier's client and key prefix, made on first need.
  std::pair<std::shared_ptr<s3lite::Client>, std::string> tierConn();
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

  std::mutex closeMu_;
  std::vector<std::function<void()>> closeHooks_;

  // The object-store tier. tierUploaded_ mirrors blob_tier_objects rows with uploaded > 0, so that
  // HasBlob and the blob inventory answer from memory while a connection is held.
  std::mutex tierMu_;
  std::shared_ptr<s3lite::Client> tierClient_;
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
// moves) with one line on standard error; any other storage error of Vector, OpsSince, Ingest and
// LocalBlobHashes ends the process with status 1 after printing "repo: <error>". Those four read
// or apply only well-formed input: a peer's malformed data is refused before it gets here.
class Peer {
 public:
  explicit Peer(Repo* r) : R(r) {}
  Repo* R;

  VersionVector Vector() const;
  std::vector<ops::Op> OpsSince(const VersionVector& theirs) const;
  OpsPage OpsSinceWithin(const VersionVector& theirs, size_t budget) const;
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
};

// ---- Naming helpers shared with the lake ----------------------------------------------------
std::string guessMime(std::string_view name);
std::pair<std::string, std::string> SplitName(std::string_view qualified);
std::string DatabaseOf(std::string_view qualified);
std::string NormalizeName(std::string_view qualified);
bool EngineFileName(std::string_view name);
// True for exactly 64 lower-case hex digits: the only text that becomes a blob path.
bool ValidBlobName(std::string_view hash);
// The digest that names a blob inventory: lower-case hex SHA-256 over the hashes in ascending byte
// order, each followed by one zero byte.
std::string BlobListDigest(const std::vector<std::string>& hashes);

// ---- Value helpers of the catalog -----------------------------------------------------------
// Metadata text to a JSON value when it reads as JSON (null is "no value"), else the text itself.
base::Json tryParseJSON(std::string_view text);
// Canonical text of a value in comparisons.
std::string jsToString(const base::Json& v);
// One metadata comparison: value <op> wanted.
base::Result<bool> metaCompare(const base::Json& value, const std::string& op,
                               const base::Json& wanted);
// The full-text flattening of one metadata entry.
std::string flattenMetaForFts(const std::string& key, const std::string& stored);

}  // namespace vexil::repo
