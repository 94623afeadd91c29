// Geo and vector operators of the filter language: "$near", "$geoWithin" and "$similar", and the
// sort keys find orders their matches by (distance to the "$near" point, cosine distance to the
// "$similar" vector).
//
// A location is a GeoJSON point (longitude first, latitude second, degrees); distances are metres
// on a sphere. Where the collection materializes the geo field, its "geolat"/"geolng" columns are
// read, falling back to the document's JSON for rows whose member lacks them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/status.h"
#include "lake/docs/filter.h"

namespace vexil::lake {

inline constexpr double kEarthRadiusM = 6371008.8;
inline constexpr double kCenterSphereMPerRad = 6378137;
inline constexpr double kMetresPerDegree = 111320;

// "$near" and "$geoWithin".
base::Result<std::string> geoCmp(std::string_view field, std::string_view op, const base::Json& value,
                                 const FilterCtx* ctx);
// "$similar".
base::Result<std::string> vecCmp(std::string_view field, const base::Json& value);

// The distance expression of the filter's "$near", or empty.
std::string NearSortKey(const base::Json& filter, const FilterCtx* ctx);
// The cosine-distance expression of the filter's "$similar", or empty.
std::string VecSortKey(const base::Json& filter);

std::string sphereDistSQL(std::string_view lngExpr, std::string_view latExpr, double lng, double lat);
// (half-height in degrees of latitude, half-width in degrees of longitude).
std::pair<double, double> bboxDeg(double metres, double lat);
// The longitude (index 0) or latitude (1) of the field's point, read from the JSON.
std::string coordExpr(std::string_view field, int index);
base::Result<double> geoNum(const base::Json& v, std::string_view what);
std::string fnum(double v);
base::Result<std::string> vecLiteral(const base::Json& list);
std::string vecExpr(std::string_view field);

}  // namespace vexil::lake
