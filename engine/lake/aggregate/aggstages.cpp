// The stages whose argument is a small language of its own: $group with its accumulators,
// $project and $sort.
#include <cmath>

#include <fmt/format.h>

#include "base/format.h"
#include "lake/aggregate/aggexpr.h"
#include "lake/duck.h"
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

// An object mapping each name to null, compact with its keys in ascending order, as a literal.
std::string removalPatch(const std::vector<std::string>& names) {
  Json o = Json::object();
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& n : sorted) o[n] = nullptr;
  return sqlQuote(o.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

// Yields the text of one SQL aggregate, which groupStage places as a value inside its json_object
// call. Argument errors from the expression builders are passed up unchanged, and groupStage adds
// the field name to them.
base::Result<std::string> aggCompiler::accumulator(const std::string& name, const Json& arg) {
  if (name == "$sum") {
    double n = 0;
    // Summing a constant needs no column: it is the row count times that constant, so 1 becomes a
    // bare count(*). A factor of 0.5 differs from its truncation, 0, and so takes the DOUBLE
    // branch.
    if (pipelineNumber(arg, &n)) {
      if (n == 1) return std::string("count(*)");
      // A whole factor keeps the count an integer; any other (or one whose product could leave
      // the 64-bit range) multiplies as DOUBLE.
      if (n == std::trunc(n) && std::fabs(n) <= 2147483648.0) return "count(*) * " + jsString(arg);
      return finiteJSON("count(*) * " + jsString(arg) + "::DOUBLE");
    }
    ASSIGN_OR_RETURN(std::string p, exprNum(arg));
    // SQL's sum is NULL when a group has no non-null input, and COALESCE turns that into 0. The
    // average below has no such default.
    return sized(finiteJSON("COALESCE(sum(" + p + "), 0)"));
  }
  if (name == "$avg") {
    ASSIGN_OR_RETURN(std::string p, exprNum(arg));
    return sized(finiteJSON("avg(" + p + ")"));
  }
  if (name == "$min" || name == "$max") {
    const char* f = name == "$min" ? "min" : "max";
    ASSIGN_OR_RETURN(std::string num, exprNum(arg));
    ASSIGN_OR_RETURN(std::string str, exprStr(arg));
    // The text aggregate counts only when the numeric one comes out NULL, so a numeric result wins
    // over text in a mixed group.
    return sized(fmt::format("COALESCE({}, to_json({}({})))", finiteJSON(fmt::format("{}({})", f, num)), f, str));
  }
  if (name == "$first" || name == "$last") {
    ASSIGN_OR_RETURN(std::string p, exprJSON(arg));
    // Without ORDER BY rn the database could pick any row of the group, so the source relation
    // must expose rn as its row order.
    return sized(fmt::format("{}({} ORDER BY rn)", name == "$first" ? "first" : "last", p));
  }
  if (name == "$push") {
    ASSIGN_OR_RETURN(std::string p, exprJSON(arg));
    return sized("to_json(list(" + p + " ORDER BY rn))");
  }
  if (name == "$addToSet") {
    ASSIGN_OR_RETURN(std::string p, exprJSON(arg));
    // No ORDER BY here, so the order of the elements is unspecified, unlike $push.
    return sized("to_json(list(DISTINCT " + p + "))");
  }
  if (name == "$count") return std::string("count(*)");
  return base::Errorf("accumulator {} is not supported", name);
}

// Turns a spec such as {"_id": "$k", "n": {"$sum": 1}} into json_object('_id', key, 'n', count(*))
// grouped by key. The same key text serves as the _id value and in GROUP BY, and the two must stay
// identical for the query to be valid.
base::Result<std::string> aggCompiler::groupStage(const Json& spec, const std::string& from) {
  if (!spec.is_object() || !spec.contains("_id")) return base::Error("$group needs an _id");
  ASSIGN_OR_RETURN(std::string key, exprJSON(spec.at("_id")));
  std::vector<std::string> pairs = {"'_id', " + key};
  for (const auto& field : sortedKeys(spec)) {
    if (field == "_id") continue;
    const Json& v = spec.at(field);
    // The size check also guarantees that begin() below points at a real entry.
    if (!v.is_object() || v.size() != 1) return base::Errorf("$group field {} needs one accumulator", base::Quote(field));
    auto acc = accumulator(v.begin().key(), v.begin().value());
    if (!acc.ok()) return base::Errorf("$group {}: {}", field, acc.status().message());
    pairs.push_back(sqlQuote(field) + ", " + *acc);
  }
  // Grouping discards the incoming rn, so rows are numbered afresh for later stages. The empty
  // OVER () promises no particular order of groups.
  return sized(fmt::format("SELECT json_object({}) AS doc, row_number() OVER () AS rn FROM {} GROUP BY {}",
                           join(pairs, ", "), from, key));
}

base::Result<std::string> aggCompiler::projectExpr(const Json& spec) {
  const std::vector<std::string> keys = sortedKeys(spec);
  auto isZero = [](const Json& v) {
    double n = 0;
    return pipelineNumber(v, &n) && n == 0;
  };
  bool inclusion = false;
  for (const auto& k : keys) {
    // _id has no say in the mode: {"_id": 0, "a": 1} still builds a new document from a, while
    // {"_id": 0} only removes a key.
    if (k == "_id") continue;
    const Json& v = spec.at(k);
    double n = 0;
    if ((v.is_boolean() && v.get<bool>()) || (pipelineNumber(v, &n) && n != 0) || v.is_object() ||
        (v.is_string() && v.get_ref<const std::string&>().rfind("$", 0) == 0))
      inclusion = true;
  }
  // A null in a JSON merge patch deletes that key, so everything not named in the spec survives.
  if (!inclusion) return "json_merge_patch(doc, " + removalPatch(keys) + ")";
  std::vector<std::pair<std::string, std::string>> pairs;
  // When fields are picked, _id comes along unless the spec turns it off with false or zero.
  if (!spec.contains("_id") || !((spec.at("_id").is_boolean() && !spec.at("_id").get<bool>()) || isZero(spec.at("_id"))))
    pairs.emplace_back("_id", "json_extract(doc, '$._id')");
  for (const auto& k : keys) {
    if (k == "_id") continue;
    const Json& v = spec.at(k);
    if ((v.is_boolean() && v.get<bool>()) || (v.is_number() && !isZero(v))) {
      pairs.emplace_back(k, "json_extract(doc, " + sqlQuote(jpath(k)) + ")");
    } else if ((v.is_boolean() && !v.get<bool>()) || isZero(v)) {
      // In a mixed spec such as {"a": 0, "b": 1}, a is simply left out, because the result holds
      // only what is added to pairs.
      continue;
    } else {
      auto e = exprJSON(v);
      if (!e.ok()) return base::Errorf("$project {}: {}", k, e.status().message());
      pairs.emplace_back(k, std::move(*e));
    }
  }
  return sized(nestedObject(pairs));
}

// Builds an ORDER BY list. The $ordered form keeps the array's sequence, so its first entry is the
// most significant key; a plain object takes the sequence sortedKeys gives, not the one in which
// it was written.
base::Result<std::string> aggCompiler::sortExprs(const Json& keys) {
  if (!keys.is_object() || keys.empty()) return base::Error("$sort needs at least one field");
  std::vector<std::pair<std::string, Json>> list;
  if (keys.size() == 1 && keys.contains("$ordered") && keys.at("$ordered").is_array()) {
    for (const auto& el : keys.at("$ordered")) {
      // Malformed entries are skipped without an error; if none remain, the result falls back to
      // rn.
      if (!el.is_object() || !el.contains("field") || !el.at("field").is_string()) continue;
      list.emplace_back(el.at("field").get<std::string>(), el.contains("dir") ? el.at("dir") : Json());
    }
  } else {
    for (const auto& k : sortedKeys(keys)) list.emplace_back(k, keys.at(k));
  }
  std::vector<std::string> parts;
  for (const auto& [field, dir] : list) {
    if (dir.is_object() && dir.contains("$meta")) continue;
    double n = 0;
    // Only a negative number sorts descending. Nulls rank lowest both ways: first when ascending,
    // last when descending.
    const char* d = pipelineNumber(dir, &n) && n < 0 ? "DESC NULLS LAST" : "ASC NULLS FIRST";
    // Numerically first, then by the value's text: a carried column stands in for exactly the
    // rule it holds, and both keys stay so texts keep their order.
    std::string txt = fieldText(field);
    parts.push_back(fmt::format("{} {}, {} {}", fieldNum(field), d, txt, d));
  }
  // With no usable key left, for example when each one was a $meta direction, the incoming row
  // order is kept.
  if (parts.empty()) return std::string("rn");
  return sized(join(parts, ", "));
}

}  // namespace vexil::lake
