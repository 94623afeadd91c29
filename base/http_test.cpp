/*
 * Exercises HttpDo and HttpStream over real loopback sockets. Each test starts a CannedServer
 * whose handler decides the raw bytes sent back, then checks the returned status, head, body or
 * error. The server accepts on one thread and answers each connection on a worker thread, so
 * handlers run concurrently with the test body and share its locals by reference. Those locals
 * must be declared before the server, so that its destructor joins the threads before they go
 * away.
 */
#include "base/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/net.h"

namespace base {
namespace {

// A loopback server that answers every request with what the handler returns (raw bytes); the
// handler sees the raw request (head and body).
class CannedServer {
 public:
  using Handler = std::function<std::string(const std::string& request, Conn& c)>;
  // Port 0 lets the system pick a free port, which URL() reports afterwards. The accept thread
  // starts last, once h_ and l_ are set, because it and the workers reach them through this.
  explicit CannedServer(Handler h) : h_(std::move(h)) {
    auto l = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    l_ = std::move(*l);
    t_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c.ok()) return;
        // The worker's lambda holds its own reference, so the connection outlives this turn of the
        // accept loop.
        std::shared_ptr<Conn> conn = std::move(*c);
        workers_.emplace_back([this, conn] {
          std::string req;
          char buf[4096];
          // npos means the head is not complete yet; afterwards want is the full request size in
          // bytes.
          size_t want = std::string::npos;
          for (;;) {
            auto n = conn->Read(buf, sizeof buf);
            if (!n.ok()) return;
            req.append(buf, *n);
            size_t end = req.find("\r\n\r\n");
            if (end != std::string::npos && want == std::string::npos) {
              size_t cl = req.find("Content-Length: ");
              // 4 skips the blank line's "\r\n\r\n" and 16 is the length of "Content-Length: ".
              // With a 7-byte body, want is end + 4 + 7. A match at or beyond end lies in the body
              // and is ignored; without the header the request ends with its head.
              want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(req.substr(cl + 16)) : 0);
            }
            if (want != std::string::npos && req.size() >= want) break;
          }
          std::string reply = h_(req, *conn);
          (void)conn->Write(reply);
          conn->Close();
        });
      }
    });
  }
  // The order matters: closing the listener makes Accept fail and ends the accept loop, and only
  // after joining t_ can workers_ no longer grow, so it can be walked. Joining the workers waits
  // for handlers still running.
  ~CannedServer() {
    l_->Close();
    t_.join();
    for (auto& w : workers_) w.join();
  }
  std::string URL() const { return "http://" + l_->Addr(); }

 private:
  Handler h_;
  std::unique_ptr<Listener> l_;
  std::thread t_;
  std::vector<std::thread> workers_;
};

HttpRequest Get(std::string url, std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
  HttpRequest r;
  r.url = std::move(url);
  r.timeout = timeout;
  return r;
}

// extra holds whole header lines, each with its own "\r\n", since the format adds only the blank
// line that ends the head.
std::string Reply(std::string_view status, std::string_view body, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status,
                     body.size(), extra, body);
}

