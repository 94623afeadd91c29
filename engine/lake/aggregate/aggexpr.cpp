/*
 * Turns JSON aggregation expressions into DuckDB SQL text that reads the `doc` column or columns
 * carried beside it. An expression is compiled in the form its context needs (JSON, number, text
 * or truth), and the forms call one another: a number or text that is not a literal or a field is
 * built as JSON first and then read out of it, and operatorJSON picks the operand form for each
 * operator. Composite fragments pass through sized, which holds them and the CTEs already added to
 * one size limit. Compilation shares state in the aggCompiler: depth_ counts nesting, scope_ holds
 * the lambda variables in reach, and total_ grows with each CTE. Errors come back as a status and
 * stop the compilation at once.
 */
#include "lake/aggregate/aggexpr.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/format.h"
#include "lake/duck.h"
#include "lake/human.h"
#include "lake/docs/member.h"
#include "lake/docs/put.h"

namespace vexil::lake {

using base::Json;

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string o;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) o += sep;
    o += parts[i];
  }
  return o;
}

// A static, so that the reference listOf hands out outlives the call.
const Json& emptyList() {
  static const Json l = Json::array();
  return l;
}

// The list of a call: its argument when that is a list, else an empty list.
const Json& listOf(const Json& arg) { return arg.is_array() ? arg : emptyList(); }

// Gives a shared null for a missing key or a value that is no object, so callers can compile the
// result without a check: exprJSON turns it into NULL::JSON. The reference otherwise points into
// obj, which must outlive it.
const Json& member(const Json& obj, const char* key) {
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

// An index as SQL: saturated well inside the 64-bit range, so that adding to it cannot overflow
// (no list is that long).
int64_t clampIndex(int64_t v) {
  constexpr int64_t lim = int64_t{1} << 60;
  return std::clamp(v, -lim, lim);
}

}  // namespace

// Enters one level of expression nesting; refuses nesting deeper than any decoded value has.
struct depthGuard {
  aggCompiler& c;
  // The level is counted even when check then fails; the destructor takes it back on every return
  // path, so depth_ is right again after an error.
  explicit depthGuard(aggCompiler& c) : c(c) { c.depth_++; }
  ~depthGuard() { c.depth_--; }
  base::Status check() const {
    if (c.depth_ > base::kMaxJsonDepth)
      return base::Errorf("pipeline nests deeper than {} levels", base::kMaxJsonDepth);
    return base::OkStatus();
  }
};

// The operators that exprBool compiles itself. operatorJSON sends these names to exprBool, so a
// name added here also needs a branch there; without one, a call with two operands ends in
// compareExpr's "not supported" error.
const std::set<std::string>& boolOps() {
  static const std::set<std::string> ops = {"$and", "$or", "$not", "$eq",  "$ne",        "$gt",
                                            "$gte", "$lt", "$lte", "$in", "$regexMatch"};
  return ops;
}

// Sorting makes the SQL of an object independent of the order its keys are stored in. A value that
// is no object has no keys.
std::vector<std::string> sortedKeys(const Json& obj) {
  std::vector<std::string> keys;
  if (!obj.is_object()) return keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// `out` may be null when only the test matters, and is left untouched when v is no number.
bool pipelineNumber(const Json& v, double* out) {
  if (!v.is_number()) return false;
  if (out) *out = v.get<double>();
  return true;
}

int64_t pipelineInt(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
  }
  if (!v.is_number_float()) return 0;
  // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
  double d = std::trunc(v.get<double>());
  if (std::isnan(d)) return 0;
  // The bound is 2^63, which a double holds exactly while the largest int64_t does not, hence >=
  // here. The lower bound -2^63 is itself a valid int64_t, hence a plain < there. Both tests must
  // come before the cast, which is undefined for a value out of range.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Walks the whole value, object keys included, and stops at the first text with a NUL or number
// that is not finite. Keys matter as much as values because they too are written into the SQL as
// quoted text.
base::Status checkPipelineValues(const Json& v) {
  if (v.is_string()) {
    if (v.get_ref<const std::string&>().find('\0') != std::string::npos)
      return base::Error("pipeline text holds a NUL character");
  } else if (v.is_number_float()) {
    if (!std::isfinite(v.get<double>())) return base::Error("pipeline number is not finite");
  } else if (v.is_array()) {
    for (const auto& e : v) RETURN_IF_ERROR(checkPipelineValues(e));
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key().find('\0') != std::string::npos) return base::Error("pipeline text holds a NUL character");
      RETURN_IF_ERROR(checkPipelineValues(it.value()));
    }
  }
  return base::OkStatus();
}

