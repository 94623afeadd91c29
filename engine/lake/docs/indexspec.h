// Collection index declarations: what a collection declares about its fields (typed columns
// compaction writes, unique fields, an expiry field), kept as the collection policy "indexes".
//
// Declaring never rewrites data: the next compaction writes the wanted columns and records them
// in the manifest's "materialized" record, and the filter compiler uses a column only when that
// record shows the members carry every wanted column.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "repo/repo.h"

namespace vexil::lake {

struct IndexSpec {
  std::string Name;                 // "name"
  base::Json Key;                   // "key": field -> 1/-1/"text"/"2dsphere", in declared order
  bool Unique = false;              // "unique"
  base::Json Partial;               // "partialFilterExpression" (null or {} when none)
  std::optional<double> Expire;     // "expireAfterSeconds"
  bool Sparse = false;              // "sparse"
  base::Json Weights;               // "weights" (null or {} when none)
  std::string Type;                 // "type": "number", "string", "array" or empty
};

struct keyPart {
  std::string Field;
  std::string Kind;  // "1", "-1", a text kind, or "" for anything else
};

// Columns wanted by index declarations or carried by members.
struct memberCols {
  std::vector<std::string> Num, Text, Arr, Search;
  std::string Geo;
};

struct materializedRec {
  std::string From;  // specsHash of the index declarations the columns were built from
  memberCols Cols;
  // Every wanted column is carried.
  bool carries(const memberCols& wanted) const;
};

struct IndexListing {
  std::vector<IndexSpec> Specs;  // "indexes"
  bool Materialized = false;     // "materialized"
  bool Pending = false;          // "pendingRewrite"
  int64_t Members = 0;           // "members"
  int64_t Bytes = 0;             // "bytes"
  std::vector<std::string> NotEnforced;  // "notEnforced"
};

base::Json indexSpecJSON(const IndexSpec& s);
// A decoded index declaration; nullopt when v is not one.
std::optional<IndexSpec> indexSpecFrom(const base::Json& v);
base::Json indexListingJSON(const IndexListing& l);

std::vector<keyPart> keyParts(const base::Json& key);
base::Json keyOf(const std::vector<keyPart>& parts);
std::string defaultIndexName(const base::Json& key);
std::vector<IndexSpec> upsertSpec(std::vector<IndexSpec> list, IndexSpec s);
memberCols wantedOf(const std::vector<IndexSpec>& specs);
std::optional<materializedRec> materializedOf(const base::Json* manifest);
base::Json materializedJSON(const materializedRec& r);
std::string specsHash(const std::vector<IndexSpec>& specs);

// The collection's index declarations: the "indexes" policy when it exists, else those derived from
// the newest manifest's older keys. Never fails.
std::vector<IndexSpec> collectionIndexSpecs(repo::Repo& r, std::string_view name);
std::vector<IndexSpec> legacyIndexSpecs(repo::Repo& r, std::string_view name);

// ---- The collection policies these operations read and write ---------------------------------
// The policy store lives with the write path; it is reached through these functions, set once at
// start-up (tests set fakes). Unset, declaring and dropping report that policies are unavailable.
struct IndexPolicyHooks {
  // The policy's value; nullopt when the policy does not exist (a cleared one exists as null).
  std::function<std::optional<base::Json>(repo::Repo&, std::string_view coll, std::string_view policy)> get;
  // Writes the policy (nullopt clears it).
  std::function<base::Status(repo::Repo&, std::string_view coll, std::string_view policy,
                             const std::optional<base::Json>& value)>
      set;
  // Records {"unique": list} as a new manifest version and the policy.
  std::function<base::Status(repo::Repo&, std::string_view coll, const base::Json& policies)> declare;
  // Refuses a unique field whose value already repeats in the given members.
  std::function<base::Status(repo::Repo&, std::string_view coll, std::string_view field,
                             const std::vector<std::string>& members)>
      uniqueDuplicates;
};
void SetIndexPolicyHooks(IndexPolicyHooks h);

// The collection's "geoIndex" policy (falling back to the newest manifest's key), read before a
// full compaction; empty when it names no field.
std::string geoPolicyOf(repo::Repo& r, std::string_view name);
// Sets the "geoIndex" policy to the geo field a full compaction materialized, or clears it when
// there is none, unless the policy read before (geoPolicyOf) already says so. Nothing happens
// without a policy store.
base::Status followGeoPolicy(repo::Repo& r, std::string_view name, const std::string& before, const std::string& geo);

base::Result<IndexListing> DocIndexes(repo::Repo& r, std::string_view name);
base::Result<std::vector<IndexSpec>> DocCreateIndexes(repo::Repo& r, std::string_view name,
                                                      const std::vector<IndexSpec>& specs);
base::Result<std::vector<IndexSpec>> DocDropIndex(repo::Repo& r, std::string_view name, std::string_view index);

// The declarations with a type given to every untyped ascending/descending field, found by
// sampling at most 20000 stored rows of the given members; the typed list is written back as the
// "indexes" policy when any declaration got a type (and the policy store is reachable).
base::Result<std::vector<IndexSpec>> resolveKeyTypes(repo::Repo& r, std::string_view name,
                                                     const std::vector<std::string>& members);

// Checks a declared list: every wanted field has a column of its own.
base::Status checkColumnNames(const std::vector<IndexSpec>& specs);

}  // namespace vexil::lake
