/*
 * Translates a JSON filter in MongoDB style into a DuckDB SQL condition over a row's doc JSON and,
 * where a FilterCtx says they exist, its _id and index columns. CompileFilter and cmpOp are the
 * checked entries: they turn integers into doubles and reject NUL characters and non-finite
 * numbers before compiling. compileObject then walks the filter and sends each field comparison
 * through cmpOpImpl, which picks the columns to read, to genericOp, which writes the SQL.
 * Conditions inside $elemMatch take a separate, smaller path, compileFilterRoot. SQL's NULL stands
 * for a missing field throughout, so each negation must decide what NULL means.
 */
#include "lake/docs/filter.h"

#include <algorithm>
#include <cmath>

#include <utf8proc.h>

#include "base/format.h"
#include "lake/duck.h"
#include "lake/docs/geo.h"
#include "lake/docs/member.h"
#include "lake/docs/put.h"

namespace vexil::lake {

namespace {

using base::Json;

// Keys come out in byte order, so the order of clauses in the SQL depends on the key names alone
// and not on how the object stores them.
std::vector<std::string> sortedKeys(const Json& o) {
  std::vector<std::string> keys;
  keys.reserve(o.size());
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string joinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string o;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) o += sep;
    o += parts[i];
  }
  return o;
}

// Text of a value inside a quoted literal. Lists and objects get a diagnostic form that is not
// JSON, so an equality with one never matches a stored list or object.
std::string valueText(const Json& v) {
  // A number is spelled as JavaScript would print it, the same form sqlNumber gives, so quoted and
  // unquoted uses of one number agree.
  if (v.is_number()) return base::JsStringNumber(v.get<double>());
  if (v.is_array()) {
    std::string o = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) o += ' ';
      first = false;
      o += valueText(e);
    }
    return o + "]";
  }
  if (v.is_object()) {
    std::string o = "map[";
    bool first = true;
    for (const auto& k : sortedKeys(v)) {
      if (!first) o += ' ';
      first = false;
      o += k + ":" + valueText(v.at(k));
    }
    return o + "]";
  }
  return jsString(v);
}

// A comparison with a missing field gives NULL, and NOT NULL is still NULL, which would drop the
// row. COALESCE makes it FALSE first, so $ne and $nin keep documents that lack the field.
std::string wrapNot(const std::string& s) { return "NOT COALESCE(" + s + ", FALSE)"; }

// How one field is read: its text, its value as DOUBLE, and its JSON path inside doc. Column
// rules replace txt or num by the column, falling back to the JSON where the column is NULL.
struct FieldRead {
  // An SQL expression, not a value; it is pasted into larger conditions and may appear more than
  // once in one clause.
  std::string txt;
  std::string num;
  std::string path;   // quoted path literal
  // The raw name, kept because arrayAs builds and quotes its own path from it.
  std::string field;
};

FieldRead jsonRead(std::string_view field) {
  FieldRead r;
  r.field = std::string(field);
  r.txt = extractFrom("doc", field);
  // TRY_CAST gives NULL for text that is no number, so such a document fails the comparison
  // instead of failing the query. A stored text "5" does read as 5.
  r.num = "TRY_CAST(" + r.txt + " AS DOUBLE)";
  r.path = sqlQuote(jpath(field));
  return r;
}

// The part that matches a list holding the value.
std::string arrayPart(const FieldRead& f, const std::string& list) {
  // The type test keeps the list rule to stored arrays. The path is already a quoted literal and
  // must not be quoted again.
  return "(json_type(doc, " + f.path + ") = 'ARRAY' AND " + list + ")";
}

// Equality holds for the field itself or for an element of a stored list. For 5 the result is (num
// = 5 OR (the field is an ARRAY AND list_contains(its elements as DOUBLE, 5))). The outer
// parentheses matter, since callers join clauses with AND.
base::Result<std::string> eqForm(const FieldRead& f, const Json& v) {
  if (v.is_number()) {
    ASSIGN_OR_RETURN(std::string n, sqlNumber(v.get<double>()));
    return "(" + f.num + " = " + n + " OR " +
           arrayPart(f, "list_contains(" + arrayAs(f.field, "DOUBLE") + ", " + n + ")") + ")";
  }
  if (v.is_string()) {
    const std::string q = sqlQuoteValue(v);
    return "(" + f.txt + " = " + q + " OR " +
           arrayPart(f, "list_contains(" + arrayAs(f.field, "VARCHAR") + ", " + q + ")") + ")";
  }
  // Null means missing or null.
  if (v.is_null()) return f.txt + " IS NULL";
  // A list or an object equals nothing stored: the field's text of a stored list or object is its
  // JSON, which a string may spell too, so no text comparison can tell them apart.
  if (v.is_array() || v.is_object()) return std::string("FALSE");
  // What is left here is a boolean, compared by its text.
  return f.txt + " = " + sqlQuoteValue(v);
}

