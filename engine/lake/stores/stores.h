// This folder (stores/) holds external Parquet stores: roots, staging of object-store roots,
// manifests, scans and queries, reports and the store jobs. It uses the DuckDB runner and the SQL
// gate, tables/ for footers, and the distributed query's clause scanner and settings (sql/).
//
// External Parquet stores: roots, manifests, scans and queries, pruning reports, and the jobs
// that derive one store from another (clustering, extraction, refresh, copy) or remove one.
//
// A store is a local directory tree or an object-store prefix: "s3://bucket/prefix" (S3 or an
// S3-compatible service), "gs://bucket/prefix" (Google Cloud Storage), or an Azure root ("az://",
// "azure://", "abfss://", "abfs://"). DuckDB only ever reads local files here: the objects of an
// object-store root are staged into a private cache first (storestage.h) and what DuckDB writes
// for an object-store destination goes up through our own client afterwards. Deleting an
// object-store root runs the provider's own tool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/status.h"
#include "lake/duck.h"
#include "lake/tables/views.h"
#include "repo/repo.h"

namespace vexil::lake {

// ---- Roots --------------------------------------------------------------------------------------

inline const std::vector<std::string> azureSchemes = {"az://", "azure://", "abfss://", "abfs://"};

// "://" after the first character and no "file://" at the start.
bool IsURI(std::string_view s);
// dst is src or lies under it. Local paths are compared lexically cleaned ("." and ".." resolved,
// doubled "/" folded), so "/a/b/../../etc" is not under "/a"; URIs only lose trailing "/". Callers
// that hold local roots compare their canonical forms (canonicalRoot).
bool InsideRoot(std::string_view dst, std::string_view src);
// Trimmed, not empty, and an absolute path or a URI of a kind readableRoot takes.
bool ValidStoreRoot(std::string_view root);
// The preamble lines for a root; none for a local one. VEXIL_STORE_INIT (trimmed), when set, is
// the operator's own credential statement and is used as written.
// (The catalog's own storeLoad, which refuses object stores, is what DuckDB runs use in this build.)
std::vector<std::string> StoreLoadStmts(std::string_view root);
std::string storeExtStmts(std::string_view root);

// A path lexically cleaned as Go's path.Clean does.
std::string cleanPath(std::string_view p);
// A root as jobs compare it: a URI without trailing "/"; a local path made absolute through the
// real path of its longest existing ancestor (links resolved), the rest cleaned.
std::string canonicalRoot(std::string_view root);
// Ok for a local root and an s3://, gs:// or Azure one; any other object-store root is refused.
base::Status readableRoot(std::string_view root);
// A root a user gives for reading: one readableRoot takes and, when local, an absolute path of a
// directory that exists. Object-store roots are not asked for here (their errors come from the store).
base::Status checkStoreRoot(std::string_view root);
// The root begins with one of azureSchemes.
bool isAzureRoot(std::string_view root);
// A store name names one file in "_vexil": not empty, not "." or "..", no "/" and no NUL.
base::Status checkStoreName(std::string_view name);

// ---- Manifests ----------------------------------------------------------------------------------

struct StoreMember {
  std::string Path;  // "path": full path or URI as listed
  int64_t Bytes = 0;  // "bytes"
  int64_t Rows = 0;   // "rows", optional
  int64_t MTime = 0;  // "mtime", optional
  std::string Part;   // "part", optional
  friend bool operator==(const StoreMember&, const StoreMember&) = default;
};

struct StoreManifest {
  int64_t VexilStore = 1;
  std::string Name;
  std::string Root;
  int64_t Created = 0;
  std::vector<StoreMember> Members;
  lake::NumStats Stats;
  lake::StrStats StrStats;
  std::vector<SchemaCol> Schema;
  int64_t Rows = 0;
  std::string Derivation;
  std::string SourceRoot;
  std::string SourceName;
  int64_t SourceRows = 0;
  std::string ExtractBy;
  std::vector<StoreMember> SourceMembers;
  std::string KeysPath;
  std::string KeysDigest;

  // Not stored: the root whose "_vexil" directory the manifest was read from (the analysed root
  // for a manifest built here). Jobs that act on members trust the manifest only under it.
  std::string ReadUnder;

