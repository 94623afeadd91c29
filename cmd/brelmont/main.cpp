// brelmont: the engine host program.
//
//   brelmont ui [--port N] [--ui-port N] [--bind HOST] [--node-name NAME] [--nat] [--sql]
//               [--reverse-to HOST:PORT]... [--rendezvous URL] [--stun HOST:PORT,...]
//               [--tls-cert FILE --tls-key FILE] [--access FILE] [--allow-host NAME]...
//   brelmont join LINK [the same options] [--detach]
//   brelmont invite [HOST:PORT]
//
// "ui" runs an engine node on the library of the working directory (a new one named after the
// directory when it holds none) until SIGINT or SIGTERM. "join" joins the library of an invitation
// link into the working directory and then runs the node as "ui" does; with --detach the node
// runs as a process of its own and join exits once it is up. "invite" prints an invitation link
// for the node running here. With --sql the node runs partial queries and answers bids for its
// peers' distributed queries (for a circle whose members may all read everything). The console
// answers requests for localhost and this host's addresses; --allow-host adds a name it may be
// reached by (a console bound beyond loopback behind a DNS name).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "access/access.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/net.h"
#include "decisions/arrival.h"
#include "hostres/nodestate.h"
#include "hostres/report.h"
#include "lake/fetch/fetch.h"
#include "logring/logring.h"
#include "invite/invite.h"
#include "invite/join.h"
#include "node/host.h"
#include "node/node.h"
#include "qtransport/install.h"
#include "qtransport/qtransport.h"
#include "repo/repo.h"
#include "repo/s3tier/s3tier.h"
#include "stun/stun.h"
#include "sync/announce.h"
#include "ui/server.h"
#include "util/util.h"

extern char** environ;

namespace {

using namespace vexil;

constexpr std::string_view kNatError = "this build asks no router for a port";

int usage(const std::string& why = "", FILE* to = stderr) {
  if (!why.empty()) std::fprintf(stderr, "brelmont: %s\n", why.c_str());
  std::fprintf(to,
               "usage: brelmont ui [--port N] [--ui-port N] [--bind HOST] [--node-name NAME] [--nat] [--sql]\n"
               "                   [--reverse-to HOST:PORT]... [--rendezvous URL] [--stun HOST:PORT,...]\n"
               "                   [--tls-cert FILE --tls-key FILE] [--access FILE] [--allow-host NAME]...\n"
               "       brelmont join LINK [the options of ui] [--detach]\n"
               "       brelmont invite [HOST:PORT]\n");
  return to == stderr ? 2 : 0;
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "brelmont: %s\n", msg.c_str());
  return 1;
}

struct Options {
  int port = 0;
  bool uiPort = false;
  int ui = 0;  // -1: no console
  std::string tlsCert, tlsKey;
  std::string accessFile = ".vexil/access.json";
  std::string bind;
  std::string nodeName;
  bool nat = false;
  bool sql = false;
  std::vector<std::string> reverseTo;
  std::vector<std::string> allowHosts;  // names the console answers at besides its own
  std::string rendezvous;
  std::string stun;
  bool detach = false;
  // The options as given, for the detached node's command line.
  std::vector<std::string> raw;
};

bool parseInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (end != s.c_str() + s.size() || v < 0 || v > 65535) return false;
  out = int(v);
  return true;
}

