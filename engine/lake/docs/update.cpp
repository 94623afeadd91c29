/*
 * Applies operator updates or whole replacements to JSON documents and builds the document an
 * upsert inserts. ApplyUpdate works on a normalised copy, so an error part way leaves the caller's
 * document as it was; it hands each operator to applyOperator, which reads through getPath and
 * writes through setPath or unsetPath. BuildUpsertDoc first turns the filter's equalities into a
 * base document, adds $setOnInsert, then runs the same ApplyUpdate over it. Equality, ordering and
 * conditions share cloneVal, deepEqualJSON and numOrder, so $pull, $addToSet, $min and $sort agree
 * on how numbers compare. Nesting is checked on paths before they are written and on the finished
 * document.
 */
#include "lake/docs/update.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/format.h"
#include "lake/docs/put.h"

namespace vexil::lake {

namespace {

using base::Json;

// The number as stored in a result: integral values that a double holds exactly become JSON
// integers, so every encoder writes them without a fraction.
Json numVal(double d) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // The bound is strict because 2^53 + 1 also rounds to 2^53 as a double. Negative zero stays a
  // double, since an integer would lose its sign.
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < kExact && !(d == 0 && std::signbit(d)))
    return Json(static_cast<int64_t>(d));
  return Json(d);
}

// Gives at least one segment: an empty path yields one empty segment, and "a..b" yields "a", ""
// and "b". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The element index a segment names in an array of n elements, if any.
std::optional<size_t> arrayIndex(std::string_view seg, size_t n) {
  if (!allDigits(seg)) return std::nullopt;
  size_t i = 0;
  for (char c : seg) {
    if (i > n) return std::nullopt;  // already beyond the array: no overflow below
    i = i * 10 + static_cast<size_t>(c - '0');
  }
  if (i >= n) return std::nullopt;
  return i;
}

// A missing value and an explicit null count as the same thing throughout the operators.
bool absent(const Json* v) { return v == nullptr || v->is_null(); }

// The text form used when values of different kinds are ordered.
std::string textForm(const Json* v) {
  if (absent(v)) return "null";
  if (v->is_object() || v->is_array()) return base::CanonicalJson(*v);
  if (v->is_number()) return base::JsStringNumber(v->get<double>());
  return jsString(*v);
}

int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Depth of nesting of arrays and objects, counted up to limit + 1.
int depthOf(const Json& v, int limit) {
  if (!v.is_structured()) return 0;
  // Ends the recursion once the limit is used up; counting one here is enough to carry the total
  // past the limit. A scalar has depth 0, {} has 1 and {"a":[1]} has 2.
  if (limit < 0) return 1;
  int deepest = 0;
  for (const auto& e : v) {
    deepest = std::max(deepest, depthOf(e, limit - 1));
    if (deepest > limit) break;
  }
  return deepest + 1;
}

base::Status tooDeep() {
  return base::Errorf("update nests the document deeper than {} levels", base::kMaxJsonDepth);
}

bool isNumber(const Json* v) { return v != nullptr && v->is_number(); }

