// Two engine nodes on loopback: one invites, the other starts a new library under the link's name,
// joins by secure rounds that carry the invitation secret, converges, fetches the inviting node's
// blobs from the peers that hold them, and from then on both sync through their sync passes.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "invite/invite.h"
#include "lake/fetch/fetch.h"
#include "node/node.h"
#include "node/testutil_test.h"
#include "peersync/peersync.h"

namespace vexil {
namespace {

using node::testing::Lines;
using node::testing::TempDir;
using node::testing::Bytes;
using node::testing::Desktop;

std::string AddFile(repo::Repo& r, const TempDir& d, const std::string& name, const std::string& data) {
  std::string src = d.Sub(name);
  EXPECT_TRUE(base::WriteFile(src, data).ok());
  auto h = r.AddFile(src, {"e2e"}, {});
  EXPECT_TRUE(h.ok()) << h.status().message();
  return h.ok() ? *h : "";
}

TEST(NodeEndToEnd, InviteJoinConvergeFetchAndSync) {
  TempDir d;
  Lines logA, logB;

  // Node A holds a library with a multi-piece blob and a small one.
  auto a = node::Node::Start(Desktop(d.Sub("a"), "team-library", "alpha", logA.Logger()));
  ASSERT_TRUE(a.ok()) << a.status().message();
  node::Node& A = **a;
  const std::string big = Bytes((3 << 20) + 12345, 1);  // four pieces of 1 MiB
  const std::string small = "a note kept on alpha";
  const std::string bigHash = AddFile(A.Repo(), d, "big.bin", big);
  const std::string smallHash = AddFile(A.Repo(), d, "note.txt", small);

  // A makes an invitation link for its loopback address.
  auto link = A.Invite(fmt::format("127.0.0.1:{}", A.Port()));
  ASSERT_TRUE(link.ok()) << link.status().message();
  auto inv = invite::Parse(*link);
  ASSERT_TRUE(inv.ok()) << inv.status().message();

  // B: a new library under the link's name, served by a node of its own.
  auto b = node::Node::Start(Desktop(d.Sub("b"), inv->Library, "beta", logB.Logger()));
  ASSERT_TRUE(b.ok()) << b.status().message();
  node::Node& B = **b;
  sync::ListenPort.Set(B.Port());  // what B's hellos announce

  // Without the secret A refuses B; with it, B converges with A.
  auto [refused, refusedErr] =
      peersync::ConvergeWithin(base::Context::Background(), B.Repo(), inv->Host, inv->Port, "");
  EXPECT_FALSE(refusedErr.ok());
  auto [joined, joinErr] =
      peersync::ConvergeWithin(base::Context::Background(), B.Repo(), inv->Host, inv->Port, inv->Secret);
  ASSERT_TRUE(joinErr.ok()) << joinErr.message();
  EXPECT_TRUE(joined.Converged);
  EXPECT_TRUE(joined.Secured);
  EXPECT_EQ(joined.PeerNode, inv->NodeID);

  auto filesA = A.Repo().ListFiles(false);
  auto filesB = B.Repo().ListFiles(false);
  ASSERT_TRUE(filesA.ok() && filesB.ok());
  EXPECT_EQ(*filesA, *filesB);
  EXPECT_FALSE(B.Repo().HasBlobLocal(bigHash));

  // B fetches A's blobs from the peers that hold them, over the secure wire.
  auto eps = lake::memberEndpoints(B.Repo(), bigHash);
  ASSERT_FALSE(eps.empty());
  EXPECT_EQ(eps[0].Port, A.Port());
  ASSERT_TRUE(eps[0].Sec.has_value());
  EXPECT_EQ(eps[0].Sec->ExpectNodeID, A.Repo().Config().NodeID);
  for (const std::string& h : {bigHash, smallHash}) {
    base::Status st = lake::FetchBlob(B.Repo(), h);
    ASSERT_TRUE(st.ok()) << h << ": " << st.message();
  }
  EXPECT_EQ(*base::ReadFile(B.Repo().BlobPath(bigHash)), big);
  EXPECT_EQ(*base::ReadFile(B.Repo().BlobPath(smallHash)), small);

  // From now on each node's sync pass reaches the other as a known peer.
  const std::string later = AddFile(A.Repo(), d, "later.txt", "written after the join");
  B.Sync();
  EXPECT_TRUE(logB.Has(fmt::format("sync 127.0.0.1:{}: sent 0, got 1", A.Port()))) << logB.Text();
  EXPECT_TRUE(lake::FetchBlob(B.Repo(), later).ok());

  const std::string fromB = AddFile(B.Repo(), d, "reply.txt", "beta answers");
  A.Sync();
  EXPECT_TRUE(logA.Has(fmt::format("sync 127.0.0.1:{}: sent 0, got 1", B.Port()))) << logA.Text();
  EXPECT_TRUE(lake::FetchBlob(A.Repo(), fromB).ok());
  EXPECT_EQ(*base::ReadFile(A.Repo().BlobPath(fromB)), "beta answers");

  EXPECT_TRUE(B.Stop(base::Context::Background()).ok());
  EXPECT_TRUE(A.Stop(base::Context::Background()).ok());
  sync::ListenPort.Reset();
}

}  // namespace
}  // namespace vexil
