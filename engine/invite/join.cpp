/*
 * Brings a library up to date with the node an invitation names, by running sync rounds until one
 * moves nothing, one fails or MaxRounds is reached. Join makes or opens the repository itself and
 * closes it again, while JoinRunning works on one the caller holds open and can fall back to
 * punching through routers. In that fallback it hands out a reply code, then keeps asking its own
 * node to punch and dialling again; Accept, on the inviting side, turns the code into the matching
 * request. Both joins pass each round's result through take, which checks who answered and adds up
 * the counts. Join also changes settings that the sync code shares, so the order of its teardown
 * matters.
 */
#include "invite/join.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/format.h"
#include "base/net.h"
#include "peersync/replica.h"
#include "qtransport/install.h"
#include "qtransport/qtransport.h"
#include "repo/repo.h"
#include "sync/round.h"

namespace vexil::invite {

namespace {

using Clock = std::chrono::steady_clock;

std::string hostName() {
  // The zeroed buffer and the byte held back from gethostname keep the name terminated even if it
  // was cut short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf);
}

// Text that is not valid hex gives an empty key and no error of its own.
std::string decodeKey(const std::string& hex) {
  auto b = base::HexDecode(hex);
  return b.ok() ? std::move(b).value() : std::string();
}

// The join's credentials: this library's keys, expecting the link's node.
struct Credentials {
  sync::SecCfg sec;
  sync::Identity id;
  // Wipes the private seed however the scope is left, including the early returns of JoinRunning.
  ~Credentials() { base::Wipe(sec.PrivSeed); }
};

void makeCredentials(repo::Repo& r, const Invite& inv, Credentials& c) {
  const repo::Config& cfg = r.Config();
  c.sec.PrivSeed = decodeKey(cfg.PrivateKey);
  c.sec.Pub = decodeKey(cfg.PublicKey);
  // The expected node comes from the link, not from this library. JoinRunning needs its own id
  // here when it talks to its local node, and so builds a second SecCfg.
  c.sec.ExpectNodeID = inv.NodeID;
  c.id.NodeID = cfg.NodeID;
  c.id.NodeName = cfg.NodeName;
  c.id.Invite = inv.Secret;
  c.id.KeyHolder = !r.EncryptionKey().empty();
}

void logf(const base::Logger& log, const std::string& line) {
  // A logger may be empty, and calling it then would fail.
  if (log) log(line);
}

// Takes one round's result into the join's; an error stops the join.
base::Status take(JoinResult& jr, const sync::Result& rr, repo::Repo& r, const Invite& inv, int round,
                  const base::Logger& log) {
  // Checked before anything else, so a result from the wrong node adds nothing to the counts and
  // is not remembered as a peer.
  if (!rr.PeerNode.empty() && rr.PeerNode != inv.NodeID) {
    return base::Error("the node that answered is not the one in the link");
  }
  // Only the first shape is kept and logged; a later one changes nothing. The snapshot count below
  // follows the same rule.
  if (!rr.Shape.empty() && jr.Shape.empty()) {
    jr.Shape = rr.Shape;
    logf(log, fmt::format("library: {}", ShapeLine(rr.Shape)));
  }
  if (rr.SnapshotFiles > 0 && jr.SnapshotFiles == 0) {
    jr.SnapshotFiles = rr.SnapshotFiles;
    logf(log, fmt::format("took the catalog as a snapshot of {} file(s); the history behind it was not copied",
                          rr.SnapshotFiles));
  }
  // The operation counts add up over the rounds, while the peer's name and id are those of the
  // latest one. The round count is kept by the callers.
  jr.Sent += rr.Sent;
  jr.Recv += rr.Received;
  jr.PeerName = rr.PeerName;
  jr.PeerNode = rr.PeerNode;
  // The peer is saved once, from the first round, under the address in the link, since that is the
  // one that was dialled.
  if (round == 1 && !rr.PeerNode.empty()) {
    repo::PeerInfo p;
    p.NodeID = rr.PeerNode;
    p.Host = inv.Host;
    p.Port = inv.Port;
    p.Name = rr.PeerName;
    p.WireTls = 1;
    p.KeyHolder = rr.PeerKh;
    p.XferPort = rr.PeerXferPort;
    p.Version = rr.PeerVersion;
    p.DhtPort = rr.PeerDht;
    p.Res = rr.PeerRes;
    p.QuicHost = rr.PeerQuicHost;
    p.QuicPort = rr.PeerQuicPort;
    p.QuicPub = rr.PeerQuicPub;
    // A peer that reports zero or less is stored as 1.
    p.QuicN = rr.PeerQuicN > 0 ? rr.PeerQuicN : 1;
    // Failing to save the peer is only logged: the data has already arrived, so the join goes on.
    if (base::Status st = r.RememberPeer(p); !st.ok()) {
      logf(log, fmt::format("could not remember {}: {}", rr.PeerNode, st.message()));
    }
  }
  return base::Status();
}

// A round moved something when it sent or took operations, took the catalog as a snapshot, or
// left more to take.
bool moved(const sync::Result& rr) {
  // The backlog counts too, so a round that carried nothing but knows of more to take does not end
  // the join.
  return rr.Sent != 0 || rr.Received != 0 || rr.SnapshotFiles > 0 || rr.Backlog();
}
// The first round of a fresh library asks for the library's shape and takes its catalog as a
// snapshot, reporting no operations received; the join goes on until a round finds nothing left.
bool movedFirst(const sync::Result& rr) { return moved(rr) || !rr.Shape.empty(); }

// Rounds after the first until one moves nothing or MaxRounds have run.
base::Status laterRounds(JoinResult& jr, repo::Repo& r, const Invite& inv, Credentials& c, sync::Peer& local,
                         std::chrono::nanoseconds timeout, const base::Logger& log, bool last_moved) {
  // Rounds is already 1 on entry, so with a limit of 50 at most 49 rounds run here. Reaching the
  // limit is not an error.
  while (last_moved && jr.Rounds < MaxRounds) {
    auto rr = sync::SyncWithSecure(inv.Host, inv.Port, inv.Library, c.id, local, timeout, &c.sec);
    // What earlier rounds brought stays in jr, so the caller gets it together with the error.
    if (!rr.ok()) return rr.status();
    // Counted before take is called, so take sees 2 or more and does not save the peer again.
    ++jr.Rounds;
    RETURN_IF_ERROR(take(jr, *rr, r, inv, jr.Rounds, log));
    // From here on a shape by itself no longer keeps the loop going; that holds for the first
    // round only.
    last_moved = moved(*rr);
  }
  return base::Status();
}

std::string tcpAddr(const Invite& inv) { return base::JoinHostPort(inv.Host, inv.Port); }

}  // namespace

JoinOutcome Join(const std::string& dir, const Invite& inv, const std::string& node_name,
                 const base::Logger& log, int sync_port) {
  JoinOutcome out;
  std::unique_ptr<repo::Repo> r;
  std::error_code ec;
  // The link itself is looked at, not its target, so a .vexil that is a dangling symlink goes to
  // Open and is not initialised over. A lookup error is handled like a missing directory.
  auto st = std::filesystem::symlink_status(std::filesystem::path(dir) / ".vexil", ec);
  if (ec || !std::filesystem::exists(st)) {
    std::string name = node_name.empty() ? hostName() : node_name;
    auto made = repo::Repo::Init(dir, inv.Library, name);
    if (!made.ok()) {
      out.status = base::Wrap(made.status(), "initialising the library here");
      return out;
    }
    r = std::move(made).value();
    // Stays set even if no round succeeds, so the caller can tell that a new library was left in
    // the directory.
    out.result.Initialised = true;
    logf(log, fmt::format("initialised library {} here as node {}", base::Quote(inv.Library), name));
  } else {
    auto opened = repo::Repo::Open(dir);
    if (!opened.ok()) {
      out.status = opened.status();
      return out;
    }
    r = std::move(opened).value();
    if (r->Config().Library != inv.Library) {
      // Copied first, because the message is built after the repository has been closed.
      std::string here = r->Config().Library;
      (void)r->Close();
      out.status = base::Errorf(
          "this directory holds library {}; the link is for {} — run join in a fresh directory (one library per "
          "circle)",
          base::Quote(here), base::Quote(inv.Library));
      return out;
    }
  }

  // The endpoint, its dialer and the mapping it learns serve this join only: all of them are
  // withdrawn before the endpoint closes, so no later hello announces a mapping nobody serves. The
  // rounds need no mapping, so they do not wait for STUN servers that may never answer (or whose
  // names never resolve): the discovery runs beside them, and its mapping, once agreed, goes out
  // in the hellos of the rounds that follow.
  const std::string host_before = sync::QuicHost.Get();
  const int pub_before = sync::QuicPubPort.Get();
  std::shared_ptr<qtransport::Endpoint> endpoint;
  // A failure to open the endpoint is not reported: the pointer stays null, no discovery starts
  // and the rounds run without one.
  if (auto e = openOwnEndpoint(ListenPort); e.ok()) endpoint = std::move(e).value();
  std::unique_ptr<MappingDiscovery> discovery;
  if (endpoint) discovery = std::make_unique<MappingDiscovery>(endpoint);
  // The setting in sync shares its name with this namespace's constant, which is the fallback
  // value. It is set before the first round because the hellos announce it.
  sync::ListenPort.Set(sync_port > 0 ? sync_port : ListenPort);

  {
    // This block ends the replica, which works on *r, before the repository is closed below, and
    // wipes the key as soon as the rounds are over.
    Credentials c;
    makeCredentials(*r, inv, c);
    auto local = peersync::Replica(*r);
    auto rr = sync::SyncWithSecure(inv.Host, inv.Port, inv.Library, c.id, *local, DialTimeout, &c.sec);
    if (!rr.ok()) {
      out.status = base::Wrapf(rr.status(), "reaching {}:{}", inv.Host, inv.Port);
    } else {
      out.result.Rounds = 1;
      out.status = take(out.result, *rr, *r, inv, 1, log);
      if (out.status.ok()) {
        // A first round that brought a shape but sent and received 0 would count as idle under
        // moved; movedFirst makes sure that another one follows.
        out.status = laterRounds(out.result, *r, inv, c, *local, DialTimeout, log, movedFirst(*rr));
      }
    }
  }

  // Reached after a failed round as well, as nothing returns once the endpoint is open.
  if (endpoint) {
    // Discovery stops first, or it could set a new mapping after the old values have been put
    // back.
    discovery->Stop();
    qtransport::Withdraw();
    sync::QuicHost.Set(host_before);
    sync::QuicPubPort.Set(pub_before);
    (void)endpoint->Close();
  }
  (void)r->Close();
  return out;
}

JoinOutcome JoinRunning(repo::Repo& r, const Invite& inv, int wire_port, const base::Logger& log,
                        const std::function<void(const std::string&)>& on_reply, Rendezvous* meet,
                        const PunchTimes& times) {
  JoinOutcome out;
  const repo::Config& cfg = r.Config();
  // The cheap refusals come before any key is decoded or any address is remembered.
  if (inv.Library != cfg.Library) {
    out.status = base::Errorf(
        "this node holds library {}; the link is for {} — one library per circle, so join from a node in that "
        "library",
        base::Quote(cfg.Library), base::Quote(inv.Library));
    return out;
  }
  if (inv.NodeID == cfg.NodeID) {
    out.status = base::Error("that link is this node's own");
    return out;
  }
  const std::string tcp = tcpAddr(inv);
  // Filed under the same host:port that is dialled below, and before the first attempt, so that
  // attempt can already make use of it.
  if (!inv.UDP.empty()) {
    sync::RememberQUIC(tcp, {inv.UDP});
    sync::RememberNode(tcp, inv.NodeID);
  }

  Credentials c;
  makeCredentials(r, inv, c);
  auto local = peersync::Replica(r);
  auto rr = sync::SyncWithSecure(inv.Host, inv.Port, inv.Library, c.id, *local, DialTimeout, &c.sec);
  if (rr.ok()) {
    logf(log, fmt::format("reached {}", tcp));
  } else if (inv.UDP.empty()) {
    // Without a UDP address in the link there is nothing to punch towards, so the failed dial is
    // final.
    out.status = base::Wrapf(rr.status(), "reaching {}", tcp);
    return out;
  } else {
    logf(log, fmt::format("could not reach {} directly ({}) — punching through", tcp, rr.status().message()));
    const std::string own = ownUDP();
    if (own.empty()) {
      out.status = base::Error(
          "this node has no public UDP address to punch from (no STUN answer yet, or a symmetric NAT) — use "
          "Tailscale, or have your friend forward a port");
      return out;
    }
    // The same token goes into the reply code and into the request to this machine's node. Accept
    // sends it on from the code, so both nodes are asked to punch with one number.
    const uint32_t token = punchToken(inv);
    // This is the form ParseReply reads: address, node id, then the token as an unsigned 32-bit
    // decimal.
    const std::string code = fmt::format("vexil-reply://{}/{}#{}", own, cfg.NodeID, token);
    const bool announced = meetAnnounce(meet, inv, log);
    auto last_announce = Clock::now();
    // The window starts before on_reply runs, so time spent in the callback counts against it.
    const auto start = Clock::now();
    if (on_reply) on_reply(code);

    // The request to this machine's running node goes over the secure wire as this node itself.
    sync::SecCfg own_sec;
    // A second copy of the seed, which the destructor of Credentials does not cover; it is wiped
    // right after the loop.
    own_sec.PrivSeed = c.sec.PrivSeed;
    own_sec.Pub = c.sec.Pub;
    own_sec.ExpectNodeID = cfg.NodeID;
    // No invitation secret is set, since this identity speaks only to the node's own process.
    sync::Identity self;
    self.NodeID = cfg.NodeID;
    self.NodeName = cfg.NodeName;
    // The token is widened to 64 bits, so values above 2147483647 stay positive.
    bencode::Dict req{{"t", "connect"},
                      {"node", inv.NodeID},
                      {"addrs", bencode::List{inv.UDP}},
                      {"token", static_cast<int64_t>(token)},
                      {"addr", inv.UDP}};
    bool through = false;
    // Tested only at the top of a pass, so one that starts just inside the window still runs to
    // its end. With the default times that can add a request of up to 15 s, a pause of 6 s and a
    // dial of up to 10 s.
    while (Clock::now() - start < times.window) {
      // Repeated only if the first announcement worked. The interval is checked once per pass, so
      // the next one goes out on the first pass after 45 s.
      if (announced && meet != nullptr && Clock::now() - last_announce > kAnnounceEvery) {
        (void)meet->Announce(inv.Secret, own);
        last_announce = Clock::now();
      }
      if (times.ctx != nullptr && times.ctx->Done()) break;
      (void)sync::RequestOnce("127.0.0.1", wire_port, cfg.Library, self, req, kRequestTimeout, &own_sec);
      // The pause lies between the request and the dial, which gives the punch time to go out.
      // With a context the sleep can be cut short, and that ends the loop without another dial.
      if (times.ctx != nullptr) {
        if (!times.ctx->SleepFor(times.every)) break;
      } else {
        std::this_thread::sleep_for(times.every);
      }
      // Overwrites the failed result, so after a break with through set, rr holds a good first
      // round.
      rr = sync::SyncWithSecure(inv.Host, inv.Port, inv.Library, c.id, *local, DialTimeout, &c.sec);
      if (rr.ok()) {
        logf(log, fmt::format("punched through to {}", inv.UDP));
        through = true;
        break;
      }
    }
    base::Wipe(own_sec.PrivSeed);
    // Looks at through first: a punch that succeeded counts even if the stop came at the same
    // moment.
    if (!through && times.ctx != nullptr && times.ctx->Done()) {
      out.status = base::Error("the join was stopped while it waited for a punch");
      return out;
    }
    if (!through) {
      out.status = base::Errorf(
          "gave up after {}: no punch came back — did your friend accept the reply code while this was waiting?",
          base::FormatDuration(times.window));
      return out;
    }
  }
  // The direct dial and the punch meet here, and either way the successful dial was already round
  // 1.
  out.result.Rounds = 1;
  out.status = take(out.result, *rr, r, inv, 1, log);
  // Later rounds get 15 s here instead of the 10 s used for dialling.
  if (out.status.ok()) out.status = laterRounds(out.result, r, inv, c, *local, kLaterRoundTimeout, log, movedFirst(*rr));
  return out;
}

// Reads the code before it looks at the port, so a mistyped code is reported even when no node is
// running. The request has the same fields as the one in JoinRunning, with the joiner's address
// and token taken from the code.
base::Result<Reply> Accept(const std::string& code, int wire_port, const std::string& library,
                           const sync::Identity& id, const sync::SecCfg& sec) {
  auto reply = ParseReply(code);
  if (!reply.ok()) return base::Wrap(reply.status(), "that is not a reply code");
  if (wire_port <= 0) return base::Error("no node is running here to punch with");
  bencode::Dict req{{"t", "connect"},
                    {"node", reply->NodeID},
                    {"addrs", bencode::List{reply->Addr}},
                    {"token", static_cast<int64_t>(reply->Token)},
                    {"addr", reply->Addr}};
  auto ans = sync::RequestOnce("127.0.0.1", wire_port, library, id, req, kRequestTimeout, &sec);
  if (!ans.ok()) return base::Wrap(ans.status(), "asking the node to punch");
  // A request can succeed and still bring back a refusal, carried as a non-empty "error" text.
  if (const std::string* e = bencode::GetString(*ans, "error"); e != nullptr && !e->empty()) {
    return base::Errorf("the node refused to punch: {}", *e);
  }
  return reply;
}

// Units are steps of 1024, tested from the largest down. 1048576 gives "1.0 MB", and 1536 gives "2
// KB" because kilobytes are rounded to whole numbers. By the same rounding 1048575 prints as "1024
// KB".
std::string ShortBytes(int64_t b) {
  constexpr double kKB = 1024.0, kMB = kKB * 1024, kGB = kMB * 1024, kTB = kGB * 1024;
  const double d = static_cast<double>(b);
  if (d >= kTB) return fmt::format("{:.1f} TB", d / kTB);
  if (d >= kGB) return fmt::format("{:.1f} GB", d / kGB);
  if (d >= kMB) return fmt::format("{:.1f} MB", d / kMB);
  // Negative counts end up here too and are printed as plain bytes.
  if (b < 1024) return fmt::format("{} B", b);
  return fmt::format("{:.0f} KB", d / kKB);
}

std::string ShapeLine(const bencode::Dict& shape) {
  if (shape.empty()) return "";
  // A key that is absent or holds something other than a number counts as 0, so an incomplete
  // shape still gives a full line.
  auto num = [&](std::string_view key) -> int64_t {
    auto it = shape.find(key);
    if (it == shape.end()) return 0;
    if (const int64_t* i = it->second.int_if()) return *i;
    if (const double* f = it->second.float_if()) {
      // Both bounds lie inside the signed 64-bit range, which keeps the cast defined. A value such
      // as 1e19 gives 0, and so does NaN, because it fails both comparisons.
      if (*f >= -9.2e18 && *f <= 9.2e18) return static_cast<int64_t>(*f);
    }
    return 0;
  };
  // With files 3 and bytes 1048576 the line starts "3 files (1.0 MB of data".
  return fmt::format("{} files ({} of data, fetched only on request), {} tables, {} collections; catalog {} ops ({})",
                     num("files"), ShortBytes(num("bytes")), num("tables"), num("collections"), num("ops"),
                     ShortBytes(num("catalog_bytes")));
}

}  // namespace vexil::invite