// Parses the options from argv[i] on; an error text for a usage error.
std::string parseOptions(int argc, char** argv, int i, bool allowDetach, Options& o) {
  for (; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) -> bool {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      o.raw.push_back(a);
      o.raw.push_back(out);
      return true;
    };
    std::string v;
    if (a == "--port" || a == "--ui-port") {
      if (!value(v)) return a + " needs a value";
      int n = 0;
      if (a == "--ui-port" && v == "-1") {
        n = -1;
      } else if (!parseInt(v, n)) {
        return fmt::format("{} {}: not a port number", a, v);
      }
      if (a == "--port") {
        o.port = n;
      } else {
        o.uiPort = true;
        o.ui = n;
      }
    } else if (a == "--bind") {
      if (!value(o.bind)) return a + " needs a value";
    } else if (a == "--tls-cert") {
      if (!value(o.tlsCert)) return a + " needs a value";
    } else if (a == "--tls-key") {
      if (!value(o.tlsKey)) return a + " needs a value";
    } else if (a == "--access") {
      if (!value(o.accessFile)) return a + " needs a value";
    } else if (a == "--node-name") {
      if (!value(o.nodeName)) return a + " needs a value";
    } else if (a == "--reverse-to") {
      if (!value(v)) return a + " needs a value";
      auto hp = base::SplitHostPort(v);
      if (!hp.ok() || hp->first.empty() || hp->second <= 0) return fmt::format("--reverse-to {}: not a host:port", v);
      o.reverseTo.push_back(v);
    } else if (a == "--allow-host") {
      if (!value(v)) return a + " needs a value";
      if (v.empty() || v.find_first_of(" \t/,") != std::string::npos) return fmt::format("--allow-host {}: not a name", v);
      o.allowHosts.push_back(v);
    } else if (a == "--rendezvous") {
      if (!value(o.rendezvous)) return a + " needs a value";
    } else if (a == "--stun") {
      if (!value(o.stun)) return a + " needs a value";
    } else if (a == "--nat") {
      o.nat = true;
      o.raw.push_back(a);
    } else if (a == "--sql") {
      o.sql = true;
      o.raw.push_back(a);
    } else if (a == "--detach" && allowDetach) {
      o.detach = true;
    } else {
      return "unknown option " + a;
    }
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) return "--tls-cert and --tls-key go together";
  return "";
}

std::string workingDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string(".") : p.string();
}

// A TCP port that is free now.
base::Result<int> freePort() {
  ASSIGN_OR_RETURN(auto l, base::ListenTCP("0.0.0.0:0"));
  int p = l->Port();
  (void)l->Close();
  return p;
}

void applyStun(const Options& o) {
  if (o.stun.empty()) return;
  std::vector<std::string> servers;
  size_t start = 0;
  while (start <= o.stun.size()) {
    size_t comma = o.stun.find(',', start);
    std::string s = o.stun.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!s.empty()) servers.push_back(s);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  stun::SetServers(servers);
}

std::string selfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
}

