/*
 * Opens the process's UDP endpoint, learns its public mapping through STUN, and publishes or finds
 * such addresses under a key derived from an invitation's secret. Discovery runs on its own
 * thread: server names are resolved in parallel, then the servers are asked through the endpoint's
 * socket, and an agreed mapping is written to the process-wide QuicHost and QuicPubPort. ownUDP
 * reads these two back, and meetAnnounce hands the address to a rendezvous. A stop flag in shared
 * state reaches both the name lookups' wait and the socket, so a discovery can be ended midway.
 */
#include "invite/rendezvous.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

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

// Used twice in one discovery: as the limit on resolving all names together, and as the timeout
// given to the STUN exchange.
constexpr auto kStunTimeout = std::chrono::seconds(4);

// Keeps the first occurrence and its place, so results stay in the order they were found.
void addUnique(std::vector<std::string>& out, const std::string& s) {
  if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
}

// The port text as a number, 0 when it is not a decimal number in range.
int portNumber(const std::string& text) {
  // Five digits reach at most 99999, so the sum cannot overflow an int. "65536" passes this test
  // and is turned into 0 at the end, while "00080" is accepted as 80.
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
  // Offset basis and prime of 32-bit FNV-1a. The wrap-around of the unsigned product is part of
  // the hash.
  uint32_t h = 2166136261u;
  auto mix = [&h](std::string_view s) {
    // Bytes are taken as unsigned: a signed char above 127 would be sign-extended and alter the
    // upper bits, giving another token.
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
  // Without a secret each call gives a different token, so a caller that needs it twice must keep
  // it. Byte order does not matter for random bytes.
  std::string b = base::RandomBytes(4);
  uint32_t t = 0;
  std::memcpy(&t, b.data(), 4);
  return t;
}

std::string ownUDP() {
  std::string host = sync::QuicHost.Get();
  int port = sync::QuicPubPort.Get();
  // Half a mapping is no mapping: both values must be set. JoinHostPort puts brackets around an
  // IPv6 host.
  if (host.empty() || port == 0) return "";
  return base::JoinHostPort(host, port);
}

base::Result<std::shared_ptr<qtransport::Endpoint>> openOwnEndpoint(int udp_port) {
  auto opened = qtransport::Endpoint::Listen(udp_port);
  if (!opened.ok()) {
    // Port 0 lets the system pick a free one, so the caller must ask the endpoint for its port. If
    // this fails as well, the second error is the one returned.
    opened = qtransport::Endpoint::Listen(0);
    if (!opened.ok()) return opened.status();
  }
  std::shared_ptr<qtransport::Endpoint> e = std::move(opened).value();
  // Install makes the endpoint's dial the process's QUIC dialer and its port the QUIC port.
  qtransport::Install(e);
  return e;
}

// What the discovery's thread shares with its owner and with the name lookups it starts. A lookup
// runs on a thread of its own that nobody waits for (a resolver that gets no answer takes its own
// time, often ten seconds a name), so it keeps this alive itself.
struct MappingDiscovery::State {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu like the fields below. It turns true once and is never cleared.
  bool stopped = false;
  std::vector<std::string> resolved;  // per server, its numeric address; empty while unknown
  int looking = 0;                    // lookups still running

  bool Stopped() {
    std::lock_guard<std::mutex> lk(mu);
    return stopped;
  }
};

namespace {

// A STUN socket that reads in short slices, so that a stop ends a wait for an answer at once.
class StoppableSocket : public stun::Socket {
 public:
  // Holds the state by reference; the discovery thread that creates the socket owns a share of the
  // state for as long as the socket lives.
  StoppableSocket(std::unique_ptr<stun::Socket> inner, MappingDiscovery::State& st)
      : inner_(std::move(inner)), st_(st) {}
  base::Result<std::pair<size_t, std::string>> ReadFrom(void* buf, size_t n) override {
    for (;;) {
      if (st_.Stopped()) return base::Error("stun: stopped");
      base::Deadline slice = base::DeadlineIn(std::chrono::milliseconds(100));
      // The last slice is cut to the caller's deadline: 250 ms are read as 100, 100 and 50. A
      // default-made deadline means none was set, and then only an answer, an error or a stop ends
      // the loop.
      if (deadline_ != base::Deadline() && deadline_ < slice) slice = deadline_;
      RETURN_IF_ERROR(inner_->SetReadDeadline(slice));
      auto r = inner_->ReadFrom(buf, n);
      // Only a timeout is looked at further, since it may just be the end of a slice. Data and
      // other errors go straight to the caller.
      if (r.ok() || !r.status().Is(base::ErrTimeout)) return r;
      if (deadline_ != base::Deadline() && std::chrono::steady_clock::now() >= deadline_) return r;
    }
  }
  base::Status SetReadDeadline(base::Deadline d) override {
    // Only remembered here; the inner socket gets a new deadline for every slice.
    deadline_ = d;
    return base::OkStatus();
  }
  base::Result<size_t> WriteTo(std::string_view data, const std::string& addr) override {
    // Refusing to send keeps a stopped discovery from moving on to its next server.
    if (st_.Stopped()) return base::Error("stun: stopped");
    return inner_->WriteTo(data, addr);
  }

 private:
  std::unique_ptr<stun::Socket> inner_;
  MappingDiscovery::State& st_;
  base::Deadline deadline_{};
};

// The servers' numeric addresses, in their order, that resolved within the time a server is given;
// the rest are left out. Empty when stopped meanwhile.
std::vector<std::string> resolveServers(const std::shared_ptr<MappingDiscovery::State>& st,
                                        const std::vector<std::string>& servers) {
  {
    std::lock_guard<std::mutex> lk(st->mu);
    // Sized before any lookup starts, so each thread can write its own slot by index.
    st->resolved.assign(servers.size(), "");
    st->looking = static_cast<int>(servers.size());
  }
  for (size_t i = 0; i < servers.size(); ++i) {
    std::thread([st, i, server = servers[i]] {
      // The slow resolution runs without the lock, which would otherwise hold up the other lookups
      // and Stop. A failed one leaves its slot empty but still counts down.
      auto m = stun::ResolveUDP4(server);
      std::lock_guard<std::mutex> lk(st->mu);
      if (m.ok()) st->resolved[i] = m->String();
      --st->looking;
      st->cv.notify_all();
    }).detach();
  }
  std::unique_lock<std::mutex> lk(st->mu);
  // Ends when all lookups are done, on a stop, or after the four seconds that all of them share. A
  // later lookup still writes to its slot, which nobody reads any more.
  st->cv.wait_for(lk, kStunTimeout, [&] { return st->looking == 0 || st->stopped; });
  if (st->stopped) return {};
  std::vector<std::string> out;
  for (const std::string& a : st->resolved) {
    if (!a.empty()) out.push_back(a);
  }
  return out;
}

}  // namespace

MappingDiscovery::MappingDiscovery(std::shared_ptr<qtransport::Endpoint> e) : st_(std::make_shared<State>()) {
  // The thread takes its own shares of the state and the endpoint and does not touch this object.
  th_ = std::thread([st = st_, e = std::move(e)] {
    std::vector<std::string> servers = stun::Servers();
    if (servers.empty()) servers = stun::DefaultServers;
    const std::vector<std::string> addrs = resolveServers(st, servers);
    if (!addrs.empty()) {
      StoppableSocket sock(e->StunSocket(), *st);
      stun::Result r = stun::Discover(sock, addrs, kStunTimeout);
      std::lock_guard<std::mutex> lk(st->mu);
      // The lock covers the check and both writes. Stop needs the same lock to raise the flag, so
      // a mapping is either written before that or not at all.
      if (!st->stopped && r.Agreed()) {
        sync::QuicHost.Set(r.Addr.IP);
        sync::QuicPubPort.Set(r.Addr.Port);
      }
    }
  });
}

MappingDiscovery::~MappingDiscovery() { Stop(); }

void MappingDiscovery::Wait() {
  if (th_.joinable()) th_.join();
}

void MappingDiscovery::Stop() {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    // Raised under the lock so that the wait in resolveServers cannot miss it between its check
    // and its sleep. A read in progress notices within one 100 ms slice, which bounds the join
    // below.
    st_->stopped = true;
  }
  st_->cv.notify_all();
  if (th_.joinable()) th_.join();
}

base::Result<std::shared_ptr<qtransport::Endpoint>> announceOwnMapping(int udp_port) {
  auto e = openOwnEndpoint(udp_port);
  if (!e.ok()) return e.status();
  // Finding no agreed mapping is not an error: the endpoint is returned either way, and ownUDP
  // tells whether there is an address.
  MappingDiscovery(*e).Wait();
  return e;
}

bool meetAnnounce(Rendezvous* meet, const Invite& inv, const base::Logger& log) {
  // Nothing is logged when there was nothing to try; a log line appears only once the service has
  // been called.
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
  // Port 0 makes this a plain query that does not announce the node.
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
  // Tried once per object, at the first announcement with a well-formed address. The flag is set
  // whatever the outcome, so a failed bootstrap is not repeated.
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
  // No early exit: a joiner's friend may be watching any one of the services, so all members are
  // told even after one has succeeded.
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
  // The last failure speaks for all. When every member is null nothing failed, yet nobody was
  // told, so that is an error as well.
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
  // An error surfaces only when no address was found at all. Members that answer with empty lists
  // and no failure give an empty success.
  if (out.empty() && !last.ok()) return last;
  return out;
}

}  // namespace vexil::invite