// Splits the list by kind, because numbers compare as DOUBLE and the rest as text. For [1, "a",
// null] the parts are the text IN test, its list form, the number IN test, its list form and IS
// NULL, five in all, joined with OR. The list must be an array; genericOp sees to that.
base::Result<std::string> inForm(const FieldRead& f, const Json& list) {
  std::vector<std::string> texts, nums, others;
  bool null = false;
  for (const auto& e : list) {
    if (e.is_string()) texts.push_back(sqlQuoteValue(e));
    else if (e.is_number()) {
      ASSIGN_OR_RETURN(std::string n, sqlNumber(e.get<double>()));
      nums.push_back(n);
    } else if (e.is_null()) null = true;
    else if (!e.is_array() && !e.is_object()) others.push_back(sqlQuoteValue(e));  // lists and objects: as $eq
  }
  std::vector<std::string> parts;
  if (!texts.empty()) {
    const std::string t = joinWith(texts, ", ");
    parts.push_back(f.txt + " IN (" + t + ")");
    parts.push_back(arrayPart(f, "list_has_any(" + arrayAs(f.field, "VARCHAR") + ", [" + t + "])"));
  }
  if (!nums.empty()) {
    const std::string t = joinWith(nums, ", ");
    parts.push_back(f.num + " IN (" + t + ")");
    parts.push_back(arrayPart(f, "list_has_any(" + arrayAs(f.field, "DOUBLE") + ", [" + t + "])"));
  }
  if (!others.empty()) parts.push_back(f.txt + " IN (" + joinWith(others, ", ") + ")");
  if (null) parts.push_back(f.txt + " IS NULL");
  // Reached when the list held nothing but lists and objects, which equal nothing stored. Under
  // $nin the caller's wrapNot turns this into a match for every document.
  if (parts.empty()) return std::string("FALSE");
  // A lone part can only be the IN test for booleans or IS NULL, since texts and numbers add two
  // parts each. It has no OR at its top level, so it needs no parentheses.
  if (parts.size() == 1) return parts[0];
  return "(" + joinWith(parts, " OR ") + ")";
}

