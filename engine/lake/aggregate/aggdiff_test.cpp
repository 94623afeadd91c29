// Differential test of aggregation pipelines: a seeded generator of documents and pipelines, a
// small reference evaluator of the pipeline rules, and the compiled DuckDB query, compared over
// the collection as written, after a full compaction with every field indexed, and over a base
// with deltas. Orders the rules leave undefined compare as multisets.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/files.h"
#include "lake/aggregate/aggregate.h"
#include "lake/docs/compact.h"
#include "lake/duck.h"
#include "lake/docs/indexspec.h"
#include "lake/docs/member.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/libfixture_test.h"
#include "lake/tables/views.h"

namespace vexil::lake {
namespace {

using base::Json;
using V = std::optional<Json>;  // nullopt: SQL NULL (a missing value)
using testing::kDuck;

// ---- DuckDB's text forms ---------------------------------------------------------------------

// A DOUBLE as DuckDB's JSON writer prints it: shortest round-trip digits, fixed notation from
// 1e-7 (exclusive) up to 1e21 (exclusive) with ".0" on whole numbers, else "<digits>e<exp>".
std::string duckDouble(double v) {
  // Zero is handled first because its scientific form would lose the ".0" rule. Negative zero also
  // satisfies v == 0, so the sign bit is what tells "-0.0" from "0.0".
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars yields the shortest digits that read back as the same double, so
  // 2.5 gives "2.5e+00". The sign, the digits and the exponent are then taken apart and laid out
  // again. The value must be finite: "inf" has no exponent for stoi to read.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  size_t e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  std::string digits = s.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  std::string out;
  // Works on the decimal exponent of the leading digit: -6 to 20 is written out in full, the rest
  // with an exponent. 1e21 has exponent 21 and prints "1e21"; 1.5e-7 prints "1.5e-7", without the
  // plus sign or zero padding that to_chars writes.
  if (exp >= 21 || exp <= -7) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exp);
  } else if (exp < 0) {
    // For 0.00025 the digits are "25" and the exponent is -4, so three zeros go between the point
    // and the digits.
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    // A whole number is padded with zeros up to its units place: 1500 has digits "15" and exponent
    // 3, so two zeros and ".0" follow. With more digits than that, the point falls inside them:
    // "1225" with exponent 1 is "12.25".
    if (digits.size() <= static_cast<size_t>(exp) + 1) {
      out = digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
    }
  }
  return neg ? "-" + out : out;
}

std::string duckText(const Json& v);
std::string duckString(const std::string& s) { return base::JsonQuote(s); }
// Prints compact JSON text recursively, with object members in the order the Json iterates them.
// The text doubles as an identity: $in, $group keys and the final comparison use it, so a change
// here alters which values count as equal.
std::string duckText(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Integers keep their bare form, so 2 prints "2" while the double 2.0 prints "2.0". Values that
  // differ in just this way are distinct for $in and $group.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return duckDouble(v.get<double>());
  if (v.is_string()) return duckString(v.get<std::string>());
  std::string o;
  if (v.is_array()) {
    o = "[";
    for (size_t i = 0; i < v.size(); i++) o += (i ? "," : "") + duckText(v[i]);
    return o + "]";
  }
  o = "{";
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    o += (first ? "" : ",") + duckString(it.key()) + ":" + duckText(it.value());
    first = false;
  }
  return o + "}";
}

// Text-to-DOUBLE as DuckDB casts, probed once for the texts the generator can produce.
std::map<std::string, std::optional<double>> g_cast;

// Looks in the probed table first, where a stored nullopt means that DuckDB refused the text.
// Other texts go through a narrow local rule: outer spaces are dropped and the whole remainder
// must read as a decimal number. The test must therefore fill g_cast before it evaluates a
// pipeline.
std::optional<double> castDouble(const std::string& s) {
  auto it = g_cast.find(s);
  if (it != g_cast.end()) return it->second;
  // Texts made by computation: plain decimal numbers only.
  char* end = nullptr;
  std::string t = s;
  while (!t.empty() && t.back() == ' ') t.pop_back();
  size_t a = t.find_first_not_of(' ');
  if (a == std::string::npos) return std::nullopt;
  t = t.substr(a);
  // strtod alone would also accept "inf", "nan" and hexadecimal forms, so texts with other
  // characters are turned away before it runs.
  if (t.find_first_not_of("0123456789.eE+-") != std::string::npos) return std::nullopt;
  double d = std::strtod(t.c_str(), &end);
  // A text that is read just in part, such as "6-6", is not a number.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d;
}

// ---- Reference values ------------------------------------------------------------------------

V text(const V& v) {  // json_extract_string(j, '$')
  // Missing values and JSON null both become SQL NULL here. Strings lose their quotes, and other
  // values become their JSON text, so true gives "true" and [1,2] gives "[1,2]".
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return *v;
  std::string t = duckText(*v);
  return Json(t);
}
// Numbers take the detour through text, as strings do, so a numeric string counts as a number and
// true does not. The detour also rounds large integers: 9007199254740993 comes back as the double
// 9007199254740992.
std::optional<double> num(const V& v) {
  V t = text(v);
  if (!t) return std::nullopt;
  return castDouble(t->get<std::string>());
}
// Infinity and NaN have no JSON form, so a computed result that is not finite becomes NULL.
V dbl(std::optional<double> d) {
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return Json(*d);
}
// The two-valued truth of a plain value. Missing and null are false, numbers are false at zero,
// and three particular strings are false. Arrays and objects are true even when they are empty.
bool truth(const V& v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    return s != "false" && s != "0" && s != "null";
  }
  return true;
}
// Compares as numbers when both sides convert, else both as text. So "010" equals 10 once both
// cast to 10, while 10 against "x" compares the texts "10" and "x" byte by byte. A null or missing
// side makes the result NULL, for $ne as well.
std::optional<bool> compare(const std::string& op, const V& a, const V& b) {
  auto na = num(a), nb = num(b);
  auto cmp = [&](auto x, auto y) -> bool {
    if (op == "$eq") return x == y;
    if (op == "$ne") return x != y;
    if (op == "$gt") return x > y;
    if (op == "$gte") return x >= y;
    if (op == "$lt") return x < y;
    return x <= y;
  };
  if (na && nb) return cmp(*na, *nb);
  auto sa = text(a), sb = text(b);
  if (!sa || !sb) return std::nullopt;
  return cmp(sa->get<std::string>(), sb->get<std::string>());
}
V boolV(std::optional<bool> b) {
  if (!b) return std::nullopt;
  return Json(*b);
}

// JSON Merge Patch as DuckDB applies it: kept keys first in their order, then the patched ones.
Json mergePatch(const Json* orig, const Json& patch) {
  // A patch that is not an object replaces the old value whole, which is also how the recursion
  // ends.
  if (!patch.is_object()) return patch;
  Json base = orig && orig->is_object() ? *orig : Json::object();
  Json out = Json::object();
  // Patched keys are left out of this first pass, so they move to the end: {"a":1,"b":2} patched
  // with {"a":3} gives {"b":2,"a":3}. Results are compared with their key order, so this order
  // matters.
  for (auto it = base.begin(); it != base.end(); ++it)
    if (!patch.contains(it.key())) out[it.key()] = it.value();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    // A null in the patch removes the key. $unset relies on this, and it is why an $addFields
    // value that evaluates to NULL leaves the document without that field.
    if (it.value().is_null()) continue;
    auto o = base.find(it.key());
    // With no old value the merge still runs, against nothing, so that nulls nested in the patch
    // are stripped there too: {"o":{"p":null}} adds "o" as {}.
    out[it.key()] = mergePatch(o == base.end() ? nullptr : &*o, it.value());
  }
  return out;
}

