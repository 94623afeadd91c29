#include "node/node.h"

#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/loopback_test.h"
#include "base/net.h"
#include "channel/channel.h"
#include "invite/invite.h"
#include "lake/tables/replicate.h"
#include "stun/coturn_test.h"
#include "ui/server.h"
#include "node/extension.h"
#include "node/testutil_test.h"
#include "peersync/peersync.h"

namespace vexil::node {
namespace {

using namespace std::chrono_literals;

// Joins ask STUN servers for this process's mapping: one local server, so no test reaches public
// ones (one answer alone is no agreed mapping).
class LocalStun : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(server_.Start(), "");
    stun::SetServers({server_.Addr()});
  }
  void TearDown() override {
    stun::SetServers({});
    server_.Stop();
  }

 private:
  stun::testing::Coturn server_;
};
[[maybe_unused]] ::testing::Environment* const localStun = ::testing::AddGlobalTestEnvironment(new LocalStun);

using testing::Lines;
using testing::TempDir;

std::unique_ptr<repo::Repo> NewLib(const std::string& dir, const std::string& library, const std::string& name) {
  repo::Options o;
  o.commit_sync = "off";
  auto r = repo::Repo::Init(dir, library, name, o);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r).value() : nullptr;
}

// The desktop application's configuration: no console, no channels, no loops of its own.
Config Desktop() {
  Config c;
  c.API = Off;
  c.NoChannels = true;
  c.SyncEvery = Off;
  c.Converge = true;
  c.FollowEvery = Off;
  return c;
}

// A node of the library "shared" named name, in its own folder under d.
Config SharedNode(const TempDir& d, const std::string& name) {
  Config c = Desktop();
  c.Dir = d.Sub(name);
  c.Library = "shared";
  c.Name = name;
  return c;
}

int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// A port nothing listens on (a listener bound and closed again).
int DeadPort() {
  auto l = base::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  int port = (*l)->Port();
  (void)(*l)->Close();
  return port;
}

std::string Id(char c) { return std::string(64, c); }

// ---- Start failures -------------------------------------------------------------------------

TEST(NodeStart, RefusesWhatItCannotStart) {
  TempDir d;
  struct Case {
    const char* what;
    Config cfg;
    std::string err;
    bool prefix = false;
  };
  auto with = [](auto f) {
    Config c = Desktop();
    f(c);
    return c;
  };
  const std::string empty = d.Sub("empty");
  std::vector<Case> cases = {
      {"no Dir and no Repo", with([](Config&) {}), "node.Start: Dir or Repo is required"},
      {"an empty directory without Library or Join", with([&](Config& c) { c.Dir = empty; }),
       "node.Start: " + empty + " holds no library yet: set Library to make one, or Join to join one"},
      {"a Join that is no link", with([&](Config& c) {
         c.Dir = d.Sub("j1");
         c.Join = "http://example.com/";
       }),
       ""},
      {"joining (Join wins over Library)", with([&](Config& c) {
         c.Dir = d.Sub("j2");
         c.Library = "mine";
         c.Join = invite::Format("127.0.0.1", 27930, "theirs", std::string(64, 'a'));
       }),
       "node.Start: joining \"theirs\": reaching 127.0.0.1:27930: ", true},
      {"a console bind address that cannot be listened on", with([&](Config& c) {
         c.Dir = d.Sub("api");
         c.Library = "lib";
         c.API = Auto;
         c.APIBind = "192.0.2.1";
       }),
       "node.Start: the API could not listen on 192.0.2.1: ", true},
  };
  for (auto& c : cases) {
    auto n = Node::Start(c.cfg);
    ASSERT_FALSE(n.ok()) << c.what;
    if (c.err.empty()) {
      EXPECT_EQ(n.status().message().rfind("node.Start: Join: ", 0), 0u) << n.status().message();
    } else if (c.prefix) {
      EXPECT_EQ(n.status().message().rfind(c.err, 0), 0u) << n.status().message();
    } else {
      EXPECT_EQ(n.status().message(), c.err) << c.what;
    }
  }
  // The console failure came after the library was made, which stays usable.
  Config again = Desktop();
  again.Dir = d.Sub("api");
  again.Listen = Off;
  auto n = Node::Start(again);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ((*n)->Repo().Config().Library, "lib");
  EXPECT_TRUE((*n)->Stop(base::Context::Background()).ok());
}

