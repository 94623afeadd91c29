/*
 * Parses a query with DuckDB's own parser and reduces the tree to a QueryShape: the clauses
 * present, the function calls, the tables read, the WHERE terms usable for pruning, and the first
 * reason to refuse the query. ReadShape parses and hands the top node to a walker, whose top()
 * records the clauses and then has body() walk the tree. body(), tableRef() and expr() call one
 * another down through joins and subqueries, sharing the output and one depth counter. A refusal
 * does not throw or end the walk; it only fixes the reason. The pruning terms are read last, and
 * only for a query not refused by then.
 */
#include "lake/sql/parse/shape.h"

#include <cctype>
#include <exception>

#include "duckdb/common/enums/joinref_type.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/enums/statement_type.hpp"
#include "duckdb/parser/expression/list.hpp"
#include "duckdb/parser/parsed_expression_iterator.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/query_node.hpp"
#include "duckdb/parser/query_node/select_node.hpp"
#include "duckdb/parser/result_modifier.hpp"
#include "duckdb/parser/statement/select_statement.hpp"
#include "duckdb/parser/tableref/list.hpp"

namespace vexil::lake {
namespace {

using duckdb::ExpressionClass;
using duckdb::ExpressionType;
using duckdb::ParsedExpression;
using duckdb::QueryNode;
using duckdb::TableRef;
using duckdb::TableReferenceType;

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so bytes above 127 must pass through
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A type name DuckDB's parser leaves to the binder that the binder knows: JSON, of the built-in
// JSON extension, is the one among DuckDB's types (duckdb_types()). No other is known in a run:
// the sandbox creates none.
bool knownUserType(std::string name) {
  name = lower(name);
  // The name may arrive in double quotes, so one pair is removed; the size check keeps a lone
  // quote from counting as both ends.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  return name == "json";
}

// Where an expression stands while the walk is in it.
struct exprCtx {
  std::vector<ShapeCall>* calls = nullptr;  // the top node's calls are collected; others' are not
  std::string clause;
  std::vector<std::string>* tables = nullptr;  // where tables read by subqueries go
};

// Keeps references to the output and to the aggregate test, so both must outlive it. It serves one
// query, since the refusal and the depth persist between calls.
class walker {
 public:
  walker(QueryShape& out, const std::function<bool(std::string_view)>& isAggregate)
      : out_(out), isAggregate_(isAggregate) {}

  // The first reason wins and later ones are ignored. The walk goes on after it, so callers that
  // cannot descend further must return by themselves.
  void refuse(std::string what) {
    if (out_.refusal.empty()) out_.refusal = std::move(what);
  }

  // The top select node: its clauses are recorded and its calls collected.
  void top(const QueryNode& n) {
    // This check must come before the cast, which is valid only for a select node.
    if (!selectNode(n)) return;
    const auto& s = n.Cast<duckdb::SelectNode>();
    out_.where = s.where_clause != nullptr;
    out_.groupBy = !s.groups.group_expressions.empty();
    out_.having = s.having != nullptr;
    for (const auto& m : s.modifiers) {
      switch (m->type) {
        case duckdb::ResultModifierType::ORDER_MODIFIER:
          out_.orderBy = true;
          break;
        case duckdb::ResultModifierType::LIMIT_MODIFIER: {
          const auto& l = m->Cast<duckdb::LimitModifier>();
          // DuckDB keeps LIMIT and OFFSET in one modifier, with the missing half null: a bare
          // OFFSET 5 sets offset and leaves limit false.
          out_.limit = out_.limit || l.limit != nullptr;
          out_.offset = out_.offset || l.offset != nullptr;
          break;
        }
        case duckdb::ResultModifierType::LIMIT_PERCENT_MODIFIER: {
          const auto& l = m->Cast<duckdb::LimitPercentModifier>();
          out_.limit = out_.limit || l.limit != nullptr;
          out_.offset = out_.offset || l.offset != nullptr;
          break;
        }
        case duckdb::ResultModifierType::DISTINCT_MODIFIER:
          out_.distinct = true;
          break;
      }
    }
    // Only the top node must have a FROM; tableRef() lets a subquery do without one.
    if (!s.from_table || s.from_table->type == TableReferenceType::EMPTY_FROM) refuse("a SELECT without FROM");
    if (s.from_table) {
      // Joins nest to the left: in a JOIN b JOIN c, the outer join's left side is the join of a
      // and b. Following left therefore ends at the first item written.
      const TableRef* first = s.from_table.get();
      while (first->type == TableReferenceType::JOIN) first = first->Cast<duckdb::JoinRef>().left.get();
      if (first->type == TableReferenceType::SUBQUERY) {
        out_.derived = true;
        const auto& sub = first->Cast<duckdb::SubqueryRef>();
        out_.derivedRowwise = sub.subquery && sub.subquery->node && rowwise(*sub.subquery->node, 0);
      }
    }
    // Passing out_.calls here is what limits collection to the top node, because node() passes
    // null for subqueries.
    body(s, &out_.calls, out_.fromTables);
    // This has to follow body(), which finds most of the reasons for refusal.
    if (out_.where && out_.refusal.empty()) conjuncts(*s.where_clause);
  }

