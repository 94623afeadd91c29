/*
 * Gets broadcast members onto the executors that lack them. shipBroadcast drops the gaps over the
 * cap, starts one seeder for the rest, then pushes member by member, handing each push the
 * seeder's port, and stops the seeder before it returns. startSeeder tries the external tool first
 * and falls back to a sync server on a thread of this process. The replaceable push and tool
 * lookup are shared by the whole process; each is copied out under its mutex, so no lock is held
 * while it runs.
 */
#include "lake/sql/broadcast.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/net.h"
#include "lake/duck.h"
#include "lake/sql/settings.h"
#include "peersync/replica.h"
#include "sync/requests.h"
#include "sync/server.h"
#include "xfer/fetch.h"
#include "xfer/push.h"
#include "xfer/torrent.h"

namespace vexil::lake {

// The setting is looked up on each call. Text that does not parse and negatives fall back to the
// default; 0 passes through, and shipBroadcast takes it as "ship nothing", not as "no limit".
int64_t BroadcastMaxBytes() {
  auto v = settings::parseInt(settings::raw("VEXIL_BROADCAST_MAX_BYTES"));
  if (!v || *v < 0) return defaultBroadcastMaxBytes;
  return *v;
}

namespace {

// One blob the in-process server offers: its catalog record, its infohash, and as key the hash by
// which the repository finds the blob.
struct seedable {
  repo::FileRec fh;
  std::string ih;
  std::string key;
};

std::mutex pushMu;
BroadcastPush pushOverride;

// The push used unless a test replaces it. The replica and the security settings live on this
// stack frame and are lent to PushWith for the call; without settings for the peer it gets a null
// pointer.
base::Status syncPush(const ScatterEnv& env, repo::Repo& r, const repo::PeerInfo& peer, const std::string& hash,
                      int seedPort) {
  sync::Identity id;
  id.NodeID = r.Config().NodeID;
  id.NodeName = r.Config().NodeName;
  peersync::RepoReplica local(r);
  std::optional<sync::SecCfg> sec = xfer::SecFor(r, peer);
  return sync::PushWith(peer.Host, peer.Port, env.Library, id, local, hash, seedPort, sec ? &*sec : nullptr,
                        QueryTimeout(), nullptr);
}

std::string hostOfAddr(const std::string& remote) {
  // "host:port" or "[v6]:port".
  if (!remote.empty() && remote.front() == '[') {
    size_t e = remote.find(']');
    return e == std::string::npos ? remote : remote.substr(1, e - 1);
  }
  size_t c = remote.rfind(':');
  return c == std::string::npos ? remote : remote.substr(0, c);
}

}  // namespace

void SetBroadcastPush(BroadcastPush f) {
  std::lock_guard<std::mutex> l(pushMu);
  pushOverride = std::move(f);
}

namespace {

std::mutex sidecarMu;
std::function<std::string()> sidecarOverride;

bool isFile(const std::string& p) {
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode);
}

// This program's directory: from its absolute path, else from its first argument.
std::string exeDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) {
    std::string cmdline = base::ReadFile("/proc/self/cmdline").value_or("");
    std::string first = cmdline.substr(0, cmdline.find('\0'));
    if (first.empty()) return "";
    exe = std::filesystem::absolute(first, ec);
    if (ec) return "";
  }
  return exe.parent_path().string();
}

// Whether the started tool has already ended (it could not listen, say); it is left to be reaped.
bool toolEnded(pid_t pid) {
  siginfo_t info{};
  // WNOHANG keeps this from blocking and WNOWAIT leaves the exit status for a later wait. While
  // the tool runs, si_pid stays 0 from the zeroed info. A failing waitid counts as ended, so the
  // caller stops waiting.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

}  // namespace

std::string xferSidecarIn(const std::string& dir) {
  // An unknown program directory ends the search here, before the names could turn into paths
  // relative to the working directory.
  if (dir.empty()) return "";
  for (const std::string& c : {base::JoinPath(dir, "bin/brelmont-xfer"), base::JoinPath(dir, "brelmont-xfer")})
    if (isFile(c)) return c;
  return "";
}

std::string XferSidecar() { return xferSidecarIn(exeDir()); }

void SetSidecarLookup(std::function<std::string()> f) {
  std::lock_guard<std::mutex> l(sidecarMu);
  sidecarOverride = std::move(f);
}