// Writes the SQL for one operator, reading the field only through f, so the caller decides whether
// a column or the JSON answers. Operators that look at lists or types use f.path or f.field and so
// read the JSON whatever columns exist.
base::Result<std::string> genericOp(const FieldRead& f, std::string_view op, const Json& v) {
  if (const char* sym = relSymbol(op)) {
    if (op == "$eq") return eqForm(f, v);
    if (op == "$ne") {
      // Null equality is already an IS NULL test that never yields NULL, so its opposite can be
      // written directly without wrapNot.
      if (v.is_null()) return f.txt + " IS NOT NULL";
      ASSIGN_OR_RETURN(std::string eq, eqForm(f, v));
      return wrapNot(eq);
    }
    if (v.is_number()) {
      ASSIGN_OR_RETURN(std::string n, sqlNumber(v.get<double>()));
      return f.num + " " + sym + " " + n;
    }
    // Ordering against anything but a number is text order, in which "10" comes before "9".
    return f.txt + " " + sym + " " + sqlQuoteValue(v);
  }
  if (op == "$in" || op == "$nin") {
    const bool in = op == "$in";
    // Handled apart because inForm needs a list: nothing is in an empty one, and everything is
    // outside it.
    if (!v.is_array() || v.empty()) return std::string(in ? "FALSE" : "TRUE");
    ASSIGN_OR_RETURN(std::string s, inForm(f, v));
    return in ? s : wrapNot(s);
  }
  if (op == "$all") {
    if (!v.is_array() || v.empty()) return std::string("TRUE");
    // One element that is not a number moves the whole comparison to text: [1, 2] is looked for
    // among DOUBLEs, [1, "a"] among VARCHARs.
    const bool allNum = std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_number(); });
    std::vector<std::string> items;
    for (const auto& e : v) {
      if (allNum) {
        ASSIGN_OR_RETURN(std::string n, sqlNumber(e.get<double>()));
        items.push_back(n);
      } else {
        items.push_back(sqlQuoteValue(e));
      }
    }
    return "list_has_all(" + arrayAs(f.field, allNum ? "DOUBLE" : "VARCHAR") + ", [" + joinWith(items, ", ") + "])";
  }
  if (op == "$mod") {
    if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number())
      return base::Error("$mod needs [divisor, remainder]");
    ASSIGN_OR_RETURN(std::string d, sqlNumber(v[0].get<double>()));
    ASSIGN_OR_RETURN(std::string m, sqlNumber(v[1].get<double>()));
    return "TRY_CAST(" + f.txt + " AS BIGINT) % " + d + " = " + m;
  }
  if (op == "$size") {
    std::string n = "0";
    if (v.is_number()) {
      ASSIGN_OR_RETURN(n, sqlNumber(v.get<double>()));
    }
    return "json_array_length(doc, " + f.path + ") = " + n;
  }
  if (op == "$type") {
    auto names = mongoTypeNames(v);
    // An empty IN () is not valid SQL, so an argument that names no type becomes FALSE.
    if (names.empty()) return std::string("FALSE");
    std::vector<std::string> q;
    for (const auto& n : names) q.push_back(sqlQuote(n));
    return "json_type(doc, " + f.path + ") IN (" + joinWith(q, ", ") + ")";
  }
  if (op == "$regex") {
    // The argument is either the bare pattern or the {$regex, $options} pair that compileObject
    // builds when both sit under one field.
    Json pattern = v;
    std::string options;
    if (v.is_object()) {
      pattern = v.contains("$regex") ? v.at("$regex") : Json();
      if (v.contains("$options") && v.at("$options").is_string()) options = v.at("$options").get<std::string>();
    }
    if (options.empty()) return "regexp_matches(" + f.txt + ", " + sqlQuoteValue(pattern) + ")";
    return "regexp_matches(" + f.txt + ", " + sqlQuoteValue(pattern) + ", " + sqlQuote(options) + ")";
  }
  if (op == "$exists") {
    // Only a literal true asks for presence; any other argument asks for absence. A field holding
    // null counts as absent, as it does for equality with null.
    if (v.is_boolean() && v.get<bool>()) return f.txt + " IS NOT NULL";
    return f.txt + " IS NULL";
  }
  // The list half of eqForm without the comparison against the field itself.
  if (op == "$contains") {
    if (v.is_number()) {
      ASSIGN_OR_RETURN(std::string n, sqlNumber(v.get<double>()));
      return "list_contains(" + arrayAs(f.field, "DOUBLE") + ", " + n + ")";
    }
    return "list_contains(" + arrayAs(f.field, "VARCHAR") + ", " + sqlQuoteValue(v) + ")";
  }
  if (op == "$elemMatch") {
    if (!v.is_object()) return base::Error("$elemMatch needs an object argument");
    // The inner filter is compiled against x, the lambda's parameter below, so its fields are read
    // from each list element and not from doc. The two names must stay the same.
    ASSIGN_OR_RETURN(std::string cond, compileFilterRoot(v, "x"));
    // TRY_CAST: a field that is not a list has no elements (a CAST would fail the whole query).
    return "len(list_filter(TRY_CAST(json_extract(doc, " + f.path + ") AS JSON[]), lambda x: " + cond + ")) > 0";
  }
  return base::Errorf("unsupported operator {}", base::Quote(op));
}