  // Member paths whose files are gone or changed, in member order.
  std::vector<std::string> StaleIn(const std::string& bin) const;
  std::vector<std::string> Stale() const { return StaleIn(""); }
  // The text report (name, size, rows, root, per-column pruning).
  std::string Report() const;
};

std::string StoreManifestPath(std::string_view root, std::string_view name);
// The exact stored bytes (two-blank indent) and the decoder (unknown keys ignored).
base::Result<std::string> EncodeStoreManifest(const StoreManifest& m);
base::Result<StoreManifest> DecodeStoreManifest(std::string_view bytes);
// Lower-case hex SHA-256 of the bytes and a newline.
std::string manifestStamp(std::string_view bytes);

base::Result<StoreManifest> AnalyzeStore(const std::string& bin, const std::string& root, const std::string& name);
base::Result<std::string> WriteStoreManifest(const StoreManifest& m);
base::Result<StoreManifest> ReadStoreManifest(const std::string& path);
base::Result<std::vector<StoreManifest>> LoadStoreManifests(const std::string& root);
// The members of a manifest, refused unless its root is the one it was read under and every
// member lies inside that root with no "", "." or ".." segment.
base::Status checkManifestMembers(const StoreManifest& m);

// The local Parquet files under a root in byte order, "_vexil" directories skipped, no link
// followed.
std::vector<std::string> listParquet(const std::string& root);

// Footer facts of local Parquet files, 400 per DuckDB run, keyed by the name DuckDB reports;
// failed runs add nothing.
std::map<std::string, int64_t> footerSizes(const std::string& bin, const std::vector<std::string>& paths);
std::map<std::string, int64_t> footerRows(const std::string& bin, const std::vector<std::string>& paths);

// The analysis clock (Unix seconds); tests pin it. nullptr restores the system clock.
void SetStoreClock(std::function<int64_t()> now);

// ---- Scans and queries ----------------------------------------------------------------------

struct StoreScan {
  std::string Name;
  std::vector<std::string> Paths;
  int64_t Total = 0;
  int64_t Rows = 0;
  int64_t TotalRows = 0;
  int64_t Bytes = 0;
  int64_t TotalBytes = 0;
};

struct CostReport {
  int64_t Gets = 0;
  int64_t Heads = 0;
  int64_t Puts = 0;
  int64_t Other = 0;
  int64_t Bytes = 0;
  int64_t Requests() const { return Gets + Heads + Puts + Other; }
  std::string String() const;
};

std::string WhereOf(std::string_view query);
StoreScan PlanStoreScan(const StoreManifest& m, std::string_view where);
std::string StoreViewStmt(std::string_view name, const std::vector<std::string>& paths,
                          const std::vector<SchemaCol>& schema);
// Whether a type text is a plain DuckDB type: words of letters, digits, "_" and blanks, "(...)" of
// numbers, types or `"name" type` fields, and "[]" / "[n]" suffixes.
bool plainTypeText(std::string_view t);
base::Status RunStoreQuery(const std::vector<std::string>& stmts, std::string_view query, bool jsonOut,
                           const Writer& w, const std::vector<std::string>& post = {},
                           const base::Context& ctx = base::Context::Background());
std::vector<std::string> CostSetupStmts();
std::vector<std::string> CostReportStmts(const std::string& file);
CostReport ParseCostReport(const std::string& path);

// One user query over every store of a root: the manifests are loaded, each is pruned by the
// query's WHERE and exposed as a view over its kept members (staged first for an object-store root), and the
// query (one statement, never a command) runs after the views inside DuckDB's sandbox, at most
// 500 rows back.
struct StoreQueryReport {
  int64_t FilesRead = 0;
  int64_t FilesTotal = 0;
  CostReport Cost;  // object-store requests made for the query
  bool ObjectStore = false;
};
base::Result<StoreQueryReport> QueryStores(const std::string& root, const std::string& query, bool jsonOut,
                                           const Writer& w, const base::Context& ctx = base::Context::Background());

// ---- Pruning reports and coverage -----------------------------------------------------------

struct ColumnPrune {
  std::string Column;
  int64_t Members = 0;
  double Spread = 0;
  std::string Kind;
  double Reads(int64_t total) const;
  std::string Verdict(int64_t total) const;
};

std::vector<ColumnPrune> PruneReport(const NumStats& num, const StrStats& str);
std::string PruneReportText(std::string_view title, int64_t total, const std::vector<ColumnPrune>& rows);

struct Coverage {
  std::string Table;
  int64_t TableRows = 0;
  int64_t TableMembers = 0;
  int64_t Unheld = 0;
  int64_t DatasetRows = 0;
  double Percent = 0;
  int64_t Stripes = 0;
  base::Json ToJson() const;
};
// Absent when the library has no lake table named like the store.
std::optional<Coverage> MirrorCoverage(repo::Repo* r, const StoreManifest* m);
// Forgets the coverage cache (tests).
void ResetCoverageCache();

// ---- Clustering -------------------------------------------------------------------------------

inline constexpr int64_t BoundarySample = 10000000;

struct ClusterOpts {
  std::string Src;
  std::string Dst;
  std::string Table;
  std::string By;
  int64_t Parts = 0;
};

struct ClusterResult {
  std::vector<std::string> Bounds;
  int64_t SrcRows = 0;
  int64_t DstRows = 0;
  std::vector<ColumnPrune> Before;
  std::vector<ColumnPrune> After;
  int64_t SrcN = 0;
  int64_t DstN = 0;
  std::string Verdict(std::string_view column) const;
};

std::string pathList(const std::vector<std::string>& files);
std::string sampleClause(int64_t rows);
std::string bucketExpr(std::string_view column, const std::vector<std::string>& bounds);
std::string ClusterSQL(const ClusterOpts& o, const std::vector<std::string>& files, const std::vector<std::string>& bounds);
base::Result<std::vector<std::string>> Boundaries(const std::string& bin, const std::string& src, const std::string& name,
                                                  const std::string& column, int64_t parts,
                                                  const std::vector<std::string>& files, int64_t rows);
base::Result<std::string> RunCluster(const std::string& bin, const ClusterOpts& o, const std::vector<std::string>& files,
                                     const std::vector<std::string>& bounds);

// ---- Extraction and refresh -------------------------------------------------------------------

struct ExtractOpts {
  std::string Src;
  std::string Dst;
  std::string Table;
  std::string By;
  std::string KeysPath;
};

struct ExtractResult {
  int64_t RowsMatched = -1;
  int64_t KeysAsked = 0;
  int64_t KeysMatched = 0;
};

struct RefreshPlan {
  std::vector<std::string> New;
  std::vector<std::string> Changed;
  std::vector<std::string> Missing;
  std::string Refusal() const;
};

std::string keysSource(std::string_view path, std::string_view column);
std::string ExtractSQL(const ExtractOpts& o, const std::vector<std::string>& files);
std::string RefreshSQL(const ExtractOpts& o, const std::vector<std::string>& files, const std::string& out);
base::Result<ExtractResult> RunExtract(const std::string& bin, const ExtractOpts& o, const std::vector<std::string>& files,
                                       bool verify);
base::Result<std::string> KeysDigest(const std::string& bin, const std::string& root, const std::string& keysPath,
                                     const std::string& column);
RefreshPlan PlanRefresh(const StoreManifest& extract, const StoreManifest& fresh);
base::Result<int64_t> RunRefresh(const std::string& bin, const ExtractOpts& o, const std::vector<std::string>& files,
                                 const std::string& out);

// ---- Copy and delete ----------------------------------------------------------------------------

struct CopyPlan {
  std::string From;
  std::string To;
};

struct CopyResult {
  int64_t Files = 0;
  int64_t SrcRows = 0;
  int64_t DstRows = 0;
  int64_t DstBytes = 0;
};

struct DeleteReport {
  std::string Root;
  int64_t Files = 0;
  int64_t Bytes = 0;
  bool Removed = false;
  std::string How;
};

std::vector<CopyPlan> PlanCopy(const StoreManifest& m, std::string_view dst);
std::string CopyStoreSQL(std::string_view from, std::string_view to);
// The copy result comes back with the error too (files done, rows).
struct CopyOutcome {
  CopyResult Result;
  base::Status Err;
};
CopyOutcome RunCopyStore(const std::string& bin, const StoreManifest& m, const std::string& dst,
                         const std::function<void(int64_t, int64_t)>& progress, const std::function<bool()>& stop);
struct DeleteOutcome {
  DeleteReport Report;
  base::Status Err;
};
DeleteOutcome DeleteStore(const StoreManifest& m, bool apply);

struct AzureURI {
  std::string Account;
  std::string Container;
  std::string Prefix;
};
AzureURI parseAzureURI(std::string_view root);

}  // namespace vexil::lake
