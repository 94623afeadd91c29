// Channels through the console routes of one node, and between two engine nodes over the secure
// wire in one process: pulled delivery, and a prompt stop with a collector mid-poll.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "channel/channel.h"
#include "tests/twonodes.h"
#include "ui/server.h"

namespace {

using base::Json;
using namespace std::chrono_literals;
using vexil::ui::Recorder;
using vexil::ui::Request;

template <typename F>
bool Eventually(F f, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)base::InitCrypto();
    qftest::UseLakeEnv();
    vexil::lake::ResetCatalogState();
    vexil::lake::ResetMemberCaches();
    vexil::repo::Options o;
    o.commit_sync = "off";
    r_ = std::move(*vexil::repo::Repo::Init(dir.Sub("lib"), "lib", "alpha", o));
    vexil::repo::PeerInfo p{};
    p.NodeID = B;
    p.Name = "beta";
    ASSERT_TRUE(r_->RememberPeer(p).ok());
    hub_ = std::make_unique<vexil::channel::Hub>(*r_, nullptr);
    srv.Repo = r_.get();
    srv.Channels = hub_.get();
  }
  void TearDown() override {
    hub_.reset();
    (void)r_->Close();
    vexil::lake::SetEnvLookup(nullptr);
  }
  Recorder Do(const std::string& method, const std::string& target, const std::string& body = "",
              std::map<std::string, std::string> headers = {}) {
    Request r = Request::Make(method, target, body);
    for (auto& [k, v] : headers) r.Headers[k] = v;
    Recorder w;
    srv.Handler()(r, w);
    return w;
  }
  vexil::node::testing::TempDir dir;
  std::unique_ptr<vexil::repo::Repo> r_;
  std::unique_ptr<vexil::channel::Hub> hub_;
  vexil::ui::Server srv;
  const std::string B = std::string(60, 'b') + "0001";
};

