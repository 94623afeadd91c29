// The document filter language: a JSON object of field conditions compiled into one DuckDB
// boolean expression over a stored document version (its `doc` JSON text, its `_id` column and,
// where the members carry them, the materialized columns).
//
// The compiler never runs SQL; it produces text, the same text for the same filter and context
// (object keys are visited in ascending byte order). Every value of the filter reaches the SQL
// only as a quoted literal or as a finite rendered number, and every field only through its
// quoted-segment JSON path; a filter holding a NUL character or a non-finite number is refused.
//
// A filter selects the same documents whether or not its fields are materialized: every column
// rule is the JSON rule with the column standing in for the value it holds, and a row whose
// member lacks the column (it reads NULL there) falls back to the JSON.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace vexil::lake {

// What the compiler may use besides the `doc` JSON.
struct FilterCtx {
  std::vector<std::string> TextIndex;  // fields of the collection's text index
  std::string GeoField;                // field materialized as "geolat"/"geolng"; empty when none
  std::vector<std::string> IxNum;      // fields with a numeric "ix_" column
  std::vector<std::string> IxText;     // fields with a text "ixt_" column
  std::vector<std::string> IxArr;      // fields with a JSON-list "ixa_" column
  bool TextCol = false;                // rows carry "ixs_text" for exactly the text-index fields
  bool IDColumn = false;               // conditions on _id may read the _id column
};

// The whole filter; "TRUE" for a missing (null) or empty filter. ctx may be null: then only the
// JSON rules apply and "$text" is refused.
base::Result<std::string> CompileFilter(const base::Json& filter, const FilterCtx* ctx);

// One condition on one field (the value already number-normalised by CompileFilter).
base::Result<std::string> cmpOp(std::string_view field, std::string_view op, const base::Json& value,
                                const FilterCtx* ctx);

// The element conditions of "$elemMatch", reading fields of the JSON value that root names.
base::Result<std::string> compileFilterRoot(const base::Json& filter, std::string_view root);

// The "$text" condition.
base::Result<std::string> textClause(const base::Json& spec, const FilterCtx* ctx);

// The json_type names a "$type" value stands for (codes, names or a list of them).
std::vector<std::string> mongoTypeNames(const base::Json& v);

// A copy of v with every number, at any depth, turned into a 64-bit float.
base::Json normalizeNumbers(const base::Json& v);

// The JSON-list column form of a condition; second is false when the column cannot answer it
// exactly as the JSON rule would (then the next rule applies).
std::pair<std::string, bool> arrayColFilter(std::string_view field, std::string_view op,
                                            const base::Json& value);

// A value as a SQL string literal: its jsString text (lists and objects in a diagnostic form
// that is not JSON) with single quotes doubled.
std::string sqlQuoteValue(const base::Json& v);
// TRY_CAST(json_extract(doc, <path>) AS <elemType>[]).
std::string arrayAs(std::string_view field, std::string_view elemType);
// "col = item" for one item, else "list_contains([items], col)".
std::string inListSQL(std::string_view col, const std::vector<std::string>& items);

// A finite number as SQL text (shortest round-trip decimal, never an exponent).
base::Result<std::string> sqlNumber(double v);
// Refuses a filter (or a value built into SQL) holding a NUL character in any text or key, or a
// number that is not finite.
base::Status checkFilterValue(const base::Json& v);

// The relational operators and their SQL symbols; nullptr for another operator.
const char* relSymbol(std::string_view op);

}  // namespace vexil::lake