// The core alone (the desktop program's node) starts what it runs and refuses, before it opens
// anything, a configuration that asks for what only the extension runs, rather than ignoring it.
TEST(NodeStart, TheCoreAloneRefusesWhatOnlyTheExtensionRuns) {
  TempDir d;
  struct Case {
    const char* field;
    std::function<void(Config&)> set;
  };
  const std::vector<Case> cases = {
      {"API is not Off", [](Config& c) { c.API = Auto; }},
      {"TuneAPI is set", [](Config& c) { c.TuneAPI = [](ui::Server&) {}; }},
      {"NoChannels is not set", [](Config& c) { c.NoChannels = false; }},
      {"ServeSQL", [](Config& c) { c.ServeSQL = true; }},
      {"Follow", [](Config& c) { c.Follow = {"events"}; }},
      {"FollowEvery is not Off", [](Config& c) { c.FollowEvery = Auto; }},
      {"Join", [](Config& c) { c.Join = invite::Format("127.0.0.1", 27930, "theirs", std::string(64, 'a')); }},
  };
  for (const auto& k : cases) {
    Config c = Desktop();
    c.Dir = d.Sub("refused");
    c.Library = "lib";
    k.set(c);
    auto n = Node::Start(c, nullptr);
    ASSERT_FALSE(n.ok()) << k.field;
    EXPECT_NE(n.status().message().find(k.field), std::string::npos) << n.status().message();
    EXPECT_NE(n.status().message().find("needs the node's extension"), std::string::npos) << n.status().message();
    EXPECT_FALSE(base::FileExists(d.Sub("refused"))) << k.field;
  }

  Config c = Desktop();
  c.Dir = d.Sub("vault");
  c.Library = "lib";
  auto n = Node::Start(c, nullptr);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_GT((*n)->Port(), 0);
  EXPECT_EQ((*n)->Channels(), nullptr);
  EXPECT_EQ((*n)->Addr(), "");
  EXPECT_FALSE((*n)->Replicate("events").Err.ok());
  EXPECT_TRUE((*n)->Stop(base::Context::Background()).ok());
}

TEST(NodeStart, ListenFailureLeavesNothingRunning) {
  TempDir d;
  auto busy = base::ListenTCP(":0");
  ASSERT_TRUE(busy.ok());
  const int port = (*busy)->Port();
  {
    // Make the library first so the file descriptors of its creation are not counted.
    Config c = Desktop();
    c.Dir = d.Sub("lib");
    c.Library = "lib";
    c.Listen = Off;
    auto n = Node::Start(c);
    ASSERT_TRUE(n.ok());
  }
  const int before = OpenFds();
  Config c = Desktop();
  c.Dir = d.Sub("lib");
  c.Listen = port;
  bool tuned = false;
  c.Tune = [&](sync::Server&) { tuned = true; };
  auto n = Node::Start(c);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.status().message().rfind(fmt::format("node.Start: the sync server could not listen on port {}: ", port), 0),
            0u)
      << n.status().message();
  EXPECT_TRUE(tuned);
  // The repository the node opened is closed again and no connection or listener is left.
  EXPECT_EQ(OpenFds(), before);
}

// ---- Start and stop -------------------------------------------------------------------------

TEST(NodeStart, DesktopConfigurationStartsServesAndStops) {
  TempDir d;
  Lines log;
  Config c = Desktop();
  c.Dir = d.Sub("vault");
  c.Library = "quillfort-0123";
  c.Name = "laptop";
  c.Listen = Auto;
  c.Log = log.Logger();
  int tunes = 0, apiTunes = 0;
  c.Tune = [&](sync::Server& s) {
    ++tunes;
    EXPECT_TRUE(s.AdmitHello && s.OnHello && s.ResolveFile && s.Local);
  };
  c.TuneAPI = [&](ui::Server& api) {
    ++apiTunes;
    EXPECT_NE(api.Repo, nullptr);
    EXPECT_EQ(api.Channels, nullptr);
  };
  auto started = Node::Start(c);
  ASSERT_TRUE(started.ok()) << started.status().message();
  Node& n = **started;
  EXPECT_EQ(tunes, 1);
  EXPECT_EQ(apiTunes, 1);
  EXPECT_GT(n.Port(), 0);
  EXPECT_EQ(n.APIServer().WirePort, n.Port());
  EXPECT_EQ(n.Addr(), "");
  EXPECT_EQ(n.Channels(), nullptr);
  ASSERT_NE(n.Server(), nullptr);
  EXPECT_TRUE(log.Has(fmt::format("node laptop of library \"quillfort-0123\" is up (sync {}, api off)", n.Port())));

  // The port answers; a connection left open does not keep the node from stopping, and is
  // closed before the repository is.
  auto conn = base::DialTCP(base::JoinHostPort("127.0.0.1", n.Port()), 2s);
  ASSERT_TRUE(conn.ok()) << conn.status().message();

  const int port = n.Port();
  EXPECT_TRUE(n.Stop(base::Context::Background()).ok());
  (void)(*conn)->SetReadDeadline(base::DeadlineIn(5s));
  char byte = 0;
  auto got = (*conn)->Read(&byte, 1);
  EXPECT_TRUE(!got.ok() && !got.status().Is(base::ErrTimeout)) << "the server left the connection open";
  EXPECT_TRUE(n.Stop(base::Context::Background()).ok());  // a second Stop does nothing
  EXPECT_EQ(n.Server(), nullptr);
  EXPECT_FALSE(base::DialTCP(base::JoinHostPort("127.0.0.1", port), 2s).ok());
  // The library was made under the configured name and is closed: it opens again.
  auto reopened = repo::Repo::Open(d.Sub("vault"));
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ((*reopened)->Config().NodeName, "laptop");
}

