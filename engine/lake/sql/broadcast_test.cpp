/*
 * Exercises the cap, the handling of failed pushes, the choice of seeder and the search for the
 * tool. Pushes are replaced by lambdas, so no peer is needed, but the seeders are real and listen
 * on real ports. Log lines are compared whole, so rewording a message in shipBroadcast means
 * changing it here too. The overrides belong to the whole process, and the fixture clears them
 * after each test.
 */
#include "lake/sql/broadcast.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/net.h"
#include "lake/envfake_test.h"
#include "lake/libfixture_test.h"

namespace vexil::lake {
namespace {

// Holds three blobs of 100, 200 and 300 bytes, so the first two make 300 and all three 600, the
// totals the tests pass. The peer is only a record: nothing has to listen on its port, as the
// tests that ship replace the push.
class BroadcastTest : public testing::LakeLib {
 protected:
  void SetUp() override {
    LakeLib::SetUp();
    // Tests change env_ after this point and expect the new values to be seen.
    SetEnvLookup(testing::EnvFrom(env_));
    env.Log = [this](std::string_view l) { lines.emplace_back(l); };
    for (int i = 0; i < 3; i++) {
      std::string src = dir_ + "/m" + std::to_string(i);
      // The lengths differ so that the contents, and with them the hashes, differ too.
      ASSERT_TRUE(base::WriteFile(src, std::string(100 * (i + 1), 'x')).ok());
      repo::AddOpts o;
      o.Name = "users-" + std::to_string(i) + ".parquet";
      auto res = r_->AddFileFull(src, o);
      ASSERT_TRUE(res.ok()) << res.status().message();
      hashes.push_back(res->Hash);
    }
    peer.name = "b";
    repo::PeerInfo p;
    p.NodeID = std::string(64, 'b');
    p.Name = "b";
    p.Host = "127.0.0.1";
    p.Port = 9;
    peer.peer = p;
  }
  void TearDown() override {
    // The installed lambdas refer to locals of the finished test, so they must be gone before
    // another test can call them.
    SetBroadcastPush(nullptr);
    SetSidecarLookup(nullptr);
    LakeLib::TearDown();
  }
  // The byte count is taken as given and not summed from the blobs, which lets a test go one byte
  // over the cap with the same members.
  broadcastGap gap(std::vector<std::string> hs, int64_t bytes) {
    return broadcastGap{&peer, {"users"}, std::move(hs), bytes};
  }
  std::map<std::string, std::string> env_;
  ScatterEnv env;
  std::vector<std::string> lines;
  std::vector<std::string> hashes;
  participant peer;
};

TEST_F(BroadcastTest, CapDecidesWhatShips) {
  std::vector<std::string> pushed;
  SetBroadcastPush([&](const ScatterEnv&, repo::Repo&, const repo::PeerInfo& p, const std::string& h, int port) {
    // A positive port shows that the seeder was set up before the first push.
    EXPECT_GT(port, 0);
    EXPECT_EQ(p.Name, "b");
    pushed.push_back(h);
    return base::Status();
  });
  env_["VEXIL_BROADCAST_MAX_BYTES"] = "0";
  // With a cap of 0 even a small gap stays behind, and the only trace is the log line checked
  // below.
  EXPECT_TRUE(shipBroadcast(env, *r_, {gap({hashes[0]}, 100)}).empty());
  EXPECT_TRUE(pushed.empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "broadcast: b is missing 1 member(s) of users (100 B), over the 0 B cap — raise "
            "VEXIL_BROADCAST_MAX_BYTES, or place those members on that node ahead of time");

  // A gap of exactly the cap ships; one byte more does not.
  lines.clear();
  env_["VEXIL_BROADCAST_MAX_BYTES"] = "300";
  auto got = shipBroadcast(env, *r_, {gap({hashes[0], hashes[1]}, 300)});
  EXPECT_EQ(got[peer.peer->NodeID], (std::set<std::string>{hashes[0], hashes[1]}));
  EXPECT_EQ(lines, (std::vector<std::string>{"broadcast: sent 2 member(s), 300 B, to b"}));
  lines.clear();
  pushed.clear();
  // Each member alone would fit under 300, but the gap counts as a whole, so neither is pushed.
  EXPECT_TRUE(shipBroadcast(env, *r_, {gap({hashes[0], hashes[1]}, 301)}).empty());
  EXPECT_TRUE(pushed.empty());

  // Settings: not trimmed; junk and negatives give the default.
  for (const char* v : {" 5", "-1", "x"}) {
    env_["VEXIL_BROADCAST_MAX_BYTES"] = v;
    EXPECT_EQ(BroadcastMaxBytes(), defaultBroadcastMaxBytes) << v;
  }
}

TEST_F(BroadcastTest, FailedPushesAreLoggedAndTheRestDelivered) {
  SetBroadcastPush([&](const ScatterEnv&, repo::Repo&, const repo::PeerInfo&, const std::string& h, int) {
    // The middle member fails, so the third arriving proves that the loop goes on after an error.
    if (h == hashes[1]) return base::Status::Error("peer pull failed: no space");
    return base::Status();
  });
  auto got = shipBroadcast(env, *r_, {gap(hashes, 600)});
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(got[peer.peer->NodeID], (std::set<std::string>{hashes[0], hashes[2]}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "broadcast: " + hashes[1].substr(0, 10) + " -> b failed: peer pull failed: no space",
                       "broadcast: sent 2 member(s), 600 B, to b"}));
}

TEST_F(BroadcastTest, NothingSeedableWithoutFileRecords) {
  bool pushed = false;
  SetBroadcastPush([&](const ScatterEnv&, repo::Repo&, const repo::PeerInfo&, const std::string&, int) {
    pushed = true;
    return base::Status();
  });
  // The first hash is well formed but has no file record, and the second is not a hash at all.
  // Both are skipped and startSeeder fails before any push. This relies on no transfer tool lying
  // beside the test program, since a running tool would seed without looking at these hashes.
  auto got = shipBroadcast(env, *r_, {gap({std::string(64, 'e'), "not-hex"}, 10)});
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(pushed);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "broadcast: cannot seed (nothing seedable) — executors without the broadcast tables "
                       "stay ineligible"}));
}

