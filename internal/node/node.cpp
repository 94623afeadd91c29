#include "appnode/node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "appnode/guard.h"
#include "appnode/pairing.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "invite/invite.h"
#include "lake/fetch/fetch.h"
#include "node/extension.h"
#include "node/node.h"
#include "peersync/replica.h"
#include "repo/repo.h"
#include "repo/sqlite.h"
#include "repo/tier.h"
#include "sync/announce.h"
#include "sync/dial.h"
#include "sync/requests.h"
#include "sync/round.h"
#include "node/reverse.h"

namespace quillfort::node {

namespace {

namespace vn = vexil::node;
namespace fs = std::filesystem;

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string hexBytes(const std::string& hex) {
  auto b = base::HexDecode(hex);
  return b.ok() ? std::move(b).value() : std::string();
}

// Wipes a secret held in a local (a private key's seed) when the scope ends, on every path.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { base::Wipe(s); }
};

bool hexOf(std::string_view s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Whether a link has the library name, node id and secret in the forms this program makes them:
// a character lost or changed in copying mostly breaks one of them.
bool madeWhole(const vexil::invite::Invite& inv) {
  constexpr std::string_view prefix = "quillfort-";
  const std::string_view lib = inv.Library;
  return lib.starts_with(prefix) && hexOf(lib.substr(prefix.size()), 32) && hexOf(inv.NodeID, 64) &&
         (inv.Secret.empty() || hexOf(inv.Secret, 32));
}

// What a failed join round says, in the user's words, when the device at the link's address
// answered but did not pair: it is another device than the one that made the link, it turned the
// link down, or it ended the connection. Otherwise nothing (the caller words it).
std::optional<std::string> joinRefused(const base::Status& st, const std::string& at,
                                       const vexil::invite::Invite& inv) {
  const std::string& m = st.message();
  // Turned away over a link that is not as it was made: it was damaged on its way here.
  if ((m.find("server identity mismatch") != std::string::npos || st.As<vexil::sync::Refusal>() != nullptr) &&
      !madeWhole(inv)) {
    return std::string(damagedLinkError);
  }
  if (m.find("server identity mismatch") != std::string::npos) {
    return fmt::format("the device at {} is not the one that made this link (it was set up again, or another "
                       "device has its address now): make a new link on the device that has your vault, and use "
                       "that one",
                       at);
  }
  if (const auto* why = st.As<vexil::sync::Refusal>()) {
    if (why->Reason.find("invitation was used by another") != std::string::npos) {
      return fmt::format("the other device at {} did not take this link: another device has paired with it already "
                         "(a link pairs one device): make a new link on your other device, and use that one",
                         at);
    }
    if (why->Reason.find("invitation") != std::string::npos) {
      // The device cannot tell a secret that ran out from one changed on the way: either way it
      // holds no such secret now.
      return fmt::format("the other device at {} did not take this link: it has run out (a link lasts a day, and "
                         "removing a device ends the links made before), or it was changed on the way: make a new "
                         "link on your other device, and use that one",
                         at);
    }
    return fmt::format("the other device at {} turned this device away: make a new link on your other device, and "
                       "use that one",
                       at);
  }
  // Reached, then closed on: a device that no longer holds the link's vault closes the connection
  // at the first word.
  if (m.rfind("dial", 0) != 0 && (m.find("EOF") != std::string::npos || m.find("reset by peer") != std::string::npos ||
                                  m.find("Broken pipe") != std::string::npos)) {
    return fmt::format("the device at {} ended the connection without pairing: the vault of this link may not be "
                       "on it any more. Make a new link on the device that has your vault, and use that one",
                       at);
  }
  return std::nullopt;
}

// Rounds of secure sync with the inviting device until one moves nothing.
base::Status join(const base::Context& ctx, const std::string& dir, const vexil::invite::Invite& inv,
                  const std::string& device, int port, const base::Logger& logf, int* rounds) {
  if (Exists(dir)) return base::Error("this device already has a library");
  auto made = vexil::repo::Repo::Init(dir, inv.Library, device);
  if (!made.ok()) return base::WrapAs(made.status(), "making the library here: " + made.status().message());
  std::unique_ptr<vexil::repo::Repo> r = std::move(made).value();
  struct Closer {
    vexil::repo::Repo* r;
    ~Closer() { (void)r->Close(); }
  } closer{r.get()};

  const vexil::repo::Config& c = r->Config();
  vexil::sync::SecCfg sec;
  sec.PrivSeed = hexBytes(c.PrivateKey);
  sec.Pub = hexBytes(c.PublicKey);
  sec.ExpectNodeID = inv.NodeID;
  WipeOnExit wipe{sec.PrivSeed};
  vexil::sync::Identity id;
  id.NodeID = c.NodeID;
  id.NodeName = c.NodeName;
  id.Invite = inv.Secret;

  vexil::sync::ListenPort.Set(port);
  vexil::peersync::RepoReplica local(*r);
  for (int round = 1; round <= joinRounds; ++round) {
    if (ctx.Done()) return ctx.Err();
    *rounds = round;
    auto res = vexil::sync::SyncWithSecure(inv.Host, inv.Port, inv.Library, id, local, joinRoundTimeout, &sec, ctx);
    if (!res.ok()) {
      if (ctx.Done()) return ctx.Err();
      if (auto said = joinRefused(res.status(), base::JoinHostPort(inv.Host, inv.Port), inv)) {
        return base::WrapAs(res.status(), *said);
      }
      if (round == 1) {
        return base::WrapAs(res.status(),
                            fmt::format("could not reach the other device at {}:{} ({}): are both on the same "
                                        "Wi-Fi, and is QuillFort open on it?",
                                        inv.Host, inv.Port, res.status().message()));
      }
      return res.status();
    }
    if (!res->PeerNode.empty() && res->PeerNode != inv.NodeID) {
      return base::Error("the device that answered is not the one that made the link");
    }
    if (round == 1 && !res->PeerNode.empty()) {
      vexil::repo::PeerInfo p;
      p.NodeID = res->PeerNode;
      p.Host = inv.Host;
      p.Port = inv.Port;
      p.Name = res->PeerName;
      p.XferPort = res->PeerXferPort;
      p.KeyHolder = res->PeerKh;
      p.Version = res->PeerVersion;
      p.WireTls = 1;
      (void)r->RememberPeer(p);
      logf(fmt::format("paired with {} at {}:{}", res->PeerName, inv.Host, inv.Port));
    }
    if (!res->PeerNode.empty() && !res->PeerBlobs.empty()) (void)r->StorePeerBlobs(res->PeerNode, res->PeerBlobs);
    if (res->Sent == 0 && res->Received == 0 && res->SnapshotFiles == 0) break;
  }
  return base::Status();
}

}  // namespace

std::string Dir(const std::string& dataDir) { return base::JoinPath(dataDir, "library"); }

namespace {

// Present in the library directory while a join is making the library: a start that finds it
// (the program ended mid-join) removes what the join left, so the device can pair again.
std::string joiningMark(const std::string& dir) { return (fs::path(dir) / ".quillfort-joining").string(); }

bool present(const std::string& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return !ec;
}

}  // namespace

bool Exists(const std::string& dir) { return present((fs::path(dir) / ".vexil").string()) && !present(joiningMark(dir)); }

base::Status undoUnfinishedJoin(const std::string& dir) {
  if (!present(joiningMark(dir))) return base::Status();
  // The half-made library first, its mark last: an end midway leaves the mark for the next start.
  RETURN_IF_ERROR(base::RemoveAll((fs::path(dir) / ".vexil").string()));
  return base::RemoveAll(dir);
}

std::string newLibraryName() { return "quillfort-" + base::RandomHex(32); }

std::string removedFile(const std::string& libraryDir) {
  fs::path p = fs::path(libraryDir).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  return (p.parent_path() / "removed-devices.json").string();
}

std::string removedSelfFile(const std::string& libraryDir) {
  fs::path p = fs::path(libraryDir).lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  return (p.parent_path() / "removed-self.json").string();
}

namespace {

// The record of removedSelfFile; none when missing or not such an object.
std::optional<vault::RemovedDevice> loadRemovedSelf(const std::string& file) {
  auto data = base::ReadFile(file);
  if (!data.ok()) return std::nullopt;
  auto j = base::ParseJson(*data);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  vault::RemovedDevice r;
  auto text = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.ID = text("id");
  r.Name = text("name");
  r.By = text("by");
  if (auto it = j->find("at"); it != j->end() && it->is_number_integer()) r.At = it->get<int64_t>();
  if (r.ID.empty()) return std::nullopt;
  return r;
}

}  // namespace

base::WallTime seen(int64_t v) {
  if (v <= 0) return base::WallTime{};
  if (v <= 1'000'000'000'000LL) {
    // Seconds beyond what the clock can hold (centuries ahead) read as the latest time it can.
    constexpr int64_t most = std::chrono::duration_cast<std::chrono::seconds>(base::WallTime::duration::max()).count();
    if (v > most) return base::WallTime::max();
    return base::WallTime(std::chrono::seconds(v));
  }
  return base::WallTime(std::chrono::milliseconds(v));
}

Node::Node() = default;

Node::~Node() { Stop(); }

bool OutOfRoom(const std::string& path, const base::Status& st) {
  if (st.ok()) return false;
  const std::string& m = st.message();
  if (m == diskFullAtStart || vexil::repo::sql::IsFull(st)) return true;
  if (m.find("SQLITE_IOERR") == std::string::npos && m.find("disk I/O error") == std::string::npos) return false;
  // The nearest folder that exists: a failed join removes the library folder again.
  fs::path p = path;
  struct statvfs sv {};
  while (::statvfs(p.c_str(), &sv) != 0) {
    if (!p.has_parent_path() || p.parent_path() == p) return false;
    p = p.parent_path();
  }
  // Less than the room the database needs to open (its shared-memory file grows in 32 KiB steps,
  // its log by pages): an I/O error there is the disk's want of room.
  constexpr unsigned long long kRoom = 1ull << 20;
  return static_cast<unsigned long long>(sv.f_bavail) * sv.f_frsize < kRoom;
}

base::Result<std::unique_ptr<Node>> Node::Start(Config cfg, const base::Context& ctx) {
  const std::string dir = cfg.Dir;
  auto n = start(std::move(cfg), ctx);
  if (!n.ok() && !dir.empty() && OutOfRoom(dir, n.status())) {
    return base::WrapAs(n.status(), std::string(diskFullAtStart));
  }
  return n;
}

base::Result<std::unique_ptr<Node>> Node::start(Config cfg, const base::Context& ctx) {
  if (cfg.Dir.empty()) return base::Error("the node needs a directory");
  const int port = cfg.Port != 0 ? cfg.Port : SyncPort;
  vexil::sync::ListenPort.Set(port);
  RETURN_IF_ERROR(undoUnfinishedJoin(cfg.Dir));
  const bool existed = Exists(cfg.Dir);
  base::Logger logf = cfg.Log ? cfg.Log : base::Logger([](std::string_view) {});

  bool joined = false;
  Node::JoinStats stats;
  std::string link = trim(cfg.Join);
  std::optional<vexil::invite::Invite> inv;
  if (!link.empty()) {
    auto parsed = vexil::invite::Parse(link);
    if (!parsed.ok()) {
      if (!existed) (void)base::MakeDirs(cfg.Dir, 0700);
      return base::WrapAs(parsed.status(), "that is not a QuillFort pairing link: " + parsed.status().message());
    }
    if (parsed->Library.rfind("quillfort-", 0) != 0) {
      if (!existed) (void)base::MakeDirs(cfg.Dir, 0700);
      return base::Error("that link is for another app's library, not a QuillFort vault");
    }
    inv = std::move(parsed).value();
  }

  if (!existed) {
    RETURN_IF_ERROR(base::MakeDirs(cfg.Dir, 0700));
    if (inv) {
      auto t0 = std::chrono::steady_clock::now();
      RETURN_IF_ERROR(base::WriteFile(joiningMark(cfg.Dir), "", 0600));
      base::Status st = join(ctx, cfg.Dir, *inv, cfg.Device, port, logf, &stats.Rounds);
      if (!st.ok()) {
        (void)base::RemoveAll(cfg.Dir);
        return st;
      }
      if (::unlink(joiningMark(cfg.Dir).c_str()) != 0) {
        st = base::Errorf("{}: {}", joiningMark(cfg.Dir), std::strerror(errno));
        (void)base::RemoveAll(cfg.Dir);
        return st;
      }
      stats.RoundsTime = std::chrono::steady_clock::now() - t0;
      joined = true;
    } else {
      auto r = vexil::repo::Repo::Init(cfg.Dir, newLibraryName(), cfg.Device);
      if (!r.ok()) return r.status();
      RETURN_IF_ERROR((*r)->Close());
    }
  } else if (inv) {
    // A link for the library already here opens it; one for another library changes nothing.
    auto r = vexil::repo::Repo::Open(cfg.Dir);
    if (!r.ok()) return r.status();
    std::string here = (*r)->Config().Library;
    (void)(*r)->Close();
    if (here != inv->Library) return base::Error("this device already has a library");
  }

  std::unique_ptr<Node> w(new Node());
  w->dir_ = cfg.Dir;
  w->log_ = logf;
  w->onSync_ = cfg.OnSync;
  w->guard_ = Guard::Load(removedFile(cfg.Dir));
  w->removedHere_ = loadRemovedSelf(removedSelfFile(cfg.Dir));
  auto [wctx, cancel] = base::Context::WithCancel(base::Context::Background());
  w->ctx_ = wctx;
  w->cancel_ = cancel;

  vn::Config ec;
  ec.Dir = cfg.Dir;
  ec.Listen = port;
  std::shared_ptr<Guard> g = w->guard_;
  ec.Tune = [g, self = w.get()](vexil::sync::Server& s) {
    s.Access = g;
    // What a peer pushed is fetched at once, not at the next pass: until its bytes are here, an
    // open form cannot follow the newer version. The peer has just synced with this node, so no
    // pass is needed for it.
    s.OnMerged = [self] { self->FetchNow(); };
    // A device joining by a link is known from its first hello (its later rounds, and its passes
    // once it has joined, are admitted as a known peer's), but it is not dialled until it has
    // finished joining: a join killed midway is undone on that device, and a device that is gone
    // must not be dialled pass after pass. So it is known without an address until it dials as a
    // member (a hello without the link's secret), which the joining rounds never do. It is listed
    // from that first hello all the same, as not finished joining, and recorded in the vault, so
    // that whoever a link admitted is seen, and can be removed, here and on every other device.
    auto remember = s.OnHello;
    s.OnHello = [remember, self](const vexil::sync::HelloInfo& h) {
      if (!h.Invite.empty()) {
        vexil::sync::HelloInfo joining = h;
        joining.Host.clear();
        if (remember) remember(joining);
        self->recordDevice(h);
        return;
      }
      if (remember) remember(h);
      self->joined(h);
    };
    // A paired device that this one cannot dial hands over its versions on the connection it
    // opened (a push streamed inline); only a version the catalog names is taken, checked whole.
    s.OnPull = [](const std::string&, const std::string&, int) {
      return base::Error("versions are taken on the pushing connection only");
    };
    s.OnPullInline = [self](const std::string& hash,
                            const std::function<base::Result<vexil::sync::InlinePart>()>& next) {
      base::Status st = vn::TakeInline(self->Repo(), hash, next);
      if (st.ok()) self->FetchNow();  // the vault reads it after the next fetch
      return st;
    };
  };
  ec.API = vn::Off;
  ec.NoChannels = true;
  ec.SyncEvery = vn::Off;
  ec.Converge = true;
  // A link pairs one device: the one that used it first.
  ec.InviteOnce = true;
  ec.FollowEvery = vn::Off;
  ec.Log = logf;
  // The engine node's core alone: the desktop runs no console, lake, channels or decisions.
  auto started = vn::Node::Start(ec, nullptr);
  if (!started.ok()) return started.status();
  w->n_ = std::move(started).value();
  w->hellos_.store(&w->n_->Repo());

  w->forgetRemoved();
  if (joined) {
    auto t0 = std::chrono::steady_clock::now();
    {
      // The first fetch of a large vault (a holder's fetch may stall for minutes) ends when the
      // caller gives up, the program closing: the node is not the caller's yet, so its Stop
      // cannot end it. What is still missing comes with the passes of the next start.
      vexil::sync::OnCancel gaveUp(ctx, [cancel = w->cancel_] { cancel(); });
      w->pull();
    }
    if (ctx.Done()) {
      w->Stop();
      return ctx.Err();
    }
    stats.PullTime = std::chrono::steady_clock::now() - t0;
    w->joined_ = stats;
    // The inviting device lists this one from its first sync as a member: that comes at once.
    std::lock_guard<std::mutex> l(w->loopMu_);
    w->kicked_ = true;
  }
  w->thread_ = std::thread([p = w.get()] { p->loop(); });
  return w;
}

void Node::Stop() {
  std::call_once(stopped_, [this] {
    if (cancel_) cancel_();
    {
      std::lock_guard<std::mutex> l(loopMu_);
      stopping_ = true;
    }
    loopCv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (n_) {
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), stopWait);
      (void)n_->Stop(ctx);
      cancel();
    }
  });
}

