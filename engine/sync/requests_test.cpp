// The request clients against a scripted peer on loopback (the answers a real node never gives:
// old versions, odd shape entries, wrong member counts), and the pure readers of requests.
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "base/net.h"
#include "sync/requests.h"
#include "wire/wire.h"

namespace vexil::sync {
namespace {

using namespace std::chrono_literals;

// One connection on the plain wire, answered by a script after the handshakes.
class ScriptedPeer {
 public:
  using Script = std::function<void(wire::Conn& wc, uint8_t ext)>;
  // Starts listening before the constructor returns, so a client may dial Port() at once. The
  // thread serves a single connection; limit sets its deadline, which keeps a stuck test from
  // hanging for good.
  explicit ScriptedPeer(Script script, std::chrono::seconds limit = 10s) {
    // Port 0 lets the system choose a free port, which Port() then reports.
    auto l = base::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    l_ = std::move(l).value();
    th_ = std::thread([this, limit, script = std::move(script)] {
      auto c = l_->Accept();
      if (!c.ok()) return;
      std::unique_ptr<base::Conn> conn = std::move(c).value();
      conn->SetDeadline(base::DeadlineIn(limit));
      wire::Conn wc(*conn);
      // The accepting side reads the client's handshake before it writes its own. The infohash it
      // answers with is that of "lib", whatever library the client named.
      if (!wc.ReadHandshake().ok()) return;
      if (!wc.WriteHandshake(TopicInfohash("lib"), makePeerID()).ok()) return;
      bencode::Dict names;
      names["vexil_sync"] = 1;
      if (!wc.ExtHandshake(names).ok()) return;
      uint8_t ext = 0;
      // The script needs the id the client assigned to "vexil_sync" to address its messages, so
      // nothing is scripted until the client's extension handshake has supplied one.
      while (ext == 0) {
        auto m = wc.ReadExt();
        if (!m.ok()) return;
        if (m->ID == 0) ext = wire::PeerExtID(m->Dict, "vexil_sync");
      }
      script(wc, ext);
      // Let the client read everything before the connection goes.
      while (wc.ReadExt().ok()) {
      }
    });
  }
  // Closing the listener releases an Accept that no client reached; joining first could wait
  // forever. The join also guarantees that the script no longer touches the variables it captured
  // by reference.
  ~ScriptedPeer() {
    l_->Close();
    th_.join();
  }
  int Port() const { return l_->Port(); }

