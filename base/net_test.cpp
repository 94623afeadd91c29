/*
 * Checks TCP connections, listeners, deadlines and address texts against real loopback sockets,
 * with no mock network. The connection tests get a dialled client and its accepted server from one
 * helper, or build a listener themselves when they need its address or its failure. Blocking calls
 * under test run on a second thread while the test thread sets a deadline, closes or dials, and
 * the future or join then collects the outcome. Error texts are compared as well as error kinds,
 * so a change of wording in the implementation fails here.
 */
#include "base/net.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// A connected loopback pair: client dialled, server accepted.
struct Pair {
  // Declared first and so destroyed last, after both connections.
  std::unique_ptr<Listener> ln;
  std::unique_ptr<Conn> client, server;
};

// Uses EXPECT rather than ASSERT throughout, because a gtest ASSERT returns void and cannot be
// used in a function that returns a value.
Pair Connect() {
  Pair p;
  auto ln = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln.ok()) << ln.status().message();
  p.ln = std::move(*ln);
  // The lambda holds a reference to the local p, so accepted.get() has to finish before p is
  // returned.
  auto accepted = std::async(std::launch::async, [&] { return p.ln->Accept(); });
  auto c = DialTCP(JoinHostPort("127.0.0.1", p.ln->Port()), 5s);
  EXPECT_TRUE(c.ok()) << c.status().message();
  auto s = accepted.get();
  EXPECT_TRUE(s.ok()) << s.status().message();
  p.client = std::move(*c);
  p.server = std::move(*s);
  return p;
}

TEST(NetTest, EchoOverListener) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok()) << ln.status().message();
  Listener& l = **ln;
  ASSERT_GT(l.Port(), 0);
  // Port 0 was asked for, so the address text must carry the port really bound, not the one
  // requested.
  EXPECT_EQ(l.Addr(), JoinHostPort("127.0.0.1", l.Port()));

  // Echoes until end of stream, which comes when the test thread closes its connection; join()
  // therefore has to follow that Close. An ASSERT in here leaves only the lambda, not the test.
  std::thread echo([&] {
    auto c = l.Accept();
    ASSERT_TRUE(c.ok());
    char buf[4096];
    for (;;) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok()) {
        EXPECT_TRUE(n.status().Is(ErrEOF)) << n.status().message();
        return;
      }
      ASSERT_TRUE((*c)->Write(buf, *n).ok());
    }
  });

  auto c = DialTCP(l.Addr(), 5s);
  ASSERT_TRUE(c.ok()) << c.status().message();
  Conn& conn = **c;
  EXPECT_EQ(conn.RemoteAddr(), l.Addr());
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // the prefix. The port after it is ephemeral and not checked.
  EXPECT_EQ(conn.LocalAddr().rfind("127.0.0.1:", 0), 0u) << conn.LocalAddr();

  // Large enough that writes and reads interleave and partial writes happen.
  std::string msg(1 << 20, '\0');
  // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern, so a lost or misplaced
  // block shows up. Byte 0 is 0, while byte 256 is 1792 + 1 = 1793, which narrows to 1.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7 + i / 251);
  // Writing has to overlap reading. If the whole megabyte were written first, the echo thread
  // could block sending back data nobody reads, stop reading, and so block this write too.
  auto writer = std::async(std::launch::async, [&] { return conn.Write(msg); });
  auto back = ReadFull(conn, msg.size());
  ASSERT_TRUE(writer.get().ok());
  ASSERT_TRUE(back.ok()) << back.status().message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte each.
  EXPECT_TRUE(*back == msg);

  ASSERT_TRUE(conn.Close().ok());
  echo.join();
  EXPECT_TRUE(conn.Close().Is(ErrClosed));  // a second close reports it
  // msg only serves as scratch space now; its contents were compared above.
  EXPECT_TRUE(conn.Read(msg.data(), 1).status().Is(ErrClosed));
  EXPECT_TRUE(conn.Write("x").Is(ErrClosed));
}

