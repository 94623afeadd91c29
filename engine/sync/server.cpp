#include "sync/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The client's wire, told by its opening's first 20 bytes: how many bytes of its first message
// come at once (the secure client's magic and keys; the whole BitTorrent handshake; the stream-
// encryption initiator's key).
size_t FirstMessage(std::string_view first) {
  if (first.compare(0, secure::Magic.size(), secure::Magic) == 0) return 8 + 32 + 32;
  if (first.compare(0, wire::kProtocolHeader.size(), wire::kProtocolHeader) == 0) return 68;
  return 96;
}

}  // namespace

// A connection whose opening the poller reads: its socket, its place, what it sent so far, how much
// it is to send before it gets a thread, and its deadlines.
struct Server::Opening {
  std::shared_ptr<base::Conn> sock;
  int fd = -1;
  std::unique_ptr<Unadmitted> pending;
  std::string remote;
  std::string got;
  size_t want = 20;
  base::Deadline firstByte, opening;

  // Reads what the connection sent, up to what it is to send, without waiting; false when it ended.
  bool pump() {
    char buf[128];
    while (got.size() < want) {
      const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, want - got.size()), MSG_DONTWAIT);
      if (r > 0) {
        got.append(buf, static_cast<size_t>(r));
        if (got.size() == 20 && want == 20) want = FirstMessage(got);
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    return true;
  }
  Stage stage() const {
    if (got.size() < 20) return Stage::Accepted;
    return got.size() < want ? Stage::Opened : Stage::Begun;
  }
};

