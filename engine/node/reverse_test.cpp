// A node with reverse channels and pushes on: the leaf's answers, a pushed blob taken inline, a
// channel from a leaf to the node's hub carrying a fleet fetch, and a push the node pulls back.
#include "node/reverse.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "merkle/merkle.h"
#include "node/testutil_test.h"
#include "peersync/peersync.h"
#include "xfer/push.h"

namespace vexil::node {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Computes the root from bytes in memory with the same FileTree step TakeInline uses, so tests can
// tell what hash a blob should have.
std::string rootOf(const std::string& data, int64_t pieceLength) {
  auto tree = merkle::FileTree(merkle::BlockHashes(data), int64_t(data.size()), pieceLength);
  return base::HexEncode(tree->PiecesRoot);
}

// Records a single-piece file in the catalog without holding its blob.
std::string Record(repo::Repo& r, const std::string& data, const std::string& name) {
  // Pieces of 4194304 bytes; the largest data recorded in these tests is 3 MiB, so one piece is
  // enough.
  const int64_t pl = 1 << 22;
  std::string hash = rootOf(data, pl);
  base::Json body = base::Json::object();
  body["hash"] = hash;
  body["name"] = name;
  body["length"] = int64_t(data.size());
  body["piece_length"] = pl;
  body["mime"] = "application/octet-stream";
  EXPECT_TRUE(r.AppendOp("file_add", body).ok());
  return hash;
}

// Imports real bytes through AddFile, so unlike Record the repo holds the blob afterwards. On
// failure it marks the test failed and returns an empty hash; a fatal assertion cannot be used in
// a function that returns a value.
std::string Add(repo::Repo& r, const TempDir& d, const std::string& name, const std::string& data) {
  std::string src = d.Sub(name + ".src");
  EXPECT_TRUE(base::WriteFile(src, data).ok());
  auto h = r.AddFile(src, {}, {});
  EXPECT_TRUE(h.ok()) << h.status().message();
  return h.ok() ? *h : "";
}

// The fatal assertion leaves only this function, not the test that called it.
void Know(repo::Repo& r, const repo::Config& other, const std::string& host, int port) {
  repo::PeerInfo p;
  p.NodeID = other.NodeID;
  p.Name = other.NodeName;
  p.Host = host;
  p.Port = port;
  p.WireTls = 1;
  ASSERT_TRUE(r.RememberPeer(p).ok());
}

// Polls about every 10 ms until the deadline. The last call after the loop catches a condition
// that came true during the final sleep.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds within = 10s) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(LeafHandler, AnswersEachKind) {
  TempDir d;
  auto r = std::move(repo::Repo::Init(d.Sub("leaf"), "lib", "leaf")).value();
  // Two and a half parts, 2621440 bytes, so the answer must include a last part that is not full.
  const std::string data = Bytes(kReversePart * 2 + kReversePart / 2, 3);
  const std::string hash = Add(*r, d, "big", data);
  // No SQL handler is given, which is why "query" and "estimate" are expected among the refusals
  // below.
  auto handler = LeafHandler(*r);
  std::vector<bencode::Dict> sent;
  sync::ReverseSend send = [&](bencode::Dict m) {
    sent.push_back(std::move(m));
    return base::Status();
  };
  auto ask = [&](bencode::Dict req) {
    // Cleared for each request, so the parts counted afterwards belong to that request alone.
    sent.clear();
    return handler(req, send);
  };

  auto [ping, pingErr] = ask({{"t", "ping"}, {"id", 1}});
  EXPECT_TRUE(pingErr.ok());
  auto [blobs, blobsErr] = ask({{"t", "blobs"}});
  ASSERT_TRUE(blobsErr.ok());
  const bencode::List* l = bencode::GetList(blobs, "blobs");
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ(*(*l)[0].string_if(), hash);

