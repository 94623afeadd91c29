/*
 * Decides in memory whether a document passes a filter, with a third answer for cases it leaves to
 * the SQL side. matchPartial hands the document to filterTri, which walks the filter's keys,
 * recurses into $and and $or, and sends each plain field through fieldTri to opTri and the
 * comparison helpers. The value compared comes from fieldValueOf, where a discarded Json stands
 * for a missing key and stays distinct from null. Unknown travels up unless a definite answer
 * settles the result first, and matchPartial then reports it as matched with known = false.
 */
#include "lake/docs/matcher.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "lake/docs/filter.h"

namespace vexil::lake {

namespace {

using base::Json;

// The answer of one condition: what the compiled SQL selects, or unknown where it depends on
// DuckDB's casts or on an operator the matcher does not evaluate.
enum class Tri { No, Yes, Unknown };

Tri fromBool(bool b) { return b ? Tri::Yes : Tri::No; }
// Unknown stays Unknown under negation, so $ne and $nin cannot turn an undecided comparison into
// an answer.
Tri negate(Tri t) { return t == Tri::Unknown ? t : (t == Tri::Yes ? Tri::No : Tri::Yes); }

bool absentOrNull(const Json& v) { return v.is_discarded() || v.is_null(); }

std::vector<std::string> sortedKeys(const Json& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Equality as the SQL "$eq" decides it (a missing or null field reads NULL there).
Tri eqTri(const Json& v, const Json& operand) {
  if (operand.is_null()) return fromBool(absentOrNull(v));
  // Must follow the null operand test: {} against null is Yes, while {} against 2 is No, which $ne
  // then negates into a match.
  if (absentOrNull(v)) return Tri::No;
  if (v.is_array() || operand.is_array() || operand.is_object()) return Tri::Unknown;
  if (operand.is_number()) {
    if (v.is_number()) return fromBool(v.get<double>() == operand.get<double>());
    if (v.is_string()) return Tri::Unknown;  // "5" reads as 5
    return Tri::No;
  }
  if (operand.is_string()) {
    if (v.is_string()) return fromBool(v.get_ref<const std::string&>() == operand.get_ref<const std::string&>());
    return Tri::Unknown;  // a number's, boolean's or object's text
  }
  if (operand.is_boolean()) {
    if (v.is_boolean()) return fromBool(v.get<bool>() == operand.get<bool>());
    if (v.is_string()) return Tri::Unknown;  // "true" against true
    return Tri::No;
  }
  return Tri::Unknown;
}

// Reduces the comparison to the sign c and reads it through the operator; opTri passes only the
// four range operators, so the last return is $lte. A missing or null field matches none of them.
// Against the number 5, the text "6" is Unknown but true is a plain No.
Tri relTri(std::string_view op, const Json& v, const Json& operand) {
  if (!operand.is_number() && !operand.is_string()) return Tri::Unknown;
  if (absentOrNull(v)) return Tri::No;
  int c = 0;
  if (operand.is_number()) {
    if (v.is_string()) return Tri::Unknown;
    if (!v.is_number()) return Tri::No;
    auto [o, ok] = compareJSON(v, operand);
    (void)ok;
    c = o;
  } else {
    if (!v.is_string()) return Tri::Unknown;
    c = compareJSON(v, operand).first;
  }
  if (op == "$gt") return fromBool(c == 1);
  if (op == "$gte") return fromBool(c >= 0);
  if (op == "$lt") return fromBool(c == -1);
  return fromBool(c <= 0);
}

Tri typeTri(const Json& v, const Json& spec) {
  // Only a discarded value counts as absent here. A stored null goes on to the next test, so $type
  // can match it but cannot match a missing field.
  if (v.is_discarded()) return Tri::No;
  const auto names = mongoTypeNames(spec);
  auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  if (v.is_null()) return fromBool(has("NULL"));
  if (v.is_boolean()) return fromBool(has("BOOLEAN"));
  if (v.is_string()) return fromBool(has("VARCHAR"));
  if (v.is_array()) return fromBool(has("ARRAY"));
  if (v.is_object()) return fromBool(has("OBJECT"));
  // A number's json_type depends on how its digits are written.
  const int n = has("UBIGINT") + has("BIGINT") + has("DOUBLE");
  if (n == 0) return Tri::No;
  // A spec that names all three number types covers a number however it is written. One that names
  // fewer leaves it open: 1 against "ubigint" gives n = 1 and so Unknown.
  return n == 3 ? Tri::Yes : Tri::Unknown;
}

Tri opTri(std::string_view op, const Json& v, const Json& operand) {
  if (op == "$eq") return eqTri(v, operand);
  if (op == "$ne") {
    if (operand.is_null()) return fromBool(!absentOrNull(v));
    return negate(eqTri(v, operand));
  }
  if (op == "$in" || op == "$nin") {
    if (!operand.is_array()) return Tri::Unknown;
    Tri any = Tri::No;
    // An Unknown element does not end the loop, because a later one may still match: 5 in ["5", 5]
    // is Unknown first and then Yes. Without a Yes, one Unknown outweighs any number of No
    // answers.
    for (const auto& e : operand) {
      Tri t = eqTri(v, e);
      if (t == Tri::Yes) {
        any = Tri::Yes;
        break;
      }
      if (t == Tri::Unknown) any = Tri::Unknown;
    }
    return op == "$in" ? any : negate(any);
  }
  if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") return relTri(op, v, operand);
  if (op == "$type") return typeTri(v, operand);
  if (op == "$exists") {
    // Only the boolean true asks for presence; any other operand, 1 included, asks for absence. A
    // stored null counts as absent.
    const bool want = operand.is_boolean() && operand.get<bool>();
    return fromBool(want == !absentOrNull(v));
  }
  return Tri::Unknown;
}

Tri fieldTri(const Json& doc, const std::string& field, const Json& cond) {
  const Json v = fieldValueOf(doc, field);
  if (!cond.is_object()) return eqTri(v, cond);
  // The operators are joined by AND, and the first answer other than Yes is returned, even an
  // Unknown that a later No would have settled. An empty condition object therefore matches.
  for (const auto& op : sortedKeys(cond)) {
    if (op == "$options") continue;  // adds nothing by itself
    if (op.empty() || op[0] != '$') return Tri::Unknown;
    Tri t = opTri(op, v, cond.at(op));
    if (t != Tri::Yes) return t;
  }
  return Tri::Yes;
}

Tri filterTri(const Json& doc, const Json& filter) {
  if (filter.is_null()) return Tri::Yes;
  if (!filter.is_object()) return Tri::Unknown;
  // The first key that is not a Yes ends the walk, so visiting order can decide between No and
  // Unknown. For {"a": 1} and {"b": {"$regex": "x"}, "a": 3}, a comes first and gives a known No;
  // b first would give Unknown.
  for (const auto& key : sortedKeys(filter)) {
    const Json& v = filter.at(key);
    Tri t;
    if (key == "$and" || key == "$or") {
      if (!v.is_array() || !std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_object(); }))
        return Tri::Unknown;
      const bool isAnd = key == "$and";
      // These starting values are also the answers for an empty list: $and matches and $or does
      // not.
      t = isAnd ? Tri::Yes : Tri::No;
      bool unknown = false;
      for (const auto& e : v) {
        Tri u = filterTri(doc, e);
        if (u == Tri::Unknown) unknown = true;
        else if (isAnd && u == Tri::No) t = Tri::No;
        else if (!isAnd && u == Tri::Yes) t = Tri::Yes;
      }
      // A definite false inside $and, or a definite match inside $or, decides it alone.
      if (unknown && !(isAnd ? t == Tri::No : t == Tri::Yes)) t = Tri::Unknown;
    } else if (!key.empty() && key[0] == '$') {
      t = Tri::Unknown;
    } else {
      t = fieldTri(doc, key, v);
    }
    if (t != Tri::Yes) return t;
  }
  return Tri::Yes;
}

}  // namespace