TEST_F(BroadcastTest, TheSeederListensBeforeItIsReturnedAndStopsCleanly) {
  // An empty path makes startSeeder skip the tool, so the in-process server is tested even where
  // the tool is installed.
  SetSidecarLookup([] { return std::string(); });
  repo::PeerInfo p = *peer.peer;
  auto sd = startSeeder(*r_, {hashes[0]}, {p});
  SetSidecarLookup(nullptr);
  ASSERT_TRUE(sd.ok()) << sd.status().message();
  EXPECT_FALSE(sd->sidecar);
  // One dial without a retry is enough, because startSeeder returns only once its port is bound.
  auto conn = base::DialTCP(fmt::format("127.0.0.1:{}", sd->port), std::chrono::seconds(2));
  EXPECT_TRUE(conn.ok()) << conn.status().message();
  if (conn.ok()) (*conn)->Close();
  sd->stop();
}

TEST(XferSidecarTest, LooksInBinUnderTheProgramsDirectoryThenBesideIt) {
  auto tmp = base::MakeTempDir("sidecar");
  ASSERT_TRUE(tmp.ok());
  const std::string d = *tmp;
  auto file = [](const std::string& p) { return base::WriteFile(p, "#!/bin/sh\n").ok(); };
  EXPECT_EQ(xferSidecarIn(d), "");
  // An empty directory finds nothing, rather than searching relative to the working directory.
  EXPECT_EQ(xferSidecarIn(""), "");
  ASSERT_TRUE(file(d + "/brelmont-xfer"));
  EXPECT_EQ(xferSidecarIn(d), d + "/brelmont-xfer");
  // A directory of that name in bin is passed over; a file there comes first.
  ASSERT_TRUE(base::MakeDirs(d + "/bin/brelmont-xfer", 0755).ok());
  EXPECT_EQ(xferSidecarIn(d), d + "/brelmont-xfer");
  ASSERT_TRUE(base::RemoveAll(d + "/bin/brelmont-xfer").ok());
  ASSERT_TRUE(file(d + "/bin/brelmont-xfer"));
  EXPECT_EQ(xferSidecarIn(d), d + "/bin/brelmont-xfer");

  // The working directory is not searched: a tool there is not this program's.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_TRUE(base::MakeDirs(d + "/w/bin", 0755).ok());
  ASSERT_TRUE(file(d + "/w/bin/brelmont-xfer"));
  ASSERT_EQ(::chdir((d + "/w").c_str()), 0);
  // The search starts from the running program's own path, so the change of directory must not
  // affect it. The result is checked only after changing back, so a failed check cannot leave
  // later tests in the temporary directory.
  std::string found = XferSidecar();
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(found, "");
  (void)base::RemoveAll(d);
}

TEST_F(BroadcastTest, TheTransferToolSeedsWhenFoundAndTheSeederHereWhenItCannot) {
  repo::PeerInfo p = *peer.peer;
  // Found and running: it seeds the library's blobs on the seeder's port until stopped.
  SetSidecarLookup([] { return std::string(QF_XFER_BIN); });
  auto sd = startSeeder(*r_, {hashes[0]}, {p});
  ASSERT_TRUE(sd.ok()) << sd.status().message();
  // This needs a working tool at QF_XFER_BIN; without one, startSeeder would still succeed, but
  // with the in-process server.
  EXPECT_TRUE(sd->sidecar);
  // The bounds follow from 49152 plus a remainder below 8000. The tool gets one port only, with no
  // further tries.
  EXPECT_GE(sd->port, 49152);
  EXPECT_LT(sd->port, 57152);
  auto conn = base::DialTCP(fmt::format("127.0.0.1:{}", sd->port), std::chrono::seconds(2));
  EXPECT_TRUE(conn.ok()) << conn.status().message();
  if (conn.ok()) (*conn)->Close();
  sd->stop();
  // The refused dial shows that stop returns only when the port is closed, not merely after asking
  // the tool to end.
  auto after = base::DialTCP(fmt::format("127.0.0.1:{}", sd->port), std::chrono::seconds(2));
  EXPECT_FALSE(after.ok()) << "the tool still listens after stop";

  // A tool that cannot be started, or that ends at once, leaves the seeding to this process.
  for (std::string tool : {dir_ + "/no-such-tool", std::string("/bin/false")}) {
    // "/bin/false" exits at once without listening. toolEnded notices this, so the fallback comes
    // long before the 30 seconds of sidecarReady are over.
    SetSidecarLookup([tool] { return tool; });
    auto here = startSeeder(*r_, {hashes[0]}, {p});
    ASSERT_TRUE(here.ok()) << tool << ": " << here.status().message();
    EXPECT_FALSE(here->sidecar) << tool;
    auto c = base::DialTCP(fmt::format("127.0.0.1:{}", here->port), std::chrono::seconds(2));
    EXPECT_TRUE(c.ok()) << tool;
    if (c.ok()) (*c)->Close();
    // Each turn starts its own server thread, which has to be joined before the seeder goes out of
    // scope.
    here->stop();
  }
}

}  // namespace
}  // namespace vexil::lake