// Gives a computed number as JSON, with NULL for NaN and the infinities, which JSON cannot write.
// The filtering is done on the VARCHAR and the cast to JSON comes last, since a text such as NaN
// would not parse as JSON. The operand is written only once, so wrapping does not multiply its
// size.
std::string finiteJSON(std::string_view dbl) {
  return fmt::format("nullif(nullif(nullif(to_json({})::VARCHAR, 'NaN'), 'Infinity'), '-Infinity')::JSON", dbl);
}

namespace {

// One segment of a dotted name. `order` lists the children as they were first seen, because the
// map alone would give them back sorted by name.
struct node {
  std::string expr;
  std::map<std::string, node> children;
  std::vector<std::string> order;
};

std::string render(const node& n) {
  std::vector<std::string> parts;
  for (const auto& seg : n.order) {
    const node& c = n.children.at(seg);
    // Children win over an expression: when both "a" and "a.b" are given, the object built from
    // "a.b" is written and the expression of "a" is not.
    parts.push_back(sqlQuote(seg) + ", " + (c.children.empty() && !c.expr.empty() ? c.expr : render(c)));
  }
  return "json_object(" + join(parts, ", ") + ")";
}

}  // namespace

// Builds one json_object call from dotted names. The pairs a.b = 1, c = 2, a.d = 3 give
// json_object('a', json_object('b', 1, 'd', 3), 'c', 2): "a" keeps its first place and the third
// pair joins the node that the first one made. When a name is given twice, its later expression
// replaces the earlier one.
std::string nestedObject(const std::vector<std::pair<std::string, std::string>>& pairs) {
  node root;
  for (const auto& [name, expr] : pairs) {
    node* at = &root;
    size_t start = 0;
    while (true) {
      size_t dot = name.find('.', start);
      std::string seg = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      auto [it, fresh] = at->children.try_emplace(seg);
      if (fresh) at->order.push_back(seg);
      // The pointer stays valid while siblings are added later, as std::map does not move its
      // elements.
      at = &it->second;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    at->expr = expr;
  }
  return render(root);
}

// ---- Sizes ------------------------------------------------------------------------------------

base::Result<std::string> aggCompiler::sized(std::string s) const {
  // Measures the fragment together with the CTEs already added, but does not add it to total_;
  // only addCTE does. Fragments can grow very fast, since compareExpr writes each operand twice
  // and the general truth test writes its value twice, so nested calls double the text at every
  // level. Checking each composite step stops that growth early instead of at the finished
  // statement.
  if (s.size() > kMaxPipelineSQL || total_ + s.size() > kMaxPipelineSQL)
    return base::Errorf("pipeline too large: its SQL passes {}", human(static_cast<int64_t>(kMaxPipelineSQL)));
  return s;
}

base::Status aggCompiler::addCTE(std::vector<std::string>& ctes, std::string cte) {
  ASSIGN_OR_RETURN(cte, sized(std::move(cte)));
  // The size has to be read before the text is moved away. On an error from sized neither total_
  // nor ctes has changed.
  total_ += cte.size() + 2;
  ctes.push_back(std::move(cte));
  return base::OkStatus();
}

// ---- Fields and variables ---------------------------------------------------------------------

std::pair<std::string, bool> aggCompiler::colFor(const std::string& field) const {
  // Takes the first column, in name order, that carries the field, whatever its kind; the bool
  // tells whether there was one.
  for (const auto& [col, f] : cols)
    if (f == field) return {col, true};
  return {"", false};
}

namespace {
// `text` chooses between columns whose name starts with "ixt_" and all others. An "ix_" name does
// not match the longer prefix, so the two kinds stay apart. An empty result means that no such
// column is carried.
std::string colOfKind(const std::map<std::string, std::string>& cols, const std::string& field, bool text) {
  for (const auto& [col, f] : cols)
    if (f == field && (col.rfind("ixt_", 0) == 0) == text) return col;
  return "";
}
}  // namespace

// A carried column stands in only for the rule it was filled by: "ixt_" holds
// json_extract_string of the field and "ix_" its DOUBLE cast, so JSON values always come from the
// document (a DOUBLE column would print 3 as 3.0, and a text as null). A row of a member without
// the column reads NULL there and falls back to the document.
std::string aggCompiler::fieldJSON(const std::string& path) const {
  return "json_extract(doc, " + sqlQuote(jpath(path)) + ")";
}

std::string aggCompiler::fieldText(const std::string& path) const {
  std::string doc = "json_extract_string(doc, " + sqlQuote(jpath(path)) + ")";
  std::string col = colOfKind(cols, path, true);
  return col.empty() ? doc : "COALESCE(" + col + ", " + doc + ")";
}

// Tries the numeric column first, then the field's text cast to DOUBLE. TRY_CAST makes a text that
// is no number NULL rather than an error, and the text "3" counts as 3.
std::string aggCompiler::fieldNum(const std::string& path) const {
  std::string num = "TRY_CAST(" + fieldText(path) + " AS DOUBLE)";
  std::string col = colOfKind(cols, path, false);
  return col.empty() ? num : "COALESCE(" + col + ", " + num + ")";
}

bool aggCompiler::variable(const std::string& text, std::string* sql) const {
  // Searched from the innermost scope outward, so an inner variable hides an outer one of the same
  // name.
  for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
    const std::string v = "$$" + it->first;
    if (text == v) {
      *sql = it->second;
      return true;
    }
    // The dot is required so that, with a variable `this`, "$$this.a" matches but "$$thisOther"
    // does not. At least one character must follow the dot.
    if (text.size() > v.size() + 1 && text.compare(0, v.size(), v) == 0 && text[v.size()] == '.') {
      *sql = "json_extract(" + it->second + ", " + sqlQuote(jpath(text.substr(v.size() + 1))) + ")";
      return true;
    }
  }
  return false;
}

