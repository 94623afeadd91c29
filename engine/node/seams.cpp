/*
 * Passes the node's calls straight on to the lake's table functions, the decisions and the channel
 * hub, with no state of its own.
 */
#include "node/seams.h"

#include <fmt/format.h>

#include "base/format.h"
#include "channel/channel.h"
#include "decisions/arrival.h"
#include "decisions/escalate.h"
#include "decisions/log.h"

namespace vexil::node::seams {

base::Status SetFollow(repo::Repo& r, const std::string& table, bool on) { return lake::SetFollow(r, table, on); }

std::vector<std::string> Followed(repo::Repo& r) { return lake::Followed(r); }

void FollowTick(const base::Context& ctx, repo::Repo& r, const base::Logger& log) {
  (void)lake::FollowTickWithin(ctx, r, log);
}

void InstallDecisions() { decisions::Install(); }

void WarmDecisions(const base::Context& ctx, repo::Repo& r, const base::Logger& log) { decisions::Warm(ctx, r, log); }

void FlushDecisions() { decisions::Flush(); }

// Hub is only forward-declared in the header, so code that destroys the returned pointer must
// include channel/channel.h for the complete type.
std::unique_ptr<channel::Hub> NewChannelHub(repo::Repo& r, const base::Logger& log) {
  return std::make_unique<channel::Hub>(r, log);
}

void FlushHub(channel::Hub& hub) { hub.Flush(); }

// The hub is lent by reference, so it must outlive the escalation: call EndChannels before
// destroying it.
void UseChannels(const base::Context& ctx, repo::Repo& r, channel::Hub& hub, const base::Logger& log) {
  decisions::UseChannels(ctx, r, decisions::HubChannels(hub), log);
}

void EndChannels(repo::Repo& r) { decisions::EndChannels(r); }

lake::FetchCounts FetchMissingMembers(repo::Repo& r, const std::string& table, const base::Context& ctx) {
  return lake::FetchMissingMembers(r, table, ctx);
}

}  // namespace vexil::node::seams
