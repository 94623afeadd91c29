// Resolving a SELECT's FROM clause for a distributed query.
//
// The FROM clause may be one table or a row-wise subquery over tables, followed by INNER or LEFT
// joins onto plain tables. Its references are resolved against the library's tables: the largest
// table that no LEFT JOIN makes null-supplying is divided among the executors (the scatter table),
// every other table is shipped whole to each of them (the broadcast tables).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "repo/tables.h"

namespace vexil::lake {

// The planner's view of one library table.
struct TableInfo {
  std::string View;                  // the name executors query it by
  std::string Name;                  // the catalog file name
  std::vector<std::string> Members;  // member blob hashes
  int64_t Bytes = 0;                 // total size of the members
  std::map<std::string, std::map<std::string, std::vector<double>>> Stats;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> StrStats;
  std::vector<repo::SchemaCol> Schema;
};

struct fromPlan {
  std::string From;                         // the FROM text for the partial query
  std::string ScatterView;
  std::vector<std::string> BroadcastViews;
  // The names a qualifier may give the scatter table: its view, the reference names and aliases
  // that reach it.
  std::vector<std::string> ScatterNames;
  // The view and the reference names that reach the scatter table (no aliases).
  std::vector<std::string> ScatterRefs;
  bool Derived = false;  // the first FROM item is a subquery
};

struct fromRefs {
  std::vector<std::string> refs;  // last names, double quotes removed, first appearance
  std::vector<std::string> raws;  // as written
};

base::Result<fromPlan> planFrom(std::string_view from, const std::vector<TableInfo>& tables);
base::Result<fromRefs> parseFrom(std::string_view from);
// The inner FROM text of a row-wise derived table: (text, ok).
std::pair<std::string, bool> unwrapDerived(std::string_view segment);
bool needsFlattening(std::string_view raw, std::string_view view);

}  // namespace vexil::lake
