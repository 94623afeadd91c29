#include "node/node.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/net.h"
#include "invite/invite.h"
#include "lake/fetch/fetch.h"
#include "node/extension.h"
#include "node/reverse.h"
#include "peersync/peersync.h"
#include "sync/dial.h"
#include "sync/round.h"
#include "xfer/resolver.h"

namespace vexil::node {

namespace {

using base::Status;

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf);
}

// Hex to bytes; empty when the text is empty or not hex.
std::string decodeKey(const std::string& hex) {
  auto b = base::HexDecode(hex);
  return b.ok() ? std::move(b).value() : std::string();
}

// What a Config asks for that only an extension runs; empty when nothing.
std::string needsExtension(const Config& cfg) {
  if (cfg.API != Off) return "the console (API is not Off)";
  if (cfg.TuneAPI) return "the console (TuneAPI is set)";
  if (!cfg.NoChannels) return "channels (NoChannels is not set)";
  if (cfg.ServeSQL) return "serving SQL (ServeSQL)";
  if (!cfg.Follow.empty()) return "followed tables (Follow)";
  if (cfg.FollowEvery.count() >= 0) return "the follow loop (FollowEvery is not Off)";
  if (!cfg.Join.empty()) return "joining by link (Join)";
  return "";
}

}  // namespace

// ---- Start ----------------------------------------------------------------------------------

base::Result<std::unique_ptr<Node>> Node::Start(Config cfg, std::unique_ptr<Extension> ext) {
  if (ext == nullptr) {
    if (std::string what = needsExtension(cfg); !what.empty()) {
      return base::Errorf("node.Start: {} needs the node's extension, and this node runs without one", what);
    }
  }
  // 1. A silent logger when none was given.
  if (!cfg.Log) cfg.Log = [](std::string_view) {};
  // The extension's process-wide hooks (the lake's document hooks, the decisions').
  if (ext) ext->Install();

  for (const std::string& to : cfg.ReverseTo) {
    auto hp = base::SplitHostPort(to);
    if (!hp.ok() || hp->first.empty() || hp->second <= 0) {
      return base::Errorf("node.Start: reverse channel target {}: not a host:port", base::Quote(to));
    }
  }

  // 2. The repository.
  std::unique_ptr<repo::Repo> owned;
  repo::Repo* r = cfg.Repo;
  if (r == nullptr) {
    if (cfg.Dir.empty()) return base::Error("node.Start: Dir or Repo is required");
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(cfg.Dir, ec);
    if (ec) return base::Errorf("{}: {}", cfg.Dir, ec.message());
    ASSIGN_OR_RETURN(owned, openLibrary(cfg, ext.get(), abs.lexically_normal().string()));
    r = owned.get();
  }

  // 3. The node context and record.
  std::unique_ptr<Node> n(new Node());
  n->cfg_ = std::move(cfg);
  n->repo_ = r;
  n->ownedRepo_ = std::move(owned);
  n->ext_ = std::move(ext);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  n->ctx_ = ctx;
  n->cancel_ = cancel;

  // 4-6. The sync server and its hooks, the reverse parts, the extension's (the partial-query
  // service, channels), the tune hook.
  if (n->cfg_.Listen != Off) n->buildServer();
  if (n->cfg_.Reverse) n->buildReverse();
  if (n->ext_) n->ext_->Build(*n);
  if (n->srv_ && n->cfg_.Tune) n->cfg_.Tune(*n->srv_);

  // 7. Listening; a failure leaves nothing running.
  if (Status st = n->listen(); !st.ok()) {
    n->stopReverse();
    n->cancel_();
    n->srv_.reset();
    if (n->ownedRepo_) (void)n->ownedRepo_->Close();
    std::call_once(n->stopped_, [] {});
    return st;
  }

  // 8-9. The extension's parts: the console server, followed tables, the follow loop, the channel
  // delivery and the decision warm-up.
  if (n->ext_) {
    if (Status st = n->ext_->Start(*n); !st.ok()) {
      (void)n->Stop(base::Context::Background());
      return st;
    }
  }

  // 10-11. The sync loop; pinned reverse channels.
  if (n->cfg_.SyncEvery.count() >= 0) {
    auto every = n->cfg_.SyncEvery.count() == 0 ? std::chrono::nanoseconds(DefaultSyncEvery) : n->cfg_.SyncEvery;
    n->Every(every, [self = n.get()] { self->Sync(); });
  }
  if (n->keeper_) {
    for (const std::string& to : n->cfg_.ReverseTo) {
      auto hp = base::SplitHostPort(to);
      n->keeper_->Want(hp->first, hp->second, true);
    }
  }

  // 12. The up line.
  std::string addr = n->Addr();
  n->logf(fmt::format("node {} of library {} is up (sync {}, api {})", n->repo_->Config().NodeName,
                      base::Quote(n->repo_->Config().Library),
                      n->syncPort_ > 0 ? std::to_string(n->syncPort_) : std::string("off"),
                      addr.empty() ? std::string("off") : addr));
  return n;
}

