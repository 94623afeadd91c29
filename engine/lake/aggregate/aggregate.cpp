// The aggregation pipeline driver: reading the collection (with a first $match or $geoNear
// folded into the read), the chain of stage subqueries, the carried index columns, the simple
// stages, $facet and $geoNear, the final query and its one run.
#include "lake/aggregate/aggregate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <pthread.h>

#include <fmt/format.h>

#include "base/format.h"
#include "lake/aggregate/aggexpr.h"
#include "lake/tables/datakeys.h"
#include "lake/duck.h"
#include "lake/docs/filter.h"
#include "lake/docs/find.h"
#include "lake/docs/geo.h"
#include "lake/human.h"
#include "lake/docs/member.h"
#include "lake/docs/members.h"
#include "lake/docs/policy.h"
#include "lake/sqlgate.h"
#include "lake/docs/put.h"

namespace vexil::lake {

// From views.h, whose statistics types clash with member.h's in one translation unit.
base::Result<std::string> runWithViewsKeyedStmts(repo::Repo& r, const std::string& view,
                                                 const std::vector<std::string>& members, const std::string& key,
                                                 const std::vector<std::string>& extra, const std::string& query,
                                                 bool jsonOut);
// The index columns and the view read in s0 belong to the view named here. compileOn passes it the
// collection's table name, as CollectionName builds it.
std::string ViewNameOf(std::string_view file);
base::Result<std::vector<std::string>> sandboxStmts(const std::vector<std::string>& dirs);

using base::Json;

namespace {

// The separator goes between parts only, so one part comes back unchanged and an empty list gives
// an empty text.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string o;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) o += sep;
    o += parts[i];
  }
  return o;
}

// Stands in for a missing key, and for an obj that is not an object, with one shared null, so
// callers can test the type of the result straight away. Otherwise the reference points into obj,
// which must outlive it.
const Json& member(const Json& obj, const char* key) {
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

// What geoNearFilter hands to the read: the whole filter, the distance as an SQL expression, and a
// field name. That name is the document's location field while the filter is built and the output
// field for the distance on return.
struct geoNear {
  Json filter;
  std::string dist, field;
};

}  // namespace

// ---- Carried columns --------------------------------------------------------------------------

std::string aggCompiler::colList() const {
  // Each name brings its own leading comma, so the result can follow "rn" directly and is empty
  // when nothing is carried. The map keeps the columns in the same order in every stage.
  std::string o;
  for (const auto& [col, field] : cols) o += ", " + col;
  return o;
}

FilterCtx aggCompiler::filterCtx() const {
  FilterCtx ctx;
  // The prefix alone tells the column type, as "ix_" never matches "ixt_". With cols empty the
  // context is empty too, and filters then read the JSON document.
  for (const auto& [col, field] : cols) (col.rfind("ixt_", 0) == 0 ? ctx.IxText : ctx.IxNum).push_back(field);
  return ctx;
}

// ---- $geoNear ---------------------------------------------------------------------------------

