// This folder (tables/) holds lake tables: manifests and the catalog, SQL views over tables and
// collections, appends, Parquet footers, replication and followed tables, blob collection and data
// keys. It uses the DuckDB runner and the SQL gate above it, collection member lists (docs/), and
// the distributed query's settings (sql/).
//
// Table manifests and the table catalog.
//
// A lake table or document collection is one library file whose versions are manifest blobs: a
// JSON object listing the member Parquet blobs with their statistics and schema. The catalog is
// the list of tables this node can query, built afresh on every call from the current file
// versions, with alias tables, union tables and missing manifests (fetched from peers at most once
// per miss window) resolved.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "repo/repo.h"
#include "repo/tables.h"

namespace vexil::lake {

using SchemaCol = repo::SchemaCol;

struct Manifest {
  int64_t VexilTable = 0;
  std::string Name;
  std::vector<std::string> Members;
  std::map<std::string, std::map<std::string, std::vector<double>>> Stats;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> StrStats;
  std::vector<SchemaCol> Schema;
  bool Compacted = false;
  std::vector<std::string> Indexes;
  std::vector<std::string> TextIndex;
  base::Json Encrypted;  // null when absent
  std::string AliasFor;
  std::string UnionOf;
};

struct Table {
  std::string Name;
  std::string Hash;
  Manifest Man;  // the resolved manifest
  std::string Union;
  std::vector<std::string> Stripes;
  std::string Alias;
};

struct OversizedTable {
  std::string Name;
  int64_t Bytes = 0;
};

// The listing cap of a manifest.
inline constexpr int64_t manifestListCap = 1 << 20;
inline constexpr std::chrono::seconds manifestMissWindow{300};

// Decodes a manifest blob strictly: every known key has its exact JSON type ("vexilTable" an
// integer 1), member names are 64 lower-case hex digits, and at least one of members, aliasFor
// and unionOf is not empty. Unknown keys are ignored.
std::optional<Manifest> ParseManifest(std::string_view blob);

// Fetches a manifest blob this node lacks; true when it is then held.
using FetchManifestFunc = std::function<bool(repo::Repo&, const std::string& hash)>;
// The process-wide fetch of missing manifests (default: fetchManifestFromPeers) and the clock of
// the miss window (Unix seconds); tests replace both.
void SetFetchManifestFn(FetchManifestFunc f);
void SetMissClock(std::function<int64_t()> now);
// The miss windows' clock (Unix seconds): the one SetMissClock set, else the system's.
int64_t missClockNow();
// Forgets every miss record and over-size note (tests).
void ResetCatalogState();

bool fetchManifestFromPeers(repo::Repo& r, const std::string& hash);
// Fetches a missing manifest through the process-wide fetch; true when it is then held.
bool fetchManifest(repo::Repo& r, const std::string& hash);
// Whether the hash was tried within the window; records the attempt when not.
bool missedManifest(const std::string& hash);
void clearManifestMiss(const std::string& hash);
// What hearing from a peer let through in one library: the collections whose writes were held
// back (file names) and the manifests missed (blob hashes), each because the peer is recorded to
// hold something they wait for. RefetchLifted (replicate.h) brings them.
struct MissesLifted {
  std::vector<std::string> collections;
  std::vector<std::string> manifests;
  bool empty() const { return collections.empty() && manifests.empty(); }
};
// Forgets the recent misses of every hash the peer is recorded to hold: called once this node has
// spoken with that peer (a sync round in either direction, a refresh of its holdings), so that a
// manifest missed while the peer was out of reach is asked for again at once instead of after the
// window. The writes held back by members or newest versions that peer holds are let through too
// (forgetWriteMissesHeldBy). Cheap when nothing is missed.
MissesLifted forgetMissesHeldBy(repo::Repo& r, const std::string& nodeID);
// The hashes of the list that the peer is recorded to hold; none when the library's database
// cannot be read.
std::set<std::string> heldByPeer(repo::Repo& r, const std::string& nodeID, const std::vector<std::string>& hashes);

base::Result<std::vector<Table>> LocalTables(repo::Repo& r);
base::Result<std::vector<Table>> localTables(repo::Repo& r, bool fetchManifests);
// The listing with the current versions of each name (a fork: two nodes committed from one base)
// made one entry, at the place of its newest version, so that a query reads every member once:
// a collection's members are the merged list every document read takes (collectionMembers), a
// table's those of all its current versions (mergedHeads). A name listed once stays as it is.
std::vector<Table> mergeCurrentVersions(repo::Repo& r, std::vector<Table> tables);
// One table or collection of the merged listing (mergeCurrentVersions over localTables), found by
// its file name or its name without a type suffix (a table before a collection of the same name);
// none when this node lists no such name; the error is only the listing's. Every count, list and
// refusal of one table reads this.
base::Result<std::optional<Table>> mergedTable(repo::Repo& r, std::string_view name, bool fetchManifests = true);
std::vector<OversizedTable> OversizedTables(repo::Repo& r);

std::string TableName(std::string_view name);
bool TableExists(repo::Repo& r, std::string_view name);
std::string StripeTableName(std::string_view target, std::string_view collection, int shard);
std::string StripeOf(std::string_view name);

Manifest unionManifest(const Manifest& u, const std::vector<std::string>& stripes,
                       const std::function<const Manifest*(const std::string&)>& lookup);
std::optional<Manifest> mergedHeads(const std::vector<Manifest>& ms);

// Log lines of the manifest hydration before a distributed query; none drops them.
using CatalogLog = std::function<void(const std::string& line)>;
// Fetches the manifests the catalog names but this node does not hold, from the live known peers
// (recorded holders first); the number fetched.
int hydrateManifests(const CatalogLog& log, repo::Repo& r);
// Every committed manifest version's hash.
std::vector<std::string> manifestHashes(repo::Repo& r);
inline constexpr std::chrono::seconds manifestFetchTimeout{30};
inline constexpr std::chrono::seconds manifestListFetchTimeout{5};

// A union's manifest over the tables a listing gives; u unchanged when the listing fails.
Manifest resolveUnionWith(repo::Repo& r, const Manifest& u,
                          const std::function<base::Result<std::vector<Table>>()>& list);

// Reads a member file once to bring it into the page cache; the bytes read.
using WarmBlobFunc = std::function<base::Result<int64_t>(const std::string& path)>;
void SetWarmBlobFn(WarmBlobFunc f);
base::Result<int64_t> warmBlob(const std::string& path);
struct Warmed {
  int64_t Members = 0;
  int64_t Bytes = 0;
};
// Reads every member of the table held on local disk: "no table named %q" when none is listed.
base::Result<Warmed> WarmTable(repo::Repo& r, const std::string& table);

// The manifest of the version the name resolves to; none when it resolves to nothing, cannot be
// read or is no manifest.
std::optional<Manifest> currentTable(repo::Repo& r, const std::string& name);

// Whole-name match of a "unionOf" pattern: "*" any run without "/", "?" one character other
// than "/", "[...]" a class with ranges and "^" negation, "\" quotes. Linear in practice (no
// backtracking beyond the last star); a malformed pattern matches nothing.
bool unionMatch(std::string_view pattern, std::string_view name);

}  // namespace vexil::lake
