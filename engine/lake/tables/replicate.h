// Bringing a table's members onto this node, and which tables it follows.
//
// A node can hold a table's manifest without its member blobs. FetchMissingMembers fetches the
// ones it lacks through the member-fetch hook (by default the fleet fetch from the peers that hold
// them); ReplicateTableWithin does the same for one table's current manifest after checking that
// the missing members fit on the disk above a reserve, and reports progress. The tables a library
// follows are listed in its "follow.json"; the node's follow loop replicates them in ticks
// (FollowTickWithin) and warms what it fetched.
//
// Two fetches of one blob of one library at once share one attempt: the later caller waits for
// the first one's outcome (and tries itself only when the first was cancelled).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/status.h"
#include "lake/tables/catalog.h"
#include "repo/repo.h"
#include "sync/announce.h"

namespace vexil::lake {

struct FetchCounts {
  int64_t Fetched = 0;  // members fetched
  int64_t Missing = 0;  // members not held that were tried (or missing at the start)
  base::Status Err;     // the first failure, "member <10 hex>: <cause>"
};

// What ReplicateTableWithin reports after each fetch attempt.
struct ReplicateProgress {
  std::string Hash;
  int64_t Index = 0;    // attempts so far, from 1
  int64_t Missing = 0;  // members missing at the start
  base::Status Err;     // this attempt's error
};

// The free space a follow tick leaves on the disk.
inline constexpr int64_t diskReserveBytes = 512LL << 20;

// Fetches one member blob into the local store; it must end promptly when ctx ends. Unset: the
// fleet fetch (FetchBlob).
using MemberFetchFunc = std::function<base::Status(repo::Repo&, const std::string& hash, const base::Context& ctx)>;
inline sync::Setting<MemberFetchFunc> replicateFetchFn;
// Bytes available to the process on the path's file system, negative when unknown. Unset: the
// file system's own count.
using DiskFreeFunc = std::function<int64_t(const std::string& path)>;
inline sync::Setting<DiskFreeFunc> diskFreeFn;

int64_t diskFree(const std::string& path);

// The member list of a table or collection: every member of the collection's versions since its
// newest compacted one, else the catalog entry named name, name.table or TableName(name); empty
// when there is none.
std::vector<std::string> MembersOf(repo::Repo& r, const std::string& name);
// Fetches each listed member that is not held; every one is tried whatever failed before.
FetchCounts FetchMembers(repo::Repo& r, const std::vector<std::string>& hashes,
                         const base::Context& ctx = base::Context::Background());
FetchCounts FetchMissingMembers(repo::Repo& r, const std::string& name,
                                const base::Context& ctx = base::Context::Background());

// Runs a write's read of a collection's state (offsets, unique values, current documents). When the
// read is refused because members (or newest versions, headsLocal) of the collection are not held
// here, the missing newest versions and members are fetched from the peers that hold them and the
// read runs again. A collection whose fetch left
// members missing is not fetched again for writeMissWindow (on the catalog's miss clock), or
// until a peer recorded to hold one of those members is heard from (forgetWriteMissesHeldBy); its
// writes are refused meanwhile with the read's own error, what the fetch met, and when the
// members are asked for again.
inline constexpr std::chrono::seconds writeMissWindow{300};
base::Status FetchingMembers(repo::Repo& r, std::string_view collection, const std::function<base::Status()>& read);
// Forgets the write misses of this library whose missing members the peer is recorded to hold, so
// that the next write fetches them at once; the collections let through.
std::vector<std::string> forgetWriteMissesHeldBy(repo::Repo& r, const std::string& nodeID);
// Brings what a lift let through, so that the next write or listing finds it here: the missed
// manifests, and the missing newest versions and members of the collections. A failure records
// nothing: the next write asks again itself. Ends promptly when ctx ends.
void RefetchLifted(repo::Repo& r, const MissesLifted& lifted, const base::Context& ctx);
// Forgets the collections that the miss window of FetchingMembers holds back (tests).
void ResetWriteMisses();

using ProgressFunc = std::function<void(const ReplicateProgress&)>;
// Fetches the members of the current manifest of the table name (name, name.table or
// name.collection) that are not held, after the space check; stops between members when ctx ends.
FetchCounts ReplicateTableWithin(const base::Context& ctx, repo::Repo& r, const std::string& name,
                                 const ProgressFunc& progress = nullptr);

// Follows (on) or stops following a table: "follow.json" lists the names as given, the newest
// last. The file is replaced atomically.
base::Status SetFollow(repo::Repo& r, const std::string& table, bool on);
// The followed names in file order; empty when the file is missing or damaged.
std::vector<std::string> Followed(repo::Repo& r);
// Whether the table is followed under any spelling (x, x.table, main.x, main.x.collection).
bool IsFollowed(repo::Repo& r, const std::string& name);
// One round over the followed tables; the number of members fetched. Lines go to log when set.
int64_t FollowTickWithin(const base::Context& ctx, repo::Repo& r, const base::Logger& log);

}  // namespace vexil::lake
