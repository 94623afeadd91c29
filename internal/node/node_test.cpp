#include "appnode/node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/net.h"
#include "base/testport.h"
#include "invite/invite.h"
#include "node/node.h"
#include "repo/repo.h"
#include "peersync/replica.h"
#include "sync/announce.h"
#include "sync/round.h"

namespace quillfort::node {
namespace {

using namespace std::chrono_literals;

// Ports that were free a moment ago: the fixed ports are never used on the host.
int FreePort() {
  const int p = base::testing::UnusedPort();
  EXPECT_GT(p, 0);
  return p;
}

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger Logger() {
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(l);
    };
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

struct Tmp {
  std::string root = *base::MakeTempDir("qf-node");
  std::string Lib(const std::string& name) const { return base::JoinPath(base::JoinPath(root, name), "library"); }
  ~Tmp() { (void)base::RemoveAll(root); }
};

Config Cfg(const std::string& dir, const std::string& device, Lines* log = nullptr) {
  Config c;
  c.Dir = dir;
  c.Device = device;
  c.Port = FreePort();
  if (log != nullptr) c.Log = log->Logger();
  return c;
}

// A device started in dir that joins from a link the inviting node makes for the loopback address.
base::Result<std::unique_ptr<Node>> JoinFrom(Node& inviting, const std::string& dir, const std::string& device) {
  ASSIGN_OR_RETURN(std::string link, inviting.InviteAt("127.0.0.1"));
  Config c = Cfg(dir, device);
  c.Join = std::move(link);
  return Node::Start(c);
}

// Accepts connections and holds them without a word until released.
class Staller {
 public:
  // The first `drop` connections are closed at once, the later ones held.
  explicit Staller(int drop = 0) : drop_(drop) {
    ln_ = std::move(base::ListenTCP("127.0.0.1:0")).value();
    t_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c.ok()) return;
        std::lock_guard<std::mutex> l(mu_);
        ++accepted_;
        if (released_ || accepted_ <= drop_) {
          (void)(*c)->Close();
        } else {
          held_.push_back(std::move(c).value());
        }
      }
    });
  }
  ~Staller() {
    (void)ln_->Close();
    t_.join();
    Release();
  }
  int Port() const { return ln_->Port(); }
  int Accepted() {
    std::lock_guard<std::mutex> l(mu_);
    return accepted_;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    for (auto& c : held_) (void)c->Close();
    held_.clear();
  }

 private:
  std::unique_ptr<base::Listener> ln_;
  std::thread t_;
  std::mutex mu_;
  std::vector<std::unique_ptr<base::Conn>> held_;
  bool released_ = false;
  int drop_ = 0;
  int accepted_ = 0;
};

// Passes connections through to a port. Those that arrive while `pass` says no stall midway: the
// first bytes of the answer go through, the rest is held until released.
class Gate {
 public:
  Gate(int to, std::function<bool()> pass) : to_(to), pass_(std::move(pass)) {
    ln_ = std::move(base::ListenTCP("127.0.0.1:0")).value();
    t_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c.ok()) return;
        std::shared_ptr<base::Conn> in = std::move(c).value();
        std::lock_guard<std::mutex> l(mu_);
        auto d = base::DialTCP(fmt::format("127.0.0.1:{}", to_), 5s);
        if (released_ || !d.ok()) {
          (void)in->Close();
          continue;
        }
        const bool stall = !pass_();
        if (stall) ++held_;
        std::shared_ptr<base::Conn> out = std::move(d).value();
        conns_.push_back(in);
        conns_.push_back(out);
        pumps_.emplace_back(pump, in, out, SIZE_MAX);
        pumps_.emplace_back(pump, out, in, stall ? kStallAfter : SIZE_MAX);
      }
    });
  }
  ~Gate() {
    (void)ln_->Close();
    t_.join();
    Release();
    for (auto& p : pumps_) p.join();
  }
  int Port() const { return ln_->Port(); }
  int Held() {
    std::lock_guard<std::mutex> l(mu_);
    return held_;
  }
  // Closes every connection, passed or stalled.
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    for (auto& c : conns_) (void)c->Close();
  }

 private:
  static constexpr size_t kStallAfter = 256 * 1024;
  // Copies until either side ends, or until `limit` bytes went through: then reads no more (the
  // sender's window fills) and leaves both open.
  static void pump(std::shared_ptr<base::Conn> from, std::shared_ptr<base::Conn> to, size_t limit) {
    char buf[16384];
    size_t sent = 0;
    while (sent < limit) {
      auto n = from->Read(buf, std::min(sizeof buf, limit - sent));
      if (!n.ok() || *n == 0 || !to->Write(buf, *n).ok()) break;
      sent += *n;
    }
    if (sent >= limit) return;
    (void)from->Close();
    (void)to->Close();
  }
  int to_;
  std::function<bool()> pass_;
  std::unique_ptr<base::Listener> ln_;
  std::thread t_;
  std::mutex mu_;
  std::vector<std::shared_ptr<base::Conn>> conns_;
  std::vector<std::thread> pumps_;
  bool released_ = false;
  int held_ = 0;
};

void KnowPeer(Node& n, const std::string& id, const std::string& name, int port) {
  vexil::repo::PeerInfo p;
  p.NodeID = id;
  p.Name = name;
  p.Host = "127.0.0.1";
  p.Port = port;
  p.WireTls = 1;
  ASSERT_TRUE(n.Repo().RememberPeer(p).ok());
}

