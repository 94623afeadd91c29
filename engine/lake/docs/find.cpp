/*
 * Turns a JSON filter over a document collection into one DuckDB query and parses the rows it
 * returns. Planning reads the member list and newest manifest, checks that the member blobs are
 * local, and picks the cheapest way to find the newest version of a document. The filter context
 * is built first because it decides whether the compiled filter and the sort may name index
 * columns or must read the JSON. The finished plan carries view, members, key and SQL to the
 * runner, and its scored flag selects the row parser. A collection without members gives an empty
 * result and no query is run.
 */
#include "lake/docs/find.h"
#include "lake/docs/notlocal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/format.h"
#include "lake/tables/datakeys.h"
#include "lake/duck.h"
#include "lake/docs/geo.h"
#include "lake/docs/indexspec.h"
#include "lake/docs/member.h"
#include "lake/docs/members.h"

namespace vexil::lake {

// From views.h, whose statistics types clash with member.h's in one translation unit.
base::Result<std::string> runWithViewsKeyedStmts(repo::Repo& r, const std::string& view,
                                                 const std::vector<std::string>& members, const std::string& key,
                                                 const std::vector<std::string>& extra, const std::string& query,
                                                 bool jsonOut);

namespace {

using base::Json;

std::string joinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string o;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) o += sep;
    o += parts[i];
  }
  return o;
}

// The casts to unsigned char are needed because isspace is undefined for negative char values,
// which bytes of UTF-8 text can be. Input that is all whitespace gives an empty string.
std::string trimSpace(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return std::string(s.substr(a, b - a));
}

bool isBlobHash(std::string_view h) { return h.size() == 64 && base::IsLowerHex(h); }

// The column names the newest manifest's schema lists; empty when it lists none (then every
// member is taken to carry what the manifest's index keys say).
std::set<std::string> schemaColumns(const Json* m) {
  std::set<std::string> out;
  if (!m || !m->is_object()) return out;
  auto it = m->find("schema");
  if (it == m->end() || !it->is_array()) return out;
  for (const auto& c : *it)
    if (c.is_object() && c.contains("name") && c.at("name").is_string()) out.insert(c.at("name").get<std::string>());
  return out;
}

// Column lists may differ between members, so union_by_name matches columns by name and fills
// absent ones with NULL. The suffix lands directly before the closing parenthesis, so it must
// bring its own leading comma. Paths a and b with no suffix give read_parquet(['a','b'],
// union_by_name=true).
std::string readParquet(const std::vector<std::string>& paths, const std::string& suffix) {
  std::vector<std::string> q;
  for (const auto& p : paths) q.push_back(sqlQuote(p));
  return "read_parquet([" + joinWith(q, ",") + "], union_by_name=true" + suffix + ")";
}

}  // namespace

// planFind writes this name into the query and also hands it to the runner, so both must come from
// here to refer to the same view.
std::string collectionView(std::string_view name) { return sqlIdent(CollectionName(name)); }

// A malformed hash fails at once, while absent blobs are collected first so the error can give
// their total along with the start of the first one.
base::Status checkMembersLocal(repo::Repo& r, const std::vector<std::string>& members) {
  std::vector<std::string> missing;
  for (const auto& m : members) {
    if (!isBlobHash(m)) return base::Errorf("collection member {} is not a blob hash", base::Quote(m));
    if (!r.HasBlob(m)) missing.push_back(m);
  }
  if (!missing.empty())
    return base::WrapAs(ErrMembersNotLocal,
                        fmt::format("collection needs every member local — fetch {} missing ({}…)", missing.size(),
                                    base::Short(missing[0], 10)));
  return base::OkStatus();
}

