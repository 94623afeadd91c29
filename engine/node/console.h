// The console server's place in an engine node.
//
// The node always builds the console server, fills what it owns (the repository, the channel hub,
// the logger and the sync port) and hands it to the TuneAPI hook. The web console itself (its HTTP
// listener, routes and page) is not part of this engine yet: a node whose console port is not Off
// refuses to start rather than pretend to serve it.
#pragma once

#include "base/log.h"
#include "repo/repo.h"

namespace vexil::channel {
class Hub;
}

namespace vexil::node {

struct ConsoleServer {
  repo::Repo* Repo = nullptr;
  channel::Hub* Channels = nullptr;  // null when channels are off
  base::Logger Log;
  int WirePort = 0;  // the node's bound sync port, 0 when it does not listen
};

}  // namespace vexil::node
