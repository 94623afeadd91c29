// Collections written on three engine nodes of one library, on loopback in one process: A makes
// the library and B and C join by A's invitations (a star: B and C never meet).
//
// A fork: A puts two documents, then B and C each put one more before hearing of each other. A
// then holds two current versions of the collection that share A's members; a distributed count
// and a local one read every member once.
//
// A write over a version whose manifest cannot be read: A puts, B puts (A learns of B's version
// but not its manifest), C learns of B's version from A and cannot fetch it. C's put is refused
// rather than superseding B's version without B's member; once the manifest reaches A, C's put
// carries all three members, and every node ends with one version listing them. A distributed
// query on C that needs B's member says which member and that its holders are not among C's known
// peers.
//
// A link cut and healed (three node processes, each in a network namespace of its own, all three
// knowing each other): with A-B cut, every node puts and A hears of B's version from C but cannot
// fetch its manifest from anyone. Once the link heals, A's first sync pass with B lets A read B's
// document at once, not a manifest-miss window later.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "invite/invite.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "lake/sql/peerhealth.h"
#include "lake/docs/put.h"
#include "lake/tables/replicate.h"
#include "lake/sql/scatter.h"
#include "lake/tables/views.h"
#include "node/node.h"
#include "node/testutil_test.h"
#include "peersync/peersync.h"
#include "repo/repo.h"
#include "twonodes.h"
#ifdef QF_REVERSE_NODE
#include "tests/natlab.h"
#include "tests/nsproc.h"
#endif

namespace vexil {
namespace {

using base::Json;
using node::testing::Desktop;
using node::testing::Lines;

// A at the centre, B and C joined by A's invitations. The hello's listening port is one setting
// for the process, so each node's sync pass sets it to that node's own port first.
class Star {
 public:
  Star() {
    qftest::UseLakeEnv([](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_REFRESH_WAIT") return "0";
      return std::nullopt;
    });
    lake::ResetCatalogState();
    lake::ResetMemberCaches();
    lake::resetPeerFailures();
  }
  ~Star() {
    for (auto* n : {&c_, &b_})
      if (*n) (void)(*n)->Stop(base::Context::Background());
    c_.reset();
    b_.reset();
    repoC_.reset();
    repoB_.reset();
    if (a_) (void)a_->Stop(base::Context::Background());
    a_.reset();
    sync::ListenPort.Reset();
    lake::SetEnvLookup(nullptr);
  }

  base::Status Start() {
    auto ca = Desktop(dir.Sub("a"), "star", "alpha", logA.Logger());
    ca.ServeSQL = true;
    auto a = node::Node::Start(ca);
    if (!a.ok()) return a.status();
    a_ = std::move(a).value();
    if (auto st = join("b", "beta", logB, repoB_, b_); !st.ok()) return st;
    return join("c", "gamma", logC, repoC_, c_);
  }

  node::Node& A() { return *a_; }
  node::Node& B() { return *b_; }
  node::Node& C() { return *c_; }

  // One sync pass of the node with every peer it knows.
  void Sync(node::Node& n) {
    sync::ListenPort.Set(n.Port());
    n.Sync();
  }

  lake::ScatterEnv Env(repo::Repo& r, Lines& log) {
    lake::ScatterEnv env;
    env.Repo = &r;
    env.Library = r.Config().Library;
    env.Identity.NodeID = r.Config().NodeID;
    env.Identity.NodeName = r.Config().NodeName;
    env.Log = log.Logger();
    return env;
  }

  node::testing::TempDir dir;
  Lines logA, logB, logC;

 private:
  base::Status join(const std::string& sub, const std::string& name, Lines& log,
                    std::unique_ptr<repo::Repo>& repo, std::unique_ptr<node::Node>& node) {
    auto link = a_->Invite(fmt::format("127.0.0.1:{}", a_->Port()));
    if (!link.ok()) return link.status();
    auto inv = invite::Parse(*link);
    if (!inv.ok()) return inv.status();
    auto lib = repo::Repo::Init(dir.Sub(sub), inv->Library, name);
    if (!lib.ok()) return lib.status();
    repo = std::move(lib).value();
    node::Config c = Desktop("", "", "", log.Logger());
    c.Repo = repo.get();
    c.ServeSQL = true;
    auto n = node::Node::Start(c);
    if (!n.ok()) return n.status();
    node = std::move(n).value();
    sync::ListenPort.Set(node->Port());
    auto [joined, err] =
        peersync::ConvergeWithin(base::Context::Background(), *repo, inv->Host, inv->Port, inv->Secret);
    return err;
  }