// Chooses what answers for the field, then leaves the operator to genericOp. Geo and vector
// operators have their own compilers and go first. After them the _id column replaces the JSON
// outright, while index columns are only tried ahead of it. The value must already be normalized
// and checked, as cmpOp and CompileFilter do.
base::Result<std::string> cmpOpImpl(std::string_view field, std::string_view op, const Json& v,
                                    const FilterCtx* ctx) {
  if (op == "$near" || op == "$geoWithin") return geoCmp(field, op, v, ctx);
  if (op == "$similar") return vecCmp(field, v);
  FieldRead f = jsonRead(field);
  if (ctx && field == "_id" && ctx->IDColumn) {
    const char* sym = relSymbol(op);
    // A comparison with a text needs only the column. Other arguments, such as a number or null,
    // go on to the general rule with the column in place of the JSON text.
    if (sym && v.is_string()) {
      if (op == "$ne") return wrapNot("_id = " + sqlQuoteValue(v));
      return std::string("_id ") + sym + " " + sqlQuoteValue(v);
    }
    if (op == "$in" || op == "$nin") {
      const bool in = op == "$in";
      if (!v.is_array() || v.empty()) return std::string(in ? "FALSE" : "TRUE");
      // Ids are text: a list of texts compares with the column alone; other lists take the
      // general rule below, over the column.
      if (std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); })) {
        std::vector<std::string> items;
        for (const auto& e : v) items.push_back(sqlQuoteValue(e));
        std::string s = inListSQL("_id", items);
        return in ? s : wrapNot(s);
      }
    }
    // Only the text and number readings move to the column; path and field still point into the
    // JSON for the operators that need them.
    f.txt = "_id";
    f.num = "TRY_CAST(_id AS DOUBLE)";
  }
  if (ctx) {
    if (contains(ctx->IxArr, field)) {
      auto [sql, handled] = arrayColFilter(field, op, v);
      // An unhandled answer falls through to the rules below, which are complete without the list
      // column.
      if (handled) return sql;
    }
    // The columns hold exactly what the JSON rule reads (filled through the same path); a member
    // without the column reads NULL there, and the JSON answers instead.
    if (contains(ctx->IxNum, field)) f.num = "COALESCE(ix_" + nonIdent(field) + ", " + f.num + ")";
    // _id is left out because its text may already be the _id column set above, which needs no
    // fallback.
    if (contains(ctx->IxText, field) && field != "_id") {
      f.txt = "COALESCE(ixt_" + nonIdent(field) + ", " + f.txt + ")";
      // With only a text column, the number is cast from that column's text. With a number column
      // as well, the reading set from it just above is kept.
      if (!contains(ctx->IxNum, field)) f.num = "TRY_CAST(" + f.txt + " AS DOUBLE)";
    }
  }
  return genericOp(f, op, v);
}

// Compiles one filter object, calling itself for $and, $or and $not. The result is a bare "a AND
// b" without outer parentheses, so a caller must place it where AND binds tightly enough. Expects
// a normalized, checked filter.
base::Result<std::string> compileObject(const Json& filter, const FilterCtx* ctx) {
  std::vector<std::string> clauses;
  for (const auto& key : sortedKeys(filter)) {
    const Json& v = filter.at(key);
    if (key == "$and" || key == "$or") {
      if (!v.is_array()) return base::Errorf("{} needs an array", key);
      if (v.empty()) {
        // These are the neutral values: an AND of nothing holds, an OR of nothing does not.
        clauses.push_back(key == "$and" ? "TRUE" : "FALSE");
        continue;
      }
      std::vector<std::string> parts;
      for (const auto& e : v) {
        if (!e.is_object()) return base::Errorf("{} elements must be filter objects", key);
        ASSIGN_OR_RETURN(std::string c, e.empty() ? base::Result<std::string>(std::string("TRUE"))
                                                  : compileObject(e, ctx));
        parts.push_back(c);
      }
      // The parts need no parentheses of their own, since AND binds tighter than OR:
      // [{"a":1,"b":2},{"c":3}] under $or becomes (A AND B OR C). The outer pair keeps that OR
      // from mixing with neighbouring clauses.
      clauses.push_back("(" + joinWith(parts, key == "$and" ? " AND " : " OR ") + ")");
    } else if (key == "$not") {
      if (!v.is_object()) return base::Error("$not needs a filter object");
      std::string c = "TRUE";
      if (!v.empty()) {
        ASSIGN_OR_RETURN(c, compileObject(v, ctx));
      }
      // A document the inner filter cannot judge (a missing field) is outside it.
      clauses.push_back("NOT COALESCE(" + c + ", FALSE)");
    } else if (key == "$text") {
      ASSIGN_OR_RETURN(std::string c, textClause(v, ctx));
      clauses.push_back(c);
    } else if (!v.is_object()) {
      // A bare value is shorthand for $eq, so {"n": 5} and {"n": {"$eq": 5}} give the same SQL.
      ASSIGN_OR_RETURN(std::string c, cmpOpImpl(key, "$eq", v, ctx));
      clauses.push_back(c);
    } else {
      // Each key of the object is taken as an operator and the results must all hold: {"n":
      // {"$gte": 2, "$lt": 5}} adds two clauses. A nested object such as {"a": {"b": 1}} is
      // therefore an error about operator "b", not a match on a sub-document.
      for (const auto& op : sortedKeys(v)) {
        // The options are no operator of their own; they are read together with $regex below.
        if (op == "$options") continue;
        Json val = v.at(op);
        if (op == "$regex" && v.contains("$options"))
          val = Json{{"$regex", v.at("$regex")}, {"$options", v.at("$options")}};
        ASSIGN_OR_RETURN(std::string c, cmpOpImpl(key, op, val, ctx));
        clauses.push_back(c);
      }
    }
  }
  if (clauses.empty()) return std::string("TRUE");
  return joinWith(clauses, " AND ");
}

