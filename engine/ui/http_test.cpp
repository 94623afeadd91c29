// The console over real sockets on loopback: keep-alive, bad input, the first-byte peek, plain and
// TLS on one port, the host check and the node-state record.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "access/access.h"
#include "base/files.h"
#include "base/json.h"
#include "base/net.h"
#include "hostres/nodestate.h"
#include "repo/repo.h"
#include "ui/server.h"

namespace vexil::ui {
namespace {

using namespace std::chrono_literals;

// Reads until the peer closes or the deadline (a hang guard) passes.
std::string readAll(base::Conn& c, std::chrono::milliseconds within = 60s) {
  (void)c.SetReadDeadline(base::DeadlineIn(within));
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Reads one response whose body length the content-length header gives.
std::string readOne(base::Conn& c) {
  (void)c.SetReadDeadline(base::DeadlineIn(60s));
  std::string out;
  char buf[4096];
  for (;;) {
    size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t want = 0;
      size_t cl = out.find("content-length: ");
      if (cl != std::string::npos && cl < end) want = std::stoul(out.substr(cl + 16));
      if (out.size() >= end + 4 + want) return out.substr(0, end + 4 + want);
    }
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Whether the server closed the connection, with nothing written to it, before the hang guard.
bool closedSilently(base::Conn& c, std::chrono::seconds guard = 60s) {
  (void)c.SetReadDeadline(base::DeadlineIn(guard));
  char buf[4096];
  auto n = c.Read(buf, sizeof buf);
  return !n.ok() && !n.status().Is(base::ErrTimeout);
}

// Whether the connection is still open a moment from now, with nothing written to it.
bool stillOpen(base::Conn& c) {
  (void)c.SetReadDeadline(base::DeadlineIn(100ms));
  char buf[4096];
  auto n = c.Read(buf, sizeof buf);
  return !n.ok() && n.status().Is(base::ErrTimeout);
}

// Asks for /api/status until it is answered; whether it was before the hang guard.
bool ServedBefore(const std::function<std::string()>& get, std::chrono::seconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < until) {
    if (get().rfind("HTTP/1.1 200 OK", 0) == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = *base::MakeTempDir("ui-http");
    repo::Options opts;
    opts.commit_sync = "off";
    auto r = repo::Repo::Init(dir + "/lib", "lib", "node", opts);
    ASSERT_TRUE(r.ok()) << r.status().message();
    rp = std::move(*r);
  }
  void start(std::function<void(Server&)> tune = nullptr) {
    srv = std::make_unique<Server>();
    srv->Repo = rp.get();
    srv->PeekTimeout = 1500ms;
    srv->Log = [this](std::string_view l) {
      std::lock_guard<std::mutex> g(logMu);
      lines.emplace_back(l);
    };
    if (tune) tune(*srv);
    ASSERT_TRUE(srv->Listen("127.0.0.1", 0).ok());
    port = srv->BoundPort();
    serving = std::thread([this] { EXPECT_TRUE(srv->Serve().ok()); });
  }
  void TearDown() override {
    if (srv) {
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
      EXPECT_TRUE(srv->Shutdown(ctx).ok());
      cancel();
      serving.join();
      srv.reset();
    }
    if (rp) (void)rp->Close();
    (void)base::RemoveAll(dir);
  }
  std::unique_ptr<base::Conn> dial() {
    auto c = base::DialTCP(base::JoinHostPort("127.0.0.1", port), 5s);
    EXPECT_TRUE(c.ok());
    return c.ok() ? std::move(*c) : nullptr;
  }
  std::string get(const std::string& path, const std::string& extra = "") {
    auto c = dial();
    if (!c) return "";
    EXPECT_TRUE(c->Write(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Connection: close\r\n\r\n", path,
                                     port, extra))
                    .ok());
    return readAll(*c);
  }

  std::string dir;
  std::unique_ptr<repo::Repo> rp;
  std::unique_ptr<Server> srv;
  std::thread serving;
  int port = 0;
  std::mutex logMu;
  std::vector<std::string> lines;
};

TEST_F(Served, PageWithEtagThen304OnOneConnection) {
  start();
  auto c = dial();
  ASSERT_TRUE(c);
  const std::string host = fmt::format("Host: localhost:{}\r\n", port);
  ASSERT_TRUE(c->Write("GET / HTTP/1.1\r\n" + host + "\r\n").ok());
  std::string first = readOne(*c);
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
  EXPECT_NE(first.find("etag: " + uiETag() + "\r\n"), std::string::npos);
  EXPECT_NE(first.find("content-type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4), uiHTML());
  ASSERT_TRUE(c->Write("GET / HTTP/1.1\r\n" + host + "If-None-Match: " + uiETag() + "\r\nConnection: close\r\n\r\n").ok());
  std::string second = readAll(*c);
  EXPECT_EQ(second.rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u) << second;
  EXPECT_NE(second.find("etag: " + uiETag()), std::string::npos);
  EXPECT_NE(second.find("cache-control: no-cache"), std::string::npos);
  EXPECT_EQ(second.substr(second.find("\r\n\r\n") + 4), "");
}

TEST_F(Served, BadInputAnswers) {
  start();
  const std::string malformed = R"({"error":"malformed request"})";
  struct Case {
    std::string what, raw, statusLine, body;
  };
  std::vector<Case> cases = {
      {"not HTTP", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", malformed},
      {"headers over 64 KiB",
       "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", malformed},
      {"HEAD", "HEAD /api/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found", ""},
      {"PUT", "PUT /api/status HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found", R"({"error":"no such endpoint"})"},
      {"upload claimed over the limit",
       "POST /api/add?name=big HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1073741825\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", R"({"error":"file larger than 1073741824 bytes"})"},
      {"rebinding host", "GET /api/status HTTP/1.1\r\nHost: evil.example:80\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403 Forbidden",
       R"({"error":"this console answers only at localhost, this host's addresses or a listed name"})"},
      {"cross-site form post",
       "POST /api/rm HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n"
       "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
       "HTTP/1.1 403 Forbidden", R"({"error":"cross-origin request refused"})"},
  };
  for (const auto& c : cases) {
    auto conn = dial();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Write(c.raw).ok());
    std::string got = readAll(*conn);
    EXPECT_EQ(got.rfind(c.statusLine + "\r\n", 0), 0u) << c.what << ": " << got.substr(0, 200);
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.what;
    EXPECT_EQ(got.substr(end + 4), c.body) << c.what;
  }
  EXPECT_TRUE(rp->ListFiles(true)->empty());
}

TEST_F(Served, ChunkedUploadStreamsToTheLibrary) {
  start();
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("POST /api/add?name=chunks.txt HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                       "Connection: close\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
                  .ok());
  std::string got = readAll(*c);
  ASSERT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
  auto files = rp->ListFiles(false);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].Name, "chunks.txt");
  EXPECT_EQ(*rp->ReadBlob((*files)[0].Hash), "hello world");
  // A large blob comes back whole, streamed.
  std::string big(3 * 1024 * 1024 + 17, 'z');
  big[12345] = '\0';
  const std::string src = dir + "/big.bin";
  ASSERT_TRUE(base::WriteFile(src, big).ok());
  auto added = rp->AddFileFull(src, {});
  ASSERT_TRUE(added.ok());
  std::string blob = get("/api/blob/" + added->Hash);
  size_t end = blob.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(blob.substr(end + 4), big);
}

// A request is answered while a silent connection still waits out its peek time (longer than
// the reads' hang guard, so a request queued behind it would go unanswered).
TEST_F(Served, ASilentClientDelaysNoOne) {
  start([](Server& s) { s.PeekTimeout = 120s; });
  auto silent = dial();
  ASSERT_TRUE(silent);
  std::this_thread::sleep_for(50ms);
  std::string got = get("/api/status");
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
  EXPECT_TRUE(stillOpen(*silent));
}

TEST_F(Served, ASilentClientIsClosedAfterItsPeekTime) {
  start();
  const auto t0 = std::chrono::steady_clock::now();
  auto silent = dial();
  ASSERT_TRUE(silent);
  EXPECT_TRUE(closedSilently(*silent));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s) << "closed before its peek time";
}

// The peek time is past the hang guard: what cuts these is the header deadline.
TEST_F(Served, HalfSentHeadersAreCutAtTheirDeadline) {
  start([](Server& s) {
    s.HeaderTimeout = 600ms;
    s.PeekTimeout = 120s;
  });
  auto half = dial();
  ASSERT_TRUE(half);
  ASSERT_TRUE(half->Write("GET /api/status HTTP/1.1\r\nHost: localhost\r\nX-Slow: ").ok());
  // An idle keep-alive connection waits no longer for its next request either.
  auto idle = dial();
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Write("GET /api/files HTTP/1.1\r\nHost: localhost\r\n\r\n").ok());
  EXPECT_EQ(readOne(*idle).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_TRUE(closedSilently(*half));
  EXPECT_TRUE(closedSilently(*idle));
  // A request that keeps to the deadline is answered as usual.
  EXPECT_EQ(get("/api/status").rfind("HTTP/1.1 200 OK", 0), 0u);
}

// A body must keep moving: one sent a byte at a time, each well within the body timeout, is cut
// once the timeout of waiting passes without a whole step of it; a large body that moves at a
// fair rate is read whole however long it takes in all.
TEST_F(Served, SlowBodiesAreCutAndFairUploadsRunOn) {
  start([](Server& s) { s.BodyTimeout = 2s; });
  auto slow = dial();
  ASSERT_TRUE(slow);
  const int length = 200;
  ASSERT_TRUE(slow->Write(fmt::format("POST /api/add?name=slow.txt HTTP/1.1\r\nHost: localhost\r\n"
                                      "Content-Length: {}\r\n\r\n",
                                      length))
                  .ok());
  bool cut = false;
  for (int sent = 0; sent < length - 1 && !cut; ++sent) {  // its last byte never comes
    std::this_thread::sleep_for(50ms);
    if (!slow->Write("x").ok()) cut = true;
    (void)slow->SetReadDeadline(base::DeadlineIn(1ms));
    char b[512];
    auto n = slow->Read(b, sizeof b);
    if (n.ok() || !n.status().Is(base::ErrTimeout)) cut = true;  // an answer, or the end
  }
  EXPECT_TRUE(cut) << "the whole slow body was read";
  EXPECT_TRUE(rp->ListFiles(true)->empty());

  // 2 MiB in 64 KiB pieces with pauses between them: longer in all than the body timeout.
  auto fair = dial();
  ASSERT_TRUE(fair);
  const std::string piece(64 * 1024, 'f');
  const int pieces = 32;
  ASSERT_TRUE(fair->Write(fmt::format("POST /api/add?name=fair.bin HTTP/1.1\r\nHost: localhost\r\n"
                                      "Content-Length: {}\r\nConnection: close\r\n\r\n",
                                      piece.size() * pieces))
                  .ok());
  for (int i = 0; i < pieces; ++i) {
    std::this_thread::sleep_for(75ms);
    ASSERT_TRUE(fair->Write(piece).ok()) << "cut after " << i << " pieces";
  }
  std::string got = readAll(*fair);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got.substr(0, 300);
  auto files = rp->ListFiles(false);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].Length, static_cast<int64_t>(piece.size()) * pieces);
}

TEST_F(Served, OpenConnectionsAreCapped) {
  start([](Server& s) { s.MaxConns = 2; });
  // Two connections in the middle of their headers hold both places.
  std::vector<std::unique_ptr<base::Conn>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(dial());
    ASSERT_TRUE(held.back());
    ASSERT_TRUE(held.back()->Write("GET /api/status HTTP/1.1\r\nHost: localhost\r\n").ok());
  }
  std::this_thread::sleep_for(100ms);
  // A third is closed with nothing written to it.
  auto over = dial();
  ASSERT_TRUE(over);
  (void)over->Write("GET /api/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(readAll(*over), "");
  {
    std::lock_guard<std::mutex> g(logMu);
    bool logged = false;
    for (const auto& l : lines) logged = logged || l.find("2 connections are open") != std::string::npos;
    EXPECT_TRUE(logged);
  }
  // Those held are served, and once they end a new connection is too.
  ASSERT_TRUE(held[0]->Write("Connection: close\r\n\r\n").ok());
  EXPECT_EQ(readAll(*held[0]).rfind("HTTP/1.1 200 OK", 0), 0u);
  held.clear();
  EXPECT_TRUE(ServedBefore([&] { return get("/api/status"); }, 60s));
}

// A connection that holds the only place idle after its first request gives way to a request.
TEST_F(Served, AnIdleConnectionGivesWayToARequest) {
  start([](Server& s) {
    s.MaxConns = 1;
    s.PeekTimeout = 1s;
    s.HeaderTimeout = 120s;
  });
  auto idle = dial();
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Write("GET /api/files HTTP/1.1\r\nHost: localhost\r\n\r\n").ok());
  EXPECT_EQ(readOne(*idle).rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_TRUE(ServedBefore([&] { return get("/api/status"); }, 60s)) << "the idle connection kept the place";
  EXPECT_EQ(readAll(*idle, 1000ms), "");
}

// A body that trickles in just fast enough for each 64 KiB step (a step a second, the body
// timeout two) is cut once the whole has taken too long, and a request gets the place.
TEST_F(Served, ATricklingBodyGivesWayToARequest) {
  start([](Server& s) {
    s.MaxConns = 1;
    s.HeaderTimeout = 120s;
    s.BodyTimeout = 2s;
    s.BodyRate = 1024 * 1024;
  });
  auto trickle = dial();
  ASSERT_TRUE(trickle);
  (void)trickle->SetWriteDeadline(base::DeadlineIn(120s));
  ASSERT_TRUE(trickle->Write("POST /api/add?name=slow.bin HTTP/1.1\r\nHost: localhost\r\n"
                             "Content-Length: 104857600\r\n\r\n")
                  .ok());
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread sender([&] {
    const std::string piece(64 * 1024, 't');
    std::unique_lock<std::mutex> l(mu);
    while (!stop && trickle->Write(piece).ok()) cv.wait_for(l, 1s, [&] { return stop; });
  });
  const bool served = ServedBefore([&] { return get("/api/status"); }, 60s);
  {
    std::lock_guard<std::mutex> g(mu);
    stop = true;
  }
  cv.notify_all();
  sender.join();
  EXPECT_TRUE(served) << "the trickling body kept the place";
  EXPECT_TRUE(rp->ListFiles(true)->empty());
}

TEST_F(Served, NodeStateRecordsTheConsoleAddress) {
  start();
  const std::string want = fmt::format("http://127.0.0.1:{}", port);
  std::string ui;
  for (int i = 0; i < 100 && ui.empty(); ++i) {
    (void)get("/api/status");  // served only after the record is written
    // The host program writes the port; the console writes only its address.
    auto raw = base::ReadFile(hostres::NodeStatePath(srv->libraryDir()));
    if (!raw.ok()) continue;
    auto j = base::ParseJson(*raw);
    if (j.ok() && j->contains("ui")) ui = (*j)["ui"];
  }
  EXPECT_EQ(ui, want);
  EXPECT_EQ(srv->APIBase(), want);
  EXPECT_EQ(srv->libraryDir(), dir + "/lib");
  std::lock_guard<std::mutex> g(logMu);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], fmt::format("ui: http://127.0.0.1:{}/", port));
}

