// One engine node: an open library at work. Start assembles, in a fixed order, the library's
// repository, the peer-protocol server on its sync port (with the hooks that remember peers, admit
// hellos by invitation and seed blobs), the console server and the periodic loops, and logs one
// "is up" line; Stop takes them down once, in the reverse order of their dependencies.
//
// The node owns what it opened (the repository when it opened it, the sync server, the console
// server) and hands the repository to every part it wires up; no part opens the database itself.
//
// Core and extension. The node's core (library vexil_node_core) runs the sync server and its hooks,
// admission, invitations, sync passes, reverse channels and pushed blobs, and links none of the
// console, the lake (only its fleet fetch, vexil_lake_fetch), channels, decisions or QUIC. Those
// come through one seam, the Extension of node/extension.h, which library vexil_node fills (the
// console, the lake's hooks, followed tables and replication, channels, decisions, joining by
// link):
//   - Node::Start(cfg), defined in vexil_node, starts a node with all of them: the host program and
//     the tests link vexil_node and call it.
//   - Node::Start(cfg, nullptr) starts the core alone: the desktop program links vexil_node_core
//     only. A Config that asks for what only the extension runs (the console or TuneAPI, channels,
//     ServeSQL, followed tables or the follow loop, Join) then fails to start, naming it.
//
// Admission. A hello is admitted when the node id the secure wire proved is this node's own or a
// known peer's; any other node only with an invitation secret this library issued less than 24
// hours before. The check runs after the access guard that Tune may install and before the hello
// is remembered, so a refused node is never remembered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/status.h"
#include "repo/repo.h"
#include "sync/reach.h"
#include "sync/revhub.h"
#include "sync/revkeep.h"
#include "sync/server.h"

namespace vexil::xfer {
class SeedResolver;
}
namespace vexil::channel {
class Hub;
}
namespace vexil::ui {
class Server;
}