TEST(NetTest, ReadDeadlineTimesOutAndCanBeReset) {
  Pair p = Connect();
  char buf[16];
  ASSERT_TRUE(p.client->SetReadDeadline(DeadlineIn(20ms)).ok());
  auto r = p.client->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(ErrTimeout)) << r.status().message();
  EXPECT_EQ(r.status().message(), "i/o timeout");

  // A passed deadline keeps failing reads until it is moved.
  ASSERT_TRUE(p.server->Write("hello").ok());
  // The read fails even if "hello" has already arrived, and it must not consume any of it: the
  // ReadFull below expects all five bytes.
  EXPECT_TRUE(p.client->Read(buf, sizeof buf).status().Is(ErrTimeout));
  ASSERT_TRUE(p.client->SetReadDeadline(NoDeadline()).ok());
  auto got = ReadFull(*p.client, 5);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, "hello");
}

TEST(NetTest, DeadlineSetWhileReadIsBlockedTakesEffect) {
  Pair p = Connect();
  auto reader = std::async(std::launch::async, [&] {
    char b;
    return p.client->Read(&b, 1).status();
  });
  // Gives the reader time to block inside Read. Should it start late, it meets a deadline already
  // passed and the result is the same.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(p.client->SetReadDeadline(DeadlineIn(-1s)).ok());
  EXPECT_TRUE(reader.get().Is(ErrTimeout));
}

TEST(NetTest, WriteDeadlineTimesOutWhenPeerDoesNotRead) {
  Pair p = Connect();
  ASSERT_TRUE(p.client->SetWriteDeadline(DeadlineIn(50ms)).ok());
  std::string chunk(1 << 16, 'x');
  // A default Status is ok, so the loop starts. The deadline is a fixed point in time shared by
  // all the writes, not 50 ms for each; the cap of 10,000 chunks of 65,536 bytes, 655,360,000 in
  // all, keeps the loop finite.
  Status st;
  // Socket buffers fill up because the server never reads.
  for (int i = 0; i < 10'000 && st.ok(); ++i) st = p.client->Write(chunk);
  EXPECT_TRUE(st.Is(ErrTimeout)) << st.message();
}

TEST(NetTest, CloseUnblocksReadAndWriteInOtherThreads) {
  Pair p = Connect();  // p.client reads, its peer never writes
  Pair q = Connect();  // q.client writes, its peer never reads
  auto reader = std::async(std::launch::async, [&] {
    char b;
    return p.client->Read(&b, 1).status();
  });
  auto writer = std::async(std::launch::async, [&] {
    std::string chunk(1 << 16, 'x');
    Status st;
    while (st.ok()) st = q.client->Write(chunk);
    return st;
  });
  std::this_thread::sleep_for(20ms);
  // Close only shuts the connections; the objects must stay alive until both futures are
  // collected, since the other threads are still inside their methods.
  ASSERT_TRUE(p.client->Close().ok());
  ASSERT_TRUE(q.client->Close().ok());
  Status rs = reader.get();
  Status ws = writer.get();
  EXPECT_TRUE(rs.Is(ErrClosed)) << rs.message();
  EXPECT_TRUE(ws.Is(ErrClosed)) << ws.message();
}

TEST(NetTest, PeerCloseGivesEOF) {
  Pair p = Connect();
  ASSERT_TRUE(p.server->Write("ab").ok());
  ASSERT_TRUE(p.server->Close().ok());
  char buf[8];
  // Two of the three bytes arrive before the stream ends, so the end falls inside the request. The
  // next call finds no byte at all and gets the plain ErrEOF.
  EXPECT_TRUE(ReadFull(*p.client, buf, 3).Is(ErrUnexpectedEOF));
  EXPECT_TRUE(ReadFull(*p.client, buf, 1).Is(ErrEOF));
  EXPECT_TRUE(p.client->Read(buf, 1).status().Is(ErrEOF));
}

TEST(NetTest, WriteToResetPeerFailsWithoutSignal) {
  Pair p = Connect();
  ASSERT_TRUE(p.server->Close().ok());
  std::string chunk(1 << 16, 'x');
  Status st;
  // The first writes may succeed; once the peer's reset arrives, writing fails (no SIGPIPE).
  for (int i = 0; i < 1000 && st.ok(); ++i) st = p.client->Write(chunk);
  ASSERT_FALSE(st.ok());
  // The match stops at the arrow because the reason that follows can vary, for instance a reset or
  // a broken pipe. LocalAddr must still answer after the failed write.
  EXPECT_EQ(st.message().rfind("write tcp " + p.client->LocalAddr() + "->", 0), 0u) << st.message();
}

TEST(NetTest, CloseUnblocksAccept) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  auto acc = std::async(std::launch::async, [&] { return (*ln)->Accept().status(); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*ln)->Close().ok());
  EXPECT_TRUE(acc.get().Is(ErrClosed));
  // Closing is permanent: an Accept that starts afterwards fails as the blocked one did.
  EXPECT_TRUE((*ln)->Accept().status().Is(ErrClosed));
}

