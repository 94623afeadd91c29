// What a query is, as DuckDB's own parser reads it.
//
// The distributed planner splits a query only when its parse tree is a shape it knows. ReadShape
// parses the text with DuckDB's parser and walks the tree against an allow-list: one SELECT of
// one select node; FROM of plain tables, INNER and LEFT joins with a condition, and subqueries of
// the same kind; plain GROUP BY; expressions of the kinds below. Whatever else the tree holds
// (a SEMI, ANTI, ASOF, POSITIONAL, NATURAL or cross join, a table function, a set operation, a
// window, COLLATE, SAMPLE, QUALIFY, grouping sets, GROUP BY ALL, a WITH clause, parameters, a
// cast to a type DuckDB does not know…) is named in refusal. What the planner needs besides is
// handed back as plain facts: which clauses the top select node has, the function calls it makes,
// the tables it reads, and the WHERE conditions that compare a column with plain constants.
//
// This header includes nothing of DuckDB: only shape.cpp does.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::lake {

// One function call of the top select node (its subqueries apart).
struct ShapeCall {
  std::string name;  // lower case, without a schema
  bool qualified = false;  // written with a schema or catalog ("main.sum(x)")
  bool distinct = false, filter = false, orderBy = false;
  // An argument is a row of values that holds another row ("((a, b), c)").
  bool nestedRow = false;
  // An argument is a row of values ("(a, b)", "ROW(a, b)").
  bool rowArg = false;
  // The one argument is a column: its name (the last part), else empty.
  std::string argColumn;
  // The one argument is a cast: the upper-case name of its type ("DATE"), else empty.
  std::string argCast;
  // Where the call stands: "select", "where", "group by", "having", "order by", "limit".
  std::string clause;
};

// A WHERE condition, at the top of its AND chain, that compares one column with plain constants:
// "col op constant" (either side), "col IN (constant, …)", or "col = DATE '…'".
struct ShapeConjunct {
  std::string qual;  // the qualifier before the column, empty when none
  std::string col;
  std::string op;    // "<", "<=", "=", ">=", ">" or "in"
  // Each constant as DuckDB read it: its text (a string's value, a number as DuckDB prints it),
  // and whether it is a string, and whether a date or timestamp cast wraps it.
  struct Lit {
    std::string text;
    bool str = false;
    bool time = false;
  };
  std::vector<Lit> lits;
};

struct QueryShape {
  bool parsed = false;   // DuckDB read the text as statements
  std::string error;     // DuckDB's message when not parsed
  // Empty when every construct of the tree is on the allow-list; else the first one that is not,
  // in words ("a SEMI join", "a window function", "COLLATE").
  std::string refusal;
  // The top select node's clauses.
  bool where = false, groupBy = false, having = false, orderBy = false, limit = false, offset = false,
       distinct = false;
  // The first FROM item is a subquery, and whether that subquery is row by row (no aggregate,
  // grouping, DISTINCT, window, LIMIT, OFFSET, ORDER BY or sample: each row of it comes from one
  // row of its tables).
  bool derived = false, derivedRowwise = false;
  // The base tables FROM reads (the last part of each name, derived tables' included), and those
  // that subqueries elsewhere (in the select list, WHERE, HAVING…) read.
  std::vector<std::string> fromTables, subqueryTables;
  std::vector<ShapeCall> calls;
  std::vector<ShapeConjunct> conjuncts;
};

// Reads one query. isAggregate tells DuckDB's aggregate function names (lower case) apart: a
// derived table that calls one is not row by row. Never throws.
QueryShape ReadShape(const std::string& text, const std::function<bool(std::string_view)>& isAggregate);

}  // namespace vexil::lake
