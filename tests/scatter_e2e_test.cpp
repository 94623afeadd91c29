// A distributed query across two engine nodes on loopback: A holds part of a table and B (which
// serves SQL) the rest; A's query plans, refreshes what B holds, pushes B the broadcast table it
// lacks, runs a partial here and one on B over the secure wire, and merges them into the answer A
// gave when it held everything. B refuses what a peer must not ask of it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "invite/invite.h"
#include "lake/sql/broadcast.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/sql/partial.h"
#include "lake/sql/peerhealth.h"
#include "lake/sql/scatter.h"
#include "lake/tables/views.h"
#include "node/node.h"
#include "node/testutil_test.h"
#include "peersync/peersync.h"
#include "sync/requests.h"
#include "xfer/fetch.h"

namespace vexil {
namespace {

using node::testing::Desktop;
using node::testing::Lines;
using node::testing::TempDir;

// The build supplies this path. The same DuckDB program writes the Parquet fixtures and, through
// the lookup hook, runs the queries.
const std::string kBin = QF_DUCKDB_BIN;

// Reduces an answer to text that can be compared whatever the row order. Numbers pass through
// double, so an integer 3 and a 3.0 give the same text; integers beyond 2^53 would lose digits.
// Other values that are not strings, such as null, are kept as their JSON text. Output that is not
// an array comes back marked as unparsable with the raw text, so a failed comparison shows it.
std::string canonical(const std::string& json) {
  auto j = base::ParseJson(lake::lastJSONResult(json));
  if (!j.ok() || !j->is_array()) return "unparsable: " + json;
  std::vector<std::string> rows;
  for (const auto& row : *j) {
    base::Json norm = base::Json::object();
    for (const auto& [k, v] : row.items())
      norm[k] = v.is_number() ? base::Json(v.get<double>()) : (v.is_string() ? v : base::Json(v.dump()));
    rows.push_back(base::CanonicalJson(norm));
  }
  // The query has a GROUP BY but no ORDER BY, so neither the merged answer nor the one-node answer
  // promises a row order.
  std::sort(rows.begin(), rows.end());
  return fmt::format("{}", fmt::join(rows, "\n"));
}

// Tells whether a library's tmp directory is free of query directories and served partials,
// matching by name prefix. Other entries there are ignored.
bool noScatterDirs(const std::string& root) {
  DIR* d = ::opendir((root + "/tmp").c_str());
  // A tmp directory that cannot be opened, for instance because nothing has created it yet, counts
  // as having no leftovers.
  if (d == nullptr) return true;
  bool clean = true;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("vexil-scatter-", 0) == 0 || n.rfind("vexil-merge-", 0) == 0 || n.rfind("served-", 0) == 0)
      clean = false;
  }
  ::closedir(d);
  return clean;
}

