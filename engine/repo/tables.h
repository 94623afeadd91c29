// Table manifest commits: a lake table or document collection is a library file whose content is a
// JSON manifest of its member blobs. Each commit writes a new manifest version as a new file of the
// same name linked by "prev-version" to the one it replaces, for every entry of a call in one
// signed txn operation, after an optimistic check that the table has not moved.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace vexil::repo {

// The error a commit fails with when a table moved since the writer read it; the failure's text
// reads "stale base: <table> moved from … to …" and wraps this value.
inline const base::Status& ErrStaleBase = base::Sentinel("stale base");

struct SchemaCol {
  std::string Name;  // "name"
  std::string Type;  // "type"
  friend bool operator==(const SchemaCol&, const SchemaCol&) = default;
};

// One sub-operation to commit with a table: {"type", "body"}.
struct SubOpRec {
  std::string Type;
  base::Json Body = base::Json::object();
};

// One table to commit.
struct TableEntry {
  std::string Name;                                 // ends in ".table" or ".collection"
  std::optional<std::vector<std::string>> Members;  // none: written as null
  bool Guard = false;                               // apply the base check
  std::string Base;                                 // version the writer started from
  std::optional<std::map<std::string, std::map<std::string, std::vector<double>>>> Stats;
  std::optional<std::map<std::string, std::map<std::string, std::vector<std::string>>>> StrStats;
  std::vector<SchemaCol> Schema;
  bool Compacted = false;
  std::vector<std::string> Indexes;
  std::vector<std::string> IxText;
  std::vector<std::string> TextIndex;
  std::optional<base::Json> Encrypted;
  std::map<std::string, std::string> Extra;  // key -> raw JSON text
  std::vector<SubOpRec> PreSubs;
};

// The outcome of one entry, in input order.
struct TableResult {
  std::string Name;
  std::string Hash;  // the manifest's blob name
  std::string Prev;  // the version it replaces; empty for a first version or an unchanged table
  bool Unchanged = false;
  int64_t ManifestBytes = 0;
  friend bool operator==(const TableResult&, const TableResult&) = default;
};

// The manifest bytes of an entry (indented by one blank, keys sorted, HTML characters escaped).
// Fails when an Extra value is not JSON.
base::Result<std::string> EncodeManifest(const TableEntry& e);

}  // namespace vexil::repo