 private:
  QueryShape& out_;
  const std::function<bool(std::string_view)>& isAggregate_;
  // Counts the open body() and expr() levels together. Every way out of either must undo its
  // increment, or later siblings would seem deeper than they are.
  int depth_ = 0;

  // body() refuses above this depth and expr() above four times it, on the same counter. A
  // subquery under 63 nested expression levels of the top node is thus already refused: 1 + 63 + 1
  // = 65.
  static constexpr int maxDepth = 64;

  // Whether n is a plain select node; refuses every other kind.
  bool selectNode(const QueryNode& n) {
    // A WITH clause may hang on any kind of node, a plain select included, so the map is checked
    // before the type.
    if (!n.cte_map.map.empty()) {
      refuse("a WITH clause");
      return false;
    }
    switch (n.type) {
      case duckdb::QueryNodeType::SELECT_NODE:
        return true;
      case duckdb::QueryNodeType::SET_OPERATION_NODE:
        refuse("UNION, INTERSECT or EXCEPT");
        return false;
      case duckdb::QueryNodeType::RECURSIVE_CTE_NODE:
      case duckdb::QueryNodeType::CTE_NODE:
        refuse("a WITH clause");
        return false;
      default:
        refuse("a query form the planner does not know");
        return false;
    }
  }

  // Walks a subquery with null calls, so its tables and refusals count but its function calls are
  // not collected.
  void node(const QueryNode& n, std::vector<std::string>& tables) {
    if (!selectNode(n)) return;
    body(n.Cast<duckdb::SelectNode>(), nullptr, tables);
  }

  void body(const duckdb::SelectNode& s, std::vector<ShapeCall>* calls, std::vector<std::string>& tables) {
    if (++depth_ > maxDepth) {
      refuse("subqueries nested too deeply");
      depth_--;
      return;
    }
    if (s.aggregate_handling != duckdb::AggregateHandling::STANDARD_HANDLING) refuse("GROUP BY ALL");
    // A plain GROUP BY a, b is a single grouping set, while ROLLUP (a, b) expands to three: (a,
    // b), (a) and the empty one.
    if (s.groups.grouping_sets.size() > 1) refuse("ROLLUP, CUBE or GROUPING SETS");
    if (s.qualify) refuse("QUALIFY");
    if (s.sample) refuse("USING SAMPLE");
    // Tables in FROM go to the caller's list. Tables of subqueries inside expressions go to
    // subqueryTables instead, whichever node the expression stands in.
    if (s.from_table) tableRef(*s.from_table, calls, tables);
    // Accepts null, so that absent clauses can be passed without a test. The clause name ends up
    // in each call collected below the expression.
    auto walk = [&](const ParsedExpression* e, const char* clause) {
      if (e == nullptr) return;
      exprCtx ctx{calls, clause, &out_.subqueryTables};
      expr(*e, ctx);
    };
    for (const auto& e : s.select_list) walk(e.get(), "select");
    walk(s.where_clause.get(), "where");
    for (const auto& e : s.groups.group_expressions) walk(e.get(), "group by");
    walk(s.having.get(), "having");
    for (const auto& m : s.modifiers) {
      switch (m->type) {
        case duckdb::ResultModifierType::ORDER_MODIFIER:
          for (const auto& o : m->Cast<duckdb::OrderModifier>().orders) walk(o.expression.get(), "order by");
          break;
        case duckdb::ResultModifierType::LIMIT_MODIFIER:
          walk(m->Cast<duckdb::LimitModifier>().limit.get(), "limit");
          walk(m->Cast<duckdb::LimitModifier>().offset.get(), "limit");
          break;
        case duckdb::ResultModifierType::LIMIT_PERCENT_MODIFIER:
          walk(m->Cast<duckdb::LimitPercentModifier>().limit.get(), "limit");
          walk(m->Cast<duckdb::LimitPercentModifier>().offset.get(), "limit");
          break;
        case duckdb::ResultModifierType::DISTINCT_MODIFIER:
          // Plain DISTINCT has no targets here and passes; only the ON form is refused.
          if (!m->Cast<duckdb::DistinctModifier>().distinct_on_targets.empty()) refuse("DISTINCT ON");
          break;
      }
    }
    depth_--;
  }