// One thread that waits for the openings of every accepted TCP connection, reading what each
// sends without blocking; a connection gets a thread of its own only once it has sent its wire's
// first message in full. Closes what ends, passes its deadline, or had its place taken over.
class Server::Openings {
 public:
  explicit Openings(Server& s) : s_(s), efd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    th_ = std::thread([this] { run(); });
  }
  ~Openings() {
    stop_ = true;
    wake();
    th_.join();
    ::close(efd_);
  }
  void add(std::unique_ptr<Opening> o) {
    {
      std::lock_guard<std::mutex> g(mu_);
      incoming_.push_back(std::move(o));
    }
    wake();
  }
  void wake() {
    const uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
  }

 private:
  bool pump(Opening& o) {
    const Stage was = o.stage();
    if (!o.pump()) return false;
    if (o.stage() != was) o.pending->Reached(o.stage());
    return true;
  }
  void end(std::unique_ptr<Opening> o) {
    o->pending.reset();
    s_.forget(o->sock);
  }
  void run() {
    std::vector<std::unique_ptr<Opening>> live;
    std::vector<pollfd> p;
    while (!stop_) {
      bool fresh = false;  // new connections are looked at before any wait: their place may be gone
      {
        std::lock_guard<std::mutex> g(mu_);
        fresh = !incoming_.empty();
        for (auto& o : incoming_) live.push_back(std::move(o));
        incoming_.clear();
      }
      auto now = std::chrono::steady_clock::now();
      base::Deadline next = now + std::chrono::seconds(1);
      p.assign(1, pollfd{efd_, POLLIN, 0});
      for (auto& o : live) {
        p.push_back(pollfd{o->fd, POLLIN, 0});
        next = std::min(next, o->got.empty() ? o->firstByte : o->opening);
      }
      const auto wait = fresh ? 0 : std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      ::poll(p.data(), p.size(), static_cast<int>(std::max<int64_t>(0, wait)));
      if (p[0].revents & POLLIN) {
        uint64_t n;
        (void)!::read(efd_, &n, sizeof n);
      }
      now = std::chrono::steady_clock::now();
      // What became of each: still opening, ended, or through its first message.
      enum class Fate { Waits, Ends, Passes };
      std::vector<Fate> fate(live.size(), Fate::Waits);
      for (size_t i = 0; i < live.size(); ++i) {
        Opening& o = *live[i];
        if ((p[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !pump(o)) {
          fate[i] = Fate::Ends;
        } else if (o.got.size() >= o.want) {
          fate[i] = Fate::Passes;
        } else if (now >= (o.got.empty() ? o.firstByte : o.opening)) {
          fate[i] = Fate::Ends;
        }
      }
      {
        // A place taken over by a newer connection ends its connection here; one that passes is
        // the connection's own thread's from now on, closed directly when taken over.
        std::lock_guard<std::mutex> g(s_.pendingMu_);
        for (size_t i = 0; i < live.size(); ++i) {
          auto it = s_.places_.find(live[i]->pending->id());
          if (it == s_.places_.end()) {
            fate[i] = Fate::Ends;
          } else if (fate[i] == Fate::Passes) {
            it->second.polled = false;
          }
        }
      }
      std::vector<std::unique_ptr<Opening>> still;
      for (size_t i = 0; i < live.size(); ++i) {
        if (fate[i] == Fate::Waits) {
          still.push_back(std::move(live[i]));
        } else if (fate[i] == Fate::Ends) {
          end(std::move(live[i]));
        } else {
          s_.pass(std::move(live[i]));
        }
      }
      live.swap(still);
    }
    std::lock_guard<std::mutex> g(mu_);
    for (auto& o : incoming_) live.push_back(std::move(o));
    incoming_.clear();
    for (auto& o : live) end(std::move(o));
  }

  Server& s_;
  const int efd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::unique_ptr<Opening>> incoming_;
  std::thread th_;
};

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
  if (l.PerNode <= 0) l.PerNode = kAdmittedPerNode;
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

Server::Places::iterator Server::yieldingPlace(const std::function<bool(const std::string& source)>& counts) {
  // How long a connection that has sent nothing yet is given for its first message to arrive: a
  // client writes it right after connecting, but the connection is often accepted before it comes.
  constexpr auto kFresh = std::chrono::milliseconds(250);
  const auto now = std::chrono::steady_clock::now();
  // The order in which places are given up: silent past that time; stopped after the 20-byte
  // opening; just accepted; through the first message of its wire.
  auto rank = [&](const Place& pl) {
    switch (pl.stage) {
      case Stage::Accepted:
        return now - pl.since < kFresh ? 2 : 0;
      case Stage::Opened:
        return 1;
      case Stage::Begun:
        break;
    }
    return 3;
  };
  auto pick = places_.end();
  int pickRank = 0;
  int ties = 0;
  for (auto p = places_.begin(); p != places_.end(); ++p) {
    const Place& pl = p->second;
    if (pl.proven || !counts(pl.source)) continue;
    const int r = rank(pl);
    if (pick != places_.end() && r > pickRank) continue;
    if (pick == places_.end() || r < pickRank) {
      pick = p;
      pickRank = r;
      ties = 1;
      continue;
    }
    // Reservoir sampling: each of the equal places ends up picked with the same chance.
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    if (rng_ % static_cast<uint64_t>(++ties) == 0) pick = p;
  }
  return pick;
}

std::string Server::Unadmitted::Take(const std::string& remote, const std::shared_ptr<base::Conn>& sock,
                                     bool polled, Stage stage) {
  Release();
  const ConnLimits l = Limits();
  const std::string src = SourceOf(remote);
  const int kept = s_.KnownAddr ? l.KeptForKnown : 0;
  // Takes a place when the source and the room allow; nullopt: whether the remote address is a
  // known peer's decides (known is unset until it was asked).
  auto take = [&](std::optional<bool> known) -> std::optional<std::string> {
    std::lock_guard<std::mutex> g(s_.pendingMu_);
    auto it = s_.unadmittedBySource_.find(src);
    const int mine = it == s_.unadmittedBySource_.end() ? 0 : it->second;
    // A source whose places are all taken gives one of its own up.
    auto over = s_.places_.end();
    if (mine >= l.PerSource) {
      over = s_.yieldingPlace([&](const std::string& source) { return source == src; });
    }
    bool shared = false;
    const int room = known.value_or(false) ? l.Unadmitted : l.Unadmitted - kept;
    if (over == s_.places_.end() && s_.unadmitted_ >= room) {
      if (!known && kept > 0 && s_.unadmitted_ < l.Unadmitted) return std::nullopt;
      // Every place is taken: the sources holding the most give one up to a source holding fewer.
      int most = 0;
      for (const auto& [other, n] : s_.unadmittedBySource_) {
        if (other != src) most = std::max(most, n);
      }
      if (most > mine) {
        over = s_.yieldingPlace([&](const std::string& source) {
          auto n = s_.unadmittedBySource_.find(source);
          return source != src && n != s_.unadmittedBySource_.end() && n->second == most;
        });
        shared = over != s_.places_.end();
      }
      if (!shared) return std::string("too many connections await admission");
    }
    if (mine >= l.PerSource && over == s_.places_.end()) {
      return fmt::format("too many connections from {} await admission", src);
    }
    if (over != s_.places_.end()) {
      const std::string from = over->second.source;
      s_.dropPlace(over, true);
      if (!shared && LogDue(s_.takenOverLoggedAt_)) {
        s_.logf(fmt::format("closed a connection from {} that proved nothing yet, for a newer one from there "
                            "(further such closings for a minute are not logged)",
                            src));
      } else if (shared && LogDue(s_.sharedLoggedAt_)) {
        s_.logf(fmt::format("every place awaiting admission is taken: closed a connection from {}, which holds the "
                            "most, for one from {} (further such closings for a minute are not logged)",
                            from, src));
      }
    }
    ++s_.unadmitted_;
    ++s_.unadmittedBySource_[src];
    id_ = ++s_.placeSeq_;
    Place& pl = s_.places_[id_];
    pl.source = src;
    pl.since = std::chrono::steady_clock::now();
    pl.sock = sock;
    pl.polled = polled;
    pl.stage = stage;
    return std::string();
  };
  std::optional<std::string> why = take(std::nullopt);
  // Only the places kept for known peers are free: asked outside the lock, as it may read the
  // peer list.
  if (!why) why = take(s_.KnownAddr(remote));
  if (!why) why = std::string("too many connections await admission");
  return *why;
}

void Server::dropPlace(Places::iterator it, bool close) {
  --unadmitted_;
  if (!it->second.proven) {
    auto src = unadmittedBySource_.find(it->second.source);
    if (src != unadmittedBySource_.end() && --src->second <= 0) unadmittedBySource_.erase(src);
  } else {
    auto node = provenByNode_.find(it->second.node);
    if (node != provenByNode_.end() && --node->second <= 0) provenByNode_.erase(node);
  }
  // The socket is shared with its connection's thread, so it is still there even when that thread
  // is just finishing; a connection that has ended already has nothing left to close.
  // The poller closes the connections it owns itself, once woken.
  const bool polled = it->second.polled;
  std::shared_ptr<base::Conn> sock = close && !polled ? it->second.sock.lock() : nullptr;
  places_.erase(it);
  if (sock) (void)sock->Close();
  if (close && polled && openings_) openings_->wake();
}

void Server::Unadmitted::Reached(Stage stage) {
  std::lock_guard<std::mutex> g(s_.pendingMu_);
  auto it = s_.places_.find(id_);
  if (it != s_.places_.end() && it->second.stage < stage) it->second.stage = stage;
}

void Server::Unadmitted::Proven(const std::string& node) {
  const int cap = Limits().PerSource;
  std::lock_guard<std::mutex> g(s_.pendingMu_);
  auto it = s_.places_.find(id_);
  if (it == s_.places_.end() || it->second.proven) return;
  it->second.proven = true;
  it->second.node = node;
  auto src = s_.unadmittedBySource_.find(it->second.source);
  if (src != s_.unadmittedBySource_.end() && --src->second <= 0) s_.unadmittedBySource_.erase(src);
  // A node holds as few places as a source: its newest connection takes the place of its oldest.
  if (++s_.provenByNode_[node] <= cap) return;
  auto over = s_.places_.end();
  for (auto p = s_.places_.begin(); p != s_.places_.end(); ++p) {
    if (p->first == id_ || !p->second.proven || p->second.node != node) continue;
    if (over == s_.places_.end() || p->second.since < over->second.since) over = p;
  }
  if (over == s_.places_.end()) return;
  s_.dropPlace(over, true);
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
  if (id_ == 0) return;
  std::lock_guard<std::mutex> g(s_.pendingMu_);
  // A place another connection took over is gone already.
  auto it = s_.places_.find(id_);
  if (it != s_.places_.end()) s_.dropPlace(it, false);
  id_ = 0;
}

uint64_t Server::admit(const std::string& node, const std::shared_ptr<base::Conn>& sock) {
  const int cap = Limits().PerNode;
  std::shared_ptr<base::Conn> oldest;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> g(admittedMu_);
    id = ++admittedSeq_;
    admitted_[id] = AdmittedConn{node, std::chrono::steady_clock::now(), sock};
    int held = 0;
    auto first = admitted_.end();
    for (auto it = admitted_.begin(); it != admitted_.end(); ++it) {
      if (it->second.node != node) continue;
      ++held;
      if (first == admitted_.end()) first = it;  // numbers rise with time: the first is the oldest
    }
    if (held > cap && first != admitted_.end() && first->first != id) {
      oldest = first->second.sock.lock();
      admitted_.erase(first);
    }
  }
  if (oldest) {
    (void)oldest->Close();
    {
      // It may be waiting for a sync slot.
      std::lock_guard<std::mutex> lk(slotsMu_);
    }
    slotsCv_.notify_all();
    if (LogDue(admittedLoggedAt_)) {
      logf(fmt::format("closed the oldest admitted connection of {}, which holds {}, for a newer one (further such "
                       "closings for a minute are not logged)",
                       base::Short(node, 8), cap));
    }
  }
  return id;
}

