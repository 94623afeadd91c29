/*
 * Runs a real bridge server on a loopback port and talks to it as a client would, with framed
 * messages that carry the token. The fixture starts the server on a temporary directory, reads the
 * published file back for the token, and dials the port that the server reports. The fake handler
 * counts its calls, so a test can tell an answer made by the server alone from one that reached
 * the handler. Tests that need other options close the running server first and then start another
 * in the same directory.
 */
#include "bridge/server.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/files.h"
#include "bridge/fakes_test.h"

namespace quillfort::bridge {
namespace {

using namespace std::chrono_literals;

// Its fields are atomic because the test thread sets and reads them while the server is calling
// the handler.
class FakeHandler : public Handler {
 public:
  base::Status Fill(const std::string& id, const std::string& url, std::string& username,
                    std::string& password) override {
    // Counted before the check, so a refused fill counts too.
    ++fills;
    if (id != "1" || url != "https://a.example/") return base::Error("that login is not for this site");
    username = "ann";
    password = "hunter2";
    return {};
  }
  base::Result<std::vector<Login>> Logins(const std::string& url) override {
    ++logins;
    if (url.empty()) return base::Error("no page");
    return std::vector<Login>{{"1", "Bank", "ann"}};
  }
  void Show() override { ++shows; }
  // Both results go out through the references; the second one stays false in these tests.
  void Status(bool& l, bool& h) override {
    ++statuses;
    l = locked;
    h = false;
  }
  base::Status Unlock() override {
    ++unlocks;
    return {};
  }

  std::atomic<bool> locked{false};
  std::atomic<int> fills{0}, logins{0}, shows{0}, statuses{0}, unlocks{0};
};

struct ServerTempDir {
  std::string path = *base::MakeTempDir("bridge-server");
  ~ServerTempDir() { base::RemoveAll(path); }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Reads the token from the file rather than from the server, which also proves the file is
  // complete once Serve returns. The old server is replaced only after the new one has started, so
  // a test that restarts calls Close first.
  void start(ServerOptions opts = {}) {
    auto s = Server::Serve(dir.path, h, opts);
    ASSERT_TRUE(s.ok()) << s.status().message();
    srv = std::move(*s);
    Address a;
    ASSERT_TRUE(DecodeAddress(*base::ReadFile(file()), a).ok());
    token = a.Token;
  }
  std::string file() const { return dir.path + "/bridge.json"; }

  // The ten-second deadline makes a lost answer fail a read instead of hanging the test.
  std::unique_ptr<base::Conn> dial() {
    auto c = base::DialTCP(base::JoinHostPort("127.0.0.1", srv->Port()), 2s);
    EXPECT_TRUE(c.ok());
    (*c)->SetDeadline(base::DeadlineIn(10s));
    return std::move(*c);
  }

  // An empty tok stands for the fixture's token, so an empty token cannot be sent this way; the
  // wrong-token test builds its envelopes itself.
  Response ask(base::Conn& c, Request req, std::string tok = "") {
    Envelope e{tok.empty() ? token : tok, std::move(req)};
    EXPECT_TRUE(WriteMessage(c, e).ok());
    Response r;
    base::Status st = ReadMessage(c, r);
    EXPECT_TRUE(st.ok()) << st.message();
    return r;
  }
  // Returns the answer's undecoded text, so that tests also pin key order and which fields are
  // left out.
  std::string askRaw(base::Conn& c, Request req) {
    EXPECT_TRUE(WriteMessage(c, Envelope{token, std::move(req)}).ok());
    auto body = ReadFrame(c);
    EXPECT_TRUE(body.ok());
    return body.ok() ? *body : "";
  }

