#include "lake/fetch/fetch.h"

#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/format.h"
#include "base/net.h"

namespace vexil::lake {

namespace {

using base::Status;

constexpr int64_t millisOf(std::chrono::seconds s) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(s).count();
}

bool sameAddr(const repo::PeerAddr& a, const std::string& host, int64_t port) {
  return a.Host == host && static_cast<int64_t>(a.Port) == port;
}

// Known peers that are not down, healthy ones first, each group in listing order.
std::vector<repo::PeerInfo> liveByHealth(repo::Repo& r, const std::vector<repo::PeerInfo>& peers,
                                         int64_t now, bool needAddress) {
  std::vector<repo::PeerInfo> healthy, ailing;
  for (const repo::PeerInfo& p : peers) {
    if (needAddress && (p.Host.empty() || p.Port <= 0)) continue;
    std::vector<repo::PeerAddr> c = candidateAddrs(r, p);
    const repo::PeerAddr& best = c.front();
    if (peerDownAt(best, now)) continue;
    if (best.LastFail > best.LastOk) {
      ailing.push_back(p);
    } else {
      healthy.push_back(p);
    }
  }
  healthy.insert(healthy.end(), ailing.begin(), ailing.end());
  return healthy;
}

// What one call knows of the known peers: read once, each peer's addresses and credentials
// looked up the first time they are needed. A batch of blobs shares one.
class KnownPeers {
 public:
  KnownPeers(repo::Repo& r, int64_t now) : r_(r), now_(now) {
    if (auto k = r.KnownPeers(0); k.ok()) peers_ = std::move(k).value();
    for (const repo::PeerInfo& p : peers_) byID_.emplace(p.NodeID, &p);
  }
  repo::Repo& repo() { return r_; }
  const repo::PeerInfo* find(const std::string& id) const {
    auto it = byID_.find(id);
    return it == byID_.end() ? nullptr : it->second;
  }
  struct Reach {
    std::optional<sync::SecCfg> sec;
    std::vector<repo::PeerAddr> addrs;
  };
  const Reach& reach(const repo::PeerInfo& p) {
    auto it = reach_.find(p.NodeID);
    if (it == reach_.end()) {
      it = reach_.emplace(p.NodeID, Reach{xfer::SecFor(r_, p), candidateAddrs(r_, p)}).first;
    }
    return it->second;
  }
  std::optional<sync::SecCfg> secFor(const std::string& id) {
    auto it = secByID_.find(id);
    if (it == secByID_.end()) it = secByID_.emplace(id, xfer::SecForNodeID(r_, id)).first;
    return it->second;
  }
  const std::vector<repo::PeerInfo>& live() {
    if (!live_) live_ = liveByHealth(r_, peers_, now_, /*needAddress=*/false);
    return *live_;
  }

 private:
  repo::Repo& r_;
  int64_t now_;
  std::vector<repo::PeerInfo> peers_;
  std::unordered_map<std::string, const repo::PeerInfo*> byID_;
  std::unordered_map<std::string, Reach> reach_;
  std::unordered_map<std::string, std::optional<sync::SecCfg>> secByID_;
  std::optional<std::vector<repo::PeerInfo>> live_;
};

// Collects endpoints, each host:port once.
class EndpointList {
 public:
  explicit EndpointList(KnownPeers& k) : k_(k) {}

  void addPeer(const repo::PeerInfo& p) {
    const KnownPeers::Reach& reach = k_.reach(p);
    for (const repo::PeerAddr& a : reach.addrs) add(a.Host, a.Port, reach.sec);
  }

  // False when the address was not added (no host, no port, or already listed).
  bool add(const std::string& host, int64_t port, const std::optional<sync::SecCfg>& sec) {
    if (host.empty() || port <= 0) return false;
    if (!seen_.insert(base::JoinHostPort(host, static_cast<int>(port))).second) return false;
    xfer::Endpoint ep;
    ep.Host = host;
    ep.Port = static_cast<int>(port);
    ep.Sec = sec;
    list_.push_back(std::move(ep));
    return true;
  }

