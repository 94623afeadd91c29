/*
 * Turns the $near, $geoWithin and $similar operators of a filter into DuckDB SQL text; nothing is
 * run here. geoCmp and vecCmp produce the condition that selects documents, while NearSortKey and
 * VecSortKey search the same filter for the distance expression to order by. Both geo paths read
 * the point through nearPoint and the document's location through locOf, so selection and order
 * measure the same distance. Points are longitude first and distances are in metres. Numbers from
 * the filter pass geoNum or vecLiteral, which refuse non-finite ones, before they become SQL text.
 */
#include "lake/docs/geo.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/format.h"
#include "lake/duck.h"
#include "lake/docs/member.h"

namespace vexil::lake {

namespace {

using base::Json;

// Two SQL expressions, not values: they are evaluated for each row and are NULL where the document
// has no usable coordinate.
struct Loc {
  std::string lng, lat;
};

// The location of a field: the materialized columns when the field is the geo field (the JSON
// where a member lacks them), else the JSON.
Loc locOf(std::string_view field, const FilterCtx* ctx) {
  // The columns belong to the one field named by GeoField, so another field, or a call without a
  // context, reads the JSON.
  if (ctx && !ctx->GeoField.empty() && ctx->GeoField == field)
    return {"COALESCE(geolng, " + coordExpr(field, 0) + ")", "COALESCE(geolat, " + coordExpr(field, 1) + ")"};
  return {coordExpr(field, 0), coordExpr(field, 1)};
}

// A condition for the box that encloses the circle of the given radius. It compares plain ranges
// and so costs less than the distance formula it is paired with. A NULL coordinate makes it NULL,
// and the row is not selected.
std::string boxText(const Loc& l, double lat, double lng, double metres) {
  auto [dlat, dlng] = bboxDeg(metres, lat);
  return l.lat + " BETWEEN " + fnum(lat - dlat) + " AND " + fnum(lat + dlat) + " AND " + l.lng + " BETWEEN " +
         fnum(lng - dlng) + " AND " + fnum(lng + dlng);
}

// The point list of a "$near" object, or null when there is none.
const Json* nearPoint(const Json& o) {
  // The forms are tried in order: $geometry.coordinates, coordinates, point. A $geometry without a
  // coordinate list falls through to the others. The result points into o and is valid only while
  // o lives.
  if (o.contains("$geometry") && o.at("$geometry").is_object()) {
    const Json& g = o.at("$geometry");
    if (g.contains("coordinates") && g.at("coordinates").is_array()) return &g.at("coordinates");
  }
  if (o.contains("coordinates") && o.at("coordinates").is_array()) return &o.at("coordinates");
  if (o.contains("point") && o.at("point").is_array()) return &o.at("point");
  return nullptr;
}

// A key holding null counts as absent: {"$maxDistance": null, "maxMeters": 500} gives 500.
const Json* firstPresent(const Json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (o.contains(k) && !o.at(k).is_null()) return &o.at(k);
  return nullptr;
}

const char* kNearPointMsg =
    "$near needs a point: { $geometry: { coordinates: [lng, lat] }, $maxDistance: metres } (or { "
    "point:[lng,lat], maxMeters })";

base::Result<std::string> nearCmp(std::string_view field, const Json& v, const FilterCtx* ctx) {
  const Json* p = nearPoint(v);
  // Elements after the first two, such as an altitude, are ignored.
  if (!p || p->size() < 2) return base::Error(kNearPointMsg);
  ASSIGN_OR_RETURN(double lng, geoNum((*p)[0], "lng"));
  ASSIGN_OR_RETURN(double lat, geoNum((*p)[1], "lat"));
  const Loc l = locOf(field, ctx);
  const std::string dist = sphereDistSQL(l.lng, l.lat, lng, lat);
  std::vector<std::string> parts;
  if (const Json* mx = firstPresent(v, {"$maxDistance", "maxMeters", "maxDistance"})) {
    ASSIGN_OR_RETURN(double m, geoNum(*mx, "$maxDistance"));
    parts.push_back(boxText(l, lat, lng, m));
    // The box alone would let its corners through, up to about 1.4 times the radius away, so the
    // exact distance is tested too.
    parts.push_back(dist + " <= " + fnum(m));
  } else {
    // Without a maximum, a document still needs a location to match. This also keeps parts from
    // being empty, which would leave "()" as the condition.
    parts.push_back(l.lng + " IS NOT NULL");
  }
  if (const Json* mn = firstPresent(v, {"$minDistance", "minMeters", "minDistance"})) {
    ASSIGN_OR_RETURN(double m, geoNum(*mn, "$minDistance"));
    parts.push_back(dist + " >= " + fnum(m));
  }
  std::string o = "(";
  for (size_t i = 0; i < parts.size(); i++) o += (i ? " AND " : "") + parts[i];
  return o + ")";
}

// The two corners may come in either order. BETWEEN 14 AND 13 matches nothing, so the smaller
// value is put first.
std::string rangeText(const Loc& l, double lng1, double lng2, double lat1, double lat2) {
  return "(" + l.lng + " BETWEEN " + fnum(std::min(lng1, lng2)) + " AND " + fnum(std::max(lng1, lng2)) + " AND " +
         l.lat + " BETWEEN " + fnum(std::min(lat1, lat2)) + " AND " + fnum(std::max(lat1, lat2)) + ")";
}

// The shapes are tried in the order $box, $centerSphere, $geometry. One whose value has the wrong
// JSON type is passed over, while one of the right type with bad contents is an error.
base::Result<std::string> withinCmp(std::string_view field, const Json& v, const FilterCtx* ctx) {
  const Loc l = locOf(field, ctx);
  if (v.contains("$box") && v.at("$box").is_array()) {
    const Json& b = v.at("$box");
    if (b.size() != 2 || !b[0].is_array() || !b[1].is_array() || b[0].size() < 2 || b[1].size() < 2)
      return base::Error("$geoWithin $box needs [[lng1,lat1],[lng2,lat2]]");
    ASSIGN_OR_RETURN(double lng1, geoNum(b[0][0], "value"));
    ASSIGN_OR_RETURN(double lng2, geoNum(b[1][0], "value"));
    ASSIGN_OR_RETURN(double lat1, geoNum(b[0][1], "value"));
    ASSIGN_OR_RETURN(double lat2, geoNum(b[1][1], "value"));
    return rangeText(l, lng1, lng2, lat1, lat2);
  }
  if (v.contains("$centerSphere") && v.at("$centerSphere").is_array()) {
    const Json& c = v.at("$centerSphere");
    if (c.size() < 2 || !c[0].is_array() || c[0].size() < 2)
      return base::Error("$geoWithin $centerSphere needs [[lng,lat], radiusInRadians]");
    ASSIGN_OR_RETURN(double lng, geoNum(c[0][0], "lng"));
    ASSIGN_OR_RETURN(double lat, geoNum(c[0][1], "lat"));
    ASSIGN_OR_RETURN(double rad, geoNum(c[1], "radius"));
    // The radius arrives in radians and is turned into metres, the unit of both boxText and
    // sphereDistSQL.
    const double m = rad * kCenterSphereMPerRad;
    return "(" + boxText(l, lat, lng, m) + " AND " + sphereDistSQL(l.lng, l.lat, lng, lat) + " <= " + fnum(m) + ")";
  }
  if (v.contains("$geometry") && v.at("$geometry").is_object()) {
    const Json& g = v.at("$geometry");
    std::string type;
    if (g.contains("type") && g.at("type").is_string()) type = g.at("type").get<std::string>();
    if (type != "Polygon" && type != "MultiPolygon")
      return base::Errorf("$geoWithin $geometry supports Polygon and MultiPolygon, not {}", base::Quote(type));
    // A Polygon's coordinates are a list of rings; a MultiPolygon's are a list of polygons, one
    // level deeper. Both are flattened here into pointers into v.
    std::vector<const Json*> rings;
    if (g.contains("coordinates") && g.at("coordinates").is_array()) {
      for (const auto& e : g.at("coordinates")) {
        if (type == "Polygon") {
          rings.push_back(&e);
        } else if (e.is_array()) {
          for (const auto& r : e) rings.push_back(&r);
        }
      }
    }
    // The condition is the smallest longitude and latitude range around the points read: (13, 52),
    // (14, 52), (13, 53) give 13 to 14 and 52 to 53. n counts those points over all rings.
    int n = 0;
    double minLng = 0, maxLng = 0, minLat = 0, maxLat = 0;
    for (const Json* r : rings) {
      if (!r->is_array()) continue;
      for (const auto& pt : *r) {
        if (!pt.is_array() || pt.size() < 2) continue;
        auto lng = geoNum(pt[0], "lng");
        auto lat = geoNum(pt[1], "lat");
        // An unreadable point is skipped instead of failing the filter, and it does not count
        // towards n.
        if (!lng.ok() || !lat.ok()) continue;
        // The first point sets all four bounds; starting from the zeros above would stretch the
        // range to 0.
        if (n == 0) {
          minLng = maxLng = *lng;
          minLat = maxLat = *lat;
        } else {
          minLng = std::min(minLng, *lng);
          maxLng = std::max(maxLng, *lng);
          minLat = std::min(minLat, *lat);
          maxLat = std::max(maxLat, *lat);
        }
        n++;
      }
    }
    if (n < 3) return base::Error("$geoWithin $geometry needs a ring of at least three [lng, lat] points");
    return rangeText(l, minLng, maxLng, minLat, maxLat);
  }
  return base::Error("$geoWithin supports $box, $centerSphere, or $geometry (a Polygon)");
}

// A fixed order makes the choice between several distance fields independent of how the object
// stores its keys.
std::vector<std::string> sortedKeys(const Json& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The first answer of fn over the filter's fields, "$and" elements searched in turn.
template <typename F>
std::string searchFields(const Json& filter, const F& fn) {
  if (!filter.is_object()) return "";
  for (const auto& k : sortedKeys(filter)) {
    const Json& v = filter.at(k);
    // "$" sorts before letters and digits, so a distance inside $and is found before one on an
    // ordinary field beside it.
    if (k == "$and") {
      if (!v.is_array()) continue;
      for (const auto& e : v) {
        std::string s = searchFields(e, fn);
        if (!s.empty()) return s;
      }
      continue;
    }
    // Other operators, such as $or and $not, are not searched: a $near beneath them gives no sort
    // key.
    if (!k.empty() && k[0] == '$') continue;
    if (!v.is_object()) continue;
    std::string s = fn(k, v);
    if (!s.empty()) return s;
  }
  return "";
}

}  // namespace

std::string fnum(double v) { return base::Fnum(v); }

// Takes JSON numbers only; a string such as "13.4" is refused, and so is a number that is not
// finite.
base::Result<double> geoNum(const base::Json& v, std::string_view what) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (std::isfinite(d)) return d;
  }
  return base::Errorf("geo {} must be a number", what);
}

