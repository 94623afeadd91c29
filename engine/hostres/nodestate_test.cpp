#include "hostres/nodestate.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"

namespace vexil::hostres {
namespace {

class NodeStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = *base::MakeTempDir("nodestate");
    ASSERT_TRUE(base::MakeDirs(dir + "/.vexil", 0700).ok());
  }
  void TearDown() override { (void)base::RemoveAll(dir); }
  std::string dir;
};

TEST_F(NodeStateTest, WritesReadsAndUpdates) {
  EXPECT_FALSE(ReadNodeState(dir).second);
  NodeState s;
  s.Port = 4100;
  s.UDP = "1.2.3.4:47800";
  s.NatError = "no router asked";
  s.DHT = {"a:1", "b:2"};
  s.Rendezvous = "https://meet.example/";
  ASSERT_TRUE(WriteNodeStateFull(dir, s).ok());
  auto [got, present] = ReadNodeState(dir);
  ASSERT_TRUE(present);
  EXPECT_EQ(got.Pid, ::getpid());
  EXPECT_GT(got.TS, 0);
  s.Pid = got.Pid;
  s.TS = got.TS;
  EXPECT_EQ(got, s);
  EXPECT_FALSE(base::FileExists(NodeStatePath(dir) + ".tmp"));

  // Keys the state does not set stay out of the file.
  auto j = base::ParseJson(*base::ReadFile(NodeStatePath(dir)));
  ASSERT_TRUE(j.ok());
  EXPECT_FALSE(j->contains("public"));
  EXPECT_FALSE(j->contains("ui"));

  ASSERT_TRUE(UpdateNodeState(dir, [](NodeState& st) { st.UI = "http://127.0.0.1:9"; }).ok());
  auto after = ReadNodeState(dir).first;
  EXPECT_EQ(after.UI, "http://127.0.0.1:9");
  EXPECT_EQ(after.UDP, "1.2.3.4:47800");
}

TEST_F(NodeStateTest, PortZeroOrBadFilesAreAbsent) {
  for (const char* body : {R"({"port":0,"udp":"x:1"})", "not json", "[1]", R"({"port":"12"})"}) {
    ASSERT_TRUE(base::WriteFile(NodeStatePath(dir), body).ok());
    EXPECT_FALSE(ReadNodeState(dir).second) << body;
  }
  // An update of an absent state writes only what the change sets, and pid and ts.
  ASSERT_TRUE(UpdateNodeState(dir, [](NodeState& st) { st.Port = 7; }).ok());
  auto j = base::ParseJson(*base::ReadFile(NodeStatePath(dir)));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->size(), 3u);
  EXPECT_EQ((*j)["port"], 7);
}

TEST_F(NodeStateTest, AFailedWriteLeavesTheEarlierFile) {
  NodeState s;
  s.Port = 1;
  ASSERT_TRUE(WriteNodeStateFull(dir, s).ok());
  EXPECT_FALSE(WriteNodeStateFull(dir + "/missing", s).ok());
  EXPECT_TRUE(ReadNodeState(dir).second);
}

// The console records its address while the host program records its ports: neither update may
// write over the other's field, and no temporary file is left behind.
TEST_F(NodeStateTest, ConcurrentUpdatesLoseNoField) {
  NodeState s;
  s.Port = 1;
  ASSERT_TRUE(WriteNodeStateFull(dir, s).ok());
  for (int round = 0; round < 20; ++round) {
    std::thread a([&] { EXPECT_TRUE(UpdateNodeState(dir, [&](NodeState& n) { n.UI = "http://127.0.0.1:" + std::to_string(round); }).ok()); });
    std::thread b([&] { EXPECT_TRUE(UpdateNodeState(dir, [&](NodeState& n) { n.Port = 1000 + round; }).ok()); });
    a.join();
    b.join();
    auto [got, present] = ReadNodeState(dir);
    ASSERT_TRUE(present);
    EXPECT_EQ(got.UI, "http://127.0.0.1:" + std::to_string(round));
    EXPECT_EQ(got.Port, 1000 + round);
  }
  // A file without a port keeps its fields through an update that sets one.
  ASSERT_TRUE(UpdateNodeState(dir, [](NodeState& n) {
                n.Port = 0;
                n.UI = "http://127.0.0.1:9";
              }).ok());
  EXPECT_FALSE(ReadNodeState(dir).second);
  ASSERT_TRUE(UpdateNodeState(dir, [](NodeState& n) { n.Port = 7; }).ok());
  EXPECT_EQ(ReadNodeState(dir).first.UI, "http://127.0.0.1:9");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir + "/.vexil")) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace vexil::hostres