  auto [done, blobErr] = ask({{"t", "blob"}, {"hash", hash}});
  ASSERT_TRUE(blobErr.ok()) << blobErr.message();
  EXPECT_EQ(*bencode::GetString(done, "t"), "blob-result");
  EXPECT_EQ(*bencode::GetInt(done, "ok"), 1);
  // Parts of 1048576, 1048576 and 524288 bytes; the closing "blob-result" is returned rather than
  // sent, so it is not counted.
  ASSERT_EQ(sent.size(), 3u);
  std::string got;
  for (const auto& m : sent) {
    EXPECT_EQ(*bencode::GetString(m, "t"), "blob-part");
    got += *bencode::GetString(m, "data");
  }
  EXPECT_EQ(bencode::GetString(sent[0], "data")->size(), kReversePart);
  EXPECT_EQ(got, data);

  struct Refused {
    bencode::Dict req;
    std::string want;
  };
  const std::string unheld(64, 'c');
  // An empty want checks only that the request is refused. The "../../" case is 6 + 58 = 64
  // characters long, so it passes the length test and fails on its first dot. The unheld hash is
  // well formed and gets as far as the lookup of held blobs.
  for (const Refused& c : std::vector<Refused>{
           {{{"t", "blob"}, {"hash", "abc"}}, "not a content address: \"abc\""},
           {{{"t", "blob"}, {"hash", std::string(64, 'C')}}, "not a content address: \"" + std::string(64, 'C') + "\""},
           {{{"t", "blob"}, {"hash", "../../" + std::string(58, 'a')}}, ""},
           {{{"t", "blob"}, {"hash", unheld}}, "blob cccccccccc is not held here"},
           {{{"t", "query"}, {"sql", "SELECT 1"}}, "this node serves no SQL queries"},
           {{{"t", "estimate"}}, "this node serves no SQL queries"},
           {{{"t", "frob"}}, "unknown request \"frob\""},
       }) {
    auto [ans, err] = ask(c.req);
    EXPECT_FALSE(err.ok()) << *bencode::GetString(c.req, "t");
    if (!c.want.empty()) {
      EXPECT_EQ(err.message(), c.want);
    }
    // Each refusal comes before the first part, so nothing may have been sent.
    EXPECT_TRUE(sent.empty());
  }
  (void)r->Close();
}

// The files in a blob's directory named after it, the blob itself left out: what pushes leave.
std::vector<std::string> Beside(repo::Repo& r, const std::string& hash) {
  const std::filesystem::path blob(r.BlobPath(hash));
  std::vector<std::string> out;
  // With an error code passed, a missing directory gives an empty list instead of throwing.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(blob.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    // TakeInline names its temporary file as the blob's path plus a random suffix, so a leftover
    // starts with the blob's own file name.
    if (name != blob.filename().string() && name.rfind(blob.filename().string(), 0) == 0) out.push_back(name);
  }
  return out;
}

// One side of a push: parts of text, then the end. before(i) runs before the i-th part is handed
// over (i = number of parts, for the end), so two pushes can be made to overlap at set points.
struct Stream {
  explicit Stream(std::string t, size_t c = 16384) : text(std::move(t)), chunk(c) {}
  std::string text;
  size_t chunk;
  std::function<void(size_t)> before;
  size_t off = 0;
  size_t handed = 0;
  base::Result<sync::InlinePart> operator()() {
    if (before) before(handed);
    // Counts every call, the one that returns the end included, so it shows how far the taker
    // read.
    ++handed;
    sync::InlinePart p;
    if (off >= text.size()) {
      p.End = true;
      return p;
    }
    // The last part is cut to what remains: 200000 bytes in parts of 16384 make twelve full parts
    // and one of 3392.
    p.Data = text.substr(off, chunk);
    off += p.Data.size();
    return p;
  }
};