  // Declared before srv and therefore destroyed after it: the directory outlives the server that
  // publishes its file there.
  ServerTempDir dir;
  std::shared_ptr<FakeHandler> h = std::make_shared<FakeHandler>();
  std::unique_ptr<Server> srv;
  std::string token;
};

TEST_F(ServerTest, PublishesItsAddress) {
  std::string text = *base::ReadFile(file());
  EXPECT_EQ(text, "{\"port\":" + std::to_string(srv->Port()) + ",\"token\":\"" + token + "\"}");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_TRUE(base::IsLowerHex(token));
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so none of those may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A new server makes a new token.
  auto other = Server::Serve(dir.path, h);
  ASSERT_TRUE(other.ok());
  Address a;
  ASSERT_TRUE(DecodeAddress(*base::ReadFile(file()), a).ok());
  // The second server was made without start(), so token still holds the first one's value.
  EXPECT_NE(a.Token, token);
  (*other)->Close();
}

TEST_F(ServerTest, AnswersManyRequestsOnOneConnection) {
  auto c = dial();
  EXPECT_EQ(askRaw(*c, {"status", "", ""}), R"({"locked":false})");
  EXPECT_EQ(askRaw(*c, {"logins", "https://a.example/", ""}),
            R"({"locked":false,"logins":[{"id":"1","title":"Bank","username":"ann"}]})");
  EXPECT_EQ(askRaw(*c, {"logins", "", ""}), R"({"error":"no page","locked":false})");
  EXPECT_EQ(askRaw(*c, {"fill", "https://a.example/", "1"}),
            R"({"locked":false,"username":"ann","password":"hunter2"})");
  EXPECT_EQ(askRaw(*c, {"fill", "https://b.example/", "1"}),
            R"({"error":"that login is not for this site","locked":false})");
  EXPECT_EQ(askRaw(*c, {"show", "", ""}), R"({"locked":false})");
  EXPECT_EQ(askRaw(*c, {"unlock", "", ""}), R"({"locked":false})");
  EXPECT_EQ(askRaw(*c, {"bogus", "", ""}), R"({"error":"unknown request","locked":false})");
  EXPECT_EQ(h->shows, 1);
  EXPECT_EQ(h->unlocks, 1);

  // Locked: the handler is not asked for logins or passwords.
  h->locked = true;
  EXPECT_EQ(askRaw(*c, {"logins", "https://a.example/", ""}), R"({"locked":true})");
  EXPECT_EQ(askRaw(*c, {"fill", "https://a.example/", "1"}), R"({"locked":true})");
  EXPECT_EQ(askRaw(*c, {"bogus", "", ""}), R"({"error":"unknown request","locked":true})");
  // Still the two calls made before locking, one answered and one refused; the same holds for
  // fills.
  EXPECT_EQ(h->logins, 2);
  EXPECT_EQ(h->fills, 2);
}

TEST_F(ServerTest, WrongTokenIsRefusedAndEndsTheConnection) {
  std::string wrong = token;
  // Changes one character to another hex digit, so only the value is wrong, not the length or the
  // alphabet.
  wrong[17] = wrong[17] == 'a' ? 'b' : 'a';
  // Same length but different, one character short, one too long, and empty.
  for (const std::string& bad : {wrong, token.substr(0, 63), token + "0", std::string()}) {
    auto c = dial();
    // A valid request follows the wrong one in the same write: it must not be read.
    testing::MemConn buf;
    ASSERT_TRUE(WriteMessage(buf, Envelope{bad, {"status", "", ""}}).ok());
    ASSERT_TRUE(WriteMessage(buf, Envelope{token, {"logins", "https://a.example/", ""}}).ok());
    ASSERT_TRUE(c->Write(buf.out).ok());
    auto body = ReadFrame(*c);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, R"({"error":"not allowed","locked":false})");
    // The connection ends (a reset, since the unread request is dropped with it).
    EXPECT_FALSE(ReadFrame(*c).ok());
  }
  EXPECT_EQ(h->logins, 0);
  // The refusal's "locked":false therefore does not come from the handler: a caller without the
  // token learns nothing of the real state.
  EXPECT_EQ(h->statuses, 0);
}

TEST_F(ServerTest, MalformedOrOversizeEnvelopeClosesWithoutAnswer) {
  for (std::string bytes : {testing::Frame("{not json"), testing::Frame("", kMaxMessage + 1)}) {
    auto c = dial();
    ASSERT_TRUE(c->Write(bytes).ok());
    // End of stream exactly, so neither an answer nor a reset passes here.
    EXPECT_TRUE(ReadFrame(*c).status().Is(base::ErrEOF));
  }
  EXPECT_EQ(h->statuses, 0);
}

TEST_F(ServerTest, IdleConnectionIsClosed) {
  srv->Close();
  start(ServerOptions{.idle = 200ms});
  auto c = dial();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ReadFrame(*c).status().Is(base::ErrEOF));
  // Five seconds is below the ten-second deadline of dial(), so the client's own timeout cannot
  // pass for the server's close.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Each request starts a new idle period: requests a quarter of the limit apart keep a
  // connection open past it.
  srv->Close();
  start(ServerOptions{.idle = 2s});
  auto d = dial();
  // Six waits of 500ms make 3s, past the 2s limit, though no single gap comes near it.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ask(*d, {"status", "", ""}).Locked, false);
  }
}

