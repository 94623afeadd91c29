// The in-memory partial-index matcher: does a decoded document fall under a unique index's
// partial filter? It evaluates a subset of the filter language without DuckDB and must never
// disagree with the compiled filter: where the SQL answer depends on DuckDB's casts (text that
// reads as a number against a number, a number's digits against text, true against "true", a list
// holding the value) or on an operator the matcher does not know, it answers known = false, and
// the caller then holds the document to the index.
#pragma once

#include <string_view>
#include <utility>

#include "base/json.h"

namespace vexil::lake {

struct PartialMatch {
  bool matched = true;
  bool known = true;
};

// Evaluates filter on doc. Keys are visited in ascending byte order.
PartialMatch matchPartial(const base::Json& doc, const base::Json& filter);

// The value at a dotted path: each segment an object key; absent (null) when a key is missing or
// a value on the way is not an object. List elements are never entered.
base::Json fieldValueOf(const base::Json& doc, std::string_view path);

// Canonical JSON texts equal (numbers by value, object keys in any order, absent equals null).
bool jsonEqual(const base::Json& a, const base::Json& b);
// (-1, 0 or 1, comparable): two numbers by value, two texts byte by byte.
std::pair<int, bool> compareJSON(const base::Json& a, const base::Json& b);
// The SQL "$type" rule on a present value (null is a value here; pass absent as discarded).
bool typeIs(const base::Json& value, const base::Json& spec);

}  // namespace vexil::lake