  void tableRef(const TableRef& r, std::vector<ShapeCall>* calls, std::vector<std::string>& tables) {
    if (r.sample) refuse("a sample of a table (TABLESAMPLE or USING SAMPLE)");
    switch (r.type) {
      case TableReferenceType::BASE_TABLE: {
        const auto& b = r.Cast<duckdb::BaseTableRef>();
        if (b.at_clause) refuse("AT (a table's earlier version)");
        // Only the last name is kept, without schema or catalog, and a table read twice is listed
        // twice.
        tables.push_back(b.table_name);
        return;
      }
      case TableReferenceType::JOIN: {
        const auto& j = r.Cast<duckdb::JoinRef>();
        // ref_type tells how the rows are paired and type which unmatched rows survive. A join
        // must pass both switches, so a NATURAL LEFT JOIN is refused here although LEFT is
        // accepted below.
        switch (j.ref_type) {
          case duckdb::JoinRefType::REGULAR:
            break;
          case duckdb::JoinRefType::NATURAL:
            refuse("a NATURAL join");
            break;
          case duckdb::JoinRefType::CROSS:
            // The comma and CROSS JOIN share one reference type; is_implicit serves only to word
            // the reason.
            refuse(j.is_implicit ? "a join by comma (FROM a, b)" : "a CROSS join");
            break;
          case duckdb::JoinRefType::POSITIONAL:
            refuse("a POSITIONAL join");
            break;
          case duckdb::JoinRefType::ASOF:
            refuse("an ASOF join");
            break;
          case duckdb::JoinRefType::DEPENDENT:
            refuse("a LATERAL join");
            break;
        }
        switch (j.type) {
          case duckdb::JoinType::INNER:
          case duckdb::JoinType::LEFT:
            break;
          case duckdb::JoinType::SEMI:
            refuse("a SEMI join");
            break;
          case duckdb::JoinType::ANTI:
            refuse("an ANTI join");
            break;
          case duckdb::JoinType::RIGHT:
            refuse("a RIGHT join");
            break;
          case duckdb::JoinType::OUTER:
            refuse("a FULL join");
            break;
          default:
            refuse("a join of a kind the planner does not know");
            break;
        }
        if (!j.using_columns.empty()) refuse("a join with USING");
        // Joined onto the first item are plain tables only (a subquery there may read the rows
        // before it, LATERAL).
        if (j.right && j.right->type != TableReferenceType::BASE_TABLE) refuse("a join onto a subquery or table function");
        // Left before right keeps the tables in written order: a JOIN b JOIN c adds a, b, c.
        if (j.left) tableRef(*j.left, calls, tables);
        if (j.right) tableRef(*j.right, calls, tables);
        if (j.condition) {
          // Calls in an ON condition are collected under the clause "from".
          exprCtx ctx{calls, "from", &out_.subqueryTables};
          expr(*j.condition, ctx);
        }
        return;
      }
      case TableReferenceType::SUBQUERY: {
        const auto& s = r.Cast<duckdb::SubqueryRef>();
        // A derived table adds its tables to the list of the query around it, so the top node's
        // list also holds the tables read inside its FROM subqueries.
        if (s.subquery && s.subquery->node) node(*s.subquery->node, tables);
        return;
      }
      case TableReferenceType::TABLE_FUNCTION:
        refuse("a table function in FROM");
        return;
      case TableReferenceType::EXPRESSION_LIST:
        refuse("VALUES in FROM");
        return;
      case TableReferenceType::PIVOT:
        refuse("PIVOT or UNPIVOT");
        return;
      case TableReferenceType::EMPTY_FROM:
        // A subquery of constants ("LIMIT (SELECT 4)"); the top node's FROM is checked apart.
        return;
      default:
        refuse("a FROM item the planner does not know");
        return;
    }
  }

