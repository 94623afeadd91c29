#include "node/seams.h"

#include <fmt/format.h>

#include "base/format.h"

namespace vexil::node::seams {

base::Status SetFollow(repo::Repo&, const std::string&, bool) {
  return base::Error("following lake tables is not part of this build");
}

std::vector<std::string> Followed(repo::Repo&) { return {}; }

void FollowTick(const base::Context&, repo::Repo&, const base::Logger&) {}

void WarmDecisions(repo::Repo&, const base::Logger&) {}

void FlushDecisions() {}

channel::Hub* NewChannelHub(repo::Repo&, const base::Logger&) { return nullptr; }

void FlushHub(channel::Hub&) {}

lake::FetchCounts FetchMissingMembers(repo::Repo& r, const std::string& table) {
  return lake::FetchMissingMembers(r, table);
}

}  // namespace vexil::node::seams