base::Result<std::unique_ptr<repo::Repo>> Node::openLibrary(const Config& cfg, Extension* ext,
                                                            const std::string& dir) {
  // An existing library (".vexil" of any kind) is opened whatever Library or Join say.
  std::error_code ec;
  auto st = std::filesystem::symlink_status(std::filesystem::path(dir) / ".vexil", ec);
  if (!ec && std::filesystem::exists(st)) return repo::Repo::Open(dir);

  std::string name = !cfg.Name.empty() ? cfg.Name : hostName();
  RETURN_IF_ERROR(base::MakeDirs(dir, 0700));

  if (cfg.Join.empty()) {
    if (cfg.Library.empty()) {
      return base::Errorf(
          "node.Start: {} holds no library yet: set Library to make one, or Join to join one", dir);
    }
    return repo::Repo::Init(dir, cfg.Library, name);
  }

  auto inv = invite::Parse(cfg.Join);
  if (!inv.ok()) {
    return base::WrapAs(inv.status(), "node.Start: Join: " + inv.status().message());
  }
  // The hellos announce the sync port the node will listen on when it is fixed already.
  const int own_port = cfg.Listen > 0 ? int(cfg.Listen) : 0;
  // Start refuses Join without an extension.
  if (Status joined = ext->Join(dir, *inv, name, cfg.Log, own_port); !joined.ok()) {
    return base::Wrapf(joined, "node.Start: joining {}", base::Quote(inv->Library));
  }
  return repo::Repo::Open(dir);
}

void Node::buildServer() {
  const repo::Config& c = repo_->Config();
  auto srv = std::make_unique<sync::Server>();
  srv->Library = c.Library;
  srv->Identity.NodeID = c.NodeID;
  srv->Identity.NodeName = c.NodeName;
  srv->Identity.KeyHolder = !repo_->EncryptionKey().empty();
  auto local = peersync::Replica(*repo_);
  srv->Local = local;
  srv->Port = cfg_.Listen;
  srv->Blobs = [local] { return local->LocalBlobHashes(); };
  srv->BlobsDigest = [local] { return local->LocalBlobDigest(); };
  srv->PrivSeed = decodeKey(c.PrivateKey);
  srv->Pub = decodeKey(c.PublicKey);
  srv->Log = cfg_.Log;
  resolver_ = std::make_shared<xfer::SeedResolver>(*repo_);
  srv->ResolveFile = [res = resolver_](std::string_view ih) { return res->Resolve(ih); };
  // Stream-encrypted openings name their infohash only as a hash, so the server must know which
  // blobs it may be asked for.
  srv->SeedInfohashes = [res = resolver_] { return res->Infohashes(); };
  srv->SeedAllowedID = [this](const std::string& id) { return !id.empty() && knownPeer(id); };
  srv->SeedAllowed = [this](const std::string& remote) { return seedAllowed(remote); };
  srv->AdmitHello = [this](const std::string& id, const std::string& secret) {
    return admitHello(id, secret);
  };
  srv->IsKnownPeer = [this](const std::string& id) { return knownPeer(id); };
  // The places kept for known peers among connections awaiting admission go to the addresses
  // this node has met its peers at.
  srv->KnownAddr = [this](const std::string& remote) { return knownAddr(remote); };
  srv->OnHello = [this](const sync::HelloInfo& h) { onHello(h); };
  srv->OnMerged = [this] {
    if (ext_) ext_->Merged(*this);
  };
  srv_ = std::move(srv);
}