// The "$type" codes and the names they stand for.
constexpr std::pair<int, const char*> typeNames[] = {{1, "double"}, {2, "string"}, {3, "object"},
                                                     {4, "array"},  {8, "bool"},   {10, "null"},
                                                     {16, "int"},   {18, "long"},  {19, "decimal"}};

// Appends to out the names DuckDB's json_type reports for a type name, ignoring case. It adds to
// what out already holds, so a list of types gathers into one.
std::string typeNameToJSONTypes(const std::string& name, std::vector<std::string>& out) {
  std::string l = name;
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l.empty()) return "";
  if (l == "int" || l == "long" || l == "double" || l == "number" || l == "decimal") {
    // json_type names a number by how it is stored, so every numeric name stands for all three:
    // "int" also matches a stored 1.5.
    out.insert(out.end(), {"UBIGINT", "BIGINT", "DOUBLE"});
  } else if (l == "string") {
    out.push_back("VARCHAR");
  } else if (l == "bool" || l == "boolean") {
    out.push_back("BOOLEAN");
  } else if (l == "null") {
    out.push_back("NULL");
  } else if (l == "array") {
    out.push_back("ARRAY");
  } else if (l == "object") {
    out.push_back("OBJECT");
  } else {
    // Any other name is passed on in upper case, so DuckDB's own names work too: "ubigint" becomes
    // UBIGINT.
    std::string u = name;
    for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.push_back(u);
  }
  return "";
}

// Takes a code, a name or a list of either, nested to any depth. Code 16 becomes "int" and then
// three json_type names. An unknown code adds nothing, and repeats are kept, which an IN list
// tolerates.
void typeNamesInto(const Json& v, std::vector<std::string>& out) {
  if (v.is_number()) {
    const double d = v.get<double>();
    for (const auto& [c, n] : typeNames)
      if (d == c) typeNameToJSONTypes(n, out);
  } else if (v.is_string()) {
    typeNameToJSONTypes(v.get<std::string>(), out);
  } else if (v.is_array()) {
    for (const auto& e : v) typeNamesInto(e, out);
  }
}

// Lowers UTF-8 text one code point at a time, so search words beyond ASCII are folded too. Each
// turn uses up at least one byte, so malformed input still ends the loop.
std::string lowerText(std::string_view s) {
  std::string o;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // not UTF-8: the byte stays as it is
      o += static_cast<char>(*p);
      p++;
      left--;
      continue;
    }
    // Four bytes is the longest UTF-8 form of a code point.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    o.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return o;
}

// ASCII blanks only, whatever the locale; other Unicode spaces stay inside a word.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Returns null for an operator that is not a plain comparison; callers use that as the test for
// which rule applies.
const char* relSymbol(std::string_view op) {
  if (op == "$gt") return ">";
  if (op == "$gte") return ">=";
  if (op == "$lt") return "<";
  if (op == "$lte") return "<=";
  if (op == "$eq") return "=";
  if (op == "$ne") return "!=";
  return nullptr;
}

// The text goes into the SQL unquoted, where an infinity or NaN would not be a number literal, so
// numbers written that way must pass through here.
base::Result<std::string> sqlNumber(double v) {
  if (!std::isfinite(v)) return base::Error("filter number is not finite");
  return base::JsStringNumber(v);
}

