// Document find: the newest live version of every document of a collection that matches a
// filter, optionally ordered, limited and offset, in one DuckDB run over the collection's members.
//
// A collection is read as the newest version per _id over all its members; versions stamped with
// the same _ts are ordered alike on every node (a deletion first, then the greater doc). Find never
// fetches: a collection whose members are not all held here is refused. Members are read by
// column name, so members written before or after an index change, or on another node, line up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "lake/docs/filter.h"
#include "lake/docs/window.h"
#include "repo/repo.h"

namespace vexil::lake {

struct SortKey {
  std::string Field;  // dotted field path
  bool Desc = false;
};

struct FindOpts {
  std::vector<SortKey> Sort;  // most significant first
  int64_t Skip = 0;           // 0 or less: none
  int64_t Limit = 0;          // 0 or less: all
};

struct FindResult {
  std::vector<std::string> docs;  // JSON texts in the query's order
  std::vector<double> dists;      // one per document, only for a distance query
};


// One find's DuckDB run: its members (none: nothing to read, no run), view, data key and query.
struct FindPlan {
  std::vector<std::string> members;
  std::string view, key, query;
  bool scored = false;  // the rows carry __dist
};
base::Result<FindPlan> planFind(repo::Repo& r, std::string_view name, const base::Json& filter,
                                const FindOpts& opts, bool withDistances);

base::Result<FindResult> docFindCore(repo::Repo& r, std::string_view name, const base::Json& filter,
                                     const FindOpts& opts, bool withDistances);
base::Result<std::vector<std::string>> DocFind(repo::Repo& r, std::string_view name, const base::Json& filter,
                                               int64_t limit);
base::Result<std::vector<std::string>> DocFindOpts(repo::Repo& r, std::string_view name,
                                                   const base::Json& filter, const FindOpts& opts);

// The view name of a collection (orders -> orders_collection).
std::string collectionView(std::string_view name);

// The filter context of a collection; columns: the rows read carry the members' materialized
// columns.
FilterCtx filterCtxFor(repo::Repo& r, std::string_view name, bool columns);

// The collection is read as one base member plus delta members.
bool deltaAware(repo::Repo& r, std::string_view name, const std::vector<std::string>& members);

// The WITH clause defining __latest (the newest row per _id numbered __rn = 1).
base::Result<std::string> latestCTEFor(repo::Repo& r, std::string_view name, std::string_view view,
                                       const std::vector<std::string>& members, const std::string& key);

// (common table expressions, patch expression) of a counter collection.
std::pair<std::string, std::string> counterSql(std::string_view view, const std::vector<std::string>& counters);

// " ORDER BY ..." of the sort keys (empty for none).
base::Result<std::string> sortSQL(const std::vector<SortKey>& sort, const FilterCtx* ctx);

base::Result<std::vector<std::string>> parseDocRows(std::string_view out);
base::Result<FindResult> parseScoredRows(std::string_view out);

// Members must be blob names (64 lower-case hex digits) held here, else the find's error.
base::Status checkMembersLocal(repo::Repo& r, const std::vector<std::string>& members);

}  // namespace vexil::lake