void Node::buildReverse() {
  const repo::Config& c = repo_->Config();
  base::Logger log = cfg_.Log;
  reach_ = std::make_shared<sync::Reachability>();
  reach_->Log = log;
  if (cfg_.ReachFreshOK.count() > 0) reach_->FreshOK = cfg_.ReachFreshOK;
  if (cfg_.ReachFreshFail.count() > 0) reach_->FreshFail = cfg_.ReachFreshFail;
  revHub_ = std::make_shared<sync::Hub>();
  revHub_->Log = log;
  revHub_->Prefix = std::string(sync::kLogPrefix);

  keeper_ = std::make_shared<sync::Keeper>();
  keeper_->Library = c.Library;
  keeper_->ID.NodeID = c.NodeID;
  keeper_->ID.NodeName = c.NodeName;
  keeper_->ID.KeyHolder = !repo_->EncryptionKey().empty();
  // The extension answers a hub's SQL requests when this node serves SQL (Start refuses ServeSQL
  // without one).
  keeper_->Handler = LeafHandler(*repo_, cfg_.ServeSQL ? ext_->ReverseSQL(*repo_) : nullptr);
  keeper_->Log = log;
  keeper_->PrivSeed = decodeKey(c.PrivateKey);
  keeper_->Pub = decodeKey(c.PublicKey);
  keeper_->IsKnownPeer = [this](const std::string& id) { return knownPeer(id); };
  keeper_->PeerAt = [this](const std::string& host, int port) {
    auto peers = repo_->KnownPeers(0);
    if (!peers.ok()) return std::string();
    for (const repo::PeerInfo& p : *peers) {
      if (p.Host == host && p.Port == port) return p.NodeID;
    }
    return std::string();
  };

  if (srv_) {
    srv_->Reachback = reach_;
    srv_->Reverse = revHub_;
    srv_->OnPull = [this](const std::string& hash, const std::string& host, int port) {
      return TakePulled(*repo_, hash, host, port);
    };
    srv_->OnPullInline = [this](const std::string& hash,
                                const std::function<base::Result<sync::InlinePart>()>& next) {
      return TakeInline(*repo_, hash, next);
    };
  }
  lake::Reverse.Set(LakeReverse(*repo_, revHub_));
  peersync::Reverse.Set(keeper_);
}

void Node::stopReverse() {
  if (!keeper_ && !revHub_) return;
  // The process-wide values go first, so no round or fetch reaches what closes below.
  peersync::Reverse.Reset();
  lake::Reverse.Reset();
  if (keeper_) keeper_->Close();
  if (revHub_) revHub_->CloseAll();
  if (reach_) reach_->Drain();
}

Status Node::listen() {
  if (!srv_ || cfg_.NoTCP) return Status();
  int port = cfg_.Listen < 0 ? 0 : cfg_.Listen;
  srv_->Port = port;
  if (Status st = srv_->Listen(); !st.ok()) {
    return base::WrapAs(st, fmt::format("node.Start: the sync server could not listen on port {}: {}", port,
                                        st.message()));
  }
  syncPort_ = srv_->Port;
  serveThread_ = std::thread([this, srv = srv_.get()] {
    Status st = srv->Serve();
    if (!st.ok()) logf(fmt::format("sync server stopped: {}", st.message()));
  });
  return Status();
}

void Node::Go(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> l(loopsMu_);
    ++loopsRunning_;
  }
  loopThreads_.emplace_back([this, task = std::move(task)] {
    task();
    std::lock_guard<std::mutex> l(loopsMu_);
    --loopsRunning_;
    loopsCv_.notify_all();
  });
}

void Node::Every(std::chrono::nanoseconds every, std::function<void()> tick) {
  // One tick at a time; the first a whole period after start.
  Go([this, every, tick = std::move(tick)] {
    while (ctx_.SleepFor(every)) tick();
  });
}

bool Node::waitLoops(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> l(loopsMu_);
  return loopsCv_.wait_until(l, until, [this] { return loopsRunning_ == 0; });
}

void Node::joinLoops() {
  for (std::thread& t : loopThreads_) {
    if (t.joinable()) t.join();
  }
  loopThreads_.clear();
}

// ---- Stop -----------------------------------------------------------------------------------

Node::~Node() { (void)Stop(base::Context::Background()); }