// Walks a pointer down the document and copies only the value it ends on. An empty segment looks
// up the empty key, so "a." means key "" inside a.
base::Json fieldValueOf(const base::Json& doc, std::string_view path) {
  const Json* at = &doc;
  size_t start = 0;
  while (true) {
    if (!at->is_object()) return Json(Json::value_t::discarded);
    size_t dot = path.find('.', start);
    std::string seg(path.substr(start, dot == std::string_view::npos ? path.npos : dot - start));
    auto it = at->find(seg);
    if (it == at->end()) return Json(Json::value_t::discarded);
    at = &*it;
    if (dot == std::string_view::npos) return *at;
    start = dot + 1;
  }
}

bool jsonEqual(const base::Json& a, const base::Json& b) {
  // Numbers are normalized before the text is made, so 2.0 and 2 compare equal. A discarded value
  // is written as null without reaching the serializer.
  auto canon = [](const Json& v) { return v.is_discarded() ? std::string("null") : base::CanonicalJson(normalizeNumbers(v)); };
  return canon(a) == canon(b);
}

std::pair<int, bool> compareJSON(const base::Json& a, const base::Json& b) {
  if (a.is_number() && b.is_number()) {
    // Both sides are read as doubles, so integers beyond 2^53 may tie: 9007199254740993 and
    // 9007199254740992 give 0.
    const double x = a.get<double>(), y = b.get<double>();
    if (x < y) return {-1, true};
    if (x > y) return {1, true};
    return {0, true};  // equal, or a NaN
  }
  if (a.is_string() && b.is_string()) {
    const int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return {c < 0 ? -1 : (c > 0 ? 1 : 0), true};
  }
  return {0, false};
}

// An Unknown becomes false here, unlike in matchPartial, where it becomes a match.
bool typeIs(const base::Json& value, const base::Json& spec) { return typeTri(value, spec) == Tri::Yes; }

PartialMatch matchPartial(const base::Json& doc, const base::Json& filter) {
  switch (filterTri(doc, filter)) {
    case Tri::Yes:
      return {true, true};
    case Tri::No:
      return {false, true};
    case Tri::Unknown:
      break;
  }
  // matched stays true when the answer is unknown, so a caller that reads matched alone still
  // holds the document to the index.
  return {true, false};
}

}  // namespace vexil::lake