  // Works from a list of accepted classes: a class not named here is refused, so a new kind of
  // expression has to be admitted on purpose. Children are walked even after a refusal, and the
  // parent comes first, so round(sum(x)) records round and then sum.
  void expr(const ParsedExpression& e, exprCtx& ctx) {
    if (++depth_ > maxDepth * 4) {
      refuse("expressions nested too deeply");
      depth_--;
      return;
    }
    switch (e.GetExpressionClass()) {
      case ExpressionClass::CONSTANT:
      case ExpressionClass::COLUMN_REF:
      case ExpressionClass::COMPARISON:
      case ExpressionClass::CONJUNCTION:
      case ExpressionClass::OPERATOR:
      case ExpressionClass::BETWEEN:
      case ExpressionClass::CASE:
      case ExpressionClass::STAR:
      case ExpressionClass::LAMBDA:
      case ExpressionClass::LAMBDA_REF:
        break;
      case ExpressionClass::CAST: {
        const auto& c = e.Cast<duckdb::CastExpression>();
        // Casting to json passes, while a cast to a name such as mytype is refused here.
        if (c.cast_type.id() == duckdb::LogicalTypeId::USER && !knownUserType(c.cast_type.ToString()))
          refuse("a cast to the type " + c.cast_type.ToString() + ", which DuckDB does not know");
        break;
      }
      case ExpressionClass::FUNCTION:
        call(e.Cast<duckdb::FunctionExpression>(), ctx);
        break;
      case ExpressionClass::SUBQUERY: {
        const auto& s = e.Cast<duckdb::SubqueryExpression>();
        // The child enumeration below does not enter a subquery's own query, only an operand such
        // as the left side of IN, so the query is walked here.
        if (s.subquery && s.subquery->node) node(*s.subquery->node, *ctx.tables);
        break;
      }
      case ExpressionClass::WINDOW:
        refuse("a window function");
        break;
      case ExpressionClass::COLLATE:
        refuse("COLLATE");
        break;
      case ExpressionClass::PARAMETER:
        refuse("a parameter");
        break;
      case ExpressionClass::POSITIONAL_REFERENCE:
        refuse("a positional reference (#n)");
        break;
      default:
        refuse("an expression the planner does not know");
        break;
    }
    duckdb::ParsedExpressionIterator::EnumerateChildren(e, [&](const ParsedExpression& child) { expr(child, ctx); });
    depth_--;
  }

  static bool isRow(const ParsedExpression& e) {
    return e.GetExpressionClass() == ExpressionClass::FUNCTION &&
           lower(e.Cast<duckdb::FunctionExpression>().function_name) == "row";
  }

  void call(const duckdb::FunctionExpression& f, exprCtx& ctx) {
    // Checked before the null test, so that it is refused inside subqueries too.
    if (f.export_state) refuse("EXPORT_STATE");
    if (ctx.calls == nullptr) return;
    ShapeCall c;
    c.name = lower(f.function_name);
    c.qualified = !f.schema.empty() || !f.catalog.empty();
    c.distinct = f.distinct;
    c.filter = f.filter != nullptr;
    c.orderBy = f.order_bys && !f.order_bys->orders.empty();
    c.clause = ctx.clause;
    for (const auto& a : f.children) {
      // count(ROW(a, b)) sets rowArg, and count(ROW(a, ROW(b, c))) sets nestedRow as well. Only
      // direct arguments and their direct children are examined.
      if (!a || !isRow(*a)) continue;
      c.rowArg = true;
      for (const auto& inner : a->Cast<duckdb::FunctionExpression>().children)
        if (inner && isRow(*inner)) c.nestedRow = true;
    }
    // Describes the argument only when there is exactly one: sum(t.x) gives argColumn x without
    // the qualifier, sum(x::double) gives argCast DOUBLE, and sum(a + b) leaves both empty.
    if (f.children.size() == 1 && f.children[0]) {
      const ParsedExpression& a = *f.children[0];
      if (a.GetExpressionClass() == ExpressionClass::COLUMN_REF)
        c.argColumn = a.Cast<duckdb::ColumnRefExpression>().GetColumnName();
      else if (a.GetExpressionClass() == ExpressionClass::CAST)
        c.argCast = upper(a.Cast<duckdb::CastExpression>().cast_type.ToString());
    }
    ctx.calls->push_back(std::move(c));
  }

