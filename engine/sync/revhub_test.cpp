// Reverse channels over loopback: a leaf behind the secure wire opens a channel to a hub served by
// the sync server, and the hub's requests travel back down it.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "merkle/merkle.h"
#include "sync/memreplica_test.h"
#include "sync/revhub.h"
#include "sync/revleaf.h"
#include "sync/server.h"

namespace vexil::sync {
namespace {

using testing::Lines;
using testing::MemReplica;
using testing::Node;
using namespace std::chrono_literals;

// Polls f every 10 ms until it holds or the time is up. The last call after the deadline catches a
// condition that became true during the final sleep.
template <typename F>
bool eventually(F f, std::chrono::milliseconds within = 5s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Builds the content address the way FetchReverse checks it, as the hex of the Merkle root over
// the data's block hashes, so tests can name a blob that will verify.
std::string rootHex(const std::string& data) {
  return base::HexEncode(merkle::HashBytes(merkle::MerkleRoot(merkle::BlockHashes(data), merkle::zeroHash)));
}

// A hub (b) serving on loopback; leaves (a) that are known peers, with a handler the test sets.
class ReverseTest : public ::testing::Test {
 protected:
  // The hub is wired into the server before Listen and Serve. The leaves read srv.Port when they
  // start, so the server must be listening by then.
  void SetUp() override {
    base::InitCrypto();
    a = Node::Make();
    b = Node::Make();
    srv.Library = "lib-rev";
    srv.Identity.NodeID = b.ID;
    srv.Identity.NodeName = "hub";
    srv.Local = std::make_shared<MemReplica>();
    srv.PrivSeed = b.Seed;
    srv.Pub = b.Pub;
    srv.Log = lines.Logger();
    // Only node a is ever known, and only while knownA is true, which lets a test turn admission
    // off.
    srv.IsKnownPeer = [this](const std::string& id) { return id == a.ID && knownA.load(); };
    srv.OnHello = [](const HelloInfo&) {};
    hub->Log = lines.Logger();
    srv.Reverse = hub;
    ASSERT_TRUE(srv.Listen().ok());
    th = std::thread([this] { (void)srv.Serve(); });
    idA.NodeID = a.ID;
    idA.NodeName = "leaf";
    secA.PrivSeed = a.Seed;
    secA.Pub = a.Pub;
    secA.ExpectNodeID = b.ID;
    dir = *base::MakeTempDir("revhub");
  }
  // The order matters: the leaves stop first, then CloseAll ends any Adopt still reading, and only
  // then is the server closed and its thread joined. The threads use members of the fixture, so
  // they must be gone before it is destroyed.
  void TearDown() override {
    stopLeaves();
    hub->CloseAll();
    srv.Close();
    th.join();
    (void)base::RemoveAll(dir);
  }
  // Starts a leaf channel; its outcome arrives on the returned future.
  std::shared_future<base::Status> leaf(ReverseHandler h) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancels.push_back(cancel);
    auto p = std::make_shared<std::promise<base::Status>>();
    std::shared_future<base::Status> f = p->get_future().share();
    // The context, promise and handler are captured by copy because the thread outlives this call.
    // The addresses and logs come from the fixture through this.
    leaves.emplace_back([=, this] {
      p->set_value(serveReverseOnce(ctx, "127.0.0.1", srv.Port, srv.Library, idA, secA, h, leafLog.Logger()));
    });
    return f;
  }
  void stopLeaves() {
    // All contexts are cancelled before the first join, so the leaves wind down together instead
    // of one after another.
    for (auto& c : cancels) c();
    for (auto& t : leaves) t.join();
    cancels.clear();
    leaves.clear();
  }

  Node a, b;
  Server srv;
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  std::thread th;
  Lines lines, leafLog;
  // Atomic because the test body sets it while the server's threads read it through IsKnownPeer.
  std::atomic<bool> knownA{true};
  Identity idA;
  SecCfg secA;
  std::string dir;
  std::vector<std::function<void()>> cancels;
  std::vector<std::thread> leaves;
};

// Answers the request kinds from a fixed blob.
ReverseHandler blobServer(std::string blob, std::string name) {
  return [blob, name](const bencode::Dict& req, const ReverseSend& send) -> std::pair<bencode::Dict, base::Status> {
    const std::string* t = bencode::GetString(req, "t");
    std::string kind = t ? *t : "";
    if (kind == "ping") return {{}, base::Status()};
    if (kind == "blobs") return {{{"blobs", bencode::List{name}}}, base::Status()};
    // The seconds travel as text, so this exercises the string branch of EstimateReverse.
    if (kind == "estimate") return {{{"take", 7}, {"secs", "2.5"}}, base::Status()};
    if (kind == "blob") {
      for (size_t off = 0; off < blob.size(); off += 10000) {
        base::Status st = send({{"t", "blob-part"}, {"data", blob.substr(off, 10000)}});
        if (!st.ok()) return {{}, st};
      }
      return {{{"t", "blob-result"}, {"ok", 1}}, base::Status()};
    }
    return {{}, base::Errorf("unknown request {}", base::Quote(kind))};
  };
}

TEST_F(ReverseTest, ChannelServesRequestsAndVerifiedFetches) {
  std::string blob(45000, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = char(i * 7 + 3);
  const std::string hash = rootHex(blob);
  auto done = leaf(blobServer(blob, hash));
  ASSERT_TRUE(eventually([&] { return hub->Has(a.ID); })) << "no channel";
  EXPECT_EQ(hub->Peers(), std::vector<std::string>{a.ID});
  // The hub logs the opening just after it lists the channel.
  EXPECT_TRUE(eventually([&] { return lines.Has("reverse channel open from 127.0.0.1:"); }));
  EXPECT_TRUE(leafLog.Has(fmt::format("reverse channel open to 127.0.0.1:{}", srv.Port)));

  EXPECT_TRUE(hub->PingReverse(a.ID, 5s).ok());
  auto blobs = hub->BlobsReverse(a.ID, 5s);
  ASSERT_TRUE(blobs.ok()) << blobs.status().message();
  EXPECT_EQ(*blobs, std::vector<std::string>{hash});
  auto est = hub->EstimateReverse(a.ID, "lib-rev", "s", 3, 100, 5s);
  EXPECT_TRUE(est.Err.ok());
  EXPECT_EQ(est.Take, 7);
  EXPECT_DOUBLE_EQ(est.Secs, 2.5);

  // The "got" directory does not exist yet, so this also covers FetchReverse creating the parent.
  // The limit equals the blob's size, which must still be accepted.
  const std::string dest = dir + "/got/blob";
  auto n = hub->FetchReverse(a.ID, hash, dest, 5s, int64_t(blob.size()));
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, int64_t(blob.size()));
  EXPECT_EQ(*base::ReadFile(dest), blob);

  // A blob that is not the one named, or longer than allowed, leaves nothing behind.
  const std::string other = rootHex("something else");
  auto bad = hub->FetchReverse(a.ID, other, dest + "2", 5s);
  EXPECT_EQ(bad.status().message(), "verification failed: 45000 byte(s) arrived and the root does not match");
  EXPECT_FALSE(base::FileExists(dest + "2"));
  // Two parts reach exactly 20000 bytes and pass; the third would make 30000 and ends the fetch,
  // after which the partial file must be gone.
  auto longer = hub->FetchReverse(a.ID, hash, dest + "3", 5s, 20000);
  EXPECT_FALSE(longer.ok());
  EXPECT_FALSE(base::FileExists(dest + "3"));
  EXPECT_EQ(hub->FetchReverse(a.ID, "abc", dest + "4", 5s).status().message(), "not a content address: \"abc\"");

  // The channel still serves after those.
  EXPECT_TRUE(hub->PingReverse(a.ID, 5s).ok());
  // No channel is listed under this id, so the call fails at the lookup without waiting for its
  // timeout. The message shows the id cut to ten characters.
  EXPECT_EQ(hub->PingReverse(std::string(64, 'f'), 1s).message(), "no reverse channel from ffffffffff");
  stopLeaves();
  ASSERT_TRUE(eventually([&] { return !hub->Has(a.ID); }));
  // The line is written once the channel is gone and shut down: waited for like the channel.
  const std::string closed = fmt::format("reverse channel from {}… closed", a.ID.substr(0, 10));
  EXPECT_TRUE(eventually([&] { return lines.Has(closed); })) << closed;
}

// With the peer unknown, the leaf's attempt must end by itself with an error, and the hub must
// never list it.
TEST_F(ReverseTest, OnlyAdmittedNodesOpenChannels) {
  knownA = false;
  auto done = leaf(blobServer("", ""));
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(done.get().ok());
  EXPECT_FALSE(hub->Has(a.ID));
  EXPECT_TRUE(hub->Peers().empty());
}

TEST_F(ReverseTest, TimeoutsReplacementAndTheNinthRequest) {
  // Shared with the handler threads, which may outlive this body until the leaves stop.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  // These references are only for the test body. The handler captures the shared pointers
  // themselves, so its state lives as long as a handler thread needs it.
  auto& mu = gate->mu;
  auto& cv = gate->cv;
  auto& release = gate->release;
  auto entered_p = std::make_shared<std::atomic<int>>(0);
  auto& entered = *entered_p;
  ReverseHandler slow = [gate, entered_p](const bencode::Dict& req,
                                          const ReverseSend&) -> std::pair<bencode::Dict, base::Status> {
    // Counted before the wait, so entered tells how many handlers have started, including those
    // still blocked.
    ++*entered_p;
    const std::string* t = bencode::GetString(req, "t");
    if (t && *t == "ping") {
      std::unique_lock<std::mutex> lk(gate->mu);
      gate->cv.wait(lk, [&] { return gate->release; });
    }
    return {{}, base::Status()};
  };
  leaf(slow);
  ASSERT_TRUE(eventually([&] { return hub->Has(a.ID); }));
  const std::string shortA = a.ID.substr(0, 10);

  // An answer that never comes.
  EXPECT_EQ(hub->PingReverse(a.ID, 200ms).message(), "reverse request to " + shortA + " timed out");

  // Eight handlers busy (the one above and seven more): the ninth waits for a slot.
  std::vector<std::future<base::Status>> waits;
  // One slot is still taken by the timed-out ping, so seven of these eight start and entered
  // reaches 8 while the last one waits. The 10 s timeout is long enough for the replacement below,
  // not a timeout, to end them.
  for (int i = 0; i < 8; ++i) waits.push_back(std::async(std::launch::async, [&] { return hub->PingReverse(a.ID, 10s); }));
  ASSERT_TRUE(eventually([&] { return entered.load() == 8; }));
  // Gives the ninth request time to start wrongly; without the pause the check could pass merely
  // by being early.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(entered.load(), 8) << "the ninth request started while eight were handled";

  // A new channel from the same node replaces this one and fails its waiting requests.
  leaf(blobServer("", ""));
  // All eight fail alike, including the one whose handler never started, because Shutdown closes
  // every pending entry of the old channel.
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(w.get().message(), "reverse channel from " + shortA + " closed mid-request");
  }
  EXPECT_TRUE(eventually([&] { return hub->PingReverse(a.ID, 2s).ok(); }));
  {
    std::lock_guard<std::mutex> lk(mu);
    // The handlers wait on the gate without a time limit, so it has to be opened before the leaves
    // are stopped.
    release = true;
  }
  cv.notify_all();
  stopLeaves();
}

TEST_F(ReverseTest, AStalledStreamIsAbandonedAndTheChannelReadsOn) {
  // Much shorter than the 1 s stall below, so the read loop gives up on the stream while its
  // caller is still asleep.
  hub->HandOver = 100ms;
  std::string blob(40 * 10000, 'z');
  leaf(blobServer(blob, ""));
  ASSERT_TRUE(eventually([&] { return hub->Has(a.ID); }));
  int taken = 0;
  base::Status st = hub->DoStream(a.ID, bencode::Dict{{"t", "blob"}, {"hash", std::string(64, '0')}}, 500ms,
                                  [&](const bencode::Dict&) -> std::pair<bool, base::Status> {
                                    // The first answer is being handled and 16 more fill the
                                    // queue, so the next one waits 100 ms and the request is
                                    // abandoned. On waking, the caller drains those 16, making 17
                                    // taken, and then hears nothing for 500 ms.
                                    if (taken++ == 0) std::this_thread::sleep_for(1s);  // a stalled caller
                                    return {false, base::Status()};
                                  });
  EXPECT_EQ(st.message(), "reverse stream from " + a.ID.substr(0, 10) + " went quiet for 500ms");
  EXPECT_LT(taken, 40) << "answers after the abandonment were still handed over";
  // Ids count from 1 on each channel, and this stream is the channel's first request.
  EXPECT_TRUE(lines.Has("reverse request 1 abandoned, nothing draining it"));
  EXPECT_TRUE(hub->PingReverse(a.ID, 5s).ok()) << "the channel stopped reading";
}

TEST(ReverseKeeper, BacksOffAndStops) {
  // Binding to port 0 yields a free port, and closing the listener leaves nobody there, so each
  // dial is expected to fail.
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  int port = (*l)->Port();
  (void)(*l)->Close();
  Lines log;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  LeafTimes times;
  times.backoff = 20ms;
  std::thread t([&, ctx = ctx] {
    keepReverse(ctx, "127.0.0.1", port, "lib", Identity{}, SecCfg{}, nullptr, log.Logger(), times);
  });
  // Waiting for the second delay proves the doubling from 20 ms to 40 ms, and by then the lines
  // for the first attempt have been logged as well.
  EXPECT_TRUE(eventually([&] { return log.Has("(retry in 40ms)"); }));
  EXPECT_TRUE(log.Has(fmt::format("reverse channel to 127.0.0.1:{} ended: ", port)));
  EXPECT_TRUE(log.Has("(retry in 20ms)"));
  cancel();
  t.join();
}

}  // namespace
}  // namespace vexil::sync