// A joined peer pushes other bytes of the same length under a blob's hash while the right bytes
// are pushed too: whatever the interleaving, and whether or not the blob was held already, the
// blob held afterwards is the right one and the junk push is refused.
TEST(TakeInline, RacingPushesOfOneBlobNeverLeaveOtherBytesHeld) {
  TempDir d;
  auto r = std::move(repo::Repo::Init(d.Sub("lib"), "lib", "taker")).value();
  const std::string data = Bytes(200000, 21);
  // The equal length gets the junk past both length checks in TakeInline, leaving only the root to
  // refuse it.
  const std::string junk = Bytes(data.size(), 22);
  const std::string hash = Record(*r, data, "raced.bin");

  struct Case {
    const char* name;
    bool heldBefore;
    bool junkMidWayAtTheEnd;  // the junk push starts writing just before the right one ends
    // The free race sets no overlap point, so it depends on many rounds to meet different
    // interleavings.
    int rounds;
  };
  for (const Case& c : std::vector<Case>{
           {"junk starts as the right push ends", false, true, 5},
           {"junk starts as the right push ends, blob held", true, true, 5},
           {"free race", false, false, 40},
           {"free race, blob held", true, false, 40},
       }) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < c.rounds; ++round) {
      // Every round starts without the blob, whatever the round before left behind.
      std::filesystem::remove(r->BlobPath(hash));
      if (c.heldBefore) {
        // Called through a lambda that refers to it: std::function copies its target, and a copied
        // Stream would keep its own offset and count.
        Stream first{data};
        ASSERT_TRUE(TakeInline(*r, hash, [&] { return first(); }).ok());
      }
      std::mutex mu;
      std::condition_variable cv;
      size_t junkHanded = 0;
      Stream right{data};
      Stream bad{junk};
      if (c.junkMidWayAtTheEnd) {
        // The right push holds its end back until the junk push has written a part.
        right.before = [&, parts = (data.size() + right.chunk - 1) / right.chunk](size_t i) {
          if (i < parts) return;
          std::unique_lock<std::mutex> l(mu);
          // The hook runs when a part is asked for, so the junk push's second call proves its
          // first part has been written. The time limit turns a stuck push into a failure instead
          // of a hang.
          EXPECT_TRUE(cv.wait_for(l, 20s, [&] { return junkHanded >= 2; }));
        };
        bad.before = [&](size_t) {
          // The count is changed under the mutex the waiting push holds while testing it, so the
          // wake-up cannot be missed.
          std::lock_guard<std::mutex> l(mu);
          ++junkHanded;
          cv.notify_all();
        };
      }
      base::Status rightSt, badSt;
      std::thread t([&] { badSt = TakeInline(*r, hash, [&] { return bad(); }); });
      rightSt = TakeInline(*r, hash, [&] { return right(); });
      // badSt is written by the other thread and may be read only after this join.
      t.join();
      EXPECT_TRUE(rightSt.ok()) << rightSt.message();
      EXPECT_FALSE(badSt.ok());
      // The root is computed again from the file on disk, because the statuses alone would not
      // show that other bytes had replaced the right ones.
      auto held = base::ReadFile(r->BlobPath(hash));
      const bool verified = held.ok() && rootOf(*held, 1 << 22) == hash;
      EXPECT_TRUE(verified) << "round " << round << ": the blob held is not the one checked";
      // Neither the refused push nor the accepted one may leave a temporary file.
      EXPECT_EQ(Beside(*r, hash), std::vector<std::string>{});
      if (!verified) break;
    }
  }
  (void)r->Close();
}

