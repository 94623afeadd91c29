// The distributed query planner.
//
// PlanQuery turns one SELECT over library tables into a partial query, which every executor runs
// over its share of the scatter table's members (and whole copies of the broadcast tables), and a
// merge query run over the union of the partial results, loaded as the table "partials". What the
// query is comes from DuckDB's own parser (parse/shape.h): a query is split only when its parse
// tree is a shape the planner knows, and anything else is refused with a message that names the
// construct. Once the tree allows it, the text is cut: the clause scanner cuts the clauses (which
// must be the clauses DuckDB reads), the select list is read from DuckDB's tokens (sqlgate's
// lexer), aggsplit decomposes the aggregates and fromplan resolves the FROM clause. Shapes whose
// partial results cannot be merged into the right answer are refused with a message that names
// the shape.
//
// The user's text ends up in SQL that peers run: the planner passes on one statement only, with
// no comment and no dollar quote, and the column names it writes are its own key names or output
// names, written as quoted identifiers (a double quote inside doubled). An alias is any identifier
// DuckDB reads: quoted ("Region name", "total (eur)") or bare, non-ASCII letters included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "lake/sql/clauses.h"
#include "lake/sql/fromplan.h"
#include "lake/sql/parse/shape.h"

namespace vexil::lake {

struct Plan {
  std::string ScatterView;
  std::vector<std::string> BroadcastViews;
  std::string Partial;
  std::string Merge;  // empty: the partial results are concatenated
  std::string Mode;   // passthrough, projection, distinct, aggregate, count-distinct, nested-<mode>, whole
  std::string Where;  // the WHERE clause as written, for member pruning; empty when none
  // The conditions of Where that DuckDB's parse tree shows compare a column with plain constants:
  // only those prune.
  std::vector<ShapeConjunct> WhereFacts;
  bool Limited = false;
  std::vector<std::string> GroupKeys;
  std::vector<std::string> MergeKeyCols;
  int64_t GroupsCap = 0;
  std::vector<std::string> DistinctCols;
  // The names a qualifier in Where may give the scatter table (its view, references, aliases).
  std::vector<std::string> ScatterNames;
};

base::Result<Plan> PlanQuery(std::string_view query, const std::vector<TableInfo>& tables);

// A plan that runs the whole query as one partial on one executor, for a query PlanQuery refuses
// and a node that holds every table it reads: the query must be one SELECT that DuckDB reads, and
// every table it names (in FROM and in subqueries) a library table by its view name. The largest
// is the scatter view, the others broadcast; the merge concatenates.
base::Result<Plan> PlanWhole(std::string_view query, const std::vector<TableInfo>& tables);

// The conjuncts of the plan's Where that constrain the scatter table: unqualified ones and those
// whose qualifier names the scatter table or its alias.
std::vector<Conjunct> PruneConjuncts(const Plan& p);

struct aliasSplit {
  std::string expr;
  std::string alias;  // empty when none
};
// A select item's expression and alias, read from DuckDB's tokens: "expr AS name" (any word, a
// quoted name or a string), "expr name" where name is a quoted name or a word that is no keyword
// and what comes before it ends an expression, and "name: expr". An item the planner cannot read
// with certainty (where a name may be an alias or an operand, a number with a name glued to it,
// a star, a parameter) is refused.
base::Result<aliasSplit> splitAlias(std::string_view item);

// Refuses a WHERE clause whose subquery over the scatter view aggregates or widens.
base::Status checkWherePushable(std::string_view where, std::string_view scatterView);

}  // namespace vexil::lake