void Server::leaveAdmitted(uint64_t id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> g(admittedMu_);
  admitted_.erase(id);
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
  // Every connection still sending its opening ends with the poller.
  openings_.reset();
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
  {
    std::lock_guard<std::mutex> lk(connsMu_);
    if (!openings_ && !closing_) openings_ = std::make_unique<Openings>(*this);
  }
  for (;;) {
    auto c = l->Accept();
    if (!c.ok()) return base::OkStatus();
    std::unique_ptr<base::Conn> conn = std::move(c).value();
    // A TCP connection waits for its opening in the poller, without a thread.
    if (const int fd = conn->Fd(); fd >= 0) {
      adopt(std::move(conn), fd);
      continue;
    }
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

bool Server::acquireSyncSlot(const std::string& node, uint64_t admitted) {
  std::unique_lock<std::mutex> lk(slotsMu_);
  if (slotCap_ == 0) slotCap_ = SyncSlotsFromEnv();
  // A connection closed for its node's newer ones meanwhile stops waiting.
  auto dropped = [&] {
    std::lock_guard<std::mutex> g(admittedMu_);
    return admitted_.count(admitted) == 0;
  };
  slotsCv_.wait(lk, [&] { return (slotsHeld_ < slotCap_ && slotHolders_.count(node) == 0) || dropped(); });
  if (dropped()) return false;
  ++slotsHeld_;
  slotHolders_.insert(node);
  return true;
}

void Server::releaseSyncSlot(const std::string& node) {
  {
    std::lock_guard<std::mutex> lk(slotsMu_);
    if (slotHolders_.erase(node) == 0) return;
    --slotsHeld_;
  }
  slotsCv_.notify_all();
}

void Server::handle(std::unique_ptr<base::Conn> conn) {
  // Shared with the place it holds while awaiting admission, so that a newer connection taking
  // the place over can always close it, even while this thread is finishing.
  std::shared_ptr<base::Conn> sock(std::move(conn));
  {
    std::lock_guard<std::mutex> lk(connsMu_);
    if (closing_) {
      sock->Close();
      return;
    }
    conns_.insert(sock.get());
  }
  {
    Unadmitted pending(*this);
    const std::string remote = sock->RemoteAddr();
    const base::Deadline opening = base::DeadlineIn(Limits().Opening);
    if (std::string why = pending.Take(remote, sock); why.empty()) {
      // The layers stacked over the socket may be destroyed early (a failed handshake drops its
      // stream), while the socket itself must live as long as the server may still close it.
      std::unique_ptr<base::Conn> stream = std::make_unique<base::BorrowedConn>(*sock);
      serveConn(stream, sock, pending, opening, std::string());
    } else if (LogDue(why.rfind("too many connections from", 0) == 0 ? sourceLoggedAt_ : fullLoggedAt_)) {
      logf(fmt::format("refused a connection from {}: {} (further such refusals for a minute are not logged)",
                       remote.empty() ? std::string("an unknown address") : remote, why));
    }
  }
  forget(sock);
}

void Server::forget(const std::shared_ptr<base::Conn>& sock) {
  sock->Close();
  std::lock_guard<std::mutex> lk(connsMu_);
  conns_.erase(sock.get());
  connsCv_.notify_all();
}

void Server::adopt(std::unique_ptr<base::Conn> conn, int fd) {
  std::shared_ptr<base::Conn> sock(std::move(conn));
  const ConnLimits l = Limits();
  const std::string remote = sock->RemoteAddr();
  {
    std::lock_guard<std::mutex> lk(connsMu_);
    if (closing_) {
      sock->Close();
      return;
    }
    if (static_cast<int>(conns_.size()) >= l.Open) {
      if (LogDue(capLoggedAt_)) {
        logf(fmt::format("refused a connection from {}: {} connections are open (further refusals for a minute are "
                         "not logged)",
                         remote, l.Open));
      }
      sock->Close();  // nothing read or written
      return;
    }
    conns_.insert(sock.get());
  }
  auto o = std::make_unique<Opening>();
  o->fd = fd;
  // What came with the connection counts for its place from the start: a peer's whole first
  // message usually arrives before the connection is accepted.
  if (!o->pump()) {
    forget(sock);
    return;
  }
  const bool through = o->stage() == Stage::Begun;
  o->pending = std::make_unique<Unadmitted>(*this);
  if (std::string why = o->pending->Take(remote, sock, !through, o->stage()); !why.empty()) {
    if (LogDue(why.rfind("too many connections from", 0) == 0 ? sourceLoggedAt_ : fullLoggedAt_)) {
      logf(fmt::format("refused a connection from {}: {} (further such refusals for a minute are not logged)",
                       remote.empty() ? std::string("an unknown address") : remote, why));
    }
    o->pending.reset();
    forget(sock);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  o->sock = std::move(sock);
  o->remote = remote;
  o->firstByte = now + std::min(l.FirstByte, serverDeadline());
  o->opening = now + l.Opening;
  o->firstByte = std::min(o->firstByte, o->opening);
  if (through) {
    pass(std::move(o));
  } else {
    openings_->add(std::move(o));
  }
}

void Server::pass(std::unique_ptr<Opening> o) {
  if (!takeThread(o->remote)) {
    o->pending.reset();
    forget(o->sock);
    return;
  }
  std::thread([this, o = std::move(o)]() mutable {
    {
      std::unique_ptr<base::Conn> stream = std::make_unique<base::BorrowedConn>(*o->sock);
      serveConn(stream, o->sock, *o->pending, o->opening, std::move(o->got));
    }
    o->pending.reset();
    forget(o->sock);
    o.reset();
    std::lock_guard<std::mutex> lk(connsMu_);
    --threads_;
    connsCv_.notify_all();
  }).detach();
}

void Server::serveConn(std::unique_ptr<base::Conn>& stream, const std::shared_ptr<base::Conn>& sock,
                       Unadmitted& pending, base::Deadline opening, std::string got) {
  const std::string remote = sock->RemoteAddr();

  // 0. A connection that sends nothing holds its place only briefly. The whole opening, up to an
  // admitted hello or seeding, has one deadline however the peer paces its bytes.
  const ConnLimits limits = Limits();
  if (got.empty()) {
    got.resize(1);
    stream->SetDeadline(std::min(base::DeadlineIn(std::min(limits.FirstByte, serverDeadline())), opening));
    if (!base::ReadFull(*stream, got.data(), 1).ok()) return;
  }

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

  // 2. The rest of the opening 20 bytes, then the rest of the wire's first message, which comes at
  // once: a connection that sent it has begun its handshake, unlike one that stopped after its
  // opening.
  stream->SetDeadline(base::DeadlineIn(serverDeadline()));
  auto readTo = [&](size_t n) {
    if (got.size() >= n) return true;
    const size_t have = got.size();
    got.resize(n);
    return base::ReadFull(*stream, got.data() + have, n - have).ok();
  };
  if (!readTo(20)) return;
  pending.Reached(Stage::Opened);
  const std::string first = got.substr(0, 20);

  // 3. Which wire.
  std::string secureID, binding;
  std::optional<AccessGuard::Verdict> refused;
  if (first.compare(0, secure::Magic.size(), secure::Magic) == 0) {
    if (PrivSeed.empty()) return;
    if (!readTo(FirstMessage(first))) return;
    pending.Reached(Stage::Begun);
    stream = std::make_unique<base::PrefixConn>(got.substr(1), std::move(stream));
    auto s = secure::Server(std::move(stream), PrivSeed, Pub);
    if (!s.ok()) {
      if (LogDue(handshakeLoggedAt_)) {
        logf(fmt::format("secure accept failed: {} (further failed handshakes for a minute are not logged)",
                         s.status().message()));
      }
      return;
    }
    secureID = s->PeerNodeID;
    binding = s->Binding;
    stream = std::move(s->conn);
    // Anyone can make a key and prove it: connections of nodes this node does not know are logged
    // once a minute at most.
    const bool knownNode = secureID == Identity.NodeID || (IsKnownPeer && IsKnownPeer(secureID));
    if (knownNode) {
      logf(fmt::format("secure connection from {} ({}…)", remote, base::Short(secureID, 10)));
    } else if (LogDue(strangerLoggedAt_)) {
      logf(fmt::format("secure connection from {} ({}…) (further ones of unknown nodes for a minute are not logged)",
                       remote, base::Short(secureID, 10)));
    }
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
    if (!refused && knownNode) {
      pending.Proven(secureID);
    }
  } else if (first.compare(0, wire::kProtocolHeader.size(), wire::kProtocolHeader) == 0) {
    stream = std::make_unique<base::PrefixConn>(got, std::move(stream));
  } else {
    if (SeedAllowed && !SeedAllowed(remote)) {
      if (LogDue(handshakeLoggedAt_)) {
        logf(fmt::format("refusing encrypted connection from unknown peer {} (further refused or failed handshakes "
                         "for a minute are not logged)",
                         remote));
      }
      return;
    }
    stream->SetDeadline(base::DeadlineIn(std::chrono::seconds(30)));
    if (got.size() > first.size()) stream = std::make_unique<base::PrefixConn>(got.substr(first.size()), std::move(stream));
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
      if (LogDue(handshakeLoggedAt_)) {
        logf(fmt::format("encrypted handshake from {} failed: {} (further failed handshakes for a minute are not "
                         "logged)",
                         remote, acc.status().message()));
      }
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
  pending.Reached(Stage::Begun);
  std::string infohash = hs->substr(28, 20);

  // 5. Route by infohash.
  if (infohash == TopicInfohash(Library)) {
    runDialogue(*stream, sock, idle, remote, secureID, binding, pending, refused ? &*refused : nullptr);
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