// Without columns the context holds just the id flag and the search fields, so no index column is
// offered to the filter or the sort. Callers must pass columns as false when the rows they query
// do not expose the index columns.
FilterCtx filterCtxFor(repo::Repo& r, std::string_view name, bool columns) {
  FilterCtx ctx;
  ctx.IDColumn = true;
  const memberCols wanted = wantedOf(collectionIndexSpecs(r, name));
  ctx.TextIndex = wanted.Search;
  if (!columns) return ctx;
  auto m = latestManifestRaw(r, name);
  if (!m || !m->is_object()) return ctx;
  const std::set<std::string> cols = schemaColumns(m.get());
  // A column no member carries cannot be named in SQL at all.
  auto carried = [&](const std::string& col) { return cols.empty() || cols.count(col) > 0; };
  // The schema is checked under the column's name, prefix plus nonIdent of the field, but the
  // field's own name is what gets stored. sortSQL compares those stored names with the sort field
  // and builds the column name again.
  auto take = [&](const std::vector<std::string>& fields, const char* prefix, std::vector<std::string>& out) {
    for (const auto& f : fields)
      if (carried(prefix + nonIdent(f))) out.push_back(f);
  };
  // A materialization record takes precedence over the manifest's own index lists. If it does not
  // carry what the index specs want now, no column is used at all.
  if (auto rec = materializedOf(m.get())) {
    if (!rec->carries(wanted)) return ctx;
    take(rec->Cols.Num, "ix_", ctx.IxNum);
    take(rec->Cols.Text, "ixt_", ctx.IxText);
    take(rec->Cols.Arr, "ixa_", ctx.IxArr);
    if (!rec->Cols.Geo.empty() && carried("geolat") && carried("geolng")) ctx.GeoField = rec->Cols.Geo;
    ctx.TextCol = !rec->Cols.Search.empty() && carried("ixs_text");
    return ctx;
  }
  take(manifestStrings(m.get(), "indexes"), "ix_", ctx.IxNum);
  take(manifestStrings(m.get(), "ixText"), "ixt_", ctx.IxText);
  take(manifestStrings(m.get(), "ixArr"), "ixa_", ctx.IxArr);
  auto g = m->find("geoIndex");
  if (g != m->end() && g->is_string() && carried("geolat") && carried("geolng")) ctx.GeoField = g->get<std::string>();
  auto ixs = manifestStrings(m.get(), "ixsText");
  auto ti = ctx.TextIndex;
  // Both lists are sorted so that order does not matter: title, body matches body, title, but
  // title alone does not. The text column is used just when it was built from exactly the fields
  // the search index has now.
  std::sort(ixs.begin(), ixs.end());
  std::sort(ti.begin(), ti.end());
  ctx.TextCol = !ixs.empty() && ixs == ti && carried("ixs_text");
  return ctx;
}

// True when the manifest names a base that is itself among at least two members. latestCTEFor
// relies on this when it reads the base string without checking it again.
bool deltaAware(repo::Repo& r, std::string_view name, const std::vector<std::string>& members) {
  auto m = latestManifestRaw(r, name);
  if (!m || !m->is_object() || members.size() < 2) return false;
  auto it = m->find("base");
  if (it == m->end() || !it->is_string() || it->get<std::string>().empty()) return false;
  return std::find(members.begin(), members.end(), it->get<std::string>()) != members.end();
}

// Yields a WITH clause defining __latest; the caller must still filter on __rn = 1 and on
// _deleted. Deletions are kept here on purpose, since a deletion that wins has to hide the older
// live row.
base::Result<std::string> latestCTEFor(repo::Repo& r, std::string_view name, std::string_view view,
                                       const std::vector<std::string>& members, const std::string& key) {
  if (deltaAware(r, name, members)) {
    auto m = latestManifestRaw(r, name);
    const std::string base = m->at("base").get<std::string>();
    std::vector<std::string> deltas;
    for (const auto& h : members) {
      if (!isBlobHash(h)) return base::Errorf("collection member {} is not a blob hash", base::Quote(h));
      if (h != base) deltas.push_back(r.BlobPathEnsured(h));
    }
    // Only the key's name goes into the SQL text; the key itself travels separately in the plan.
    const std::string suffix = key.empty() ? "" : readKeyOption(collectionKeyName);
    // Both sources are joined by column name: a delta written before or after an index change
    // carries other columns than the base. A delta is not always newer than the base: a node that
    // had not seen the fold, or whose clock runs behind, commits versions older than the base's
    // row of the same document (a deletion above all). So of a document in both, the newer row in
    // the version order wins, as it would in one window over every member.
    const std::string baseNewer =
        "(b._ts > d._ts OR (b._ts = d._ts AND ((b._deleted AND NOT d._deleted) OR "
        "(b._deleted = d._deleted AND b.doc > d.doc))))";
    // The deltas are reduced to one row per _id, while base rows all get __rn = 1 without a
    // window, so the base must hold one row per _id. The same predicate is used plainly on one
    // side and negated on the other, so one of two competing rows survives. Base live at _ts 10
    // against a delta deletion at 8 keeps the base; with both at 10 the predicate is false and the
    // deletion wins.
    return fmt::format(
        "WITH __dl AS (SELECT * FROM (SELECT *, row_number() OVER (PARTITION BY _id ORDER BY {0}) AS __rn FROM {1}) "
        "WHERE __rn = 1), __b AS (SELECT *, 1 AS __rn FROM {2}), "
        "__latest AS (SELECT * FROM __dl d WHERE NOT EXISTS (SELECT 1 FROM __b b WHERE b._id = d._id AND {3}) "
        "UNION ALL BY NAME SELECT * FROM __b b WHERE NOT EXISTS (SELECT 1 FROM __dl d WHERE d._id = b._id AND NOT {3}))",
        kVersionOrder, readParquet(deltas, suffix), readParquet({r.BlobPathEnsured(base)}, suffix), baseNewer);
  }
  // This form exposes just doc, _id, _ts and _deleted, so a filter used with it cannot name index
  // columns.
  return fmt::format(
      "WITH __latest AS (SELECT doc, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id ORDER BY {}) AS __rn "
      "FROM \"{}\")",
      kVersionOrder, view);
}