TEST_F(ServerTest, OpenConnectionsAreCapped) {
  srv->Close();
  start(ServerOptions{.maxConns = 2});
  auto a = dial();
  auto b = dial();
  ASSERT_EQ(ask(*a, {"status", "", ""}).Locked, false);  // both are being served
  ASSERT_EQ(ask(*b, {"status", "", ""}).Locked, false);
  // A third is closed with nothing read or written; the two open ones are still served.
  auto c = dial();
  (void)WriteMessage(*c, Envelope{token, {"status", "", ""}});
  // Either an end of stream or a reset will do, and the write before it may fail as well.
  EXPECT_FALSE(ReadFrame(*c).ok());
  EXPECT_EQ(ask(*a, {"status", "", ""}).Locked, false);
  // When one ends, a new connection is served again.
  b->Close();
  bool served = false;
  // (A hang guard: the server notices the end of the closed connection in its own time.)
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !served && std::chrono::steady_clock::now() < end;) {
    auto d = dial();
    // A connection turned away can fail at the write or at the read; only a full answer counts.
    if (WriteMessage(*d, Envelope{token, {"status", "", ""}}).ok()) served = ReadFrame(*d).ok();
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

// Connections that never send a request hold every place only briefly: a host's request gets
// through while they stay open.
TEST_F(ServerTest, SilentConnectionsGiveWayToARequest) {
  std::vector<std::unique_ptr<base::Conn>> silent;
  // SetUp started the server with default options, so this many connections fill every place.
  for (int i = 0; i < ServerOptions{}.maxConns; ++i) {
    silent.push_back(dial());
    (void)silent.back()->SetDeadline(base::DeadlineIn(120s));
  }
  bool served = false;
  const auto guard = std::chrono::steady_clock::now() + 20s;  // a hang guard only
  while (!served && std::chrono::steady_clock::now() < guard) {
    auto d = dial();
    if (WriteMessage(*d, Envelope{token, {"status", "", ""}}).ok()) served = ReadFrame(*d).ok();
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served) << "silent connections kept every place";
  // The oldest silent connection was ended by the server: its own deadline of 120s is far beyond
  // the 20s guard.
  EXPECT_TRUE(ReadFrame(*silent[0]).status().Is(base::ErrEOF));
}

TEST_F(ServerTest, CloseRemovesOnlyItsOwnFileAndEndsOpenConnections) {
  auto c = dial();
  ASSERT_EQ(ask(*c, {"status", "", ""}).Locked, false);
  // Half a request in flight.
  ASSERT_TRUE(c->Write(std::string("\x40\x00\x00\x00{\"tok", 9)).ok());
  // Gives the server time to take in the partial frame: four length bytes announcing 64, then only
  // five of the body. Close must not wait for the rest.
  std::this_thread::sleep_for(50ms);
  srv->Close();
  EXPECT_FALSE(base::FileExists(file()));
  EXPECT_FALSE(ReadFrame(*c).ok());
  EXPECT_FALSE(base::DialTCP(base::JoinHostPort("127.0.0.1", srv->Port()), 1s).ok());

  // A newer instance's file stays.
  start();
  ASSERT_TRUE(base::WriteFileAtomic(file(), R"({"port":1,"token":"newer"})", 0600).ok());
  srv->Close();
  // The path is the same but the content is not this server's, so Close may not delete by name
  // alone.
  EXPECT_EQ(*base::ReadFile(file()), R"({"port":1,"token":"newer"})");
  srv->Close();  // twice is harmless
}

TEST(TokenEqual, WholeLength) {
  EXPECT_TRUE(TokenEqual("abc", "abc"));
  EXPECT_FALSE(TokenEqual("abc", "abd"));
  // A matching prefix is not enough; the lengths must agree too.
  EXPECT_FALSE(TokenEqual("abc", "abcd"));
  EXPECT_FALSE(TokenEqual("", "a"));
}

}  // namespace
}  // namespace quillfort::bridge