TEST(Start, RefusalsComeBeforeAnyTraffic) {
  Tmp t;
  const std::string id(64, 'a');
  struct Case {
    std::string link;
    std::string err;
  } cases[] = {
      {"not a link", "that is not a QuillFort pairing link: "},
      {vexil::invite::Format("127.0.0.1", 1, "team-library", id),
       "that link is for another app's library, not a QuillFort vault"},
  };
  for (const Case& c : cases) {
    Config cfg = Cfg(t.Lib("x"), "beta");
    cfg.Join = "  " + c.link + "\n";
    auto n = Node::Start(cfg);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.status().message().rfind(c.err, 0), 0u) << n.status().message();
    EXPECT_FALSE(Exists(cfg.Dir));
  }
  auto empty = Node::Start(Config{});
  EXPECT_EQ(empty.status().message(), "the node needs a directory");
}

TEST(Start, NewExistingAndJoinedLibraries) {
  Tmp t;
  Lines logA, logB;
  Config ca = Cfg(t.Lib("a"), "alpha", &logA);
  auto a = Node::Start(ca);
  ASSERT_TRUE(a.ok()) << a.status().message();
  Node& A = **a;
  EXPECT_EQ(A.Library().rfind("quillfort-", 0), 0u);
  EXPECT_EQ(A.DeviceName(), "alpha");
  EXPECT_EQ(A.Port(), ca.Port);
  EXPECT_EQ(vexil::sync::ListenPort.Get(), ca.Port);
  EXPECT_TRUE(logA.Has("node alpha of library \"" + A.Library() + "\" is up (sync " + std::to_string(ca.Port) +
                       ", api off)"));
  ASSERT_TRUE(A.Put("quillfort.vault", "header bytes", {}).ok());

  // A device that cannot be reached leaves no library behind.
  {
    Config cb = Cfg(t.Lib("lost"), "beta");
    cb.Join = vexil::invite::FormatFull("127.0.0.1", FreePort(), A.Library(), A.ID(), "", "secret");
    auto lost = Node::Start(cb);
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.status().message().rfind("could not reach the other device at 127.0.0.1:", 0), 0u)
        << lost.status().message();
    EXPECT_NE(lost.status().message().find("are both on the same Wi-Fi, and is QuillFort open on it?"),
              std::string::npos);
    EXPECT_FALSE(base::FileExists(cb.Dir));
  }

  // B joins from A's link and has A's vault document at once.
  auto link = A.InviteAt("127.0.0.1");
  ASSERT_TRUE(link.ok()) << link.status().message();
  Config cb = Cfg(t.Lib("b"), "beta", &logB);
  cb.Join = *link;
  auto b = Node::Start(cb);
  ASSERT_TRUE(b.ok()) << b.status().message();
  Node& B = **b;
  EXPECT_EQ(B.Library(), A.Library());
  EXPECT_TRUE(logB.Has("paired with alpha at 127.0.0.1:" + std::to_string(ca.Port)));
  // The snapshot round, then one that moves nothing.
  EXPECT_EQ(B.Joined().Rounds, 2);
  auto heads = B.Heads("quillfort.vault");
  ASSERT_TRUE(heads.ok());
  ASSERT_EQ(heads->size(), 1u);
  EXPECT_EQ(*B.Read((*heads)[0].Hash), "header bytes");
  auto peers = B.Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Name, "alpha");
  EXPECT_EQ(peers[0].ID, A.ID());

  // Passes both ways: a change on A reaches B.
  ASSERT_TRUE(A.Put("quillfort.entry.1", "first login", {}).ok());
  // (The outcomes checked are those of the test's own passes: the sync loop runs passes of its own
  // in between, and LastSync() holds the latest.)
  auto [at, why] = B.Sync();
  EXPECT_EQ(why, "");
  EXPECT_NE(at, base::WallTime{});
  EXPECT_EQ(B.Heads("quillfort.entry.")->size(), 1u);
  EXPECT_EQ(*B.Read(B.Heads("quillfort.entry.")->at(0).Hash), "first login");

  // A blob that no device can hand over: the pass says why and keeps the time of the last clean
  // one, and so does every pass after it. (A's own pass after the put may hand the blob to B
  // before it is gone from A: then another is tried.)
  std::string lostHash;
  std::pair<base::WallTime, std::string> failed;
  for (int i = 0; i < 5 && lostHash.empty(); ++i) {
    const std::string name = "quillfort.entry.lost-" + std::to_string(i);
    ASSERT_TRUE(A.Put(name, "lost login " + std::to_string(i), {}).ok());
    auto lost = A.Heads(name);
    ASSERT_TRUE(lost.ok() && lost->size() == 1);
    ASSERT_TRUE(base::RemoveAll(A.Repo().BlobPath(lost->at(0).Hash)).ok());
    auto outcome = B.Sync();
    if (!B.Repo().HasBlobLocal(lost->at(0).Hash)) {
      lostHash = lost->at(0).Hash;
      failed = outcome;
    }
  }
  ASSERT_FALSE(lostHash.empty());
  auto [at2, why2] = failed;
  EXPECT_GE(at2, at);
  EXPECT_EQ(why2.rfind("fetching " + lostHash.substr(0, 10) + ": ", 0), 0u) << why2;
  auto [at3, why3] = B.Sync();
  EXPECT_EQ(at3, at2);
  EXPECT_EQ(why3.rfind("fetching " + lostHash.substr(0, 10) + ": ", 0), 0u) << why3;
  B.Stop();
  A.Stop();

  // The same library reopens, also with a link for itself; a link for another library is refused.
  Config again = Cfg(t.Lib("b"), "ignored");
  again.Join = *link;
  auto reopened = Node::Start(again);
  ASSERT_TRUE(reopened.ok()) << reopened.status().message();
  EXPECT_EQ((*reopened)->DeviceName(), "beta");
  (*reopened)->Stop();
  again.Join = vexil::invite::Format("127.0.0.1", 1, "quillfort-0123", std::string(64, 'c'));
  auto other = Node::Start(again);
  EXPECT_EQ(other.status().message(), "this device already has a library");
  EXPECT_TRUE(Exists(again.Dir));
}