// Compiles a lambda body with `var` bound to a fresh parameter, and hands the parameter's name
// back for the caller to write before the arrow. With no scope open the name is x, one level
// further in it is x2, then x3. `truth` selects a predicate instead of a JSON value.
base::Result<std::string> aggCompiler::lambda(const Json& body, const std::string& var, bool truth,
                                              std::string* param) {
  // Parameters are named by depth, so an outer variable inside an inner lambda still reads the
  // outer element.
  *param = scope_.empty() ? "x" : "x" + std::to_string(scope_.size() + 1);
  scope_.emplace_back(var, *param);
  auto out = truth ? exprBool(body) : exprJSON(body);
  // The result is held in `out` and not returned early, so the scope is also removed when the body
  // fails to compile.
  scope_.pop_back();
  return out;
}

// ---- The four forms ---------------------------------------------------------------------------

namespace {
// Exactly one key, starting with "$". An object with more keys, or none, is compiled as a plain
// object by objectExpr.
bool isOperatorCall(const Json& e) { return e.is_object() && e.size() == 1 && e.begin().key().rfind("$", 0) == 0; }
std::string numLiteral(const Json& e) { return jsString(e); }
}  // namespace

// The general form, on which the others fall back. Text starting with "$$" names a lambda
// variable, text starting with a single "$" names a document field, and other text is a literal; a
// literal that starts with "$" has to be written with $literal.
base::Result<std::string> aggCompiler::exprJSON(const Json& e) {
  depthGuard g(*this);
  RETURN_IF_ERROR(g.check());
  if (e.is_null()) return std::string("NULL::JSON");
  if (e.is_boolean()) return std::string(e.get<bool>() ? "to_json(true)" : "to_json(false)");
  if (e.is_number()) return "to_json(" + numLiteral(e) + ")";
  if (e.is_string()) {
    const std::string& s = e.get_ref<const std::string&>();
    // Tested before the single "$", which would otherwise take "$$this" for a field named "$this".
    if (s.size() >= 2 && s.compare(0, 2, "$$") == 0) {
      std::string v;
      if (!variable(s, &v)) return base::Errorf("system variable {} is not supported", s);
      return v;
    }
    if (!s.empty() && s[0] == '$') return fieldJSON(s.substr(1));
    return "to_json(" + sqlQuote(s) + ")";
  }
  if (e.is_array()) {
    std::vector<std::string> parts;
    for (const auto& el : e) {
      ASSIGN_OR_RETURN(std::string p, exprJSON(el));
      parts.push_back(std::move(p));
    }
    return sized("json_array(" + join(parts, ", ") + ")");
  }
  if (isOperatorCall(e)) return operatorJSON(e.begin().key(), e.begin().value());
  if (e.is_object()) return objectExpr(e);
  return base::Errorf("expression {} ({}) is not supported", e.dump(), e.type_name());
}

