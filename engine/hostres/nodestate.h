// The node-state file ".vexil/node-state.json" of a library directory: what a running node tells
// other processes about itself (its ports and public addresses). Rewritten whole on every update.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"

namespace vexil::hostres {

struct NodeState {
  int Pid = 0;                   // "pid"
  int Port = 0;                  // "port": the file counts as present only when above 0
  int64_t TS = 0;                // "ts": Unix milliseconds of the last write
  std::string Public;            // "public"
  std::string NatMethod;         // "natMethod"
  std::string NatError;          // "natError"
  std::string UDP;               // "udp"
  std::vector<std::string> DHT;  // "dht"
  std::string UI;                // "ui"
  std::string Rendezvous;        // "rendezvous"
  friend bool operator==(const NodeState&, const NodeState&) = default;
};

// The file's path for a library directory.
std::string NodeStatePath(const std::string& dir);
// The state and whether it is present (read, decoded, port above 0); an all-zero state otherwise.
std::pair<NodeState, bool> ReadNodeState(const std::string& dir);
// Read-modify-write: change receives the present state (all-zero when absent).
base::Status UpdateNodeState(const std::string& dir, const std::function<void(NodeState&)>& change);
// Writes the whole state with this process's id and the current time; the directory must exist.
base::Status WriteNodeStateFull(const std::string& dir, NodeState state);

}  // namespace vexil::hostres