 private:
  std::unique_ptr<base::Listener> l_;
  std::thread th_;
};

// Reads until a message of kind t.
bencode::Dict Await(wire::Conn& wc, const std::string& t) {
  // Messages of other kinds are dropped on the way. A failed read gives an empty dictionary, which
  // a script can take as the client having gone.
  for (;;) {
    auto m = wc.ReadExt();
    if (!m.ok()) return {};
    if (DictText(m->Dict, "t") == t) return m->Dict;
  }
}

TEST(PeekClient, VersionRuleAndShapeEntries) {
  // No version, an empty one and "dev" are all let through; 2.171.0 is the lowest number that
  // passes and 2.170.9 lies just below it.
  struct Case {
    std::optional<std::string> ver;
    std::string err;
  } cases[] = {{std::nullopt, ""}, {"", ""}, {"dev", ""}, {"2.171.0", ""},
               {"2.170.9", "the node runs 2.170.9, which cannot describe its library (v2.171.0 or later can)"}};
  for (const Case& c : cases) {
    ScriptedPeer peer([&](wire::Conn& wc, uint8_t ext) {
      bencode::Dict hello{{"t", "hello"}, {"node", "n1"}, {"name", "one"}};
      if (c.ver) hello["ver"] = *c.ver;
      (void)wc.WriteExt(ext, hello);
      // For the refused version the client closes without asking, so the wait ends empty and the
      // script stops.
      if (Await(wc, "shape").empty()) return;
      (void)wc.WriteExt(ext, hello);  // a second hello asks nothing again
      // The first node reports "cores" and has its resources read; the second gives "mem_free"
      // without "cores", so that number must be ignored; the string entry must be skipped.
      bencode::List nodes{
          bencode::Dict{{"node_id", "a"}, {"cores", 8}, {"spare", 35}, {"mem_free", 5}, {"machine", "m"}},
          bencode::Dict{{"node_id", "b"}, {"mem_free", 7}, {"self", 1}},
          "not a dictionary",
      };
      (void)wc.WriteExt(ext, {{"t", "shape"}, {"library", ""}, {"files", 3}, {"nodes", nodes},
                              {"stores", bencode::List{bencode::Dict{{"root", "s3://x"}, {"by", "a"}}}}});
    });
    Identity id;
    id.NodeID = "me";
    auto r = Peek("127.0.0.1", peer.Port(), "asked", id, 5s, nullptr, false);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.status().message();
    // The peer answered with an empty "library", so the name passed to Peek stays.
    EXPECT_EQ(r->Library, "asked");
    // There is no security configuration, so the id comes from the "node" text of the hello.
    EXPECT_EQ(r->PeerNode, "n1");
    // "t" and the keys with typed readers are taken out, which leaves "files".
    EXPECT_EQ(r->Shape, (bencode::Dict{{"files", 3}}));
    ASSERT_EQ(r->Nodes.size(), 2u);
    EXPECT_EQ(r->Nodes[0].Cores, 8);
    // The integer 35 counts tenths.
    EXPECT_DOUBLE_EQ(r->Nodes[0].Spare, 3.5);
    EXPECT_TRUE(r->Nodes[0].HasRes);
    EXPECT_EQ(r->Nodes[0].Machine, "m");
    EXPECT_FALSE(r->Nodes[1].HasRes);
    EXPECT_EQ(r->Nodes[1].MemFree, 0);
    EXPECT_TRUE(r->Nodes[1].Self);
    ASSERT_EQ(r->Stores.size(), 1u);
    EXPECT_EQ(r->Stores[0].Root, "s3://x");
    EXPECT_EQ(base::CanonicalJson(PeekJSON(*r)["nodes"][0]),
              R"({"cores":8,"disk_free":0,"has_res":true,"last_seen":0,"machine":"m","mem_free":5,)"
              R"("name":"","node_id":"a","self":false,"slots":0,"spare":3.5,"version":""})");
    // The second node named no machine, so its JSON has no such key.
    EXPECT_FALSE(PeekJSON(*r)["nodes"][1].contains("machine"));
    EXPECT_EQ(base::CanonicalJson(PeekJSON(*r)["shape"]), R"({"files":3})");
  }
}

TEST(QueryClient, MemberCountRule) {
  auto dir = base::MakeTempDir("query-test");
  ASSERT_TRUE(dir.ok());
  ViewSpec withPath;
  // Three hashes and one path make four members, the count the first case reports and the second
  // misses by one.
  withPath.Hashes = {"h1", "h2", "h3"};
  withPath.Paths = {"p1"};
  ViewSpec hashesOnly;
  hashesOnly.Hashes = {"h1", "h2"};
  struct Case {
    std::string what;
    ViewSpec view;
    std::optional<int> members;
    std::string err;  // empty: success
  } cases[] = {
      {"paths, matching", withPath, 4, ""},
      {"paths, fewer", withPath, 3, "peer bound 3 of 4 member(s) — it dropped part of the query"},
      {"paths, unreported", withPath, std::nullopt,
       "peer did not report which members it bound — it is too old to understand this query and would answer "
       "for a subset of it"},
      {"hashes only, unreported", hashesOnly, std::nullopt, ""},
      {"hashes only, other count", hashesOnly, 9, ""},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer([&](wire::Conn& wc, uint8_t ext) {
      bencode::Dict q = Await(wc, "query");
      // The query is sent with threads 0, which must leave the key out.
      EXPECT_EQ(bencode::Find(q, "threads"), nullptr);
      // No "query-part" comes before the result, so in the successful cases Bytes stays 0 and no
      // spill file may appear.
      bencode::Dict r{{"t", "query-result"}, {"id", 1}, {"ok", 1}, {"inRows", 5}};
      if (c.members) r["members"] = *c.members;
      (void)wc.WriteExt(ext, r);
    });
    const std::string spill = *dir + "/spill";
    auto r = QueryPeer("127.0.0.1", peer.Port(), "lib", "select 1", {c.view}, spill, 5s, 0, nullptr);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.status().message();
      EXPECT_EQ(r->Bytes, 0) << c.what;
      EXPECT_EQ(r->InRows, 5) << c.what;
      EXPECT_FALSE(base::FileExists(spill)) << c.what;  // no part, no file
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.status().message(), c.err) << c.what;
      ASSERT_NE(r.status().As<QueryError>(), nullptr);
      // A peer that bound the wrong members must not be reported as a failure to retry.
      EXPECT_FALSE(r.status().As<QueryError>()->Retryable) << c.what;
    }
  }
  (void)base::RemoveAll(*dir);
}