// Returns the CTEs and a JSON object expression that the caller merges over the document. The
// expression reads alias c, so the caller must left join __cnt under that name; a document with no
// row there gets 0 for its counters.
std::pair<std::string, std::string> counterSql(std::string_view view, const std::vector<std::string>& counters) {
  const std::string v = "\"" + std::string(view) + "\"";
  // Non-NULL marks a row as a folded base and gives the stamp it was folded at; NULL marks an
  // unfolded row.
  const std::string B = "TRY_CAST(json_extract(r._cd::JSON, '$.\"~ts\"') AS BIGINT)";
  std::vector<std::string> sums, pairs;
  for (size_t i = 0; i < counters.size(); i++) {
    sums.push_back(fmt::format("SUM(TRY_CAST(json_extract(r._cd::JSON, {}) AS DOUBLE)) AS __c{}",
                               sqlQuote(jpath(counters[i])), i));
    pairs.push_back(fmt::format("{}, COALESCE(c.__c{}, 0)", sqlQuote(counters[i]), i));
  }
  // A counter is the newest folded base after the document's last deletion plus every unfolded
  // row after that deletion, whatever its stamp: a member still read was not folded.
  std::string ctes = fmt::format(
      "__cdel AS (SELECT _id, max(_ts) AS dts FROM {0} WHERE _deleted GROUP BY _id),\n"
      "__cbase AS (SELECT r._id, max({1}) AS bts FROM {0} r LEFT JOIN __cdel d ON r._id = d._id WHERE {1} IS NOT "
      "NULL AND (d.dts IS NULL OR r._ts > d.dts) GROUP BY r._id),\n"
      "__cnt AS (SELECT r._id, {2} FROM {0} r LEFT JOIN __cdel d ON r._id = d._id LEFT JOIN __cbase b ON r._id = "
      "b._id WHERE NOT r._deleted AND (d.dts IS NULL OR r._ts > d.dts) AND (b.bts IS NULL OR {1} = b.bts OR {1} IS "
      "NULL) GROUP BY r._id)",
      v, B, joinWith(sums, ", "));
  return {ctes, "json_object(" + joinWith(pairs, ", ") + ")"};
}