// Follows dotted names through objects alone; an array or scalar in the middle of the path gives
// NULL. A key that exists with a JSON null returns that JSON null, which $ifNull, $type and $group
// tell apart from a missing key.
V path(const V& doc, const std::string& p) {
  if (!doc) return std::nullopt;
  const Json* at = &*doc;
  size_t s = 0;
  while (true) {
    size_t dot = p.find('.', s);
    std::string seg = p.substr(s, dot == std::string::npos ? std::string::npos : dot - s);
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(seg);
    if (it == at->end()) return std::nullopt;
    at = &*it;
    if (dot == std::string::npos) break;
    s = dot + 1;
  }
  return *at;
}

// A JSON list as DuckDB's JSON[] cast gives it: null elements become SQL NULL.
std::optional<std::vector<V>> listOf(const V& v) {
  if (!v || v->is_null()) return std::nullopt;
  std::vector<V> out;
  for (const auto& e : *v) out.push_back(e.is_null() ? V() : V(e));
  return out;
}
// The way back from listOf: SQL NULL elements are written as JSON null, so the list keeps its
// length.
Json listJSON(const std::vector<V>& l) {
  Json a = Json::array();
  for (const auto& e : l) a.push_back(e ? *e : Json());
  return a;
}

// ---- The reference evaluator -----------------------------------------------------------------

// An integer written in the pipeline (its number form is the bare literal).
bool intLiteral(const Json& e) { return e.is_number_integer() || e.is_number_unsigned(); }

// Evaluates expressions and stages directly on Json values. The scope is a stack of the $map and
// $filter variables now bound. The undefined flag is set and not cleared again, so a pipeline
// needs a fresh Ref; when it is set, the caller must not compare the result.
struct Ref {
  std::vector<std::pair<std::string, V>> scope;
  bool undefined = false;  // the result depends on an order the rules leave open