// Index 0 is the longitude and 1 the latitude. TRY_CAST gives NULL for a value that is no number,
// where CAST would fail the whole query.
std::string coordExpr(std::string_view field, int index) {
  return "TRY_CAST(json_extract(doc, " + sqlQuote(jpathCoord(field, index)) + ") AS DOUBLE)";
}

// The haversine formula on a sphere of radius 6371008.8 m, so one degree of latitude comes to
// about 111195 m. A NULL coordinate gives a NULL distance.
std::string sphereDistSQL(std::string_view lngExpr, std::string_view latExpr, double lng, double lat) {
  const std::string la(latExpr), ln(lngExpr), clat = fnum(lat), clng = fnum(lng);
  return "(2 * 6371008.8 * asin(sqrt(pow(sin(radians((" + la + ") - " + clat + ") / 2), 2) + cos(radians(" + la +
         ")) * cos(radians(" + clat + ")) * pow(sin(radians((" + ln + ") - " + clng + ") / 2), 2))))";
}

std::pair<double, double> bboxDeg(double metres, double lat) {
  // A degree of longitude shrinks with cos(lat): at 60° the cosine is 0.5 and the box is twice as
  // many degrees wide as high. The floor of 0.01, reached at about 89.4°, keeps the division away
  // from zero at the poles.
  const double c = std::max(0.01, std::cos(lat * M_PI / 180));
  return {metres / kMetresPerDegree, metres / (c * kMetresPerDegree)};
}

