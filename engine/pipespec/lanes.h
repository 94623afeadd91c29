// Lanes: a realtime workload whose source is sharded ("shards") or grouped ("group", globs over
// the library's collection names) runs as one lane per collection and shard, each taking the
// documents whose key hashes to its shard. Lane specs exist only in memory, made afresh by
// ExpandLanes from the stored workloads and the library's current collections.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pipespec/spec.h"
#include "repo/repo.h"

namespace vexil::pipespec {

// The lane an id names (without its key), or none when the text is not a lane id.
std::optional<Lane> LaneOf(const std::string& id);
// The workload of a lane id, or the text itself.
std::string WorkloadOf(const std::string& id);

struct Bounds {
  int min = 1, max = 1;
  bool automatic = false;
};
Bounds ShardBounds(const Spec& s);
// The first source's trimmed "group".
std::string SourceGroup(const Spec& s);
int laneCount(const Spec& s, const std::string& collection);
bool groupExcluded(const std::string& name);
// The library's collection names, read again only after its operation log has grown.
std::vector<std::string> collectionNames(repo::Repo& r);
// Tests: forgets every cached name list, and counts the listings read from repositories.
void ResetGroupCatalog();
int64_t GroupCatalogReads();
// The collections a group covers, sorted ascending; a malformed pattern matches nothing.
std::vector<std::string> ResolveGroup(repo::Repo* r, const std::string& group);

struct Expanded {
  std::map<std::string, Spec> specs;
  std::map<std::string, int64_t> stamps;
  std::map<std::string, std::vector<std::string>> lanes;  // workload -> lane ids
};
Expanded ExpandLanes(repo::Repo* r, const std::map<std::string, Spec>& specs,
                     const std::map<std::string, int64_t>& stamps);
Spec laneSpec(const Spec& s, const Lane& lane);
std::string SubstLane(const std::string& text, const Lane& lane);

}  // namespace vexil::pipespec