  bool seen(const std::string& host, int64_t port) const {
    return seen_.count(base::JoinHostPort(host, static_cast<int>(port))) > 0;
  }

  std::vector<xfer::Endpoint> take() { return std::move(list_); }
  bool empty() const { return list_.empty(); }

 private:
  KnownPeers& k_;
  std::set<std::string> seen_;
  std::vector<xfer::Endpoint> list_;
};

// The addresses to fetch a blob from. When no holder has a known address and every peer is asked
// instead, unreached (when given) is set to the holders' node ids, none when no node is recorded
// as holding it; otherwise it is left as it is.
std::vector<xfer::Endpoint> endpointsOf(KnownPeers& k, const std::string& hash,
                                        std::optional<std::vector<std::string>>* unreached = nullptr) {
  EndpointList eps(k);
  std::vector<std::string> holders;
  for (const repo::Holder& h : k.repo().BlobHolders(hash)) {
    if (!h.NodeID.empty()) holders.push_back(h.NodeID);
    if (const repo::PeerInfo* p = k.find(h.NodeID)) {
      eps.addPeer(*p);
      continue;
    }
    if (h.Host.empty() || h.Port <= 0 || eps.seen(h.Host, h.Port)) continue;
    eps.add(h.Host, h.Port, k.secFor(h.NodeID));
  }
  if (!eps.empty()) return eps.take();

  // No holder can be reached at a known address: ask every peer that is not down.
  if (unreached) *unreached = std::move(holders);
  for (const repo::PeerInfo& p : k.live()) eps.addPeer(p);
  return eps.take();
}

// The failure of a fetch that could only ask peers not recorded as holding the blob: a node learns
// another's address only from that node's own hellos, so a holder that never reached this node
// (two nodes that both joined through a third) stays out of reach until one of them joins through
// the other.
Status noKnownHolder(const std::vector<std::string>& holders, const Status& asked) {
  std::string who;
  for (size_t i = 0; i < holders.size() && i < 3; i++) {
    if (i) who += ", ";
    who += std::string(base::Short(holders[i], 10)) + "\u2026";
  }
  if (holders.size() > 3) who += fmt::format(" and {} more", holders.size() - 3);
  const std::string held =
      holders.empty() ? std::string()
                      : fmt::format(" (held by {}, at no address this node has learnt)", who);
  return base::Errorf(
      "no known node holds it{} — joining the library with an invite from the node that wrote it reaches it; "
      "every known peer was asked: {}",
      held, asked.message());
}

}  // namespace

std::vector<repo::PeerAddr> candidateAddrs(repo::Repo& r, const repo::PeerInfo& p) {
  std::vector<repo::PeerAddr> out;
  repo::PeerAddr recorded;
  recorded.NodeID = p.NodeID;
  recorded.Host = p.Host;
  recorded.Port = p.Port;
  out.push_back(std::move(recorded));
  for (repo::PeerAddr& a : r.PeerAddrs(p.NodeID)) {
    if (sameAddr(a, p.Host, p.Port)) {
      // The recorded address keeps its place and gains its history.
      out.front() = std::move(a);
      continue;
    }
    out.push_back(std::move(a));
  }
  return out;
}

Status WithRankedDial(repo::Repo& r, const repo::PeerInfo& p, const DialAttempt& attempt) {
  Status last;
  for (const repo::PeerAddr& a : candidateAddrs(r, p)) {
    Status st = attempt(a.Host, static_cast<int>(a.Port));
    if (st.ok()) {
      r.MarkAddrOK(p.NodeID, a.Host, a.Port);
      return st;
    }
    // A caller that stopped the attempt (its context cancelled) learnt nothing about the address:
    // nothing is marked and no other address is tried.
    if (st.Is(base::ErrCanceled)) return st;
    r.MarkAddrFail(p.NodeID, a.Host, a.Port);
    last = std::move(st);
  }
  return last;
}