static base::Result<geoNear> geoNearFilter(const Json& arg, const FilterCtx& ctx) {
  static const char* kNeedsNear = "$geoNear needs near: {type: Point, coordinates: [lng, lat]}";
  const Json& nearV = member(arg, "near");
  Json point;
  if (nearV.is_object()) {
    point = nearV;
  } else if (nearV.is_array()) {
    // A bare pair such as [0, 0] is wrapped as a GeoJSON point, so both spellings continue as the
    // same object.
    point = Json::object();
    point["type"] = "Point";
    point["coordinates"] = nearV;
  } else {
    return base::Error(kNeedsNear);
  }
  const Json& coords = member(point, "coordinates");
  if (!coords.is_array() || coords.size() < 2) return base::Error(kNeedsNear);

  geoNear g;
  const Json& key = member(arg, "key");
  // A non-empty key wins, then the location field of the context, then "location".
  g.field = key.is_string() && !key.get<std::string>().empty() ? key.get<std::string>()
            : !ctx.GeoField.empty()                            ? ctx.GeoField
                                                               : "location";
  const Json& df = member(arg, "distanceField");
  const std::string distField = df.is_string() && !df.get<std::string>().empty() ? df.get<std::string>() : "distance";

  Json cond = Json::object();
  cond["$geometry"] = point;
  double n = 0;
  // A limit of 0, a negative one or one that is not a number is left out, so maxDistance 0 means
  // no upper bound. The pipeline's own value is copied, not the double read for the test.
  if (pipelineNumber(member(arg, "maxDistance"), &n) && n > 0) cond["$maxDistance"] = member(arg, "maxDistance");
  if (pipelineNumber(member(arg, "minDistance"), &n) && n > 0) cond["$minDistance"] = member(arg, "minDistance");
  Json nearCond = Json::object();
  nearCond["$near"] = cond;

  const Json& query = member(arg, "query");
  g.filter = query.is_object() ? query : Json::object();
  // The near condition replaces any condition the query already holds on the same field; the
  // query's other fields stay and must match as well.
  g.filter[g.field] = nearCond;

  // The distance comes from a filter holding the near condition alone, so nothing from the query
  // can enter the sort key.
  Json only = Json::object();
  only[g.field] = nearCond;
  g.dist = NearSortKey(normalizeNumbers(only), &ctx);
  if (g.dist.empty()) return base::Error("$geoNear could not compile its distance");
  const Json& mult = member(arg, "distanceMultiplier");
  // The scaled expression serves as both the written distance and the sort key. A positive factor
  // keeps the order, and the limits above stay unscaled because they are in the filter.
  if (pipelineNumber(mult, &n) && n > 0) g.dist = "(" + g.dist + ") * " + jsString(mult);
  // From here the field names the output member; the filter and distance were built with the
  // location field.
  g.field = distField;
  return g;
}

// ---- $facet -----------------------------------------------------------------------------------

base::Result<std::string> aggCompiler::facet(const Json& arg, const std::string& from, const std::string& self,
                                             std::vector<std::string>& ctes) {
  if (!arg.is_object() || arg.empty()) return base::Error("$facet needs at least one sub-pipeline");
  // Every sub-pipeline reads the same input with the same carried columns. Compiling one may clear
  // cols, so each starts again from this copy.
  const auto start = cols;
  std::vector<std::string> pairs;
  int idx = 0;
  // Sorted names make the numbering, and with it the SQL text, independent of the order in which
  // the facets were written.
  for (const auto& name : sortedKeys(arg)) {
    const Json& v = arg.at(name);
    std::vector<Json> stages;
    // A value that is not a list counts as an empty sub-pipeline and gives back all the input
    // documents, as {"all": 5} does.
    if (v.is_array()) {
      for (const auto& s : v) {
        if (!s.is_object()) return base::Errorf("$facet {}: a stage is one {{$stage: ...}} document", name);
        stages.push_back(s);
      }
    }
    cols = start;
    // The prefix keeps names unique in the one flat WITH list. A facet s2 gives its first
    // sub-pipeline s2f0_1, s2f0_2 and so on, and its second s2f1_1. These subqueries enter ctes
    // here, before the caller adds s2, which reads them.
    auto last = compileStages(stages, from, fmt::format("{}f{}_", self, idx), ctes);
    if (!last.ok()) return base::Errorf("$facet {}: {}", name, last.status().message());
    // A list over no rows is SQL NULL, so COALESCE turns an empty sub-pipeline result into [].
    // Ordering by rn inside the list keeps the order of the sub-pipeline.
    pairs.push_back(fmt::format("{}, (SELECT COALESCE(to_json(list(doc ORDER BY rn)), '[]'::JSON) FROM {})",
                                sqlQuote(name), *last));
    idx++;
  }
  return sized("SELECT json_object(" + join(pairs, ", ") + ") AS doc, 1 AS rn");
}

// ---- Stages -----------------------------------------------------------------------------------