std::string vecExpr(std::string_view field) {
  return "TRY_CAST(json_extract(doc, " + sqlQuote(jpath(field)) + ") AS DOUBLE[])";
}

// Writes [1, 0.1] as a quoted list cast to DOUBLE[]. Each element is checked to be a finite number
// first, so nothing but formatted numbers stands between the quotes.
base::Result<std::string> vecLiteral(const base::Json& list) {
  if (!list.is_array() || list.empty()) return base::Error("$similar needs a non-empty number array");
  std::string o = "CAST('[";
  for (size_t i = 0; i < list.size(); i++) {
    if (!list[i].is_number() || !std::isfinite(list[i].get<double>()))
      return base::Errorf("$similar vector element {} is not a number", i);
    if (i) o += ",";
    o += base::VecNumber(list[i].get<double>());
  }
  return o + "]' AS DOUBLE[])";
}

base::Result<std::string> geoCmp(std::string_view field, std::string_view op, const base::Json& value,
                                 const FilterCtx* ctx) {
  if (!value.is_object()) return base::Errorf("{} needs an object argument", op);
  // An op other than $near is handled as $geoWithin, so callers must pass one of these two.
  if (op == "$near") return nearCmp(field, value, ctx);
  return withinCmp(field, value, ctx);
}

base::Result<std::string> vecCmp(std::string_view field, const base::Json& value) {
  if (!value.is_array()) return base::Error("$similar needs a number array");
  // The literal is built just for its checks and dropped. The condition does not compare lengths,
  // so a document with a vector of another length still matches and is left to VecSortKey to
  // place.
  RETURN_IF_ERROR(vecLiteral(value).status());
  return vecExpr(field) + " IS NOT NULL";
}