base::Result<seeder> startSeeder(repo::Repo& r, const std::vector<std::string>& hashes,
                                 const std::vector<repo::PeerInfo>& peers) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::function<std::string()> lookup;
  {
    std::lock_guard<std::mutex> l(sidecarMu);
    lookup = sidecarOverride;
  }
  const std::string tool = lookup ? lookup() : XferSidecar();
  if (!tool.empty()) {
    // The clock picks a port from 49152 to 57151: a remainder of 1234 gives 50386. The in-process
    // server's first try below computes the same port.
    const int port = static_cast<int>(49152 + ns % 8000);
    auto proc = xfer::StartSeeder(r, tool, port);
    if (proc.ok()) {
      // The stop closure shares this pointer, which keeps the process object alive after this
      // function returns.
      std::shared_ptr<xfer::ToolProcess> p(std::move(proc).value());
      // Peers are told to dial the tool's port at once, so wait until it accepts there.
      bool listening = false;
      const auto until = std::chrono::steady_clock::now() + sidecarReady;
      // The wait ends at the first of three events: the port accepts, the tool exits, or
      // sidecarReady runs out. A steady clock keeps the limit right when the system time is
      // changed.
      while (!listening && !toolEnded(p->Pid()) && std::chrono::steady_clock::now() < until) {
        auto probe = base::DialTCP(fmt::format("127.0.0.1:{}", port), std::chrono::seconds(2));
        if (probe.ok()) {
          listening = true;
          (void)(*probe)->Close();
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
      if (listening) {
        seeder s;
        s.port = port;
        s.sidecar = true;
        s.stop = [p] { p->Stop(); };
        return s;
      }
      // A tool that was merely slow may still be running, so it is stopped before this process
      // seeds in its place.
      p->Stop();
      base::LogLine(fmt::format("broadcast: {} ended or did not listen before it was seeding; seeding here instead", tool));
    } else {
      base::LogLine(fmt::format("broadcast: cannot start {} ({}); seeding here instead", tool, proc.status().message()));
    }
  }

  // Shared with the server's callbacks, which outlive this call. The list is complete before the
  // server starts and is only read afterwards.
  auto offered = std::make_shared<std::vector<seedable>>();
  for (const std::string& h : hashes) {
    auto rec = r.FileRecord(h);
    if (!rec.ok()) continue;
    auto root = base::HexDecode(h);
    // The infohash needs the 32-byte root, hence 64 hex digits. An unusable hash is skipped, and
    // the call fails only when none is left.
    if (!root.ok() || h.size() != 64) continue;
    auto ih = xfer::InfohashV2(rec->Name, rec->Length, rec->PieceLength, *root);
    if (!ih.ok()) continue;
    offered->push_back(seedable{*rec, *ih, h});
  }
  if (offered->empty()) return base::Status::Error("nothing seedable");

  std::set<std::string> hosts, ids;
  for (const repo::PeerInfo& p : peers) {
    // Empty hosts and ids are left out, as they would otherwise match a caller whose address or id
    // comes out empty.
    if (!p.Host.empty()) hosts.insert(p.Host);
    if (!p.NodeID.empty()) ids.insert(p.NodeID);
  }
  const repo::Config& c = r.Config();
  auto srv = std::make_shared<sync::Server>();
  srv->Library = c.Library;
  srv->Identity.NodeID = c.NodeID;
  srv->Identity.NodeName = c.NodeName;
  srv->Local = peersync::Replica(r);
  if (auto k = base::HexDecode(c.PrivateKey); k.ok()) srv->PrivSeed = *k;
  if (auto k = base::HexDecode(c.PublicKey); k.ok()) srv->Pub = *k;
  srv->SeedAllowed = [hosts](const std::string& remote) { return hosts.count(hostOfAddr(remote)) > 0; };
  srv->SeedAllowedID = [ids](const std::string& id) { return ids.count(id) > 0; };
  srv->IsKnownPeer = [ids](const std::string& id) { return ids.count(id) > 0; };
  // BitTorrent handshakes carry a v2 infohash cut to 20 bytes, so the offers here and the lookup
  // in ResolveFile both work on that prefix.
  srv->SeedInfohashes = [offered] {
    std::vector<std::string> out;
    for (const auto& s : *offered) out.push_back(s.ih.substr(0, 20));
    return out;
  };
  // The callbacks keep a plain pointer, so the repository has to outlive the server, that is,
  // until stop has run.
  repo::Repo* rp = &r;
  srv->ResolveFile = [offered, rp](std::string_view want) -> std::optional<sync::SeedFile> {
    if (want.size() != 20) return std::nullopt;
    for (const auto& s : *offered) {
      if (s.ih.size() >= 20 && std::string_view(s.ih).substr(0, 20) == want) {
        sync::SeedFile f;
        f.Name = s.fh.Name;
        f.Path = rp->BlobPathEnsured(s.key);
        f.Length = s.fh.Length;
        f.PieceLength = s.fh.PieceLength;
        f.Hold = [rp, key = s.key]() -> std::shared_ptr<void> { return rp->LeaseBlobs({key}); };
        return f;
      }
    }
    return std::nullopt;
  };
  // Bind before anything is pushed; a taken port gives way to another.
  base::Status st;
  // Seven tries step by 997 and wrap within the range: from remainder 7500 the first port is 56652
  // and the second 49649. The eighth asks for port 0, which lets the system choose.
  for (int i = 0; i < 8; i++) {
    srv->Port = i < 7 ? static_cast<int>(49152 + (ns + i * 997) % 8000) : 0;
    st = srv->Listen();
    if (st.ok()) break;
  }
  if (!st.ok()) return st;
  auto th = std::make_shared<std::thread>([srv] { (void)srv->Serve(); });
  seeder s;
  s.port = srv->Port;
  // Close comes first so that Serve returns and the join can finish. Run it exactly once: srv is
  // empty afterwards, and dropping the seeder without it would destroy a joinable thread, which
  // ends the program.
  s.stop = [srv, th]() mutable {
    srv->Close();
    if (th->joinable()) th->join();
    srv.reset();
  };
  return s;
}

// The result lists only members whose push succeeded, and a node with none is absent. It has the
// same shape as the shipped map in scatterState.
std::map<std::string, std::set<std::string>> shipBroadcast(const ScatterEnv& env, repo::Repo& r,
                                                           const std::vector<broadcastGap>& gaps) {
  std::map<std::string, std::set<std::string>> got;
  if (gaps.empty()) return got;
  const int64_t cap = BroadcastMaxBytes();
  std::vector<const broadcastGap*> ship;
  for (const broadcastGap& g : gaps) {
    // The cap applies to each gap as a whole, so a gap ships entirely or not at all. The test for
    // 0 is needed because a gap of 0 bytes would otherwise pass.
    if (cap != 0 && g.bytes <= cap) {
      ship.push_back(&g);
      continue;
    }
    std::string views;
    for (size_t i = 0; i < g.views.size(); i++) views += (i ? ", " : "") + g.views[i];
    env.logf("broadcast: {} is missing {} member(s) of {} ({}), over the {} cap — raise VEXIL_BROADCAST_MAX_BYTES, "
             "or place those members on that node ahead of time",
             g.pt ? g.pt->name : "", g.hashes.size(), views, humanBytes(g.bytes), humanBytes(cap));
  }
  if (ship.empty()) return got;

  std::vector<std::string> all;
  std::set<std::string> seen;
  std::vector<repo::PeerInfo> peers;
  // A member several peers lack, or one listed twice in a gap, is seeded once. The peers collected
  // here become the in-process server's list of allowed callers.
  for (const broadcastGap* g : ship) {
    for (const auto& h : g->hashes)
      if (seen.insert(h).second) all.push_back(h);
    if (g->pt && g->pt->peer) peers.push_back(*g->pt->peer);
  }
  auto sd = startSeeder(r, all, peers);
  // Failing to seed does not fail the query here: the empty result tells the caller that nothing
  // was delivered.
  if (!sd.ok()) {
    env.logf("broadcast: cannot seed ({}) — executors without the broadcast tables stay ineligible",
             sd.status().message());
    return got;
  }
  BroadcastPush push;
  {
    std::lock_guard<std::mutex> l(pushMu);
    push = pushOverride;
  }
  if (!push) push = syncPush;
  for (const broadcastGap* g : ship) {
    if (!g->pt || !g->pt->peer) continue;
    const repo::PeerInfo& p = *g->pt->peer;
    int sent = 0;
    for (const std::string& h : g->hashes) {
      // A cancelled call sends nothing more. Leaving by break rather than return matters, because
      // the seeder still has to be stopped below.
      if (env.Ctx.Done()) break;
      base::Status st = push(env, r, p, h, sd->port);
      if (!st.ok()) {
        // One failed member does not hold back the rest; it is just missing from the result.
        env.logf("broadcast: {} -> {} failed: {}", h.substr(0, 10), g->pt->name, st.message());
        continue;
      }
      got[p.NodeID].insert(h);
      sent++;
    }
    if (sent > 0)
      env.logf("broadcast: sent {} member(s), {}, to {}", sent, humanBytes(g->bytes), g->pt->name);
  }
  // Peers pull from this seeder during the pushes, so it stays up until the last one has returned.
  sd->stop();
  return got;
}

}  // namespace vexil::lake