TEST(Http, PostSendsBodyAndHeadersAndKeepsStatus) {
  std::string seen;
  CannedServer s([&](const std::string& req, Conn&) {
    seen = req;
    return Reply("404 Not Found", "{\"error\":\"no\"}");
  });
  HttpRequest req = Get(s.URL() + "/api/embed", std::chrono::seconds(5));
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = "{\"a\":1}";
  auto r = HttpDo(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->status_text, "404 Not Found");
  EXPECT_EQ(r->body, "{\"error\":\"no\"}");
  EXPECT_EQ(r->content_length, 14);
  // rfind with position 0 matches only at the very start, so this is a prefix check.
  EXPECT_EQ(seen.rfind("POST /api/embed HTTP/1.1\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(seen.substr(seen.size() - 7), "{\"a\":1}");
}

TEST(Http, RedirectsAreNotFollowedAndOnlyHttpSchemesRun) {
  CannedServer s([&](const std::string&, Conn&) {
    return Reply("302 Found", "", "Location: file:///etc/passwd\r\n");
  });
  // Seeing the 302 itself shows the Location was not followed.
  auto r = HttpDo(Context::Background(), Get(s.URL() + "/x"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 302);
  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    auto f = HttpDo(Context::Background(), Get(url));
    ASSERT_FALSE(f.ok()) << url;
    EXPECT_NE(f.status().message().find("GET \"" + url + "\": "), std::string::npos) << f.status().message();
  }
}

TEST(Http, BufferedRepliesAreCappedButStreamsAreNot) {
  // One byte over the cap: 67108865. The handler sends it as 64 chunks of 1 MiB and a last one of
  // a single byte.
  const size_t big = (size_t{64} << 20) + 1;
  CannedServer s([&](const std::string&, Conn& c) {
    (void)c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", big));
    std::string chunk(1 << 20, 'x');
    size_t sent = 0;
    while (sent < big) {
      size_t n = std::min(chunk.size(), big - sent);
      // A client that gives up on the body makes the write fail, and the worker can then finish.
      if (!c.Write(chunk.data(), n).ok()) break;
      sent += n;
    }
    // The handler has already written head and body itself, so nothing is left for the worker to
    // send.
    return std::string();
  });
  auto r = HttpDo(Context::Background(), Get(s.URL(), std::chrono::seconds(30)));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("http reply over 64 MiB"), std::string::npos) << r.status().message();
  size_t got = 0;
  int64_t announced = 0;
  auto st = HttpStream(Context::Background(), Get(s.URL(), std::chrono::seconds(30)),
                       [&](const HttpResponse& head, std::string_view piece) {
                         announced = head.content_length;
                         got += piece.size();
                         return Status();
                       });
  ASSERT_TRUE(st.ok()) << st.status().message();
  EXPECT_EQ(got, big);
  EXPECT_EQ(announced, static_cast<int64_t>(big));
}

TEST(Http, LimitAndCancellationEndTheExchange) {
  // The answer comes only after half a minute: an exchange the limit or the cancellation did not
  // end would get it.
  std::atomic<bool> release{false};
  CannedServer s([&](const std::string&, Conn&) {
    // Bounds the wait even when a failed ASSERT leaves the test before release is set; the
    // server's destructor would otherwise join this worker forever.
    const auto late = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!release && std::chrono::steady_clock::now() < late) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Reply("200 OK", "late");
  });
  // Each must end the exchange promptly: within a few seconds on a busy machine, well before a
  // limit twenty times longer (6 s) or the late answer.
  const auto prompt = std::chrono::seconds(4);
  auto t0 = std::chrono::steady_clock::now();
  auto r = HttpDo(Context::Background(), Get(s.URL(), std::chrono::milliseconds(300)));
  const auto limited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(ErrTimeout)) << r.status().message();
  // The lower bound rules out an exchange that failed early for another reason.
  EXPECT_GE(limited, std::chrono::milliseconds(300));
  EXPECT_LT(limited, prompt) << "the request limit was not kept";

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::promise<std::chrono::steady_clock::time_point> canceled;
  auto canceledAt = canceled.get_future();
  // cancel is a structured binding, which a C++17 lambda cannot capture by reference, hence the
  // copy in c.
  std::thread stopper([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Taken before the cancellation, so the measured span includes the call itself.
    canceled.set_value(std::chrono::steady_clock::now());
    c();
  });
  // The 60 s limit lies beyond the 30 s late answer, so it cannot be what ends this exchange.
  r = HttpDo(ctx, Get(s.URL(), std::chrono::seconds(60)));
  const auto ended = std::chrono::steady_clock::now();
  // Joined before the next ASSERT, which returns on failure: destroying a joinable std::thread
  // terminates the program.
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(ErrCanceled)) << r.status().message();
  EXPECT_LT(ended - canceledAt.get(), prompt) << "the cancellation was not heeded at once";
  // Frees both held handlers, so the server's destructor need not sit out their half minute.
  release = true;
}

TEST(Http, SinkErrorEndsTheStreamAndRefusedConnectionsFail) {
  CannedServer s([&](const std::string&, Conn&) { return Reply("200 OK", "abcdef"); });
  Status stop = Error("disk full");
  auto r = HttpStream(Context::Background(), Get(s.URL()),
                      [&](const HttpResponse&, std::string_view) { return stop; });
  ASSERT_FALSE(r.ok());
  // The sink's own error must come back, not a general transport failure.
  EXPECT_TRUE(r.status().Is(stop));
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Binding a port and then closing it gives an address where nothing listens; the address is read
  // while the listener is still open.
  const std::string dead = "http://" + (*l)->Addr() + "/";
  (*l)->Close();
  auto f = HttpDo(Context::Background(), Get(dead, std::chrono::seconds(5)));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.status().message().rfind("GET \"" + dead + "\": ", 0), 0u) << f.status().message();
}

}  // namespace
}  // namespace base
