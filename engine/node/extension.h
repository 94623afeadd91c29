// The seam between the node's core and everything else a node may run.
//
// The core (vexil_node_core: node.cpp, reverse.cpp) is the sync server with its hooks, admission,
// invitations, sync passes, reverse channels and pushed blobs. What the host program adds (the
// console, the lake's document hooks and its partial-query service, followed tables and table
// replication, channels, decisions, joining by link) is one Extension, which the core calls at fixed
// points of Start and Stop and nowhere else. vexil_node (host.cpp) implements it; Node::Start(cfg)
// starts a node with it, Node::Start(cfg, nullptr) without it.
//
// Each method below runs at the step of Start or Stop its comment names, on the thread that runs
// Start or Stop. The extension runs its threads through Node::Go and Node::Every, so Stop waits for
// them and joins them with the node's own.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/status.h"
#include "node/node.h"
#include "repo/repo.h"
#include "sync/revleaf.h"

namespace vexil::invite {
struct Invite;
}

namespace vexil::node {

class Extension {
 public:
  virtual ~Extension() = default;

  // ---- Start, in this order ----

  // First of all: the process-wide hooks (the lake's document hooks, the decisions').
  virtual void Install() = 0;
  // When Config::Join is set and the directory holds no library: joins the library the link
  // names into dir (created), announcing port when it is fixed (0: not).
  virtual base::Status Join(const std::string& dir, const invite::Invite& inv, const std::string& name,
                            const base::Logger& log, int port) = 0;
  // With Config::ServeSQL and Config::Reverse: the leaf's answers to a hub's "query" and
  // "estimate" (see LeafHandler).
  virtual sync::ReverseHandler ReverseSQL(repo::Repo& r) = 0;
  // The sync server (when Listen is not Off) and the reverse parts are built, before Config::Tune:
  // the partial-query service (ServeSQL) and the channel hub with the server's channel hooks.
  virtual void Build(Node& n) = 0;
  // The sync server listens: the console, the followed tables, the follow loop, the channel
  // delivery and the decisions' warm-up. An error stops the node and is Start's.
  virtual base::Status Start(Node& n) = 0;

  // ---- Stop, in this order ----

  // First: the console stops (bounded by ctx's deadline, else by StopWait); its error is Stop's.
  virtual base::Status Shutdown(const base::Context& ctx) = 0;
  // The node context has ended: the decisions' escalation over channels ends and its tasks are
  // joined.
  virtual void Ended(repo::Repo& r) = 0;
  // No loop and no sync pass runs any more: the pending decision-log rows and channel deliveries
  // are written.
  virtual void Flush() = 0;
  // The sync server is closed and every thread joined: nothing reaches the channel hub any more.
  virtual void Release() = 0;

  // ---- While the node runs ----

  // The channel hub; null when channels are off.
  virtual channel::Hub* Channels() = 0;
  // The console server (built even when it does not listen).
  virtual ui::Server* Console() = 0;
  // "http://" and the console listener's address; empty when the console does not listen.
  virtual std::string Addr() const = 0;
  // Node::Replicate: fetches the members of a lake table or collection not held here.
  virtual Node::Replicated Replicate(repo::Repo& r, const std::string& name, const base::Context& ctx) = 0;
  // A known peer proved its node id in a hello the sync server admitted: its round (or request)
  // into this node begins. Runs on the connection's thread, so it must not wait on the network.
  virtual void Heard(Node& n, const std::string& nodeID) {
    (void)n;
    (void)nodeID;
  }
  // A sync round, this node's or a peer's into it, merged new operations here. Runs on the round's
  // thread, so it must not wait on the network.
  virtual void Merged(Node& n) { (void)n; }
};

}  // namespace vexil::node