  V lookupVar(const std::string& s) {
    // Searches from the innermost binding outwards. A longer reference must continue with a dot,
    // so "$$v1" does not match "$$v10", while "$$v1.p" reads field p of the bound value.
    for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
      std::string v = "$$" + it->first;
      if (s == v) return it->second;
      if (s.rfind(v + ".", 0) == 0) return path(it->second, s.substr(v.size() + 1));
    }
    ADD_FAILURE() << "unbound " << s;
    return std::nullopt;
  }
  // A number written in the pipeline is used as it stands; everything else is evaluated and then
  // cast through its text.
  std::optional<double> evalNum(const Json& e, const V& doc) {
    if (e.is_number()) return e.get<double>();
    return num(eval(e, doc));
  }
  V evalStr(const Json& e, const V& doc) {
    // A string without a leading "$" is itself. Others are field or variable references, and their
    // value is turned into text.
    if (e.is_string() && (e.get<std::string>().empty() || e.get<std::string>()[0] != '$')) return e;
    return text(eval(e, doc));
  }
  V eval(const Json& e, const V& doc) {
    // A null written in the pipeline is SQL NULL, not JSON null; it turns into JSON null when an
    // array or object is built around it.
    if (e.is_null()) return std::nullopt;
    if (e.is_boolean()) return e;
    if (e.is_number()) {
      double d = e.get<double>();
      // Whole numbers below 1e15 in size become integers, so a literal 3.0 comes out as 3 while
      // 2.5 stays a double. The bound keeps the cast to int64_t in range.
      if (d == std::trunc(d) && std::fabs(d) < 1e15) return Json(static_cast<int64_t>(d));
      return Json(d);
    }
    if (e.is_string()) {
      const std::string& s = e.get_ref<const std::string&>();
      if (s.rfind("$$", 0) == 0) return lookupVar(s);
      if (!s.empty() && s[0] == '$') return path(doc, s.substr(1));
      return e;
    }
    if (e.is_array()) {
      Json a = Json::array();
      for (const auto& el : e) {
        V v = eval(el, doc);
        // A missing element holds its place as null, so the array keeps the length that was
        // written.
        a.push_back(v ? *v : Json());
      }
      return a;
    }
    // A single key starting with "$" marks an operator call; other objects are templates whose
    // values are evaluated one by one.
    if (e.size() == 1 && e.begin().key()[0] == '$') return op(e.begin().key(), e.begin().value(), doc);
    Json o = Json::object();
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    // Built objects have their fields in sorted order, whatever order the pipeline wrote them in.
    // The comparison of results sees key order, so this must agree with the compiled query.
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) {
      V v = eval(e.at(k), doc);
      o[k] = v ? *v : Json();
    }
    return o;
  }
  // The truth form, three-valued as SQL is: nullopt is NULL.
  std::optional<bool> evalBool(const Json& e, const V& doc) {
    if (e.is_boolean()) return e.get<bool>();
    if (e.is_object() && e.size() == 1) {
      const std::string& o = e.begin().key();
      const Json& a = e.begin().value();
      if (o == "$and" || o == "$or") {
        const bool isAnd = o == "$and";
        // One deciding operand outweighs NULLs: false AND NULL is false, and true OR NULL is true.
        // NULL is the answer only if nothing decided, hence the order of the checks after the
        // loop.
        bool sawNull = false, decided = false;
        if (a.is_array())
          for (const auto& el : a) {
            auto b = evalBool(el, doc);
            if (!b) sawNull = true;
            else if (*b != isAnd) decided = true;
          }
        if (decided) return !isAnd;
        if (sawNull) return std::nullopt;
        return isAnd;
      }
      // An operand that is NULL counts as false here, so $not of it is true and $not itself does
      // not yield NULL.
      if (o == "$not") return !evalBool(a.is_array() ? a[0] : a, doc).value_or(false);
      if (o == "$in") {
        // Elements are matched by their JSON text, so 2 does not match "2" or 2.0. Null elements
        // are passed over, which means that a JSON null on the left finds nothing; a missing left
        // side or list gives NULL.
        auto l = listOf(eval(a[1], doc));
        V v = eval(a[0], doc);
        if (!l || !v) return std::nullopt;
        for (const auto& el : *l)
          if (el && duckText(*el) == duckText(*v)) return true;
        return false;
      }
      if (o == "$eq" || o == "$ne" || o == "$gt" || o == "$gte" || o == "$lt" || o == "$lte")
        return compare(o, eval(a[0], doc), eval(a[1], doc));
    }
    // Other expressions go through the two-valued truth, so a missing field is false here rather
    // than NULL.
    return truth(eval(e, doc));
  }
  V op(const std::string& o, const Json& a, const V& doc) {
    static const std::set<std::string> bools = {"$and", "$or", "$not", "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in"};
    // These operators are handed to evalBool as a rebuilt call. Each name in the set needs its own
    // branch there: without one, evalBool would fall back to eval, which comes here again, and the
    // recursion would not end.
    if (bools.count(o)) {
      Json call = Json::object();
      call[o] = a;
      return boolV(evalBool(call, doc));
    }
    if (o == "$add" || o == "$subtract" || o == "$multiply" || o == "$divide") {
      // Integers written in the pipeline stay integers in DuckDB: over them alone, every
      // operator but the division answers an integer.
      bool ints = o != "$divide";
      for (const auto& el : a) ints = ints && intLiteral(el);
      // Folds from left to right. The first operand may be NULL, which the loop notices at its
      // next step, or dbl at the end when there is no second operand.
      std::optional<double> acc = evalNum(a[0], doc);
      for (size_t i = 1; i < a.size(); i++) {
        auto b = evalNum(a[i], doc);
        if (!acc || !b) return std::nullopt;
        if (o == "$add") *acc += *b;
        if (o == "$subtract") *acc -= *b;
        if (o == "$multiply") *acc *= *b;
        if (o == "$divide") {
          // Division by zero yields NULL, not infinity.
          if (*b == 0) return std::nullopt;
          *acc /= *b;
        }
      }
      // Keeps the type apart, because the comparison does not take 6 for 6.0: literals 2 and 3
      // multiply to the integer 6, while a field holding 2 times the literal 3 gives 6.0.
      if (ints && acc) return Json(static_cast<int64_t>(*acc));
      return dbl(acc);
    }
    if (o == "$abs" || o == "$floor" || o == "$ceil" || o == "$round" || o == "$trunc") {
      auto x = evalNum(a, doc);
      if (!x) return std::nullopt;
      // std::round takes halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
      double r = o == "$abs" ? std::fabs(*x) : o == "$floor" ? std::floor(*x) : o == "$ceil" ? std::ceil(*x)
                 : o == "$round" ? std::round(*x) : std::trunc(*x);
      if (intLiteral(a)) return Json(static_cast<int64_t>(r));
      return dbl(r);
    }
    if (o == "$toDouble") {
      // An integer literal passes through unchanged and stays an integer: 3 gives 3, not 3.0.
      if (intLiteral(a)) return a;
      return dbl(evalNum(a, doc));
    }
    if (o == "$toString") return evalStr(a, doc);
    if (o == "$toLower" || o == "$toUpper") {
      V s = evalStr(a, doc);
      if (!s) return std::nullopt;
      // DuckDB's lower and upper map every character by its simple Unicode case mapping.
      const std::string in = s->get<std::string>();
      std::string t;
      const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(in.data());
      utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(in.size());
      // Maps one code point at a time and advances by the bytes read, since the mapped character
      // may need a different number of bytes. Malformed UTF-8 ends in NULL instead of looping on a
      // step of zero or less.
      while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) return std::nullopt;
        cp = o == "$toLower" ? utf8proc_tolower(cp) : utf8proc_toupper(cp);
        utf8proc_uint8_t buf[4];
        t.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(utf8proc_encode_char(cp, buf)));
        p += n;
        left -= n;
      }
      return Json(t);
    }
    if (o == "$strLenCP") {
      V s = evalStr(a, doc);
      if (!s) return std::nullopt;
      int64_t n = 0;
      // Counts the bytes that do not have the form 10xxxxxx, that is, the first byte of each UTF-8
      // character. A two-byte character therefore adds one.
      for (unsigned char c : s->get<std::string>()) n += (c & 0xC0) != 0x80;
      return Json(n);
    }
    // NULL operands are skipped instead of making the result NULL: a missing field, "-" and "x"
    // give "-x".
    if (o == "$concat") {
      std::string t;
      for (const auto& el : a)
        if (V s = evalStr(el, doc)) t += s->get<std::string>();
      return Json(t);
    }
    // A condition that is NULL takes the else branch.
    if (o == "$cond") return evalBool(a[0], doc).value_or(false) ? eval(a[1], doc) : eval(a[2], doc);
    // Tests for SQL NULL alone. A field that is present with a JSON null ends the search and is
    // returned, whereas a missing field moves on to the next operand.
    if (o == "$ifNull") {
      for (const auto& el : a)
        if (V v = eval(el, doc)) return v;
      return std::nullopt;
    }
    // A present value that is not an array, JSON null included, has size 0; a missing one gives
    // NULL.
    if (o == "$size") {
      V v = eval(a, doc);
      if (!v) return std::nullopt;
      return Json(static_cast<int64_t>(v->is_array() ? v->size() : 0));
    }
    if (o == "$isArray") {
      V v = eval(a.is_array() ? a[0] : a, doc);
      if (!v) return std::nullopt;
      return Json(v->is_array());
    }
    if (o == "$type") {
      V v = eval(a, doc);
      // A missing value answers "int", the same as an integer does, while a JSON null answers
      // "null".
      if (!v) return Json("int");
      if (v->is_string()) return Json("string");
      if (v->is_array()) return Json("array");
      if (v->is_object()) return Json("object");
      if (v->is_boolean()) return Json("bool");
      if (v->is_null()) return Json("null");
      if (v->is_number_float()) return Json("double");
      return Json("int");
    }
    if (o == "$arrayElemAt") {
      auto l = listOf(eval(a[0], doc));
      if (!l) return std::nullopt;
      // The index must be an integer written in the pipeline. Negative ones count from the end: -1
      // in a list of three becomes 2. What still lies outside the list gives NULL.
      int64_t i = a[1].get<int64_t>(), n = static_cast<int64_t>(l->size());
      if (i < 0) i += n;
      if (i < 0 || i >= n) return std::nullopt;
      return (*l)[static_cast<size_t>(i)];
    }
    if (o == "$slice") {
      auto l = listOf(eval(a[0], doc));
      if (!l) return std::nullopt;
      // The last argument is the count in both forms. With five elements, a count of -2 alone
      // takes [3, 5), and position 1 with count 2 takes [1, 3).
      int64_t n = a[a.size() - 1].get<int64_t>(), len = static_cast<int64_t>(l->size());
      int64_t from = 0, to = 0;  // [from, to)
      if (a.size() == 3) {
        int64_t p = a[1].get<int64_t>();
        from = p;
        to = p + n;
      } else if (n < 0) {
        from = len + n;
        to = len;
      } else {
        to = n;
      }
      // A count of -5 over three elements gives from = -2, which is pulled up to 0. Clamping the
      // end against the new start keeps the range from running backwards, which the iterators
      // below need.
      from = std::clamp<int64_t>(from, 0, len);
      to = std::clamp<int64_t>(to, from, len);
      return listJSON(std::vector<V>(l->begin() + from, l->begin() + to));
    }
    if (o == "$map" || o == "$filter") {
      auto l = listOf(eval(a.at("input"), doc));
      if (!l) return std::nullopt;
      std::string var = a.contains("as") ? a.at("as").get<std::string>() : "this";
      std::vector<V> out;
      for (const auto& el : *l) {
        // Binds the variable for one element and takes it off again before the next, so that
        // nested lambdas see the outer variables and later expressions do not. A null element is
        // bound as SQL NULL. In $filter, a condition that is NULL drops the element.
        scope.emplace_back(var, el);
        if (o == "$map") out.push_back(eval(a.at("in"), doc));
        else if (evalBool(a.at("cond"), doc).value_or(false)) out.push_back(el);
        scope.pop_back();
      }
      return listJSON(out);
    }
    if (o == "$literal") {  // written as compact JSON and read back by DuckDB
      base::JsonStyle st;
      st.sort_keys = true;
      return Json::parse(*base::EncodeJson(a, st));
    }
    ADD_FAILURE() << "reference has no " << o;
    return std::nullopt;
  }

  // ---- Stages ----
  struct Rows {
    // The documents between two stages, where nullopt stands for a NULL document. The ordered flag
    // says whether the rules fix their sequence; stages that depend on it, and the final
    // comparison, must look at the flag first.
    std::vector<V> docs;
    bool ordered = false;
  };

  // Field names are taken in byte order, not as written. For $sort this sets the priority of the
  // keys: in {"t": -1, "_id": 1} the "_id" is compared first, because "_" comes before the
  // lowercase letters.
  std::vector<std::string> sortedKeys(const Json& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    std::sort(k.begin(), k.end());
    return k;
  }

  Rows stages(Rows in, const std::vector<Json>& pipe, std::set<std::string>* unorderedFacets) {
    for (const auto& st : pipe) in = stage(std::move(in), st.begin().key(), st.begin().value(), unorderedFacets);
    return in;
  }

  Rows stage(Rows in, const std::string& name, const Json& arg, std::set<std::string>* unorderedFacets) {
    Rows out;
    // Most stages pass the order of their input on; those that fix or lose it overwrite this flag
    // below.
    out.ordered = in.ordered;
    if (name == "$match") {
      // The generator's filters: {"g": {"$in": [...]}}.
      const Json& set = arg.at("g").at("$in");
      for (auto& d : in.docs) {
        V g = path(d, "g");
        bool hit = false;
        // Matches numbers alone, so a document whose g is missing or not numeric is dropped.
        for (const auto& x : set) hit = hit || (g && g->is_number() && g->get<double>() == x.get<double>());
        if (hit) out.docs.push_back(d);
      }
      return out;
    }
    if (name == "$sort") {
      // Holds the number and the text of every sort key, computed once per row, so that the
      // comparator does not cast again.
      struct K {
        std::vector<std::pair<std::optional<double>, V>> k;
        V d;
      };
      std::vector<std::pair<std::string, bool>> keys;
      for (const auto& k : sortedKeys(arg)) keys.emplace_back(k, arg.at(k).get<double>() < 0);
      std::vector<K> rows;
      for (auto& d : in.docs) {
        K r{{}, d};
        for (const auto& [f, desc] : keys) r.k.emplace_back(num(path(d, f)), text(path(d, f)));
        rows.push_back(std::move(r));
      }
      // Numbers decide first and texts break ties. Ascending, NULL comes first, so "abc", which
      // has no number, precedes 5. For 0 and -0.0 the numbers tie, and the text "-0.0" sorts
      // before "0". A descending key turns the whole comparison round, which puts NULLs last.
      auto less = [&](const K& x, const K& y) {
        for (size_t i = 0; i < keys.size(); i++) {
          bool desc = keys[i].second;
          auto c = [&](const auto& a, const auto& b) -> int {  // NULLS FIRST ascending
            if (!a && !b) return 0;
            if (!a) return -1;
            if (!b) return 1;
            if (*a < *b) return -1;
            if (*b < *a) return 1;
            return 0;
          };
          int n = c(x.k[i].first, y.k[i].first);
          if (n == 0) {
            auto sx = x.k[i].second ? std::optional<std::string>(x.k[i].second->get<std::string>()) : std::nullopt;
            auto sy = y.k[i].second ? std::optional<std::string>(y.k[i].second->get<std::string>()) : std::nullopt;
            n = c(sx, sy);
          }
          if (n != 0) return desc ? n > 0 : n < 0;
        }
        return false;
      };
      std::stable_sort(rows.begin(), rows.end(), less);
      out.ordered = true;
      for (size_t i = 0; i < rows.size(); i++) {
        // Rows that tie on every key may come out in either order, so one tie among neighbours is
        // enough to call the sequence open. An input of no rows or one row stays ordered.
        if (i > 0 && !less(rows[i - 1], rows[i])) out.ordered = false;
        out.docs.push_back(rows[i].d);
      }
      return out;
    }
    if (name == "$limit" || name == "$skip") {
      // Which documents survive depends on the sequence, so an open order makes the whole pipeline
      // undefined, even where the number would cover all rows.
      if (!in.ordered) undefined = true;
      size_t n = static_cast<size_t>(arg.get<int64_t>());
      if (name == "$limit") out.docs.assign(in.docs.begin(), in.docs.begin() + std::min(n, in.docs.size()));
      else if (n < in.docs.size()) out.docs.assign(in.docs.begin() + n, in.docs.end());
      return out;
    }
    if (name == "$count") {
      out.ordered = true;
      // Empty input gives no document at all, rather than one with a count of 0.
      if (!in.docs.empty()) out.docs.push_back(Json{{arg.get<std::string>(), static_cast<int64_t>(in.docs.size())}});
      return out;
    }
    if (name == "$addFields") {
      for (auto& d : in.docs) {
        // The new fields are applied as a merge patch: a field that is overwritten moves to the
        // end of the document, and one that evaluates to NULL is removed.
        Json patch = eval(arg, d).value_or(Json::object());
        out.docs.push_back(d ? V(mergePatch(&*d, patch)) : V());
      }
      return out;
    }
    if (name == "$unset") {
      Json patch = Json::object();
      std::vector<std::string> names;
      for (const auto& n : arg) names.push_back(n.get<std::string>());
      std::sort(names.begin(), names.end());
      // Names are used as whole keys of the patch; a dot in one is not followed into nested
      // objects.
      for (const auto& n : names) patch[n] = nullptr;
      for (auto& d : in.docs) out.docs.push_back(d ? V(mergePatch(&*d, patch)) : V());
      return out;
    }
    if (name == "$project") {
      // The generator's inclusions: fields copied (1) or computed.
      for (auto& d : in.docs) {
        Json o = Json::object();
        // The "_id" goes first and is included unless the stage sets it to 0.
        if (!(arg.contains("_id") && arg.at("_id") == 0)) {
          V id = path(d, "_id");
          o["_id"] = id ? *id : Json();
        }
        for (const auto& k : sortedKeys(arg)) {
          if (k == "_id") continue;
          const Json& v = arg.at(k);
          // A number means "copy this field", and anything else is computed. Either way, a missing
          // value is written as null instead of leaving the field out, unlike $addFields.
          V val = v.is_number() ? path(d, k) : eval(v, d);
          o[k] = val ? *val : Json();
        }
        out.docs.push_back(o);
      }
      return out;
    }
    if (name == "$replaceRoot") {
      for (auto& d : in.docs) out.docs.push_back(eval(arg.at("newRoot"), d));
      return out;
    }
    if (name == "$unwind") {
      const Json& p = arg.is_object() ? arg.at("path") : arg;
      bool preserve = arg.is_object() && arg.value("preserveNullAndEmptyArrays", false);
      const std::string f = p.get<std::string>().substr(1);
      for (auto& d : in.docs) {
        auto l = listOf(path(d, f));
        // A missing field, a null and an empty list are treated alike: the document is dropped, or
        // passed on untouched when the stage asks to preserve it.
        if (!l || l->empty()) {
          if (preserve) out.docs.push_back(d);
          continue;
        }
        // The elements of one document have no fixed order among themselves, so a single list with
        // two or more elements opens the order of the whole result.
        if (l->size() > 1) out.ordered = false;
        for (const auto& el : *l) {
          Json patch = Json::object();
          // The field is first removed and then set directly, which moves it to the end. Setting
          // it by the patch itself would not do for a null element, because the merge would delete
          // the field.
          patch[f] = nullptr;
          Json o = mergePatch(&*d, patch);
          o[f] = el ? *el : Json();
          out.docs.push_back(o);
        }
      }
      return out;
    }
    if (name == "$group") {
      std::vector<std::string> order;
      std::map<std::string, std::pair<V, std::vector<V>>> groups;  // key text -> (key, docs)
      for (auto& d : in.docs) {
        V k = eval(arg.at("_id"), d);
        // The prefix keeps a missing key ("N") apart from a JSON null ("Jnull"). Since the rest is
        // JSON text, 1 and 1.0 form separate groups.
        std::string kt = k ? "J" + duckText(*k) : "N";
        auto [it, fresh] = groups.try_emplace(kt, k, std::vector<V>{});
        if (fresh) order.push_back(kt);
        it->second.second.push_back(d);
      }
      // Groups have no order among themselves; with one group or none there is nothing to order.
      out.ordered = groups.size() <= 1;
      for (const auto& kt : order) {
        auto& [k, docs] = groups[kt];
        Json o = Json::object();
        o["_id"] = k ? *k : Json();
        for (const auto& f : sortedKeys(arg)) {
          if (f == "_id") continue;
          const std::string acc = arg.at(f).begin().key();
          const Json& e = arg.at(f).begin().value();
          if (acc == "$sum" && e.is_number()) {
            // A bare number is multiplied by the number of documents and stays an integer: five
            // documents with 2 give 10, not 10.0.
            o[f] = static_cast<int64_t>(docs.size()) * e.get<int64_t>();
          } else if (acc == "$sum" || acc == "$avg") {
            // Values that do not cast to a number are skipped and do not count in the average.
            // With no numbers at all, $sum is 0.0 and $avg is NULL. A sum that is not finite
            // becomes NULL through dbl.
            double s = 0;
            int64_t n = 0;
            for (auto& d : docs)
              if (auto x = evalNum(e, d)) {
                s += *x;
                n++;
              }
            V r = acc == "$sum" ? dbl(s) : (n ? dbl(s / static_cast<double>(n)) : V());
            o[f] = r ? *r : Json();
          } else if (acc == "$min" || acc == "$max") {
            // The best number and the best text are tracked side by side over the same values. The
            // number wins if it is finite, so 3 and "abc" give 3.0 for both $min and $max. The
            // text is used when no value was numeric, or when the best number was infinite.
            std::optional<double> best;
            std::optional<std::string> bestT;
            bool nanSeen = false;
            for (auto& d : docs) {
              V v = eval(e, d);
              if (auto x = num(v)) {
                if (std::isnan(*x)) nanSeen = true;
                if (!best || (acc == "$min" ? *x < *best : *x > *best)) best = *x;
              }
              if (V t = text(v)) {
                std::string s = t->get<std::string>();
                if (!bestT || (acc == "$min" ? s < *bestT : s > *bestT)) bestT = s;
              }
            }
            if (nanSeen) ADD_FAILURE() << "NaN in the generator's values";
            V r = dbl(best);
            if (!r && bestT) r = Json(*bestT);
            o[f] = r ? *r : Json();
          } else if (acc == "$count") {
            o[f] = static_cast<int64_t>(docs.size());
          } else if (acc == "$push" || acc == "$first" || acc == "$last") {
            // These accumulators expose the sequence of the input, so over an open order the
            // pipeline is marked undefined. A group holds at least one document, which is why
            // front() and back() below have something to return.
            if (!in.ordered) undefined = true;
            std::vector<V> vals;
            for (auto& d : docs) vals.push_back(eval(e, d));
            if (acc == "$push") o[f] = listJSON(vals);
            else {
              V v = acc == "$first" ? vals.front() : vals.back();
              o[f] = v ? *v : Json();
            }
          } else {
            ADD_FAILURE() << "reference has no accumulator " << acc;
          }
        }
        out.docs.push_back(o);
      }
      return out;
    }
    // Each sub-pipeline starts from its own copy of the same input. At the top level, a list with
    // open order is recorded by name, so that canon can sort it later. Inside another facet there
    // is no set to record it in, and the pipeline becomes undefined instead.
    if (name == "$facet") {
      Json o = Json::object();
      for (const auto& k : sortedKeys(arg)) {
        std::vector<Json> sub;
        for (const auto& s : arg.at(k)) sub.push_back(s);
        Rows r = stages(in, sub, nullptr);
        if (!r.ordered && unorderedFacets) unorderedFacets->insert(k);
        if (!r.ordered && !unorderedFacets) undefined = true;
        std::vector<V> ds(r.docs.begin(), r.docs.end());
        Json l = Json::array();
        for (const auto& d : ds)
          if (d) l.push_back(*d);
          else l.push_back(Json());
        o[k] = l;
      }
      out.docs = {o};
      out.ordered = true;
      return out;
    }
    ADD_FAILURE() << "reference has no stage " << name;
    return out;
  }
};