// Each key sorts by number first and then by text. Ascending over 9, 10 and "abc" puts "abc" first
// because its number is NULL, then 9, then 10, where text alone would put 10 before 9. The NULLS
// clauses make a missing value the lowest in both directions. A null ctx means reading the JSON
// only.
base::Result<std::string> sortSQL(const std::vector<SortKey>& sort, const FilterCtx* ctx) {
  if (sort.empty()) return std::string();
  std::vector<std::string> parts;
  for (const auto& k : sort) {
    if (k.Field.find('\0') != std::string::npos) return base::Error("filter text holds a NUL character");
    const std::string dir = k.Desc ? "DESC NULLS LAST" : "ASC NULLS FIRST";
    std::string txt = extractFrom("doc", k.Field);
    std::string num = "TRY_CAST(" + txt + " AS DOUBLE)";
    // A column orders exactly as the JSON does; rows of a member without it read the JSON.
    auto has = [&](const std::vector<std::string>& v) {
      return ctx && std::find(v.begin(), v.end(), k.Field) != v.end();
    };
    // The argument is evaluated before has can test ctx, so the null check has to be here as well.
    if (has(ctx ? ctx->IxText : std::vector<std::string>{})) {
      txt = "COALESCE(ixt_" + nonIdent(k.Field) + ", " + txt + ")";
      // Rebuilt so that the numeric cast also reads the text column chosen above.
      num = "TRY_CAST(" + txt + " AS DOUBLE)";
    }
    if (has(ctx ? ctx->IxNum : std::vector<std::string>{})) num = "COALESCE(ix_" + nonIdent(k.Field) + ", " + num + ")";
    parts.push_back(num + " " + dir + ", " + txt + " " + dir);
  }
  return " ORDER BY " + joinWith(parts, ", ");
}

// Blank output counts as no rows, and a row whose doc is missing or not a string is skipped
// instead of failing the call.
base::Result<std::vector<std::string>> parseDocRows(std::string_view out) {
  std::vector<std::string> docs;
  if (trimSpace(out).empty()) return docs;
  Json rows;
  try {
    rows = Json::parse(out);
  } catch (const std::exception& e) {
    return base::Errorf("bad duckdb output: {}", e.what());
  }
  if (!rows.is_array()) return base::Error("bad duckdb output: not a list of rows");
  for (const auto& row : rows) {
    if (!row.is_object()) return base::Error("bad duckdb output: a row is not an object");
    auto it = row.find("doc");
    if (it != row.end() && it->is_string()) docs.push_back(it->get<std::string>());
  }
  return docs;
}

// Only the last JSON result in the output is parsed. docs and dists stay the same length: a row
// without a string doc adds to neither, and a missing or non-numeric distance is stored as NaN.
base::Result<FindResult> parseScoredRows(std::string_view out) {
  FindResult res;
  if (trimSpace(out).empty()) return res;
  Json rows;
  try {
    rows = Json::parse(lastJSONResult(out));
  } catch (const std::exception& e) {
    return base::Status::Error("parsing scored rows: " + std::string(e.what()));
  }
  if (!rows.is_array()) return base::Error("parsing scored rows: not a list of rows");
  for (const auto& row : rows) {
    if (!row.is_object()) return base::Error("parsing scored rows: a row is not an object");
    auto d = row.find("doc");
    if (d == row.end() || !d->is_string()) continue;
    res.docs.push_back(d->get<std::string>());
    auto s = row.find("__dist");
    res.dists.push_back(s != row.end() && s->is_number() ? s->get<double>()
                                                         : std::numeric_limits<double>::quiet_NaN());
  }
  return res;
}