std::string Node::Library() const { return n_->Repo().Config().Library; }
std::string Node::DeviceName() const { return n_->Repo().Config().NodeName; }
std::string Node::ID() const { return n_->Repo().Config().NodeID; }
int Node::Port() const { return n_->Port(); }
vexil::repo::Repo& Node::Repo() { return n_->Repo(); }

// ---- Sync loop ----

void Node::Kick() {
  {
    std::lock_guard<std::mutex> l(loopMu_);
    kicked_ = true;
  }
  loopCv_.notify_all();
}

void Node::FetchNow() {
  {
    std::lock_guard<std::mutex> l(loopMu_);
    fetchAsked_ = true;
  }
  loopCv_.notify_all();
}

void Node::loop() {
  auto next = std::chrono::steady_clock::now() + syncEvery;
  for (;;) {
    bool pass = true;
    {
      std::unique_lock<std::mutex> l(loopMu_);
      loopCv_.wait_until(l, next, [this] { return stopping_ || kicked_ || fetchAsked_; });
      if (stopping_) return;
      const bool due = std::chrono::steady_clock::now() >= next;
      pass = kicked_ || due;
      kicked_ = false;
      fetchAsked_ = false;
      if (due) next += syncEvery;
      while (next <= std::chrono::steady_clock::now()) next += syncEvery;
    }
    if (pass) {
      Sync();
    } else {
      pull();
    }
    if (ctx_.Done()) return;
    if (onSync_) onSync_();
  }
}