TEST(NodeStart, ConsoleServesAndStopsFirst) {
  TempDir d;
  Lines log;
  Config c = Desktop();
  c.Dir = d.Sub("lib");
  c.Library = "lib";
  c.Listen = Off;
  c.API = Auto;
  c.Log = log.Logger();
  ui::Server* tuned = nullptr;
  c.TuneAPI = [&](ui::Server& api) {
    tuned = &api;
    api.PeekTimeout = std::chrono::seconds(120);  // an idle connection ends only when told
    EXPECT_EQ(api.Library, "lib");
    EXPECT_EQ(api.Identity.NodeID.size(), 64u);
  };
  auto started = Node::Start(c);
  ASSERT_TRUE(started.ok()) << started.status().message();
  Node& n = **started;
  EXPECT_EQ(tuned, &n.APIServer());
  const std::string addr = n.Addr();
  ASSERT_EQ(addr.rfind("http://127.0.0.1:", 0), 0u) << addr;
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  EXPECT_GT(port, 0);
  EXPECT_EQ(n.APIServer().APIBase(), addr);
  EXPECT_TRUE(log.Has(fmt::format("node {} of library \"lib\" is up (sync off, api {})",
                                  n.Repo().Config().NodeName, addr)));
  auto conn = base::DialTCP(base::JoinHostPort("127.0.0.1", port), 2s);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->Write("GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n").ok());
  (void)(*conn)->SetReadDeadline(base::DeadlineIn(60s));
  std::string got;
  char buf[4096];
  while (got.find("\"library\":\"lib\"") == std::string::npos) {
    auto k = (*conn)->Read(buf, sizeof buf);
    if (!k.ok() || *k == 0) break;
    got.append(buf, *k);
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
  EXPECT_NE(got.find("\"library\":\"lib\""), std::string::npos) << got;
  // The idle keep-alive connection does not hold up Stop (the console's shutdown would run to
  // its deadline and fail), and is closed by it.
  EXPECT_TRUE(n.Stop(base::Context::Background()).ok());
  (void)(*conn)->SetReadDeadline(base::DeadlineIn(60s));
  auto k = (*conn)->Read(buf, sizeof buf);
  EXPECT_TRUE(!k.ok() || *k == 0);
  if (!k.ok()) {
    EXPECT_FALSE(k.status().Is(base::ErrTimeout)) << "the idle connection was left open";
  }
  EXPECT_FALSE(base::DialTCP(base::JoinHostPort("127.0.0.1", port), 1s).ok());
}

TEST(NodeStart, PortSettings) {
  TempDir d;
  auto r = NewLib(d.Sub("lib"), "lib", "n1");
  struct Case {
    const char* what;
    int listen;
    bool noTCP;
    bool server;
  };
  const Case cases[] = {
      {"Listen Off: no server at all", Off, false, false},
      {"NoTCP: a server that does not listen", Auto, true, true},
  };
  for (const Case& k : cases) {
    Lines log;
    Config c = Desktop();
    c.Repo = r.get();
    c.Listen = k.listen;
    c.NoTCP = k.noTCP;
    c.Log = log.Logger();
    bool tuned = false;
    c.Tune = [&](sync::Server&) { tuned = true; };
    auto n = Node::Start(c);
    ASSERT_TRUE(n.ok()) << k.what << ": " << n.status().message();
    EXPECT_EQ((*n)->Server() != nullptr, k.server) << k.what;
    EXPECT_EQ(tuned, k.server) << k.what;
    EXPECT_EQ((*n)->Port(), 0) << k.what;
    EXPECT_TRUE(log.Has("node n1 of library \"lib\" is up (sync off, api off)")) << k.what;
    // With nothing listening there is no port to offer in a link.
    auto link = (*n)->Invite("");
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.status().message().rfind("no node is running here", 0), 0u) << link.status().message();
    EXPECT_TRUE((*n)->Stop(base::Context::Background()).ok());
  }
  // The node never closes a repository it was given.
  EXPECT_TRUE(r->AppendOp("tag_add", base::Json{{"hash", std::string(64, 'a')}, {"tag", "x"}}).ok());
  EXPECT_TRUE(r->Close().ok());
}

TEST(NodeStart, ExistingLibraryOpensWhateverLibraryAndJoinSay) {
  TempDir d;
  { auto r = NewLib(d.Sub("lib"), "first", "n1"); }
  Config c = Desktop();
  c.Dir = d.Sub("lib") + "/./";
  c.Library = "second";
  c.Join = "not even a link";
  c.Listen = Off;
  auto n = Node::Start(c);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ((*n)->Repo().Config().Library, "first");
}

TEST(NodeStart, JoinsAnEmptyDirectoryByLink) {
  TempDir d;
  Config ic = Desktop();
  ic.Dir = d.Sub("inviter");
  ic.Library = "circle";
  ic.Name = "inviter";
  auto inviter = Node::Start(ic);
  ASSERT_TRUE(inviter.ok()) << inviter.status().message();
  ASSERT_TRUE(base::WriteFile(d.Sub("f.txt"), "shared").ok());
  ASSERT_TRUE((*inviter)->Repo().AddFile(d.Sub("f.txt"), {}, {}).ok());
  auto secret = invite::Issue(ic.Dir);
  ASSERT_TRUE(secret.ok());
  const repo::Config& icfg = (*inviter)->Repo().Config();

  Lines log;
  Config jc = Desktop();
  jc.Dir = d.Sub("joiner");
  jc.Library = "ignored";
  jc.Name = "joiner";
  jc.Listen = Off;
  jc.Log = log.Logger();
  jc.Join = invite::FormatFull("127.0.0.1", (*inviter)->Port(), "circle", icfg.NodeID, "", *secret);
  auto joiner = Node::Start(jc);
  ASSERT_TRUE(joiner.ok()) << joiner.status().message() << "\n" << log.Text();
  EXPECT_EQ((*joiner)->Repo().Config().Library, "circle");
  EXPECT_TRUE(log.Has("initialised library \"circle\" here as node joiner")) << log.Text();
  EXPECT_NE(log.Text().find("library: 1 files ("), std::string::npos) << log.Text();
  auto files = (*joiner)->Repo().ListFiles(false);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 1u);
  auto peers = (*joiner)->Repo().KnownPeers(10);
  ASSERT_TRUE(peers.ok());
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0].NodeID, icfg.NodeID);
  EXPECT_EQ((*peers)[0].WireTls, 1);
  EXPECT_TRUE((*joiner)->Stop(base::Context::Background()).ok());
  EXPECT_TRUE((*inviter)->Stop(base::Context::Background()).ok());
}

