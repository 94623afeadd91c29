// The peer and network routes: known peers and their versions against the newest verified
// release, asking peers to update or replicate, reverse channels and reachability, the query log
// and utilization samples, invitations and joins, converging on demand, and the job list.
#include <algorithm>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/net.h"
#include "hostres/nodestate.h"
#include "invite/invite.h"
#include "invite/join.h"
#include "peersync/peersync.h"
#include "repo/querylog.h"
#include "sync/dial.h"
#include "sync/reach.h"
#include "sync/requests.h"
#include "sync/revhub.h"
#include "sync/revkeep.h"
#include "lake/tables/replicate.h"
#include "ui/server.h"
#include "update/update.h"
#include "util/util.h"
#include "xfer/fetch.h"

namespace vexil::ui {

namespace {

// A cached answer expires by age as well as by log growth, because a remembered miss runs out with
// time alone and no operation announces it.
constexpr auto kReleaseCacheAge = std::chrono::seconds(60);
// Seconds during which a manifest that failed to fetch is not asked for again.
constexpr int64_t kMissWaitSecs = 300;
// The reply for any failed update or replicate request to a peer, sent as an ordinary msg with
// status 200 whatever the underlying error was.
constexpr const char* kNoAnswer = "no answer (peer may be too old to support this)";

// Blank input gives an empty string, which the handlers treat like an absent field.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

// A body field of the wrong type reads as absent.
int64_t numOf(const base::Json& body, const char* key) {
  // A number in quotes is the wrong type too: "80" reads as 0, which the port checks then refuse.
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return 0;
  if (it->is_number_float()) {
    // NaN and values near or past the int64 limits are turned away before the cast, which would be
    // undefined for them. A fraction is cut toward zero, so 80.9 gives 80.
    double d = it->get<double>();
    if (d != d || d > 9.2e18 || d < -9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  // A value above INT64_MAX is capped instead of wrapping to a negative number.
  if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  return it->get<int64_t>();
}

// A decimal integer query value; def when missing or not a whole number.
std::optional<int64_t> decimal(const std::string& s) {
  // Failure is reported as nullopt, and callers pick the default with value_or. "+7" and "-7"
  // pass; an empty value, a lone sign, "x" and "1.5" do not.
  if (s.empty()) return std::nullopt;
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  }
  return parseI64(s);
}

base::Json msg(const std::string& text) {
  base::Json o = base::Json::object();
  o["msg"] = text;
  return o;
}

int64_t unixSecs(const base::Clock& c) { return c.UnixMillis() / 1000; }

// Without a tracker the result is an empty array, not null, so the field keeps one shape.
base::Json verdictRows(const std::shared_ptr<sync::Reachability>& reach) {
  base::Json rows = base::Json::array();
  if (!reach) return rows;
  for (const auto& [node, dialable] : reach->Verdicts()) {  // a map: ascending node ids
    base::Json v = base::Json::object();
    v["node"] = node;
    v["dialable"] = dialable;
    rows.push_back(v);
  }
  return rows;
}

// Null and empty differ: null means this node has no keeper, [] means it has one with no targets.
base::Json keeping(const std::shared_ptr<sync::Keeper>& keeper) {
  if (!keeper) return nullptr;
  base::Json out = base::Json::array();
  for (const std::string& t : keeper->Targets()) out.push_back(t);
  return out;
}

base::Json failureRows() {
  base::Json rows = base::Json::array();
  for (const sync::dialStat& d : sync::DialFailures()) {
    base::Json f = base::Json::object();
    f["op"] = d.Op;
    f["peer"] = d.Peer;
    f["error"] = d.Err;
    f["count"] = d.N;
    rows.push_back(f);
  }
  return rows;
}

// This library's own key pair, for requests over the secure wire; none when a key does not
// decode or the secure wire is switched off.
std::optional<sync::SecCfg> ownSec(repo::Repo& r, const std::string& expect) {
  // Only the exact value "0" switches the secure wire off; unset, empty or anything else leaves it
  // on.
  const char* tls = std::getenv("VEXIL_WIRE_TLS");
  if (tls != nullptr && std::string_view(tls) == "0") return std::nullopt;
  auto seed = base::HexDecode(r.Config().PrivateKey);
  auto pub = base::HexDecode(r.Config().PublicKey);
  // Emptiness is tested apart from decoding, so a blank key also yields nullopt rather than a
  // config with no key in it.
  if (!seed.ok() || !pub.ok() || seed->empty() || pub->empty()) return std::nullopt;
  return sync::SecCfg{std::move(seed).value(), std::move(pub).value(), expect, {}};
}

}  // namespace

// ---- Releases ----------------------------------------------------------------------------------

bool staleAgainst(std::string_view version, std::string_view latest) {
  // An unknown version on either side is not stale, and neither is a pair that cannot be compared,
  // so a peer is flagged only when an upgrade is certain.
  if (version.empty() || latest.empty() || version == latest) return false;
  auto up = update::Upgradeable(version, latest);
  return up.ok() && *up;
}

// Walks the documents once, keeping the best version so far; the result is empty when none
// qualifies.
std::string newestVersion(const std::vector<std::string>& docs, const std::vector<std::string>& trusted) {
  std::string best;
  for (const std::string& doc : docs) {
    auto m = update::Parse(doc);
    // A document must parse, verify against the given keys and carry a parsable version before it
    // competes, however high the version it names.
    if (!m.ok() || !update::Verify(*m, trusted).ok() || !update::ParseVersion(m->Version).ok()) continue;
    if (best.empty()) {
      best = m->Version;
      continue;
    }
    // Only a strict upgrade replaces best, so the first of equal versions stays. For v1.0.0,
    // v1.2.0, v1.1.0 best becomes v1.0.0, then v1.2.0, and stays there.
    auto up = update::Upgradeable(best, m->Version);
    if (up.ok() && *up) best = m->Version;
  }
  return best;
}

bool Server::missedRecently(const std::string& hash) {
  std::lock_guard<std::mutex> l(manifestMissMu_);
  auto it = manifestMiss_.find(hash);
  // A hash with no entry counts as missed at second 0, far outside the wait on a real clock, so it
  // may be tried. After a miss at second 1000, second 1299 still waits and 1300 does not.
  const int64_t at = it == manifestMiss_.end() ? 0 : it->second;
  return unixSecs(*Clock) - at < kMissWaitSecs;
}

// Overwrites an earlier entry, so each new failure starts the 300 seconds again.
void Server::noteMiss(const std::string& hash) {
  std::lock_guard<std::mutex> l(manifestMissMu_);
  manifestMiss_[hash] = unixSecs(*Clock);
}

// Collects the bytes of the tagged manifests that can be had here and lets newestVersion judge
// them. A file that cannot be fetched or read is left out, so the answer is the best of the rest.
std::string Server::latestReleaseUncached() {
  auto files = Repo->FilesByTag("vexil-release");
  if (!files.ok()) return "";
  std::vector<std::string> docs;
  for (const repo::FileRec& f : *files) {
    if (f.Deleted) continue;
    std::string path;
    if (Repo->HasBlob(f.Hash)) {
      path = Repo->BlobPath(f.Hash);
    } else {
      // The hook is optional; without it only manifests whose blobs are held count. Testing for a
      // recent miss first limits an unavailable manifest to one attempt per wait instead of one
      // per lookup.
      if (!FetchManifest || missedRecently(f.Hash)) continue;
      auto got = FetchManifest(f.Hash);
      if (!got.ok()) {
        noteMiss(f.Hash);
        continue;
      }
      path = *got;
    }
    auto bytes = base::ReadFile(path);
    if (!bytes.ok()) continue;
    docs.push_back(std::move(bytes).value());
  }
  return newestVersion(docs, TrustedKeys);
}

std::string Server::latestRelease() {
  if (TrustedKeys.empty() || Repo == nullptr) return "";
  // Read before the manifests, not after: an operation appended during the lookup then leaves
  // relHigh_ behind the log, and the next call computes again.
  const int64_t high = Repo->OpsHigh();
  {
    std::lock_guard<std::mutex> l(relMu_);
    // The log position catches new or deleted manifests at once; the age limit covers changes that
    // leave no operation behind.
    if (relSet_ && relHigh_ == high && Clock->Now() - relAt_ < kReleaseCacheAge) return relVal_;
  }
  // Runs with relMu_ released, so a slow fetch does not block callers that the cache can still
  // answer. Two callers may compute at the same time; the last to finish sets the cache.
  std::string v = latestReleaseUncached();
  std::lock_guard<std::mutex> l(relMu_);
  relSet_ = true;
  relVal_ = v;
  relHigh_ = high;
  relAt_ = Clock->Now();
  return v;
}

// ---- Peer rows -----------------------------------------------------------------------------------

PeerLiveness peerLiveness(const repo::PeerInfo& p, const std::vector<repo::PeerAddr>& addrs, bool channel,
                          int64_t nowMillis) {
  // Reachable starts out true, so a peer that was never dialled counts as reachable until a
  // failure says otherwise. The first pass finds the latest success over all the addresses and the
  // newest failure among them.
  PeerLiveness out;
  const repo::PeerAddr* failed = nullptr;
  int64_t lastOk = 0;
  for (const repo::PeerAddr& a : addrs) {
    lastOk = std::max(lastOk, a.LastOk);
    // A LastFail of 0 means the address never failed. The strict comparison keeps the earlier
    // entry when two failures share a time.
    if (a.LastFail > 0 && (failed == nullptr || a.LastFail > failed->LastFail)) failed = &a;
  }
  // The newest word about the peer decides: a failed dial after its last success and after its
  // last hello means it stopped answering, unless it keeps a reverse channel open here.
  if (!channel && failed != nullptr && failed->LastFail > lastOk && failed->LastFail > p.LastSeen) {
    out.Reachable = false;
    // The recorded address names the failure when it failed too: the one the list shows.
    const repo::PeerAddr* named = failed;
    // The recorded address has to pass the same two time tests; an older failure of its own is not
    // enough. If 7000 failed 6 s ago and 7001 failed 4 s ago, a record naming 7000 shows 7000.
    for (const repo::PeerAddr& a : addrs) {
      if (a.Host == p.Host && a.Port == p.Port && a.LastFail > lastOk && a.LastFail > p.LastSeen) named = &a;
    }
    out.FailedAt = base::JoinHostPort(named->Host, named->Port);
  }
  // A LastSeen of 0 means no hello was ever recorded. An unreachable peer is not heard, however
  // recent its last hello.
  out.Heard = out.Reachable && p.LastSeen > 0 && nowMillis - p.LastSeen < kHeardWindowMs;
  return out;
}

// Builds the list for both the peers and the reachability route. A failed read of the known peers
// gives an empty list, not an error.
base::Json Server::peersRows() {
  base::Json rows = base::Json::array();
  auto peers = Repo->KnownPeers(0);
  if (!peers.ok()) return rows;
  // Looked up once, so the rows are all compared with the same release.
  const std::string latest = latestRelease();
  const int64_t now = Clock->UnixMillis();
  // Filled at the first unreachable peer and reused for the others; when all are reachable the
  // table is not read.
  std::vector<sync::dialStat> failures;
  bool failuresRead = false;
  for (const repo::PeerInfo& p : *peers) {
    base::Json row = base::Json::object();
    row["node_id"] = p.NodeID;
    row["host"] = p.Host;
    row["port"] = p.Port;
    row["name"] = p.Name;
    row["last_seen"] = p.LastSeen;
    const PeerLiveness live =
        peerLiveness(p, Repo->PeerAddrs(p.NodeID), Reverse && !p.NodeID.empty() && Reverse->Has(p.NodeID), now);
    row["reachable"] = live.Reachable;
    row["heard"] = live.Heard;
    if (!live.Reachable) {
      // Why, when the failed-dial table still holds the address's last error (the sync loop's first).
      if (!failuresRead) {
        failures = sync::DialFailures();
        failuresRead = true;
      }
      const sync::dialStat* why = nullptr;
      for (const sync::dialStat& d : failures) {
        if (d.Peer != live.FailedAt) continue;
        // Takes the first entry for the address, then gives way only to a "sync" entry; once one
        // of those is chosen, later ones do not replace it.
        if (why == nullptr || (d.Op == "sync" && why->Op != "sync")) why = &d;
      }
      if (why != nullptr) row["error"] = why->Err;
    }
    // Holds up to two endpoints: the peer's host with its QUIC port, and the separately recorded
    // QUIC host with QuicPub. It stays an empty array when neither is complete.
    base::Json quic = base::Json::array();
    if (p.QuicPort > 0) quic.push_back(base::JoinHostPort(p.Host, p.QuicPort));
    if (!p.QuicHost.empty() && p.QuicPub > 0) quic.push_back(base::JoinHostPort(p.QuicHost, p.QuicPub));
    row["quic"] = quic;
    row["quic_ports"] = p.QuicN;
    row["stale"] = staleAgainst(p.Version, latest);
    row["latest"] = latest;
    // The flags as stored: a number, or null when the peer never said.
    row["xfer_port"] = p.XferPort > 0 ? base::Json(p.XferPort) : base::Json(nullptr);
    // Zero is a real answer for these two flags, so only a negative value becomes null, whereas
    // for the port above 0 itself means unset.
    row["key_holder"] = p.KeyHolder >= 0 ? base::Json(p.KeyHolder) : base::Json(nullptr);
    row["wire_tls"] = p.WireTls >= 0 ? base::Json(p.WireTls) : base::Json(nullptr);
    row["version"] = p.Version;
    rows.push_back(row);
  }
  return rows;
}

// ---- Routes --------------------------------------------------------------------------------------

bool Server::routePeers(Request& r, Response& w, bool get, bool post) {
  // True means a response was written; false means none was, and the caller may try other routes.
  // The comma form sends the reply first and then yields true.
  const std::string& p = r.Path;
  if (get && p == "/api/peers") return sendJSON(w, 200, peersRows()), true;
  if (post && p == "/api/update-peer") return serveUpdatePeer(r, w), true;
  if (post && p == "/api/update-self") {
    sendJSON(w, 200, msg(UpdateSelf ? UpdateSelf() : "auto-update is not wired on this node"));
    return true;
  }
  if (post && p == "/api/table/replicate") return serveReplicate(r, w), true;
  if (get && p == "/api/reverse") return serveReverse(r, w), true;
  if (get && p == "/api/queries") return serveQueries(r, w), true;
  if (get && p == "/api/utilization") {
    // A missing or malformed since counts as 0 instead of being refused.
    auto since = decimal(r.Query("since")).value_or(0);
    base::Json samples = base::Json::array();
    for (const util::Sample& s : util::Samples(since)) samples.push_back(util::SampleJson(s));
    base::Json out = base::Json::object();
    out["samples"] = samples;
    out["intervalMs"] = 5000;
    sendJSON(w, 200, out);
    return true;
  }
  if (get && p == "/api/reachability") return serveReachability(r, w), true;
  if (get && p == "/api/unreachable") {
    base::Json out = base::Json::object();
    out["failures"] = failureRows();
    sendJSON(w, 200, out);
    return true;
  }
  if (post && p == "/api/invite") return serveInvite(r, w), true;
  if (post && p == "/api/invite/accept") return serveAccept(r, w), true;
  if (post && p == "/api/join") return serveJoin(r, w), true;
  if (post && p == "/api/sync") return serveSync(r, w), true;
  return false;
}

void Server::serveUpdatePeer(Request& r, Response& w) {
  // Unlike the handlers built on readObject, this one refuses a body that is not a JSON object
  // with a message of its own.
  auto body = readJSON(r);
  if (!body.ok()) return sendError(w, 400, body.status().message());
  const std::string host = base::JsonText(*body, "host");
  const int64_t port = numOf(*body, "port");
  // The range check also makes the narrowing of port to int below lossless.
  if (host.empty() || port <= 0 || port > 65535) return sendError(w, 400, "host and port required");
  // Over the secure wire whenever this library's keys decode, expecting the node id when one is
  // given; a peer refuses requests that come in the clear.
  auto sec = ownSec(*Repo, base::JsonText(*body, "node_id"));
  auto res = sync::UpdateNowPeer(host, static_cast<int>(port), Library, std::chrono::seconds(8),
                                 sec ? &*sec : nullptr);
  sendJSON(w, 200, msg(res.ok() ? *res : kNoAnswer));
}

// The target decides the work: neither host nor port means this node, both mean a remote peer, and
// one without the other is refused. A body that is not an object reads as empty and fails the
// table check.
void Server::serveReplicate(Request& r, Response& w) {
  base::Json body = readObject(r);
  const std::string table = trim(base::JsonText(body, "table"));
  const std::string host = trim(base::JsonText(body, "host"));
  const int64_t port = numOf(body, "port");
  if (table.empty()) return sendError(w, 400, "table, host and port required");
  if (host.empty() && port == 0) {
    // Once the input is valid, failures go out as an error body with status 200; status 400 is
    // kept for bad input.
    if (!ReplicateHere) return sendError(w, 200, "this node cannot replicate to itself (no serve loop)");
    // Only a boolean false stops the following. An absent keep, null or "false" in quotes goes on
    // to replicate.
    if (auto k = body.find("keep"); k != body.end() && k->is_boolean() && !k->get<bool>()) {
      // The console's "keep here" switched off: the table is no longer followed.
      if (auto st = lake::SetFollow(*Repo, table, false); !st.ok()) return sendError(w, 200, st.message());
      return sendJSON(w, 200, msg(table + " is no longer kept on this node"));
    }
    return sendJSON(w, 200, msg(ReplicateHere(table)));
  }
  if (host.empty() || port <= 0 || port > 65535) return sendError(w, 400, "table, host and port required");
  // The secure settings come from the first known peer recorded under this host. Without a match
  // sec stays empty and a null pointer is passed.
  std::optional<sync::SecCfg> sec;
  if (auto peers = Repo->KnownPeers(0); peers.ok()) {
    for (const repo::PeerInfo& kp : *peers) {
      if (kp.Host == host) {
        sec = xfer::SecFor(*Repo, kp);
        break;
      }
    }
  }
  auto res = sync::ReplicatePeer(host, static_cast<int>(port), Library, table, std::chrono::seconds(15),
                                 sec ? &*sec : nullptr);
  sendJSON(w, 200, msg(res.ok() ? *res : kNoAnswer));
}

void Server::serveReverse(Request&, Response& w) {
  base::Json channels = base::Json::array();
  if (Reverse) {
    // The channels are pinged one after another inside the request, so silent peers add up in the
    // reply time.
    for (const std::string& node : Reverse->Peers()) {
      base::Json c = base::Json::object();
      c["node"] = node;
      base::Status st = Reverse->PingReverse(node, std::chrono::seconds(8));
      c["reachable"] = st.ok();
      if (!st.ok()) c["error"] = st.message();
      channels.push_back(c);
    }
  }
  base::Json out = base::Json::object();
  out["channels"] = channels;
  out["keeping"] = keeping(Keeper);
  out["verdicts"] = verdictRows(Reachback);
  sendJSON(w, 200, out);
}

void Server::serveQueries(Request& r, Response& w) {
  // A missing, malformed, zero or negative limit becomes 200.
  int64_t limit = decimal(r.Query("limit")).value_or(0);
  if (limit < 1) limit = 200;
  // Capped before narrowing: 3000000000 becomes 2147483647 instead of wrapping to a negative int.
  auto q = Repo->Queries(static_cast<int>(std::min<int64_t>(limit, INT32_MAX)));
  if (!q.ok()) return sendError(w, 500, q.status().message());
  base::Json list = base::Json::array();
  for (const repo::QueryRecord& rec : *q) list.push_back(repo::ToJson(rec));
  base::Json out = base::Json::object();
  out["queries"] = list;
  out["keep"] = Repo->QueryLogKeep();
  sendJSON(w, 200, out);
}

// Joins in one reply what the peers, reverse and unreachable routes report, with this node's
// transport settings and counts added. Channels are listed here without being pinged.
void Server::serveReachability(Request&, Response& w) {
  base::Json self = base::Json::object();
  self["quic_port"] = sync::QuicPort.Get();
  self["quic_ports"] = sync::QuicPorts.Get();
  self["advertise"] = sync::AdvertiseHost.Get();
  const std::string pubHost = sync::QuicHost.Get();
  const int pubPort = sync::QuicPubPort.Get();
  // The key is left out unless both host and port are known, so readers must test for it.
  if (!pubHost.empty() && pubPort > 0) self["public_udp"] = base::JoinHostPort(pubHost, pubPort);
  const std::string latest = latestRelease();
  base::Json out = base::Json::object();
  out["self"] = self;
  out["latest"] = latest;
  out["self_stale"] = staleAgainst(sync::VersionOf(Identity), latest);
  out["peers"] = peersRows();
  auto [quic, tcp] = sync::TransportCounts();
  base::Json transport = base::Json::object();
  transport["quic"] = quic;
  transport["tcp"] = tcp;
  out["transport"] = transport;
  base::Json channels = base::Json::array();
  if (Reverse) {
    for (const std::string& node : Reverse->Peers()) {
      base::Json c = base::Json::object();
      c["node"] = node;
      channels.push_back(c);
    }
  }
  out["channels"] = channels;
  out["keeping"] = keeping(Keeper);
  out["verdicts"] = verdictRows(Reachback);
  out["failures"] = failureRows();
  sendJSON(w, 200, out);
}

void Server::serveInvite(Request& r, Response& w) {
  base::Json body = readObject(r);
  // The node-state file and the invitation record live in the library directory, whatever the
  // process's working directory is.
  const std::string dir = libraryDir();
  auto [state, present] = hostres::ReadNodeState(dir);
  // The port of the state file gives way to the console's own: 1111 in the file and a WirePort of
  // 2222 put 2222 in the link.
  if (present) state.Port = WirePort;
  invite::Reach reach;
  // Running says that a state file was found; the node itself is not probed.
  reach.Running = present;
  reach.Port = state.Port;
  reach.Public = state.Public;
  reach.UDP = state.UDP;
  reach.NatError = state.NatError;
  reach.DHT = state.DHT;
  reach.Rendezvous = state.Rendezvous;
  auto link = invite::Link(dir, reach, trim(base::JsonText(body, "host")), Library, Repo->Config().NodeID);
  if (!link.ok()) return sendError(w, 400, link.status().message());
  base::Json out = base::Json::object();
  out["link"] = link->link;
  out["note"] = link->note;
  sendJSON(w, 200, out);
}

void Server::serveAccept(Request& r, Response& w) {
  base::Json body = readObject(r);
  // The request to this machine's node goes over the secure wire as this node itself.
  auto sec = ownSec(*Repo, Repo->Config().NodeID).value_or(sync::SecCfg{});
  auto reply = invite::Accept(trim(base::JsonText(body, "code")), WirePort, Library, Identity, sec);
  if (!reply.ok()) return sendError(w, 400, reply.status().message());
  // Reports that punching has begun, not that the other side is connected.
  sendJSON(w, 200,
           msg("punching toward " + reply->Addr + " for " + reply->NodeID.substr(0, 10) +
               "… — their join should connect within a minute"));
}

void Server::serveJoin(Request& r, Response& w) {
  base::Json body = readObject(r);
  // Parsed before any job starts, so a bad link is refused at once with 400.
  auto inv = invite::Parse(trim(base::JsonText(body, "link")));
  if (!inv.ok()) return sendError(w, 400, "that is not an invite link: " + inv.status().message());
  // The fixed key "join" allows one join at a time: a second request meanwhile gets the running
  // job back. The task copies the invitation because it outlives this handler.
  Job j = startJob(
      "join", [&](Job& n) { n.Note = "connecting to " + inv->Host; }, [this, i = *inv] { joinTask(i); });
  sendJSONOrdered(w, 200, JobJson(j));
}

void Server::serveSync(Request& r, Response& w) {
  base::Json body = readObject(r);
  struct Target {
    std::string host, name;
    int port;
  };
  std::vector<Target> targets;
  const std::string host = trim(base::JsonText(body, "host"));
  const int64_t port = numOf(body, "port");
  // A host with a valid port names a single target. Anything less, an unreadable body included,
  // selects the known peers instead.
  if (!host.empty() && port > 0 && port <= 65535) {
    targets.push_back({host, "", static_cast<int>(port)});
  } else if (auto peers = Repo->KnownPeers(0); peers.ok()) {
    const std::string self = Repo->Config().NodeID;
    for (const repo::PeerInfo& p : *peers) {
      // Peers without a port cannot be dialled, and this node's own record would make it sync with
      // itself.
      if (p.Port > 0 && p.NodeID != self) targets.push_back({p.Host, p.Name, p.Port});
    }
  }
  base::Json rows = base::Json::array();
  // Targets run in turn, and a failure becomes the error of its own row without stopping the rest,
  // so the reply is 200 even if none succeeds.
  for (const Target& t : targets) {
    base::Json row = base::Json::object();
    row["host"] = t.host;
    row["port"] = t.port;
    if (!t.name.empty()) row["name"] = t.name;
    auto [res, st] = peersync::ConvergeWithin(JobsContext(), *Repo, t.host, t.port, "");
    if (st.ok()) {
      row["sent"] = res.Sent;
      row["received"] = res.Received;
    } else {
      // Zeros keep both counts present in failed rows, so a reader need not test for them.
      row["sent"] = 0;
      row["received"] = 0;
      row["error"] = st.message();
    }
    rows.push_back(row);
  }
  base::Json out = base::Json::object();
  out["synced"] = rows;
  sendJSON(w, 200, out);
}

}  // namespace vexil::ui
