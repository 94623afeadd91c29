// Who may run what in a distributed query, and the assignment of every scatter member to one
// executor.
//
// An executor runs a member when it holds the member (this node: the blob store; a peer: its
// recorded holdings or what was shipped to it this call) and, for an encrypted table, holds the
// library key. It is eligible at all only when it can run every broadcast member. Members with a
// single holder are placed first; contested ones then balance around those loads.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "lake/sql/broadcast.h"
#include "lake/sql/fromplan.h"
#include "lake/sql/participant.h"
#include "lake/sql/scatterenv.h"
#include "repo/repo.h"

namespace vexil::lake {

struct scatterState {
  repo::Repo* r = nullptr;
  std::vector<std::unique_ptr<participant>> execs;  // this node first
  std::map<std::string, std::set<std::string>> holders;  // hash -> node ids recorded as holding it
  std::map<std::string, std::set<std::string>> shipped;  // node id -> hashes shipped this call
  std::set<std::string> encViews;
  std::vector<TableInfo> broadcast;  // the broadcast tables, in the plan's order
  std::set<const participant*> dead, overloaded;

  bool holdsMember(const participant& p, const std::string& hash) const;
  bool holdsKey(const participant& p) const;
  bool canRun(const participant& p, const std::string& view, const std::string& hash) const;
  bool eligible(const participant& p) const;
  std::set<std::string> broadcastViews() const;

 private:
  mutable std::map<std::string, bool> selfHas_;
};

// The executors of a call: this node, then one per live peer in the given order.
void buildExecutors(scatterState& s, const ScatterEnv& env, const std::vector<repo::PeerInfo>& live);
// The recorded holdings ("SELECT node_id, hash FROM peer_blobs"); empty when the query fails.
std::map<std::string, std::set<std::string>> recordedHoldings(repo::Repo& r);

// What each peer lacks of the broadcast tables and this node can send it.
std::vector<broadcastGap> broadcastGaps(scatterState& s);

// Gives every member of the targets to one executor; the no-holder failure otherwise.
base::Status assignMembers(scatterState& s, const std::vector<TableInfo>& targets);

// The member's size sum from the catalog (0 for a member without a record).
int64_t memberBytes(repo::Repo& r, const std::vector<std::string>& hashes);

}  // namespace vexil::lake