TEST(NodeStart, NodeNameDefaultsToTheHostName) {
  TempDir d;
  Config c = Desktop();
  c.Dir = d.Sub("lib");
  c.Library = "lib";
  c.Listen = Off;
  auto n = Node::Start(c);
  ASSERT_TRUE(n.ok());
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ((*n)->Repo().Config().NodeName, host);
}

TEST(NodeStart, ChannelsFollowTheConfiguration) {
  TempDir d;
  Lines log;
  Config c = Desktop();
  c.Dir = d.Sub("lib");
  c.Library = "lib";
  c.Listen = Off;
  c.NoChannels = false;
  c.Log = log.Logger();
  auto n = Node::Start(c);
  ASSERT_TRUE(n.ok());
  ASSERT_NE((*n)->Channels(), nullptr);
  EXPECT_EQ((*n)->Channels()->NodeID(), (*n)->Repo().Config().NodeID);
  ASSERT_TRUE((*n)->Stop(base::Context::Background()).ok());
  n->reset();
  // Switched off: no hub.
  c.NoChannels = true;
  auto off = Node::Start(c);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ((*off)->Channels(), nullptr);
}

// ---- Invitations and hello admission --------------------------------------------------------

// A second library under the same name, and one peer round from it to a node.
struct Visitor {
  Visitor(const TempDir& d, const std::string& library) : repo(NewLib(d.Sub("visitor"), library, "visitor")) {}

  base::Status Round(int port, const std::string& secret) {
    return RoundTo(*repo, port, secret);
  }
  static base::Status RoundTo(repo::Repo& r, int port, const std::string& secret) {
    auto [res, err] = peersync::ConvergeWithin(base::Context::Background(), r, "127.0.0.1", port, secret);
    return err;
  }
  std::string ID() const { return repo->Config().NodeID; }

  std::unique_ptr<repo::Repo> repo;
};

bool Knows(repo::Repo& r, const std::string& id) {
  auto peers = r.KnownPeers(0);
  EXPECT_TRUE(peers.ok());
  for (const auto& p : *peers) {
    if (p.NodeID == id) return true;
  }
  return false;
}

class Running : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c = SharedNode(d_, "host");
    c.Log = log_.Logger();
    auto n = Node::Start(c);
    ASSERT_TRUE(n.ok()) << n.status().message();
    node_ = std::move(n).value();
  }
  void TearDown() override {
    if (node_) {
      EXPECT_TRUE(node_->Stop(base::Context::Background()).ok());
    }
    sync::ListenPort.Reset();
  }
  std::string LibDir() const { return d_.Sub("host"); }

  TempDir d_;
  Lines log_;
  std::unique_ptr<Node> node_;
};

TEST_F(Running, ReplicatingAnUnknownTableFetchesNothing) {
  auto r = node_->Replicate("sales");
  EXPECT_TRUE(r.Err.ok()) << r.Err.message();
  EXPECT_EQ(r.Fetched, 0);
  EXPECT_EQ(r.Missing, 0);
}

TEST_F(Running, InviteMakesAParsableLinkWithAFreshSecret) {
  auto link = node_->Invite(fmt::format("127.0.0.1:{}", node_->Port()));
  ASSERT_TRUE(link.ok()) << link.status().message();
  auto inv = invite::Parse(*link);
  ASSERT_TRUE(inv.ok()) << inv.status().message();
  EXPECT_EQ(inv->Host, "127.0.0.1");
  EXPECT_EQ(inv->Port, node_->Port());
  EXPECT_EQ(inv->Library, "shared");
  EXPECT_EQ(inv->NodeID, node_->Repo().Config().NodeID);
  EXPECT_TRUE(invite::IsIssued(LibDir(), inv->Secret));
  auto second = node_->Invite(fmt::format("127.0.0.1:{}", node_->Port()));
  ASSERT_TRUE(second.ok());
  EXPECT_NE(invite::Parse(*second)->Secret, inv->Secret);
}

