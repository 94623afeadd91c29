#include "bridge/host.h"

#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "bridge/fakes_test.h"
#include "bridge/server.h"

// Responses are written with designated initializers naming only the fields a case sets; GCC 12
// warns of every field left to its default there, which is what such an initializer is for.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillfort::bridge {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::MemConn;

class StaticHandler : public Handler {
 public:
  base::Status Fill(const std::string&, const std::string&, std::string& u,
                    std::string& p) override {
    u = "ann";
    p = "pw";
    return {};
  }
  base::Result<std::vector<Login>> Logins(const std::string&) override {
    return std::vector<Login>{{"1", "Mail", "ann"}};
  }
  void Show() override {}
  void Status(bool& l, bool& h) override {
    l = false;
    h = false;
  }
  base::Status Unlock() override { return {}; }
};

struct TempDir {
  std::string path = *base::MakeTempDir("bridge-host");
  ~TempDir() { base::RemoveAll(path); }
};

std::string requests(std::initializer_list<Request> rs) {
  MemConn c;
  for (const Request& r : rs) EXPECT_TRUE(WriteMessage(c, r).ok());
  return c.out;
}

std::vector<Response> answers(const std::string& out) {
  MemConn c(out);
  std::vector<Response> rs;
  for (;;) {
    Response r;
    base::Status st = ReadMessage(c, r);
    if (!st.ok()) {
      EXPECT_TRUE(st.Is(base::ErrEOF)) << st.message();
      return rs;
    }
    rs.push_back(r);
  }
}

const HostOptions kFast{.dial_timeout = 1s, .deadline = 2s, .retries = 40,
                        .retry_every = 10ms};

TEST(IsHost, Arguments) {
  const char* a1[] = {"quillfort", "chrome-extension://abc/"};
  const char* a2[] = {"quillfort", "--x", "chrome-extension://"};
  const char* a3[] = {"quillfort"};
  const char* a4[] = {"chrome-extension://abc/", "other"};  // the program's own name is not read
  const char* a5[] = {"quillfort", "xchrome-extension://abc/"};
  EXPECT_TRUE(IsHost(2, a1));
  EXPECT_TRUE(IsHost(3, a2));
  EXPECT_FALSE(IsHost(1, a3));
  EXPECT_FALSE(IsHost(2, a4));
  EXPECT_FALSE(IsHost(2, a5));
}

TEST(RunHost, ForwardsToTheRunningApplication) {
  TempDir dir;
  auto srv = Server::Serve(dir.path, std::make_shared<StaticHandler>());
  ASSERT_TRUE(srv.ok());
  MemConn in(requests({{"status", "", ""}, {"logins", "https://a.example/", ""},
                       {"fill", "https://a.example/", "1"}}));
  MemConn out;
  int launches = 0;
  ASSERT_TRUE(RunHost(dir.path, in, out, [&] { ++launches; return base::Status(); }, kFast).ok());
  auto rs = answers(out.out);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0], Response{});
  EXPECT_EQ(rs[1].Logins, (std::vector<Login>{{"1", "Mail", "ann"}}));
  EXPECT_EQ(rs[2].Password, "pw");
  EXPECT_EQ(launches, 0);
}

TEST(RunHost, LaunchesOnlyWhenAskedToShowTheApplication) {
  TempDir dir;
  // Nothing listens: "logins" and "fill" get the answer at once and start nothing (a single wait
  // to dial again would take half a minute here).
  {
    MemConn in(requests({{"logins", "https://a.example/", ""}, {"fill", "https://a.example/", "1"}}));
    MemConn out;
    int launches = 0;
    HostOptions slowRetries = kFast;
    slowRetries.retry_every = 30s;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunHost(dir.path, in, out, [&] { ++launches; return base::Status(); }, slowRetries).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "it waited to dial again";
    EXPECT_EQ(launches, 0);
    auto rs = answers(out.out);
    ASSERT_EQ(rs.size(), 2u);
    for (const Response& r : rs) EXPECT_EQ(r, (Response{.Error = kNotRunning, .Locked = true}));
  }
  // "status" starts the application once and is forwarded when it is up; a later "show" after
  // it went away never starts it again.
  {
    std::unique_ptr<Server> srv;
    std::thread starter;
    int launches = 0;
    auto launch = [&] {
      ++launches;
      starter = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        srv = std::move(*Server::Serve(dir.path, std::make_shared<StaticHandler>()));
      });
      return base::Status();
    };
    MemConn in(requests({{"status", "", ""}}));
    MemConn out;
    HostOptions patient = kFast;
    patient.retries = 6000;  // a minute of dials: the application is up well within it
    ASSERT_TRUE(RunHost(dir.path, in, out, launch, patient).ok());
    starter.join();
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(answers(out.out), std::vector<Response>{Response{}});
    srv->Close();

    MemConn in2(requests({{"status", "", ""}, {"show", "", ""}}));
    MemConn out2;
    int second = 0;
    // A failed start is not retried either.
    ASSERT_TRUE(RunHost(dir.path, in2, out2, [&] { ++second; return base::Error("no"); }, kFast).ok());
    EXPECT_EQ(second, 1);
    auto rs = answers(out2.out);
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[1].Error, kNotRunning);
  }
}