TEST_F(Routes, Table) {
  const std::string A = r_->Config().NodeID;
  const std::string notOpen = R"({"error":"channel \"nope\" is not open on this node"})";
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/channel/open", "", 404, R"({"error":"no such channel call"})"},
      {"POST", "/api/channels", "", 404, R"({"error":"no such channel call"})"},
      {"PUT", "/api/channel/send", "", 404, R"({"error":"no such channel call"})"},
      {"POST", "/api/channel/open", R"({"channel":"ops"})", 200,
       R"({"error":"say who may send here: node ids or names, or 'any'"})"},
      {"POST", "/api/channel/open", R"({"channel":"Ops","from":"any"})", 200,
       R"({"error":"channel name \"Ops\": lower-case letters, digits, - and _, at most 48"})"},
      {"POST", "/api/channel/open", R"({"channel":"ops","from":"beta , any"})", 200,
       R"({"channel":"ops","ok":true,"opened":{"from":["any"]}})"},
      {"POST", "/api/channel/open", R"({"channel":"ops","from":[" beta ",3,""],"collect_from":"beta,"})", 200,
       R"({"channel":"ops","ok":true,"opened":{"collect_from":[")" + B + R"("],"from":[")" + B + R"("]}})"},
      {"POST", "/api/channel/open", R"({"channel":"tmp","from":"any"})", 200,
       R"({"channel":"tmp","ok":true,"opened":{"from":["any"]}})"},
      {"POST", "/api/channel/close", "", 200, R"({"ok":true})"},
      {"POST", "/api/channel/close", R"({"channel":"tmp"})", 200, R"({"ok":true})"},
      {"POST", "/api/channel/send", "{not json", 200,
       R"j({"error":"the message is not JSON, or is larger than a message may be: invalid JSON body (or larger than the 24466773-byte limit)"})j"},
      {"POST", "/api/channel/send", R"({"channel":"ops","to":"beta","attachments":{"name":"x"}})", 200,
       R"({"error":"attachments: a list of {name, type, data}, data in base64: not a list"})"},
      {"POST", "/api/channel/send", R"({"channel":"ops","to":"beta","attachments":[{"name":7}]})", 200,
       R"({"error":"attachments: a list of {name, type, data}, data in base64: \"name\" is not a string"})"},
      {"POST", "/api/channel/send", R"({"channel":"ops","to":5})", 200, R"({"error":"no node named"})"},
      {"POST", "/api/channel/send", R"({"channel":"nope","to":"beta"})", 200,
       R"({"error":"channel \"nope\" is not open on this node: open it with POST /api/channel/open {\"channel\": \"nope\", \"from\": [\"\u003cnode\u003e\" or \"any\"]}"})"},
      {"POST", "/api/channel/send", R"({"channel":"ops","to":"alpha"})", 200,
       R"({"error":"that is this node: a message goes to another node"})"},
      {"POST", "/api/channel/send", R"({"channel":"ops","to":"beta","id":"m1","body":{"x":1}})", 200,
       R"({"attachments":null,"id":"m1","seq":1,"status":"queued","to":")" + B + R"("})"},
      // The same id again: what was stored, sent once.
      {"POST", "/api/channel/send", R"({"channel":"ops","to":"beta","id":"m1","body":{"x":2}})", 200,
       R"({"attachments":null,"id":"m1","seq":1,"status":"queued","to":")" + B + R"("})"},
      {"POST", "/api/channel/send",
       R"({"channel":"ops","to":"bbbbbbbb","id":"m2","attachments":[{"name":"a\\b.TXT","data":")" + base::Base64Encode("hello world") + R"("}]})",
       200,
       R"({"attachments":[{"name":"b.TXT","sha256":")" + base::Sha256Hex("hello world") +
           R"(","size":11,"type":"text/plain"}],"id":"m2","seq":2,"status":"queued","to":")" + B + R"("})"},
      {"GET", "/api/channel/wait?channel=ops&after=-1", "", 200, R"({"cursor":0,"messages":[]})"},
      {"GET", "/api/channel/wait?channel=ops&after=x&timeout=0", "", 200, R"({"cursor":0,"messages":[]})"},
      {"GET", "/api/channel/wait?channel=ops&after=4&timeout=1ms", "", 200, R"({"cursor":4,"messages":[]})"},
      {"GET", "/api/channel/wait?channel=nope", "", 200, notOpen},
      {"GET", "/api/channel/file?sha256=" + base::Sha256Hex("nothing"), "", 404,
       R"({"error":"this node holds no attachment with that sha256"})"},
      {"GET", "/api/channel/file?sha256=../../config.json", "", 404,
       R"({"error":"this node holds no attachment with that sha256"})"},
      {"GET", "/api/channels", "", 200,
       R"({"channels":{"ops":{"collect_from":[")" + B + R"("],"from":[")" + B + R"("],"inbox":"channel.ops.in_)" +
           A.substr(0, 12) + R"(","outbox":"channel.ops.out_)" + A.substr(0, 12) + R"(","queued":{")" + B +
           R"(":2}}},"name":"alpha","node":")" + A + R"("})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 120));
    Recorder w = Do(c.method, c.target, c.body);
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.Body, c.want);
  }

  // A body over the send limit.
  const std::string big = R"({"channel":"ops","body":")" + std::string(24'466'773, 'x') + R"("})";
  EXPECT_EQ(Do("POST", "/api/channel/send", big).Body,
            R"j({"error":"the message is not JSON, or is larger than a message may be: invalid JSON body (or larger than the 24466773-byte limit)"})j");

  // The file, whole and in ranges, with its type and no sniffing.
  const std::string sha = base::Sha256Hex("hello world");
  Recorder whole = Do("GET", "/api/channel/file?sha256=" + sha);
  EXPECT_EQ(whole.Code(), 200);
  EXPECT_EQ(whole.Body, "hello world");
  EXPECT_EQ(whole.GetHeader("content-type"), "text/plain");
  EXPECT_EQ(whole.GetHeader("x-content-type-options"), "nosniff");
  struct RangeCase {
    std::string range;
    int status;
    std::string body, contentRange;
  };
  for (const RangeCase& rc : std::vector<RangeCase>{{"bytes=0-4", 206, "hello", "bytes 0-4/11"},
                                                   {"bytes=6-", 206, "world", "bytes 6-10/11"},
                                                   {"bytes=-3", 206, "rld", "bytes 8-10/11"},
                                                   {"bytes=4-400", 206, "o world", "bytes 4-10/11"},
                                                   {"bytes=11-", 416, R"({"error":"invalid range"})", "bytes */11"},
                                                   {"bytes=5-2", 416, R"({"error":"invalid range"})", "bytes */11"}}) {
    SCOPED_TRACE(rc.range);
    Recorder w = Do("GET", "/api/channel/file?sha256=" + sha, "", {{"range", rc.range}});
    EXPECT_EQ(w.Code(), rc.status);
    EXPECT_EQ(w.Body, rc.body);
    EXPECT_EQ(w.GetHeader("content-range"), rc.contentRange);
  }
  EXPECT_EQ(Do("GET", "/api/channel/file?sha256=" + sha, "", {{"if-none-match", "\"" + sha + "\""}}).Code(), 304);

  // Without a hub every call of the family says why.
  srv.Channels = nullptr;
  for (const char* t : {"/api/channels", "/api/channel/anything"}) {
    Recorder w = Do("POST", t);
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body,
              R"j({"error":"this node has no channels: they need the secure wire, and this library has no keys (or VEXIL_WIRE_TLS=0)"})j");
  }
}