TEST_F(Running, HelloAdmissionByInvitation) {
  // A node whose invitations each admit one node (as the desktop's links do).
  auto restart = [&] {
    ASSERT_TRUE(node_->Stop(base::Context::Background()).ok());
    Config c = SharedNode(d_, "host");
    c.Log = log_.Logger();
    c.InviteOnce = true;
    auto n = Node::Start(c);
    ASSERT_TRUE(n.ok()) << n.status().message();
    node_ = std::move(n).value();
  };
  restart();
  Visitor v(d_, "shared");
  sync::ListenPort.Set(7000);  // the port its hellos announce
  // An invitation issued 25 hours ago has expired.
  base::FakeClock past(base::SystemClock().Now() - 25h);
  auto expired = invite::Issue(LibDir(), past);
  ASSERT_TRUE(expired.ok());

  struct Case {
    const char* what;
    std::string secret;
  };
  const Case refused[] = {
      {"no invitation", ""},
      {"a secret never issued", std::string(32, '7')},
      {"an expired secret", *expired},
  };
  for (const Case& c : refused) {
    base::Status st = v.Round(node_->Port(), c.secret);
    EXPECT_FALSE(st.ok()) << c.what;
    EXPECT_FALSE(Knows(node_->Repo(), v.ID())) << c.what << ": a refused node is never remembered";
  }
  EXPECT_TRUE(log_.AnyContains("holds no valid invitation"));
  EXPECT_FALSE(log_.AnyContains(*expired));
  EXPECT_FALSE(log_.AnyContains(std::string(32, '7')));

  // A fresh secret admits the node, which is a known peer from then on.
  auto link = node_->Invite(fmt::format("127.0.0.1:{}", node_->Port()));
  ASSERT_TRUE(link.ok());
  const std::string secret = invite::Parse(*link)->Secret;
  base::Status st = v.Round(node_->Port(), secret);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(Knows(node_->Repo(), v.ID()));
  EXPECT_FALSE(log_.AnyContains(secret));
  st = v.Round(node_->Port(), "");
  EXPECT_TRUE(st.ok()) << st.message();

  // The link admitted that node: another node holding it is refused, also once this node has
  // started again, and is never remembered. The node that used it is still admitted by it.
  auto stranger = NewLib(d_.Sub("stranger"), "shared", "stranger");
  const std::string strangerID = stranger->Config().NodeID;
  for (int start = 0; start < 2; ++start) {
    if (start == 1) restart();
    st = Visitor::RoundTo(*stranger, node_->Port(), secret);
    EXPECT_FALSE(st.ok()) << "start " << start;
    EXPECT_FALSE(Knows(node_->Repo(), strangerID)) << "start " << start;
  }
  EXPECT_TRUE(log_.AnyContains("its invitation was used by another node"));
  ASSERT_TRUE(node_->Repo().ForgetPeer(v.ID()).ok());
  st = v.Round(node_->Port(), secret);
  EXPECT_TRUE(st.ok()) << st.message();
}

// ---- The sync pass --------------------------------------------------------------------------

TEST_F(Running, PassWithoutPeersOrAddressesLogsNothing) {
  const size_t before = log_.All().size();
  node_->Sync();
  repo::PeerInfo p;
  p.NodeID = Id('a');
  p.Name = "nowhere";
  ASSERT_TRUE(node_->Repo().RememberPeer(p).ok());  // no host, no port
  node_->Sync();
  EXPECT_EQ(log_.All().size(), before);
}

TEST_F(Running, PassTriesTheEightMostRecentlySeenPeers) {
  const int dead = DeadPort();
  for (char c = 'a'; c < 'a' + 10; ++c) {
    repo::PeerInfo p;
    p.NodeID = Id(c);
    p.Name = std::string("peer-") + c;
    p.Host = "127.0.0.1";
    p.Port = dead;
    ASSERT_TRUE(node_->Repo().RememberPeer(p).ok());
    std::this_thread::sleep_for(2ms);  // distinct last-seen times
  }
  node_->Sync();
  EXPECT_EQ(log_.CountPrefix("sync with peer-"), 8);
  EXPECT_FALSE(log_.AnyContains("sync with peer-a:"));
  EXPECT_FALSE(log_.AnyContains("sync with peer-b:"));
}

TEST_F(Running, PassSyncsKnownPeersAndNoticesAnotherNodeAtAnAddress) {
  // A second node that this one does not know yet.
  Lines log2;
  Config c = SharedNode(d_, "second");
  c.Log = log2.Logger();
  auto second = Node::Start(c);
  ASSERT_TRUE(second.ok()) << second.status().message();
  Node& b = **second;

  // The second node joins with an invitation and writes something; its hellos announce its port.
  sync::ListenPort.Set(b.Port());
  auto link = node_->Invite(fmt::format("127.0.0.1:{}", node_->Port()));
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(Visitor::RoundTo(b.Repo(), node_->Port(), invite::Parse(*link)->Secret).ok());
  ASSERT_TRUE(b.Repo().AppendOp("tag_add", base::Json{{"hash", std::string(64, 'e')}, {"tag", "t"}}).ok());

  // The second node's pass reaches this one through the ranked dial and moves the operation.
  b.Sync();
  EXPECT_EQ(log2.CountPrefix(fmt::format("sync 127.0.0.1:{}: sent 1, got 0", node_->Port())), 1)
      << log2.Text();
  // A pass that moves nothing logs nothing.
  const size_t quiet = log2.All().size();
  b.Sync();
  EXPECT_EQ(log2.All().size(), quiet);

  // A peer recorded at a dead address whose other address is where this node answers: the secure
  // handshake expects the peer there too, so no round runs, and that address counts as failed.
  repo::PeerInfo ghost;
  ghost.NodeID = Id('9');
  ghost.Name = "ghost";
  ghost.Host = "127.0.0.1";
  ghost.Port = DeadPort();
  ASSERT_TRUE(b.Repo().RememberPeer(ghost).ok());
  ASSERT_TRUE(b.Repo().AddPeerAddr(ghost.NodeID, "localhost", node_->Port(), "hello").ok());
  b.Sync();
  const std::string want = "sync with ghost: secure: secure handshake: server identity mismatch";
  EXPECT_TRUE(log2.Has(want)) << log2.Text();
  for (const auto& a : b.Repo().PeerAddrs(ghost.NodeID)) {
    EXPECT_EQ(a.Fails, 1) << a.Host;
  }
  EXPECT_TRUE(b.Stop(base::Context::Background()).ok());
}

