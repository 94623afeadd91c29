// Where the node meets the lake's followed tables and table replication, and subsystems that are
// not part of this engine yet (decision embedders, the channel hub). Each call of an
// absent subsystem does nothing (or reports that it is absent) until it lands.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/status.h"
#include "lake/replicate.h"
#include "repo/repo.h"

namespace vexil::channel {
class Hub;
}

namespace vexil::node::seams {

// Marks a lake table followed (on) or not, in the library's "follow.json".
base::Status SetFollow(repo::Repo& r, const std::string& table, bool on);
// The followed tables, in the order they were last followed.
std::vector<std::string> Followed(repo::Repo& r);
// One round of the follow loop: fetches the followed tables' missing members and warms them; it
// ends promptly when ctx ends.
void FollowTick(const base::Context& ctx, repo::Repo& r, const base::Logger& log);

// Installs the decisions' lake hooks (arrival vectors, decide() in SQL).
void InstallDecisions();
// Makes the embedders of the library's decisions ready, each once; ends when ctx ends.
void WarmDecisions(const base::Context& ctx, repo::Repo& r, const base::Logger& log);
// Writes the decision-log rows still waiting in the buffer.
void FlushDecisions();

// The node's channel hub: none.
channel::Hub* NewChannelHub(repo::Repo& r, const base::Logger& log);
void FlushHub(channel::Hub& hub);

// Fetches the members of a lake table that are not held here, through the lake's member-fetch
// hook.
lake::FetchCounts FetchMissingMembers(repo::Repo& r, const std::string& table,
                                     const base::Context& ctx = base::Context::Background());

}  // namespace vexil::node::seams