// The program ended mid-join (killed, with the library half made and the inviting device not yet
// answering): the next start finds no library, and the device pairs, or makes a vault, afresh.
// A join that reaches a device which does not pair says what happened in the user's words, never
// the wire's; a device that cannot be reached at all is asked about.
TEST(Start, AJoinTurnedDownSaysWhyInTheUsersWords) {
  Tmp t;
  auto a = Node::Start(Cfg(t.Lib("a"), "alpha"));
  ASSERT_TRUE(a.ok()) << a.status().message();
  Node& A = **a;
  auto good = A.InviteAt("127.0.0.1");
  ASSERT_TRUE(good.ok());
  auto inv = vexil::invite::Parse(*good);
  ASSERT_TRUE(inv.ok());
  const std::string at = "127.0.0.1:" + std::to_string(A.Port());
  struct Case {
    const char* name;
    std::string link;
    std::string want;  // the whole message, or its beginning when it ends in "…"
  } cases[] = {
      {"a secret this device never issued (or one that ran out)",
       vexil::invite::FormatFull("127.0.0.1", A.Port(), A.Library(), A.ID(), "", std::string(32, 'f')),
       "the other device at " + at + " did not take this link: it has run out (a link lasts a day, and removing "
       "a device ends the links made before), or it was changed on the way: make a new link on your other "
       "device, and use that one"},
      {"a secret no device makes",
       vexil::invite::FormatFull("127.0.0.1", A.Port(), A.Library(), A.ID(), "", "not-issued"),
       std::string(damagedLinkError)},
      {"one character of the secret changed into one no secret has",
       vexil::invite::FormatFull("127.0.0.1", A.Port(), A.Library(), A.ID(), "", "g" + inv->Secret.substr(1)),
       std::string(damagedLinkError)},
      {"the secret's last character lost",
       vexil::invite::FormatFull("127.0.0.1", A.Port(), A.Library(), A.ID(), "", inv->Secret.substr(1)),
       std::string(damagedLinkError)},
      {"the node id's last character lost",
       vexil::invite::FormatFull("127.0.0.1", A.Port(), A.Library(), A.ID().substr(0, 63), "", inv->Secret),
       std::string(damagedLinkError)},
      {"another device answers at the link's address",
       vexil::invite::FormatFull("127.0.0.1", A.Port(), A.Library(), std::string(64, 'e'), "", inv->Secret),
       "the device at " + at + " is not the one that made this link (it was set up again, or another device has "
       "its address now): make a new link on the device that has your vault, and use that one"},
      {"the device no longer holds the link's vault",
       vexil::invite::FormatFull("127.0.0.1", A.Port(), "quillfort-" + std::string(32, '0'), A.ID(), "", inv->Secret),
       "the device at " + at + " ended the connection without pairing: the vault of this link may not be on it "
       "any more. Make a new link on the device that has your vault, and use that one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cb = Cfg(t.Lib("b"), "beta");
    cb.Join = c.link;
    auto b = Node::Start(cb);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.status().message(), c.want);
    EXPECT_FALSE(base::FileExists(cb.Dir));
  }
  A.Stop();
}

TEST(Start, AJoinEndedMidwayIsUndoneSoTheDeviceCanPairAgain) {
  Tmp t;
  // Two joins killed midway, one device to pair with again, one to make a vault of its own. They
  // run before any other thread of this test exists (a forked child has only the forking thread).
  const std::vector<std::string> dirs = {t.Lib("b"), t.Lib("c")};
  for (const std::string& dir : dirs) {
    // Stands in for the inviting device: accepts and never answers. Its thread starts after the fork.
    auto ln = std::move(base::ListenTCP("127.0.0.1:0")).value();
    Config cb = Cfg(dir, "beta");
    cb.Join = vexil::invite::FormatFull("127.0.0.1", ln->Port(), "quillfort-0123", std::string(64, 'a'), "",
                                        "secret");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)Node::Start(cb);
      ::_exit(0);
    }
    std::atomic<bool> dialled{false};
    std::thread mute([&] {
      auto c = ln->Accept();
      dialled = c.ok();
      char b = 0;
      if (c.ok())
        while ((*c)->Read(&b, 1).ok()) {
        }  // whatever it says goes unanswered until the child is gone
    });
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!dialled && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    (void)ln->Close();
    mute.join();
    ASSERT_TRUE(dialled.load());
    ASSERT_TRUE(base::FileExists(base::JoinPath(dir, ".vexil")));
    EXPECT_FALSE(Exists(dir)) << "a half-made library is no library";
  }

  auto a = Node::Start(Cfg(t.Lib("a"), "alpha"));
  ASSERT_TRUE(a.ok()) << a.status().message();
  Node& A = **a;
  auto link = A.InviteAt("127.0.0.1");
  ASSERT_TRUE(link.ok());
  for (const std::string& dir : dirs) {
    const bool withLink = dir == dirs[0];
    Config again = Cfg(dir, "beta");
    if (withLink) again.Join = *link;
    auto b = Node::Start(again);
    ASSERT_TRUE(b.ok()) << b.status().message();
    EXPECT_TRUE(Exists(dir));
    if (withLink) {
      EXPECT_EQ((*b)->Library(), A.Library());
      ASSERT_EQ((*b)->Peers().size(), 1u);
      EXPECT_EQ((*b)->Peers()[0].Name, "alpha");
    } else {
      EXPECT_NE((*b)->Library(), A.Library());
    }
    (*b)->Stop();
  }
  A.Stop();
}