base::Result<FindPlan> planFind(repo::Repo& r, std::string_view name, const base::Json& filter,
                                const FindOpts& opts, bool withDistances) {
  ASSIGN_OR_RETURN(auto cm, collectionMembers(r, name, false, true));
  FindPlan p;
  // No version, or a newest version listing no members: nothing to read.
  if (!cm || cm->Members.empty()) return p;
  p.members = cm->Members;
  RETURN_IF_ERROR(checkMembersLocal(r, p.members));

  auto m = latestManifestRaw(r, name);
  // A sole member marked compacted is read directly, without a window to pick the newest row, so
  // it must already hold one row per document.
  const bool single = p.members.size() == 1 && m && m->is_object() && m->contains("compacted") &&
                      m->at("compacted").is_boolean() && m->at("compacted").get<bool>();
  const std::vector<std::string> counters = manifestStrings(m.get(), "counters");
  const bool delta = deltaAware(r, name, p.members);
  // Index columns can be named only where the queried rows still have them. With counters the
  // filter runs over __eff, which has just doc, _id and _ts, and the plain window form drops them
  // too.
  const bool columns = (single || delta) && counters.empty();

  const FilterCtx ctx = filterCtxFor(r, name, columns);
  ASSIGN_OR_RETURN(std::string where, CompileFilter(filter, &ctx));
  const Json norm = filter.is_object() ? normalizeNumbers(filter) : Json();
  // A near key is preferred over a vector key, and either one replaces the sort asked for in opts.
  std::string sortKey = NearSortKey(norm, &ctx);
  if (sortKey.empty()) sortKey = VecSortKey(norm);

  std::string tail;
  if (!sortKey.empty()) {
    tail = " ORDER BY " + sortKey + " ASC NULLS LAST";
  } else {
    ASSIGN_OR_RETURN(tail, sortSQL(opts.Sort, columns ? &ctx : nullptr));
  }
  // Zero or negative values add no clause. Limit 10 with Skip 20 gives LIMIT 10 OFFSET 20.
  if (opts.Limit > 0) tail += fmt::format(" LIMIT {}", opts.Limit);
  if (opts.Skip > 0) tail += fmt::format(" OFFSET {}", opts.Skip);

  p.view = collectionView(name);
  ASSIGN_OR_RETURN(p.key, collKey(r, name));
  const std::string& view = p.view;
  std::string query;
  // Counters come before the single-member case because even a compacted member needs its counter
  // values merged in. The patch is applied before the filter and sort, so both see the summed
  // values.
  if (!counters.empty()) {
    auto [ctes, patch] = counterSql(view, counters);
    query = fmt::format(
        "WITH {},\n__latest AS (SELECT doc, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id ORDER BY {}) AS "
        "__rn FROM \"{}\"),\n__eff AS (SELECT json_merge_patch(l.doc::JSON, {})::VARCHAR AS doc, l._id, l._ts FROM "
        "__latest l LEFT JOIN __cnt c ON l._id = c._id WHERE l.__rn = 1 AND NOT l._deleted)\nSELECT doc FROM __eff "
        "WHERE ({}){}",
        ctes, kVersionOrder, view, patch, where, tail);
  } else if (single) {
    query = fmt::format("SELECT doc FROM \"{}\" WHERE NOT _deleted AND ({}){}", view, where, tail);
  } else {
    ASSIGN_OR_RETURN(std::string cte, latestCTEFor(r, name, view, p.members, p.key));
    query = fmt::format("{} SELECT doc FROM __latest WHERE __rn = 1 AND NOT _deleted AND ({}){}", cte, where, tail);
  }
  p.scored = withDistances && !sortKey.empty();
  if (p.scored) {
    // The CTEs select doc followed by a comma, so this text first matches the outer SELECT. A new
    // query form must keep that exact wording, or the distance column cannot be inserted.
    auto at = query.find("SELECT doc FROM");
    query.replace(at, std::string_view("SELECT doc FROM").size(), "SELECT doc, (" + sortKey + ") AS __dist FROM");
  }
  p.query = std::move(query);
  return p;
}

// Distances are filled only if they were requested and the filter gave a sort key; otherwise dists
// stays empty while docs is filled.
base::Result<FindResult> docFindCore(repo::Repo& r, std::string_view name, const base::Json& filter,
                                     const FindOpts& opts, bool withDistances) {
  ASSIGN_OR_RETURN(FindPlan p, planFind(r, name, filter, opts, withDistances));
  if (p.members.empty()) return FindResult{};
  ASSIGN_OR_RETURN(std::string out, runWithViewsKeyedStmts(r, p.view, p.members, p.key, {}, p.query, true));
  if (p.scored) return parseScoredRows(out);
  FindResult res;
  ASSIGN_OR_RETURN(res.docs, parseDocRows(out));
  return res;
}

// A limit of zero or less returns all matches, since planFind adds LIMIT only for positive values.
base::Result<std::vector<std::string>> DocFind(repo::Repo& r, std::string_view name, const base::Json& filter,
                                               int64_t limit) {
  FindOpts o;
  o.Limit = limit;
  ASSIGN_OR_RETURN(FindResult res, docFindCore(r, name, filter, o, false));
  return res.docs;
}

base::Result<std::vector<std::string>> DocFindOpts(repo::Repo& r, std::string_view name,
                                                   const base::Json& filter, const FindOpts& opts) {
  ASSIGN_OR_RETURN(FindResult res, docFindCore(r, name, filter, opts, false));
  return res.docs;
}

}  // namespace vexil::lake
