#include "sync/server.h"

#include <cstdlib>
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

}  // namespace

namespace synctest {
void SetMaxUnadmitted(int n) { maxUnadmitted = n; }
}  // namespace synctest

bool Server::Unadmitted::Take() {
  int cap = maxUnadmitted.load();
  if (cap <= 0) cap = kMaxUnadmitted;
  if (s_.unadmitted_.fetch_add(1) >= cap) {
    s_.unadmitted_.fetch_sub(1);
    return false;
  }
  held_ = true;
  return true;
}

void Server::Unadmitted::Release() {
  if (!held_) return;
  held_ = false;
  s_.unadmitted_.fetch_sub(1);
}

std::string HostOf(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  if (hp.ok()) return hp->first;
  return addr;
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
    {
      std::lock_guard<std::mutex> lk(connsMu_);
      if (closing_) {
        conn->Close();
        continue;
      }
      ++threads_;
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
    {
      std::lock_guard<std::mutex> lk(s->connsMu_);
      if (s->closing_) {
        conn->Close();
        return;
      }
      ++s->threads_;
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
    if (pending.Take()) {
      // The layers stacked over the socket may be destroyed early (a failed handshake drops its
      // stream), while the socket itself must live as long as the server may still close it.
      std::unique_ptr<base::Conn> stream = std::make_unique<base::BorrowedConn>(*sock);
      serveConn(stream, *sock, pending);
    } else {
      logf(fmt::format("refused a connection from {}: too many connections await admission", sock->RemoteAddr()));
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

  // 1. Write rate limit, then the idle wrapper.
  ratelimit::FromEnv();
  if (ratelimit::Bucket* b = ratelimit::SeedBucket()) {
    stream = ratelimit::Conn(std::move(stream), nullptr, b);
  }
  stream = WrapIdle(std::move(stream), serverDeadline());
  base::Conn* idle = stream.get();  // kept by every layer stacked over it
  struct Closer {
    std::unique_ptr<base::Conn>& s;
    ~Closer() {
      if (s) s->Close();
    }
  } closer{stream};

  // 2. The opening 20 bytes.
  stream->SetDeadline(base::DeadlineIn(serverDeadline()));
  std::string first(20, '\0');
  if (!base::ReadFull(*stream, first.data(), first.size()).ok()) return;

  // 3. Which wire.
  std::string secureID, binding;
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
        return;
      }
    }
    if (Vouch && SeedAllowedID && SeedAllowedID(secureID)) Vouch(remote);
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
    runDialogue(*stream, *sock, idle, remote, secureID, binding, pending);
    return;
  }
  if (!seedOK(remote, secureID)) {
    logf(fmt::format("refusing to seed to unknown peer {}", remote));
    return;
  }
  if (!ResolveFile) return;
  std::optional<SeedFile> file = ResolveFile(infohash);
  if (!file) return;
  // Seeding a blob this node holds is what the connection came for: it no longer waits.
  pending.Release();
  SeedOptions opts;
  if (Log) {
    opts.Log = [this](std::string_view line) { logf(line); };
  }
  opts.PexPeers = PexPeers;
  ServeSeed(*stream, infohash, *file, opts);
}

}  // namespace vexil::sync