std::pair<base::WallTime, std::string> Node::Sync() {
  std::lock_guard<std::mutex> one(passMu_);
  forgetRemoved();
  const std::map<std::string, int64_t> seenBefore = lastSeen();
  vn::Node::PassOutcome pass = n_->Sync(ctx_);
  pushHeld(seenBefore);
  for (const auto& [peer, refusal] : pass.Refused) {
    const auto* why = refusal.As<vexil::sync::Refusal>();
    if (why != nullptr && why->Reason == removedReason) removedBy(peer.NodeID, peer.Name, why->Fields);
  }
  base::Status err = fetchMissing();
  if (ctx_.Done()) return {LastSync().first, ctx_.Err().message()};
  // A pass in which no peer could be reached is not a clean one.
  if (err.ok() && pass.Tried > 0 && pass.Reached == 0) err = pass.LastErr;
  if (!StorageFull().empty()) err = base::Error(std::string(diskFullError));
  auto outcome = note(err);
  std::lock_guard<std::mutex> l(mu_);
  ++passes_;
  return outcome;
}

void Node::pull() {
  std::lock_guard<std::mutex> one(passMu_);
  base::Status st = fetchMissing();
  if (!ctx_.Done()) note(st);
}

base::Status Node::fetchMissing() {
  auto heads = Heads("quillfort.");
  if (!heads.ok()) return heads.status();
  if (ctx_.Done()) return ctx_.Err();
  std::vector<std::string> missing;
  for (const vault::Blob& b : *heads) {
    if (!n_->Repo().HasBlobLocal(b.Hash)) missing.push_back(b.Hash);
  }
  if (missing.empty()) return base::Status();
  // All of them in one batch: several connections per holder at once and the downloads adopted
  // together, rather than one blob's connection, checks and syncs after another's.
  std::vector<base::Status> sts = vexil::lake::FetchBlobs(n_->Repo(), missing, ctx_);
  if (ctx_.Done()) return ctx_.Err();
  base::Status kept;
  std::set<std::string> keptFrom;  // the devices that made the versions whose failure is kept
  std::vector<std::string> failed;
  for (size_t i = 0; i < missing.size(); ++i) {
    const base::Status& st = sts[i];
    if (!st.ok()) {
      // A version that only a removed device stored can never come: the vault says so once, a
      // pass does not fail over it every time.
      if (const std::string from = Origin(missing[i]); !guard_->denies(from)) {
        kept = base::WrapAs(st, fmt::format("fetching {}: {}", missing[i].substr(0, 10), st.message()));
        keptFrom.insert(from);
      }
      failed.push_back(missing[i]);
    }
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    fetchErr_ = kept.ok() ? std::string() : kept.message();
    fetchFrom_ = std::move(keptFrom);
  }
  // Until a version arrives (or when it never can: its only holder was removed) the vault shows
  // the version it replaced. A device paired since may not hold that one either: fetch it, and
  // further back as long as those cannot be fetched. Their failures are not this pass's news.
  std::set<std::string> asked(missing.begin(), missing.end());
  for (int depth = 0; depth < kFetchBack && !failed.empty(); ++depth) {
    std::vector<std::string> before, further;
    for (const std::string& h : failed) {
      auto parents = Replaced(h);
      if (!parents.ok()) continue;
      for (const std::string& p : *parents) {
        if (!asked.insert(p).second || n_->Repo().HasBlobLocal(p)) continue;
        before.push_back(p);
      }
    }
    if (before.empty()) break;
    std::vector<base::Status> got = vexil::lake::FetchBlobs(n_->Repo(), before, ctx_);
    if (ctx_.Done()) return ctx_.Err();
    for (size_t i = 0; i < before.size(); ++i) {
      if (!got[i].ok()) further.push_back(before[i]);
    }
    failed = std::move(further);
  }
  return kept;
}