TEST(TakeInline, OnlyAWholeVerifiedStreamOfACatalogFileIsAdopted) {
  TempDir d;
  auto r = std::move(repo::Repo::Init(d.Sub("lib"), "lib", "taker")).value();
  const std::string data = Bytes(300000, 5);
  const std::string hash = Record(*r, data, "pushed.bin");
  auto take = [&](Stream& f, const std::string& h) { return TakeInline(*r, h, [&] { return f(); }); };

  std::string corrupt = data;
  // One flipped bit keeps the length at 300000, so the stream is read to its end and fails only at
  // the root.
  corrupt[1234] ^= 1;
  Stream bad{corrupt, 65536};
  EXPECT_EQ(take(bad, hash).message(), "verification failed: 300000 byte(s) arrived and the root does not match");
  Stream longer{data + std::string(100000, 'x'), 65536};
  EXPECT_EQ(take(longer, hash).message(), "the pushed stream is longer than the blob's 300000 byte(s)");
  // Four parts make 262144 bytes and the fifth would make 327680, over 300000, so the remaining
  // bytes of the 400000 are never asked for.
  EXPECT_EQ(longer.handed, 5) << "the stream was read past the catalog's length";
  Stream shorter{data.substr(0, 1000), 65536};
  // One part of 1000 bytes and then the end, so the length check refuses it before any root is
  // built.
  EXPECT_FALSE(take(shorter, hash).ok());
  Stream unknown{data, 65536};
  // Well formed but not in the catalog, so it is refused at the record lookup before the stream is
  // touched.
  EXPECT_EQ(take(unknown, std::string(64, 'd')).message(), "unknown file " + std::string(64, 'd'));
  EXPECT_FALSE(r->HasBlobLocal(hash));
  EXPECT_EQ(Beside(*r, hash), std::vector<std::string>{}) << "a refused push left its file";

  // The same hash is taken after the refusals, so a failed push does not stand in the way of a
  // good one.
  Stream good{data, 65536};
  ASSERT_TRUE(take(good, hash).ok());
  EXPECT_TRUE(r->HasBlobLocal(hash));
  EXPECT_EQ(*base::ReadFile(r->BlobPath(hash)), data);
  (void)r->Close();
}

// A hub node (reverse switch on) and a leaf library beside it in this process.
class HubNode : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c = Desktop(d_.Sub("hub"), "lib", "hub", log_.Logger());
    c.Reverse = true;
    auto n = Node::Start(c);
    ASSERT_TRUE(n.ok()) << n.status().message();
    hub_ = std::move(n).value();
    leaf_ = std::move(repo::Repo::Init(d_.Sub("leaf"), "lib", "leaf")).value();
    // The leaf is a bare repo with no node started, so the hub's record of it carries port 1,
    // while the leaf's record of the hub carries the port it really listens on.
    Know(hub_->Repo(), leaf_->Config(), "127.0.0.1", 1);
    Know(*leaf_, hub_->Repo().Config(), "127.0.0.1", hub_->Port());
  }
  void TearDown() override {
    // TearDown runs even when a fatal assertion cut SetUp short, so either pointer may still be
    // null.
    if (hub_) {
      EXPECT_TRUE(hub_->Stop(base::Context::Background()).ok());
    }
    // These are shared by the whole process; one left set would carry over into the next test.
    EXPECT_EQ(lake::Reverse.Get(), nullptr) << "Stop left the hub in the lake";
    EXPECT_EQ(peersync::Reverse.Get(), nullptr) << "Stop left the keeper installed";
    if (leaf_) (void)leaf_->Close();
  }
  // Members are destroyed in reverse order, so the directory and the log outlive the node and the
  // repo that use them.
  TempDir d_;
  Lines log_;
  std::unique_ptr<Node> hub_;
  std::unique_ptr<repo::Repo> leaf_;
};

