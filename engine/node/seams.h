// Where the node meets subsystems that are not part of this engine yet: followed lake tables,
// decision embedders and their log, the channel hub and table replication. Each call here does
// nothing (or reports that the subsystem is absent) until that subsystem lands and takes its place.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/status.h"
#include "node/console.h"
#include "repo/repo.h"

namespace vexil::node::seams {

// Marks a lake table followed (on) or not. Lake tables are absent: following one is refused, so a
// node asked to follow a table does not start as if it did.
base::Status SetFollow(repo::Repo& r, const std::string& table, bool on);
// The followed tables: none.
std::vector<std::string> Followed(repo::Repo& r);
// One round of the follow loop: nothing to fetch.
void FollowTick(const base::Context& ctx, repo::Repo& r, const base::Logger& log);

// Warms the embedders of the library's decisions in the background: the library has none.
void WarmDecisions(repo::Repo& r, const base::Logger& log);
// Writes the pending decision-log entries: there are none.
void FlushDecisions();

// The node's channel hub: none.
channel::Hub* NewChannelHub(repo::Repo& r, const base::Logger& log);
void FlushHub(channel::Hub& hub);

// Fetches the members of a lake table that are not held here: (fetched, missing).
base::Result<std::pair<int64_t, int64_t>> FetchMissingMembers(repo::Repo& r, const std::string& table);

}  // namespace vexil::node::seams