TEST_F(Served, PlainAndTLSOnOnePort) {
  const std::string key = dir + "/key.pem", cert = dir + "/cert.pem";
  run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {} -out {} "
                  "-days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null",
                  key, cert));
  auto c = base::ReadFile(cert);
  auto k = base::ReadFile(key);
  ASSERT_TRUE(c.ok() && k.ok()) << "openssl could not make a test certificate";
  EXPECT_EQ(certNames(*c), "[localhost 127.0.0.1]");
  start([&](Server& s) { s.TLSCert = TLSCert{*c, *k}; });
  const std::string tls = run(fmt::format(
      "curl -s --max-time 60 --cacert {} -o - -w ' %{{http_code}} %{{scheme}}' https://localhost:{}/api/files", cert,
      port));
  EXPECT_EQ(tls, "[] 200 HTTPS");
  const std::string plain =
      run(fmt::format("curl -s --max-time 60 -o - -w ' %{{http_code}}' http://127.0.0.1:{}/api/files", port));
  EXPECT_EQ(plain, "[] 200");
  const std::string alpn = run(fmt::format(
      "echo | openssl s_client -connect 127.0.0.1:{} -alpn http/1.1 -servername localhost 2>/dev/null", port));
  EXPECT_NE(alpn.find("ALPN protocol: http/1.1"), std::string::npos) << alpn.substr(0, 500);
  // A cross-origin write over TLS is judged by the https origin.
  const std::string sameOrigin = run(fmt::format(
      "curl -s --max-time 60 --cacert {} -o /dev/null -w '%{{http_code}}' -X POST -H 'Origin: https://localhost:{}' "
      "--data '{{}}' https://localhost:{}/api/rm",
      cert, port, port));
  EXPECT_EQ(sameOrigin, "404");  // past the check: the file is unknown
  std::lock_guard<std::mutex> g(logMu);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], fmt::format("ui: https://127.0.0.1:{}/ (certificate for [localhost 127.0.0.1]; plain http on "
                                  "the same port for local tools)",
                                  port));
}

