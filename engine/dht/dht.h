// The records a distributed hash table deals in: the contacts it bootstraps from and the peers it
// finds under a key.
#pragma once

#include <string>

namespace vexil::dht {

// A contact to bootstrap from.
struct Contact {
  std::string Host;
  int Port = 0;
  friend bool operator==(const Contact&, const Contact&) = default;
};

// A peer found under a key.
struct Peer {
  std::string Host;
  int Port = 0;
  std::string NID;  // the peer's DHT node id
  friend bool operator==(const Peer&, const Peer&) = default;
};

}  // namespace vexil::dht
