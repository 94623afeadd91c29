#include "sync/server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/format.h"
#include "mse/mse.h"
#include "ratelimit/ratelimit.h"
#include "secure/secure.h"
#include "sync/idleconn.h"
#include "wire/wire.h"

namespace vexil::sync {

namespace {

// Parses a whole number of seconds; nullopt when the text is not one.
std::optional<int64_t> ParseSeconds(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (v > 1'000'000'000) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

int SyncSlotsFromEnv() {
  const char* v = std::getenv("VEXIL_SYNC_SLOTS");
  if (v == nullptr) return 3;
  auto n = ParseSeconds(v);
  if (!n || *n <= 0) return 3;
  return static_cast<int>(*n);
}

std::atomic<int> maxUnadmitted{0};
std::mutex limitsMu;
ConnLimits limitsSet;

int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether a line logged at most once a minute may go out now (and notes that it does).
bool LogDue(std::atomic<int64_t>& at) {
  const int64_t now = SteadySeconds() + 1;  // never 0, the value of "never logged"
  int64_t last = at.load();
  if (last != 0 && now - last < 60) return false;
  return at.compare_exchange_strong(last, now);
}

}  // namespace

namespace synctest {
void SetMaxUnadmitted(int n) { maxUnadmitted = n; }
void SetConnLimits(const ConnLimits& limits) {
  std::lock_guard<std::mutex> g(limitsMu);
  limitsSet = limits;
}
void ResetConnLimits() { SetConnLimits(ConnLimits{}); }
}  // namespace synctest

ConnLimits Limits() {
  ConnLimits l;
  {
    std::lock_guard<std::mutex> g(limitsMu);
    l = limitsSet;
  }
  if (int cap = maxUnadmitted.load(); cap > 0) l.Unadmitted = cap;
  l.Unadmitted = std::max(1, l.Unadmitted);
  l.PerSource = std::clamp(l.PerSource, 1, l.Unadmitted);
  l.KeptForKnown = std::clamp(l.KeptForKnown, 0, l.Unadmitted);
  if (l.FirstByte.count() <= 0) l.FirstByte = kFirstByteWait;
  if (l.Opening.count() <= 0) l.Opening = kOpeningWait;
  if (l.Proof.count() < 0) l.Proof = kProofWait;
  if (l.Open <= 0) l.Open = kMaxOpenConns;
  return l;
}

std::string HostOf(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  if (hp.ok()) return hp->first;
  return addr;
}

std::string SourceOf(const std::string& remote_addr) {
  std::string host = HostOf(remote_addr);
  in6_addr a{};
  if (inet_pton(AF_INET6, host.c_str(), &a) != 1) return host;
  // One holder of a /64 can use any address in it.
  std::memset(a.s6_addr + 8, 0, 8);
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, &a, buf, sizeof buf) == nullptr) return host;
  return std::string(buf) + "/64";
}

template <typename Match>
std::map<const Server::Unadmitted*, Server::Place>::iterator Server::oldestPlace(Match match) {
  auto oldest = places_.end();
  for (auto p = places_.begin(); p != places_.end(); ++p) {
    if (!match(p->first, p->second)) continue;
    if (oldest == places_.end() || p->second.since < oldest->second.since) oldest = p;
  }
  return oldest;
}

std::string Server::Unadmitted::Take(const std::string& remote, base::Conn* sock) {
  Release();
  const ConnLimits l = Limits();
  const std::string src = SourceOf(remote);
  const int kept = s_.KnownAddr ? l.KeptForKnown : 0;
  // Whether a place may be taken over: it proved nothing, and its connection either has not sent
  // its whole opening yet or had its time to prove a known node.
  auto yields = [&](const Place& pl, std::chrono::steady_clock::time_point now) {
    return !pl.proven && (!pl.opened || now - pl.since >= l.Proof);
  };
  // The place of source that has waited longest among those that yield; end() when none does.
  auto oldest = [&](const std::string& source, std::chrono::steady_clock::time_point now) {
    return s_.oldestPlace([&](const Unadmitted*, const Place& pl) { return pl.source == source && yields(pl, now); });
  };
  // Takes a place when the source and the room allow; nullopt: whether the remote address is a
  // known peer's decides (known is unset until it was asked).
  auto take = [&](std::optional<bool> known) -> std::optional<std::string> {
    std::lock_guard<std::mutex> g(s_.pendingMu_);
    const auto now = std::chrono::steady_clock::now();
    auto it = s_.unadmittedBySource_.find(src);
    const int mine = it == s_.unadmittedBySource_.end() ? 0 : it->second;
    // A source whose places are all taken gives one of its own up.
    auto over = mine >= l.PerSource ? oldest(src, now) : s_.places_.end();
    bool shared = false;
    const int room = known.value_or(false) ? l.Unadmitted : l.Unadmitted - kept;
    int taken = s_.unadmitted_ - (over != s_.places_.end() ? 1 : 0);
    if (taken >= room) {
      if (!known && kept > 0 && taken < l.Unadmitted) return std::nullopt;
      // Every place is taken: the source holding the most gives one up to a source holding fewer.
      if (over == s_.places_.end()) {
        int most = mine + 1;
        for (const auto& [other, n] : s_.unadmittedBySource_) {
          if (other == src || n <= most) continue;
          auto o = oldest(other, now);
          if (o == s_.places_.end()) continue;
          over = o;
          most = n;
        }
        shared = over != s_.places_.end();
        if (shared) --taken;
      }
      if (taken >= room) return std::string("too many connections await admission");
    }
    if (mine >= l.PerSource && over == s_.places_.end()) {
      return fmt::format("too many connections from {} await admission", src);
    }
    if (over != s_.places_.end()) {
      const std::string from = over->second.source;
      if (over->second.sock != nullptr) (void)over->second.sock->Close();
      s_.dropPlace(over);
      if (!shared && LogDue(s_.takenOverLoggedAt_)) {
        s_.logf(fmt::format("closed the connection from {} that waited longest without proving a known node, for a "
                            "newer one from there (further such closings for a minute are not logged)",
                            src));
      } else if (shared && LogDue(s_.sharedLoggedAt_)) {
        s_.logf(fmt::format("every place awaiting admission is taken: closed a connection from {}, which holds the "
                            "most, for one from {} (further such closings for a minute are not logged)",
                            from, src));
      }
    }
    ++s_.unadmitted_;
    ++s_.unadmittedBySource_[src];
    s_.places_[this] = Place{src, now, false, sock, false, {}};
    source_ = src;
    return std::string();
  };
  std::optional<std::string> why = take(std::nullopt);
  // Only the places kept for known peers are free: asked outside the lock, as it may read the
  // peer list.
  if (!why) why = take(s_.KnownAddr(remote));
  if (!why) why = std::string("too many connections await admission");
  return *why;
}

void Server::dropPlace(std::map<const Unadmitted*, Place>::iterator it) {
  --unadmitted_;
  if (!it->second.proven) {
    auto src = unadmittedBySource_.find(it->second.source);
    if (src != unadmittedBySource_.end() && --src->second <= 0) unadmittedBySource_.erase(src);
  } else {
    auto node = provenByNode_.find(it->second.node);
    if (node != provenByNode_.end() && --node->second <= 0) provenByNode_.erase(node);
  }
  places_.erase(it);
}

void Server::Unadmitted::Opened() {
  std::lock_guard<std::mutex> g(s_.pendingMu_);
  auto it = s_.places_.find(this);
  if (it != s_.places_.end()) it->second.opened = true;
}

void Server::Unadmitted::Proven(const std::string& node) {
  const int cap = Limits().PerSource;
  std::lock_guard<std::mutex> g(s_.pendingMu_);
  auto it = s_.places_.find(this);
  if (it == s_.places_.end() || it->second.proven) return;
  it->second.proven = true;
  it->second.node = node;
  auto src = s_.unadmittedBySource_.find(it->second.source);
  if (src != s_.unadmittedBySource_.end() && --src->second <= 0) s_.unadmittedBySource_.erase(src);
  // A node holds as few places as a source: its newest connection takes the place of its oldest.
  if (++s_.provenByNode_[node] <= cap) return;
  auto over =
      s_.oldestPlace([&](const Unadmitted* u, const Place& pl) { return u != this && pl.proven && pl.node == node; });
  if (over == s_.places_.end()) return;
  if (over->second.sock != nullptr) (void)over->second.sock->Close();
  s_.dropPlace(over);
  if (LogDue(s_.nodeLoggedAt_)) {
    s_.logf(fmt::format("closed the oldest connection of {} that has not said hello yet, for a newer one (further "
                        "such closings for a minute are not logged)",
                        base::Short(node, 8)));
  }
}

void Server::Unadmitted::Pass() {
  if (opening_ != nullptr) opening_->until(base::NoDeadline());
  opening_ = nullptr;
  Release();
}

void Server::Unadmitted::Release() {
  if (source_.empty()) return;
  std::lock_guard<std::mutex> g(s_.pendingMu_);
  // A place another connection took over is gone already.
  auto it = s_.places_.find(this);
  if (it != s_.places_.end()) s_.dropPlace(it);
  source_.clear();
}

bool Server::takeThread(const std::string& remote) {
  const int cap = Limits().Open;
  {
    std::lock_guard<std::mutex> lk(connsMu_);
    if (closing_) return false;
    if (threads_ < cap) {
      ++threads_;
      return true;
    }
  }
  if (LogDue(capLoggedAt_)) {
    logf(fmt::format("refused a connection from {}: {} connections are open (further refusals for a minute are "
                     "not logged)",
                     remote, cap));
  }
  return false;
}

Server::Server() = default;

Server::~Server() {
  Close();
  {
    std::lock_guard<std::mutex> g(quicGate_->mu);
    quicGate_->s = nullptr;
  }
  std::unique_lock<std::mutex> lk(connsMu_);
  closing_ = true;
  for (base::Conn* c : conns_) c->Close();
  connsCv_.wait(lk, [&] { return conns_.empty() && threads_ == 0; });
}

void Server::logf(std::string_view line) const {
  if (!Log) return;
  std::string s(kLogPrefix);
  s.append(line);
  Log(s);
}

std::chrono::nanoseconds queryProgressEvery() {
  const char* v = std::getenv("VEXIL_QUERY_PROGRESS_EVERY");
  if (v != nullptr) {
    auto n = ParseSeconds(Trim(v));
    if (n && *n > 0) return std::chrono::seconds(*n);
  }
  return std::chrono::seconds(20);
}

std::chrono::nanoseconds Server::serverDeadline() {
  const char* v = std::getenv("VEXIL_SYNC_TIMEOUT");
  if (v != nullptr) {
    auto n = ParseSeconds(Trim(v));
    if (n && *n > 0) return std::chrono::seconds(*n);
  }
  return std::chrono::seconds(60);
}

base::Status Server::Listen() {
  auto l = base::ListenTCP(fmt::format("[::]:{}", Port));
  if (!l.ok()) l = base::ListenTCP(fmt::format(":{}", Port));  // no IPv6 on this host
  if (!l.ok()) return l.status();
  std::unique_ptr<base::Listener> lis = std::move(l).value();
  Port = lis->Port();
  if (Access) lis = Access->Listener(std::move(lis));
  {
    std::lock_guard<std::mutex> lk(listenerMu_);
    listener_ = std::move(lis);
  }
  logf(fmt::format("listening on :{}", Port));
  return base::OkStatus();
}

base::Status Server::Serve() {
  base::Listener* l = nullptr;
  {
    std::lock_guard<std::mutex> lk(listenerMu_);
    l = listener_.get();
  }
  if (l == nullptr) return base::Error("sync: Serve before Listen");
  for (;;) {
    auto c = l->Accept();
    if (!c.ok()) return base::OkStatus();
    std::unique_ptr<base::Conn> conn = std::move(c).value();
    if (!takeThread(conn->RemoteAddr())) {
      conn->Close();  // nothing read or written
      continue;
    }
    std::thread([this, conn = std::move(conn)]() mutable {
      handle(std::move(conn));
      std::lock_guard<std::mutex> lk(connsMu_);
      --threads_;
      connsCv_.notify_all();
    }).detach();
  }
}

base::Status Server::ServeQUIC(const base::Context& ctx, QUICAccepter& endpoint) {
  if (Access) {
    std::shared_ptr<AccessGuard> guard = Access;
    endpoint.SetAdmit([guard](const std::string& remote) { return guard->Admit(remote); });
  }
  std::shared_ptr<QuicGate> gate = quicGate_;
  {
    std::lock_guard<std::mutex> g(gate->mu);
    gate->s = this;
  }
  return endpoint.Serve(ctx, [gate](std::unique_ptr<base::Conn> conn) {
    std::unique_lock<std::mutex> g(gate->mu);
    Server* s = gate->s;
    if (s == nullptr) {
      conn->Close();
      return;
    }
    if (!s->takeThread(conn->RemoteAddr())) {
      conn->Close();
      return;
    }
    g.unlock();
    s->handle(std::move(conn));
    std::lock_guard<std::mutex> lk(s->connsMu_);
    --s->threads_;
    s->connsCv_.notify_all();
  });
}

base::Status Server::ListenAndServe() {
  RETURN_IF_ERROR(Listen());
  return Serve();
}

void Server::Close() {
  // The listener object stays until the server is destroyed, so that a Serve that is still inside
  // Accept never touches a freed listener.
  std::lock_guard<std::mutex> lk(listenerMu_);
  if (listener_) listener_->Close();
}

bool Server::seedOK(const std::string& remote, const std::string& secure_id) const {
  if (!secure_id.empty() && SeedAllowedID && SeedAllowedID(secure_id)) return true;
  if (!SeedAllowed) return true;
  return SeedAllowed(remote);
}

ratelimit::Slots* Server::acquireSyncSlot() {
  std::call_once(slotsOnce_, [&] { slots_ = std::make_unique<ratelimit::Slots>(SyncSlotsFromEnv()); });
  while (!slots_->Acquire(std::chrono::hours(1))) {
  }
  return slots_.get();
}


void Server::handle(std::unique_ptr<base::Conn> conn) {
  base::Conn* sock = conn.get();
  {
    std::lock_guard<std::mutex> lk(connsMu_);
    if (closing_) {
      conn->Close();
      return;
    }
    conns_.insert(sock);
  }
  {
    Unadmitted pending(*this);
    const std::string remote = sock->RemoteAddr();
    if (std::string why = pending.Take(remote, sock); why.empty()) {
      // The layers stacked over the socket may be destroyed early (a failed handshake drops its
      // stream), while the socket itself must live as long as the server may still close it.
      std::unique_ptr<base::Conn> stream = std::make_unique<base::BorrowedConn>(*sock);
      serveConn(stream, *sock, pending);
    } else if (LogDue(why.rfind("too many connections from", 0) == 0 ? sourceLoggedAt_ : fullLoggedAt_)) {
      logf(fmt::format("refused a connection from {}: {} (further such refusals for a minute are not logged)", remote,
                       why));
    }
  }
  sock->Close();
  std::lock_guard<std::mutex> lk(connsMu_);
  conns_.erase(sock);
  connsCv_.notify_all();
  // conn (the socket) is destroyed after it left the registry.
}

void Server::serveConn(std::unique_ptr<base::Conn>& stream, base::Conn& sockRef, Unadmitted& pending) {
  base::Conn* sock = &sockRef;
  const std::string remote = sock->RemoteAddr();

  // 0. A connection that sends nothing holds its place only briefly. The whole opening, up to an
  // admitted hello or seeding, has one deadline however the peer paces its bytes.
  const ConnLimits limits = Limits();
  const base::Deadline opening = base::DeadlineIn(limits.Opening);
  std::string first(20, '\0');
  stream->SetDeadline(std::min(base::DeadlineIn(std::min(limits.FirstByte, serverDeadline())), opening));
  if (!base::ReadFull(*stream, first.data(), 1).ok()) return;

  // 1. Write rate limit, then the idle wrapper.
  ratelimit::FromEnv();
  if (ratelimit::Bucket* b = ratelimit::SeedBucket()) {
    stream = ratelimit::Conn(std::move(stream), nullptr, b);
  }
  stream = WrapIdle(std::move(stream), serverDeadline());
  base::Conn* idle = stream.get();  // kept by every layer stacked over it
  if (auto* ic = dynamic_cast<IdleConn*>(idle)) {
    ic->until(opening);
    pending.Opening(ic);
  }
  struct Closer {
    std::unique_ptr<base::Conn>& s;
    ~Closer() {
      if (s) s->Close();
    }
  } closer{stream};

  // 2. The rest of the opening 20 bytes.
  stream->SetDeadline(base::DeadlineIn(serverDeadline()));
  if (!base::ReadFull(*stream, first.data() + 1, first.size() - 1).ok()) return;
  pending.Opened();

  // 3. Which wire.
  std::string secureID, binding;
  std::optional<AccessGuard::Verdict> refused;
  if (first.compare(0, secure::Magic.size(), secure::Magic) == 0) {
    if (PrivSeed.empty()) return;
    stream = std::make_unique<base::PrefixConn>(first.substr(1), std::move(stream));
    auto s = secure::Server(std::move(stream), PrivSeed, Pub);
    if (!s.ok()) {
      logf(fmt::format("secure accept failed: {}", s.status().message()));
      return;
    }
    secureID = s->PeerNodeID;
    binding = s->Binding;
    stream = std::move(s->conn);
    logf(fmt::format("secure connection from {} ({}…)", remote, base::Short(secureID, 10)));
    if (Access) {
      AccessGuard::Verdict v = Access->NodeOK(secureID);
      if (!v.Allowed) {
        logf(fmt::format("refused {} from {}: {}", base::Short(secureID, 8), remote, v.Reason));
        // The proved node is told why once the handshakes are through, when the guard says so; it
        // is served nothing.
        if (!v.Say) return;
        refused = std::move(v);
      }
    }
    if (!refused && Vouch && SeedAllowedID && SeedAllowedID(secureID)) Vouch(remote);
    // This node or a known peer: the connection no longer counts against its address.
    if (!refused && (secureID == Identity.NodeID || (IsKnownPeer && IsKnownPeer(secureID)))) {
      pending.Proven(secureID);
    }
  } else if (first.compare(0, wire::kProtocolHeader.size(), wire::kProtocolHeader) == 0) {
    stream = std::make_unique<base::PrefixConn>(first, std::move(stream));
  } else {
    if (SeedAllowed && !SeedAllowed(remote)) {
      logf(fmt::format("refusing encrypted connection from unknown peer {}", remote));
      return;
    }
    stream->SetDeadline(base::DeadlineIn(std::chrono::seconds(30)));
    std::string library = TopicInfohash(Library);
    auto extra = SeedInfohashes;
    auto acc = mse::Accept(std::move(stream), first, [&library, &extra] {
      std::vector<std::string> c{library};
      if (extra) {
        for (auto& ih : extra()) c.push_back(std::move(ih));
      }
      return c;
    });
    if (!acc.ok()) {
      logf(fmt::format("encrypted handshake from {} failed: {}", remote, acc.status().message()));
      return;
    }
    stream = std::move(acc->conn);
    stream->SetDeadline(base::DeadlineIn(serverDeadline()));
    logf(fmt::format("encrypted (MSE) connection from {} for {}…", remote, base::HexPrefix(acc->infohash, 6)));
  }

  // 4. The BitTorrent handshake.
  wire::Conn wc(*stream);
  auto hs = wc.ReadHandshake();
  if (!hs.ok()) return;
  std::string infohash = hs->substr(28, 20);

  // 5. Route by infohash.
  if (infohash == TopicInfohash(Library)) {
    runDialogue(*stream, *sock, idle, remote, secureID, binding, pending, refused ? &*refused : nullptr);
    return;
  }
  if (refused) return;
  if (!seedOK(remote, secureID)) {
    logf(fmt::format("refusing to seed to unknown peer {}", remote));
    return;
  }
  if (!ResolveFile) return;
  std::optional<SeedFile> file = ResolveFile(infohash);
  if (!file) return;
  // Seeding a blob this node holds is what the connection came for: it no longer waits.
  pending.Pass();
  SeedOptions opts;
  if (Log) {
    opts.Log = [this](std::string_view line) { logf(line); };
  }
  opts.PexPeers = PexPeers;
  ServeSeed(*stream, infohash, *file, opts);
}

}  // namespace vexil::sync
