// Node-local records the console keeps in the library's database: the log of SQL queries that ran
// on this node, the object stores this node was pointed at, and the roots other nodes share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace vexil::repo {

// One executor's share of a distributed query.
struct QueryPart {
  std::string Name;     // "name"
  int64_t Members = 0;  // "members"
  double Secs = 0;      // "secs"
  std::string Err;      // "err" (left out when empty)
  int64_t InRows = 0;   // "inRows" (left out when 0)
  std::string Basis;    // "basis" (left out when empty)
  friend bool operator==(const QueryPart&, const QueryPart&) = default;
};

// One row of the query log.
struct QueryRecord {
  int64_t ID = 0;       // "id"
  int64_t Started = 0;  // "started" (Unix ms)
  double Secs = 0;      // "secs"
  std::string SQL;      // "sql"
  int64_t Rows = 0;     // "rows"
  bool Scattered = false;               // "scattered"
  std::vector<QueryPart> Participants;  // "participants" (left out when empty)
  std::string Err;                      // "err" (left out when empty)
  std::string Origin;                   // "origin"
  friend bool operator==(const QueryRecord&, const QueryRecord&) = default;
};

struct StoreRoot {
  std::string Root;   // "root"
  int64_t Added = 0;  // "added"
  bool Shared = false;  // "shared"
  friend bool operator==(const StoreRoot&, const StoreRoot&) = default;
};

struct SharedStore {
  std::string Root;    // "root"
  std::string ByNode;  // "byNode"
  std::string ByName;  // "byName"
  int64_t Ts = 0;      // "ts"
  friend bool operator==(const SharedStore&, const SharedStore&) = default;
};

// JSON forms under the keys above. Texts that are not valid UTF-8 (a query cut inside a
// character) are written with the replacement character; these never fail.
base::Json ToJson(const QueryPart& p);
base::Json ToJson(const QueryRecord& r);
base::Json ToJson(const StoreRoot& s);
base::Json ToJson(const SharedStore& s);
// The participants of a stored row; entries decoded before a fault are kept.
std::vector<QueryPart> QueryPartsFromJson(const base::Json& list);

}  // namespace vexil::repo
