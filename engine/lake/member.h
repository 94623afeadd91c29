// Member files of collections: the row record and the built-in Parquet writer.
//
// A member is one Parquet file holding document versions. Plain collections (no encryption, no
// materialized columns, no merge or counters, no geo or cluster order) are written in-process by
// writeDeltaParquetDirect: one row group, the four required columns `_id`, `_ts`, `_deleted` and
// `doc`, PLAIN pages compressed with Snappy, min/max statistics in the footer. Everything else is
// written by DuckDB; the SQL fragments for its materialized columns are built here as well.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace vexil::lake {

// One stored version of one document: the row unit of a member file.
struct DeltaRow {
  std::string ID;       // "_id"
  int64_t Ts = 0;       // "_ts": write time, Unix milliseconds
  bool Deleted = false; // "_deleted"
  std::string Doc;      // "doc": the whole document as compact JSON
  std::string Fv;       // "_fv", left out when empty
  std::string Cd;       // "_cd", left out when empty
};

// The row as one JSON-lines object ("_fv" and "_cd" only when set).
nlohmann::ordered_json deltaRowJSON(const DeltaRow& r);

// (column name, DuckDB type name).
using SchemaCols = std::vector<std::pair<std::string, std::string>>;
using NumStats = std::map<std::string, std::pair<double, double>>;
using StrStats = std::map<std::string, std::pair<std::string, std::string>>;

struct MemberFacts {
  SchemaCols schema;
  NumStats num;
  StrStats str;
};

// The schema of every member the built-in writer makes.
const SchemaCols& directDeltaSchemaCols();

// Longest text bound kept in a member's statistics: a column with a longer minimum or maximum
// gets no text statistics (a shortened bound would be wrong as a bound).
inline constexpr size_t kMaxStatText = 128;

// Writes rows as one Parquet member at path (created or truncated, mode 0666 before the umask)
// and returns its facts, computed from the rows. The file's data is flushed to disk before the
// call returns.
base::Result<MemberFacts> writeDeltaParquetDirect(const std::vector<DeltaRow>& rows,
                                                  const std::string& path);

// ---- SQL fragments over the "doc" column -----------------------------------------------------

// A name with every character outside A-Z, a-z, 0-9 and "_" replaced by "_".
std::string nonIdent(std::string_view s);
// A dotted field as a JSON path in quoted-segment form: $."a"."b" (inner double quotes doubled).
std::string jpath(std::string_view field);
// json_extract_string over doc at the field's quoted-segment path, as a SQL expression.
std::string extractFrom(std::string_view col, std::string_view field);
// ", CASE WHEN json_type(doc, p) = 'ARRAY' ... END AS ixa_<field>" for each field.
std::string ixaColsSQL(const std::vector<std::string>& fields);
// ", lower(concat_ws(' ', ...)) AS ixs_text", or "" for no fields.
std::string ixsTextSQL(const std::vector<std::string>& fields);
// The ordering expression of a cluster field; numeric when the field is one of indexes.
std::string clusterOrderExpr(const std::vector<std::string>& indexes, std::string_view field);

}  // namespace vexil::lake