namespace vexil::sync {
namespace {

TEST_F(ReverseTest, QueryOverAChannelSpillsPrivatelyAndChecksBoundMembers) {
  // Atomic because the leaf's handler threads read it while the test body changes the count
  // between queries.
  std::atomic<int> members{5};
  auto f = leaf([&](const bencode::Dict& req, const ReverseSend& send) -> std::pair<bencode::Dict, base::Status> {
    const std::string* t = bencode::GetString(req, "t");
    if (t == nullptr || *t != "query") return {{}, base::Error("no")};
    if (*bencode::GetString(req, "sql") == "fail") {
      return {{{"t", "query-result"}, {"ok", 0}, {"error", "no such table"}, {"retry", 1}}, base::Status()};
    }
    (void)send({{"t", "query-part"}, {"data", "PAR1"}});
    (void)send({{"t", "query-part"}, {"data", "rows"}});
    return {{{"t", "query-result"}, {"ok", 1}, {"inRows", 42}, {"members", int64_t{members.load()}}}, base::Status()};
  });
  ASSERT_TRUE(eventually([&] { return hub->Has(a.ID); }));
  std::vector<ViewSpec> views(1);
  views[0].View = "t";
  // Two hashes and three paths make the five members the hub expects. Having paths is what turns
  // the member check on.
  views[0].Hashes = {std::string(64, 'a'), std::string(64, 'b')};
  views[0].Paths = {"x", "y", "z"};
  const std::string spill = dir + "/spill";
  auto ok = hub->QueryReverse(a.ID, "SELECT 1", views, spill, 5s, 2);
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  // The two parts hold four bytes each, and the file must contain them joined in the order they
  // were sent.
  EXPECT_EQ(ok->Bytes, 8);
  EXPECT_EQ(ok->InRows, 42);
  EXPECT_EQ(*base::ReadFile(spill), "PAR1rows");
  struct stat st;
  ASSERT_EQ(::stat(spill.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The peer still answers ok, so only the comparison of 4 with 5 can turn this result into an
  // error.
  members = 4;
  auto dropped = hub->QueryReverse(a.ID, "SELECT 1", views, spill, 5s, 0);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.status().message(), "peer bound 4 of 5 member(s) \u2014 it dropped part of the query");
  EXPECT_FALSE(dropped.status().As<QueryError>()->Retryable);

  auto failed = hub->QueryReverse(a.ID, "fail", views, spill, 5s, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "no such table");
  EXPECT_TRUE(failed.status().As<QueryError>()->Retryable);

  // Fails at the lookup in DoStream with a plain error, which QueryReverse must wrap as a
  // retryable QueryError.
  auto none = hub->QueryReverse(std::string(64, '9'), "SELECT 1", views, spill, 5s, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.status().As<QueryError>()->Retryable);
}

}  // namespace
}  // namespace vexil::sync