// A removal ends the links issued before it: the removed device, starting from an empty directory
// with the link it came with, is refused as a link past its day is, and a link made afterwards
// still pairs. The removed device, dialling the device that removed it, is told so: it keeps who
// removed it and when, across restarts, and never dials that device again.
TEST(Removal, EndsEarlierLinksAndTellsTheRemovedDevice) {
  Tmp t;
  Lines logB;
  auto a = Node::Start(Cfg(t.Lib("a"), "alpha"));
  ASSERT_TRUE(a.ok()) << a.status().message();
  Node& A = **a;
  auto link = A.InviteAt("127.0.0.1");
  ASSERT_TRUE(link.ok());
  Config cb = Cfg(t.Lib("b"), "beta", &logB);
  cb.Join = *link;
  std::string idB;
  {
    auto b = Node::Start(cb);
    ASSERT_TRUE(b.ok()) << b.status().message();
    (*b)->Sync();
    ASSERT_EQ((*b)->Peers().size(), 1u);
    EXPECT_FALSE((*b)->RemovedHere());
    idB = (*b)->ID();
    // B is off while A removes it: the pass checked below is then the first one B runs after the
    // removal (a node's sync loop runs its first pass a whole period after the node starts).
    (*b)->Stop();
  }

  // What a link past its day gets, for the same device at the same address.
  base::FakeClock dayAgo(base::WallTime(std::chrono::system_clock::now() - 25h));
  auto old = vexil::invite::Issue(t.Lib("a"), dayAgo);
  ASSERT_TRUE(old.ok());
  auto expiredLink = vexil::invite::Parse(*link);
  ASSERT_TRUE(expiredLink.ok());
  Config ce = Cfg(t.Lib("e"), "beta");
  ce.Join = vexil::invite::FormatFull(expiredLink->Host, expiredLink->Port, expiredLink->Library,
                                      expiredLink->NodeID, "", *old);
  auto expired = Node::Start(ce);
  ASSERT_FALSE(expired.ok());
  ASSERT_NE(expired.status().message().find("did not take this link: it has run out"), std::string::npos)
      << expired.status().message();

  // A removes B, as its vault lists it.
  A.Describe({vault::RemovedDevice{idB, "beta", 1'700'000'123'456LL, "alpha"}});
  auto [self, err] = A.Remove({idB});
  EXPECT_FALSE(self);
  ASSERT_TRUE(err.ok()) << err.message();

  // The link B came with no longer joins, from a fresh directory; a fresh link does.
  Config cc = Cfg(t.Lib("c"), "beta");
  cc.Join = *link;
  auto again = Node::Start(cc);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().message(), expired.status().message());
  EXPECT_FALSE(base::FileExists(cc.Dir));
  for (const Peer& p : A.Peers()) EXPECT_NE(p.Name, "beta") << "a refused join is not listed as paired";
  auto fresh = A.InviteAt("127.0.0.1");
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, *link);
  cc.Join = *fresh;
  cc.Device = "gamma";
  auto c = Node::Start(cc);
  ASSERT_TRUE(c.ok()) << c.status().message();
  Node& C = **c;

  // B's next pass is refused, and B learns why: who removed it and when, as A's vault has it.
  // (What that pass returns is checked: a pass of B's loop after it, with nobody left to dial,
  // replaces LastSync().)
  auto b = Node::Start(Cfg(cb.Dir, "beta", &logB));
  ASSERT_TRUE(b.ok()) << b.status().message();
  Node& B = **b;
  const std::string refusal = B.Sync().second;
  auto here = B.RemovedHere();
  ASSERT_TRUE(here);
  EXPECT_EQ(*here, (vault::RemovedDevice{idB, "beta", 1'700'000'123'456LL, "alpha"}));
  EXPECT_NE(refusal.find("peer refused: removed from this vault"), std::string::npos) << refusal;
  EXPECT_TRUE(B.Peers().empty());
  EXPECT_TRUE(B.Repo().KnownPeers(0)->empty()) << "the device that refused it is not dialled again";
  EXPECT_TRUE(logB.Has("alpha refused this device: it was removed from the vault"));
  const std::string file = removedSelfFile(cb.Dir);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  B.Stop();
  auto b2 = Node::Start(Cfg(cb.Dir, "ignored"));
  ASSERT_TRUE(b2.ok());
  EXPECT_EQ((*b2)->RemovedHere(), here);
  (*b2)->Stop();

  // A device that does not know who removed whom (its vault was not opened since it started) still
  // tells why: the refusing device's name and the time of the refusal stand in.
  const int64_t before = base::NowUnixMillis();
  auto [self2, err2] = A.Remove({C.ID()});
  ASSERT_TRUE(err2.ok());
  C.Sync();
  auto cHere = C.RemovedHere();
  ASSERT_TRUE(cHere);
  EXPECT_EQ(cHere->By, "alpha");
  EXPECT_EQ(cHere->Name, "gamma");
  EXPECT_GE(cHere->At, before);
  EXPECT_LE(cHere->At, base::NowUnixMillis());
  C.Stop();
  A.Stop();
}