// ---- The generator ----------------------------------------------------------------------------

struct Gen {
  // The standard fixes the output of this engine for a given seed, and pick uses a plain
  // remainder, so a seed gives the same documents and pipelines with every standard library. The
  // sequence of draws is part of that: one extra pick changes everything generated after it.
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed) : rng(seed) {}
  int pick(int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); }
  bool coin(int pct) { return pick(100) < pct; }

  // The test probes exactly these texts for their cast to DOUBLE, so new ones added here are
  // covered too. A tricky text written directly into another method would fall to the narrower
  // local rule in castDouble.
  static const std::vector<std::string>& texts() {
    static const std::vector<std::string> t = {"6",  "010", "inf",  "null", "false", "", "x", "Y", "abc",
                                               "2024-03-10", "2024-03-10T10:20:30", "0", " 6 ", "1e3", "é"};
    return t;
  }
  Json scalar() {
    // Cases 0 to 7 take one chance in twelve each, and the remaining four go to the texts.
    switch (pick(12)) {
      case 0: return Json(pick(21) - 10);
      case 1: return Json(-0.0);
      case 2: return Json(1e21);
      // This is 2^53 + 1, which a double cannot hold, so it shows where a path goes through
      // floating point.
      case 3: return Json(uint64_t{9007199254740993ull});
      case 4: return Json(2.5);
      case 5: return Json(nullptr);
      case 6: return Json(pick(2) == 0);
      // Multiples of 1/8 from -2 to 2 are exact in binary, so they bring no rounding of their own
      // into sums.
      case 7: return Json(0.125 * (pick(33) - 16));
      default: return Json(texts()[static_cast<size_t>(pick(static_cast<int>(texts().size())))]);
    }
  }
  // Builds the document numbered i. Calling it again with the same i draws new content under the
  // same "_id", which is how the test makes replacements. The "_id" and g are present in each
  // document; the other fields may be absent, so missing and null values both occur.
  Json doc(int i) {
    Json d = Json::object();
    d["_id"] = fmt::format("d{:04d}", i);
    d["g"] = pick(5);
    if (!coin(10)) d["n"] = scalar();
    if (!coin(10)) d["t"] = coin(70) ? Json(texts()[static_cast<size_t>(pick(static_cast<int>(texts().size())))]) : scalar();
    if (coin(80)) {
      if (coin(10)) {
        d["l"] = nullptr;
      } else {
        Json l = Json::array();
        int n = pick(4);
        for (int k = 0; k < n; k++) l.push_back(coin(15) ? Json(nullptr) : coin(50) ? Json(pick(10)) : scalar());
        d["l"] = l;
      }
    }
    if (coin(60)) d["o"] = Json{{"p", pick(4)}, {"q", coin(50) ? Json(nullptr) : scalar()}};
    // The quote in the key checks that field names are escaped on their way into SQL.
    if (coin(30)) d["h'k"] = pick(3);
    return d;
  }

  std::vector<std::string> vars;  // lambda variables in scope
  bool unwound = false;           // "l" may hold an element now: no list operator reads it
  // Inside a lambda, half of the draws take a variable in scope. The name "missing" is not written
  // by doc(), so it reads as NULL in freshly generated documents.
  Json field() {
    static const std::vector<std::string> f = {"$n", "$t", "$g", "$o.p", "$o.q", "$missing", "$h'k"};
    if (!vars.empty() && coin(50)) {
      std::string v = "$$" + vars[static_cast<size_t>(pick(static_cast<int>(vars.size())))];
      return Json(v);
    }
    return Json(f[static_cast<size_t>(pick(static_cast<int>(f.size())))]);
  }
  Json leaf() {
    if (coin(65)) return field();
    switch (pick(4)) {
      case 0: return Json(pick(7) - 3);
      case 1: return Json(2.5);
      case 2: return Json(texts()[static_cast<size_t>(pick(static_cast<int>(texts().size())))]);
      default: return coin(50) ? Json(true) : Json(nullptr);
    }
  }
  Json boolExpr(int depth) {
    static const std::vector<std::string> cmp = {"$eq", "$ne", "$gt", "$gte", "$lt", "$lte"};
    // At depth 0 this settles on a comparison without drawing, and expr with a negative depth
    // returns a leaf, so the recursion ends.
    switch (depth <= 0 ? 0 : pick(5)) {
      case 0: return Json{{cmp[static_cast<size_t>(pick(6))], Json::array({expr(depth - 1), expr(depth - 1)})}};
      case 1: return Json{{coin(50) ? "$and" : "$or", Json::array({boolExpr(depth - 1), boolExpr(depth - 1)})}};
      case 2: return Json{{"$not", Json::array({boolExpr(depth - 1)})}};
      case 3:
        // After an $unwind the field "l" may hold a single element, which is no valid list for
        // $in.
        if (unwound) return expr(depth - 1);
        return Json{{"$in", Json::array({expr(depth - 1), "$l"})}};
      default: return expr(depth - 1);
    }
  }
  Json expr(int depth) {
    if (depth <= 0 || coin(25)) return leaf();
    static const std::vector<std::string> arith = {"$add", "$subtract", "$multiply", "$divide"};
    static const std::vector<std::string> unary = {"$abs", "$floor", "$ceil", "$round", "$trunc", "$toDouble"};
    int c = pick(17);
    // Cases 8 to 12 all read "$l" as a list, so they are replaced by a leaf once the pipeline has
    // unwound it. A new list operator needs a number in this range or a check of its own.
    if (unwound && c >= 8 && c <= 12) return leaf();
    switch (c) {
      case 0: return Json{{arith[static_cast<size_t>(pick(4))], Json::array({expr(depth - 1), expr(depth - 1)})}};
      case 1: return Json{{unary[static_cast<size_t>(pick(6))], expr(depth - 1)}};
      case 2: return Json{{"$toString", expr(depth - 1)}};
      case 3: return Json{{coin(50) ? "$toLower" : "$toUpper", expr(depth - 1)}};
      case 4: return Json{{"$concat", Json::array({expr(depth - 1), "-", expr(depth - 1)})}};
      case 5: return Json{{"$cond", Json::array({boolExpr(depth - 1), expr(depth - 1), expr(depth - 1)})}};
      case 6: return boolExpr(depth);
      case 7: return Json{{"$ifNull", Json::array({expr(depth - 1), expr(depth - 1)})}};
      case 8: return Json{{"$size", "$l"}};
      case 9: return Json{{"$arrayElemAt", Json::array({"$l", pick(7) - 3})}};
      case 10: return coin(50) ? Json{{"$slice", Json::array({"$l", pick(5) - 2})}}
                               : Json{{"$slice", Json::array({"$l", pick(3), pick(3)})}};
      case 11:
      case 12: {
        // Naming the variable after the current depth gives nested lambdas distinct names, v0 and
        // then v1, so an inner one does not hide an outer one.
        std::string v = "v" + std::to_string(vars.size());
        vars.push_back(v);
        Json body = coin(50) ? expr(depth - 1) : Json{{"$map", Json{{"input", "$l"}, {"as", "w"}, {"in", Json{{"$concat", Json::array({"$$" + v, "$$w"})}}}}}};
        // The body and the condition are both drawn while the variable is in scope, though just
        // one of them is used. The variable must be gone before returning, or later expressions
        // would refer to it unbound.
        Json cond = boolExpr(depth - 1);
        vars.pop_back();
        if (coin(60)) return Json{{"$map", Json{{"input", "$l"}, {"as", v}, {"in", body}}}};
        return Json{{"$filter", Json{{"input", "$l"}, {"as", v}, {"cond", cond}}}};
      }
      case 13: return Json{{"$type", expr(depth - 1)}};
      case 14: return Json{{"$isArray", Json::array({expr(depth - 1)})}};
      case 15: return Json{{"$strLenCP", expr(depth - 1)}};
      default: return Json{{"$literal", scalar()}};
    }
  }
  // The shape {"g": {"$in": [...]}} is the one form that the reference's $match reads, so the two
  // must change together. Values may repeat, which does not duplicate a document.
  Json matchG() {
    Json in = Json::array();
    int n = 1 + pick(3);
    for (int i = 0; i < n; i++) in.push_back(pick(5));
    return Json{{"$match", Json{{"g", Json{{"$in", in}}}}}};
  }
  Json sortStage(bool total) {
    static const std::vector<std::string> f = {"n", "t", "g", "o.p", "_id"};
    Json s = Json::object();
    s[f[static_cast<size_t>(pick(5))]] = coin(50) ? 1 : -1;
    // Adding the unique "_id" rules out ties among stored documents, which leaves the order
    // defined for a $limit, $push or $first that follows. If "_id" was drawn above, its direction
    // is reset to ascending.
    if (total) s["_id"] = 1;
    return Json{{"$sort", s}};
  }
  Json groupStage() {
    Json g = Json::object();
    g["_id"] = coin(30) ? Json(nullptr) : coin(50) ? Json("$g") : expr(1);
    static const std::vector<std::string> accs = {"$sum", "$avg", "$min", "$max", "$count", "$push", "$first", "$last"};
    int n = 1 + pick(3);
    for (int i = 0; i < n; i++) {
      std::string a = accs[static_cast<size_t>(pick(static_cast<int>(accs.size())))];
      // $count takes an empty object. $sum sometimes gets a bare 1 or 2, which takes the integer
      // path of the reference.
      Json arg = a == "$count" ? Json::object() : (a == "$sum" && coin(30)) ? Json(1 + pick(2)) : expr(2);
      g["f" + std::to_string(i)] = Json{{a, arg}};
    }
    return Json{{"$group", g}};
  }
  // A stage that keeps the documents' shape (so that later stages find fields), or reshapes it.
  Json stage(bool allowFacet) {
    // The facet is the last of eleven choices, so drawing from ten leaves it out. That keeps a
    // facet from nesting in another.
    switch (pick(allowFacet ? 11 : 10)) {
      case 0: return Json{{"$addFields", Json{{"c" + std::to_string(pick(2)), expr(4)}}}};
      case 1: return Json{{"$project", Json{{"n", 1}, {"x", expr(4)}, {"g", 1}, {"l", 1}}}};
      case 2: return Json{{"$unset", Json::array({"t", "h'k"})}};
      case 3:
        // A second $unwind would read "l" as a list again, so an $unset stands in for it. The flag
        // stays set for the rest of the pipeline, even when the $unwind was inside a facet.
        if (unwound) return Json{{"$unset", Json::array({"t"})}};
        unwound = true;
        return coin(50) ? Json{{"$unwind", "$l"}} : Json{{"$unwind", Json{{"path", "$l"}, {"preserveNullAndEmptyArrays", true}}}};
      case 4: return groupStage();
      case 5: return sortStage(coin(70));
      case 6: return Json{{coin(50) ? "$limit" : "$skip", pick(30)}};
      case 7: return Json{{"$count", "total"}};
      case 8: return Json{{"$replaceRoot", Json{{"newRoot", Json{{"a", expr(3)}, {"b", "$_id"}, {"g", "$g"}, {"l", "$l"}}}}}};
      case 9: return matchG();
      default: {
        Json a = Json::array(), b = Json::array();
        // The first branch sorts by "_id" as well before its $limit, to give the limit a defined
        // order; the second may be any other stage, possibly with an open order.
        a.push_back(sortStage(true));
        a.push_back(Json{{"$limit", 3}});
        b.push_back(stage(false));
        return Json{{"$facet", Json{{"fa", a}, {"fb", b}}}};
      }
    }
  }
  std::vector<Json> pipeline() {
    std::vector<Json> p;
    // The flag belongs to one pipeline; left over from the previous one, it would keep list
    // operators out of this one.
    unwound = false;
    if (coin(50)) p.push_back(matchG());
    int n = 1 + pick(4);
    for (int i = 0; i < n; i++) p.push_back(stage(true));
    return p;
  }
};

