// Row counts of Parquet files from their footers, the groups ceiling, and the folding of executor
// records. Nothing here fails: a footer that cannot be read counts 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repo/querylog.h"

namespace vexil::lake {

// The total rows of the files (0 when they cannot all be read).
int64_t mergeRows(const std::vector<std::string>& files);
// The number of files with at least cap rows (0 for a cap of 0 or less, without running anything).
int64_t partialsAtCap(const std::vector<std::string>& files, int64_t cap);
// The row count a Parquet footer records (FileMetaData, Thrift compact form, without the length
// and magic that follow it); none when the bytes are not such a footer. Bounded in nesting and
// length, so any bytes may come in.
std::optional<int64_t> footerRowCount(std::string_view footer);
// The row count of a Parquet file read from its own footer, without a DuckDB run; none when the
// file cannot be read so (missing, not Parquet, an encrypted footer, a footer over 64 MiB).
std::optional<int64_t> fileRowCount(const std::string& path);
// VEXIL_NUM_GROUPS_LIMIT when an integer above 0, else 0.
int64_t groupsCap();
// One record per name, in order of first occurrence: members, seconds and input rows summed, the
// first non-empty error and basis.
std::vector<repo::QueryPart> mergeParts(const std::vector<repo::QueryPart>& records);

}  // namespace vexil::lake
