// Partial query runs: the executor side of one share of a distributed query.
//
// RunPartialToFile binds the views of a job to member files (fetching members this node lacks),
// widens 128-bit integer result columns so that Parquet can hold them exactly, runs the query into
// a Parquet file and records how long this node took per member for the query's shape in
// "selfrate.json". Every run is confined: DuckDB reaches only the blob store and the output's
// directory, which is the run's own (never the spill directory that holds other runs'), keeps its
// temporary files there, has no other outside access and cannot change its settings; it does not
// run while a link inside those leads out of them. The query text passes the partial gate
// (sqlgate.h) before any run, and the DuckDB program runs no more than one statement of it.
//
// The partial slots bound how many of this node's partial runs are inside DuckDB at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/status.h"
#include "lake/tables/catalog.h"
#include "lake/sql/fromplan.h"
#include "lake/sql/participant.h"
#include "lake/sql/plan.h"
#include "lake/sql/scatterenv.h"
#include "lake/sqlgate.h"
#include "repo/repo.h"
#include "sync/requests.h"

namespace vexil::lake {

inline constexpr int defaultPartialConcurrency = 64;
inline constexpr int wideKeyPartialThreads = 2;
inline constexpr int64_t wideKeyBytesPerRow = 10;
inline constexpr int64_t wideKeyBytesPerGroup = 2048;
inline constexpr int64_t wideKeyThreadBaseline = 8;
inline constexpr std::chrono::seconds partialFetchTimeout{600};

struct partialOptions {
  int threads = 0;  // 0: no limit asked
  base::Context ctx = base::Context::Background();
  // Views without members typed from their table's schema (view -> columns), so that a global
  // aggregate over them answers its one row with the right types.
  std::map<std::string, std::vector<repo::SchemaCol>> emptySchemas;
  // A member that is not held and has no usable source comes from the peers recorded as holding
  // it (served partials, whose sources are only honoured at known peers' addresses).
  bool fleetFallback = false;
};
struct partialResult {
  int64_t bytes = 0;
  int64_t inRows = 0;
};


base::Result<partialResult> RunPartialToFile(repo::Repo& r, const std::vector<sync::ViewSpec>& views,
                                             const std::string& query, const std::string& outPath,
                                             const partialOptions& opt = {});

// The statements of a run (tests pin them): everything before the query.
base::Result<std::vector<std::string>> partialStmts(repo::Repo& r, const std::vector<sync::ViewSpec>& views,
                                                    const std::string& query, const std::string& outPath,
                                                    const partialOptions& opt, std::vector<std::string>* refs);

struct partialOutcome {
  int64_t inRows = 0;
  base::Status err;
  bool retryable = false;
};
// One job here (data keys filled in from the tables for the encrypted views) or on the peer.
partialOutcome runOnePartial(repo::Repo& r, const ScatterEnv& env, const participant& pt,
                             const std::vector<sync::ViewSpec>& views, const std::string& query,
                             const std::string& outPath, const std::vector<Table>& tables,
                             const std::set<std::string>& encViews, int threads,
                             const std::map<std::string, std::vector<repo::SchemaCol>>& emptySchemas = {});

// "SELECT * REPLACE (CAST(...) ...)" of the query for its HUGEINT and UHUGEINT columns, and the
// input rows of the references' footers.
struct widened {
  std::string query;
  int64_t inRows = 0;
};
base::Result<widened> widenHugeints(const std::string& bin, const std::vector<std::string>& stmts,
                                    const std::string& query, const std::vector<std::string>& refs,
                                    const base::Context& ctx = base::Context::Background());
// The typing of one run: input rows from the members' footers when they all read here, and the
// widened text from the last typing of the same query over the same view statements (DuckDB's
// DESCRIBE only on a miss); otherwise widenHugeints as it stands.
base::Result<widened> typePartial(repo::Repo& r, const std::string& bin, const std::vector<std::string>& stmts,
                                  const std::vector<sync::ViewSpec>& views, const std::string& query,
                                  const std::vector<std::string>& refs,
                                  const base::Context& ctx = base::Context::Background());
// Forgets the kept typings (tests).
void resetPartialTypings();
std::string widenHugeintCols(const std::vector<nlohmann::ordered_json>& described, const std::string& query);

bool isMemoryFailure(const base::Status& err);
std::pair<std::vector<sync::ViewSpec>, std::vector<sync::ViewSpec>> splitJobViews(
    const std::vector<sync::ViewSpec>& views, const std::set<std::string>& broadcast);

int partialConcurrency(int n);
int partialThreads(const Plan* p, const std::vector<TableInfo>& tables);
int wideKeyThreads();

// A slot of this node's DuckDB for one partial run; the release is the returned operation. Waits
// while all are taken (or until ctx ends: then the error).
base::Result<std::function<void()>> acquirePartialSlot(const base::Context& ctx = base::Context::Background());
void enterPartial();
void leavePartial();
int64_t partialsInFlight();

// ---- Self-rate samples ------------------------------------------------------------------------

struct selfSample {
  int64_t Members = 0;
  double Seconds = 0;
  int64_t At = 0;
  int64_t Groups = 0;
  int64_t GroupsMembers = 0;
};
std::map<std::string, selfSample> loadSelf(const std::string& root);
void recordSelf(const std::string& root, const std::string& shape, int64_t members, double secs, int64_t groups);
struct offer {
  int64_t take = 0;
  double secs = 0;
};
offer EstimateOffer(const std::string& root, const std::string& shape, int64_t n, int64_t budgetMs);
bool observedGroupsFit(const std::string& root, const std::string& shape, int64_t members, int64_t threads,
                       int64_t total);
bool partialFitsAtFullThreads(repo::Repo& r, const std::string& shape, const std::vector<sync::ViewSpec>& views);
base::Status fetchForPartial(repo::Repo& r, const std::string& hash, const std::string& source);
// Host and port of a member source ("host:port"; no port: 47801; a port that is no number above 0:
// 47800).
std::pair<std::string, int> splitSource(const std::string& source);

// The spill directory of a library ("tmp" under its root, 0700): it holds only the private
// directories of runs. A failure to make it (or a run directory in it) says "partial spill dir: ".
base::Result<std::string> spillDir(repo::Repo& r);

}  // namespace vexil::lake
