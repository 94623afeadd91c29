// Pieces of the console's external-store routes (stores.cpp) that stand alone: how a root from a
// request is cleaned, a store's summary, the key roster of an extract, the lineage graph, and the
// rows of a query answer kept exactly as DuckDB printed them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "lake/stores/stores.h"

namespace vexil::ui {

// A root as the routes use it: blanks trimmed; an object-store URI as it is; a local path made
// absolute against base (the library directory; the working directory when base is empty) and
// cleaned lexically. Empty stays empty.
std::string cleanStoreRoot(std::string_view raw, const std::string& base);

// One analysed store as the API shows it (without "mirror").
base::Json summarizeStore(const lake::StoreManifest& m);

// The manifest of root named name, or the first one when name is empty.
base::Result<lake::StoreManifest> pickManifest(const std::string& root, const std::string& name);

// The key roster file of an extract: "keysPath" (a URI as it is, a local path made absolute
// against libraryDir and required to exist), else the pasted "keys" lines written to
// keysDir/<table>-<by>.txt.
base::Result<std::string> resolveKeys(const base::Json& body, const std::string& table, const std::string& by,
                                      const std::string& libraryDir, const std::string& keysDir);

// The lineage graph {"nodes", "edges"} of the stores under the given roots (duplicates skipped).
base::Json storeGraphOf(const std::vector<std::string>& roots);

// The rows of a query answer: a JSON list of objects re-encoded with object keys in byte order
// and every number exactly as written (NaN and infinities, which JSON cannot carry, as null).
struct StoreRows {
  std::string JSON;
  int64_t Count = 0;
  std::vector<std::string> FirstKeys;  // the first row's keys in byte order
};
// Absent when the text is not one JSON list of objects.
std::optional<StoreRows> storeRows(std::string_view raw);

// The column names of a JSON result in the order they were printed (the first object's keys);
// empty for any other shape.
std::vector<std::string> columnOrder(std::string_view raw);

}  // namespace vexil::ui
