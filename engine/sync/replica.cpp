#include "sync/replica.h"

#include <limits>

namespace vexil::sync {

std::string EncodeVector(const VersionVector& v) {
  // Keys in ascending byte order, as std::map keeps them; node ids are hex, so no escaping
  // question arises, but quote through the JSON encoder all the same.
  std::string out = "{";
  bool first = true;
  for (const auto& [node, seq] : v) {
    if (!first) out += ',';
    first = false;
    out += base::JsonQuote(node);
    out += ':';
    out += std::to_string(seq);
  }
  out += '}';
  return out;
}

base::Result<VersionVector> DecodeVector(std::string_view text) {
  ASSIGN_OR_RETURN(base::Json j, base::ParseJson(text));
  VersionVector v;
  if (j.is_null()) return v;
  if (!j.is_object()) return base::Error("vector is not a JSON object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& val = it.value();
    if (val.is_number_integer() && !val.is_number_unsigned()) {
      v[it.key()] = val.get<int64_t>();
    } else if (val.is_number_unsigned()) {
      uint64_t u = val.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return base::Errorf("vector entry {} does not fit a 64-bit integer", base::JsonQuote(it.key()));
      }
      v[it.key()] = static_cast<int64_t>(u);
    } else if (val.is_null()) {
      v[it.key()] = 0;
    } else {
      return base::Errorf("vector entry {} is not an integer", base::JsonQuote(it.key()));
    }
  }
  return v;
}

base::Result<std::vector<ops::Op>> DecodeOps(std::string_view text) {
  ASSIGN_OR_RETURN(base::Json j, base::ParseJson(text));
  std::vector<ops::Op> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return base::Error("operations are not a JSON array");
  out.reserve(j.size());
  for (const auto& rec : j) {
    if (rec.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!rec.is_object()) return base::Error("operation record is not a JSON object");
    ASSIGN_OR_RETURN(ops::Op op, ops::FromJsonValue(rec));
    out.push_back(std::move(op));
  }
  return out;
}

}  // namespace vexil::sync