// Strangers at many addresses hold every connection awaiting admission they may, sending nothing;
// a known peer still syncs in the room kept for known peers' addresses.
TEST_F(Running, StrangersHoldingEveryWaitingPlaceLeaveKnownPeersRoom) {
  Lines log2;
  Config c = SharedNode(d_, "second");
  c.Log = log2.Logger();
  auto second = Node::Start(c);
  ASSERT_TRUE(second.ok()) << second.status().message();
  Node& b = **second;
  sync::ListenPort.Set(b.Port());
  auto link = node_->Invite(fmt::format("127.0.0.1:{}", node_->Port()));
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(Visitor::RoundTo(b.Repo(), node_->Port(), invite::Parse(*link)->Secret).ok());

  // Ten sources, more silent connections from each than the server keeps waiting in all.
  std::vector<std::unique_ptr<base::Conn>> silent;
  for (int host = 2; host < 12; ++host) {
    for (int i = 0; i < 8; ++i) {
      auto conn = base::DialLoopbackFrom(fmt::format("127.0.0.{}", host), node_->Port());
      ASSERT_TRUE(conn) << "127.0.0." << host;
      silent.push_back(std::move(conn));
    }
  }
  // Every one of them has been taken in (or turned away) before the peer comes.
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       !log_.AnyContains("too many connections await admission") && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(log_.AnyContains("too many connections await admission")) << log_.Text();

  ASSERT_TRUE(b.Repo().AppendOp("tag_add", base::Json{{"hash", std::string(64, 'f')}, {"tag", "t"}}).ok());
  b.Sync();
  EXPECT_EQ(log2.CountPrefix(fmt::format("sync 127.0.0.1:{}: sent 1, got 0", node_->Port())), 1) << log2.Text();
  EXPECT_TRUE(b.Stop(base::Context::Background()).ok());
}

int64_t Ops(repo::Repo& r) {
  auto v = r.Vector();
  EXPECT_TRUE(v.ok());
  int64_t n = 0;
  for (const auto& [author, seq] : *v) n += seq;
  return n;
}

TEST_F(Running, PassGivesAStrangerAtAKnownPeersOtherAddressNothing) {
  // A stranger of the same library that would admit this node (it knows it) and has something of
  // its own to give.
  Lines strangerLog;
  Config c = SharedNode(d_, "stranger");
  c.Log = strangerLog.Logger();
  auto stranger = Node::Start(c);
  ASSERT_TRUE(stranger.ok()) << stranger.status().message();
  Node& s = **stranger;
  repo::PeerInfo me;
  me.NodeID = node_->Repo().Config().NodeID;
  me.Host = "127.0.0.1";
  me.Port = node_->Port();
  ASSERT_TRUE(s.Repo().RememberPeer(me).ok());
  ASSERT_TRUE(s.Repo().AppendOp("tag_add", base::Json{{"hash", std::string(64, 'c')}, {"tag", "s"}}).ok());

  // This node knows peer P at an address where nothing answers; the stranger listens at P's
  // second address.
  ASSERT_TRUE(node_->Repo().AppendOp("tag_add", base::Json{{"hash", std::string(64, 'd')}, {"tag", "n"}}).ok());
  repo::PeerInfo p;
  p.NodeID = Id('7');
  p.Name = "pee";
  p.Host = "127.0.0.1";
  p.Port = DeadPort();
  ASSERT_TRUE(node_->Repo().RememberPeer(p).ok());
  ASSERT_TRUE(node_->Repo().AddPeerAddr(p.NodeID, "127.0.0.1", s.Port(), "hello").ok());

  const int64_t mine = Ops(node_->Repo()), theirs = Ops(s.Repo());
  node_->Sync();
  EXPECT_EQ(Ops(node_->Repo()), mine) << "took the stranger's operations";
  EXPECT_EQ(Ops(s.Repo()), theirs) << "gave the stranger operations";
  EXPECT_FALSE(Knows(node_->Repo(), s.Repo().Config().NodeID)) << "remembered the stranger";
  EXPECT_TRUE(log_.AnyContains("sync with pee: ")) << log_.Text();
  EXPECT_TRUE(s.Stop(base::Context::Background()).ok());
}

// A replica that holds the first request for operations until it is let go.
class HeldReplica : public sync::Peer {
 public:
  explicit HeldReplica(std::shared_ptr<sync::Peer> inner) : inner_(std::move(inner)) {}
  IngestCounts Ingest(const std::vector<ops::Op>& records) override { return inner_->Ingest(records); }
  std::vector<ops::Op> OpsSince(const sync::VersionVector& theirs) override {
    entered = true;
    for (int i = 0; i < 2000 && !released; ++i) std::this_thread::sleep_for(5ms);
    return inner_->OpsSince(theirs);
  }
  sync::VersionVector Vector() override { return inner_->Vector(); }
  std::atomic<bool> entered{false}, released{false};