TEST(NetTest, DialRefusedText) {
  // Find a port nobody listens on: bind one, then close it.
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  // Read while the listener still exists, as the next steps close and destroy it.
  int port = (*ln)->Port();
  (*ln)->Close();
  ln->reset();
  std::string addr = JoinHostPort("127.0.0.1", port);
  auto c = DialTCP(addr, 5s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "dial tcp " + addr + ": connect: connection refused");
}

TEST(NetTest, DialBadAddress) {
  auto c = DialTCP("127.0.0.1", 1s);
  ASSERT_FALSE(c.ok());
  // The address fails to split before anything is dialled, so the prefix is a bare "dial tcp:" and
  // the address appears only in the splitter's own message.
  EXPECT_EQ(c.status().message(), "dial tcp: address 127.0.0.1: missing port in address");
}

TEST(NetTest, DialHonoursCancelledContext) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // A zero timeout means none, and the listener is up, so only the cancelled context can make this
  // dial fail.
  auto c = DialTCP((*ln)->Addr(), 0s, ctx);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.status().Is(ErrCanceled)) << c.status().message();
  EXPECT_EQ(c.status().message(), "dial tcp " + (*ln)->Addr() + ": operation was canceled");
}

// An expired context deadline must be reported as ErrTimeout, unlike an explicit cancel, which
// gives ErrCanceled.
TEST(NetTest, DialWithContextDeadlineThatPassedIsTimeout) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(),
                                             std::chrono::steady_clock::now() - 1s);
  auto c = DialTCP((*ln)->Addr(), 0s, ctx);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.status().Is(ErrTimeout)) << c.status().message();
}

TEST(NetTest, ListenIPv6AnyIsDualStack) {
  auto ln = ListenTCP("[::]:0");
  // A host without IPv6 skips the test instead of failing it.
  if (!ln.ok()) GTEST_SKIP() << "no IPv6: " << ln.status().message();
  EXPECT_EQ((*ln)->Addr(), JoinHostPort("::", (*ln)->Port()));
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  auto c = DialTCP(JoinHostPort("127.0.0.1", (*ln)->Port()), 5s);
  ASSERT_TRUE(c.ok()) << c.status().message();
  auto s = accepted.get();
  ASSERT_TRUE(s.ok());
  // The IPv4 peer on a dual-stack socket is shown as IPv4, not ::ffff:127.0.0.1.
  EXPECT_EQ((*s)->RemoteAddr(), (*c)->LocalAddr());
  EXPECT_EQ((*s)->LocalAddr(), (*c)->RemoteAddr());
}

TEST(NetTest, ListenErrors) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  // The first listener still holds the port, so this bind must fail.
  auto again = ListenTCP((*ln)->Addr());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().message(),
            "listen tcp " + (*ln)->Addr() + ": bind: address already in use");
  auto bad = ListenTCP("127.0.0.1:http");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "listen tcp: address 127.0.0.1:http: invalid port");
}

TEST(NetTest, JoinHostPort) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", 1), "[fe80::1%eth0]:1");
  EXPECT_EQ(JoinHostPort("example.com", 0), "example.com:0");
  EXPECT_EQ(JoinHostPort("", 8080), ":8080");
}