base::Result<std::string> aggCompiler::exprNum(const Json& e) {
  // A number written in the pipeline stands bare, with the type DuckDB gives its digits (INTEGER,
  // BIGINT, DECIMAL): an operator over literals alone answers in that type ({"$trunc": 100} is the
  // integer 100, {"$abs": -1} reads as the text 1). Everything else reads as DOUBLE.
  if (e.is_number()) return numLiteral(e);
  if (e.is_string()) {
    const std::string& s = e.get_ref<const std::string&>();
    // "$$" variables are left to exprJSON below, which knows the scopes. Text without a "$" goes
    // the same way, so the literal "5" reads as 5 and "abc" as NULL.
    if (!s.empty() && s[0] == '$' && s.compare(0, 2, "$$") != 0) return fieldNum(s.substr(1));
  }
  ASSIGN_OR_RETURN(std::string j, exprJSON(e));
  return sized("TRY_CAST(json_extract_string(" + j + ", '$') AS DOUBLE)");
}

// Literals and fields are written directly as text; everything else is compiled as JSON and then
// unquoted by json_extract_string, so a JSON string loses its quotes and a number becomes its
// digits.
base::Result<std::string> aggCompiler::exprStr(const Json& e) {
  if (e.is_string()) {
    const std::string& s = e.get_ref<const std::string&>();
    if (s.empty() || s[0] != '$') return sqlQuote(s);
    if (s.compare(0, 2, "$$") != 0) return fieldText(s.substr(1));
  }
  ASSIGN_OR_RETURN(std::string j, exprJSON(e));
  return sized("json_extract_string(" + j + ", '$')");
}