// Runs the node on the library in dir until SIGINT or SIGTERM (blocked by the caller).
int runNode(const std::string& dir, const Options& o, const sigset_t& stopSignals) {
  applyStun(o);
  int port = o.port;
  if (port == 0) {
    auto p = freePort();
    if (!p.ok()) return fail(p.status().message());
    port = *p;
  }
  node::Config cfg;
  cfg.Dir = dir;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(dir) / ".vexil", ec)) {
    cfg.Library = std::filesystem::path(dir).filename().string();
  }
  cfg.Name = o.nodeName;
  cfg.Listen = port;
  cfg.API = o.uiPort ? o.ui : int(node::Auto);
  cfg.APIBind = o.bind;
  std::optional<ui::TLSCert> cert;
  if (!o.tlsCert.empty()) {
    auto c = base::ReadFile(o.tlsCert);
    if (!c.ok()) return fail(fmt::format("--tls-cert: {}", c.status().message()));
    auto k = base::ReadFile(o.tlsKey);
    if (!k.ok()) return fail(fmt::format("--tls-key: {}", k.status().message()));
    cert = ui::TLSCert{*c, *k};
  }
  const std::string accessPath = std::filesystem::path(o.accessFile).is_absolute()
                                     ? o.accessFile
                                     : (std::filesystem::path(dir) / o.accessFile).string();
  const std::string exe = selfPath();
  cfg.TuneAPI = [&](ui::Server& api) {
    api.TLSCert = cert;
    // The console's own admission; the sync port keeps its own.
    auto guard = std::make_shared<access::Guard>(accessPath);
    guard->Logf = base::DefaultLogger();
    api.Access = guard;
    api.UIBind = o.bind.empty() ? "127.0.0.1" : o.bind;
    api.AllowedHosts = o.allowHosts;
    api.Rendezvous = o.rendezvous;
    api.Started = std::chrono::system_clock::now();
    // A release manifest this node lacks comes from the peers that hold it. No release key is
    // trusted by this program, so none is ever reported.
    ui::Server* srv = &api;
    api.FetchManifest = [srv](const std::string& hash) -> base::Result<std::string> {
      if (srv->Repo == nullptr) return base::Error("no repository");
      RETURN_IF_ERROR(lake::FetchBlob(*srv->Repo, hash, srv->JobsContext()));
      return srv->Repo->BlobPath(hash);
    };
    // The transfer tool beside this executable, never one found elsewhere.
    if (!exe.empty()) {
      auto tool = std::filesystem::path(exe).parent_path() / "brelmont-xfer";
      std::error_code tec;
      if (std::filesystem::is_regular_file(tool, tec)) api.XferBin = tool.string();
    }
  };
  cfg.SyncEvery = node::DefaultSyncEvery;
  cfg.Converge = true;
  cfg.Reverse = true;
  cfg.ReverseTo = o.reverseTo;
  cfg.ServeSQL = o.sql;
  cfg.Log = base::DefaultLogger();
  sync::ListenPort.Set(port);
  // The hellos carry this host's resource report, sampled for the library directory.
  sync::ResourceReport.Set([dir] { return hostres::String(hostres::Sample(dir)); });
  util::StartSampler();

  auto n = node::Node::Start(cfg);
  if (!n.ok()) return fail(n.status().message());
  std::unique_ptr<node::Node> node = std::move(n).value();

  // The QUIC endpoint on the same port number over UDP (a free one when taken).
  std::shared_ptr<qtransport::Endpoint> ep;
  hostres::NodeState state;
  state.Port = node->Port();
  state.Rendezvous = o.rendezvous;
  state.NatError = std::string(kNatError);
  if (o.nat) {
    auto e = qtransport::Endpoint::Listen(node->Port());
    if (!e.ok()) e = qtransport::Endpoint::Listen(0);
    if (!e.ok()) {
      base::LogLine(fmt::format("brelmont: no UDP endpoint: {}", e.status().message()));
    } else {
      ep = std::shared_ptr<qtransport::Endpoint>(std::move(e).value());
      stun::Result found;
      {
        auto sock = ep->StunSocket();
        found = stun::Discover(*sock, stun::Servers(), std::chrono::seconds(3));
      }
      if (found.Agreed()) {
        sync::QuicHost.Set(found.Addr.IP);
        sync::QuicPubPort.Set(found.Addr.Port);
        state.UDP = base::JoinHostPort(found.Addr.IP, found.Addr.Port);
        base::LogLine(fmt::format("brelmont: public UDP mapping {} (QUIC on port {})", state.UDP, ep->Port()));
      } else {
        base::LogLine(fmt::format("brelmont: no agreed public UDP mapping ({} of {} STUN server(s) answered; QUIC on "
                                  "port {})",
                                  found.Answered, found.Asked, ep->Port()));
      }
      qtransport::Install(ep, node->Server());
    }
  }
  // The console has recorded its address already: change only the fields this program owns.
  if (auto st = hostres::UpdateNodeState(dir,
                                         [&](hostres::NodeState& s) {
                                           s.Port = state.Port;
                                           s.Rendezvous = state.Rendezvous;
                                           s.NatError = state.NatError;
                                           s.UDP = state.UDP;
                                         });
      !st.ok()) {
    base::LogLine(fmt::format("brelmont: node-state file: {}", st.message()));
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);
  base::LogLine(fmt::format("brelmont: {}, stopping", strsignal(sig)));
  if (ep) {
    qtransport::Withdraw();
    ep->Close();
  }
  auto st = node->Stop(base::Context::Background());
  util::StopSampler();
  (void)hostres::UpdateNodeState(dir, [](hostres::NodeState& s) { s.Port = 0; });
  if (!st.ok()) return fail(st.message());
  return 0;
}

int cmdUI(int argc, char** argv, const sigset_t& stopSignals) {
  Options o;
  if (std::string why = parseOptions(argc, argv, 2, false, o); !why.empty()) return usage(why);
  return runNode(workingDir(), o, stopSignals);
}