// A cancelled context ends a query exchange at once wherever it waits: before the dial, in the
// handshakes with a peer that never answers, and mid-stream with a peer that sent part of its
// result and then went quiet. The peers would hold out for two minutes; each sees the connection
// closed instead, and no spill file is left.
TEST(QueryClient, CancelledContextEndsTheExchange) {
  auto dir = base::MakeTempDir("query-cancel");
  ASSERT_TRUE(dir.ok());
  const std::string spill = *dir + "/spill";
  enum class Stage { kBefore, kHandshake, kStreaming };
  for (Stage stage : {Stage::kBefore, Stage::kHandshake, Stage::kStreaming}) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // Set by the silent peer once it has accepted, to tell the canceller that the client has got
    // past the dial.
    std::atomic<bool> reached{false};
    std::atomic<int> accepted{0};
    // Written by the peer's thread and read by the test only after that thread has been joined, so
    // it needs no lock.
    base::Status peerEnd;  // how the peer's last read ended
    std::unique_ptr<base::Listener> silent;
    std::thread silentTh;
    std::unique_ptr<ScriptedPeer> scripted;
    int port = 0;
    if (stage == Stage::kStreaming) {
      scripted = std::make_unique<ScriptedPeer>(
          [&](wire::Conn& wc, uint8_t ext) {
            accepted++;
            (void)Await(wc, "query");
            (void)wc.WriteExt(ext, {{"t", "query-part"}, {"id", 1}, {"data", "PAR1 half a partial"}});
            // Goes quiet after one part and keeps reading, so the loop ends when the client closes
            // the connection or the 120 s deadline passes. peerEnd records which.
            for (;;) {
              auto m = wc.ReadExt();
              if (!m.ok()) {
                peerEnd = m.status();
                return;
              }
            }
          },
          120s);
      port = scripted->Port();
    } else {
      // Accepts and reads but never writes, which leaves the client waiting in the handshakes. The
      // same listener serves the kBefore stage, where nobody should connect.
      auto l = base::ListenTCP("127.0.0.1:0");
      ASSERT_TRUE(l.ok());
      silent = std::move(l).value();
      port = silent->Port();
      silentTh = std::thread([&] {
        auto c = silent->Accept();
        if (!c.ok()) return;
        accepted++;
        reached = true;
        (*c)->SetDeadline(base::DeadlineIn(120s));
        char buf[4096];
        for (;;) {
          auto n = (*c)->Read(buf, sizeof buf);
          if (!n.ok()) {
            peerEnd = n.status();
            return;
          }
        }
      });
    }
    if (stage == Stage::kBefore) cancel();
    std::thread canceller([&] {
      if (stage == Stage::kBefore) return;
      // Polls for at most 60000 rounds of 1 ms, about a minute, and then cancels anyway, so the
      // test ends even if the stage is not reached.
      for (int i = 0; i < 60000; i++) {
        // The spill file appears when the client handles its first part, so its existence shows
        // that the exchange has got into the stream.
        if (stage == Stage::kHandshake ? reached.load() : base::FileExists(spill)) break;
        std::this_thread::sleep_for(1ms);
      }
      cancel();
    });
    ViewSpec v;
    v.View = "t";
    v.Hashes = {std::string(64, 'a')};
    // The timeout of 120 s is far longer than the exchange should last, so an early end comes from
    // the cancel and not from the deadline.
    auto r = QueryPeer("127.0.0.1", port, "lib", "select 1", {v}, spill, 120s, 0, nullptr, ctx);
    canceller.join();
    const int which = static_cast<int>(stage);
    ASSERT_FALSE(r.ok()) << which;
    EXPECT_TRUE(r.status().Is(base::ErrCanceled)) << which << ": " << r.status().message();
    EXPECT_EQ(r.status().As<QueryError>(), nullptr) << which;  // not a peer failure to retry elsewhere
    EXPECT_FALSE(base::FileExists(spill)) << which;
    // At kBefore the thread still waits in Accept, and closing the listener lets it be joined.
    if (silent) {
      silent->Close();
      silentTh.join();
    }
    // Destroying the peer joins its thread, which has to happen before accepted and peerEnd are
    // read below.
    scripted.reset();
    EXPECT_EQ(accepted.load(), stage == Stage::kBefore ? 0 : 1) << which;
    if (stage != Stage::kBefore) {
      EXPECT_FALSE(peerEnd.ok()) << which;
      // A timeout would mean the connection stayed open until the peer's own deadline; any other
      // failure shows that the client ended it.
      EXPECT_FALSE(peerEnd.Is(base::ErrTimeout)) << which << ": " << peerEnd.message();
    }
  }
  (void)base::RemoveAll(*dir);
}