bool peerDownAt(const repo::PeerAddr& best, int64_t now) {
  if (best.Fails < PeerDownAfter) return false;
  if (best.LastFail <= best.LastOk) return false;
  if (now - best.LastFail >= millisOf(PeerDownFor)) return false;
  if (best.LastOk > 0 && best.LastFail - best.LastOk < millisOf(PeerDownGap)) return false;
  return true;
}

bool peerDown(const repo::PeerAddr& best) { return peerDownAt(best, base::NowUnixMillis()); }

std::vector<repo::PeerInfo> ReachablePeers(repo::Repo& r) {
  return reachablePeersAt(r, base::NowUnixMillis());
}

std::vector<repo::PeerInfo> reachablePeersAt(repo::Repo& r, int64_t now) {
  auto peers = r.KnownPeers(0);
  if (!peers.ok()) return {};
  return liveByHealth(r, *peers, now, /*needAddress=*/true);
}

std::vector<xfer::Endpoint> memberEndpoints(repo::Repo& r, const std::string& hash) {
  return memberEndpointsAt(r, hash, base::NowUnixMillis());
}

std::vector<xfer::Endpoint> memberEndpointsAt(repo::Repo& r, const std::string& hash, int64_t now) {
  KnownPeers k(r, now);
  return endpointsOf(k, hash);
}

Status fetchMemberFromFleet(repo::Repo& r, const std::string& hash, const base::Context& ctx) {
  KnownPeers k(r, base::NowUnixMillis());
  std::optional<std::vector<std::string>> unreached;
  std::vector<xfer::Endpoint> eps = endpointsOf(k, hash, &unreached);
  Status err;
  if (!eps.empty()) {
    xfer::SwarmOptions opts;
    opts.Ctx = &ctx;
    err = xfer::WireFetchSwarmWith(r, hash, eps, memberFetchTimeout, opts);
    if (err.ok()) return err;
    if (ctx.Done()) return err;
    if (unreached) err = noKnownHolder(*unreached, err);
  } else {
    err = base::Error("no peer to fetch from");
  }
  if (fetchMemberReverse(r, hash).ok()) return Status();
  return err;
}

std::vector<Status> fetchMembersFromFleet(repo::Repo& r, const std::vector<std::string>& hashes,
                                          const base::Context& ctx) {
  KnownPeers k(r, base::NowUnixMillis());
  std::vector<xfer::BatchBlob> blobs;
  blobs.reserve(hashes.size());
  std::vector<std::optional<std::vector<std::string>>> unreached(hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) blobs.push_back(xfer::BatchBlob{hashes[i], endpointsOf(k, hashes[i], &unreached[i])});
  xfer::BatchOptions opts;
  opts.PerHolder = kFleetConnsPerHolder;
  opts.Ctx = &ctx;
  std::vector<Status> out = xfer::WireFetchBatch(r, blobs, memberFetchTimeout, opts);
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].ok()) continue;
    if (blobs[i].Endpoints.empty()) out[i] = base::Error("no peer to fetch from");
    if (ctx.Done()) continue;
    if (!blobs[i].Endpoints.empty() && unreached[i]) out[i] = noKnownHolder(*unreached[i], out[i]);
    if (fetchMemberReverse(r, hashes[i]).ok()) out[i] = Status();
  }
  return out;
}

Status fetchMemberReverse(repo::Repo& r, const std::string& hash) {
  std::shared_ptr<ReverseFetcher> hub = Reverse.Get();
  if (!hub) return base::Error("no reverse channels here");
  Status err = base::Error("no holder has a channel open here");
  const std::string dest = r.PartPath(hash) + ".reverse";
  if (dest == ".reverse") return base::Errorf("not a blob name: {}", hash);
  for (const repo::Holder& h : r.BlobHolders(hash)) {
    if (h.NodeID.empty() || !hub->Has(h.NodeID)) continue;
    Status st = hub->FetchReverse(h.NodeID, hash, dest, memberFetchTimeout);
    if (st.ok()) st = r.AdoptBlob(hash, dest);
    if (st.ok()) return st;
    err = std::move(st);
  }
  return err;
}

}  // namespace vexil::lake