class AggDiff : public ::testing::Test {
 protected:
  // Creates a new library in its own temporary directory. The member caches live outside the
  // fixture, so they are reset here and again in TearDown to keep entries from passing between
  // tests.
  void SetUp() override {
    dir_ = *base::MakeTempDir("lake-aggdiff");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "aggdiff-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    ResetMemberCaches();
    SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return kDuck;
      return std::nullopt;
    });
  }
  // Undoes SetUp: the lookup override goes first, and the repository is closed before its
  // directory is removed. The pointer is null if Init failed, hence the check.
  void TearDown() override {
    SetEnvLookup(nullptr);
    if (r_) (void)r_->Close();
    ResetMemberCaches();
    (void)base::RemoveAll(dir_);
  }
  std::string dir_;
  std::unique_ptr<repo::Repo> r_;
};

// Canonical text of a result document: facet lists whose order is open are sorted.
std::string canon(const Json& d, const std::set<std::string>& unordered) {
  // Results pass through here on both sides. Each list named in the set is replaced by the sorted
  // texts of its elements, so two lists with the same elements in different order give the same
  // string.
  if (!d.is_object() || unordered.empty()) return duckText(d);
  Json c = d;
  for (const auto& k : unordered) {
    if (!c.contains(k) || !c[k].is_array()) continue;
    std::vector<std::string> t;
    for (const auto& e : c[k]) t.push_back(duckText(e));
    std::sort(t.begin(), t.end());
    c[k] = t;
  }
  return duckText(c);
}