std::map<std::string, int64_t> Node::lastSeen() {
  std::map<std::string, int64_t> out;
  auto known = n_->Repo().KnownPeers(0);
  if (!known.ok()) return out;
  for (const auto& p : *known) out[p.NodeID] = p.LastSeen;
  return out;
}

void Node::pushHeld(const std::map<std::string, int64_t>& seenBefore) {
  if (ctx_.Done()) return;
  const vexil::repo::Config& c = n_->Repo().Config();
  auto known = n_->Repo().KnownPeers(0);
  if (!known.ok()) return;
  // Only the devices this pass reached: one that cannot be reached is not dialled again here.
  std::erase_if(*known, [&](const auto& p) {
    if (p.NodeID == c.NodeID || guard_->denies(p.NodeID) || p.Host.empty() || p.Port <= 0) return true;
    auto was = seenBefore.find(p.NodeID);
    return p.LastSeen <= 0 || (was != seenBefore.end() && was->second >= p.LastSeen);
  });
  if (known->empty()) return;
  auto heads = Heads("quillfort.");
  if (!heads.ok()) return;
  std::vector<std::string> held;
  for (const vault::Blob& b : *heads) {
    if (n_->Repo().HasBlobLocal(b.Hash)) held.push_back(b.Hash);
  }
  if (held.empty()) return;
  const std::map<std::string, std::vector<std::string>> holders = n_->Repo().HolderNodesOf(held);
  vexil::sync::Identity id;
  id.NodeID = c.NodeID;
  id.NodeName = c.NodeName;
  vexil::sync::SecCfg sec;
  sec.PrivSeed = hexBytes(c.PrivateKey);
  sec.Pub = hexBytes(c.PublicKey);
  WipeOnExit wipe{sec.PrivSeed};
  vexil::peersync::RepoReplica local(n_->Repo());
  for (const auto& p : *known) {
    for (const std::string& h : held) {
      if (ctx_.Done()) return;
      auto it = holders.find(h);
      if (it != holders.end() && std::find(it->second.begin(), it->second.end(), p.NodeID) != it->second.end()) continue;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (pushed_.contains({p.NodeID, h})) continue;
      }
      sec.ExpectNodeID = p.NodeID;
      vexil::sync::PushOptions opts;
      auto lease = n_->Repo().LeaseBlobs({h});
      opts.BlobPath = n_->Repo().BlobPath(h);
      base::Status st = vexil::sync::PushWith(p.Host, static_cast<int>(p.Port), c.Library, id, local, h, 0, &sec,
                                             pushTimeout, &opts);
      if (!st.ok()) {
        log_(fmt::format("quillfort: handing {} to {}: {}", h.substr(0, 10), p.Name, st.message()));
        break;  // the next pass tries again
      }
      std::lock_guard<std::mutex> l(mu_);
      pushed_.insert({p.NodeID, h});
    }
  }
}