TEST(Storage, PutReplacesReadsAndLeavesNoTemporaryFile) {
  Tmp t;
  auto n = Node::Start(Cfg(t.Lib("a"), "alpha"));
  ASSERT_TRUE(n.ok());
  Node& N = **n;
  const std::string name = "quillfort.entry.42";
  ASSERT_TRUE(N.Put(name, "v1", {}).ok());
  auto h1 = N.Heads(name)->at(0).Hash;
  EXPECT_EQ(N.Repo().Versions(h1).size(), 1u);

  ASSERT_TRUE(N.Put(name, "v2", {h1}).ok());
  auto heads = *N.Heads(name);
  ASSERT_EQ(heads.size(), 1u);
  auto versions = N.Repo().Versions(heads[0].Hash);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_TRUE(versions[0].Hash == h1 || versions[1].Hash == h1);

  // Three current versions (as two devices' concurrent edits leave them) become one.
  ASSERT_TRUE(N.Put(name, "v3a", {}).ok());
  ASSERT_TRUE(N.Put(name, "v3b", {}).ok());
  std::vector<std::string> three;
  auto current = N.Heads(name);
  ASSERT_TRUE(current.ok());
  for (const auto& b : *current) three.push_back(b.Hash);
  ASSERT_EQ(three.size(), 3u);
  ASSERT_TRUE(N.Put(name, "v4", three).ok());
  heads = *N.Heads(name);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(*N.Read(heads[0].Hash), "v4");
  bool linked = false;
  for (const auto& v : N.Repo().Versions(heads[0].Hash)) linked = linked || v.Hash == three[0];
  EXPECT_TRUE(linked);
  // The new version names every version it replaced, so a later merge finds what they came from.
  std::sort(three.begin(), three.end());
  EXPECT_EQ(*N.Replaced(heads[0].Hash), three);
  EXPECT_EQ(*N.Replaced(three[0]), std::vector<std::string>{});

  // A failed import adds nothing.
  EXPECT_FALSE(N.Put(name, "v5", {std::string(64, 'f')}).ok());
  EXPECT_EQ(N.Heads(name)->size(), 1u);

  const std::string tmp = base::JoinPath(t.Lib("a"), ".quillfort-tmp");
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  auto missing = N.Read(std::string(64, 'e'));
  EXPECT_EQ(missing.status().message(), "eeeeeeeeee has not arrived from a paired device yet");
}

// A copy here whose bytes no longer match its name (one flipped byte on disk) reads as not held:
// it is removed, counted as damaged, and the next pass fetches it again from the paired device.
TEST(Storage, ADamagedCopyIsFetchedAgainFromAPairedDevice) {
  Tmp t;
  auto a = Node::Start(Cfg(t.Lib("a"), "alpha"));
  ASSERT_TRUE(a.ok()) << a.status().message();
  Node& A = **a;
  ASSERT_TRUE(A.Put("quillfort.vault", "header bytes", {}).ok());
  auto b = JoinFrom(A, t.Lib("b"), "beta");
  ASSERT_TRUE(b.ok()) << b.status().message();
  Node& B = **b;
  const std::string h = B.Heads("quillfort.vault")->at(0).Hash;
  ASSERT_TRUE(B.Repo().HasBlobLocal(h));
  const std::string path = B.Repo().BlobPath(h);
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(base::WriteFile(path, "header bytEs").ok());

  auto bad = B.Read(h);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find("damaged"), std::string::npos) << bad.status().message();
  EXPECT_FALSE(B.Repo().HasBlobLocal(h));
  EXPECT_EQ(B.Damaged(), 1);
  B.Sync();
  auto good = B.Read(h);
  ASSERT_TRUE(good.ok()) << good.status().message();
  EXPECT_EQ(*good, "header bytes");
  EXPECT_EQ(B.Damaged(), 0);
  B.Stop();
  A.Stop();
}

// A's newest version of a document cannot be fetched (its copy is gone). A device paired now
// fetches the version it replaced, so the vault has a version to show; the storage names the
// device that stored each version. Once that device is removed, a pass no longer fails over it.
TEST(Storage, AVersionThatCannotBeFetchedLeavesTheOneBeforeItFetched) {
  Tmp t;
  auto a = Node::Start(Cfg(t.Lib("a"), "alpha"));
  ASSERT_TRUE(a.ok()) << a.status().message();
  Node& A = **a;
  ASSERT_TRUE(A.Put("quillfort.vault", "header bytes", {}).ok());
  ASSERT_TRUE(A.Put("quillfort.entry.1", "first", {}).ok());
  const std::string first = A.Heads("quillfort.entry.1")->at(0).Hash;
  ASSERT_TRUE(A.Put("quillfort.entry.1", "second", {first}).ok());
  const std::string second = A.Heads("quillfort.entry.1")->at(0).Hash;
  ASSERT_NE(second, first);
  ASSERT_TRUE(base::RemoveAll(A.Repo().BlobPath(second)).ok());
  EXPECT_EQ(A.Origin(second), A.ID());

  auto b = JoinFrom(A, t.Lib("b"), "beta");
  ASSERT_TRUE(b.ok()) << b.status().message();
  Node& B = **b;
  EXPECT_EQ(B.Heads("quillfort.entry.1")->at(0).Hash, second);
  EXPECT_FALSE(B.Repo().HasBlobLocal(second));
  EXPECT_TRUE(B.Repo().HasBlobLocal(first)) << "the version before the one that cannot come";
  EXPECT_EQ(*B.Read(first), "first");
  EXPECT_EQ(B.Origin(second), A.ID());
  EXPECT_EQ(B.Origin("no such version"), "");
  auto [at, why] = B.Sync();
  EXPECT_EQ(why.rfind("fetching " + second.substr(0, 10), 0), 0u) << why;
  ASSERT_TRUE(B.Remove({A.ID()}).second.ok());
  std::tie(at, why) = B.Sync();
  EXPECT_EQ(why, "");
  B.Stop();
  A.Stop();
}