base::Result<std::string> aggCompiler::compileStages(const std::vector<Json>& stages, const std::string& from,
                                                     const std::string& prefix, std::vector<std::string>& ctes) {
  // Each finished subquery becomes the input of the next one. With no stages the result is the
  // name passed in, and no subquery is added.
  std::string input = from;
  for (size_t i = 0; i < stages.size(); i++) {
    const Json& st = stages[i];
    if (!st.is_object() || st.size() != 1)
      return base::Errorf("pipeline stage {} must be one {{$stage: ...}} document", i + 1);
    const std::string name = prefix + std::to_string(i + 1);
    const std::string& op = st.begin().key();
    // $facet alone adds further subqueries to ctes, which is why it is compiled apart from the
    // stages that are a single SELECT.
    base::Result<std::string> sel = op == "$facet" ? facet(st.begin().value(), input, name, ctes)
                                                   : stage(op, st.begin().value(), input);
    if (!sel.ok()) return sel.status();
    // These four stages pass the document through unchanged and select the carried columns again.
    // The others rebuild the document without them, so later stages must not name them. The
    // clearing follows the compilation of the stage, which may still use the columns of its input.
    if (op != "$match" && op != "$sort" && op != "$skip" && op != "$limit") cols.clear();
    RETURN_IF_ERROR(addCTE(ctes, fmt::format("{} AS ({})", name, *sel)));
    input = name;
  }
  return input;
}

