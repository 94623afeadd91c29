// This folder (sql/) holds distributed SQL: the clause scanner, the planner (plan.h), FROM
// resolution, aggregate splitting, plan advice, the cost model, peer health, assignment,
// broadcasts, partial runs here and for peers, recovery and the merge. It uses tables/ for views
// and catalogs and stores/ for store-backed views.
//
// The distributed SELECT: scatter, recovery and merge.
//
// ScatterPartials plans one SELECT over the library's lake tables into a partial and a merge
// query, picks the executors (this node and the known peers that hold members of the scattered
// table), gives every member to one of them, ships the small broadcast tables, runs one partial
// per executor here or over the sync wire, recovers from memory failures and lost peers, and hands
// back the partial files. ScatterRunTo merges them. Partial files and merge work files hold
// decrypted rows: they live in private directories inside the library's spill directory and are
// removed on every way out.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "lake/duck.h"
#include "lake/sql/partial.h"
#include "lake/sql/plan.h"
#include "lake/sql/scatterenv.h"
#include "repo/querylog.h"

namespace vexil::lake {

inline const base::Status& ErrNoPeerWork = base::Sentinel("no peer would run any of this query");

struct ScatterOpts {
  std::string MergeSQL;
  bool Json = false;
  bool Explain = false;
  bool Sizing = false;
  std::map<std::string, std::vector<std::string>> MembersByView;
  bool SkipSync = false;
  bool RequirePeer = false;
};

struct Partials {
  std::vector<std::string> Files;
  std::string Explain;
  std::string MergeSQL;
  std::shared_ptr<lake::Plan> Plan;  // null when a caller's merge query came without a usable FROM
  bool WideStringKey = false;
  std::vector<repo::QueryPart> Participants;
  // Removes the directory that holds Files; calling it twice is harmless.
  std::function<void()> Release;
};

base::Result<Partials> ScatterPartials(const ScatterEnv& env, const std::string& query, ScatterOpts opts);

// The merged answer, and the TRUNCATED lines of the groups ceiling (also logged), so that a caller
// shows them with it.
struct ScatterAnswer {
  std::string Output;
  std::vector<std::string> Truncated;
};
base::Result<ScatterAnswer> ScatterRun(const ScatterEnv& env, const std::string& query, const ScatterOpts& opts);
base::Status ScatterRunTo(const ScatterEnv& env, const std::string& query, const ScatterOpts& opts, const Writer& w,
                          std::vector<std::string>* truncated = nullptr);

// ---- Test seams ---------------------------------------------------------------------------------

// Runs one job (replaces runOnePartial; nullptr restores it).
using EmptySchemas = std::map<std::string, std::vector<repo::SchemaCol>>;
using PartialRunner = std::function<partialOutcome(repo::Repo& r, const ScatterEnv& env, const participant& pt,
                                                   const std::vector<sync::ViewSpec>& views,
                                                   const std::string& query, const std::string& outPath, int threads,
                                                   const EmptySchemas& emptySchemas)>;
void SetPartialRunner(PartialRunner f);
// Every executor's bid (replaces EstimatePeer and, for this node, EstimateOffer; nullptr restores
// them).
using PeerBidder = std::function<int64_t(const participant& pt, const std::string& shape, int64_t n, int64_t budgetMs)>;
void SetPeerBidder(PeerBidder f);

// ---- Merge pieces -------------------------------------------------------------------------------

int mergeSplitK(const Partials& p, const std::vector<std::string>& files, bool json);
int64_t mergeSplitMinRows();
int64_t mergeSplitRowsPer();
int64_t mergeHintMinRowsEnv();
int mergeThreads(const Partials& p, const std::vector<std::string>& files);
base::Status streamJSONArrays(const std::vector<std::string>& paths, const Writer& w);
base::Status runSplitMergeTo(const std::string& bin, const std::vector<std::string>& stmts, const std::string& unionSQL,
                             const std::string& merge, const std::vector<std::string>& keys, int k,
                             std::chrono::nanoseconds limit, const Writer& w, const std::string& workParent,
                             const base::Context& ctx);

// Removes what a killed process left in a library's spill directory: query directories and served
// partials (once per library and process).
void sweepSpill(repo::Repo& r);

}  // namespace vexil::lake
