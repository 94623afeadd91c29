// Meeting for joins when neither side can be dialled: this process's UDP endpoint and its public
// mapping, the punch token both sides derive from an invitation secret, and rendezvous services
// at which a joiner announces its public UDP address under a key derived from the same secret.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/status.h"
#include "dht/dht.h"
#include "invite/invite.h"

namespace vexil::qtransport {
class Endpoint;
}

namespace vexil::invite {

// The fixed labels the rendezvous key (13 bytes) and the punch token (19 bytes) are derived under.
// Every node uses the same ones.
inline constexpr std::string_view kRendezvousKeyLabel = "vexil-rdv-key";
inline constexpr std::string_view kPunchTokenLabel = "vexil-punch-token/1";

// What a DHT must offer.
class Meet {
 public:
  virtual ~Meet() = default;
  virtual base::Status Bootstrap(const std::vector<dht::Contact>& contacts) = 0;
  // The peers known under key (20 bytes); with port above 0 this node is also announced under it.
  virtual std::vector<dht::Peer> Lookup(const std::string& key, int port) = 0;
};

// A rendezvous service.
class Rendezvous {
 public:
  virtual ~Rendezvous() = default;
  virtual base::Status Announce(const std::string& secret, const std::string& addr) = 0;
  virtual base::Result<std::vector<std::string>> Lookup(const std::string& secret) = 0;
  virtual std::string Name() const = 0;
};

// A rendezvous over the circle's DHT (D may be none: it then answers "no DHT").
class DHTMeet : public Rendezvous {
 public:
  DHTMeet() = default;
  DHTMeet(std::shared_ptr<Meet> d, std::vector<std::string> contacts)
      : D(std::move(d)), Contacts(std::move(contacts)) {}
  base::Status Announce(const std::string& secret, const std::string& addr) override;
  base::Result<std::vector<std::string>> Lookup(const std::string& secret) override;
  std::string Name() const override { return "the circle's DHT"; }

  std::shared_ptr<Meet> D;
  std::vector<std::string> Contacts;

 private:
  bool booted = false;
};

// Several rendezvous used as one.
class Multi : public Rendezvous {
 public:
  Multi() = default;
  explicit Multi(std::vector<std::shared_ptr<Rendezvous>> members) : Members(std::move(members)) {}
  base::Status Announce(const std::string& secret, const std::string& addr) override;
  base::Result<std::vector<std::string>> Lookup(const std::string& secret) override;
  std::string Name() const override;

  std::vector<std::shared_ptr<Rendezvous>> Members;
};

// SHA-1 of the key label and the secret: 20 bytes.
std::string RendezvousKey(std::string_view secret);
// FNV-1a (32-bit) of the token label and the secret.
uint32_t RendezvousToken(std::string_view secret);
// The token of an invitation's secret; a fresh random one when it has none.
uint32_t punchToken(const Invite& inv);
// This process's confirmed public UDP mapping as "host:port", or empty.
std::string ownUDP();

// Opens this process's QUIC endpoint on udp_port (another free port when that one is taken) and
// installs it as the process's QUIC dialer and port. The caller withdraws the installation
// (qtransport::Withdraw) and closes the endpoint when its join ends.
base::Result<std::shared_ptr<qtransport::Endpoint>> openOwnEndpoint(int udp_port);

// Learns the public mapping of an endpoint through STUN on a thread of its own, so that nothing
// waits for servers that do not answer (or whose names do not resolve): an agreed mapping becomes
// the announced QUIC host and public port, from the next hello on. Stop ends the discovery within
// a moment, wherever it is, and nothing is announced after it; the destructor stops it.
class MappingDiscovery {
 public:
  explicit MappingDiscovery(std::shared_ptr<qtransport::Endpoint> e);
  ~MappingDiscovery();
  MappingDiscovery(const MappingDiscovery&) = delete;
  MappingDiscovery& operator=(const MappingDiscovery&) = delete;
  // Waits until every server answered or failed.
  void Wait();
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::thread th_;
};

// openOwnEndpoint, then the whole discovery of its mapping.
base::Result<std::shared_ptr<qtransport::Endpoint>> announceOwnMapping(int udp_port);

// Announces ownUDP under the invitation's secret at meet; true when that was done.
bool meetAnnounce(Rendezvous* meet, const Invite& inv, const base::Logger& log);

// The contacts among "host:port" texts whose port is a positive decimal number; order kept.
std::vector<dht::Contact> Contacts(const std::vector<std::string>& addrs);
// Announces this node under the secret's rendezvous key with port (nothing for an empty secret,
// a port of 0 or no DHT).
void MeetAnnounce(Meet* m, const std::string& secret, int port);
// The distinct "host:port" of the peers under the secret's rendezvous key, in order.
std::vector<std::string> MeetLookup(Meet* m, const std::string& secret);

}  // namespace vexil::invite
