// Update operators and upserts over decoded JSON documents.
//
// An update is either a replacement document (no key begins with "$") or an object of operators
// ("$set", "$inc", "$push", …) mapping dotted field paths to operands. ApplyUpdate applies one to
// a document in memory; BuildUpsertDoc makes the document an upsert inserts when nothing matched.
// Both are pure: they read and write no storage and never change their inputs. The result shares
// nothing with the inputs.
//
// Numbers are doubles, as everywhere in documents: every number of a result is a double, stored
// as a JSON integer when it is integral and exactly representable (|v| < 2^53, not -0), so any
// encoder writes 3 rather than 3.0. JSON null and a missing field are the same to every operator.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"

namespace vexil::lake {

// A deep copy in which every number is a double (see above).
base::Json cloneVal(const base::Json& v);

// Equality by canonical JSON text: object members in any order, 1 and 1.0 equal, arrays element
// by element.
bool deepEqualJSON(const base::Json& a, const base::Json& b);

// -1, 0 or 1. Two numbers compare numerically; anything else compares by text form: absent and
// null as "null", booleans as "true"/"false", numbers in plain decimal, strings as themselves,
// lists and objects as canonical JSON. A null pointer is an absent value.
int numOrder(const base::Json* a, const base::Json* b);

// The value at a dotted path, or null when the path is absent (a missing member, an index outside
// its array, a segment meeting a scalar, or a JSON null found).
const base::Json* getPath(const base::Json& doc, std::string_view path);
// Writes v at path, creating objects (or, before an all-digit segment, arrays) on the way. Arrays
// are never extended: false when the walk meets an array with no element at the segment, in
// which case nothing is stored at path (containers made on the way stay).
bool setPath(base::Json& doc, std::string_view path, base::Json v);
// Removes an object member; an array element becomes null (the array keeps its length).
void unsetPath(base::Json& doc, std::string_view path);

// The value of "$currentDate": Unix milliseconds for {"$type": "timestamp"}, else the UTC time as
// text, e.g. "2025-03-04T05:06:07.089Z".
base::Json currentDateVal(const base::Json& spec, const base::Clock& clock);

// Whether an array element satisfies a "$pull" condition.
bool elemMatchesCond(const base::Json* elem, const base::Json& cond);

// Sorts an array in place (stable) by a "$sort" spec: a number (descending below 0), or an object
// naming a field and its direction (the first key in byte order when it names several).
void sortArr(base::Json& arr, const base::Json& spec);

// Applies an update to a document. On error nothing is returned.
base::Result<base::Json> ApplyUpdate(const base::Json& doc, const base::Json& update,
                                     const base::Clock& clock = base::SystemClock());

// The document an upsert inserts: the equality fields of the filter, then "$setOnInsert" and the
// other operators (or the replacement), and an "_id" from the filter, "$setOnInsert" or genID.
base::Result<base::Json> BuildUpsertDoc(const base::Json& filter, const base::Json& update,
                                        const std::function<std::string()>& genID = nullptr,
                                        const base::Clock& clock = base::SystemClock());

}  // namespace vexil::lake