// Returns only the SELECT; compileStages names it. The input must offer doc, rn and the columns
// now in cols.
base::Result<std::string> aggCompiler::stage(const std::string& name, const Json& arg, const std::string& from) {
  if (name == "$match") {
    const FilterCtx ctx = filterCtx();
    // An argument that is not an object becomes a null filter, which keeps every document:
    // {"$match": 5} passes them all.
    ASSIGN_OR_RETURN(std::string where, CompileFilter(arg.is_object() ? arg : Json(), &ctx));
    return sized(fmt::format("SELECT doc, rn{} FROM {} WHERE ({})", colList(), from, where));
  }
  if (name == "$sort") {
    ASSIGN_OR_RETURN(std::string keys, sortExprs(arg));
    // Sorting rewrites rn and does not rely on the order of rows in a subquery. Later stages and
    // the final query order by rn.
    return sized(fmt::format("SELECT doc, row_number() OVER (ORDER BY {}) AS rn{} FROM {}", keys, colList(), from));
  }
  // $skip and $limit leave gaps in rn, which is harmless because only its order counts. Arguments
  // go through pipelineInt: 2.9 becomes 2 and a text becomes 0, so a $limit of "x" gives no
  // documents and a $skip of "x" drops none.
  if (name == "$skip") return fmt::format("SELECT doc, rn{} FROM {} ORDER BY rn OFFSET {}", colList(), from, pipelineInt(arg));
  if (name == "$limit") return fmt::format("SELECT doc, rn{} FROM {} ORDER BY rn LIMIT {}", colList(), from, pipelineInt(arg));
  if (name == "$count") {
    if (!arg.is_string() || arg.get_ref<const std::string&>().empty()) return base::Error("$count needs a field name");
    // A count without GROUP BY answers one row even over no input; HAVING removes it, so an empty
    // input gives no document rather than a zero.
    return fmt::format("SELECT json_object({}, count(*)) AS doc, 1 AS rn FROM {} HAVING count(*) > 0",
                       sqlQuote(arg.get<std::string>()), from);
  }
  if (name == "$group") return groupStage(arg, from);
  if (name == "$project") {
    ASSIGN_OR_RETURN(std::string e, projectExpr(arg));
    return sized(fmt::format("SELECT {} AS doc, rn FROM {}", e, from));
  }
  if (name == "$addFields" || name == "$set") {
    ASSIGN_OR_RETURN(std::string e, objectExpr(arg));
    // In a merge patch a null removes the member, so a field set to null disappears from the
    // document, and nested objects are merged, not replaced.
    return sized(fmt::format("SELECT json_merge_patch(doc, {}) AS doc, rn FROM {}", e, from));
  }
  if (name == "$unset") {
    Json patch = Json::object();
    std::vector<std::string> names;
    if (arg.is_string()) names.push_back(arg.get<std::string>());
    if (arg.is_array())
      for (const auto& e : arg)
        if (e.is_string()) names.push_back(e.get<std::string>());
    // The sort makes the SQL the same whatever order the names came in; a repeated name sets the
    // same member again.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) patch[n] = nullptr;
    // The replace handler puts a substitute for bytes that are not UTF-8, where dump would
    // otherwise throw.
    return fmt::format("SELECT json_merge_patch(doc, {}) AS doc, rn FROM {}",
                       sqlQuote(patch.dump(-1, ' ', false, Json::error_handler_t::replace)), from);
  }
  if (name == "$unwind") {
    std::string path;
    bool preserve = false;
    if (arg.is_string()) path = arg.get<std::string>();
    if (arg.is_object()) {
      const Json& p = member(arg, "path");
      if (p.is_string()) path = p.get<std::string>();
      const Json& k = member(arg, "preserveNullAndEmptyArrays");
      preserve = k.is_boolean() && k.get<bool>();
    }
    if (path.empty() || path[0] != '$') return base::Error("$unwind needs a $field path");
    // For f = arr, {"_id":"1","arr":[7],"z":2} is first patched to {"_id":"1","z":2}, loses its
    // last brace and gets ,"arr":7} appended. If arr was the only field the text would begin with
    // {, and the regular expression drops that comma.
    const std::string f = path.substr(1);
    // A JSON null element stays a value (not SQL NULL), so that it is written and told apart
    // from "no element" of the preserving join.
    const std::string arr = fmt::format(
        "list_transform(CAST(json_extract(doc, {}) AS JSON[]), e -> COALESCE(e, 'null'::JSON))", sqlQuote(jpath(f)));
    // The element is written under f as it is: a merge patch would drop a null element's field
    // and an element's null members. The field is removed (other values untouched) and then
    // appended with the element's own text, where a patch would have put it.
    const std::string merged = fmt::format(
        "regexp_replace(left(json_merge_patch(doc, json_object({}, NULL))::VARCHAR, -1) || {} || u.el::VARCHAR || "
        "'}}', '^\\{{,', '{{')::JSON",
        sqlQuote(f), sqlQuote("," + base::JsonQuote(f) + ":"));
    // A missing or empty list unnests to no rows, so here the join drops the document, while the
    // LEFT JOIN below keeps it unchanged. Rows from one document share its rn.
    if (!preserve)
      return fmt::format("SELECT {} AS doc, rn FROM {}, LATERAL (SELECT unnest({}) AS el) u", merged, from, arr);
    return fmt::format(
        "SELECT CASE WHEN u.el IS NULL THEN doc ELSE {} END AS doc, rn FROM {} LEFT JOIN LATERAL (SELECT unnest({}) "
        "AS el) u ON TRUE",
        merged, from, arr);
  }
  if (name == "$replaceRoot" || name == "$replaceWith") {
    // Without a newRoot member the argument itself is the expression, so {"k": "$_id"} builds the
    // new document directly.
    const Json& root = arg.is_object() && arg.contains("newRoot") ? arg.at("newRoot") : arg;
    ASSIGN_OR_RETURN(std::string e, exprJSON(root));
    return sized(fmt::format("SELECT {} AS doc, rn FROM {}", e, from));
  }
  // $geoNear ends here unless it is the first stage, because only compileOn handles it.
  return base::Errorf("Unrecognized pipeline stage name: '{}'", name);
}

// ---- The driver -------------------------------------------------------------------------------