TEST(ScatterEndToEnd, PartialsRunOnAPeerOverTheSecureWire) {
  lake::SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
    if (n == "VEXIL_DUCKDB") return kBin;
    if (n == "VEXIL_DUCKDB_RSS_MAX") return "0";
    if (n == "VEXIL_REFRESH_WAIT") return "0";
    return std::nullopt;
  });
  // These caches and failure records belong to the process, not to a node, so they are cleared
  // before the first node starts.
  lake::ResetCatalogState();
  lake::resetPeerFailures();
  TempDir d;
  Lines logA, logB;
  auto ca = Desktop(d.Sub("a"), "scatter-library", "alpha", logA.Logger());
  ca.ServeSQL = true;
  auto a = node::Node::Start(ca);
  ASSERT_TRUE(a.ok()) << a.status().message();
  node::Node& A = **a;
  repo::Repo& ra = A.Repo();

  // Six members of events, two of users.
  std::vector<std::string> stmts;
  // Member i holds x from i * 1000 to i * 1000 + 999, so member 3 has 3000 to 3999. Each uid from
  // u0 to u4 occurs 200 times per member.
  for (int i = 0; i < 6; i++)
    stmts.push_back(fmt::format("COPY (SELECT {0} * 1000 + range AS x, 'u' || (range % 5) AS uid FROM range(1000)) TO {1};",
                                i, lake::sqlQuote(d.Sub(fmt::format("e{}.parquet", i)))));
  // The two files hold u0 to u2 and u3 to u5. No event has u5, so the inner join gives five groups
  // of 6 * 200 = 1200 rows; for u0 the highest x is 5995.
  for (int i = 0; i < 2; i++)
    stmts.push_back(fmt::format("COPY (SELECT 'u' || (range + {0}) AS uid, 'name ' || (range + {0}) AS name FROM "
                                "range(3)) TO {1};",
                                i * 3, lake::sqlQuote(d.Sub(fmt::format("u{}.parquet", i)))));
  ASSERT_TRUE(lake::runDuckTimed(kBin, stmts, "SELECT 1", false, {}).ok());
  std::vector<std::string> events, users;
  for (int i = 0; i < 6; i++) events.push_back(*ra.AddFile(d.Sub(fmt::format("e{}.parquet", i)), {}, {}));
  for (int i = 0; i < 2; i++) users.push_back(*ra.AddFile(d.Sub(fmt::format("u{}.parquet", i)), {}, {}));
  repo::TableEntry ee, ue;
  ee.Name = "events.table";
  ee.Members = events;
  ee.Schema = {{"x", "BIGINT"}, {"uid", "VARCHAR"}};
  ue.Name = "users.table";
  ue.Members = users;
  ue.Schema = {{"uid", "VARCHAR"}, {"name", "VARCHAR"}};
  ASSERT_TRUE(ra.CommitTables({ee, ue}).ok());

  const std::string q =
      "SELECT u.name AS name, count(*) AS n, sum(e.x) AS s, max(e.x) AS hi FROM events e JOIN users u ON "
      "e.uid = u.uid GROUP BY u.name";
  // The reference answer has to be taken now, while A still has every member; further down A's
  // copies of three of them are deleted.
  auto whole = lake::SqlRun(ra, q, true);
  ASSERT_TRUE(whole.ok()) << whole.status().message();

  // B joins, serves SQL and takes every member of events (not users).
  auto link = A.Invite(fmt::format("127.0.0.1:{}", A.Port()));
  ASSERT_TRUE(link.ok());
  auto inv = invite::Parse(*link);
  ASSERT_TRUE(inv.ok());
  auto cb = Desktop(d.Sub("b"), inv->Library, "beta", logB.Logger());
  cb.ServeSQL = true;
  cb.Reverse = true;  // takes pushed blobs
  auto b = node::Node::Start(cb);
  ASSERT_TRUE(b.ok()) << b.status().message();
  node::Node& B = **b;
  repo::Repo& rb = B.Repo();
  // Both nodes live in this process and share this one setting. It is given B's port before B
  // joins.
  sync::ListenPort.Set(B.Port());
  auto [joined, joinErr] = peersync::ConvergeWithin(base::Context::Background(), rb, inv->Host, inv->Port, inv->Secret);
  ASSERT_TRUE(joinErr.ok()) << joinErr.message();
  // All six must have arrived before A deletes its copies, or no node would hold members 3 to 5.
  ASSERT_EQ(B.Replicate("events").Fetched, 6);

  // A gives up half of events (as an offload would): those run only on B.
  for (int i = 3; i < 6; i++) ASSERT_TRUE(base::RemoveAll(ra.BlobPath(events[i])).ok());

  Lines scatterLog;
  lake::ScatterEnv env;
  env.Repo = &ra;
  env.Library = ra.Config().Library;
  env.Identity.NodeID = ra.Config().NodeID;
  env.Identity.NodeName = ra.Config().NodeName;
  env.Log = scatterLog.Logger();
  std::vector<repo::QueryPart> parts;
  // The callback writes to a local by reference, so parts has to outlive the run that uses env.
  env.OnParts = [&](const std::vector<repo::QueryPart>& p) { parts = p; };
  lake::ScatterOpts o;
  o.Json = true;
  // With this set, a plan that finds no work for a peer is an error, so the test cannot pass on a
  // run made wholly on A.
  o.RequirePeer = true;
  auto got = lake::ScatterRun(env, q, o);
  ASSERT_TRUE(got.ok()) << got.status().message() << "\n" << scatterLog.Text();
  EXPECT_EQ(canonical(got->Output), canonical(*whole)) << scatterLog.Text();
  EXPECT_TRUE(scatterLog.CountPrefix("broadcast: sent 2 member(s), ") == 1) << scatterLog.Text();
  EXPECT_TRUE(scatterLog.CountPrefix("gather: beta -> ") >= 1) << scatterLog.Text();
  EXPECT_TRUE(scatterLog.CountPrefix("sync beta: ") == 1) << scatterLog.Text();
  int64_t members = 0;
  for (const auto& p : parts) members += p.Members;
  // The shares of events add up to 6 however the planner divides them, and every executor also
  // reads both users members. With two parts that is 6 + 2 * 2 = 10.
  EXPECT_EQ(members, 6 + 2 * static_cast<int64_t>(parts.size()));  // scatter members, plus users on each
  EXPECT_TRUE(noScatterDirs(ra.Root()));
  EXPECT_TRUE(noScatterDirs(rb.Root()));

  // What B refuses a peer, over the wire.
  auto peers = ra.KnownPeers(0);
  ASSERT_TRUE(peers.ok());
  // Points into the peers list, which therefore has to stay alive as long as pb is used.
  const repo::PeerInfo* pb = nullptr;
  for (const auto& p : *peers)
    if (p.NodeID == rb.Config().NodeID) pb = &p;
  ASSERT_NE(pb, nullptr);
  auto sec = xfer::SecFor(ra, *pb);
  ASSERT_TRUE(sec.has_value());
  // Sends one query to B with A's credentials and folds the result into a string, "ok" or the
  // error message, so refusals and successes are checked the same way.
  auto ask = [&](const std::string& sql, std::vector<sync::ViewSpec> views) {
    auto r = sync::QueryPeer(pb->Host, pb->Port, env.Library, sql, views, d.Sub("asked.parquet"), std::chrono::seconds(60),
                             0, &*sec);
    return r.ok() ? std::string("ok") : r.status().message();
  };
  sync::ViewSpec paths{"events", {}, {"/etc/passwd"}, "", {}};
  EXPECT_NE(ask("SELECT 1 AS x FROM events", {paths}).find("paths are not served"), std::string::npos);
  sync::ViewSpec bad{"events", {"../../x"}, {}, "", {}};
  EXPECT_NE(ask("SELECT 1 AS x FROM events", {bad}).find("is not a member hash"), std::string::npos);
  // A valid view of a member B holds, so the refusals that follow can come only from the SQL text.
  sync::ViewSpec fine{"events", {events[0]}, {}, "", {}};
  EXPECT_NE(ask("SELECT content FROM read_text('/etc/hostname')", {fine}).find("disabled"), std::string::npos);
  // The parentheses are equal in number, one closing and one opening, but the closing one comes
  // first. A plain count would accept this text; the depth has to be followed from left to right.
  EXPECT_NE(ask("SELECT 1) TO '/tmp/x.csv' (FORMAT csv", {fine}).find("do not balance"), std::string::npos);
  // The counterpart to the refusals: the same credentials and view succeed with a plain query.
  EXPECT_EQ(ask("SELECT count(*) AS n FROM events", {fine}), "ok");
  // The server removes a streamed partial once its answer is out.
  // (A hang guard: the removal follows the answer, later on a busy machine.)
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       !noScatterDirs(rb.Root()) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(noScatterDirs(rb.Root()));
  lake::SetEnvLookup(nullptr);
}