// Rows with a host must split into it and the port; rows with a null host must fail with exactly
// the text in err. "host:0080" shows that leading zeros are accepted, and "host:123456" that too
// large a number is refused.
TEST(NetTest, SplitHostPortTable) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: error expected
    int port;
    const char* err;
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", 80, nullptr},
      {"[::1]:443", "::1", 443, nullptr},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", 1, nullptr},
      {"example.com:65535", "example.com", 65535, nullptr},
      {":0", "", 0, nullptr},
      {"[]:7", "", 7, nullptr},
      {"host:0080", "host", 80, nullptr},
      {"127.0.0.1", nullptr, 0, "address 127.0.0.1: missing port in address"},
      {"[::1]", nullptr, 0, "address [::1]: missing port in address"},
      {"::1:80", nullptr, 0, "address ::1:80: too many colons in address"},
      {"[::1]:80:1", nullptr, 0, "address [::1]:80:1: too many colons in address"},
      {"[::1:80", nullptr, 0, "address [::1:80: missing ']' in address"},
      {"[::1]x:80", nullptr, 0, "address [::1]x:80: missing port in address"},
      {"a[b:80", nullptr, 0, "address a[b:80: unexpected '[' in address"},
      {"ab]:80", nullptr, 0, "address ab]:80: unexpected ']' in address"},
      {"host:", nullptr, 0, "address host:: invalid port"},
      {"host:65536", nullptr, 0, "address host:65536: invalid port"},
      {"host:-1", nullptr, 0, "address host:-1: invalid port"},
      {"host:http", nullptr, 0, "address host:http: invalid port"},
      {"host:123456", nullptr, 0, "address host:123456: invalid port"},
  };
  for (const auto& c : cases) {
    // Names the input in any failure, since the rows share the same assertion lines.
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (c.host == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
    // Joining and splitting again gives the same parts.
    auto again = SplitHostPort(JoinHostPort(r->first, r->second));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *r);
  }
}

TEST(NetTest, PrefixConnReplaysThenReadsInner) {
  Pair p = Connect();
  ASSERT_TRUE(p.server->Write("world").ok());
  // Takes over the client, leaving p.client null; from here on the connection is reached only
  // through pc. The six-byte prefix against a four-byte buffer forces it to be replayed in two
  // reads.
  PrefixConn pc("hello ", std::move(p.client));
  char buf[4];
  auto n = pc.Read(buf, 4);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hell");
  // The rest of the prefix is returned alone, never merged with inner bytes.
  n = pc.Read(buf, 4);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "o ");
  auto rest = ReadFull(pc, 5);
  ASSERT_TRUE(rest.ok()) << rest.status().message();
  EXPECT_EQ(*rest, "world");
  // Writes and addresses go to the inner connection.
  ASSERT_TRUE(pc.Write("!").ok());
  EXPECT_EQ(*ReadFull(*p.server, 1), "!");
  EXPECT_EQ(pc.RemoteAddr(), p.server->LocalAddr());
}

TEST(NetTest, ConnFromFdWrapsSocketPair) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Each Conn takes ownership of its descriptor, so the test must not close sv itself.
  auto a = ConnFromFd(sv[0]);
  auto b = ConnFromFd(sv[1]);
  ASSERT_TRUE(a->Write("ping").ok());
  auto got = ReadFull(*b, 4);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "ping");
  ASSERT_TRUE(b->SetReadDeadline(DeadlineIn(10ms)).ok());
  char c;
  EXPECT_TRUE(b->Read(&c, 1).status().Is(ErrTimeout));
  a->Close();
  // The 10 ms deadline has passed by now and would hide the end of stream behind ErrTimeout, so it
  // is cleared first.
  ASSERT_TRUE(b->SetReadDeadline(NoDeadline()).ok());
  EXPECT_TRUE(b->Read(&c, 1).status().Is(ErrEOF));
}

}  // namespace
}  // namespace base
