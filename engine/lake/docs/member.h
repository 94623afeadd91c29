// Member files of collections: the row record and the built-in Parquet writer.
//
// A member is one Parquet file holding document versions. Plain collections (no encryption, no
// materialized columns, no merge or counters, no geo or cluster order) are written in-process by
// writeDeltaParquetDirect: one row group, the four required columns `_id`, `_ts`, `_deleted` and
// `doc`, PLAIN pages compressed with Snappy, min/max statistics in the footer. Everything else is
// written by DuckDB; the SQL fragments for its materialized columns are built here as well.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "lake/hooks.h"
#include "repo/repo.h"
#include "repo/tables.h"

namespace vexil::lake {

// The row as one JSON-lines object ("_fv" and "_cd" only when set).
nlohmann::ordered_json deltaRowJSON(const DeltaRow& r);

// (column name, DuckDB type name).
using SchemaCols = std::vector<std::pair<std::string, std::string>>;
using ColNumStats = std::map<std::string, std::pair<double, double>>;
using ColStrStats = std::map<std::string, std::pair<std::string, std::string>>;

struct MemberFacts {
  SchemaCols schema;
  ColNumStats num;
  ColStrStats str;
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
// A dotted field as a JSON path in quoted-segment form: $."a"."b" (inner double quotes and
// backslashes escaped with a backslash, as DuckDB reads them).
std::string jpath(std::string_view field);
// A field holding an empty segment ("", "a..b", ".a") is a JSON pointer instead (/a//b, "~" and
// "/" written ~0 and ~1), the one path form DuckDB reads an empty key in.
// The path of the n-th coordinate of the field's GeoJSON point.
std::string jpathCoord(std::string_view field, int index);
// json_extract_string over doc at the field's quoted-segment path, as a SQL expression.
std::string extractFrom(std::string_view col, std::string_view field);
// ", CASE WHEN json_type(doc, p) = 'ARRAY' ... END AS ixa_<field>" for each field.
std::string ixaColsSQL(const std::vector<std::string>& fields);
// ", lower(concat_ws(' ', ...)) AS ixs_text", or "" for no fields.
std::string ixsTextSQL(const std::vector<std::string>& fields);
// The ordering expression of a cluster field; numeric when the field is one of indexes.
std::string clusterOrderExpr(const std::vector<std::string>& indexes, std::string_view field);

// ---- Writing one member ----------------------------------------------------------------------

// Options of one member write. Every document operation passes the defaults.
struct deltaOpts {
  std::optional<std::vector<std::string>> indexes;  // none: the newest manifest's
  std::optional<std::vector<std::string>> ixText;   // none: the newest manifest's
  bool replaceMembers = false;                      // the new member replaces every member
  bool compacted = false;                           // the new version is marked compacted
  std::string baseName;  // catalog name of the member; empty: "<collection file>.delta.parquet"
  friend bool operator==(const deltaOpts&, const deltaOpts&) = default;
  bool isDefault() const { return *this == deltaOpts{}; }
};

// One written and imported member.
struct memberWrite {
  std::string hash;                     // member blob
  std::optional<repo::SubOpRec> preOp;  // its file_add, to ride in the manifest's transaction
  MemberFacts facts;                    // empty for an encrypted member
};

// Writes rows as one member of the collection and adds it to the library: with the member add
// folded (VEXIL_FOLD_MEMBER_ADD, on by default) the blob is imported and its file_add returned as
// preOp; otherwise the file is added at once as its own operation. The blob is on disk (file and
// directory synced) when this returns. Rows whose "_fv" or "_cd" the collection would not store
// are refused rather than dropped.
base::Result<memberWrite> writeDeltaMember(repo::Repo& r, std::string_view collection,
                                           std::vector<DeltaRow> rows, const deltaOpts& opts);

// Runs a DuckDB COPY and reads the written file's schema and statistics back in the same run.
// An unusable read-back gives empty facts; a failed run its error.
base::Result<MemberFacts> copyWithFooterMeta(const std::string& bin, const std::string& copyStmt,
                                             const std::string& path);

// The directory under a library's metadata directory where member writes keep their files
// (mode 0700). The first call for a library removes what killed writers left there.
base::Result<std::string> lakeWriteDir(repo::Repo& r);

// Tests: called at the named steps of a write ("member-written", "member-imported",
// "commit-start", "txn-committed", "before-return"), so that a crash test can stop a writer there.
using PutStepFunc = std::function<void(std::string_view step)>;
void SetPutStepHookForTest(PutStepFunc f);
void putStep(std::string_view step);

// A switch setting: empty is the default; "0", "no", "off", "false" in any case are off.
bool envSwitch(const std::string& name, bool def);

// Tests: overrides VEXIL_FOLD_MEMBER_ADD (read once per process otherwise); nullopt restores it.
void SetFoldMemberAddForTest(std::optional<bool> on);

}  // namespace vexil::lake