TEST_F(HubNode, ALeafChannelServesBlobListsAndTheFleetFetch) {
  ASSERT_NE(hub_->ReverseHub(), nullptr);
  EXPECT_NE(lake::Reverse.Get(), nullptr);
  EXPECT_NE(peersync::Reverse.Get(), nullptr);
  const std::string data = Bytes(3 << 20, 9);
  const std::string hash = Add(*leaf_, d_, "only-on-leaf", data);
  Record(hub_->Repo(), data, "only-on-leaf");
  // Tells the hub that the leaf holds the blob; together with the catalog record this is what the
  // fleet fetch below has to go on.
  ASSERT_TRUE(hub_->Repo().StorePeerBlobs(leaf_->Config().NodeID, {hash}).ok());

  Lines leafLog;
  sync::Keeper keeper;
  keeper.Library = "lib";
  keeper.ID.NodeID = leaf_->Config().NodeID;
  keeper.ID.NodeName = "leaf";
  // The handler refers to the leaf's repo, so the keeper is closed at the end of the test, before
  // TearDown closes that repo.
  keeper.Handler = LeafHandler(*leaf_);
  keeper.Log = leafLog.Logger();
  keeper.PrivSeed = *base::HexDecode(leaf_->Config().PrivateKey);
  keeper.Pub = *base::HexDecode(leaf_->Config().PublicKey);
  // Names the hub for whatever address is asked about, as it is the only peer here.
  keeper.PeerAt = [&](const std::string&, int) { return hub_->Repo().Config().NodeID; };
  keeper.Want("127.0.0.1", hub_->Port(), true);
  const std::string leafID = leaf_->Config().NodeID;
  // The channel is opened in the background, so its arrival has to be polled for.
  ASSERT_TRUE(Eventually([&] { return hub_->ReverseHub()->Has(leafID); })) << leafLog.Text() << log_.Text();
  // The hub logs the channel just after it lists it.
  EXPECT_TRUE(Eventually([&] { return log_.AnyContains("reverse channel open from 127.0.0.1:"); })) << log_.Text();

  auto blobs = hub_->ReverseHub()->BlobsReverse(leafID, 10s);
  ASSERT_TRUE(blobs.ok()) << blobs.status().message();
  EXPECT_EQ(*blobs, std::vector<std::string>{hash});
  EXPECT_TRUE(hub_->ReverseHub()->PingReverse(leafID, 10s).ok());

  base::Status st = lake::fetchMemberReverse(hub_->Repo(), hash);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(*base::ReadFile(hub_->Repo().BlobPath(hash)), data);

  // A catalog length shorter than what the leaf sends is refused on the way.
  std::string dest = d_.Sub("short.part");
  // The leaf's first part is already 1048576 bytes, far over the limit of 1000. The refused fetch
  // must not leave its destination file.
  auto n = hub_->ReverseHub()->FetchReverse(leafID, hash, dest, 10s, 1000);
  EXPECT_FALSE(n.ok());
  EXPECT_FALSE(std::filesystem::exists(dest));
  keeper.Close();
}

TEST_F(HubNode, APushIsPulledBackAndVerified) {
  const std::string data = Bytes(700000, 13);
  // The file is added only on the leaf. TakePulled refuses what the catalog does not name, so the
  // hub must have the leaf's record by the time it takes the blob.
  const std::string hash = Add(*leaf_, d_, "pushed", data);
  sync::Identity id;
  id.NodeID = leaf_->Config().NodeID;
  id.NodeName = "leaf";
  int64_t last = 0;
  base::Status st = xfer::PushBlobWith(*leaf_, "lib", id, hash, "127.0.0.1", hub_->Port(),
                                       [&](int64_t sent, int64_t) { last = sent; });
  ASSERT_TRUE(st.ok()) << st.message() << "\n" << log_.Text();
  EXPECT_TRUE(hub_->Repo().HasBlobLocal(hash));
  EXPECT_EQ(*base::ReadFile(hub_->Repo().BlobPath(hash)), data);
}

TEST_F(HubNode, ACorruptedPushIsRefusedAndNothingAdopted) {
  const std::string data = Bytes(200000, 17);
  const std::string hash = Add(*leaf_, d_, "rotten", data);
  std::string bad = data;
  bad[100] ^= 0x40;
  // Overwrites the stored blob behind the catalog's back: hash and length still describe the good
  // bytes, so only checking the content can expose the change.
  ASSERT_TRUE(base::WriteFile(leaf_->BlobPath(hash), bad).ok());
  sync::Identity id;
  id.NodeID = leaf_->Config().NodeID;
  base::Status st = xfer::PushBlobWith(*leaf_, "lib", id, hash, "127.0.0.1", hub_->Port(), nullptr);
  ASSERT_FALSE(st.ok());
  // Only the start of the message is compared; it shows the push failed in the step where the hub
  // pulls the blob back.
  EXPECT_EQ(st.message().rfind("peer pull failed: ", 0), 0u) << st.message();
  EXPECT_FALSE(hub_->Repo().HasBlobLocal(hash));
}

}  // namespace
}  // namespace vexil::node