namespace vexil::node {

class Extension;

// The special values of the node's ports and loop periods. Each converts to a port number and to
// a period, so `cfg.Listen = Off` and `cfg.SyncEvery = Off` both read as they should.
struct Special {
  int v;
  constexpr operator int() const { return v; }  // NOLINT: converts by design
  constexpr operator std::chrono::nanoseconds() const {  // NOLINT: converts by design
    return std::chrono::nanoseconds(v);
  }
};
// Switches a port or a loop off.
inline constexpr Special Off{-1};
// A free port chosen by the system, or the default period.
inline constexpr Special Auto{0};

// The default periods of the loops.
inline constexpr std::chrono::seconds DefaultSyncEvery{15};
inline constexpr std::chrono::seconds DefaultFollowEvery{60};
// How long Stop waits for the loops, and the default bound of the console's shutdown.
inline constexpr std::chrono::seconds StopWait{5};
// Peers tried in one sync pass (the most recently seen).
inline constexpr int SyncPassPeers = 8;

// The start options. What a field marked [ext] asks for is run by the node's extension: without
// one, Start refuses it (for API: any value but Off; for FollowEvery: any value but Off).
struct Config {
  // The library directory; required when Repo is null; made absolute before use.
  std::string Dir;
  // An already open repository (not owned: the node never closes it). When set, Dir, Library,
  // Name and Join are not used.
  repo::Repo* Repo = nullptr;
  // The name of a new library to create in Dir when Dir holds none and Join is empty.
  std::string Library;
  // This node's name in a library it creates or joins; empty: the machine's host name.
  std::string Name;
  // An invitation link to join when Dir holds no library (wins over Library). [ext]
  std::string Join;
  // The sync port: Off = no sync server at all; Auto (or any other negative value) = a free port;
  // a positive value = that port.
  int Listen = Auto;
  // Build the sync server and its hooks but do not listen on TCP.
  bool NoTCP = false;
  // Called once with the sync server, after every hook is in place and before it listens.
  std::function<void(sync::Server&)> Tune;
  // The console port: Off = the console server is built but never listens; Auto (or any other
  // negative value) = a free port; a positive value = that port. [ext]
  int API = Auto;
  // The console's bind host; empty: "127.0.0.1".
  std::string APIBind;
  // No channel hub. [ext] when false.
  bool NoChannels = false;
  // Runs partial queries and answers bids of the library's distributed queries for admitted peers
  // (off unless asked for: every peer that may ask then reads every table it names). [ext]
  bool ServeSQL = false;
  // Called once with the console server after it is built and filled, before it would listen. [ext]
  std::function<void(ui::Server&)> TuneAPI;
  // The node's own sync loop: negative = none; zero = every 15 seconds.
  std::chrono::nanoseconds SyncEvery = Auto;
  // Each peer sync of a pass runs converging rounds instead of a single round.
  bool Converge = false;
  // An invitation admits only the first node that used it (recorded with the invitation), not
  // every node that holds its secret until it expires.
  bool InviteOnce = false;
  // Lake tables to mark as followed at start. [ext]
  std::vector<std::string> Follow;
  // The follow loop: negative = none; zero = every 60 seconds; only with a followed table. [ext]
  std::chrono::nanoseconds FollowEvery = Auto;
  // Reverse channels and pushed blobs: the dial-back verdicts (the server's Reachback), the
  // reverse hub (the server's Reverse and the lake's), the reverse keeper with this node's leaf
  // handler, and the receiving side of pushes (OnPull, OnPullInline). The hub and the keeper are
  // process-wide values, so at most one node per process turns this on.
  bool Reverse = false;
  // Hubs ("host:port") to keep a reverse channel to whatever they say; only with Reverse.
  std::vector<std::string> ReverseTo;
  // The verdicts' lifetimes (dialable, not dialable); zero: 600 and 120 seconds.
  std::chrono::nanoseconds ReachFreshOK{0};
  std::chrono::nanoseconds ReachFreshFail{0};
  // Where every line of the node and of the parts it wires goes; empty: nowhere.
  base::Logger Log;
};

class Node {
 public:
  // Opens (or creates) the library and starts the node with the host's extension (the console,
  // the lake, channels, decisions); on failure nothing is left running. Defined in vexil_node.
  static base::Result<std::unique_ptr<Node>> Start(Config cfg);
  // The same with the given extension; null: the core alone, and a Config asking for what only an
  // extension runs fails.
  static base::Result<std::unique_ptr<Node>> Start(Config cfg, std::unique_ptr<Extension> ext);

  // Stops a node that is still running (Stop with the background context).
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Takes the node down once; later calls return no error at once. ctx's deadline, when it has
  // one, bounds the console's shutdown. Returns the console shutdown's or the repository close's
  // error.
  base::Status Stop(const base::Context& ctx);

  // One sync pass over the most recently seen known peers, each through the ranked dial. Failures
  // are logged, never returned. Safe to run from several threads at once, and while the node
  // stops: Stop waits for a pass in flight (which ends after its current round), and a pass called
  // once Stop has begun does nothing.
  void Sync();
  // What one sync pass came to.
  struct PassOutcome {
    int Tried = 0;          // known peers with an address that were dialled
    int Reached = 0;        // peers synced with
    base::Status LastErr;   // the failure of the last peer that was not reached
    // Peers that were not reached and that refused this node themselves (a refusal over the secure
    // wire that proved that very peer), with that refusal (sync::Refusal in its chain).
    std::vector<std::pair<repo::PeerInfo, base::Status>> Refused;
  };
  // One sync pass that also ends when ctx ends: the dial or round under way closes at once.
  PassOutcome Sync(const base::Context& ctx);
  // An invitation link for this node; host is the "host:port" to write into it (empty: what the
  // node can offer by itself). Every successful call records a fresh invitation secret.
  base::Result<std::string> Invite(const std::string& host);

