// Process-wide hooks of the lake that other subsystems install at start-up. When a hook is not
// installed, the text or rows pass unchanged. Tests reset them with Reset().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "repo/repo.h"
#include "sync/announce.h"

namespace vexil::lake {

// One stored version of one document: the row unit of a collection's member file.
struct DeltaRow {
  std::string ID;        // "_id"
  int64_t Ts = 0;        // "_ts", Unix milliseconds
  bool Deleted = false;  // "_deleted"
  std::string Doc;       // "doc": the whole document as compact JSON
  std::string Fv;        // "_fv", left out when empty
  std::string Cd;        // "_cd", left out when empty
  friend bool operator==(const DeltaRow&, const DeltaRow&) = default;
};

// Expands calls a query makes to things DuckDB does not know (decisions); its error is returned
// and nothing runs.
using SQLExpandFunc = std::function<base::Result<std::string>(repo::Repo&, const std::string& sql)>;
inline sync::Setting<SQLExpandFunc> SQLExpand;

// Rewrites rows written to a collection before they are stored (adding stored embeddings); never
// fails.
using ArrivalEmbedFunc =
    std::function<std::vector<DeltaRow>(repo::Repo&, const std::string& collection, std::vector<DeltaRow> rows)>;
inline sync::Setting<ArrivalEmbedFunc> ArrivalEmbed;

}  // namespace vexil::lake