Status Node::Stop(const base::Context& ctx) {
  bool first = false;
  std::call_once(stopped_, [&] {
    first = true;
    Status result;
    // 1. The console: no new connection, its jobs told to end, requests in flight finished or
    // cut at the deadline, every connection's thread joined, so none touches the repository
    // closed below.
    if (ext_) result = ext_->Shutdown(ctx);
    // 2. End the node context: the loops and the hub follow it. The escalation's channel waits
    // end with it and its tasks are joined here, before the hub and the repository go.
    cancel_();
    if (ext_) ext_->Ended(*repo_);
    // 3. The loops, for a while.
    if (!waitLoops(std::chrono::steady_clock::now() + StopWait)) {
      logf("stop: a loop did not finish in five seconds");
    }
    // Sync passes of other callers end with their current round now that the context is done;
    // none may find the repository closed under it.
    {
      std::unique_lock<std::mutex> l(passMu_);
      stopping_ = true;
      passCv_.wait(l, [this] { return passes_ == 0; });
    }
    // 4-5. The decision log and the hub's pending writes.
    if (ext_) ext_->Flush();
    // 6. Reverse channels, then the sync server.
    stopReverse();
    closeServer();
    // 7. The repository. A loop still inside a sync round would find it closed, which the
    // repository's sync adapter treats as fatal; such a loop has been told to stop and ends with
    // its round, so it is waited for first.
    joinLoops();
    // Nothing reaches the hub any more: the console and the sync server are closed and its
    // delivery task has ended.
    if (ext_) ext_->Release();
    if (ownedRepo_) {
      Status st = ownedRepo_->Close();
      if (result.ok()) result = st;
    }
    stopResult_ = result;
  });
  return first ? stopResult_ : Status();
}

void Node::closeServer() {
  if (!srv_) return;
  srv_->Close();
  if (serveThread_.joinable()) serveThread_.join();
  // Destroying the server closes the connections still open and waits for their threads, so none
  // of them touches the repository after this.
  srv_.reset();
}

std::string Node::Addr() const { return ext_ ? ext_->Addr() : std::string(); }

channel::Hub* Node::Channels() { return ext_ ? ext_->Channels() : nullptr; }

ui::Server& Node::APIServer() {
  ui::Server* s = ext_ ? ext_->Console() : nullptr;
  if (s == nullptr) {
    std::fprintf(stderr, "node: APIServer called on a node without the console\n");
    std::abort();
  }
  return *s;
}

// ---- Sync pass ------------------------------------------------------------------------------

void Node::Sync() { (void)Sync(ctx_); }

Node::PassOutcome Node::Sync(const base::Context& caller) {
  PassOutcome out;
  {
    std::lock_guard<std::mutex> l(passMu_);
    if (stopping_) return out;
    ++passes_;
  }
  struct Done {
    Node& n;
    ~Done() {
      std::lock_guard<std::mutex> l(n.passMu_);
      --n.passes_;
      n.passCv_.notify_all();
    }
  } done{*this};
  // The pass ends with the caller's context or the node's, whichever ends first.
  auto [ctx, cancel] = base::Context::WithCancel(caller);
  sync::OnCancel nodeDone(ctx_, cancel);
  auto peers = repo_->KnownPeers(SyncPassPeers);
  if (!peers.ok()) {
    out.LastErr = peers.status();
    cancel();
    return out;
  }
  for (const repo::PeerInfo& p : *peers) {
    if (ctx.Done()) break;
    if (p.Host.empty() || p.Port <= 0) continue;
    ++out.Tried;
    Status refusal;
    Status st = lake::WithRankedDial(*repo_, p, [this, &p, &ctx, &refusal](const std::string& host, int port) {
      Status a = syncAttempt(ctx, p, host, port);
      const sync::Refusal* r = a.As<sync::Refusal>();
      if (r != nullptr && !p.NodeID.empty() && r->ProvedNode == p.NodeID) refusal = a;
      return a;
    });
    if (st.ok()) {
      ++out.Reached;
    } else {
      out.LastErr = base::WrapAs(st, fmt::format("{}: {}", p.Name, st.message()));
      logf(fmt::format("sync with {}: {}", p.Name, st.message()));
      if (!refusal.ok()) out.Refused.emplace_back(p, refusal);
    }
  }
  cancel();
  return out;
}

Status Node::syncAttempt(const base::Context& ctx, const repo::PeerInfo& p, const std::string& host, int port) {
  // A stopping node, or a pass whose caller gave up, dials nothing more; the ranked dial marks no
  // address for it.
  if (ctx.Done()) return base::ErrCanceled;
  int64_t sent = 0, got = 0;
  std::string answered;
  if (cfg_.Converge) {
    // The pass dials a known peer at each of its addresses: whatever the address, only that node
    // may answer.
    auto [res, err] = peersync::ConvergeWithin(ctx, *repo_, host, port, "", p.NodeID);
    if (!err.ok()) return err;
    sent = res.Sent;
    got = res.Received;
    answered = res.PeerNode;
  } else {
    peersync::RepoReplica local(*repo_);
    auto res = peersync::OnceWithin(*repo_, local, host, port, peersync::Timeout(), "", p.NodeID, ctx);
    if (!res.ok()) return res.status();
    sent = res->Sent;
    got = res->Received;
    answered = res->PeerNode;
  }
  if (!p.NodeID.empty() && !answered.empty() && answered != p.NodeID) {
    return base::Errorf("answered by a different node ({}\u2026 not {}\u2026)", base::Short(answered, 10),
                        base::Short(p.NodeID, 10));
  }
  if (sent > 0 || got > 0) logf(fmt::format("sync {}:{}: sent {}, got {}", host, port, sent, got));
  if (got > 0 && ext_) ext_->Merged(*this);
  return Status();
}