TEST_F(Routes, WaitTimeouts) {
  ASSERT_EQ(Do("POST", "/api/channel/open", R"({"channel":"ops","from":"any"})").Code(), 200);
  // "0" answers at once; a duration text waits for it; unreadable, negative and above 300 s read
  // as 25 s (seen here as a wait that outlasts a short one). Each short wait ends within its own
  // length and a few seconds' room for a busy machine: "0" well before even the shortest wait
  // below would, the others well before the default.
  struct Case {
    std::string timeout;
    std::chrono::milliseconds atLeast, below;
  };
  for (const Case& c : std::vector<Case>{{"0", 0ms, 3s}, {"300ms", 300ms, 5s}, {"1s200ms", 1200ms, 6s}}) {
    SCOPED_TRACE(c.timeout);
    const auto t0 = std::chrono::steady_clock::now();
    Recorder w = Do("GET", "/api/channel/wait?channel=ops&timeout=" + c.timeout);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(w.Body, R"({"cursor":0,"messages":[]})");
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below) << "waited longer than asked";
  }
  int64_t cursor = 0;
  for (const std::string t : {"-5", "301", "soon"}) {
    SCOPED_TRACE(t);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      (void)Do("GET", fmt::format("/api/channel/wait?channel=ops&after={}&timeout={}", cursor, t));
      done = true;
    });
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(done.load());
    // An arrival ends it.
    vexil::channel::Message m;
    m.ID = "x" + t;
    m.Channel = "ops";
    m.From = B;
    m.To = r_->Config().NodeID;
    static int64_t seq = 0;
    m.Seq = ++seq;
    ASSERT_TRUE(hub_->Accept(B, "ops", {m}).ok());
    waiter.join();
    ++cursor;
  }
}

// Two nodes of one library on loopback, each its own channel hub.
class TwoChannelNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    qftest::UseLakeEnv();
    vexil::lake::ResetCatalogState();
    vexil::lake::ResetMemberCaches();
    auto ca = vexil::node::testing::Desktop(dir.Sub("a"), "circle", "alpha", logA.Logger());
    ca.NoChannels = false;
    auto a = vexil::node::Node::Start(ca);
    ASSERT_TRUE(a.ok()) << a.status().message();
    a_ = std::move(*a);
    auto link = a_->Invite(fmt::format("127.0.0.1:{}", a_->Port()));
    ASSERT_TRUE(link.ok());
    auto cb = vexil::node::testing::Desktop(dir.Sub("b"), "", "beta", logB.Logger());
    cb.Join = *link;
    cb.NoChannels = false;
    auto b = vexil::node::Node::Start(cb);
    ASSERT_TRUE(b.ok()) << b.status().message();
    b_ = std::move(*b);
    // A hello from B makes B a known peer of A.
    b_->Sync();
  }
  void TearDown() override {
    if (b_) (void)b_->Stop(base::Context::Background());
    if (a_) (void)a_->Stop(base::Context::Background());
    b_.reset();
    a_.reset();
    vexil::lake::SetEnvLookup(nullptr);
  }
  vexil::node::testing::TempDir dir;
  vexil::node::testing::Lines logA, logB;
  std::unique_ptr<vexil::node::Node> a_, b_;
};

TEST_F(TwoChannelNodes, PulledAndStoppedPromptly) {
  auto* ha = a_->Channels();
  auto* hb = b_->Channels();
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  const std::string A = a_->Repo().Config().NodeID, B = b_->Repo().Config().NodeID;
  // A holds no address for B: B pulls.
  ASSERT_TRUE(a_->Repo().RememberPeer([&] {
    vexil::repo::PeerInfo p{};
    p.NodeID = B;
    p.Name = "beta";
    return p;
  }()).ok());
  ASSERT_TRUE(ha->Open("ops", {B}, {}).ok());
  ASSERT_TRUE(hb->Open("ops", {"any"}, {A}).ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ha->Send("ops", B, i, "", "", "", {}).ok());
  std::vector<int64_t> seqs;
  int64_t cursor = 0;
  // Reads B's side of the channel until it has handed over n messages in all.
  auto readUntil = [&](size_t n) {
    return Eventually([&] {
      auto w = hb->Wait(base::Context::Background(), "ops", cursor, 1s);
      if (w.ok()) {
        for (const auto& m : w->Messages) seqs.push_back(m.Seq);
        cursor = w->Cursor;
      }
      return seqs.size() >= n;
    }, 30s);
  };
  ASSERT_TRUE(readUntil(5)) << logB.Text();
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // The cursor settles A's queue at B's next pull.
  ASSERT_TRUE(Eventually([&] { return ha->Queued("ops").empty(); }, 40s));
  // B's collector is in a long poll on A (A's ServeWait runs): A stops without sitting out the poll,
  // then B. The poll is one that begins after t0: a sixth message ends the one under way, and A's
  // queue is settled only by the next, which carries the raised cursor. A stop that waited for
  // that poll would return no sooner than the poll's whole wait after t0.
  const auto poll = vexil::channel::Tuning{}.CollectWait;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(ha->Send("ops", B, 5, "", "", "", {}).ok());
  ASSERT_TRUE(readUntil(6)) << logB.Text();
  ASSERT_TRUE(Eventually([&] { return ha->Queued("ops").empty(); }, 40s));
  ASSERT_TRUE(a_->Stop(base::Context::Background()).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, poll);
  const auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(b_->Stop(base::Context::Background()).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t1, poll);
  // Neither node's loops (B's collector among them) outlasted their stop.
  EXPECT_FALSE(logA.AnyContains("did not finish")) << logA.Text();
  EXPECT_FALSE(logB.AnyContains("did not finish")) << logB.Text();
}

}  // namespace