// The idle connection would wait longer than the shutdown's deadline: it ends because it is told.
TEST_F(Served, ShutdownEndsIdleConnections) {
  start([](Server& s) { s.PeekTimeout = 120s; });
  auto idle = dial();
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Write(fmt::format("GET /api/files HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", port)).ok());
  EXPECT_EQ(readOne(*idle).rfind("HTTP/1.1 200 OK", 0), 0u);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
  EXPECT_TRUE(srv->Shutdown(ctx).ok());
  cancel();
  serving.join();
  srv.reset();
  EXPECT_TRUE(closedSilently(*idle));
  EXPECT_FALSE(base::DialTCP(base::JoinHostPort("127.0.0.1", port), 1s).ok());
}

// Bound to every interface, the console still answers only requests naming localhost, an address
// of this host or a listed name, and its start-up warning says how to list one. In a network
// namespace of its own, where lo also carries a private address.
TEST(EveryInterface, HostMustNameThisHost) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && ip addr add 10.77.0.1/32 dev lo") != 0) {
      std::fprintf(stderr, "no network namespace here\n");
      ::_exit(3);
    }
    std::vector<std::string> log;
    std::mutex logMu;
    Server srv;
    srv.AllowedHosts = {"vault.example"};
    srv.Log = [&](std::string_view l) {
      std::lock_guard<std::mutex> g(logMu);
      log.emplace_back(l);
    };
    EXPECT_TRUE(srv.Listen("0.0.0.0", 0).ok());
    std::thread t([&] { (void)srv.Serve(); });
    const int port = srv.BoundPort();
    auto ask = [&](const std::string& host) {
      auto c = base::DialTCP(base::JoinHostPort("10.77.0.1", port), 5s);
      if (!c.ok()) return std::string("<no connection>");
      (void)(*c)->Write("GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
      std::string got = readAll(**c);
      return got.substr(0, got.find("\r\n"));
    };
    const std::pair<std::string, std::string> cases[] = {
        {"rebound.example", "HTTP/1.1 403 Forbidden"},
        {fmt::format("rebound.example:{}", port), "HTTP/1.1 403 Forbidden"},
        {"10.77.0.2", "HTTP/1.1 403 Forbidden"},
        {fmt::format("10.77.0.1:{}", port), "HTTP/1.1 200 OK"},
        {"localhost", "HTTP/1.1 200 OK"},
        {fmt::format("vault.example:{}", port), "HTTP/1.1 200 OK"},
    };
    for (const auto& [host, want] : cases) EXPECT_EQ(ask(host), want) << host;
    EXPECT_TRUE(srv.Shutdown(base::Context::Background()).ok());
    t.join();
    bool told = false;
    for (const auto& l : log) told = told || l.find("--allow-host NAME") != std::string::npos;
    EXPECT_TRUE(told) << "the warning does not say how to list a name";
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "this machine gives no network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the failures above";
}