// ---- Invitations and replication ------------------------------------------------------------

base::Result<std::string> Node::Invite(const std::string& host) {
  invite::Reach reach;
  reach.Running = syncPort_ > 0;
  reach.Port = syncPort_;
  ASSIGN_OR_RETURN(invite::LinkResult lr, invite::Link(libraryDir(), reach, host, repo_->Config().Library,
                                                       repo_->Config().NodeID));
  return lr.link;
}

Node::Replicated Node::Replicate(const std::string& name) {
  if (!ext_) return Replicated{0, 0, base::Error("node: replicating a lake table needs the node's extension")};
  return ext_->Replicate(*repo_, name, ctx_);
}

// ---- Hooks of the sync server ---------------------------------------------------------------

bool Node::knownPeer(const std::string& nodeID) {
  auto peers = repo_->KnownPeers(0);
  if (!peers.ok()) return false;
  for (const repo::PeerInfo& p : *peers) {
    if (p.NodeID == nodeID) return true;
  }
  return false;
}

bool Node::seedAllowed(const std::string& remote) {
  if (remote.empty()) return false;
  std::string host = sync::HostOf(remote);
  if (host == "127.0.0.1" || host == "::1") return true;
  return knownAddr(remote);
}

bool Node::knownAddr(const std::string& remote) {
  if (remote.empty()) return false;
  const std::string host = sync::HostOf(remote);
  auto peers = repo_->KnownPeers(0);
  if (!peers.ok()) return false;
  for (const repo::PeerInfo& p : *peers) {
    if (!p.Host.empty() && p.Host == host) return true;
  }
  return false;
}

sync::HelloVerdict Node::admitHello(const std::string& nodeID, const std::string& secret) {
  sync::HelloVerdict v;
  // With InviteOnce an invitation admits the one node that used it first: a link that went further
  // than the device it was made for (copied, shown on a screen, kept after the join) lets nobody
  // else in.
  const bool invited = !secret.empty() && (cfg_.InviteOnce ? invite::Claim(libraryDir(), secret, nodeID)
                                                           : invite::IsIssued(libraryDir(), secret));
  if (nodeID == repo_->Config().NodeID || knownPeer(nodeID) || invited) {
    v.Admitted = true;
    return v;
  }
  // The secret itself never goes into the reason: the server logs it.
  if (secret.empty()) {
    v.Reason = "this node is not a known peer and holds no invitation";
  } else if (cfg_.InviteOnce && invite::IsIssued(libraryDir(), secret)) {
    v.Reason = "this node is not a known peer and its invitation was used by another node";
  } else {
    v.Reason = "this node is not a known peer and holds no valid invitation";
  }
  return v;
}

void Node::onHello(const sync::HelloInfo& h) {
  if (h.NodeID.empty() || h.NodeID == repo_->Config().NodeID) return;
  int port = h.ListenPort > 0 ? h.ListenPort : h.Port > 0 ? h.Port : h.AddrPort > 0 ? h.AddrPort : 0;
  if (port > 0) {
    repo::PeerInfo p;
    p.NodeID = h.NodeID;
    p.Host = h.Host;
    p.Port = port;
    p.Name = h.Name;
    p.XferPort = h.XferPort;
    p.WireTls = h.Tls;
    p.KeyHolder = h.Kh;
    p.Version = h.Version;
    p.DhtPort = h.DhtPort;
    p.Res = h.Res;
    p.QuicHost = h.QuicHost;
    p.QuicPort = h.QuicPort;
    p.QuicPub = h.QuicPub;
    p.QuicN = h.QuicN;
    (void)repo_->RememberPeer(p);
  }
  // Told once the peer's address is remembered: what the extension fetches from it dials that.
  if (ext_) ext_->Heard(*this, h.NodeID);
}

std::string Node::libraryDir() const {
  return std::filesystem::path(repo_->Root()).parent_path().string();
}

void Node::logf(const std::string& line) const { cfg_.Log(line); }

}  // namespace vexil::node