TEST(Peers, OmitSelfAndRemovedAndReadLastSeen) {
  Tmp t;
  auto n = Node::Start(Cfg(t.Lib("a"), "alpha"));
  ASSERT_TRUE(n.ok());
  Node& N = **n;
  KnowPeer(N, N.ID(), "me", 1);
  KnowPeer(N, std::string(64, 'b'), "kept", 2);
  KnowPeer(N, std::string(64, 'c'), "gone", 3);
  auto [self, err] = N.Remove({std::string(64, 'C'), N.ID()});
  EXPECT_TRUE(self);
  EXPECT_TRUE(err.ok());
  auto peers = N.Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Name, "kept");
  // The removed peer was forgotten too.
  auto known = N.Repo().KnownPeers(0);
  ASSERT_TRUE(known.ok());
  for (const auto& p : *known) EXPECT_NE(p.NodeID, std::string(64, 'c'));

  EXPECT_EQ(seen(0), base::WallTime{});
  EXPECT_EQ(seen(-5), base::WallTime{});
  EXPECT_EQ(seen(1'700'000'000LL), base::WallTime(std::chrono::seconds(1'700'000'000LL)));
  EXPECT_GT(seen(1'000'000'000'000LL), seen(1'000'000'000'001LL));  // seconds, far beyond
  EXPECT_EQ(seen(1'000'000'000'001LL), base::WallTime(std::chrono::milliseconds(1'000'000'000'001LL)));
}

// The first round of a join by link, as the joining device makes it from a library of its own in
// dir, announcing a port nobody listens on (a dial of it fails); then the device is gone. Its node
// id, and the round's error.
std::pair<std::string, base::Status> HalfJoin(const std::string& link, const std::string& dir, const std::string& name) {
  auto inv = vexil::invite::Parse(link);
  if (!inv.ok()) return {"", inv.status()};
  auto made = vexil::repo::Repo::Init(dir, inv->Library, name);
  if (!made.ok()) return {"", made.status()};
  std::unique_ptr<vexil::repo::Repo> r = std::move(made).value();
  const vexil::repo::Config& c = r->Config();
  const std::string id = c.NodeID;
  vexil::sync::SecCfg sec;
  sec.PrivSeed = *base::HexDecode(c.PrivateKey);
  sec.Pub = *base::HexDecode(c.PublicKey);
  sec.ExpectNodeID = inv->NodeID;
  vexil::sync::Identity ident;
  ident.NodeID = c.NodeID;
  ident.NodeName = c.NodeName;
  ident.Invite = inv->Secret;
  auto gone = std::move(base::ListenTCP("127.0.0.1:0")).value();
  vexil::sync::ListenPort.Set(gone->Port());
  (void)gone->Close();
  vexil::peersync::RepoReplica local(*r);
  auto res = vexil::sync::SyncWithSecure(inv->Host, inv->Port, inv->Library, ident, local, 20s, &sec);
  (void)r->Close();
  (void)base::RemoveAll(dir);
  if (!res.ok()) return {id, res.status()};
  if (res->PeerNode != inv->NodeID) return {id, base::Error("another node answered")};
  return {id, base::Status()};
}

// A device that began joining by a link and never finished (killed midway; its half-made library
// is undone on its side) is known here, so that the rest of a join would be admitted; it is listed
// from that first hello, as not finished joining, and can be removed, but it is not dialled pass
// after pass. A device that finishes joining is listed as paired, and dialled, from its first pass
// as a member. A link admits the one device that used it first: another device holding it is
// refused and never listed.
TEST(Peers, ADeviceThatNeverFinishedJoiningIsListedAndRemovableButNotDialled) {
  Tmp t;
  Lines logA;
  auto a = Node::Start(Cfg(t.Lib("a"), "alpha", &logA));
  ASSERT_TRUE(a.ok()) << a.status().message();
  Node& A = **a;
  auto link = A.InviteAt("127.0.0.1");
  ASSERT_TRUE(link.ok());

  auto [halfID, halfErr] = HalfJoin(*link, t.Lib("half"), "halfway");
  ASSERT_TRUE(halfErr.ok()) << halfErr.message();
  auto known = A.Repo().KnownPeers(0);
  ASSERT_TRUE(known.ok());
  EXPECT_TRUE(std::any_of(known->begin(), known->end(), [&](const auto& p) { return p.NodeID == halfID; }))
      << "known, so that the rest of its join is admitted";
  EXPECT_TRUE(A.Peers().empty()) << "no device to sync with";
  auto listed = A.Devices();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ID, halfID);
  EXPECT_EQ(listed[0].Name, "halfway");
  EXPECT_TRUE(listed[0].Joining);
  EXPECT_EQ(listed[0].Through, "");
  for (int pass = 0; pass < 2; ++pass) {
    auto [at, why] = A.Sync();
    EXPECT_EQ(why, "") << "no dial of a device that never finished joining";
  }
  EXPECT_FALSE(logA.Has("sync with halfway")) << "never dialled";

  // The link that admitted it admits nobody else, not listed either.
  auto [strangerID, strangerErr] = HalfJoin(*link, t.Lib("stranger"), "stranger");
  EXPECT_FALSE(strangerErr.ok()) << "a second device admitted by one link";
  for (const Peer& p : A.Devices()) EXPECT_NE(p.ID, strangerID);
  known = A.Repo().KnownPeers(0);
  ASSERT_TRUE(known.ok());
  EXPECT_FALSE(std::any_of(known->begin(), known->end(), [&](const auto& p) { return p.NodeID == strangerID; }))
      << "never remembered";

  // A device that finishes joining: listed once it syncs as a member, and dialled from then on.
  Config cb = Cfg(t.Lib("b"), "beta");
  auto fresh = A.InviteAt("127.0.0.1");
  ASSERT_TRUE(fresh.ok());
  cb.Join = *fresh;
  auto b = Node::Start(cb);
  ASSERT_TRUE(b.ok()) << b.status().message();
  Node& B = **b;
  EXPECT_EQ(B.Sync().second, "");
  auto peers = A.Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Name, "beta");
  EXPECT_EQ(peers[0].Host, "127.0.0.1");
  EXPECT_EQ(peers[0].Port, B.Port());
  EXPECT_EQ(A.Sync().second, "") << "beta is reached";
  EXPECT_TRUE(logA.Has("beta finished joining from 127.0.0.1:")) << "told in the log";
  listed = A.Devices();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Name, "beta");
  EXPECT_FALSE(listed[0].Joining);
  EXPECT_EQ(listed[1].Name, "halfway");

  // The half-joined device removed: listed no more, and refused.
  auto [self, err] = A.Remove({halfID});
  ASSERT_TRUE(err.ok()) << err.message();
  listed = A.Devices();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, "beta");
  B.Stop();
  A.Stop();
}

