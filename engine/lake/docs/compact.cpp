/*
 * Folds the members of a collection into fewer by building a DuckDB SELECT that yields the
 * surviving rows and handing it to rewriteCollectionSubset. DocCompact folds everything: it picks
 * the wanted index columns, builds the query with compactSrc and records the columns with
 * rewritePatch. docCompactTier and DocCompactCapped sort members by file size, fold only some
 * through foldSubset, and fall back to DocCompact when a policy or the sizes call for a whole
 * fold. Each fold first checks that the members are held locally, since a missing one would
 * silently drop its rows.
 */
#include "lake/docs/compact.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/format.h"
#include "lake/duck.h"
#include "lake/docs/member.h"
#include "lake/docs/members.h"
#include "lake/docs/window.h"

namespace vexil::lake {

// views.h (the view of a table) cannot share a translation unit with member.h, whose row and
// statistics types it names differently.
std::string ViewNameOf(std::string_view file);

namespace {

using base::Json;

// The collection policies that compaction reads; the policy readers fall back to the manifest
// keys of the same names, which are the one reading here.
struct FoldPolicies {
  bool mergeField = false;
  std::vector<std::string> counters;
  std::string geo;
  std::string cluster;
  // These policies need a fold of all members: partialSrc emits neither field times, counter
  // totals nor geo columns, so a partial fold would lose them.
  bool wholeOnly() const { return mergeField || !counters.empty() || !geo.empty(); }
};

// A null manifest, a missing key and a value that is not a string all read as empty, which callers
// treat as "not set".
std::string stringKey(const Json* m, const char* key) {
  if (!m || !m->is_object()) return "";
  auto it = m->find(key);
  return it != m->end() && it->is_string() ? it->get<std::string>() : "";
}

FoldPolicies foldPolicies(const Json* m) {
  FoldPolicies p;
  p.mergeField = stringKey(m, "merge") == "field";
  p.counters = manifestStrings(m, "counters");
  p.geo = stringKey(m, "geoIndex");
  p.cluster = stringKey(m, "cluster");
  return p;
}

// A JSON pointer to one member of an object: it addresses every key, whatever its characters.
std::string keyPointer(std::string_view key) {
  // Escapes character by character, so an inserted tilde is not escaped again: a/b~c becomes
  // /a~1b~0c.
  std::string o = "/";
  for (char c : key) {
    if (c == '~') o += "~0";
    else if (c == '/') o += "~1";
    else o += c;
  }
  return o;
}

std::string dq(std::string_view view) { return "\"" + sqlIdent(view) + "\""; }

// The per-document counter sums: every live row since the document's newest deletion. Rows of
// folded members are never read again, so a row that is read was not folded yet and counts,
// whatever its stamp; a counter base carries the totals of the rows it folded.
std::string counterCTEs(std::string_view view, const std::vector<std::string>& counters) {
  // Sums are named by position, __c0, __c1 and so on, and counterBaseExpr reads them by the same
  // index, so both must get the list in the same order. TRY_CAST turns a value that is not a
  // number into NULL, which SUM skips.
  std::string sums;
  for (size_t i = 0; i < counters.size(); i++) {
    if (i) sums += ", ";
    sums += fmt::format("SUM(TRY_CAST(json_extract(r._cd, {}) AS DOUBLE)) AS __c{}", sqlQuote(keyPointer(counters[i])), i);
  }
  // The left join keeps documents that were never deleted. The comparison is strict, so a row with
  // the same stamp as the deletion is not counted.
  return fmt::format(
      "__cdel AS (SELECT _id, max(_ts) AS dts FROM {0} WHERE _deleted GROUP BY _id),\n"
      "__cnt AS (SELECT r._id, {1} FROM {0} r LEFT JOIN __cdel d ON r._id = d._id "
      "WHERE NOT r._deleted AND (d.dts IS NULL OR r._ts > d.dts) GROUP BY r._id)",
      dq(view), sums);
}

// The counter base of a live row: each counter's total and the fold time "~ts".
std::string counterBaseExpr(const std::vector<std::string>& counters, int64_t nowMs) {
  std::string pairs;
  for (size_t i = 0; i < counters.size(); i++) {
    if (i) pairs += ", ";
    // COALESCE gives 0 when a document has no rows left to sum.
    pairs += fmt::format("{}, COALESCE(c.__c{}, 0)", sqlQuote(counters[i]), i);
  }
  return fmt::format("json_merge_patch(json_object({}), json_object('~ts', {}::BIGINT))::VARCHAR", pairs, nowMs);
}

std::string geoColsSQL(const std::string& geo) {
  const std::string p = jpath(geo);
  auto coord = [&](int i) {
    return "TRY_CAST(json_extract(doc, " + sqlQuote(p + ".coordinates[" + std::to_string(i) + "]") + ") AS DOUBLE)";
  };
  // Coordinates are stored longitude first, as in GeoJSON, so element 1 is the latitude.
  return ", " + coord(1) + " AS geolat, " + coord(0) + " AS geolng";
}

// The members of the collection, every one of them held here.
base::Result<std::optional<CollMembers>> heldMembers(repo::Repo& r, std::string_view name) {
  // An unknown collection comes back as an empty optional and not as an error; callers decide what
  // that means.
  ASSIGN_OR_RETURN(auto cm, collectionMembers(r, name, false, true));
  if (!cm) return cm;
  for (const auto& m : cm->Members)
    if (!r.HasBlob(m)) return base::Errorf("member {} is not held here; a partial holder must not fold", base::Short(m, 10));
  return cm;
}

int64_t blobSize(repo::Repo& r, const std::string& hash) {
  std::error_code ec;
  auto n = std::filesystem::file_size(r.BlobPath(hash), ec);
  // A file whose size cannot be read counts as 0 bytes, so the size-based folds treat it as a
  // small member.
  return ec ? 0 : static_cast<int64_t>(n);
}

// The wanted columns when no index declaration reader is installed: the newest manifest's.
std::pair<memberCols, std::string> manifestCols(const Json* m) {
  // The digest is the "from" value that rewritePatch stored at an earlier fold. Passing it on
  // keeps the record of which declarations the columns came from.
  memberCols w;
  w.Num = manifestStrings(m, "indexes");
  w.Text = manifestStrings(m, "ixText");
  w.Arr = manifestStrings(m, "ixArr");
  w.Search = manifestStrings(m, "ixsText");
  w.Geo = stringKey(m, "geoIndex");
  std::string digest;
  if (m && m->is_object())
    if (auto it = m->find("materialized"); it != m->end() && it->is_object())
      if (auto f = it->find("from"); f != it->end() && f->is_string()) digest = f->get<std::string>();
  return {w, digest};
}

// The partial fold's source: the newest row of each document among the fold members, deletions
// included, with the columns the collection's manifest declares.
std::string partialSrc(std::string_view view, const Json* m) {
  // Deletion rows must stay in a partial fold: a member outside it may hold an older version of
  // the document, which would reappear without them.
  const std::string cols = ixColsSQL(manifestStrings(m, "indexes")) + ixtColsSQL(manifestStrings(m, "ixText")) +
                           ixaColsSQL(manifestStrings(m, "ixArr")) + ixsTextSQL(manifestStrings(m, "ixsText"));
  return latestCTE(view) + " SELECT _id, _ts, _deleted, doc" + cols + " FROM __latest WHERE __rn = 1";
}

base::Result<CompactResult> foldSubset(repo::Repo& r, std::string_view name, const Json* raw,
                                       const std::vector<std::string>& fold, const std::vector<std::string>& keep) {
  const std::string src = partialSrc(ViewNameOf(CollectionName(name)), raw);
  // The empty row group and patch arguments leave layout and manifest keys alone, unlike the whole
  // fold in DocCompact.
  ASSIGN_OR_RETURN(repo::TableResult res, rewriteCollectionSubset(r, name, src, "compact", "", {}, fold, keep));
  return CompactResult{res.Hash, static_cast<int>(fold.size())};
}

}  // namespace

base::Result<FoldFacts> copyFoldWithFacts(const std::string& bin, const std::vector<std::string>& pre,
                                          const std::string& copy, const std::string& path) {
  std::string stmts;
  // The preparatory statements go in front of the copy in one script, so they run before it.
  for (const auto& s : pre) stmts += s + "\n";
  ASSIGN_OR_RETURN(MemberFacts f, copyWithFooterMeta(bin, stmts + copy, path));
  FoldFacts out;
  for (const auto& [n, t] : f.schema) out.schema.push_back({n, t});
  for (const auto& [c, mm] : f.num) out.num[c] = {mm.first, mm.second};
  for (const auto& [c, mm] : f.str) out.str[c] = {mm.first, mm.second};
  return out;
}

// Each column begins with a comma, so the result can follow a select list directly and an empty
// field list adds nothing. Values that are not numbers become NULL and don't fail the fold.
std::string ixColsSQL(const std::vector<std::string>& fields) {
  std::string o;
  for (const auto& f : fields)
    o += ", TRY_CAST(json_extract_string(doc, " + sqlQuote(jpath(f)) + ") AS DOUBLE) AS ix_" + nonIdent(f);
  return o;
}

std::string ixtColsSQL(const std::vector<std::string>& fields) {
  std::string o;
  for (const auto& f : fields) o += ", json_extract_string(doc, " + sqlQuote(jpath(f)) + ") AS ixt_" + nonIdent(f);
  return o;
}

// Aims at about 1024 row groups, rounded up to a multiple of 2048, DuckDB's vector size. For
// 5,000,000 rows, 4882 rounds up to 6144; small or unknown counts get 2048.
std::string compactRowGroupSQL(int64_t rows) {
  int64_t n = rows <= 0 ? 0 : rows / 1024;
  n = (n + 2047) / 2048 * 2048;
  if (n < 2048) n = 2048;
  return fmt::format(", ROW_GROUP_SIZE {}", n);
}

bool sameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Compares without regard to order, but duplicates count. Two empty lists are reported as
  // different.
  if (a.empty() || a.size() != b.size()) return false;
  auto x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

ManifestPatch rewritePatch(const memberCols& want, const std::string& specsDigest, const ManifestPatch& more) {
  ManifestPatch p;
  // These keys start without a value and get one below only if the new base has such columns, so
  // an old declaration is not repeated for columns that are gone. "indexes" and "ixText" are
  // written even when empty.
  p["materialized"] = std::nullopt;
  p["ixArr"] = std::nullopt;
  p["ixsText"] = std::nullopt;
  p["geoIndex"] = std::nullopt;
  p["indexes"] = Json(want.Num);
  p["ixText"] = Json(want.Text);
  Json rec = Json::object();
  if (!specsDigest.empty()) rec["from"] = specsDigest;
  if (!want.Num.empty()) rec["num"] = want.Num;
  if (!want.Text.empty()) rec["text"] = want.Text;
  if (!want.Arr.empty()) rec["arr"] = want.Arr;
  if (!want.Search.empty()) rec["search"] = want.Search;
  if (!want.Geo.empty()) rec["geo"] = want.Geo;
  if (!rec.empty()) p["materialized"] = rec;
  if (!want.Arr.empty()) p["ixArr"] = Json(want.Arr);
  if (!want.Search.empty()) p["ixsText"] = Json(want.Search);
  if (!want.Geo.empty()) p["geoIndex"] = Json(want.Geo);
  // Applied last, so the caller's entries override those computed above.
  for (const auto& [k, v] : more) p[k] = v;
  return p;
}

// Builds the query of a whole fold and its row group clause; nothing is executed on the members
// here. Deletions stamped before dropDeletedBefore are left out, and nowMs becomes the fold time
// in counter bases.
base::Result<std::pair<std::string, std::string>> compactSrc(repo::Repo& r, std::string_view name,
                                                             const memberCols& want, int64_t nowMs,
                                                             int64_t dropDeletedBefore) {
  const std::string file = CollectionName(name);
  const std::string view = ViewNameOf(file);
  auto raw = latestManifestRaw(r, file);
  const FoldPolicies pol = foldPolicies(raw.get());

  const std::string ixCols = ixColsSQL(want.Num) + ixtColsSQL(want.Text) + ixaColsSQL(want.Arr) + ixsTextSQL(want.Search);
  std::string geoCols, order;
  // Geo order takes precedence over the cluster policy. Sorting by latitude gives each row group a
  // narrow latitude range, and documents without a position go last.
  if (!want.Geo.empty()) {
    geoCols = geoColsSQL(want.Geo);
    order = " ORDER BY geolat NULLS LAST";
  } else if (!pol.cluster.empty()) {
    order = " ORDER BY " + clusterOrderExpr(want.Num, pol.cluster);
  }
  const std::string rowGroup = compactRowGroupSQL(collectionRowCount(r, file));
  // A deletion row stays while a peer may still send an older version of its document.
  const std::string keepDeletion = fmt::format("(NOT _deleted OR _ts >= {})", dropDeletedBefore);
  const bool counters = !pol.counters.empty();

  std::string src;
  // Without field merge the newest version of a document wins as a whole, so __rn = 1 picks the
  // row. Counters can't be taken from that row alone, which is why they come from the separate
  // __cnt sums.
  if (!pol.mergeField) {
    const std::string window = versionWindowSQL(view, counters ? "doc, _id, _ts, _deleted, _cd" : "doc, _id, _ts, _deleted");
    if (!counters) {
      src = fmt::format("WITH __latest AS ({}) SELECT _id, _ts, _deleted, doc{}{} FROM __latest WHERE __rn = 1 AND {}{}",
                        window, ixCols, geoCols, keepDeletion, order);
    } else {
      // A deleted document gets an empty counter base, so its old totals don't return if it is
      // written again. The doubled braces are fmt's escape for a literal pair.
      src = fmt::format(
          "WITH {},\n__latest AS ({}) SELECT l._id AS _id, l._ts AS _ts, l._deleted AS _deleted, l.doc AS doc, "
          "CASE WHEN l._deleted THEN '{{}}' ELSE {} END AS _cd{}{} FROM __latest l LEFT JOIN __cnt c ON l._id = c._id "
          "WHERE l.__rn = 1 AND (NOT l._deleted OR l._ts >= {}){}",
          counterCTEs(view, pol.counters), window, counterBaseExpr(pol.counters, nowMs), ixCols, geoCols,
          dropDeletedBefore, order);
    }
  } else {
    // Per-field merge: each field's newest write wins; a field survives its document's deletion
    // only when written after it. Ties on a field's time are broken by its value, alike on every
    // node.
    std::string ctes = fmt::format(
        "__rows AS (SELECT doc, _fv, _id, _ts, _deleted FROM {0}),\n"
        "__del AS (SELECT _id, max(_ts) AS dts FROM __rows WHERE _deleted GROUP BY _id),\n"
        "__exp AS (SELECT r._id AS _id, je.key AS k, je.value AS val, "
        "COALESCE(TRY_CAST(json_extract(r._fv, '/' || replace(replace(je.key, '~', '~0'), '/', '~1')) AS BIGINT), r._ts) AS fts "
        "FROM __rows r, json_each(r.doc) je WHERE NOT r._deleted),\n"
        "__win AS (SELECT _id, k, val, fts FROM (SELECT *, row_number() OVER (PARTITION BY _id, k ORDER BY fts DESC, "
        "val::VARCHAR DESC) AS rn FROM __exp) WHERE rn = 1),\n"
        "__live AS (SELECT w._id, w.k, w.val, w.fts FROM __win w LEFT JOIN __del d ON w._id = d._id "
        "WHERE d.dts IS NULL OR w.fts > d.dts),\n"
        "__merged AS (SELECT _id, to_json(map(list(k ORDER BY k), list(val ORDER BY k))) AS doc, "
        "to_json(map(list(k ORDER BY k), list(fts ORDER BY k))) AS _fv, max(fts) AS mts FROM __live GROUP BY _id),\n"
        "__out AS (SELECT _id, mts AS _ts, false AS _deleted, doc::VARCHAR AS doc, _fv::VARCHAR AS _fv FROM __merged "
        "UNION ALL SELECT _id, dts AS _ts, true AS _deleted, json_object('_id', _id)::VARCHAR AS doc, '{{}}' AS _fv "
        "FROM __del WHERE dts >= {1})",
        dq(view), dropDeletedBefore);
    // Suppose a document has {a:1, b:1} at time 10, a deletion at 15 and {b:2} at 20, with no
    // separate field times. Field a loses to the deletion, b = 2 survives, and the live row is
    // stamped 20, its newest field time. The deletion row is also emitted if 15 is not before the
    // cutoff, so one document can have two rows here.
    if (!counters) {
      src = fmt::format("WITH {} SELECT _id, _ts, _deleted, doc, _fv{}{} FROM __out{}", ctes, ixCols, geoCols, order);
    } else {
      src = fmt::format(
          "WITH {},\n{} SELECT o._id AS _id, o._ts AS _ts, o._deleted AS _deleted, o.doc AS doc, o._fv AS _fv, "
          "CASE WHEN o._deleted THEN '{{}}' ELSE {} END AS _cd{}{} FROM __out o LEFT JOIN __cnt c ON o._id = c._id{}",
          ctes, counterCTEs(view, pol.counters), counterBaseExpr(pol.counters, nowMs), ixCols, geoCols, order);
    }
  }
  return std::make_pair(src, rowGroup);
}

// An unknown collection resolves against an empty member list and is not an error, unlike in
// DocCompact.
base::Result<std::pair<memberCols, std::string>> declaredWanted(repo::Repo& r, std::string_view collection) {
  const std::string file = CollectionName(collection);
  ASSIGN_OR_RETURN(auto cm, heldMembers(r, file));
  const std::vector<std::string> members = cm ? cm->Members : std::vector<std::string>{};
  ASSIGN_OR_RETURN(std::vector<IndexSpec> specs, resolveKeyTypes(r, file, members));
  return std::make_pair(wantedOf(specs), specsHash(specs));
}

base::Result<CompactResult> DocCompact(repo::Repo& r, std::string_view name) {
  const std::string file = CollectionName(name);
  ASSIGN_OR_RETURN(auto cm, heldMembers(r, file));
  if (!cm) return base::Errorf("unknown collection {}", base::Quote(std::string(name)));
  auto raw = latestManifestRaw(r, file);
  std::pair<memberCols, std::string> wanted;
  // An installed reader decides the columns; otherwise the fold keeps those the manifest already
  // declares.
  if (auto f = CompactWanted.Get()) {
    ASSIGN_OR_RETURN(wanted, f(r, file));
  } else {
    wanted = manifestCols(raw.get());
  }
  // Must be read before the rewrite, whose patch replaces the manifest's geoIndex key.
  const std::string geoBefore = geoPolicyOf(r, name);
  // With no peer information the cutoff stays 0, so deletions with a stamp of 0 or later are all
  // kept.
  int64_t syncedUntil = 0;
  if (auto f = PeersSyncedUntil.Get()) syncedUntil = f(r);
  ASSIGN_OR_RETURN(auto src, compactSrc(r, file, wanted.first, r.NowMillis(), syncedUntil));
  // No fold list is named and nothing is kept aside, so the new base replaces every member.
  ASSIGN_OR_RETURN(repo::TableResult res,
                   rewriteCollectionSubset(r, file, src.first, "compact", src.second,
                                           rewritePatch(wanted.first, wanted.second, {}), std::nullopt, {}));
  // The geo policy follows the geo field the new base carries, so later puts and folds treat the
  // collection as its members are.
  RETURN_IF_ERROR(followGeoPolicy(r, name, geoBefore, wanted.first.Geo));
  return CompactResult{res.Hash, static_cast<int>(cm->Members.size())};
}

// Folds the members whose size is at least lo and below hi, and returns how many went in, or 0 if
// too few qualified. With lo = 0 and hi = 1000, sizes 200 and 999 are folded and 1000 is kept.
base::Result<int> docCompactTier(repo::Repo& r, std::string_view name, int64_t lo, int64_t hi, int minCount) {
  const std::string file = CollectionName(name);
  auto raw = latestManifestRaw(r, file);
  // Here the size range and minCount are ignored and the whole collection is folded.
  if (foldPolicies(raw.get()).wholeOnly()) {
    ASSIGN_OR_RETURN(CompactResult c, DocCompact(r, file));
    return c.members;
  }
  ASSIGN_OR_RETURN(auto cm, heldMembers(r, file));
  if (!cm) return base::Errorf("unknown collection {}", base::Quote(std::string(name)));
  std::vector<std::string> fold, keep;
  for (const auto& m : cm->Members) {
    const int64_t s = blobSize(r, m);
    (s >= lo && s < hi ? fold : keep).push_back(m);
  }
  // A minCount below 2 counts as 2, since rewriting a single member would not reduce their number.
  if (static_cast<int>(fold.size()) < std::max(minCount, 2)) return 0;
  // With nothing kept aside the whole fold applies, which can also drop old deletions and refresh
  // the index columns.
  if (keep.empty()) {
    ASSIGN_OR_RETURN(CompactResult c, DocCompact(r, file));
    return c.members;
  }
  ASSIGN_OR_RETURN(CompactResult c, foldSubset(r, file, raw.get(), fold, keep));
  return c.members;
}

// Leaves members of collFoldMaxBytes or more untouched, so that large bases are not rewritten each
// time small members gather.
base::Result<CompactResult> DocCompactCapped(repo::Repo& r, std::string_view name) {
  const std::string file = CollectionName(name);
  auto raw = latestManifestRaw(r, file);
  if (foldPolicies(raw.get()).wholeOnly()) return DocCompact(r, file);
  auto cm = heldMembers(r, file);
  // DocCompact repeats the check and returns the proper error for a missing blob or an unknown
  // collection.
  if (!cm.ok() || !*cm) return DocCompact(r, file);
  std::vector<std::string> fold, keep;
  for (const auto& m : (*cm)->Members) (blobSize(r, m) >= collFoldMaxBytes ? keep : fold).push_back(m);
  if (keep.empty()) return DocCompact(r, file);
  // Fewer than two small members give an empty result with nothing written, which is a success and
  // not an error.
  if (fold.size() < 2) return CompactResult{};
  return foldSubset(r, file, raw.get(), fold, keep);
}

}  // namespace vexil::lake
