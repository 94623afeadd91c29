// SQL over lake tables: views, runs, statistics and schema.
//
// Before DuckDB runs a query, the table catalog becomes statements: one schema per database
// prefix, one view per table over its member Parquet files (with the data key of an encrypted
// collection) and flat aliases of schema-qualified views. Every run starts from an empty
// in-memory database, so views never outlive their run and a table committed a moment ago is
// queryable at once.
//
// User SQL (SqlRunTo, SqlRunParquetTo) is one statement and never a command. It runs after the
// view statements inside DuckDB's sandbox: only the blob store and the run's own private directory
// are reachable, external access is off and the configuration is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/hooks.h"
#include "repo/repo.h"

namespace vexil::lake {

// What one view is built from.
struct ViewSpec {
  std::string Name;                  // the table's library file name
  std::vector<std::string> Members;  // member blob hashes in order
  base::Json Enc;                    // the manifest's encryption marker; null when none
  std::string Ref;                   // reported instead of Name when members are missing
};

struct ViewStmts {
  std::vector<std::string> Stmts;
  std::vector<std::string> Skipped;
  // Keeps the views' members from collection while the statements are in use.
  std::shared_ptr<repo::BlobLease> Lease;
};

inline constexpr size_t statsChunk = 400;
inline constexpr size_t StrStatMax = 128;

inline constexpr const char* kNoDuckDB = "DuckDB not found — install the duckdb CLI or set VEXIL_DUCKDB";

// ---- Names ------------------------------------------------------------------------------------

std::string ViewNameOf(std::string_view file);
bool HasBindableName(std::string_view file);
std::string SchemaOf(std::string_view file);
std::string ViewRefOf(std::string_view file);
std::string QualifiedAliasStmt(std::string_view file);
std::vector<std::string> SchemaStmtsFor(const std::vector<std::string>& files);
std::string lastIdent(std::string_view qualified);

// ---- Views ------------------------------------------------------------------------------------

// The statements of the views over the specs and the names skipped for want of members. Never
// fails. An encrypted table's data key is registered once per run under "vexil_k<n>"; a key that
// cannot be resolved, or that DuckDB would not take, leaves its view keyless.
base::Result<ViewStmts> ViewStmtsPartial(repo::Repo& r, const std::vector<ViewSpec>& specs);

// ---- Runs -------------------------------------------------------------------------------------

// One query over all tables, text or JSON, to the writer.
base::Status SqlRunTo(repo::Repo& r, const std::string& query, bool jsonOut, const Writer& w,
                      const base::Context& ctx = base::Context::Background());
base::Result<std::string> SqlRun(repo::Repo& r, const std::string& query, bool jsonOut);
// The query's result as one Parquet file, to the writer.
base::Status SqlRunParquetTo(repo::Repo& r, const std::string& query, const Writer& w,
                             const base::Context& ctx = base::Context::Background());

// Refuses text that is not exactly one read-only query, the rule the runs above apply; for callers
// that wrap user SQL in a statement of their own and check the text before wrapping it.
base::Status CheckUserQuery(const std::string& q);

// JSON through DuckDB's COPY: one array of row objects, wide numbers as exact strings. The
// statements run before the query, and the sandbox statements made for dir (when not empty)
// between them.
base::Status sqlCopyJSON(const std::string& bin, const std::vector<std::string>& stmts, const std::string& query,
                         const Writer& w, const base::Context& ctx = base::Context::Background());
std::string quoteWideNumerics(const std::vector<nlohmann::ordered_json>& described, const std::string& q);
bool severalStatements(std::string_view q);

// ---- Statistics and schema --------------------------------------------------------------------

using NumStats = std::map<std::string, std::map<std::string, std::vector<double>>>;
using StrStats = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// Column statistics of the held members' Parquet footers, keyed by member hash.
std::pair<std::optional<NumStats>, std::optional<StrStats>> AllStatsForMembers(repo::Repo& r,
                                                                               const std::vector<std::string>& hashes);
// The same keyed by path, 400 files per run; root is an object-store root or empty.
std::pair<NumStats, StrStats> StatsForPathsIn(const std::string& bin, const std::string& root,
                                              const std::vector<std::string>& paths);
// The common schema of the held members; none when none could be described.
base::Result<std::vector<SchemaCol>> SchemaForMembers(repo::Repo& r, const std::vector<std::string>& hashes);

// The DuckDB preamble of a store root: none for a local root. Object stores are not reachable
// from DuckDB in this build.
base::Result<std::vector<std::string>> storeLoad(const std::string& root);

// ---- Keyed views ------------------------------------------------------------------------------

// One query over a view named view over the given members (all held locally), registering key
// first when not empty; extra statements run after the view. The JSON output's last array, or all
// text output.
base::Result<std::string> runWithViewsKeyedStmts(repo::Repo& r, const std::string& view,
                                                 const std::vector<std::string>& members, const std::string& key,
                                                 const std::vector<std::string>& extra, const std::string& query,
                                                 bool jsonOut);

// The sandbox user SQL runs in, as statements after the views: only the listed directories are
// reachable, nothing else outside the process, and no later statement can undo it. DuckDB compares
// path prefixes, so a link inside a listed directory would lead out: checkSandboxLinks refuses
// while any link inside them resolves outside all of them (or not at all), and sandboxStmts
// checks that first. A link changed after that check is met by the runner (tools/duckdb), which
// holds its process to the same directories for the rest of the run, by where each path resolves
// when it is opened.
base::Result<std::vector<std::string>> sandboxStmts(const std::vector<std::string>& dirs);
base::Status checkSandboxLinks(const std::vector<std::string>& dirs);

// ---- Temporary files --------------------------------------------------------------------------

// A fresh path for a Parquet file, inside a private (0700) directory made once per process.
std::string TmpParquet(std::string_view base);

}  // namespace vexil::lake
