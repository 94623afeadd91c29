// Collection policies: per-collection settings (unique fields, merge by field, counters, cluster
// and geo fields, index declarations, expiry, the primary node) read first from the library-wide
// policy collection "collections.policy" and, when that has no document for a key, from the key of
// the same name in the collection's newest manifest.
//
// The policy documents are cached per repository, keyed by the policy collection's head: reads
// are map lookups until a policy changes. Loading failures are silent (the manifest keys decide).
//
// A unique policy is a check, not a guarantee: it sees the put's own batch and what was committed
// here when it ran, never another node's uncommitted writes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "repo/repo.h"
#include "repo/tables.h"

namespace vexil::lake {

inline constexpr std::string_view policyCollection = "collections.policy";
inline constexpr int64_t policyLoadLimit = 10000;

// One policy document of "collections.policy".
struct policyDoc {
  std::string ID;    // "_id": collection + "|" + key
  std::string Coll;  // "coll"
  std::string Key;   // "key"
  base::Json Value;  // "value"; null when cleared
  bool Cleared = false;
};
using policyMap = std::map<std::string, policyDoc>;

struct PrimarySpec {
  std::string Node;  // node id, 64 hex digits
  std::string Name;  // display name, may be empty
};

// The head hash of the policy collection's file; empty when none.
std::string policyHeadOf(repo::Repo& r);
// The policy documents by "_id"; null when there are none or they could not be read.
std::shared_ptr<const policyMap> loadPolicies(repo::Repo& r);

// (value, found): a cleared policy is (nullopt, true); no document is (nullopt, false). The
// policy and grant collections themselves have no policy documents.
std::pair<std::optional<base::Json>, bool> policyValue(repo::Repo& r, std::string_view coll, std::string_view key);
std::vector<std::string> policyStrings(repo::Repo& r, std::string_view coll, std::string_view key);
std::string policyString(repo::Repo& r, std::string_view coll, std::string_view key);
// The policy (or the manifest key) decoded into dest; true when a value was decoded.
bool policyObject(repo::Repo& r, std::string_view coll, std::string_view key, base::Json* dest);

// Writes the policy as a document; nullopt clears it.
base::Status setPolicy(repo::Repo& r, std::string_view coll, std::string_view key,
                       const std::optional<base::Json>& value);

// A new manifest version with the patch merged in (a null value removes the key). It lists every
// merged member, is never marked compacted, and is guarded on the head it was built from (rebuilt
// when that moved). A patch that changes a key deciding the members' columns is refused once the
// collection has members.
base::Result<repo::TableResult> declareCollectionMeta(repo::Repo& r, std::string_view coll, const base::Json& patch);
// declareCollectionMeta, then one policy document per patch key.
base::Result<repo::TableResult> declareCollectionPolicy(repo::Repo& r, std::string_view coll,
                                                        const base::Json& patch);

std::optional<PrimarySpec> collectionPrimarySpec(repo::Repo& r, std::string_view coll);
// Refuses a write when the collection's primary is another node.
base::Status assertWritable(repo::Repo& r, std::string_view coll);

// The value at a dot path (each segment leading into an object); nullopt when missing.
std::optional<base::Json> fieldValue(const base::Json& doc, std::string_view path);
// Refuses a put whose documents repeat a unique field's value within the batch, or carry a value
// a stored document with another id already has.
base::Status enforceUnique(repo::Repo& r, std::string_view coll, const std::vector<base::Json>& docs,
                           const std::vector<std::string>& fields);
// Refuses a unique field whose value already repeats among the given members' current documents.
base::Status uniqueDuplicates(repo::Repo& r, std::string_view coll, const std::vector<std::string>& members,
                              std::string_view field);

// Installs the policy checks on the write path and the policy store of index declarations. Run
// once by whatever starts the engine (tests install it themselves).
void InstallPolicies();

}  // namespace vexil::lake
