// Reverse channels for nodes that cannot be dialled: the services the sync server and the
// convergence loop call. Their implementations live with the engine node; each is reached through
// an optional pointer, and an unset one makes the call do nothing.
#pragma once

#include <string>
#include <utility>

#include "base/net.h"
#include "sync/announce.h"
#include "wire/wire.h"

namespace vexil::sync {

// Dial-back verdicts for peers that say hello.
class Reachback {
 public:
  virtual ~Reachback() = default;
  // Records a dial-back candidate for the hello's node and returns at once.
  virtual void Note(const HelloInfo& hello) = 0;
  struct Verdict {
    bool Want = false;   // the node cannot be dialled back and should keep a reverse channel
    bool Known = false;  // a verdict exists for the node
  };
  virtual Verdict WantsReverse(const std::string& node_id) = 0;
};

// Reverse channels that unreachable peers open to this node.
class ReverseHub {
 public:
  virtual ~ReverseHub() = default;
  // Registers the dialogue connection as the node's reverse channel and returns when the channel
  // ends. The caller closes the socket afterwards.
  virtual void Adopt(const std::string& node_id, wire::Conn& dialogue, base::Conn& sock) = 0;
};

// Reverse channels that this node keeps open to peers that cannot dial it.
class ReverseKeeper {
 public:
  virtual ~ReverseKeeper() = default;
  // Acts on a peer's "revwant" answer for host:port, given by the node the round's secure wire
  // proved: 1 keep a channel, 0 stop keeping it (unless pinned), anything else nothing.
  virtual void Apply(const std::string& host, int port, int rev, const std::string& node_id) = 0;
};

}  // namespace vexil::sync