namespace {

// The query together with what its run needs: the view it reads, the member blobs behind that view
// and their key.
struct compiled {
  std::string view, key, sql;
  std::vector<std::string> members;
  std::string collection;
};

base::Result<compiled> compileOn(repo::Repo& r, std::string_view name, const std::vector<Json>& pipeline);

// The compiler recurses once per level of a pipeline's nesting, which the decoder bounds; its
// frames (larger still in sanitizer builds) get a stack of their own that any decoded pipeline
// fits in, whatever thread calls.
constexpr size_t kCompileStack = 256u << 20;

base::Result<compiled> compileFor(repo::Repo& r, std::string_view name, const std::vector<Json>& pipeline) {
  // The job lives in this frame and the thread writes into it, so the function must join before it
  // returns. The result is optional because it exists only once the thread has built it.
  struct job {
    repo::Repo* r;
    std::string_view name;
    const std::vector<Json>* pipeline;
    std::optional<base::Result<compiled>> out;
  } j{&r, name, &pipeline, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kCompileStack);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* jb = static_cast<job*>(p);
        jb->out.emplace(compileOn(*jb->r, jb->name, *jb->pipeline));
        return nullptr;
      },
      &j);
  pthread_attr_destroy(&attr);
  // With no thread there is nothing to join and out is still empty, so this return has to come
  // before both uses below.
  if (rc != 0) return base::Errorf("aggregate: cannot start the compiler thread: {}", std::strerror(rc));
  pthread_join(t, nullptr);
  return std::move(*j.out);
}

base::Result<compiled> compileOn(repo::Repo& r, std::string_view name, const std::vector<Json>& pipeline) {
  // All stages are checked before the collection is looked at, so a bad value in a late stage is
  // reported first.
  for (const auto& st : pipeline) RETURN_IF_ERROR(checkPipelineValues(st));
  RETURN_IF_ERROR(checkMarkers(r, name, readBlockers));
  ASSIGN_OR_RETURN(auto cm, collectionMembers(r, name, false, true));
  if (!cm) return base::Errorf("unknown collection {}", base::Quote(name));
  compiled c;
  c.members = cm->Members;
  for (const auto& m : c.members)
    if (!r.HasBlob(m))
      return base::Errorf("collection needs every member local — fetch missing ({}…)", base::Short(m, 10));
  c.view = ViewNameOf(CollectionName(name));
  // A single compacted collection is read straight from its view; any other goes through the
  // subquery that ranks the versions of each document.
  const bool single = collectionSingleCompacted(r, name);
  if (!policyStrings(r, name, "counters").empty() || policyString(r, name, "merge") == "field")
    return base::Error("aggregate over a counter or merge collection is not supported yet");
  const bool wide = single || deltaAware(r, name, c.members);
  const FilterCtx ctx = filterCtxFor(r, name, wide);

  // The read's document is JSON, so that lists of documents ($facet) hold objects, not texts.
  std::string docExpr = "doc::JSON", order, where = "TRUE";
  // A copy, since a first stage folded into the read is removed from the list. A malformed first
  // stage is left in place for compileStages to refuse.
  std::vector<Json> stages = pipeline;
  if (!stages.empty() && stages[0].is_object() && stages[0].size() == 1) {
    const std::string& op = stages[0].begin().key();
    const Json& arg = stages[0].begin().value();
    if (op == "$match") {
      ASSIGN_OR_RETURN(where, CompileFilter(arg.is_object() ? arg : Json(), &ctx));
      stages.erase(stages.begin());
    } else if (op == "$geoNear") {
      ASSIGN_OR_RETURN(geoNear g, geoNearFilter(arg, ctx));
      ASSIGN_OR_RETURN(where, CompileFilter(g.filter, &ctx));
      docExpr = fmt::format("json_merge_patch(doc, json_object({}, {}))", sqlQuote(g.field), finiteJSON(g.dist));
      // The order goes into the row_number of s0, so rn carries the distance order to the stages
      // that follow.
      order = "ORDER BY " + g.dist;
      stages.erase(stages.begin());
    }
  }

  aggCompiler ac;
  if (wide) {
    // The columns must be known before s0 is written, because s0 selects them and the later stages
    // name them.
    for (const auto& f : ctx.IxNum) ac.cols["ix_" + nonIdent(f)] = f;
    for (const auto& f : ctx.IxText) ac.cols["ixt_" + nonIdent(f)] = f;
  }
  std::vector<std::string> ctes;
  if (single) {
    RETURN_IF_ERROR(ac.addCTE(ctes, fmt::format("s0 AS (SELECT {} AS doc, row_number() OVER ({}) AS rn{} FROM \"{}\" "
                                                "WHERE NOT _deleted AND ({}))",
                                                docExpr, order, ac.colList(), c.view, where)));
  } else {
    ASSIGN_OR_RETURN(c.key, collKey(r, name));
    ASSIGN_OR_RETURN(std::string latest, latestCTEFor(r, name, c.view, c.members, c.key));
    // The text goes behind the WITH that the final query writes itself, so its own leading "WITH "
    // of five characters is cut.
    if (latest.rfind("WITH ", 0) == 0) latest.erase(0, 5);
    // The filter applies next to __rn = 1, after the versions are ranked. An older version that
    // matches can therefore not appear in place of a newest one that does not.
    RETURN_IF_ERROR(ac.addCTE(ctes, fmt::format("{}, s0 AS (SELECT {} AS doc, row_number() OVER ({}) AS rn{} FROM "
                                                "__latest WHERE __rn = 1 AND NOT _deleted AND ({}))",
                                                latest, docExpr, order, ac.colList(), where)));
  }
  ASSIGN_OR_RETURN(std::string last, ac.compileStages(stages, "s0", "s", ctes));
  c.sql = fmt::format("WITH {} SELECT doc::VARCHAR AS doc FROM {} ORDER BY rn", join(ctes, ",\n"), last);
  // This measures the finished text, including the separators and the outer SELECT.
  if (c.sql.size() > kMaxPipelineSQL)
    return base::Errorf("pipeline too large: its SQL passes {}", human(static_cast<int64_t>(kMaxPipelineSQL)));
  // Every text reached the query as a literal; a second statement here would be a compiler fault.
  if (severalStatementsIn(c.sql)) return base::Error("pipeline compiles to more than one statement");
  if (const char* t = std::getenv("VEXIL_AGG_TRACE"); t && *t)
    fprintf(stderr, "aggregate %s:\n%s\n", std::string(name).c_str(), c.sql.c_str());
  if (single) {
    // The other branch already fetched the key to build its subquery; here only the run needs it.
    ASSIGN_OR_RETURN(c.key, collKey(r, name));
  }
  return c;
}

}  // namespace