// A device paired through another one is listed on every device of the vault, from the vault's
// device record: the device it paired through, and when the vault last heard of it (its newest
// change). It is removable there like any other.
TEST(Peers, ADevicePairedThroughAnotherIsListedEverywhere) {
  Tmp t;
  auto a = Node::Start(Cfg(t.Lib("a"), "alpha"));
  ASSERT_TRUE(a.ok()) << a.status().message();
  Node& A = **a;
  auto b = JoinFrom(A, t.Lib("b"), "beta");
  ASSERT_TRUE(b.ok()) << b.status().message();
  Node& B = **b;
  auto c = JoinFrom(B, t.Lib("c"), "gamma");
  ASSERT_TRUE(c.ok()) << c.status().message();
  Node& C = **c;
  EXPECT_EQ(C.Sync().second, "");
  ASSERT_EQ(B.Sync().second, "");  // A learns from B

  auto find = [](const std::vector<Peer>& list, const std::string& id) -> std::optional<Peer> {
    for (const Peer& p : list)
      if (p.ID == id) return p;
    return std::nullopt;
  };
  auto onA = find(A.Devices(), C.ID());
  ASSERT_TRUE(onA) << "A lists the device B paired";
  EXPECT_EQ(onA->Name, "gamma");
  EXPECT_EQ(onA->Through, "beta");
  EXPECT_FALSE(onA->Joining);
  EXPECT_NE(onA->LastSeen, base::WallTime{});
  EXPECT_LE(onA->LastSeen, std::chrono::system_clock::now());
  EXPECT_FALSE(find(A.Peers(), C.ID())) << "not a device A syncs with";
  // C and B know each other first hand; C lists B (and not A, whom nothing recorded).
  auto onB = find(B.Devices(), C.ID());
  ASSERT_TRUE(onB);
  EXPECT_EQ(onB->Through, "");
  auto bOnC = find(C.Devices(), B.ID());
  ASSERT_TRUE(bOnC);
  EXPECT_EQ(bOnC->Through, "");
  EXPECT_FALSE(find(C.Devices(), C.ID())) << "never this device";

  // C's newest change is what the vault last heard of it.
  const auto before = onA->LastSeen;
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(C.Put("quillfort.entry.c", "from gamma", {}).ok());
  EXPECT_EQ(C.Sync().second, "");
  EXPECT_EQ(B.Sync().second, "");
  onA = find(A.Devices(), C.ID());
  ASSERT_TRUE(onA);
  EXPECT_GT(onA->LastSeen, before);

  // Removed on A: listed there no more.
  auto [self, err] = A.Remove({C.ID()});
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(find(A.Devices(), C.ID()));
  C.Stop();
  B.Stop();
  A.Stop();
}

// The Devices list keeps its order whoever was heard from last: by name (letter case aside), then
// by id.
TEST(Peers, TheDevicesListKeepsItsOrder) {
  Tmp t;
  auto n = Node::Start(Cfg(t.Lib("a"), "alpha"));
  ASSERT_TRUE(n.ok());
  Node& N = **n;
  KnowPeer(N, std::string(64, 'd'), "slowpc", 4);
  KnowPeer(N, std::string(64, 'c'), "Tablet", 3);
  KnowPeer(N, std::string(64, 'b'), "phone", 2);
  KnowPeer(N, std::string(64, 'a'), "phone", 1);
  auto names = [&] {
    std::string out;
    for (const Peer& p : N.Devices()) out += p.Name + "/" + p.ID.substr(0, 1) + " ";
    return out;
  };
  const std::string order = "phone/a phone/b slowpc/d Tablet/c ";
  EXPECT_EQ(names(), order);
  // Heard from in another order: the list stays as it was.
  const struct {
    char id;
    const char* name;
    int port;
  } heard[] = {{'c', "Tablet", 3}, {'a', "phone", 1}, {'d', "slowpc", 4}};
  for (const auto& h : heard) {
    std::this_thread::sleep_for(2ms);
    KnowPeer(N, std::string(64, h.id), h.name, h.port);
    EXPECT_EQ(names(), order) << "after " << h.name << "/" << h.id;
  }
  N.Stop();
}