// Gives an SQL boolean that may be NULL, as when a comparison reads a missing field. Users that
// need a plain yes or no wrap it in COALESCE, as $not and $cond do. A boolean operator met in
// exprJSON passes through here as well and so counts as two levels of depth.
base::Result<std::string> aggCompiler::exprBool(const Json& e) {
  depthGuard g(*this);
  RETURN_IF_ERROR(g.check());
  if (e.is_boolean()) return std::string(e.get<bool>() ? "TRUE" : "FALSE");
  if (e.is_object() && e.size() == 1 && boolOps().count(e.begin().key())) {
    const std::string& op = e.begin().key();
    const Json& arg = e.begin().value();
    const Json& list = listOf(arg);
    if (op == "$and" || op == "$or") {
      if (list.empty()) return std::string("TRUE");
      std::vector<std::string> parts;
      for (const auto& el : list) {
        ASSIGN_OR_RETURN(std::string p, exprBool(el));
        // Parentheses keep an $or inside an $and grouped, since AND binds tighter than OR in SQL.
        parts.push_back("(" + p + ")");
      }
      return sized(join(parts, op == "$and" ? " AND " : " OR "));
    }
    if (op == "$not") {
      if (arg.is_array() && arg.size() != 1) return base::Error("$not takes one expression");
      ASSIGN_OR_RETURN(std::string p, exprBool(arg.is_array() ? arg[0] : arg));
      // A NULL operand counts as false, so its negation is TRUE; a bare NOT would leave it NULL.
      return sized("NOT COALESCE(" + p + ", FALSE)");
    }
    if (op == "$in") {
      if (list.size() != 2) return base::Error("$in needs [value, array]");
      ASSIGN_OR_RETURN(std::string arr, exprJSON(list[1]));
      ASSIGN_OR_RETURN(std::string val, exprJSON(list[0]));
      // Both sides are JSON, so the kind of value counts: the text "1" is not found in [1],
      // whereas $eq would compare the two as numbers and find them equal.
      return sized("list_contains(CAST(" + arr + " AS JSON[]), " + val + ")");
    }
    if (op == "$regexMatch") {
      if (!arg.is_object()) return base::Error("$regexMatch needs {input, regex, options}");
      ASSIGN_OR_RETURN(std::string in, exprStr(member(arg, "input")));
      const Json& re = member(arg, "regex");
      const Json& opt = member(arg, "options");
      std::string pat = sqlQuote(re.is_string() ? re.get<std::string>() : "");
      std::string o = opt.is_string() ? opt.get<std::string>() : "";
      if (!o.empty()) return sized("regexp_matches(" + in + ", " + pat + ", " + sqlQuote(o) + ")");
      return sized("regexp_matches(" + in + ", " + pat + ")");
    }
    if (list.size() != 2) return base::Errorf("{} needs [a, b]", op);
    return compareExpr(op, list[0], list[1]);
  }
  // Truth of any other value. The JSON text is read, so that a computed 0.0 or -0.0 is the
  // number 0 (json_extract_string would give "0.0") and JSON null is false, not NULL.
  ASSIGN_OR_RETURN(std::string j, exprJSON(e));
  // The IS NOT NULL test makes the answer FALSE for a missing value, so this branch never yields
  // NULL. The texts "false", "0" and "null" count as false along with the values they spell.
  return sized("(" + j + " IS NOT NULL AND " + j +
               "::VARCHAR NOT IN ('false', '0', '-0', '0.0', '-0.0', 'null', '\"false\"', '\"0\"', '\"null\"'))");
}

// Compares as numbers where both sides have a numeric reading and as text otherwise. For $gt on
// "10" and "9" the numeric part is 10 > 9, hence TRUE, though as text "10" sorts before "9". For
// "abc" and 5 the numeric part is NULL, so COALESCE moves on to comparing 'abc' with '5'. With a
// missing operand both parts are NULL, and so is the result.
base::Result<std::string> aggCompiler::compareExpr(const std::string& op, const Json& a, const Json& b) {
  const char* sym = op == "$eq"    ? "="
                    : op == "$ne"  ? "<>"
                    : op == "$gt"  ? ">"
                    : op == "$gte" ? ">="
                    : op == "$lt"  ? "<"
                    : op == "$lte" ? "<="
                                   : nullptr;
  if (!sym) return base::Errorf("expression operator {} is not supported", op);
  ASSIGN_OR_RETURN(std::string na, exprNum(a));
  ASSIGN_OR_RETURN(std::string nb, exprNum(b));
  ASSIGN_OR_RETURN(std::string sa, exprStr(a));
  ASSIGN_OR_RETURN(std::string sb, exprStr(b));
  return sized(fmt::format("COALESCE({0} {1} {2}, {3} {1} {4})", na, sym, nb, sa, sb));
}

// Dotted keys become nested objects through nestedObject. The key is put before an error message,
// so a failure deep in the pipeline reads as a path, such as "a: b: ...".
base::Result<std::string> aggCompiler::objectExpr(const Json& obj) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& k : sortedKeys(obj)) {
    auto v = exprJSON(obj.at(k));
    if (!v.ok()) return base::Errorf("{}: {}", k, v.status().message());
    pairs.emplace_back(k, std::move(*v));
  }
  if (pairs.empty()) return std::string("json_object()");
  return sized(nestedObject(pairs));
}

