// Where the node meets the lake's followed tables and table replication, the decisions, the
// channel hub, and the decisions' escalation over channels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/status.h"
#include "lake/tables/replicate.h"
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

// The node's channel hub.
std::unique_ptr<channel::Hub> NewChannelHub(repo::Repo& r, const base::Logger& log);
// Writes the hub's pending delivery states (bounded wait).
void FlushHub(channel::Hub& hub);
// Hands the hub to the decisions' escalation until ctx ends.
void UseChannels(const base::Context& ctx, repo::Repo& r, channel::Hub& hub, const base::Logger& log);
// Ends the decisions' escalation over the hub: its waits end and its tasks are joined.
void EndChannels(repo::Repo& r);

// Fetches the members of a lake table that are not held here, through the lake's member-fetch
// hook.
lake::FetchCounts FetchMissingMembers(repo::Repo& r, const std::string& table,
                                     const base::Context& ctx = base::Context::Background());

}  // namespace vexil::node::seams
