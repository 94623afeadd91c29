// This folder (aggregate/) holds the aggregation pipeline compiler and its stages. It uses docs/
// for collection members and tables/ for views; it writes nothing.
//
// Aggregation pipelines over document collections: an ordered list of stage documents in the
// style of MongoDB ($match, $group, $project, $unwind, $facet, $geoNear, ...) compiled into one
// DuckDB query over the collection's members and run once, inside the sandbox, in one DuckDB
// process. Nothing is evaluated in this process; nothing is written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "repo/repo.h"

namespace vexil::lake {

// The result documents as JSON texts, in result order.
base::Result<std::vector<std::string>> DocAggregate(repo::Repo& r, std::string_view collection,
                                                    const std::vector<base::Json>& pipeline);

struct AggregateRun {
  std::vector<std::string> docs;
  std::string sql;  // the query as compiled (empty when the call failed before compiling)
};
// DocAggregate that also hands back the SQL; on failure the SQL compiled so far is in *sql
// when sql is not null.
base::Result<AggregateRun> docAggregate(repo::Repo& r, std::string_view collection,
                                        const std::vector<base::Json>& pipeline, std::string* sql = nullptr);

// The query alone, compiled for the collection as it stands (the steps of DocAggregate before
// the run; nothing runs).
base::Result<std::string> CompileAggregate(repo::Repo& r, std::string_view collection,
                                           const std::vector<base::Json>& pipeline);

}  // namespace vexil::lake