// Gives an empty string when the filter has no usable $near. Bad points are passed over silently
// here, since nearCmp reports them as errors when the condition is built.
std::string NearSortKey(const base::Json& filter, const FilterCtx* ctx) {
  return searchFields(filter, [&](const std::string& field, const Json& v) -> std::string {
    if (!v.contains("$near") || !v.at("$near").is_object()) return "";
    const Json* p = nearPoint(v.at("$near"));
    if (!p || p->size() < 2) return "";
    auto lng = geoNum((*p)[0], "lng");
    auto lat = geoNum((*p)[1], "lat");
    if (!lng.ok() || !lat.ok()) return "";
    const Loc l = locOf(field, ctx);
    return sphereDistSQL(l.lng, l.lat, *lng, *lat);
  });
}

std::string VecSortKey(const base::Json& filter) {
  return searchFields(filter, [&](const std::string& field, const Json& v) -> std::string {
    if (!v.contains("$similar") || !v.at("$similar").is_array()) return "";
    const Json& vec = v.at("$similar");
    auto lit = vecLiteral(vec);
    if (!lit.ok()) return "";
    // DuckDB refuses the whole query over one vector of another length or with a non-number: such
    // a document has no distance and comes last.
    // DuckDB checks the function's input over every row (NULL elements included), so it gets the
    // document's vector only where that one is usable, copied without NULLs.
    const std::string vx = vecExpr(field), dims = std::to_string(vec.size());
    // len counts all elements and list_count leaves out NULLs, so both must equal the query's
    // length: [1, NULL] against two dimensions has len 2 but list_count 1.
    const std::string ok = "len(" + vx + ") = " + dims + " AND list_count(" + vx + ") = " + dims;
    // For an unusable vector the inner CASE hands the function the query's own literal, which has
    // the right length. The outer CASE has no ELSE, so that row's distance is NULL.
    return "CASE WHEN " + ok + " THEN list_cosine_distance(CASE WHEN " + ok + " THEN list_transform(" + vx +
           ", lambda e: COALESCE(e, 0)) ELSE " + *lit + " END, " + *lit + ") END";
  });
}

}  // namespace vexil::lake