TEST(SyncLoop, NoPeerReachedKeepsLastSyncAndSaysWhy) {
  Tmp t;
  auto n = Node::Start(Cfg(t.Lib("a"), "alpha"));
  ASSERT_TRUE(n.ok());
  Node& N = **n;
  auto [clean, none] = N.Sync();
  EXPECT_EQ(none, "");
  ASSERT_NE(clean, base::WallTime{});

  // Every pass from here on dials the phone and reaches nobody; the sync loop's own passes may run
  // between the test's, and none of them moves the time of the last clean pass.
  KnowPeer(N, std::string(64, 'b'), "phone", FreePort());
  auto [at, why] = N.Sync();
  EXPECT_GE(at, clean);
  EXPECT_EQ(why.rfind("phone: ", 0), 0u) << why;
  auto [at2, why2] = N.Sync();
  EXPECT_EQ(at2, at);
  EXPECT_EQ(why2.rfind("phone: ", 0), 0u) << why2;
  EXPECT_EQ(N.LastSync().first, at);
}

TEST(SyncLoop, KicksDuringAPassGiveOneMorePassAndStopDoesNotWaitForIt) {
  Tmp t;
  Staller s;
  std::atomic<int> reports{0};
  Config c = Cfg(t.Lib("a"), "alpha");
  c.OnSync = [&reports] { ++reports; };
  auto n = Node::Start(c);
  ASSERT_TRUE(n.ok());
  Node& N = **n;
  KnowPeer(N, std::string(64, 'b'), "mute", s.Port());

  N.Kick();
  auto until = std::chrono::steady_clock::now() + 4s;
  while (s.Accepted() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(s.Accepted(), 1);
  N.Kick();
  N.Kick();
  s.Release();  // the held pass ends; exactly one more follows
  until = std::chrono::steady_clock::now() + 3s;
  while (reports.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reports.load(), 2);
  EXPECT_EQ(N.Passes(), 2);

  // A pass held by a peer that accepts and never answers: Stop does not wait for its rounds.
  Staller mute;
  KnowPeer(N, std::string(64, 'b'), "mute", mute.Port());
  N.Kick();
  until = std::chrono::steady_clock::now() + 4s;
  while (mute.Accepted() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(mute.Accepted(), 1);
  auto t0 = std::chrono::steady_clock::now();
  N.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(SyncLoop, StopDoesNotWaitForABlobFetchHeldByAMuteHolder) {
  Tmp t;
  Staller s(1);  // the pass's round fails at once; the fetch that follows is held
  auto n = Node::Start(Cfg(t.Lib("a"), "alpha"));
  ASSERT_TRUE(n.ok());
  Node& N = **n;
  ASSERT_TRUE(N.Put("quillfort.entry.9", "gone", {}).ok());
  auto h = N.Heads("quillfort.entry.9");
  ASSERT_TRUE(h.ok() && h->size() == 1);
  ASSERT_TRUE(base::RemoveAll(N.Repo().BlobPath(h->at(0).Hash)).ok());
  KnowPeer(N, std::string(64, 'b'), "mute", s.Port());
  N.Kick();
  auto until = std::chrono::steady_clock::now() + 5s;
  while (s.Accepted() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_GE(s.Accepted(), 2);
  auto t0 = std::chrono::steady_clock::now();
  N.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(SyncLoop, StopDoesNotWaitForAJoinHeldByAMuteDevice) {
  Tmp t;
  Staller s;
  Config c = Cfg(t.Lib("b"), "beta");
  c.Join = vexil::invite::FormatFull("127.0.0.1", s.Port(), "quillfort-0123", std::string(64, 'a'), "", "secret");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread stopper([&s, cancel = cancel] {
    while (s.Accepted() < 1) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto n = Node::Start(c, ctx);
  stopper.join();
  EXPECT_FALSE(n.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(base::FileExists(c.Dir));
}

// Paired, the new device fetches the vault before it opens; a holder that stalls that fetch (for
// minutes) must not keep a program that is closing: the caller's context ends the fetch, and the
// pairing stands (the next start opens the library and fetches the rest).
TEST(SyncLoop, CallerGivingUpEndsTheFirstFetchAfterAJoin) {
  Tmp t;
  auto a = Node::Start(Cfg(t.Lib("a"), "alpha"));
  ASSERT_TRUE(a.ok()) << a.status().message();
  Node& A = **a;
  // Large enough that its fetch is still under way when the gate stalls it.
  ASSERT_TRUE(A.Put("quillfort.vault", base::RandomBytes(8 << 20), {}).ok());
  Config cb = Cfg(t.Lib("b"), "beta");
  const std::string joining = base::JoinPath(cb.Dir, ".quillfort-joining");
  // The join's rounds pass through to A; every connection made once the join is done (the fetch)
  // stalls midway.
  Gate gate(A.Port(), [&joining] { return base::FileExists(joining); });
  auto link = A.InviteAt("127.0.0.1");
  ASSERT_TRUE(link.ok()) << link.status().message();
  auto inv = vexil::invite::Parse(*link);
  ASSERT_TRUE(inv.ok());
  cb.Join = vexil::invite::FormatFull("127.0.0.1", gate.Port(), inv->Library, inv->NodeID, inv->UDP, inv->Secret);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::promise<base::Result<std::unique_ptr<Node>>> started;
  auto result = started.get_future();
  std::thread starter([&] { started.set_value(Node::Start(cb, ctx)); });
  // A hang guard only: the fetch is held until released.
  auto until = std::chrono::steady_clock::now() + 120s;
  while (gate.Held() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GE(gate.Held(), 1) << "the fetch after the join never came";
  cancel();
  // A hang guard far shorter than what the stalled fetch would wait by itself (a minute and more),
  // far longer than ending a fetch takes.
  const bool ended = result.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the fetch went on after the caller gave up";
  gate.Release();
  starter.join();
  auto b = result.get();
  EXPECT_FALSE(b.ok());
  // The pairing stands: the library opens without a link.
  EXPECT_TRUE(Exists(cb.Dir));
  A.Stop();
}

}  // namespace
}  // namespace quillfort::node