// Goes through lists and objects to any depth. Object keys are checked as well as values, because
// field names also end up inside SQL literals. Integers need no test, being always finite.
base::Status checkFilterValue(const base::Json& v) {
  if (v.is_string()) {
    if (v.get_ref<const std::string&>().find('\0') != std::string::npos)
      return base::Error("filter text holds a NUL character");
  } else if (v.is_number_float()) {
    if (!std::isfinite(v.get<double>())) return base::Error("filter number is not finite");
  } else if (v.is_array()) {
    for (const auto& e : v) RETURN_IF_ERROR(checkFilterValue(e));
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key().find('\0') != std::string::npos) return base::Error("filter text holds a NUL character");
      RETURN_IF_ERROR(checkFilterValue(it.value()));
    }
  }
  return base::OkStatus();
}

std::string sqlQuoteValue(const base::Json& v) { return sqlQuote(valueText(v)); }

// Gives NULL rather than an error when the field cannot be read as such a list, so a list test on
// it does not match.
std::string arrayAs(std::string_view field, std::string_view elemType) {
  return "TRY_CAST(json_extract(doc, " + sqlQuote(jpath(field)) + ") AS " + std::string(elemType) + "[])";
}

// The items must be finished SQL literals and there must be at least one. A single item becomes
// plain equality, col = 'a'; two become list_contains(['a', 'b'], col).
std::string inListSQL(std::string_view col, const std::vector<std::string>& items) {
  if (items.size() == 1) return std::string(col) + " = " + items[0];
  return "list_contains([" + joinWith(items, ", ") + "], " + std::string(col) + ")";
}

// Makes every number a double, so 3 and 3.0 compile alike. Integers beyond 2^53 may be rounded:
// 9007199254740993 becomes 9007199254740992.
base::Json normalizeNumbers(const base::Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return base::Json(v.get<double>());
  if (v.is_array()) {
    base::Json o = base::Json::array();
    for (const auto& e : v) o.push_back(normalizeNumbers(e));
    return o;
  }
  if (v.is_object()) {
    base::Json o = base::Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = normalizeNumbers(it.value());
    return o;
  }
  return v;
}

// The result is empty when the argument names no known type, and may hold a name twice.
std::vector<std::string> mongoTypeNames(const base::Json& v) {
  std::vector<std::string> out;
  typeNamesInto(v, out);
  return out;
}

std::pair<std::string, bool> arrayColFilter(std::string_view, std::string_view, const base::Json&) {
  // The "ixa_" column holds each element as JSON, while the JSON rule compares an element's text
  // and its value as a number ("5" equals 5 there, and a scalar field equals its value). No
  // list-column form answers every stored value alike, so the column is never used for filters.
  return {"", false};
}

base::Result<std::string> cmpOp(std::string_view field, std::string_view op, const base::Json& value,
                                const FilterCtx* ctx) {
  // The field and operator arrive beside the value, so checkFilterValue does not see them and they
  // are tested here.
  if (field.find('\0') != std::string_view::npos || op.find('\0') != std::string_view::npos)
    return base::Error("filter text holds a NUL character");
  base::Json v = normalizeNumbers(value);
  RETURN_IF_ERROR(checkFilterValue(v));
  return cmpOpImpl(field, op, v, ctx);
}

base::Result<std::string> CompileFilter(const base::Json& filter, const FilterCtx* ctx) {
  // Null and {} both mean no condition, so every row passes.
  if (filter.is_null() || (filter.is_object() && filter.empty())) return std::string("TRUE");
  if (!filter.is_object()) return base::Error("filter must be a JSON object");
  // Done once on the whole filter, so the recursive compilers can take plain doubles and clean
  // text for granted.
  base::Json f = normalizeNumbers(filter);
  RETURN_IF_ERROR(checkFilterValue(f));
  return compileObject(f, ctx);
}