base::Result<std::string> CompileAggregate(repo::Repo& r, std::string_view collection, const std::vector<Json>& pipeline) {
  ASSIGN_OR_RETURN(compiled c, compileFor(r, collection, pipeline));
  return c.sql;
}

base::Result<AggregateRun> docAggregate(repo::Repo& r, std::string_view collection, const std::vector<Json>& pipeline,
                                        std::string* sql) {
  ASSIGN_OR_RETURN(compiled c, compileFor(r, collection, pipeline));
  // Set before the run, so a caller still gets the query when DuckDB fails. A compile error
  // returns earlier and leaves *sql as it was.
  if (sql) *sql = c.sql;
  AggregateRun run;
  run.sql = c.sql;
  // A version listing no members has nothing to read.
  if (c.members.empty()) return run;
  ASSIGN_OR_RETURN(auto sandbox, sandboxStmts({r.Root() + "/blobs"}));
  ASSIGN_OR_RETURN(std::string out, runWithViewsKeyedStmts(r, c.view, c.members, c.key, sandbox, c.sql, true));
  ASSIGN_OR_RETURN(run.docs, parseDocRows(out));
  return run;
}

base::Result<std::vector<std::string>> DocAggregate(repo::Repo& r, std::string_view collection,
                                                    const std::vector<Json>& pipeline) {
  ASSIGN_OR_RETURN(AggregateRun run, docAggregate(r, collection, pipeline));
  return std::move(run.docs);
}

}  // namespace vexil::lake