// The guard decides at accept, before TLS or HTTP: a refused client is closed with nothing read
// or written. Loopback clients are always admitted, so this runs in a network namespace of its own
// where lo also carries a private address that the guard judges like any other.
TEST(Guarded, RefusedClientsGetNoByte) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && ip addr add 10.77.0.1/32 dev lo") != 0) {
      std::fprintf(stderr, "no network namespace here\n");
      ::_exit(3);
    }
    auto dir = *base::MakeTempDir("ui-guard");
    auto serve = [&](const std::string& policy, const std::function<void(int port, std::vector<std::string>& log)>& body) {
      const std::string path = dir + "/access.json";
      EXPECT_TRUE(base::WriteFile(path, policy).ok());
      std::vector<std::string> log;
      std::mutex logMu;
      Server srv;
      auto guard = std::make_shared<access::Guard>(path);
      guard->Logf = [&](std::string_view l) {
        std::lock_guard<std::mutex> g(logMu);
        log.emplace_back(l);
      };
      srv.Access = guard;
      EXPECT_TRUE(srv.Listen("10.77.0.1", 0).ok());
      std::thread t([&] { (void)srv.Serve(false); });
      body(srv.BoundPort(), log);
      EXPECT_TRUE(srv.Shutdown(base::Context::Background()).ok());
      t.join();
    };
    auto ask = [](int port) {
      auto c = base::DialTCP(base::JoinHostPort("10.77.0.1", port), 5s);
      if (!c.ok()) return std::string("<no connection>");
      (void)(*c)->Write("GET / HTTP/1.1\r\nHost: 10.77.0.1\r\nConnection: close\r\n\r\n");
      return readAll(**c);
    };
    serve(R"({"deny": ["10.77.0.1"]})", [&](int port, std::vector<std::string>&) {
      EXPECT_EQ(ask(port), "");
    });
    serve(R"({"ratePerMinute": 2})", [&](int port, std::vector<std::string>& log) {
      EXPECT_EQ(ask(port).rfind("HTTP/1.1 200 OK", 0), 0u);
      EXPECT_EQ(ask(port).rfind("HTTP/1.1 200 OK", 0), 0u);
      EXPECT_EQ(ask(port), "");
      EXPECT_EQ(ask(port), "");
      int refusals = 0;
      for (const auto& l : log) refusals += l.rfind("access: refused 10.77.0.1: over 2 new connections a minute", 0) == 0;
      EXPECT_EQ(refusals, 1);
    });
    (void)base::RemoveAll(dir);
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "this machine gives no network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the failures above";
}

}  // namespace
}  // namespace vexil::ui