TEST(RunHost, UnreachableAddresses) {
  TempDir dir;
  // A closed port, and a file that is not an address.
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  int port = (*ln)->Port();
  (*ln)->Close();
  for (std::string file : {R"({"port":)" + std::to_string(port) + R"(,"token":"x"})",
                           std::string("not json")}) {
    ASSERT_TRUE(base::WriteFile(dir.path + "/bridge.json", file, 0600).ok());
    MemConn in(requests({{"logins", "https://a.example/", ""}}));
    MemConn out;
    ASSERT_TRUE(RunHost(dir.path, in, out, nullptr, kFast).ok());
    EXPECT_EQ(answers(out.out)[0].Error, kNotRunning);
  }
}

// A fake application that reads one envelope and then does what act says.
class FakeApp {
 public:
  explicit FakeApp(const std::string& dir, std::function<void(base::Conn&)> act) {
    ln_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    EXPECT_TRUE(base::WriteFile(dir + "/bridge.json",
                                R"({"port":)" + std::to_string(ln_->Port()) + R"(,"token":"t"})",
                                0600).ok());
    t_ = std::thread([this, act] {
      auto c = ln_->Accept();
      if (!c.ok()) return;
      Envelope e;
      if (ReadMessage(**c, e).ok()) act(**c);
      (*c)->Close();
    });
  }
  ~FakeApp() {
    ln_->Close();
    t_.join();
  }

 private:
  std::unique_ptr<base::Listener> ln_;
  std::thread t_;
};

TEST(RunHost, ApplicationThatDoesNotAnswer) {
  TempDir dir;
  std::atomic<bool> release{false};
  FakeApp app(dir.path, [&](base::Conn&) {
    while (!release) std::this_thread::sleep_for(10ms);
  });
  MemConn in(requests({{"status", "", ""}}));
  MemConn out;
  HostOptions opts = kFast;
  opts.deadline = 300ms;
  ASSERT_TRUE(RunHost(dir.path, in, out, nullptr, opts).ok());
  release = true;
  EXPECT_EQ(answers(out.out), std::vector<Response>{(Response{.Error = kNoAnswer, .Locked = true})});
}

TEST(RunHost, BadInputAndOutput) {
  TempDir dir;
  MemConn empty("");
  MemConn out;
  EXPECT_TRUE(RunHost(dir.path, empty, out, nullptr, kFast).ok());

  for (std::string bad : {Frame("", kMaxMessage + 1), Frame("{\"type\":", 20), Frame("[1]"),
                          std::string("\x01\x00", 2)}) {
    MemConn in(bad);
    MemConn o;
    EXPECT_FALSE(RunHost(dir.path, in, o, nullptr, kFast).ok());
    EXPECT_EQ(o.out, "");
  }
  MemConn in(requests({{"status", "", ""}}));
  MemConn broken;
  broken.fail_writes = true;
  EXPECT_FALSE(RunHost(dir.path, in, broken, nullptr, kFast).ok());
}

TEST(RunHost, AnswerTooLargeForTheBrowserEndsTheHost) {
  TempDir dir;
  // Within the limit on the loopback, beyond it once written back with "<" escaped.
  FakeApp app(dir.path, [](base::Conn& c) {
    std::string body = R"({"locked":false,"error":")" + std::string(600000, '<') + "\"}";
    WriteFrame(c, body);
  });
  MemConn in(requests({{"status", "", ""}}));
  MemConn out;
  base::Status st = RunHost(dir.path, in, out, nullptr, kFast);
  EXPECT_EQ(st.message(), "message too large");
  EXPECT_EQ(out.out, "");
}

TEST(Launch, StartsADetachedProcess) {
  TempDir dir;
  std::string script = dir.path + "/app.sh";
  // The child records its session, its process group and its open descriptors.
  ASSERT_TRUE(base::WriteFile(script,
                              "#!/bin/sh\n"
                              "ps -o sid=,pgid= -p $$ > \"$0.ids.tmp\"\n"
                              "ls -l /proc/$$/fd/ > \"$0.fds.tmp\"\n"
                              "mv \"$0.fds.tmp\" \"$0.fds\"; mv \"$0.ids.tmp\" \"$0.ids\"\n",
                              0700).ok());
  // A descriptor the host holds without close-on-exec (as the browser's pipes are) must not reach
  // the application.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  base::Status launched = Launch(script);
  close(p[0]);
  close(p[1]);
  ASSERT_TRUE(launched.ok());
  for (int i = 0; i < 500 && !base::FileExists(script + ".ids"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto ids = base::ReadFile(script + ".ids");
  ASSERT_TRUE(ids.ok());
  long sid = 0, pgid = 0;
  ASSERT_EQ(sscanf(ids->c_str(), "%ld %ld", &sid, &pgid), 2);
  EXPECT_NE(sid, static_cast<long>(getsid(0)));
  EXPECT_NE(pgid, static_cast<long>(getpgrp()));
  EXPECT_EQ(sid, pgid);  // a session leader
  auto fds = base::ReadFile(script + ".fds");
  ASSERT_TRUE(fds.ok());
  EXPECT_EQ(fds->find("pipe:"), std::string::npos) << *fds;
  EXPECT_NE(fds->find("0 -> /dev/null"), std::string::npos) << *fds;
  EXPECT_NE(fds->find("2 -> /dev/null"), std::string::npos) << *fds;

  EXPECT_FALSE(Launch(dir.path + "/missing").ok());
}

TEST(Executable, IsThisProgram) {
  auto exe = Executable();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(exe->front(), '/');
  EXPECT_NE(exe->find("quillfort_bridge_test"), std::string::npos);
}

}  // namespace
}  // namespace quillfort::bridge
