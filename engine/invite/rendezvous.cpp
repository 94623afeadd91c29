#include "invite/rendezvous.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net.h"
#include "qtransport/install.h"
#include "qtransport/qtransport.h"
#include "stun/stun.h"
#include "sync/announce.h"

namespace vexil::invite {

namespace {

constexpr auto kStunTimeout = std::chrono::seconds(4);

void addUnique(std::vector<std::string>& out, const std::string& s) {
  if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
}

// The port text as a number, 0 when it is not a decimal number in range.
int portNumber(const std::string& text) {
  if (text.empty() || text.size() > 5) return 0;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n <= 65535 ? n : 0;
}

}  // namespace

std::string RendezvousKey(std::string_view secret) {
  std::string in(kRendezvousKeyLabel);
  in.append(secret);
  return base::Sha1(in);
}

uint32_t RendezvousToken(std::string_view secret) {
  uint32_t h = 2166136261u;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 16777619u;
    }
  };
  mix(kPunchTokenLabel);
  mix(secret);
  return h;
}

uint32_t punchToken(const Invite& inv) {
  if (!inv.Secret.empty()) return RendezvousToken(inv.Secret);
  std::string b = base::RandomBytes(4);
  uint32_t t = 0;
  std::memcpy(&t, b.data(), 4);
  return t;
}

std::string ownUDP() {
  std::string host = sync::QuicHost.Get();
  int port = sync::QuicPubPort.Get();
  if (host.empty() || port == 0) return "";
  return base::JoinHostPort(host, port);
}

base::Result<std::shared_ptr<qtransport::Endpoint>> announceOwnMapping(int udp_port) {
  auto opened = qtransport::Endpoint::Listen(udp_port);
  if (!opened.ok()) {
    opened = qtransport::Endpoint::Listen(0);
    if (!opened.ok()) return opened.status();
  }
  std::shared_ptr<qtransport::Endpoint> e = std::move(opened).value();
  // Install makes the endpoint's dial the process's QUIC dialer and its port the QUIC port.
  qtransport::Install(e);
  auto sock = e->StunSocket();
  stun::Result r = stun::Discover(*sock, stun::Servers(), kStunTimeout);
  if (r.Agreed()) {
    sync::QuicHost.Set(r.Addr.IP);
    sync::QuicPubPort.Set(r.Addr.Port);
  }
  return e;
}

bool meetAnnounce(Rendezvous* meet, const Invite& inv, const base::Logger& log) {
  if (meet == nullptr || inv.Secret.empty()) return false;
  std::string addr = ownUDP();
  if (addr.empty()) return false;
  base::Status st = meet->Announce(inv.Secret, addr);
  if (st.ok()) {
    if (log) {
      log(fmt::format("announced this node at {}; your friend's node punches toward it on its own", meet->Name()));
    }
    return true;
  }
  if (log) log(fmt::format("could not announce this node at {} ({})", meet->Name(), st.message()));
  return false;
}

std::vector<dht::Contact> Contacts(const std::vector<std::string>& addrs) {
  std::vector<dht::Contact> out;
  for (const std::string& a : addrs) {
    auto hp = base::SplitHostPortText(a);
    if (!hp.ok()) continue;
    int port = portNumber(hp->second);
    if (port <= 0) continue;
    out.push_back(dht::Contact{hp->first, port});
  }
  return out;
}

void MeetAnnounce(Meet* m, const std::string& secret, int port) {
  if (m == nullptr || secret.empty() || port <= 0) return;
  (void)m->Lookup(RendezvousKey(secret), port);
}

std::vector<std::string> MeetLookup(Meet* m, const std::string& secret) {
  std::vector<std::string> out;
  if (m == nullptr || secret.empty()) return out;
  for (const dht::Peer& p : m->Lookup(RendezvousKey(secret), 0)) {
    if (p.Host.empty() || p.Port <= 0) continue;
    addUnique(out, base::JoinHostPort(p.Host, p.Port));
  }
  return out;
}

base::Status DHTMeet::Announce(const std::string& secret, const std::string& addr) {
  if (!D) return base::Error("no DHT");
  auto hp = base::SplitHostPortText(addr);
  if (!hp.ok()) return hp.status();
  int port = portNumber(hp->second);
  if (!booted && !Contacts.empty()) {
    (void)D->Bootstrap(invite::Contacts(Contacts));
    booted = true;
  }
  MeetAnnounce(D.get(), secret, port);
  return base::Status();
}

base::Result<std::vector<std::string>> DHTMeet::Lookup(const std::string& secret) {
  if (!D) return base::Error("no DHT");
  return MeetLookup(D.get(), secret);
}

std::string Multi::Name() const {
  std::string out;
  for (size_t i = 0; i < Members.size(); ++i) {
    if (i > 0) out += " and ";
    out += Members[i] ? Members[i]->Name() : "";
  }
  return out;
}

base::Status Multi::Announce(const std::string& secret, const std::string& addr) {
  if (Members.empty()) return base::Error("no rendezvous");
  bool any = false;
  base::Status last;
  for (const auto& m : Members) {
    if (!m) continue;
    base::Status st = m->Announce(secret, addr);
    if (st.ok()) {
      any = true;
    } else {
      last = st;
    }
  }
  if (any) return base::Status();
  return last.ok() ? base::Error("no rendezvous") : last;
}

base::Result<std::vector<std::string>> Multi::Lookup(const std::string& secret) {
  std::vector<std::string> out;
  base::Status last;
  for (const auto& m : Members) {
    if (!m) continue;
    auto r = m->Lookup(secret);
    if (!r.ok()) {
      last = r.status();
      continue;
    }
    for (const std::string& a : *r) addUnique(out, a);
  }
  if (out.empty() && !last.ok()) return last;
  return out;
}

}  // namespace vexil::invite