  // Whether each row of the node comes from one row of its tables.
  bool rowwise(const QueryNode& n, int depth) {
    // Modifiers such as ORDER BY, LIMIT and DISTINCT work across rows, so any of them rules the
    // node out. Doubtful cases count as not row-wise.
    if (depth > maxDepth || n.type != duckdb::QueryNodeType::SELECT_NODE || !n.cte_map.map.empty() ||
        !n.modifiers.empty())
      return false;
    const auto& s = n.Cast<duckdb::SelectNode>();
    if (!s.groups.group_expressions.empty() || s.having || s.qualify || s.sample ||
        s.aggregate_handling != duckdb::AggregateHandling::STANDARD_HANDLING)
      return false;
    bool agg = false;
    // An aggregate without GROUP BY also folds many rows into one, as in SELECT sum(a) FROM t, so
    // the expressions must be searched. Names are lowered before the aggregate test.
    std::function<void(const ParsedExpression&)> look = [&](const ParsedExpression& e) {
      if (e.GetExpressionClass() == ExpressionClass::WINDOW) agg = true;
      if (e.GetExpressionClass() == ExpressionClass::FUNCTION &&
          isAggregate_(lower(e.Cast<duckdb::FunctionExpression>().function_name)))
        agg = true;
      // A subquery's own aggregates are its own: it is one value per row.
      if (e.GetExpressionClass() == ExpressionClass::SUBQUERY) return;
      duckdb::ParsedExpressionIterator::EnumerateChildren(e, look);
    };
    for (const auto& e : s.select_list)
      if (e) look(*e);
    if (s.where_clause) look(*s.where_clause);
    if (agg) return false;
    // from_table may be null, in which case the loop and the test below are skipped. Only the
    // first item is followed, because a subquery on the right of a join is refused by tableRef().
    const TableRef* first = s.from_table.get();
    while (first && first->type == TableReferenceType::JOIN) first = first->Cast<duckdb::JoinRef>().left.get();
    if (first && first->type == TableReferenceType::SUBQUERY) {
      const auto& sub = first->Cast<duckdb::SubqueryRef>();
      return sub.subquery && sub.subquery->node && rowwise(*sub.subquery->node, depth + 1);
    }
    return true;
  }

  // A constant as the pruning reads it: a plain constant, a negated number, or a date or
  // timestamp cast of a string.
  static bool literal(const ParsedExpression& e, ShapeConjunct::Lit& lit) {
    switch (e.GetExpressionClass()) {
      case ExpressionClass::CONSTANT: {
        const auto& v = e.Cast<duckdb::ConstantExpression>().value;
        // A comparison with NULL is never true, so it offers no value to prune by. Types that are
        // neither strings nor numbers, such as booleans, are turned away below.
        if (v.IsNull()) return false;
        lit.str = v.type().id() == duckdb::LogicalTypeId::VARCHAR;
        if (!lit.str && !v.type().IsNumeric()) return false;
        lit.text = v.ToString();
        return true;
      }
      case ExpressionClass::CAST: {
        const auto& c = e.Cast<duckdb::CastExpression>();
        const auto id = c.cast_type.id();
        // TRY_CAST is left out because it turns a bad string into NULL instead of failing.
        if (c.try_cast || !c.child ||
            (id != duckdb::LogicalTypeId::DATE && id != duckdb::LogicalTypeId::TIMESTAMP &&
             id != duckdb::LogicalTypeId::TIMESTAMP_TZ))
          return false;
        // The child must itself be a string literal: DATE '2024-01-01' yields that text with time
        // set and str cleared. A cast of a cast fails, because the inner one has already cleared
        // str.
        if (!literal(*c.child, lit) || !lit.str) return false;
        lit.str = false;
        lit.time = true;
        return true;
      }
      case ExpressionClass::FUNCTION: {
        const auto& f = e.Cast<duckdb::FunctionExpression>();
        if (f.function_name != "-" || f.children.size() != 1 || !f.children[0] || !literal(*f.children[0], lit) ||
            lit.str || lit.time)
          return false;
        // The sign is switched in the text, so - applied to 5 gives "-5" and a second negation
        // gives "5" again.
        lit.text = lit.text.rfind('-', 0) == 0 ? lit.text.substr(1) : "-" + lit.text;
        return true;
      }
      default:
        return false;
    }
  }

  // Takes x and t.x, but not names of three or more parts. The parser writes a struct field s.f
  // the same way as a qualified column, so qual is not certain to be a table.
  static bool column(const ParsedExpression& e, ShapeConjunct& c) {
    if (e.GetExpressionClass() != ExpressionClass::COLUMN_REF) return false;
    const auto& names = e.Cast<duckdb::ColumnRefExpression>().column_names;
    if (names.size() == 1) {
      c.col = names[0];
      return true;
    }
    if (names.size() == 2) {
      c.qual = names[0];
      c.col = names[1];
      return true;
    }
    return false;
  }