TEST(EstimateClient, AnErrorOfAnotherKindEndsTheRequest) {
  // The answer is neither "estimated" nor "error", yet its "error" text must end the request and
  // come back without a prefix.
  ScriptedPeer peer([](wire::Conn& wc, uint8_t ext) {
    bencode::Dict q = Await(wc, "estimate");
    EXPECT_EQ(DictText(q, "shape"), "scan");
    EXPECT_EQ(DictInt(q, "budget_ms"), 250);
    (void)wc.WriteExt(ext, {{"t", "something"}, {"error", "overloaded"}});
  });
  auto r = EstimatePeer("127.0.0.1", peer.Port(), "lib", "scan", 3, 250, 5s, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "overloaded");
}

TEST(Introductions, ParseTable) {
  // The first row skips the number among the addresses and cuts the token to its low 32 bits, 5.
  // The second ignores a "node" that is no string and falls back to "addr". The third has no
  // usable address, so it fails but still returns the node.
  struct Case {
    bencode::Dict d;
    std::string node;
    std::vector<std::string> addrs;
    PunchToken token;
    bool err;
  } cases[] = {
      {{{"node", "n"}, {"addrs", bencode::List{"a:1", 7, "b:2"}}, {"token", int64_t{0x1'0000'0005}}},
       "n", {"a:1", "b:2"}, 5, false},
      {{{"node", 5}, {"addrs", bencode::List{3}}, {"addr", "c:3"}}, "", {"c:3"}, 0, false},
      {{{"node", "n"}, {"addrs", "not a list"}, {"token", "x"}}, "n", {}, 0, true},
  };
  for (const Case& c : cases) {
    ParsedIntroduction p = ParseIntroduction(c.d);
    EXPECT_EQ(p.intro.NodeID, c.node);
    EXPECT_EQ(p.intro.Addrs, c.addrs);
    EXPECT_EQ(p.intro.Token, c.token);
    EXPECT_EQ(p.intro.Addr(), c.addrs.empty() ? "" : c.addrs[0]);
    EXPECT_EQ(!p.err.ok(), c.err);
    if (c.err) {
      EXPECT_EQ(p.err.message(), "connect message names no address to punch to");
    }
  }
}

TEST(Views, ParseAndEncode) {
  ViewSpec v;
  v.View = "t";
  v.Hashes = {"h"};
  // Key must not show up in the encoded text, nor come back after parsing.
  v.Key = "secret";
  EXPECT_EQ(ViewsJSON({v}), R"([{"view":"t","hashes":["h"]}])");
  v.Paths = {"p"};
  // "paths" and "from" appear in the text only now that they are filled; the first expectation
  // above had neither.
  v.From = {{"h", "10.0.0.1:1"}};
  std::string text = ViewsJSON({v});
  EXPECT_EQ(text, R"([{"view":"t","hashes":["h"],"paths":["p"],"from":{"h":"10.0.0.1:1"}}])");
  auto back = ParseViews(text);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].From.at("h"), "10.0.0.1:1");
  EXPECT_EQ((*back)[0].Key, "");
  // One hash and one path; the entry in From does not count.
  EXPECT_EQ(BoundMembers(*back), 2);

  EXPECT_TRUE(ParseViews("[]").ok());
  EXPECT_TRUE(ParseViews("[]")->empty());
  // These cover empty text, a value that is no array, an entry that is no object, a list of the
  // wrong type and text that is not JSON. All must give the same message.
  for (const char* bad : {"", "{}", "[1]", "[{\"hashes\":\"h\"}]", "not json"}) {
    auto r = ParseViews(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.status().message(), "bad views") << bad;
  }
}

}  // namespace
}  // namespace vexil::sync