// The broadcast push between two nodes, seeded once by the transfer tool and once, with no tool
// found, by the seeder in this process: the receiving node pulls the member either way.
TEST(ScatterEndToEnd, BroadcastMembersSeedThroughTheTransferToolOrFromHere) {
  // Every setting reads as unset, so values from the machine's environment do not reach this test
  // through the hook.
  lake::SetEnvLookup([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  TempDir d;
  Lines logA, logB;
  auto a = node::Node::Start(Desktop(d.Sub("a"), "bcast-library", "alpha", logA.Logger()));
  ASSERT_TRUE(a.ok()) << a.status().message();
  node::Node& A = **a;
  repo::Repo& ra = A.Repo();
  std::vector<std::string> members;
  for (int i = 0; i < 2; i++) {
    // Size and seed both differ per file, giving two distinct members.
    ASSERT_TRUE(base::WriteFile(d.Sub(fmt::format("m{}", i)), node::testing::Bytes(200000 + i, 7 + i)).ok());
    members.push_back(*ra.AddFile(d.Sub(fmt::format("m{}", i)), {}, {}));
  }

  auto link = A.Invite(fmt::format("127.0.0.1:{}", A.Port()));
  ASSERT_TRUE(link.ok());
  auto inv = invite::Parse(*link);
  ASSERT_TRUE(inv.ok());
  auto cb = Desktop(d.Sub("b"), inv->Library, "beta", logB.Logger());
  cb.Reverse = true;  // takes pushed blobs
  auto b = node::Node::Start(cb);
  ASSERT_TRUE(b.ok()) << b.status().message();
  node::Node& B = **b;
  repo::Repo& rb = B.Repo();
  sync::ListenPort.Set(B.Port());
  auto [joined, joinErr] = peersync::ConvergeWithin(base::Context::Background(), rb, inv->Host, inv->Port, inv->Secret);
  ASSERT_TRUE(joinErr.ok()) << joinErr.message();
  // Guards the later checks: if B already had the member, finding it there after the push would
  // prove nothing.
  ASSERT_FALSE(rb.HasBlobLocal(members[0]));

  auto peers = ra.KnownPeers(0);
  ASSERT_TRUE(peers.ok());
  lake::participant pb;
  for (const auto& p : *peers)
    if (p.NodeID == rb.Config().NodeID) pb.peer = p;
  ASSERT_TRUE(pb.peer.has_value());
  pb.name = "beta";
  lake::ScatterEnv env;
  env.Repo = &ra;
  env.Library = ra.Config().Library;
  env.Identity.NodeID = ra.Config().NodeID;
  env.Identity.NodeName = ra.Config().NodeName;

  const std::string tool = QF_XFER_BIN;
  struct Case {
    const char* branch;
    std::string found;  // what the sidecar search finds
    bool sidecarLine;
  } cases[] = {{"transfer tool", tool, true}, {"this process", "", false}};
  // Each case ships its own member, because after the first case B already holds members[0].
  for (size_t i = 0; i < 2; i++) {
    const Case& c = cases[i];
    // A fresh log per case keeps the first case's sidecar line from being counted in the second.
    Lines logged;
    env.Log = logged.Logger();
    base::SetLogSinkForTest(logged.Logger());
    // The lambda owns a copy of the path. An empty one stands for a search that finds no tool,
    // which leads to seeding from this process.
    lake::SetSidecarLookup([found = c.found] { return found; });
    // Matches the length written above for this member: 200000 bytes, then 200001.
    const int64_t size = 200000 + static_cast<int64_t>(i);
    auto got = lake::shipBroadcast(env, ra, {lake::broadcastGap{&pb, {"users"}, {members[i]}, size}});
    EXPECT_EQ(got[rb.Config().NodeID], std::set<std::string>{members[i]}) << c.branch << "\n" << logged.Text();
    EXPECT_TRUE(rb.HasBlobLocal(members[i])) << c.branch << "\n" << logB.Text();
    EXPECT_TRUE(logged.Has(fmt::format("broadcast: sent 1 member(s), {}, to beta", lake::humanBytes(size))))
        << c.branch << "\n" << logged.Text();
    // Checked in both directions: the line must appear with the tool and must be absent without
    // it, which proves which branch ran.
    EXPECT_EQ(logged.AnyContains("sidecar seeding 2 blob(s) on port "), c.sidecarLine)
        << c.branch << "\n" << logged.Text();
  }
  // These hooks are process-wide, so they are cleared to keep them from reaching later tests.
  lake::SetSidecarLookup(nullptr);
  base::SetLogSinkForTest(nullptr);
  lake::SetEnvLookup(nullptr);
}

}  // namespace
}  // namespace vexil