// ---- Operators --------------------------------------------------------------------------------

base::Result<std::string> aggCompiler::operatorJSON(const std::string& op, const Json& arg) {
  const Json& list = listOf(arg);
  // Rebuilds the one-key call and lets exprBool compile it, so that each boolean operator has a
  // single implementation. This cannot loop, because exprBool handles every name in boolOps
  // without coming back with the same call.
  if (boolOps().count(op)) {
    Json call = Json::object();
    call[op] = arg;
    ASSIGN_OR_RETURN(std::string b, exprBool(call));
    return sized("to_json(" + b + ")");
  }
  static const std::map<std::string, const char*> arith = {
      {"$add", " + "}, {"$subtract", " - "}, {"$multiply", " * "}, {"$divide", " / "}, {"$mod", " % "}};
  if (auto it = arith.find(op); it != arith.end()) {
    if (list.size() < 2) return base::Errorf("{} needs two operands", op);
    std::vector<std::string> parts;
    for (const auto& el : list) {
      ASSIGN_OR_RETURN(std::string p, exprNum(el));
      parts.push_back("(" + p + ")");
    }
    // More than two operands are chained from left to right: $subtract over 10, 3, 2 becomes (10)
    // - (3) - (2), which is 5. A NULL operand makes the whole result NULL.
    return sized(finiteJSON(join(parts, it->second)));
  }
  static const std::map<std::string, const char*> unary = {
      {"$abs", "abs"}, {"$ceil", "ceil"}, {"$floor", "floor"}, {"$round", "round"}, {"$trunc", "trunc"}};
  if (auto it = unary.find(op); it != unary.end()) {
    const Json& operand = arg.is_array() && !arg.empty() ? arg[0] : arg;
    ASSIGN_OR_RETURN(std::string p, exprNum(operand));
    return sized(finiteJSON(std::string(it->second) + "(" + p + ")"));
  }
  if (op == "$toDouble") {
    ASSIGN_OR_RETURN(std::string p, exprNum(arg));
    return sized(finiteJSON(p));
  }
  if (op == "$toInt" || op == "$toLong") {
    // A number with no 64-bit integer reading (not finite, out of range) fails the aggregation
    // with DuckDB's conversion error; a value that is no number is null.
    ASSIGN_OR_RETURN(std::string p, exprNum(arg));
    return sized("to_json(CAST(" + p + " AS BIGINT))");
  }
  static const std::map<std::string, const char*> textFn = {{"$toLower", "lower"}, {"$toUpper", "upper"}, {"$trim", "trim"}};
  if (auto it = textFn.find(op); it != textFn.end()) {
    ASSIGN_OR_RETURN(std::string p, exprStr(arg));
    return sized(fmt::format("to_json({}({}))", it->second, p));
  }
  if (op == "$toString") {
    ASSIGN_OR_RETURN(std::string p, exprStr(arg));
    return sized("to_json(" + p + ")");
  }
  if (op == "$strLenCP" || op == "$strLenBytes") {
    ASSIGN_OR_RETURN(std::string p, exprStr(arg));
    return sized("to_json(length(" + p + "))");
  }
  if (op == "$substr" || op == "$substrCP" || op == "$substrBytes") {
    if (list.size() != 3) return base::Errorf("{} needs [string, start, length]", op);
    ASSIGN_OR_RETURN(std::string s, exprStr(list[0]));
    ASSIGN_OR_RETURN(std::string a, exprNum(list[1]));
    ASSIGN_OR_RETURN(std::string n, exprNum(list[2]));
    // The start counts from 0 while DuckDB's substr counts from 1: "hello", 1, 3 becomes
    // substr('hello', 2, 3), which is "ell".
    return sized(fmt::format("to_json(substr({}, TRY_CAST({} AS BIGINT) + 1, TRY_CAST({} AS BIGINT)))", s, a, n));
  }
  static const std::map<std::string, const char*> datePart = {
      {"$year", "year"}, {"$month", "month"}, {"$dayOfMonth", "day"}, {"$hour", "hour"}, {"$minute", "minute"}};
  if (auto it = datePart.find(op); it != datePart.end()) {
    ASSIGN_OR_RETURN(std::string p, exprStr(arg));
    // A text that cannot be read as a timestamp gives null instead of failing the query.
    return sized(fmt::format("to_json({}(TRY_CAST({} AS TIMESTAMP)))", it->second, p));
  }
  if (op == "$dayOfWeek") {
    ASSIGN_OR_RETURN(std::string p, exprStr(arg));
    // DuckDB numbers the days from Sunday as 0; adding 1 gives Sunday as 1 up to Saturday as 7.
    return sized("to_json(dayofweek(TRY_CAST(" + p + " AS TIMESTAMP)) + 1)");
  }
  if (op == "$dateToString") {
    const Json& f = member(arg, "format");
    std::string format = f.is_string() ? f.get<std::string>() : "%Y-%m-%dT%H:%M:%S.%LZ";
    // Milliseconds are %L in the pipeline's format but %g in DuckDB's strftime. Stepping on by 2
    // resumes the search after the replaced text.
    for (size_t at = 0; (at = format.find("%L", at)) != std::string::npos; at += 2) format.replace(at, 2, "%g");
    ASSIGN_OR_RETURN(std::string d, exprStr(member(arg, "date")));
    return sized(fmt::format("to_json(strftime(TRY_CAST({} AS TIMESTAMP), {}))", d, sqlQuote(format)));
  }
  if (op == "$size") {
    ASSIGN_OR_RETURN(std::string p, exprJSON(arg));
    return sized("to_json(json_array_length(" + p + "))");
  }
  if (op == "$isArray") {
    // The first element of a list argument is tested; an argument that is no list is tested
    // itself.
    if (arg.is_array() && arg.empty()) return base::Error("$isArray needs one operand");
    ASSIGN_OR_RETURN(std::string p, exprJSON(arg.is_array() ? arg[0] : arg));
    return sized("to_json(json_type(" + p + ") = 'ARRAY')");
  }
  if (op == "$arrayElemAt") {
    if (list.size() != 2) return base::Error("$arrayElemAt needs [array, index]");
    ASSIGN_OR_RETURN(std::string a, exprJSON(list[0]));
    int64_t i = clampIndex(pipelineInt(list[1]));
    // A negative index counts from the end in DuckDB's list_extract itself, so the array is
    // written once; beyond either end it gives null.
    return sized(fmt::format("list_extract(CAST({} AS JSON[]), {})", a, i >= 0 ? i + 1 : i));
  }
  if (op == "$slice") {
    if (list.size() < 2) return base::Error("$slice needs [array, n]");
    ASSIGN_OR_RETURN(std::string a, exprJSON(list[0]));
    int64_t n = clampIndex(pipelineInt(list[list.size() - 1]));
    if (list.size() == 3) {
      int64_t p = clampIndex(pipelineInt(list[1]));
      // Both bounds of list_slice are inclusive and start at 1. A position of 1 and a count of 2
      // give the bounds 2 and 3, the second and third elements.
      return sized(fmt::format("to_json(list_slice(CAST({} AS JSON[]), {}, {}))", a, p + 1, p + n));
    }
    // A negative count takes elements from the end: -2 gives the bounds -2 and -1, the last two. A
    // count of 0 reaches the line below and gives the bounds 1 and 0, an empty list.
    if (n < 0) return sized(fmt::format("to_json(list_slice(CAST({} AS JSON[]), {}, -1))", a, n));
    return sized(fmt::format("to_json(list_slice(CAST({} AS JSON[]), 1, {}))", a, n));
  }
  if (op == "$setUnion") {
    std::vector<std::string> parts;
    for (const auto& el : list) {
      ASSIGN_OR_RETURN(std::string p, exprJSON(el));
      parts.push_back("CAST(" + p + " AS JSON[])");
    }
    // list_distinct does not keep the order of the elements, so nothing may rely on the order of
    // the result.
    return sized("to_json(list_distinct(list_concat(" + join(parts, ", ") + ")))");
  }
  if (op == "$map" || op == "$filter") {
    // The conditional makes `o` a copy, kept alive by the reference until the block ends; what
    // member returns below points into it.
    const Json& o = arg.is_object() ? arg : Json::object();
    // The input is compiled before lambda opens its scope, so in a nested $map a "$$this" in the
    // inner input still means the outer element.
    ASSIGN_OR_RETURN(std::string in, exprJSON(member(o, "input")));
    const Json& as = member(o, "as");
    std::string var = as.is_string() && !as.get<std::string>().empty() ? as.get<std::string>() : "this";
    std::string param;
    if (op == "$map") {
      ASSIGN_OR_RETURN(std::string body, lambda(member(o, "in"), var, false, &param));
      return sized(fmt::format("to_json(list_transform(CAST({} AS JSON[]), {} -> {}))", in, param, body));
    }
    ASSIGN_OR_RETURN(std::string body, lambda(member(o, "cond"), var, true, &param));
    return sized(fmt::format("to_json(list_filter(CAST({} AS JSON[]), {} -> {}))", in, param, body));
  }
  if (op == "$cond") {
    // Both ways of writing the call are reduced to three pointers. In the object form a missing
    // branch points at member's shared null and compiles to NULL::JSON.
    const Json *ifE, *thenE, *elseE;
    if (arg.is_object()) {
      ifE = &member(arg, "if");
      thenE = &member(arg, "then");
      elseE = &member(arg, "else");
    } else if (arg.is_array() && arg.size() == 3) {
      ifE = &arg[0];
      thenE = &arg[1];
      elseE = &arg[2];
    } else {
      return base::Error("$cond needs [if, then, else]");
    }
    ASSIGN_OR_RETURN(std::string c, exprBool(*ifE));
    ASSIGN_OR_RETURN(std::string t, exprJSON(*thenE));
    ASSIGN_OR_RETURN(std::string f, exprJSON(*elseE));
    return sized(fmt::format("CASE WHEN COALESCE({}, FALSE) THEN {} ELSE {} END", c, t, f));
  }
  if (op == "$ifNull") {
    std::vector<std::string> parts;
    for (const auto& el : list) {
      ASSIGN_OR_RETURN(std::string p, exprJSON(el));
      parts.push_back(std::move(p));
    }
    return sized("COALESCE(" + join(parts, ", ") + ")");
  }
  if (op == "$concat") {
    std::vector<std::string> parts;
    for (const auto& el : list) {
      ASSIGN_OR_RETURN(std::string p, exprStr(el));
      parts.push_back(std::move(p));
    }
    // DuckDB's concat skips NULL operands, so a missing field adds nothing; joining with || would
    // turn the whole text into NULL.
    return sized("to_json(concat(" + join(parts, ", ") + "))");
  }
  if (op == "$type") {
    ASSIGN_OR_RETURN(std::string p, exprJSON(arg));
    // DuckDB names whole numbers BIGINT or UBIGINT, and these take the ELSE branch.
    return sized("to_json(CASE json_type(" + p +
                 ") WHEN 'VARCHAR' THEN 'string' WHEN 'ARRAY' THEN 'array' WHEN 'OBJECT' THEN 'object' WHEN "
                 "'BOOLEAN' THEN 'bool' WHEN 'NULL' THEN 'null' WHEN 'DOUBLE' THEN 'double' ELSE 'int' END)");
  }
  // The argument is encoded and quoted without being compiled, so "$a" stays a text and an object
  // with a "$" key stays an object. Sorted keys give equal literals equal SQL.
  if (op == "$literal") {
    base::JsonStyle st;
    st.sort_keys = true;
    ASSIGN_OR_RETURN(std::string text, base::EncodeJson(arg, st));
    return sized(sqlQuote(text) + "::JSON");
  }
  if (op == "$meta") return std::string("to_json(1.0)");
  return base::Errorf("expression operator {} is not supported", op);
}

}  // namespace vexil::lake
