// Broadcast tables: the small tables a planned query needs whole on every executor.
//
// Before the first round the scatter works out which broadcast members each peer executor lacks
// and this node holds (a gap); shipBroadcast seeds exactly those blobs from a temporary in-process
// server and asks each peer, one push per member, to pull them. The seeder answers only the gap
// peers (by address and by the node id the secure wire proves) and offers only the gap's blobs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "lake/participant.h"
#include "lake/scatterenv.h"
#include "repo/repo.h"

namespace vexil::lake {

inline constexpr int64_t defaultBroadcastMaxBytes = 268435456;

struct broadcastGap {
  participant* pt = nullptr;
  std::vector<std::string> views;
  std::vector<std::string> hashes;
  int64_t bytes = 0;
};

// VEXIL_BROADCAST_MAX_BYTES (not trimmed) when an integer of 0 or more, else 256 MiB. 0: off.
int64_t BroadcastMaxBytes();

// A running temporary seeder.
struct seeder {
  int port = 0;
  std::function<void()> stop;
};
// Starts the in-process seeder of the hashes, answering only the given peers.
base::Result<seeder> startSeeder(repo::Repo& r, const std::vector<std::string>& hashes,
                                 const std::vector<repo::PeerInfo>& peers);

// One push of a member to a peer (tests replace it; nullptr restores the sync push).
using BroadcastPush = std::function<base::Status(const ScatterEnv& env, repo::Repo& r, const repo::PeerInfo& peer,
                                                 const std::string& hash, int seedPort)>;
void SetBroadcastPush(BroadcastPush f);

// Delivers the gaps; the result is node id -> hashes now held there.
std::map<std::string, std::set<std::string>> shipBroadcast(const ScatterEnv& env, repo::Repo& r,
                                                           const std::vector<broadcastGap>& gaps);

}  // namespace vexil::lake
