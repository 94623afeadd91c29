// Append preparation: the uncommitted table entry that adds one batch to a lake table or a
// document collection, for a writer that commits it together with other changes in one
// repository commit (and prepares again on a stale base).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "repo/repo.h"
#include "repo/tables.h"

namespace vexil::lake {

struct PreparedAppend {
  repo::TableEntry entry;
  int64_t rows = 0;
};

// Adds the Parquet file at parquetPath to the library and returns the guarded entry that appends
// it to the table (every key of the current manifest carried), with the batch's row count.
base::Result<PreparedAppend> PrepareAppend(repo::Repo& r, std::string_view table, const std::string& parquetPath);

struct PreparedDocs {
  repo::TableEntry entry;
  std::vector<std::string> ids;
};

// Writes the documents as one member of the collection (the put's checks and rows, one ts; 0 for
// now) and returns the guarded entry that lists it.
base::Result<PreparedDocs> PrepareDocs(repo::Repo& r, std::string_view collection,
                                       const std::vector<base::Json>& docs, int64_t ts);

// The schema of the table's current manifest; empty when there is none.
std::vector<repo::SchemaCol> TableSchema(repo::Repo& r, std::string_view name);

// Runs one DuckDB statement without time limit, discarding its output.
base::Status DuckRun(const std::string& query);

}  // namespace vexil::lake