std::pair<base::WallTime, std::string> Node::note(const base::Status& err) {
  std::lock_guard<std::mutex> l(mu_);
  if (!err.ok()) {
    lastErr_ = err.message();
  } else {
    lastErr_.clear();
    lastSync_ = std::chrono::system_clock::now();
  }
  return {lastSync_, lastErr_};
}

std::pair<base::WallTime, std::string> Node::LastSync() const {
  std::lock_guard<std::mutex> l(mu_);
  return {lastSync_, lastErr_};
}

bool Node::FailedOnRemovedOnly() const {
  std::set<std::string> from;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (lastErr_.empty() || lastErr_ != fetchErr_ || fetchFrom_.empty()) return false;
    from = fetchFrom_;
  }
  return std::all_of(from.begin(), from.end(), [this](const std::string& id) { return guard_->denies(id); });
}

int Node::Passes() const {
  std::lock_guard<std::mutex> l(mu_);
  return passes_;
}

// ---- Storage ----

base::Result<std::vector<vault::Blob>> Node::Heads(std::string_view prefix) {
  ASSIGN_OR_RETURN(auto files, n_->Repo().ListFiles(false));
  std::vector<vault::Blob> out;
  for (const auto& f : files) {
    if (f.Name.compare(0, prefix.size(), prefix) == 0 && f.Name.size() >= prefix.size()) {
      out.push_back(vault::Blob{f.Name, f.Hash});
    }
  }
  return out;
}

