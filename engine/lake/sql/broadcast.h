// Broadcast tables: the small tables a planned query needs whole on every executor.
//
// Before the first round the scatter works out which broadcast members each peer executor lacks
// and this node holds (a gap); shipBroadcast seeds those blobs and asks each peer, one push per
// member, to pull them. When the transfer tool "brelmont-xfer" is installed beside this program
// it seeds them (with the rest of the library's blobs, over the plain wire, by infohash);
// otherwise, or when it cannot start, a temporary in-process server does, answering only the gap
// peers (by address and by the node id the secure wire proves) and offering only the gap's blobs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "lake/sql/participant.h"
#include "lake/sql/scatterenv.h"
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

// The transfer tool's path: "brelmont-xfer" in the directory bin under this program's directory,
// then in this program's directory; empty when neither is a file. The working directory is not
// searched: a program found there would be whatever the directory the user started in holds.
std::string XferSidecar();
// The same search under exeDir.
std::string xferSidecarIn(const std::string& exeDir);
// Replaces the search (tests; nullptr restores XferSidecar).
void SetSidecarLookup(std::function<std::string()> f);

// The longest a started transfer tool gets to start listening before this process seeds instead.
// The first push waits for the tool's port to accept, however long a busy machine takes to start it.
inline constexpr std::chrono::seconds sidecarReady{30};

// A running temporary seeder.
struct seeder {
  int port = 0;
  bool sidecar = false;  // the transfer tool seeds
  std::function<void()> stop;
};
// Starts a seeder of the hashes: the transfer tool when it is found and starts, else the
// in-process seeder, answering only the given peers.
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