  struct Replicated {
    int64_t Fetched = 0;  // members fetched
    int64_t Missing = 0;  // members that were not held, fetched or not
    base::Status Err;     // the first failure
  };
  // Fetches the members of a lake table or collection that are not held here. A name no table
  // has gives nothing to fetch and no error. Without an extension: an error, nothing fetched.
  Replicated Replicate(const std::string& name);

  // ---- Accessors (valid while the node runs) ----
  repo::Repo& Repo() { return *repo_; }
  // The channel hub; null when channels are off.
  channel::Hub* Channels();
  // The sync server; null when Listen is Off (and once the node has stopped).
  sync::Server* Server() { return srv_.get(); }
  // The console server; only with the host's extension (which builds it even when it does not
  // listen): without one the call aborts the program.
  ui::Server& APIServer();
  // "http://" and the console listener's address; empty when the console does not listen.
  std::string Addr() const;
  // The bound sync port; 0 when the node does not listen on TCP.
  int Port() const { return syncPort_; }
  // The reverse hub, keeper and verdicts; null unless Reverse is on.
  const std::shared_ptr<sync::Hub>& ReverseHub() const { return revHub_; }
  const std::shared_ptr<sync::Keeper>& ReverseKeeper() const { return keeper_; }
  const std::shared_ptr<sync::Reachability>& Reach() const { return reach_; }

  // ---- For the extension (valid while the node runs) ----
  const Config& Options() const { return cfg_; }
  // The node context: it ends when Stop begins.
  const base::Context& Context() const { return ctx_; }
  // Runs task on a thread of the node's; Stop waits for it (at most StopWait, with the loops) once
  // the node context has ended, and joins it.
  void Go(std::function<void()> task);
  // Runs tick every period on a thread of the node's (the first a whole period after the call)
  // until the node context ends; as Go.
  void Every(std::chrono::nanoseconds every, std::function<void()> tick);

 private:
  Node() = default;

  void logf(const std::string& line) const;
  static base::Result<std::unique_ptr<repo::Repo>> openLibrary(const Config& cfg, Extension* ext,
                                                               const std::string& dir);
  void buildServer();
  void buildReverse();
  void stopReverse();
  base::Status listen();
  // Waits until no loop runs, at most until the time point; true when none runs.
  bool waitLoops(std::chrono::steady_clock::time_point until);
  void joinLoops();
  // Ends the sync server: closes its listener, waits for Serve, then closes every open connection
  // and waits for their threads.
  void closeServer();

  base::Status syncAttempt(const base::Context& ctx, const repo::PeerInfo& p, const std::string& host, int port);
  sync::HelloVerdict admitHello(const std::string& nodeID, const std::string& secret);
  void onHello(const sync::HelloInfo& h);
  bool knownPeer(const std::string& nodeID);
  bool seedAllowed(const std::string& remote);
  // Whether a remote address is the recorded host of a known peer.
  bool knownAddr(const std::string& remote);
  // The library directory: the parent of the repository's metadata directory.
  std::string libraryDir() const;

  Config cfg_;
  repo::Repo* repo_ = nullptr;
  std::unique_ptr<repo::Repo> ownedRepo_;
  std::unique_ptr<sync::Server> srv_;
  std::thread serveThread_;
  std::shared_ptr<xfer::SeedResolver> resolver_;
  // What the node runs beyond its core (the console, the channel hub, ...); may be null.
  std::unique_ptr<Extension> ext_;
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  std::once_flag stopped_;
  base::Status stopResult_;

  std::mutex loopsMu_;
  std::condition_variable loopsCv_;
  int loopsRunning_ = 0;
  std::vector<std::thread> loopThreads_;

  // Sync passes in flight, whoever runs them; Stop waits for them before closing the repository,
  // and no pass starts once Stop has begun.
  std::mutex passMu_;
  std::condition_variable passCv_;
  int passes_ = 0;
  bool stopping_ = false;

  int syncPort_ = 0;

  std::shared_ptr<sync::Hub> revHub_;
  std::shared_ptr<sync::Keeper> keeper_;
  std::shared_ptr<sync::Reachability> reach_;
};

}  // namespace vexil::node