base::Status Node::Put(std::string_view name, std::string_view data, const std::vector<std::string>& replaces) {
  return addVersion(n_->Repo(), name, data, replaces, {});
}

base::Status Node::addVersion(vexil::repo::Repo& repo, std::string_view name, std::string_view data,
                              const std::vector<std::string>& replaces,
                              const std::map<std::string, std::string>& meta) {
  const std::string tmpDir = base::JoinPath(dir_, ".quillfort-tmp");
  RETURN_IF_ERROR(base::MakeDirs(tmpDir, 0700));
  std::string path = base::JoinPath(tmpDir, "put-XXXXXX");
  int fd = ::mkstemp(path.data());
  if (fd < 0) return base::Errorf("{}: {}", tmpDir, std::strerror(errno));
  struct Remover {
    std::string& p;
    ~Remover() { ::unlink(p.c_str()); }
  } remover{path};
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Errorf("{}: {}", path, std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Errorf("{}: {}", path, std::strerror(errno));

  vexil::repo::AddOpts opts;
  opts.Name = std::string(name);
  opts.Meta = meta;
  if (!replaces.empty()) opts.Update = replaces.front();
  auto added = repo.AddFileFull(path, opts);
  if (!added.ok()) return added.status();
  if (replaces.size() > 1) {
    // The further versions replaced are removed, and linked as replaced too: a later merge of
    // this login finds the version all of them came from through any of them.
    base::Json list = base::Json::array();
    for (auto it = replaces.begin() + 1; it != replaces.end(); ++it) {
      if (*it != added->Hash) {
        list.push_back(base::Json{{"type", "rel_add"},
                                  {"body", base::Json{{"from", added->Hash}, {"to", *it}, {"rel", "prev-version"}}}});
      }
      list.push_back(base::Json{{"type", "file_rm"}, {"body", base::Json{{"hash", *it}}}});
    }
    base::Json body = base::Json::object();
    body["ops"] = std::move(list);
    auto op = repo.AppendOp("txn", body);
    if (!op.ok()) return op.status();
  }
  Kick();
  return base::Status();
}

base::Result<std::string> Node::Read(std::string_view hash) {
  std::string h(hash);
  if (n_->Repo().HasBlobLocal(h)) {
    auto data = n_->Repo().ReadLocalBlobChecked(h);
    if (data.ok()) {
      std::lock_guard<std::mutex> l(mu_);
      damaged_.erase(h);
      return data;
    }
    if (!data.status().Is(vexil::repo::ErrDamagedBlob)) return data.status();
    // The damaged copy is gone: a pass fetches the blob again from a paired device that holds it.
    if (log_) log_(fmt::format("quillfort: {}", data.status().message()));
    {
      std::lock_guard<std::mutex> l(mu_);
      damaged_.insert(h);
    }
    Kick();
    return base::WrapAs(data.status(), fmt::format("the copy of {} here was damaged and has been removed; a "
                                                   "paired device sends it again",
                                                   h.substr(0, 10)));
  }
  return base::Errorf("{} has not arrived from a paired device yet", h.substr(0, 10));
}

std::string Node::Origin(std::string_view hash) {
  auto lease = n_->Repo().DB().Acquire();
  if (!lease.ok()) return std::string();
  auto st = (*lease)->Query("SELECT COALESCE(origin, '') FROM files WHERE hash = ?", std::string(hash));
  if (!st.ok()) return std::string();
  auto row = st->Step();
  return row.ok() && *row ? st->Text(0) : std::string();
}

std::optional<base::WallTime> Node::HeldSince(std::string_view hash) {
  // A version's blob is written once, when it is stored here or its download is adopted.
  if (!n_->Repo().HasBlobLocal(std::string(hash))) return std::nullopt;
  struct stat st {};
  if (::stat(n_->Repo().BlobPath(std::string(hash)).c_str(), &st) != 0) return std::nullopt;
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

base::Result<std::vector<std::string>> Node::Replaced(std::string_view hash) {
  // The version's live "prev-version" relations: the versions its addition named as replaced.
  ASSIGN_OR_RETURN(auto lease, n_->Repo().DB().Acquire());
  ASSIGN_OR_RETURN(auto st, lease->Query("SELECT to_hash FROM relations WHERE from_hash = ? AND "
                                         "type = 'prev-version' AND deleted = 0 ORDER BY to_hash",
                                         std::string(hash)));
  std::vector<std::string> out;
  RETURN_IF_ERROR(st.ForEachRow([&](const vexil::repo::sql::Stmt& row) { out.push_back(row.Text(0)); }));
  return out;
}

int Node::Damaged() { return static_cast<int>(DamagedVersions().size()); }

std::vector<std::string> Node::DamagedVersions() {
  std::vector<std::string> hashes;
  {
    std::lock_guard<std::mutex> l(mu_);
    hashes.assign(damaged_.begin(), damaged_.end());
  }
  std::vector<std::string> out;
  for (const std::string& h : hashes) {
    if (!n_->Repo().HasBlobLocal(h)) {
      out.push_back(h);
      continue;
    }
    std::lock_guard<std::mutex> l(mu_);
    damaged_.erase(h);
  }
  return out;
}

std::string Node::StorageFull() { return n_->Repo().StorageFull(); }

void Node::joined(const vexil::sync::HelloInfo& h) {
  vexil::repo::Repo* r = hellos_.load();
  if (r == nullptr || h.NodeID.empty() || h.Host.empty()) return;
  const int port = h.ListenPort > 0 ? h.ListenPort : h.Port > 0 ? h.Port : h.AddrPort > 0 ? h.AddrPort : 0;
  if (port <= 0) return;
  // Only a device known without an address (one that joined here) gets the one it dials from.
  auto lease = r->DB().Acquire();
  if (!lease.ok()) return;
  auto changed = (*lease)->ExecChanges(
      "UPDATE known_peers SET host = ?, port = ? WHERE node_id = ? AND COALESCE(host, '') = ''", h.Host,
      int64_t{port}, h.NodeID);
  if (changed.ok() && *changed > 0) {
    (void)r->AddPeerAddr(h.NodeID, h.Host, port, "hello");
    log_(fmt::format("{} finished joining from {}", h.Name, base::JoinHostPort(h.Host, port)));
    recordDevice(h);  // its joining hellos may have come before this node ran
  }
}

void Node::recordDevice(const vexil::sync::HelloInfo& h) {
  vexil::repo::Repo* r = hellos_.load();
  if (r == nullptr || h.NodeID.empty() || h.NodeID == r->Config().NodeID) return;
  const std::string name = std::string(devicePrefix) + h.NodeID;
  std::lock_guard<std::mutex> one(recordMu_);
  auto files = r->ListFilesNamed(name);
  if (!files.ok() || !files->empty()) return;  // recorded already, here or by another device
  const int64_t at = base::NowUnixMillis();
  base::Json j = base::Json::object();
  j["id"] = h.NodeID;
  j["name"] = h.Name;
  j["at"] = at;
  base::Status st = addVersion(*r, name, j.dump(), {}, {{"name", h.Name}, {"at", std::to_string(at)}});
  if (!st.ok()) log_(fmt::format("quillfort: recording the device {}: {}", h.Name, st.message()));
}

std::vector<Peer> Node::Peers() {
  auto known = n_->Repo().KnownPeers(0);
  if (!known.ok()) return {};
  const std::string me = ID();
  std::vector<Peer> out;
  for (const auto& p : *known) {
    // A device without an address has not finished joining (see Start).
    if (p.NodeID == me || guard_->denies(p.NodeID) || p.Host.empty()) continue;
    out.push_back(Peer{p.Name, p.NodeID, p.Host, p.Port, seen(p.LastSeen)});
  }
  std::sort(out.begin(), out.end(), [](const Peer& a, const Peer& b) { return a.LastSeen > b.LastSeen; });
  return out;
}

namespace {

std::string lowerText(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::vector<Peer> Node::Devices() {
  vexil::repo::Repo& r = n_->Repo();
  const std::string me = ID();
  std::map<std::string, Peer> byID;
  auto known = r.KnownPeers(0);
  if (known.ok()) {
    for (const auto& p : *known) {
      if (p.NodeID == me || guard_->denies(p.NodeID)) continue;
      Peer d{p.Name, p.NodeID, p.Host, p.Port, seen(p.LastSeen)};
      d.Joining = p.Host.empty();  // see Start
      byID.emplace(p.NodeID, std::move(d));
    }
  }
  // The vault's device records, for the devices only other devices know. Each device keeps its
  // earliest record (two devices may record one device at once: both versions are current).
  struct Rec {
    std::string name, through;
    int64_t at = 0;
  };
  std::map<std::string, Rec> recs;
  std::vector<std::array<std::string, 3>> rows;  // hash, name, author
  if (auto lease = r.DB().Acquire(); lease.ok()) {
    // The names that begin with the prefix, read through the index on names.
    std::string past(devicePrefix);
    past.back() = static_cast<char>(past.back() + 1);
    auto st = (*lease)->Query("SELECT hash, name, COALESCE(origin, '') FROM files WHERE deleted = 0 AND name >= ? AND "
                              "name < ?",
                              std::string(devicePrefix), past);
    if (st.ok()) {
      (void)st->ForEachRow([&](const vexil::repo::sql::Stmt& row) {
        rows.push_back({row.Text(0), row.Text(1), row.Text(2)});
      });
    }
  }
  for (const auto& [hash, docName, author] : rows) {
    const std::string id = lowerText(docName.substr(devicePrefix.size()));
    if (id.empty()) continue;
    auto meta = r.GetMeta(hash);
    Rec rec;
    rec.name = meta["name"];
    rec.through = author;
    const std::string& t = meta["at"];
    if (std::from_chars(t.data(), t.data() + t.size(), rec.at).ec != std::errc()) rec.at = 0;
    auto it = recs.find(id);
    if (it == recs.end() || (rec.at > 0 && (it->second.at <= 0 || rec.at < it->second.at))) recs[id] = rec;
  }
  auto nameOf = [&](const std::string& id) {
    if (id == me) return DeviceName();
    if (auto it = byID.find(id); it != byID.end() && !it->second.Name.empty()) return it->second.Name;
    if (auto it = recs.find(id); it != recs.end() && !it->second.name.empty()) return it->second.name;
    return id.substr(0, 8);
  };
  const int64_t now = base::NowUnixMillis();
  std::vector<Peer> out;
  for (const auto& [id, d] : byID) out.push_back(d);
  for (const auto& [id, rec] : recs) {
    if (id == me || byID.contains(id) || guard_->denies(id)) continue;
    // When the vault last heard of it: its record, or its newest change when later (never ahead
    // of this device's clock).
    int64_t heard = rec.at;
    if (auto lease = r.DB().Acquire(); lease.ok()) {
      // An author's newest operation is its last: one index seek.
      auto st = (*lease)->Query("SELECT ts FROM ops WHERE node_id = ? ORDER BY seq DESC LIMIT 1", id);
      if (st.ok()) {
        auto row = st->Step();
        if (row.ok() && *row) heard = std::max(heard, st->Int64(0));
      }
    }
    Peer d;
    d.Name = rec.name.empty() ? id.substr(0, 8) : rec.name;
    d.ID = id;
    d.LastSeen = seen(std::min(heard, now));
    d.Through = nameOf(rec.through);
    out.push_back(std::move(d));
  }
  std::sort(out.begin(), out.end(), [](const Peer& a, const Peer& b) {
    const std::string la = lowerText(a.Name), lb = lowerText(b.Name);
    return la != lb ? la < lb : a.ID < b.ID;
  });
  return out;
}

// ---- Links ----

base::Result<std::string> Node::Invite() {
  auto addrs = Addresses();
  if (addrs.empty()) {
    return base::Error("this device has no address on a local network: join the same Wi-Fi as the other device");
  }
  return InviteAt(addrs.front());
}

base::Result<std::string> Node::InviteAt(const std::string& host) {
  return n_->Invite(base::JoinHostPort(host, n_->Port()));
}

// ---- Removal ----

std::pair<bool, base::Status> Node::Remove(const std::vector<std::string>& ids) {
  bool grew = false;
  auto [self, err] = guard_->Add(ids, ID(), &grew);
  // A removal ends every invitation issued before it: a link the removed device (or whoever holds
  // it) kept would otherwise let it join again as a new device.
  if (grew) {
    base::Status ended = vexil::invite::EndIssued(dir_);
    if (!ended.ok() && err.ok()) err = base::WrapAs(ended, "ending the open invitations: " + ended.message());
  }
  if (!err.ok()) return {self, err};
  forgetRemoved();
  return {self, base::Status()};
}

bool Node::Removed(const std::string& id) const { return guard_->denies(id); }

void Node::Describe(const std::vector<vault::RemovedDevice>& list) {
  for (const auto& r : list) guard_->Describe(r.ID, r.By, r.At);
}

std::optional<vault::RemovedDevice> Node::RemovedHere() const {
  std::lock_guard<std::mutex> l(mu_);
  return removedHere_;
}

void Node::removedBy(const std::string& peerID, const std::string& peerName, const vexil::bencode::Dict& told) {
  std::string note;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!removedHere_) {
      // The first word of a removal stands: later refusals (other devices learning of it) keep it.
      vault::RemovedDevice r;
      r.ID = ID();
      r.Name = DeviceName();
      const std::string* by = vexil::bencode::GetString(told, "by");
      r.By = by != nullptr && !by->empty() ? *by : peerName;
      std::optional<int64_t> at = vexil::bencode::GetInt(told, "at");
      r.At = at && *at > 0 ? *at : base::NowUnixMillis();
      base::Json j = base::Json::object();
      j["id"] = r.ID;
      j["name"] = r.Name;
      j["at"] = r.At;
      j["by"] = r.By;
      base::Status st = base::WriteFileAtomic(removedSelfFile(dir_), j.dump(), 0600);
      if (!st.ok()) note = "keeping the removal of this device: " + st.message();
      removedHere_ = std::move(r);
    }
  }
  if (!note.empty()) log_(note);
  log_(fmt::format("{} refused this device: it was removed from the vault; no longer dialling it", peerName));
  // Never dialled again: it refuses this device for good.
  (void)n_->Repo().ForgetPeer(peerID);
}

void Node::forgetRemoved() {
  auto known = n_->Repo().KnownPeers(0);
  if (!known.ok()) return;
  for (const auto& p : *known) {
    if (guard_->denies(p.NodeID)) (void)n_->Repo().ForgetPeer(p.NodeID);
  }
}

}  // namespace quillfort::node