// Starts "brelmont ui" with the options as a detached process (its own session, output to a log in
// ".vexil") and waits until its node-state file names its port.
int detach(const std::string& dir, const Options& o) {
  char self[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return fail("cannot find executable path");
  const std::string logPath = (std::filesystem::path(dir) / ".vexil" / "brelmont.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> args = {self, "ui"};
  args.insert(args.end(), o.raw.begin(), o.raw.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, self, &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(fmt::format("starting the node: {}", std::strerror(rc)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    auto [state, present] = hostres::ReadNodeState(dir);
    if (present && state.Pid == pid) {
      std::printf("node running as process %d on port %d (log: %s)\n", int(pid), state.Port, logPath.c_str());
      return 0;
    }
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      return fail(fmt::format("the node stopped before it was up; see {}", logPath));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail(fmt::format("the node did not come up in 60s; see {}", logPath));
}

int cmdJoin(int argc, char** argv, const sigset_t& stopSignals) {
  if (argc < 3) return usage("join needs a link");
  Options o;
  if (std::string why = parseOptions(argc, argv, 3, true, o); !why.empty()) return usage(why);
  auto inv = invite::Parse(argv[2]);
  if (!inv.ok()) return fail(inv.status().message());
  applyStun(o);
  const std::string dir = workingDir();
  // The sync port is fixed before the join, so its hellos announce the port the node serves.
  if (o.port == 0) {
    auto p = freePort();
    if (!p.ok()) return fail(p.status().message());
    o.port = *p;
    o.raw.push_back("--port");
    o.raw.push_back(std::to_string(o.port));
  }
  base::Logger print = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  invite::JoinOutcome out = invite::Join(dir, *inv, o.nodeName, print, o.port);
  if (!out.status.ok()) return fail(out.status.message());
  print(fmt::format("joined {} in {} round(s): {} operation(s) received, {} sent", base::Quote(inv->Library),
                    out.result.Rounds, out.result.Recv, out.result.Sent));
  if (o.detach) return detach(dir, o);
  return runNode(dir, o, stopSignals);
}

int cmdInvite(int argc, char** argv) {
  if (argc > 3) return usage("invite takes at most one HOST:PORT");
  std::string host = argc == 3 ? argv[2] : "";
  const std::string dir = workingDir();
  auto r = repo::Repo::Open(dir);
  if (!r.ok()) return fail(r.status().message());
  const std::string library = (*r)->Config().Library;
  const std::string nodeID = (*r)->Config().NodeID;
  const std::string libDir = std::filesystem::path((*r)->Root()).parent_path().string();
  (void)(*r)->Close();
  auto [state, present] = hostres::ReadNodeState(libDir);
  invite::Reach reach;
  reach.Running = present;
  reach.Port = state.Port;
  reach.Public = state.Public;
  reach.UDP = state.UDP;
  reach.NatError = state.NatError;
  reach.DHT = state.DHT;
  reach.Rendezvous = state.Rendezvous;
  auto link = invite::Link(libDir, reach, host, library, nodeID);
  if (!link.ok()) return fail(link.status().message());
  std::printf("%s\n", link->link.c_str());
  if (!link->note.empty()) std::fprintf(stderr, "%s\n", link->note.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  for (int i = 1; i < argc; ++i)
    if (const std::string a = argv[i]; a == "--help" || a == "-h" || (i == 1 && a == "help")) return usage("", stdout);
  // SIGINT and SIGTERM are taken by the main thread alone, so every thread blocks them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The decisions' lake hooks, before any library is read or written.
  vexil::decisions::Install();
  // A library's blob tier reaches its object store through the S3-compatible client, whatever
  // the command (one that starts no node may still read a blob the tier holds).
  vexil::repo::InstallS3TierStore();
  // Document policies and the update operators, likewise.
  vexil::node::InstallDocumentHooks();
  const std::string cmd = argv[1];
  if (cmd == "ui" || cmd == "join") {
    // What the process writes to its standard error also goes to the console's log ring; a
    // failure leaves standard error as it was.
    if (auto st = logring::InstallCapture(); !st.ok()) {
      std::fprintf(stderr, "brelmont: standard-error capture: %s\n", st.message().c_str());
    }
  }
  if (cmd == "ui") return cmdUI(argc, argv, stopSignals);
  if (cmd == "join") return cmdJoin(argc, argv, stopSignals);
  if (cmd == "invite") return cmdInvite(argc, argv);
  return usage("unknown command " + cmd);
}