// A non-numeric operand counts as 0, so $inc with it adds nothing and $mul with it gives 0.
double numberOr0(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// An integral finite number, clamped to the int64 range.
std::optional<int64_t> integral(const Json* v) {
  if (!isNumber(v)) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // Casting a double outside the int64 range is undefined, so values are clamped a little before
  // the limit of about 9.223e18.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Gives nullptr for a non-object too, so optional modifiers can be looked up on any spec. The
// pointer refers into obj and must not be used after that member is changed or erased.
const Json* member(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::vector<std::string> sortedKeys(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The working copy of the array at path: empty when absent, an error text when present and not an
// array.
std::optional<Json> arrayAt(const Json& doc, const std::string& path) {
  // getPath reports null as missing, so a null field also starts as an empty array. The result is
  // a copy; the document changes only when the caller writes it back.
  const Json* cur = getPath(doc, path);
  if (absent(cur)) return Json::array();
  if (!cur->is_array()) return std::nullopt;
  return *cur;
}

base::Status pushOp(Json& doc, const std::string& path, const Json& spec) {
  auto arr = arrayAt(doc, path);
  if (!arr) return base::Errorf("cannot $push to non-array field {}", path);
  const Json* each = member(spec, "$each");
  // Without $each the whole spec is the one value appended, even when it is an object holding
  // other modifiers.
  if (each == nullptr) {
    arr->push_back(cloneVal(spec));
    setPath(doc, path, std::move(*arr));
    return base::OkStatus();
  }
  if (!each->is_array()) return base::Error("$each requires an array");
  size_t at = arr->size();
  // A missing or fractional $position leaves the insertion point at the end.
  if (auto p = integral(member(spec, "$position"))) {
    // A position before the start inserts at the front.
    at = *p <= 0 ? 0 : std::min(static_cast<size_t>(std::min<int64_t>(*p, INT64_MAX)), arr->size());
  }
  Json out = Json::array();
  for (size_t i = 0; i < at; i++) out.push_back(std::move((*arr)[i]));
  for (const auto& e : *each) out.push_back(cloneVal(e));
  for (size_t i = at; i < arr->size(); i++) out.push_back(std::move((*arr)[i]));
  // The order is insert, sort, slice, so the slice cuts the sorted array. Pushing $each [3] to
  // [5,1] with $sort 1 gives [1,3,5]; $slice 2 then keeps [1,3] and $slice -2 keeps [3,5].
  if (const Json* s = member(spec, "$sort")) sortArr(out, *s);
  if (auto s = integral(member(spec, "$slice"))) {
    const size_t n = out.size();
    Json kept = Json::array();
    if (*s >= 0) {
      size_t keep = std::min(static_cast<uint64_t>(*s), static_cast<uint64_t>(n));
      for (size_t i = 0; i < keep; i++) kept.push_back(std::move(out[i]));
    } else {
      // Negating INT64_MIN would overflow, and integral can return it through clamping, so it is
      // mapped to the largest count instead.
      uint64_t want = *s == INT64_MIN ? UINT64_MAX : static_cast<uint64_t>(-*s);
      size_t keep = std::min(want, static_cast<uint64_t>(n));
      for (size_t i = n - keep; i < n; i++) kept.push_back(std::move(out[i]));
    }
    out = std::move(kept);
  }
  setPath(doc, path, std::move(out));
  return base::OkStatus();
}

base::Status addToSetOp(Json& doc, const std::string& path, const Json& spec) {
  auto arr = arrayAt(doc, path);
  if (!arr) return base::Errorf("cannot $addToSet on non-array field {}", path);
  std::vector<const Json*> cands;
  const Json* each = member(spec, "$each");
  // When $each is not an array, the spec itself becomes the single candidate.
  if (each != nullptr && each->is_array()) {
    for (const auto& e : *each) cands.push_back(&e);
  } else {
    cands.push_back(&spec);
  }
  for (const Json* c : cands) {
    // Each candidate is compared with the array as grown so far, so repeats within $each are added
    // once: $each [2,2] on [1] gives [1,2]. Duplicates already stored are left in place.
    bool have = std::any_of(arr->begin(), arr->end(), [&](const Json& e) { return deepEqualJSON(e, *c); });
    if (!have) arr->push_back(cloneVal(*c));
  }
  setPath(doc, path, std::move(*arr));
  return base::OkStatus();
}

base::Status arithOp(Json& doc, const std::string& op, const std::string& path, const Json& v) {
  const Json* cur = getPath(doc, path);
  if (!absent(cur) && !cur->is_number())
    return base::Errorf("cannot apply {} to non-numeric value {}", op, base::CanonicalJson(*cur));
  // A missing field starts from 0: $inc by 5 stores 5, while $mul by 5 stores 0.
  const double c = absent(cur) ? 0.0 : cur->get<double>();
  const double by = numberOr0(v);
  const double out = op == "$inc" ? c + by : c * by;
  // An overflow to infinity is refused before anything is written to the field.
  if (!std::isfinite(out)) return base::Errorf("{} on {} gives a non-finite number", op, path);
  setPath(doc, path, numVal(out));
  return base::OkStatus();
}

base::Status applyOperator(Json& doc, const std::string& op, const Json& arg, const base::Clock& clock) {
  for (const std::string& path : sortedKeys(arg)) {
    // setPath creates a container per segment, so an overlong path is refused before it can build
    // that nesting.
    if (splitPath(path).size() > static_cast<size_t>(base::kMaxJsonDepth)) return tooDeep();
    const Json& v = arg.at(path);
    if (op == "$set") {
      setPath(doc, path, cloneVal(v));
    } else if (op == "$unset") {
      unsetPath(doc, path);
    } else if (op == "$inc" || op == "$mul") {
      RETURN_IF_ERROR(arithOp(doc, op, path, v));
    } else if (op == "$min" || op == "$max") {
      const Json* cur = getPath(doc, path);
      const int o = numOrder(&v, cur);
      // An absent field takes the value whatever numOrder says, since there it would compare as
      // the text "null". An equal value leaves the field alone.
      if (absent(cur) || (op == "$min" ? o < 0 : o > 0)) setPath(doc, path, cloneVal(v));
    } else if (op == "$rename") {
      const std::string to = v.is_string() ? v.get<std::string>() : std::string();
      if (splitPath(to).size() > static_cast<size_t>(base::kMaxJsonDepth)) return tooDeep();
      const Json* cur = getPath(doc, path);
      if (absent(cur)) continue;
      // cur points into doc, so the value is copied before unsetPath destroys it. Removing the
      // source first also lets a field move beneath itself: renaming a to a.b turns {"a":1} into
      // {"a":{"b":1}}.
      Json moved = *cur;
      unsetPath(doc, path);
      // A target that cannot be written refuses the whole update, so the value is never lost.
      if (!setPath(doc, to, std::move(moved))) return base::Errorf("cannot $rename {} to {}", path, to);
    } else if (op == "$push") {
      RETURN_IF_ERROR(pushOp(doc, path, v));
    } else if (op == "$addToSet") {
      RETURN_IF_ERROR(addToSetOp(doc, path, v));
    } else if (op == "$pull") {
      const Json* cur = getPath(doc, path);
      if (cur == nullptr || !cur->is_array()) continue;
      Json kept = Json::array();
      for (const auto& e : *cur)
        if (!elemMatchesCond(&e, v)) kept.push_back(e);
      setPath(doc, path, std::move(kept));
    } else if (op == "$pop") {
      const Json* cur = getPath(doc, path);
      if (cur == nullptr || !cur->is_array() || cur->empty()) continue;
      Json arr = *cur;
      // Only a negative number removes the first element; any other argument removes the last.
      if (v.is_number() && v.get<double>() < 0) arr.erase(arr.begin());
      else arr.erase(arr.end() - 1);
      setPath(doc, path, std::move(arr));
    } else if (op == "$currentDate") {
      setPath(doc, path, currentDateVal(v, clock));
    }
  }
  return base::OkStatus();
}

// One key starting with $ makes the whole update an operator update, and ApplyUpdate then refuses
// the plain keys beside it. An empty update counts as a replacement.
bool isOperatorUpdate(const Json& update) {
  for (auto it = update.begin(); it != update.end(); ++it)
    if (!it.key().empty() && it.key()[0] == '$') return true;
  return false;
}

}  // namespace

// More than a copy: numbers pass through numVal at every level, so 3.0 comes out as the integer 3,
// and an integer of size 2^53 or more comes out as a double.
Json cloneVal(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      Json o = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = cloneVal(it.value());
      return o;
    }
    case Json::value_t::array: {
      Json a = Json::array();
      for (const auto& e : v) a.push_back(cloneVal(e));
      return a;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return numVal(v.get<double>());
    default:
      return v;
  }
}

// Both sides are normalised first, so 1 and 1.0 are equal at any depth. Each call clones and
// encodes both values, which costs time in loops over large arrays.
bool deepEqualJSON(const Json& a, const Json& b) {
  return base::CanonicalJson(cloneVal(a)) == base::CanonicalJson(cloneVal(b));
}

// Two numbers compare by value, so 2 comes before 10. Any other pair compares by text form, with a
// missing value standing as "null".
int numOrder(const Json* a, const Json* b) {
  if (isNumber(a) && isNumber(b)) {
    const double x = a->get<double>(), y = b->get<double>();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  return sign(textForm(a).compare(textForm(b)));
}

const Json* getPath(const Json& doc, std::string_view path) {
  const Json* cur = &doc;
  for (std::string_view seg : splitPath(path)) {
    if (cur->is_object()) {
      auto it = cur->find(std::string(seg));
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      auto i = arrayIndex(seg, cur->size());
      if (!i) return nullptr;
      cur = &(*cur)[*i];
    } else {
      return nullptr;
    }
  }
  // A null is reported as missing, so callers receive either nullptr or a real value. The pointer
  // is into doc and does not survive a change to that part.
  return cur->is_null() ? nullptr : cur;
}

bool setPath(Json& doc, std::string_view path, Json v) {
  const auto segs = splitPath(path);
  Json* cur = &doc;
  for (size_t k = 0; k < segs.size(); k++) {
    const std::string seg(segs[k]);
    Json* slot = nullptr;
    if (cur->is_object()) {
      slot = &(*cur)[seg];
    } else if (cur->is_array()) {
      auto i = arrayIndex(seg, cur->size());
      // Arrays are never extended: in an array of 3 elements, indexes 0 to 2 can be written and 3
      // fails.
      if (!i) return false;
      slot = &(*cur)[*i];
    } else {
      return false;
    }
    if (k + 1 == segs.size()) {
      *slot = std::move(v);
      return true;
    }
    // A scalar or null in the way is replaced by a container: setting a.b to 1 on {"a":5} gives
    // {"a":{"b":1}}.
    if (!slot->is_structured()) *slot = allDigits(segs[k + 1]) ? Json::array() : Json::object();
    cur = slot;
  }
  return false;
}

void unsetPath(Json& doc, std::string_view path) {
  const auto segs = splitPath(path);
  Json* cur = &doc;
  for (size_t k = 0; k < segs.size(); k++) {
    const std::string seg(segs[k]);
    const bool last = k + 1 == segs.size();
    if (cur->is_object()) {
      auto it = cur->find(seg);
      if (it == cur->end()) return;
      if (last) {
        cur->erase(it);
        return;
      }
      cur = &*it;
    } else if (cur->is_array()) {
      auto i = arrayIndex(seg, cur->size());
      if (!i) return;
      // The element becomes null instead of being erased, so later elements keep their indexes:
      // unsetting index 1 of [1,2,3] gives [1,null,3].
      if (last) {
        (*cur)[*i] = nullptr;
        return;
      }
      cur = &(*cur)[*i];
    } else {
      return;
    }
  }
}

Json currentDateVal(const Json& spec, const base::Clock& clock) {
  const int64_t ms = clock.UnixMillis();
  const Json* t = member(spec, "$type");
  if (t != nullptr && t->is_string() && t->get<std::string>() == "timestamp") return Json(ms);
  // Rounds down for times before 1970, keeping the fraction between 0 and 999: -1 ms becomes
  // second -1 with fraction 999, where plain division would give second 0 and fraction -1.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int frac = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return Json(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac));
}

bool elemMatchesCond(const Json* elem, const Json& cond) {
  static const Json kNull;
  const Json& e = elem == nullptr ? kNull : *elem;
  if (!cond.is_object()) return deepEqualJSON(e, cond);
  // An empty condition is not treated as operators; it falls through to the field loop, which
  // checks nothing and matches every element.
  const bool allOps = !cond.empty() && std::all_of(cond.items().begin(), cond.items().end(), [](const auto& kv) {
    return !kv.key().empty() && kv.key()[0] == '$';
  });
  if (allOps) {
    // All operators must hold: {"$gt":2,"$lt":5} matches 3 but not 7.
    for (auto it = cond.begin(); it != cond.end(); ++it) {
      const std::string& op = it.key();
      const Json& arg = it.value();
      bool ok;
      if (op == "$eq") ok = deepEqualJSON(e, arg);
      else if (op == "$ne") ok = !deepEqualJSON(e, arg);
      else if (op == "$gt") ok = numOrder(elem, &arg) > 0;
      else if (op == "$gte") ok = numOrder(elem, &arg) >= 0;
      else if (op == "$lt") ok = numOrder(elem, &arg) < 0;
      else if (op == "$lte") ok = numOrder(elem, &arg) <= 0;
      else if (op == "$in" || op == "$nin") {
        const bool has = arg.is_array() &&
                         std::any_of(arg.begin(), arg.end(), [&](const Json& x) { return deepEqualJSON(e, x); });
        // With a non-array argument $in matches nothing and $nin matches everything.
        ok = op == "$in" ? has : (!arg.is_array() || !has);
      } else {
        // An unknown operator fails the match, so a $pull using one keeps the element.
        ok = false;
      }
      if (!ok) return false;
    }
    return true;
  }
  for (auto it = cond.begin(); it != cond.end(); ++it) {
    // A field that is missing, or looked up on a non-object element, goes down as nullptr and is
    // treated as null, so {"a":null} also matches elements without a.
    const Json* m = member(e, it.key());
    if (!elemMatchesCond(m, it.value())) return false;
  }
  return true;
}

void sortArr(Json& arr, const Json& spec) {
  if (!arr.is_array()) return;
  std::vector<Json> items(arr.begin(), arr.end());
  if (spec.is_number()) {
    const bool desc = spec.get<double>() < 0;
    std::stable_sort(items.begin(), items.end(), [&](const Json& a, const Json& b) {
      // Descending swaps the operands instead of reversing the result, so equal elements keep
      // their original order both ways.
      return desc ? numOrder(&b, &a) < 0 : numOrder(&a, &b) < 0;
    });
  } else if (spec.is_object() && !spec.empty()) {
    // Only the alphabetically first key of the spec decides: {"b":1,"a":-1} sorts by a,
    // descending. The key is a literal member name, not a dotted path.
    const std::string field = sortedKeys(spec).front();
    const Json& d = spec.at(field);
    const bool desc = d.is_number() && d.get<double>() < 0;
    std::stable_sort(items.begin(), items.end(), [&](const Json& a, const Json& b) {
      const Json* x = member(a, field);
      const Json* y = member(b, field);
      return desc ? numOrder(y, x) < 0 : numOrder(x, y) < 0;
    });
  } else {
    return;
  }
  Json out = Json::array();
  for (auto& e : items) out.push_back(std::move(e));
  arr = std::move(out);
}

base::Result<Json> ApplyUpdate(const Json& doc, const Json& update, const base::Clock& clock) {
  if (!doc.is_object()) return base::Error("document must be a JSON object");
  if (!update.is_object()) return base::Error("update must be a JSON object");
  const Json* oldID = member(doc, "_id");
  Json out;
  if (!isOperatorUpdate(update)) {
    out = cloneVal(update);
    out["_id"] = oldID != nullptr ? cloneVal(*oldID) : Json(nullptr);
  } else {
    static const std::vector<std::string> kOps = {"$addToSet", "$currentDate", "$inc",  "$max",  "$min",
                                                  "$mul",      "$pop",         "$pull", "$push", "$rename",
                                                  "$set",      "$setOnInsert", "$unset"};
    out = cloneVal(doc);
    // Operators run in name order, each seeing the results of those before it: with
    // {"$set":{"n":5},"$inc":{"n":1}}, $inc runs first and n ends as 5.
    for (const std::string& op : sortedKeys(update)) {
      const Json& arg = update.at(op);
      if (!arg.is_object()) return base::Errorf("{} requires an object argument", op);
      if (std::find(kOps.begin(), kOps.end(), op) == kOps.end())
        return base::Errorf("unsupported update operator {}", op);
      // Accepted but skipped here, because this function updates an existing document;
      // BuildUpsertDoc applies it for inserts.
      if (op == "$setOnInsert") continue;
      RETURN_IF_ERROR(applyOperator(out, op, arg, clock));
    }
    // Restores the identity after all operators, so no update can change, add or remove _id.
    if (oldID != nullptr) out["_id"] = cloneVal(*oldID);
    else out.erase("_id");
  }
  // The path check alone is not enough: a short path can still place a deeply nested value.
  if (depthOf(out, base::kMaxJsonDepth) > base::kMaxJsonDepth) return tooDeep();
  return out;
}

base::Result<Json> BuildUpsertDoc(const Json& filter, const Json& update, const std::function<std::string()>& genID,
                                  const base::Clock& clock) {
  if (!update.is_object()) return base::Error("update must be a JSON object");
  Json base = Json::object();
  if (filter.is_object()) {
    for (const std::string& k : sortedKeys(filter)) {
      if (!k.empty() && k[0] == '$') continue;
      const Json& v = filter.at(k);
      // Only equalities seed the new document: {"a":1,"b":{"$eq":2},"c":{"$gt":3}} gives
      // {"a":1,"b":2}. Top-level $ keys are skipped above.
      if (v.is_object()) {
        if (const Json* eq = member(v, "$eq")) base[k] = cloneVal(*eq);
      } else {
        base[k] = cloneVal(v);
      }
    }
  }
  Json out;
  if (isOperatorUpdate(update)) {
    // Goes into the base before the other operators, so they act on these values, and an _id set
    // here is kept by ApplyUpdate.
    if (const Json* soi = member(update, "$setOnInsert"); soi != nullptr && soi->is_object()) {
      for (const std::string& p : sortedKeys(*soi)) {
        if (splitPath(p).size() > static_cast<size_t>(base::kMaxJsonDepth)) return tooDeep();
        setPath(base, p, cloneVal(soi->at(p)));
      }
    }
    ASSIGN_OR_RETURN(out, ApplyUpdate(base, update, clock));
  } else {
    // A replacement takes no fields from the filter except, below, its _id.
    out = cloneVal(update);
  }
  // The _id comes from the result itself, then from the base, then from genID; when genID is empty
  // too, none is generated.
  if (absent(member(out, "_id"))) {
    if (const Json* id = member(base, "_id"); !absent(id)) out["_id"] = cloneVal(*id);
    else if (genID) out["_id"] = genID();
  }
  // Needed here as well, because a replacement does not pass through ApplyUpdate and the _id may
  // have just been added.
  if (depthOf(out, base::kMaxJsonDepth) > base::kMaxJsonDepth) return tooDeep();
  return out;
}

}  // namespace vexil::lake