  // Splits nested ANDs and records the terms it can read; the rest are dropped. From a > 1 AND (b
  // = 2 OR c = 3) AND d IN (4, 5) it keeps the first and the last. The list is therefore weaker
  // than the full WHERE and must not be taken as equivalent to it.
  void conjuncts(const ParsedExpression& e) {
    if (e.GetExpressionType() == ExpressionType::CONJUNCTION_AND) {
      for (const auto& c : e.Cast<duckdb::ConjunctionExpression>().children)
        if (c) conjuncts(*c);
      return;
    }
    ShapeConjunct c;
    if (e.GetExpressionClass() == ExpressionClass::COMPARISON) {
      const auto& cmp = e.Cast<duckdb::ComparisonExpression>();
      std::string op;
      bool flipped = false;
      ShapeConjunct::Lit lit;
      // A first attempt may leave c filled in, but that does no harm: if the left side is a column
      // it is not a literal, so the second attempt fails too.
      if (column(*cmp.left, c) && literal(*cmp.right, lit)) {
      } else if (column(*cmp.right, c) && literal(*cmp.left, lit)) {
        flipped = true;
      } else {
        return;
      }
      // The column is always stored as the left operand, so 5 < a becomes a > 5. Operators without
      // a case, such as <>, drop the term.
      switch (e.GetExpressionType()) {
        case ExpressionType::COMPARE_EQUAL:
          op = "=";
          break;
        case ExpressionType::COMPARE_LESSTHAN:
          op = flipped ? ">" : "<";
          break;
        case ExpressionType::COMPARE_LESSTHANOREQUALTO:
          op = flipped ? ">=" : "<=";
          break;
        case ExpressionType::COMPARE_GREATERTHAN:
          op = flipped ? "<" : ">";
          break;
        case ExpressionType::COMPARE_GREATERTHANOREQUALTO:
          op = flipped ? "<=" : ">=";
          break;
        default:
          return;
      }
      c.op = op;
      c.lits.push_back(std::move(lit));
      out_.conjuncts.push_back(std::move(c));
      return;
    }
    // NOT IN has an expression type of its own and is not recorded. The first child is the tested
    // column and the others are the list.
    if (e.GetExpressionType() == ExpressionType::COMPARE_IN) {
      const auto& o = e.Cast<duckdb::OperatorExpression>();
      if (o.children.size() < 2 || !o.children[0] || !column(*o.children[0], c)) return;
      for (size_t i = 1; i < o.children.size(); i++) {
        ShapeConjunct::Lit lit;
        // One unreadable item drops the whole term, because a shortened list would rule out rows
        // that match the missing value.
        if (!o.children[i] || !literal(*o.children[i], lit) || lit.time) return;
        c.lits.push_back(std::move(lit));
      }
      c.op = "in";
      out_.conjuncts.push_back(std::move(c));
    }
  }
};

}  // namespace

QueryShape ReadShape(const std::string& text, const std::function<bool(std::string_view)>& isAggregate) {
  QueryShape out;
  try {
    duckdb::Parser parser;
    parser.ParseQuery(text);
    // Set as soon as the text parses and kept when the query is then refused, so a refusal means
    // readable but unsupported, while error means that reading it failed.
    out.parsed = true;
    if (parser.statements.size() != 1) {
      out.refusal = "more than one statement";
      return out;
    }
    const auto& st = parser.statements[0];
    if (st->type != duckdb::StatementType::SELECT_STATEMENT) {
      out.refusal = "a statement that is not a SELECT";
      return out;
    }
    const auto& sel = st->Cast<duckdb::SelectStatement>();
    if (!sel.node) {
      out.refusal = "an empty SELECT";
      return out;
    }
    walker w(out, isAggregate);
    w.top(*sel.node);
  } catch (const std::exception& e) {
    // The exception may come from the middle of the walk, so the half-filled result is discarded,
    // including parsed. The fallback text below keeps error from being empty after a failure.
    out = QueryShape{};
    out.error = duckdb::ErrorData(e).RawMessage();
    if (out.error.empty()) out.error = "DuckDB cannot read the query";
  }
  return out;
}

}  // namespace vexil::lake