 private:
  std::shared_ptr<sync::Peer> inner_;
};

TEST_F(Running, StopWaitsForAPassOfAnotherCaller) {
  // A peer whose server holds this node's round until the test lets it go.
  auto held = std::make_shared<std::shared_ptr<HeldReplica>>();
  Config c = SharedNode(d_, "slow");
  c.Tune = [held](sync::Server& s) {
    *held = std::make_shared<HeldReplica>(s.Local);
    s.Local = *held;
  };
  auto slow = Node::Start(c);
  ASSERT_TRUE(slow.ok()) << slow.status().message();
  Node& b = **slow;
  repo::PeerInfo me;
  me.NodeID = node_->Repo().Config().NodeID;
  me.Host = "127.0.0.1";
  me.Port = node_->Port();
  ASSERT_TRUE(b.Repo().RememberPeer(me).ok());
  ASSERT_TRUE(b.Repo().AppendOp("tag_add", base::Json{{"hash", std::string(64, 'b')}, {"tag", "b"}}).ok());
  repo::PeerInfo peer;
  peer.NodeID = b.Repo().Config().NodeID;
  peer.Name = "slow";
  peer.Host = "127.0.0.1";
  peer.Port = b.Port();
  ASSERT_TRUE(node_->Repo().RememberPeer(peer).ok());
  ASSERT_TRUE(node_->Repo().AppendOp("tag_add", base::Json{{"hash", std::string(64, 'a')}, {"tag", "a"}}).ok());

  std::atomic<bool> passDone{false};
  std::thread pass([this, &passDone] {
    node_->Sync();
    passDone = true;
  });
  for (int i = 0; i < 12000 && !(*held)->entered; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE((*held)->entered);
  // Stop ends the pass's round (its context is the node's) and returns only once the pass has
  // left: the repository is never closed under it.
  bool doneAtStop = false;
  std::thread stopper([&] {
    EXPECT_TRUE(node_->Stop(base::Context::Background()).ok());
    doneAtStop = passDone;
  });
  stopper.join();
  EXPECT_TRUE(doneAtStop) << "Stop closed the repository under a pass in flight";
  (*held)->released = true;
  pass.join();
  EXPECT_TRUE(b.Stop(base::Context::Background()).ok());

  // The library is whole: its own operation is there.
  auto r = repo::Repo::Open(LibDir());
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_GE(Ops(**r), 1) << log_.Text();
  // A pass called after Stop does nothing.
  node_->Sync();
}

// The console's peer list follows the sync passes: a peer that answered is reachable and heard; once
// it is gone (its port refuses, as after a kill) the next pass's failed dial shows it unreachable,
// with the dial's error, and it is no longer counted as heard.
TEST(NodePeers, AStoppedPeerIsListedUnreachableAfterTheNextPass) {
  TempDir d;
  Lines logA, logB;
  Config ca = SharedNode(d, "a");
  ca.API = Auto;
  ca.Log = logA.Logger();
  auto sa = Node::Start(ca);
  ASSERT_TRUE(sa.ok()) << sa.status().message();
  Node& a = **sa;
  Config cb = SharedNode(d, "b");
  cb.Log = logB.Logger();
  auto sb = Node::Start(cb);
  ASSERT_TRUE(sb.ok()) << sb.status().message();
  Node& b = **sb;
  repo::PeerInfo pa;
  pa.NodeID = a.Repo().Config().NodeID;
  pa.Host = "127.0.0.1";
  pa.Port = a.Port();
  ASSERT_TRUE(b.Repo().RememberPeer(pa).ok());
  repo::PeerInfo pb;
  pb.NodeID = b.Repo().Config().NodeID;
  pb.Name = "b";
  pb.Host = "127.0.0.1";
  pb.Port = b.Port();
  ASSERT_TRUE(a.Repo().RememberPeer(pb).ok());

  ui::Handler h = a.APIServer().Handler();
  auto rowOfB = [&](const std::string& path) {
    ui::Request r = ui::Request::Make("GET", path, "");
    ui::Recorder w;
    h(r, w);
    auto j = base::ParseJson(w.Body);
    EXPECT_TRUE(j.ok()) << w.Body;
    base::Json rows = !j.ok() ? base::Json::array() : path == "/api/peers" ? *j : (*j)["peers"];
    for (const auto& row : rows) {
      if (row["node_id"] == pb.NodeID) return row;
    }
    ADD_FAILURE() << "no row for b in " << w.Body;
    return base::Json::object();
  };

  const Node::PassOutcome up = a.Sync(base::Context::Background());
  ASSERT_EQ(up.Reached, 1) << logA.Text();
  for (const char* path : {"/api/peers", "/api/reachability"}) {
    base::Json row = rowOfB(path);
    EXPECT_EQ(row["reachable"], true) << path << " " << row.dump();
    EXPECT_EQ(row["heard"], true) << path << " " << row.dump();
    EXPECT_FALSE(row.contains("error")) << path << " " << row.dump();
  }

  const int bPort = b.Port();
  ASSERT_TRUE(b.Stop(base::Context::Background()).ok());
  const Node::PassOutcome down = a.Sync(base::Context::Background());
  EXPECT_EQ(down.Reached, 0);
  for (const char* path : {"/api/peers", "/api/reachability"}) {
    base::Json row = rowOfB(path);
    EXPECT_EQ(row["reachable"], false) << path << " " << row.dump();
    EXPECT_EQ(row["heard"], false) << path << " " << row.dump();
    ASSERT_TRUE(row["error"].is_string()) << path << " " << row.dump();
    const std::string err = row["error"];
    EXPECT_NE(err.find(fmt::format("127.0.0.1:{}", bPort)), std::string::npos) << err;
    EXPECT_NE(err.find("refused"), std::string::npos) << err;
  }
  EXPECT_TRUE(a.Stop(base::Context::Background()).ok());
}

TEST(NodeLoop, SyncLoopRunsPassesAndStopsPromptly) {
  TempDir d;
  Lines log;
  Config c = Desktop();
  c.Dir = d.Sub("lib");
  c.Library = "lib";
  c.Listen = Off;
  c.SyncEvery = 20ms;
  c.Log = log.Logger();
  auto n = Node::Start(c);
  ASSERT_TRUE(n.ok());
  repo::PeerInfo p;
  p.NodeID = Id('a');
  p.Name = "gone";
  p.Host = "127.0.0.1";
  p.Port = DeadPort();
  ASSERT_TRUE((*n)->Repo().RememberPeer(p).ok());
  EXPECT_TRUE(log.WaitPrefix("sync with gone: "));
  EXPECT_TRUE((*n)->Stop(base::Context::Background()).ok());
  EXPECT_FALSE(log.AnyContains("did not finish"));
}

// ---- Followed tables ------------------------------------------------------------------------

TEST(NodeFollow, MarksTablesAndStopsDuringAFetch) {
  TempDir d;
  Lines log;
  auto r = NewLib(d.Sub("lib"), "lib", "here");
  ASSERT_TRUE(r);
  repo::TableEntry e;
  e.Name = "sales.table";
  e.Members = {Id('c')};
  ASSERT_TRUE(r->CommitTables({e}).ok());
  // The fetch of the missing member waits until its context ends, as a holder that never answers.
  std::atomic<bool> entered{false};
  lake::replicateFetchFn.Set([&](repo::Repo&, const std::string&, const base::Context& ctx) {
    entered = true;
    ctx.Wait();
    return ctx.Err();
  });
  Config c = Desktop();
  c.Repo = r.get();
  c.Listen = Off;
  c.Log = log.Logger();
  c.Follow = {"sales", "sales.table"};
  c.FollowEvery = std::chrono::milliseconds(50);
  auto n = Node::Start(c);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(lake::Followed(*r), (std::vector<std::string>{"sales", "sales.table"}));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!entered && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(entered);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE((*n)->Stop(base::Context::Background()).ok());
  EXPECT_FALSE(log.AnyContains("did not finish")) << "the follow loop was not ended by the stop";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "the stop waited for the fetch";
  lake::replicateFetchFn.Reset();
  EXPECT_TRUE(r->Close().ok());
}

TEST(NodeFollow, StopsDuringAFetchFromAHolderThatNeverAnswers) {
  TempDir d;
  Lines log;
  auto r = NewLib(d.Sub("lib"), "lib", "here");
  ASSERT_TRUE(r);
  // A member the library knows (its file record) but no longer holds.
  ASSERT_TRUE(base::WriteFile(d.Sub("m.bin"), std::string(100000, 'm')).ok());
  auto h = r->AddFile(d.Sub("m.bin"), {}, {});
  ASSERT_TRUE(h.ok()) << h.status().message();
  ASSERT_EQ(std::remove(r->BlobPath(*h).c_str()), 0);
  repo::TableEntry e;
  e.Name = "sales.table";
  e.Members = {*h};
  ASSERT_TRUE(r->CommitTables({e}).ok());
  // The only known peer accepts connections and never says a word.
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::atomic<int> accepted{0};
  std::vector<std::unique_ptr<base::Conn>> held;
  std::thread acceptor([&] {
    while (true) {
      auto c = (*l)->Accept();
      if (!c.ok()) return;
      held.push_back(std::move(*c));
      accepted++;
    }
  });
  repo::PeerInfo p;
  p.NodeID = Id('d');
  p.Host = "127.0.0.1";
  p.Port = (*l)->Port();
  p.Name = "silent";
  ASSERT_TRUE(r->RememberPeer(p).ok());
  Config c = Desktop();
  c.Repo = r.get();
  c.Listen = Off;
  c.Log = log.Logger();
  c.Follow = {"sales"};
  c.FollowEvery = std::chrono::milliseconds(50);
  auto n = Node::Start(c);
  ASSERT_TRUE(n.ok()) << n.status().message();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (accepted == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(accepted.load(), 0) << log.Text();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE((*n)->Stop(base::Context::Background()).ok());
  EXPECT_FALSE(log.AnyContains("did not finish")) << "the follow loop was not ended by the stop";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "the stop waited for the fetch";
  (void)(*l)->Close();
  acceptor.join();
  held.clear();
  EXPECT_TRUE(r->Close().ok());
}

}  // namespace
}  // namespace vexil::node
