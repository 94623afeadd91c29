// The reverse keeper: the hubs this node keeps reverse channels to. A hub that cannot dial this
// node says so in the sync dialogue ("revwant" 1) and gets a channel; when it can dial us again
// ("revwant" 0) the channel is dropped. Pinned targets are asked for explicitly and never dropped.
//
// Every channel runs over the secure wire with this library's keys and expects the hub's node id:
// the id the round that asked for it proved, or for a pinned target the known peer recorded at its
// address. Only rounds whose proved peer is a known peer of this library are acted on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "sync/announce.h"
#include "sync/reverse.h"
#include "sync/revleaf.h"

namespace vexil::sync {

// The most channels kept for "revwant" requests when Max is below 1.
inline constexpr int kReverseKeepMax = 32;

class Keeper : public ReverseKeeper {
 public:
  Keeper() = default;
  // Stops every target and waits for their threads.
  ~Keeper() override;
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  std::string Library;
  Identity ID;
  ReverseHandler Handler;
  base::Logger Log;
  int Max = 0;
  // This library's keys for the secure wire.
  std::string PrivSeed;
  std::string Pub;
  // Whether a node id is a known peer of this library; unset: none is.
  std::function<bool(const std::string& node_id)> IsKnownPeer;
  // The known peer recorded at host:port (empty: none), for pinned targets.
  std::function<std::string(const std::string& host, int port)> PeerAt;
  LeafTimes Times;

  // Keeps a channel to host:port. node_id is the hub's proved id (empty: the known peer recorded
  // at the address, looked up before each connection).
  void Want(const std::string& host, int port, bool pinned, const std::string& node_id = "");
  void Unwant(const std::string& host, int port);
  void Apply(const std::string& host, int port, int rev, const std::string& node_id) override;
  // Each target's key, " (pinned)" appended for pinned ones, in ascending order.
  std::vector<std::string> Targets();
  // Ends every target, pinned ones included, and waits for their threads (the owner's stop).
  void Close();

 private:
  struct Target {
    std::function<void()> stop;
    bool pinned = false;
    std::string node;  // the hub's expected id; empty: looked up by address
    std::thread thread;
  };
  void run(const base::Context& stop, const std::string& host, int port, const std::string& node);
  void unwant(const std::string& host, int port, const std::string& by);
  void logf(const std::string& line) const;

  std::mutex mu_;
  std::map<std::string, Target> on_;
  std::vector<std::thread> retired_;
  bool closed_ = false;
};

}  // namespace vexil::sync
