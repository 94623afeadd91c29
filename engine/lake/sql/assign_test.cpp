#include "lake/sql/assign.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "lake/libfixture_test.h"
#include "lake/sql/peerhealth.h"

namespace vexil::lake {
namespace {

using Strings = std::vector<std::string>;

class AssignTest : public testing::LakeLib {
 protected:
  void SetUp() override {
    LakeLib::SetUp();
    SetEnvLookup([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    s.r = r_.get();
    std::vector<repo::PeerInfo> live;
    for (const char* n : {"b", "c", "d"}) {
      repo::PeerInfo p;
      p.NodeID = std::string(64, n[0]);
      p.Name = n;
      p.Host = "127.0.0.1";
      p.Port = 1;
      live.push_back(p);
    }
    buildExecutors(s, env, live);
    resetPeerFailures();
  }
  void TearDown() override {
    resetPeerFailures();
    LakeLib::TearDown();
  }
  // A blob held here; its hash.
  std::string held(const std::string& content) {
    std::string src = dir_ + "/f" + std::to_string(n_++);
    EXPECT_TRUE(base::WriteFile(src, content).ok());
    repo::AddOpts o;
    o.Name = "m" + std::to_string(n_) + ".parquet";
    auto res = r_->AddFileFull(src, o);
    EXPECT_TRUE(res.ok());
    return res->Hash;
  }
  participant& ex(const std::string& name) {
    for (auto& e : s.execs)
      if (e->name == name) return *e;
    throw std::runtime_error("no executor " + name);
  }
  void peerHolds(const std::string& peer, const std::string& hash) { s.holders[hash].insert(std::string(64, peer[0])); }
  static TableInfo table(const std::string& view, Strings members) {
    TableInfo t;
    t.View = view;
    t.Name = view + ".table";
    t.Members = std::move(members);
    return t;
  }
  ScatterEnv env;
  scatterState s;
  int n_ = 0;
};

TEST_F(AssignTest, SinglesFirstThenContestedBalance) {
  std::string h1 = held("one"), h2 = held("two");
  std::string p1(64, '1'), p2(64, '2'), p3(64, '3');
  for (const auto& h : {p1, p2, p3}) peerHolds("b", h);
  peerHolds("c", h1);
  peerHolds("c", h2);
  // p1..p3 only b holds; h1, h2 this node and c; b's forced load comes first.
  ASSERT_TRUE(assignMembers(s, {table("t", {h1, h2, p1, p2, p3})}).ok());
  EXPECT_EQ(ex("b").assigned["t"], (Strings{p1, p2, p3}));
  EXPECT_EQ(ex("local").assigned["t"], (Strings{h1}));  // ties keep the earlier candidate
  EXPECT_EQ(ex("c").assigned["t"], (Strings{h2}));
  EXPECT_EQ(ex("d").load, 0);
  EXPECT_EQ(ex("b").assignBasis, "weight");
  EXPECT_EQ(ex("d").assignBasis, "");
}

TEST_F(AssignTest, ACoolingPeerGoesLast) {
  base::FakeClock clock;
  SetScatterClock(&clock);
  std::string h = held("x");
  peerHolds("b", h);
  notePeerTransportFailure(std::string(64, 'b'));
  ex("local").load = 1;  // this node is busier: b would win on load, but it is cooling
  ex("local").weight = 1;
  ex("b").load = 0;
  ASSERT_TRUE(assignMembers(s, {table("t", {h})}).ok());
  EXPECT_EQ(ex("b").load, 1);  // takesNextMember still puts it before the busier holder ahead of it
  clock.Advance(std::chrono::seconds(1));
  ex("b").load = 2;
  std::string h2 = held("y");
  peerHolds("b", h2);
  ASSERT_TRUE(assignMembers(s, {table("t", {h2})}).ok());
  EXPECT_EQ(ex("local").load, 2);
  SetScatterClock(nullptr);
}

TEST_F(AssignTest, NoHolderMessages) {
  std::string h = std::string(64, 'f');
  peerHolds("b", h);
  s.encViews.insert("secret");
  // Only a keyless peer holds the member of an encrypted table.
  auto st = assignMembers(s, {table("secret", {h})});
  EXPECT_EQ(st.message(), "member ffffffffff of \"secret.table\" has no reachable participant holding it AND the "
                          "library key (encrypted table)");
  // The same member held here, with the key here: placed here.
  ASSERT_TRUE(r_->MintEncryptionKey().ok());
  std::string mine = held("secret rows");
  ASSERT_TRUE(assignMembers(s, {table("secret", {mine})}).ok());
  EXPECT_EQ(ex("local").assigned["secret"], (Strings{mine}));
  // A key-holding peer is an executor for it too.
  ex("b").peer->KeyHolder = 1;
  ASSERT_TRUE(assignMembers(s, {table("secret", {h})}).ok());
  EXPECT_EQ(ex("b").assigned["secret"], (Strings{h}));

  // A broadcast table that could not be shipped leaves the peers ineligible.
  std::string u1 = held("users 1");
  s.broadcast = {table("users", {u1}), table("groups", {held("groups")})};
  std::string only = std::string(64, 'a');
  peerHolds("c", only);
  st = assignMembers(s, {table("events", {only})});
  EXPECT_EQ(st.message(), "member aaaaaaaaaa of \"events.table\" has no reachable participant holding it — an executor "
                          "also needs the broadcast table(s) users, groups, which could not be sent (see the "
                          "broadcast: lines above)");
  // Once shipped, the peer is eligible.
  for (const auto& t : s.broadcast)
    for (const auto& m : t.Members) s.shipped[std::string(64, 'c')].insert(m);
  ASSERT_TRUE(assignMembers(s, {table("events", {only})}).ok());
  EXPECT_EQ(ex("c").assigned["events"], (Strings{only}));
}

TEST_F(AssignTest, AMemberNoExecutorHoldsSaysWhereItsHoldersAreNot) {
  // A node that joined through another knows of the member but not of the node that holds it.
  const std::string lost = std::string(64, '9');
  s.encViews.insert("secret");
  struct Case {
    std::string view;
    std::string recordedAt;  // a node recorded as holding it (none of this node's known peers)
    std::string want;
  } cases[] = {
      {"events", "",
       "member 9999999999 of \"events.table\" has no reachable participant holding it — this node does not hold "
       "it, and its holders are not among this node's known peers (sync with a node that knows them, or join one "
       "of them)"},
      {"secret", "",
       "member 9999999999 of \"secret.table\" has no reachable participant holding it — this node does not hold "
       "it, and its holders are not among this node's known peers (sync with a node that knows them, or join one "
       "of them)"},
      // Recorded as held by a node this one never met.
      {"events", std::string(64, 'x'),
       "member 9999999999 of \"events.table\" has no reachable participant holding it — this node does not hold "
       "it, and its holders are not among this node's known peers (sync with a node that knows them, or join one "
       "of them)"},
  };
  for (const auto& c : cases) {
    s.holders.clear();
    if (!c.recordedAt.empty()) s.holders[lost].insert(c.recordedAt);
    auto st = assignMembers(s, {table(c.view, {lost})});
    EXPECT_EQ(st.message(), c.want) << c.view << " " << c.recordedAt;
  }
}

TEST_F(AssignTest, BroadcastGaps) {
  std::string u1 = held("u1 rows"), u2 = held("u2 rows"), notHere(64, 'e');
  s.broadcast = {table("users", {u1, u2, notHere}), table("vault", {u1})};
  s.encViews.insert("vault");
  peerHolds("b", u1);
  peerHolds("c", u1);
  peerHolds("c", u2);
  peerHolds("d", notHere);
  ex("d").peer->KeyHolder = 1;
  auto gaps = broadcastGaps(s);
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0].pt->name, "b");
  EXPECT_EQ(gaps[0].hashes, (Strings{u2}));  // what this node lacks is never listed
  EXPECT_EQ(gaps[0].views, (Strings{"users"}));
  EXPECT_EQ(gaps[0].bytes, 7);
  EXPECT_EQ(gaps[1].pt->name, "d");
  EXPECT_EQ(gaps[1].hashes, (Strings{u1, u2, u1}));  // the key holder also gets the encrypted table
  EXPECT_EQ(gaps[1].views, (Strings{"users", "vault"}));
}

}  // namespace
}  // namespace vexil::lake
