// Bringing a table's members onto this node, and which tables it follows.
//
// A node can hold a table's manifest without its member blobs. FetchMissingMembers fetches the
// ones it lacks through the member-fetch hook (by default the fleet fetch from the peers that hold
// them). Following tables is not part of this build: no table is followed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "repo/repo.h"
#include "sync/announce.h"

namespace vexil::lake {

struct FetchCounts {
  int64_t Fetched = 0;  // members fetched
  int64_t Missing = 0;  // members not held that were tried
  base::Status Err;     // the first failure, "member <10 hex>: <cause>"
};

// Fetches one member blob; the default is the fleet fetch (FetchBlob).
using MemberFetchFunc = std::function<base::Status(repo::Repo&, const std::string& hash)>;
inline sync::Setting<MemberFetchFunc> replicateFetchFn;

// Whether the node follows the table: never in this build.
bool IsFollowed(repo::Repo& r, const std::string& name);

// The member list of a table or collection: every member of the collection's versions since its
// newest compacted one, else the catalog entry named name, name.table or TableName(name); empty
// when there is none.
std::vector<std::string> MembersOf(repo::Repo& r, const std::string& name);
// Fetches each listed member that is not held; every one is tried whatever failed before.
FetchCounts FetchMembers(repo::Repo& r, const std::vector<std::string>& hashes);
FetchCounts FetchMissingMembers(repo::Repo& r, const std::string& name);

}  // namespace vexil::lake