  std::unique_ptr<node::Node> a_;
  std::unique_ptr<repo::Repo> repoB_, repoC_;
  std::unique_ptr<node::Node> b_, c_;  // after their libraries: they stop first
};

std::string Put(repo::Repo& r, const std::string& coll, const std::string& id) {
  auto res = lake::DocPutTS(r, coll, {Json{{"_id", id}, {"v", id}}});
  EXPECT_TRUE(res.ok()) << id << ": " << res.status().message();
  lake::ResetMemberCaches();
  return res.ok() ? id : "";
}

// The number n of the one-row answer {"n": n}; -1 when it is not one.
int64_t CountOf(const std::string& out) {
  auto rows = base::ParseJson(lake::lastJSONResult(out));
  if (!rows.ok() || !rows->is_array() || rows->size() != 1 || !(*rows)[0].contains("n")) return -1;
  const Json& n = (*rows)[0]["n"];
  return n.is_number() ? n.get<int64_t>() : -1;
}

std::vector<std::string> Members(repo::Repo& r, const std::string& coll) {
  lake::ResetMemberCaches();
  auto cm = lake::collectionMembers(r, coll, false, true);
  if (!cm.ok() || !cm->has_value()) return {};
  return (*cm)->Members;
}

size_t Heads(repo::Repo& r, const std::string& coll) {
  auto files = r.ListFiles(false);
  if (!files.ok()) return 0;
  return static_cast<size_t>(std::count_if(files->begin(), files->end(), [&](const repo::FileRec& f) {
    return f.Name == lake::CollectionName(coll);
  }));
}

TEST(LakeForkThree, AForkedCollectionIsCountedOnce) {
  Star s;
  ASSERT_TRUE(s.Start().ok());
  repo::Repo &ra = s.A().Repo(), &rb = s.B().Repo(), &rc = s.C().Repo();
  Put(ra, "notes", "f1");
  Put(ra, "notes", "f2");
  s.Sync(s.B());
  s.Sync(s.C());
  // B and C each put one more before they hear of each other.
  Put(rb, "notes", "b1");
  Put(rc, "notes", "c1");
  s.Sync(s.B());
  s.Sync(s.C());
  ASSERT_EQ(Heads(ra, "notes"), 2u);
  ASSERT_EQ(Members(ra, "notes").size(), 4u);

  // Distributed: A's members here, b1 on B, c1 on C.
  Lines log;
  lake::ScatterOpts o;
  o.Json = true;
  auto got = lake::ScatterRun(s.Env(ra, log), "SELECT count(*) AS n FROM notes", o);
  ASSERT_TRUE(got.ok()) << got.status().message() << "\n" << log.Text();
  EXPECT_EQ(CountOf(got->Output), 4) << got->Output << "\n" << log.Text();

  // Local, once every member is here.
  auto fetched = lake::FetchMissingMembers(ra, "notes");
  EXPECT_TRUE(fetched.Err.ok()) << fetched.Err.message();
  auto local = lake::SqlRun(ra, "SELECT count(*) AS n FROM notes", true);
  ASSERT_TRUE(local.ok()) << local.status().message();
  EXPECT_EQ(CountOf(*local), 4) << *local;
  Lines log2;
  got = lake::ScatterRun(s.Env(ra, log2), "SELECT count(*) AS n FROM notes", o);
  ASSERT_TRUE(got.ok()) << got.status().message() << "\n" << log2.Text();
  EXPECT_EQ(CountOf(got->Output), 4) << got->Output << "\n" << log2.Text();
}

TEST(LakeForkThree, APutNeverDropsTheMembersOfAVersionItCannotRead) {
  Star s;
  ASSERT_TRUE(s.Start().ok());
  repo::Repo &ra = s.A().Repo(), &rb = s.B().Repo(), &rc = s.C().Repo();
  Put(ra, "ledger", "l1");
  s.Sync(s.B());
  Put(rb, "ledger", "l2");
  const std::vector<std::string> atB = Members(rb, "ledger");
  ASSERT_EQ(atB.size(), 2u);
  const std::string l2 = atB.back();
  // A learns of B's version without its manifest; C learns of it from A, and its fetch fails
  // (A does not hold it, and C does not know B) and is remembered.
  s.Sync(s.A());
  s.Sync(s.C());
  auto newest = rc.ResolveRef(lake::CollectionName("ledger"));
  ASSERT_TRUE(newest.ok());
  ASSERT_FALSE(ra.HasBlob(*newest));
  EXPECT_EQ(Members(rc, "ledger").size(), 1u);

  // C's put is refused: the version it would replace is not readable here.
  auto refused = lake::DocPutTS(rc, "ledger", {Json{{"_id", "l3"}, {"v", "l3"}}});
  ASSERT_FALSE(refused.ok()) << "a put superseded a version whose members it could not read";
  EXPECT_NE(refused.status().message().find("could not be fetched from a peer"), std::string::npos)
      << refused.status().message();
  EXPECT_EQ(rc.ResolveRef(lake::CollectionName("ledger")).value_or(""), *newest);

  // Once A has B's manifest (the miss window is one for the whole process here: forget C's miss),
  // C's put carries all three members.
  lake::ResetCatalogState();
  EXPECT_EQ(Members(ra, "ledger").size(), 2u);
  ASSERT_TRUE(ra.HasBlob(*newest));
  Put(rc, "ledger", "l3");
  s.Sync(s.C());
  s.Sync(s.B());
  s.Sync(s.A());
  for (repo::Repo* r : {&ra, &rb, &rc}) {
    EXPECT_EQ(Heads(*r, "ledger"), 1u) << r->Config().NodeName;
    std::vector<std::string> m = Members(*r, "ledger");
    EXPECT_EQ(m.size(), 3u) << r->Config().NodeName;
    EXPECT_NE(std::find(m.begin(), m.end(), l2), m.end()) << r->Config().NodeName << ": B's member was dropped";
  }
  Lines log;
  lake::ScatterOpts o;
  o.Json = true;
  auto onA = lake::ScatterRun(s.Env(ra, log), "SELECT count(*) AS n FROM ledger", o);
  ASSERT_TRUE(onA.ok()) << onA.status().message() << "\n" << log.Text();
  EXPECT_EQ(CountOf(onA->Output), 3) << log.Text();

  // C never met B, which alone holds l2's member: the query on C says which member and where its
  // holders are not.
  Lines logC;
  auto onC = lake::ScatterRun(s.Env(rc, logC), "SELECT count(*) AS n FROM ledger", o);
  ASSERT_FALSE(onC.ok()) << onC->Output;
  EXPECT_EQ(onC.status().message(),
            fmt::format("member {} of \"ledger.collection\" has no reachable participant holding it — this node "
                        "does not hold it, and its holders are not among this node's known peers (sync with a "
                        "node that knows them, or join one of them)",
                        l2.substr(0, 10)))
      << logC.Text();
}

#ifdef QF_REVERSE_NODE
TEST(LakeForkThree, AVersionMissedWhileALinkWasCutIsReadOnceItHeals) {
  qftest::MeshLab net(3);
  if (!net.ok) GTEST_SKIP() << net.why;
  node::testing::TempDir dir;
  const std::vector<std::string> names = {"alpha", "beta", "gamma"};
  std::vector<std::unique_ptr<qftest::NsProc>> n;
  for (int i = 0; i < 3; i++) {
    // No sync loop: every pass below is an explicit one.
    n.push_back(std::make_unique<qftest::NsProc>(
        net.hosts[size_t(i)],
        std::vector<std::string>{QF_REVERSE_NODE, dir.Sub(names[size_t(i)]), names[size_t(i)], "27500", "3600000",
                                 "120000"},
        std::vector<std::string>{}, dir.Sub(names[size_t(i)] + ".log")));
  }
  auto logs = [&] {
    std::string all;
    for (const auto& name : names) all += "---- " + name + "\n" + base::ReadFile(dir.Sub(name + ".log")).value_or("");
    return all;
  };
  qftest::NsProc &a = *n[0], &b = *n[1], &c = *n[2];
  const std::string hostA = qftest::MeshLab::Addr(0) + ":27500", hostB = qftest::MeshLab::Addr(1) + ":27500";
  ASSERT_EQ(a.Cmd("start mesh"), "ok") << logs();
  ASSERT_EQ(b.Cmd("join " + a.Cmd("invite " + hostA)), "ok") << logs();
  ASSERT_EQ(c.Cmd("join " + a.Cmd("invite " + hostA)), "ok") << logs();
  ASSERT_EQ(c.Cmd("meet " + b.Cmd("invite " + hostB)), "ok") << logs();
  for (qftest::NsProc* p : {&a, &b, &c}) ASSERT_EQ(p->Cmd("sync"), "reached 2 of 2") << logs();

  // A-B cut; every node puts. C hears of B's version and A of it from C; B's manifest is held
  // by B alone, so A's read cannot fetch it and notes the miss.
  ASSERT_TRUE(net.Cut(0, 1));
  for (auto [p, id] : {std::pair{&a, "a1"}, {&b, "b1"}, {&c, "c1"}}) ASSERT_EQ(p->Cmd(fmt::format("put notes {}", id)), "ok");
  EXPECT_EQ(c.Cmd("sync"), "reached 2 of 2");
  EXPECT_EQ(a.Cmd("sync"), "reached 1 of 2");
  ASSERT_EQ(a.Cmd("get notes b1"), "none") << "the cut did not keep B's version from A\n" << logs();

  // Healed: A's next pass reaches B, and B's document reads on A at once; every document reads
  // on every node.
  ASSERT_TRUE(net.Heal(0));
  EXPECT_EQ(a.Cmd("sync"), "reached 2 of 2") << logs();
  EXPECT_EQ(a.Cmd("get notes b1"), R"(doc {"_id":"b1","v":"b1"})") << logs();
  for (qftest::NsProc* p : {&b, &c, &a}) EXPECT_EQ(p->Cmd("sync"), "reached 2 of 2") << logs();
  for (qftest::NsProc* p : {&a, &b, &c})
    for (const char* id : {"a1", "b1", "c1"})
      EXPECT_EQ(p->Cmd(fmt::format("get notes {}", id)), fmt::format(R"(doc {{"_id":"{0}","v":"{0}"}})", id))
          << logs();
}
#endif

}  // namespace
}  // namespace vexil