// Equal up to the last bits of floating-point sums (their order of addition is DuckDB's).
bool close(const Json& a, const Json& b) {
  if (a.is_number_float() && b.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    // The tolerance is relative: near 1000000 it is 0.001, so a difference of 0.0005 passes. The
    // equality test first also settles equal values without any arithmetic.
    return x == y || std::fabs(x - y) <= 1e-9 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.type() != b.type()) {
    // Parsing may hold 5 as unsigned where the reference computed it as signed, and those are
    // equal. The sign is checked first because -1 read as unsigned would wrap to a huge number. An
    // integer against a double is still a mismatch.
    if (a.is_number_integer() && b.is_number_unsigned()) return a.get<int64_t>() >= 0 && a.get<uint64_t>() == b.get<uint64_t>();
    if (a.is_number_unsigned() && b.is_number_integer()) return close(b, a);
    return false;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
      if (!close(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ia = a.begin(), ib = b.begin();
    // Walks both objects in step, so the same members in a different order count as different.
    for (; ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !close(ia.value(), ib.value())) return false;
    return true;
  }
  return a == b;
}

// Runs one fixed set of random pipelines over three storage states of the same collection and
// compares each result with the reference. The seed is fixed unless the environment sets it, and
// failures print it, so a failing run can be repeated.
TEST_F(AggDiff, PipelinesMatchTheReference) {
  uint64_t seed = 20261215;
  if (const char* s = std::getenv("QF_AGGDIFF_SEED")) seed = std::strtoull(s, nullptr, 10);
  Gen gen(seed);
  // 800 documents keep the suite quick; QF_AGGDIFF_DOCS runs it larger by hand (an even number).
  int nDocs = 800;
  // Dividing and multiplying by 2 rounds down to an even number, so 7 becomes 6; the floor of 2
  // also covers text that atoi reads as 0.
  if (const char* s = std::getenv("QF_AGGDIFF_DOCS")) nDocs = std::max(2, std::atoi(s) / 2 * 2);
  std::vector<Json> docs;
  for (int i = 0; i < nDocs; i++) docs.push_back(gen.doc(i));

  // 1.4.4's text-to-DOUBLE cast of every text the documents and pipelines can hold.
  {
    std::string list;
    for (const auto& t : Gen::texts()) list += (list.empty() ? "" : ", ") + sqlQuote(t);
    auto rows = duckJSON(kDuck, {},
                         "SELECT t, TRY_CAST(t AS DOUBLE)::VARCHAR AS v FROM unnest([" + list + "]) AS u(t)");
    ASSERT_TRUE(rows.ok()) << rows.status().message();
    // A text that DuckDB cannot cast is stored with nullopt rather than left out, so castDouble
    // takes the refusal as the answer instead of trying its own rule.
    for (const auto& row : *rows) {
      std::optional<double> v;
      if (row["v"].is_string()) {
        std::string s = row["v"].get<std::string>();
        v = s == "inf" ? HUGE_VAL : s == "-inf" ? -HUGE_VAL : std::strtod(s.c_str(), nullptr);
      }
      g_cast[row["t"].get<std::string>()] = v;
    }
  }

  // Every field indexed (numeric or text columns); members written by puts carry none.
  {
    repo::TableEntry e;
    e.Name = CollectionName("dd");
    e.Members = std::vector<std::string>{};
    e.Indexes = {"n", "g", "h'k"};
    e.IxText = {"t", "o.p"};
    ASSERT_TRUE(r_->CommitTables({e}).ok());
    ResetMemberCaches();
  }
  // The collection as written: three puts, a few documents replaced and deleted between them.
  std::map<std::string, Json> live;
  // Writes one batch and mirrors it in live, where the newest content per "_id" stays. The mirror
  // changes after the put succeeded, and the caches are reset so that the next read sees the new
  // member.
  auto put = [&](const std::vector<Json>& all) {
    // One version per document in a batch: versions of one stamp order by their text.
    std::map<std::string, Json> one;
    for (const auto& d : all) one[d["_id"].get<std::string>()] = d;
    std::vector<Json> batch;
    for (auto& [id, d] : one) batch.push_back(d);
    auto p = DocPutTS(*r_, "dd", batch);
    ASSERT_TRUE(p.ok()) << p.status().message();
    for (const auto& d : batch) live[d["_id"].get<std::string>()] = d;
    ResetMemberCaches();
  };
  put(std::vector<Json>(docs.begin(), docs.begin() + nDocs / 2));
  put(std::vector<Json>(docs.begin() + nDocs / 2, docs.end()));
  std::vector<Json> again;
  // Numbers are drawn from the existing range, so these are new versions of stored documents;
  // repeats collapse in put, leaving at most 60.
  for (int i = 0; i < 60; i++) again.push_back(gen.doc(gen.pick(nDocs)));
  put(again);

  const int nPipes = 60;
  std::vector<std::vector<Json>> pipes;
  // The pipelines are drawn once and reused in all three states, so a pipeline that fails in one
  // state and not in another points to how the data is stored.
  for (int i = 0; i < nPipes; i++) pipes.push_back(gen.pipeline());

  // Compares every pipeline against the reference in the current storage state. An ASSERT in here
  // leaves just this lambda, so the caller has to test for a fatal failure before going on.
  auto check = [&](const std::string& state) {
    SCOPED_TRACE(state);
    // The reference's input: the live documents as DuckDB reads them back.
    auto back = DocAggregate(*r_, "dd", {});
    ASSERT_TRUE(back.ok()) << back.status().message();
    ASSERT_EQ(back->size(), live.size());
    std::vector<V> input;
    for (const auto& t : *back) {
      Json d = Json::parse(t);
      // First makes sure that the stored collection equals the mirror, regardless of formatting.
      // The reference then works on the text DuckDB returned, so number forms and key order start
      // out the same on both sides.
      ASSERT_EQ(base::CanonicalJson(d), base::CanonicalJson(live[d["_id"].get<std::string>()])) << t;
      input.push_back(d);
    }
    std::sort(input.begin(), input.end(), [](const V& a, const V& b) { return (*a)["_id"] < (*b)["_id"]; });

    // The compiled queries run in shared DuckDB processes, many per run; each yields its
    // documents as one list in its own order.
    const size_t batch = 30;
    int compared = 0;
    for (size_t at = 0; at < pipes.size(); at += batch) {
      std::vector<std::string> parts, sqls;
      std::vector<size_t> idx;
      std::string view;
      std::vector<std::string> members;
      for (size_t i = at; i < std::min(pipes.size(), at + batch); i++) {
        auto sql = CompileAggregate(*r_, "dd", pipes[i]);
        ASSERT_TRUE(sql.ok()) << "seed " << seed << " pipeline " << Json(pipes[i]).dump() << ": " << sql.status().message();
        std::string q = *sql;
        const std::string tail = " SELECT doc::VARCHAR AS doc FROM ";
        // Replaces the final SELECT of the compiled query by one that returns a single row: the
        // pipeline's index and its documents as a list in rn order. The search runs from the end
        // because the same text may occur earlier, and the name of the last step is what follows
        // up to the next space.
        size_t t = q.rfind(tail);
        ASSERT_NE(t, std::string::npos);
        std::string last = q.substr(t + tail.size());
        last = last.substr(0, last.find(' '));
        q = q.substr(0, t) + fmt::format(" SELECT {} AS p, to_json(list(doc::VARCHAR ORDER BY rn)) AS docs FROM {}", i, last);
        parts.push_back("SELECT * FROM (" + q + ")");
        sqls.push_back(*sql);
        idx.push_back(i);
      }
      auto cm = collectionMembers(*r_, "dd", false, true);
      ASSERT_TRUE(cm.ok() && *cm);
      std::string all;
      for (size_t i = 0; i < parts.size(); i++) all += (i ? "\nUNION ALL " : "") + parts[i];
      auto out = runWithViewsKeyedStmts(*r_, ViewNameOf(CollectionName("dd")), (*cm)->Members, "", {}, all, true);
      ASSERT_TRUE(out.ok()) << "seed " << seed << ": " << out.status().message();
      Json rows = Json::parse(*out);
      std::map<size_t, Json> got;
      for (const auto& row : rows) {
        // The list may arrive as JSON text or as an array already parsed. A pipeline without
        // result documents has a NULL list, as an aggregate over no rows does, and becomes an
        // empty array.
        Json list = row["docs"].is_string() ? Json::parse(row["docs"].get<std::string>())
                    : row["docs"].is_array()  ? row["docs"]
                                              : Json::array();
        Json parsed = Json::array();
        for (const auto& d : list) parsed.push_back(d.is_string() ? Json::parse(d.get<std::string>()) : d);
        // Keyed by the index carried in the row, since UNION ALL does not promise the order of its
        // parts.
        got[row["p"].get<size_t>()] = parsed;
      }
      for (size_t k = 0; k < idx.size(); k++) {
        const size_t i = idx[k];
        Ref ref;
        std::set<std::string> unorderedFacets;
        // The input starts as unordered: it was sorted by "_id" for stable runs, but the rules
        // promise no order for a collection as read.
        Ref::Rows in{input, false};
        Ref::Rows res = ref.stages(in, pipes[i], &unorderedFacets);
        // Nothing definite can be expected here, so the result is not compared; the query has
        // still been compiled and run.
        if (ref.undefined) continue;
        compared++;
        std::vector<std::string> want, have;
        std::vector<Json> wantJ, haveJ;
        for (const auto& d : res.docs)
          if (d) wantJ.push_back(*d);
        for (const auto& d : got[i]) haveJ.push_back(d);
        // Pairs each document with its canonical text. With an open order both sides are sorted by
        // that text, which makes the comparison one of multisets; with a defined order the
        // positions must agree as they are.
        auto texts = [&](std::vector<Json>& js) {
          std::vector<std::pair<std::string, Json>> t;
          for (auto& j : js) t.emplace_back(canon(j, unorderedFacets), j);
          if (!res.ordered) std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
          return t;
        };
        auto w = texts(wantJ), h = texts(haveJ);
        bool same = w.size() == h.size();
        // Equal texts settle most documents; the tolerant comparison is the fallback for doubles
        // that differ in their last bits.
        for (size_t j = 0; same && j < w.size(); j++) same = w[j].first == h[j].first || close(w[j].second, h[j].second);
        if (!same) {
          std::string ws, hs;
          // Prints at most eight documents per side. The first difference is added separately, as
          // it may lie further down.
          for (size_t j = 0; j < std::min<size_t>(w.size(), 8); j++) ws += "  " + w[j].first + "\n";
          for (size_t j = 0; j < std::min<size_t>(h.size(), 8); j++) hs += "  " + h[j].first + "\n";
          for (size_t j = 0; j < std::min(w.size(), h.size()); j++) {
            if (w[j].first == h[j].first || close(w[j].second, h[j].second)) continue;
            ws += "  first difference, at " + std::to_string(j) + ":\n  " + w[j].first + "\n";
            hs += "  first difference, at " + std::to_string(j) + ":\n  " + h[j].first + "\n";
            break;
          }
          ADD_FAILURE() << "seed " << seed << ", pipeline " << Json(pipes[i]).dump() << "\nwant " << w.size()
                        << " documents:\n" << ws << "got " << h.size() << ":\n" << hs << "SQL:\n" << sqls[k];
          // Stops at the first mismatch, so one fault does not flood the log with the remaining
          // pipelines.
          return;
        }
      }
    }
    // Skipped pipelines count for nothing, so at least 31 of the 60 must really have been
    // compared; otherwise a generator that drifts into undefined orders would let the test pass
    // while checking little.
    EXPECT_GT(compared, nPipes / 2);
  };

  check("as written");
  // ASSERT failures inside check end up here and stop the test. A mismatch is reported as
  // non-fatal, so the other states still run after one.
  if (HasFatalFailure()) return;

  // Every field indexed, then a full compaction: the read carries ix_/ixt_ columns.
  auto cp = DocCompact(*r_, "dd");
  ASSERT_TRUE(cp.ok()) << cp.status().message();
  ResetMemberCaches();
  {
    // Confirms that the compiled queries really read the numeric and the text index columns.
    // Without this, the second state could pass while using the same path as the first.
    auto sql = CompileAggregate(*r_, "dd", {Json{{"$sort", Json{{"n", 1}}}}});
    ASSERT_TRUE(sql.ok());
    EXPECT_NE(sql->find("ix_n"), std::string::npos) << *sql;
    sql = CompileAggregate(*r_, "dd", {Json{{"$sort", Json{{"t", 1}}}}});
    ASSERT_TRUE(sql.ok());
    EXPECT_NE(sql->find("ixt_t"), std::string::npos) << *sql;
  }
  check("compacted, every field indexed");
  if (HasFatalFailure()) return;

  // Deltas over that base.
  std::vector<Json> more;
  // The range reaches 40 past the stored numbers, so this batch mixes replacements with documents
  // that are new to the collection.
  for (int i = 0; i < 80; i++) more.push_back(gen.doc(gen.pick(nDocs + 40)));
  put(more);
  std::vector<Json> more2;
  // A second delta draws from the original range again, so some documents may have versions in the
  // base and in both deltas, and the newest must win.
  for (int i = 0; i < 40; i++) more2.push_back(gen.doc(gen.pick(nDocs)));
  put(more2);
  check("base and deltas");
}

}  // namespace
}  // namespace vexil::lake
