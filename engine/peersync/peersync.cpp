/*
 * Runs sync rounds with a peer and keeps what they teach. OnceWithin does one round: it refills
 * the dialler's memories from the known peers, picks the node that must answer, syncs, and then
 * records the peer's details and addresses. ConvergeWithin repeats it until nothing is left to
 * exchange, an error, the context's end or the round limit. Rounds that end without a backlog also
 * set a time in g_caught, from which PeersSyncedUntil works out how far the known peers have
 * caught up; that map is in memory and guarded by g_caughtMu.
 */
#include "peersync/peersync.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/net.h"
#include "sync/dial.h"

namespace vexil::peersync {

namespace {

// A whole number above 0 from the environment variable, blanks trimmed; nullopt otherwise.
std::optional<int64_t> PositiveFromEnv(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view s(raw);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Checked before multiplying, so v * 10 stays far inside int64_t however many digits follow.
    if (v > 1'000'000'000) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  if (v <= 0) return std::nullopt;
  return v;
}

// Up to two addresses, the peer's host with quic_port and then quic_host with quic_pub; a port of
// 0 or an empty quic_host leaves its entry out, so the list may be empty.
std::vector<std::string> QuicCandidates(const std::string& host, int quic_port, const std::string& quic_host,
                                        int quic_pub) {
  std::vector<std::string> c;
  if (quic_port > 0) c.push_back(base::JoinHostPort(host, quic_port));
  if (!quic_host.empty() && quic_pub > 0) c.push_back(base::JoinHostPort(quic_host, quic_pub));
  return c;
}

}  // namespace

int MaxRounds() {
  auto v = PositiveFromEnv("VEXIL_SYNC_ROUNDS");
  return v ? static_cast<int>(*v) : 50;
}

std::chrono::nanoseconds Timeout() {
  auto v = PositiveFromEnv("VEXIL_SYNC_TIMEOUT");
  return v ? std::chrono::nanoseconds(std::chrono::seconds(*v)) : std::chrono::nanoseconds(std::chrono::seconds(15));
}

base::Result<sync::Result> Once(repo::Repo& r, sync::Peer& p, const std::string& host, int port) {
  return OnceWithin(r, p, host, port, Timeout(), "");
}

namespace {

// Guards g_caught, which starts empty in each process: until a peer catches up again,
// PeersSyncedUntil counts it as 0.
std::mutex g_caughtMu;
// This node's id -> peer node id -> since.
std::map<std::string, std::map<std::string, int64_t>> g_caught;

}  // namespace

void NoteCaughtUp(repo::Repo& r, const std::string& peerNode, int64_t sinceMs) {
  if (peerNode.empty()) return;
  std::lock_guard<std::mutex> l(g_caughtMu);
  int64_t& at = g_caught[r.Config().NodeID][peerNode];
  // The time does not move back: a round that began earlier but ended later than another must not
  // lower it.
  at = std::max(at, sinceMs);
}

// The earliest caught-up time among the known peers: with peers at 5000 and 3000 it is 3000, and
// one with no noted time makes it 0. With no other peer it is the present, as nobody is behind; if
// the peers cannot be read it is 0, the answer that claims least.
int64_t PeersSyncedUntil(repo::Repo& r) {
  auto known = r.KnownPeers(0);
  if (!known.ok()) return 0;
  const std::string self = r.Config().NodeID;
  std::optional<int64_t> until;
  std::lock_guard<std::mutex> l(g_caughtMu);
  const auto mine = g_caught.find(self);
  for (const auto& p : *known) {
    if (p.NodeID.empty() || p.NodeID == self) continue;
    int64_t at = 0;
    if (mine != g_caught.end())
      if (auto it = mine->second.find(p.NodeID); it != mine->second.end()) at = it->second;
    until = until ? std::min(*until, at) : at;
  }
  return until ? *until : base::NowUnixMillis();
}

base::Result<sync::Result> Once(repo::Repo& r, const std::string& host, int port) {
  RepoReplica local(r);
  return OnceWithin(r, local, host, port, Timeout(), "");
}

base::Result<sync::Result> OnceWithin(repo::Repo& r, sync::Peer& p, const std::string& host, int port,
                                      std::chrono::nanoseconds timeout, const std::string& invite,
                                      const std::string& expectNode, const base::Context& ctx) {
  const repo::Config& cfg = r.Config();
  // Taken before the round, so a change made here while it runs is not counted as having reached
  // the peer.
  const int64_t began = base::NowUnixMillis();

  // 1-2. Refill the dial policy's memories from the known peers.
  std::vector<repo::PeerInfo> known;
  if (auto k = r.KnownPeers(1000); k.ok()) known = std::move(k).value();
  for (const auto& kp : known) {
    std::string recorded = base::JoinHostPort(kp.Host, kp.Port);
    auto cands = QuicCandidates(kp.Host, kp.QuicPort, kp.QuicHost, kp.QuicPub);
    if (!cands.empty()) sync::RememberQUIC(recorded, cands);
    sync::RememberNode(recorded, kp.NodeID);
    sync::RememberPorts(recorded, kp.QuicN);
  }

  // 3. The secure wire always; at a known peer's recorded address, expecting that peer.
  sync::SecCfg sec;
  auto seed = base::HexDecode(cfg.PrivateKey);
  auto pub = base::HexDecode(cfg.PublicKey);
  if (!seed.ok() || !pub.ok() || seed->empty() || pub->empty()) {
    return base::Error("secure: this library has no node keys to sync with");
  }
  sec.PrivSeed = std::move(seed).value();
  sec.Pub = std::move(pub).value();
  if (!expectNode.empty()) {
    // The caller dials a peer it knows, at any of its addresses: only that node may answer.
    sec.ExpectNodeID = expectNode;
  } else {
    for (const auto& kp : known) {
      // Host is compared as text, so a name dialled for a peer recorded by number finds no match,
      // and ExpectNodeID is then left unset.
      if (kp.Host == host && kp.Port == port) {
        sec.ExpectNodeID = kp.NodeID;
        break;
      }
    }
  }

  sync::Identity id;
  id.NodeID = cfg.NodeID;
  id.NodeName = cfg.NodeName;
  id.Invite = invite;
  id.KeyHolder = !r.EncryptionKey().empty();

  // 4. The round.
  auto round = sync::SyncWithSecure(host, port, cfg.Library, id, p, timeout, &sec, ctx);
  // Before the status check, so the seed's copy in sec is wiped after a failed round too.
  base::Wipe(sec.PrivSeed);
  if (!round.ok()) return round.status();
  const sync::Result& res = *round;

  // 5. Nothing to record about ourselves or an anonymous peer, and never a node the caller did
  // not ask for (the secure handshake already refuses one; this keeps the records safe whatever
  // the wire did).
  if (!expectNode.empty() && res.PeerNode != expectNode) {
    return base::Errorf("answered by a different node ({}\u2026 not {}\u2026)", base::Short(res.PeerNode, 10),
                        base::Short(expectNode, 10));
  }
  if (res.PeerNode.empty() || res.PeerNode == cfg.NodeID) return round;

  // 6. Record what the round learnt, and that the peer caught up when nothing was left.
  if (!res.Backlog()) NoteCaughtUp(r, res.PeerNode, began);
  repo::PeerInfo info;
  info.NodeID = res.PeerNode;
  // What the peer says of its own address goes first; the dialled one fills the gaps, host and
  // port each by itself.
  info.Host = !res.PeerAddr.empty() ? res.PeerAddr : host;
  info.Port = res.PeerAddrPort > 0 ? res.PeerAddrPort : port;
  info.Name = res.PeerName;
  info.XferPort = res.PeerXferPort;
  info.WireTls = res.PeerTls > 0 ? 1 : (res.PeerTls == 0 ? 0 : -1);
  info.KeyHolder = res.PeerKh;
  info.Version = res.PeerVersion;
  info.DhtPort = res.PeerDht;
  info.Res = res.PeerRes;
  info.QuicHost = res.PeerQuicHost;
  info.QuicPort = res.PeerQuicPort;
  info.QuicPub = res.PeerQuicPub;
  info.QuicN = res.PeerQuicN;
  (void)r.RememberPeer(info);

  if (!res.PeerBlobs.empty()) (void)r.StorePeerBlobs(res.PeerNode, res.PeerBlobs);

  if (auto keeper = Reverse.Get()) keeper->Apply(host, port, res.PeerRev, res.PeerNode);

  std::string dialled = base::JoinHostPort(host, port);
  std::vector<std::string> cands;
  if (res.PeerQuicPort > 0) cands.push_back(base::JoinHostPort(host, res.PeerQuicPort));
  if (!res.PeerQuicHost.empty() && res.PeerQuicPub > 0) {
    cands.push_back(base::JoinHostPort(res.PeerQuicHost, res.PeerQuicPub));
  }
  sync::RememberQUIC(dialled, cands);
  sync::RememberNode(dialled, res.PeerNode);
  sync::RememberPorts(dialled, res.PeerQuicN);

  r.MarkAddrOK(res.PeerNode, host, port);
  // The hook runs after the recording steps, and not for a failed round, an unnamed peer or this
  // node itself.
  if (auto after = AfterRound.Get()) after(r, res.PeerNode);
  return round;
}

std::pair<Result, base::Status> Converge(repo::Repo& r, const std::string& host, int port) {
  return ConvergeWithin(base::Context::Background(), r, host, port, "");
}

std::pair<Result, base::Status> ConvergeWithin(const base::Context& ctx, repo::Repo& r, const std::string& host,
                                               int port, const std::string& invite, const std::string& expectNode) {
  Result out;
  RepoReplica local(r);
  for (int round = 1;; ++round) {
    // Reaching the limit is not an error: with 50, the 51st pass returns OK without setting
    // Converged, so callers must look at that field.
    if (round > MaxRounds()) return {out, base::OkStatus()};
    std::chrono::nanoseconds timeout = Timeout();
    if (auto left = ctx.Remaining()) {
      if (left->count() <= 0) {
        base::Status err = ctx.Err();
        // The time can be up before ctx reports an error; without the fallback this would return
        // OK for a round that was not run.
        return {out, err.ok() ? base::ErrDeadlineExceeded : err};
      }
      // With 15 seconds allowed and 4 left, the round gets 4.
      if (*left < timeout) timeout = *left;
    }
    if (ctx.Done()) return {out, ctx.Err()};

    // Counted before the round, so a failed one is included, and the totals so far go back with
    // its error.
    out.Rounds += 1;
    auto res = OnceWithin(r, local, host, port, timeout, invite, expectNode, ctx);
    if (!res.ok()) return {out, res.status()};
    out.Sent += res->Sent;
    out.Received += res->Received;
    if (res->Secured) out.Secured = true;
    if (out.PeerNode.empty()) out.PeerNode = res->PeerNode;
    if (!res->Backlog()) {
      out.Converged = true;
      return {out, base::OkStatus()};
    }
  }
}

}  // namespace vexil::peersync