// Compiles the conditions on one list element, reading fields from root instead of doc. It takes
// no FilterCtx because index columns describe whole documents. The rules are narrower than
// genericOp's: fewer operators, and a list inside the element is not searched for the value.
base::Result<std::string> compileFilterRoot(const base::Json& filter, std::string_view root) {
  if (filter.is_null() || filter.empty()) return std::string("TRUE");
  if (!filter.is_object()) return base::Error("$elemMatch needs an object argument");
  std::vector<std::string> parts;
  for (const auto& key : sortedKeys(filter)) {
    const base::Json& v = filter.at(key);
    const std::string fx = extractFrom(root, key);
    if (!v.is_object()) {
      if (v.is_number()) {
        ASSIGN_OR_RETURN(std::string n, sqlNumber(v.get<double>()));
        parts.push_back("TRY_CAST(" + fx + " AS DOUBLE) = " + n);
      } else if (v.is_null()) {
        parts.push_back(fx + " IS NULL");
      } else if (v.is_array()) {
        parts.push_back("FALSE");  // a list equals nothing stored
      } else {
        parts.push_back(fx + " = " + sqlQuoteValue(v));
      }
      continue;
    }
    for (const auto& op : sortedKeys(v)) {
      const base::Json& o = v.at(op);
      // Unlike genericOp, $ne is not wrapped here: an element without the field compares as NULL
      // and list_filter leaves it out.
      if (const char* sym = relSymbol(op)) {
        if (o.is_number()) {
          ASSIGN_OR_RETURN(std::string n, sqlNumber(o.get<double>()));
          parts.push_back("TRY_CAST(" + fx + " AS DOUBLE) " + sym + " " + n);
        } else if (o.is_null() && (op == "$eq" || op == "$ne")) {
          parts.push_back(fx + (op == "$eq" ? " IS NULL" : " IS NOT NULL"));
        } else if ((o.is_array() || o.is_object()) && (op == "$eq" || op == "$ne")) {
          // A list or an object equals nothing stored; every present value differs from it.
          parts.push_back(op == "$eq" ? std::string("FALSE") : fx + " IS NOT NULL");
        } else {
          parts.push_back(fx + " " + sym + " " + sqlQuoteValue(o));
        }
      } else if (op == "$in") {
        if (!o.is_array() || o.empty()) {
          parts.push_back("FALSE");
          continue;
        }
        std::vector<std::string> items;
        bool null = false;
        for (const auto& e : o) {
          if (e.is_null()) null = true;
          else if (!e.is_array() && !e.is_object()) items.push_back(sqlQuoteValue(e));
        }
        std::string s = items.empty() ? "" : fx + " IN (" + joinWith(items, ", ") + ")";
        // A null needs its own test because IN never matches NULL. For ["a", null] the result is
        // (field IN ('a') OR field IS NULL), in parentheses because the parts are joined with AND.
        if (null) s = s.empty() ? fx + " IS NULL" : "(" + s + " OR " + fx + " IS NULL)";
        parts.push_back(s.empty() ? std::string("FALSE") : s);
      } else if (op == "$exists") {
        parts.push_back(fx + (o.is_boolean() && o.get<bool>() ? " IS NOT NULL" : " IS NULL"));
      } else {
        // Refusing the whole filter is better than skipping the operator, which would match more
        // elements than were asked for.
        return base::Errorf("operator {} not supported inside $elemMatch", base::Quote(op));
      }
    }
  }
  if (parts.empty()) return std::string("TRUE");
  return joinWith(parts, " AND ");
}

// Every word of the search must occur somewhere in the indexed fields, in any order and as a plain
// substring. "Red Fox" becomes the terms red and fox, so a text holding "foxes are redder"
// matches.
base::Result<std::string> textClause(const base::Json& spec, const FilterCtx* ctx) {
  if (!ctx || ctx->TextIndex.empty())
    return base::Error(
        "$text needs a text index — declare one with: doc text-index <collection> <field>…");
  std::string search;
  if (spec.is_object() && spec.contains("$search") && spec.at("$search").is_string())
    search = spec.at("$search").get<std::string>();
  else if (spec.is_string())
    search = spec.get<std::string>();
  std::vector<std::string> terms;
  std::string cur;
  for (char c : search) {
    if (isSpace(c)) {
      if (!cur.empty()) terms.push_back(lowerText(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) terms.push_back(lowerText(cur));
  // A search without words matches nothing; joining no terms would leave an empty pair of
  // parentheses.
  if (terms.empty()) return std::string("FALSE");
  std::vector<std::string> fields;
  for (const auto& f : ctx->TextIndex) fields.push_back(extractFrom("doc", f));
  // concat_ws skips NULLs, so a document lacking one indexed field is still searched in the
  // others. The text is lowered because contains is case-sensitive and the terms are already in
  // lower case.
  std::string hay = "lower(concat_ws(' ', " + joinWith(fields, ", ") + "))";
  // A member written before the text index reads NULL in the column.
  if (ctx->TextCol) hay = "COALESCE(ixs_text, " + hay + ")";
  std::vector<std::string> parts;
  for (const auto& t : terms) parts.push_back("contains(" + hay + ", " + sqlQuote(t) + ")");
  return "(" + joinWith(parts, " AND ") + ")";
}

}  // namespace vexil::lake
