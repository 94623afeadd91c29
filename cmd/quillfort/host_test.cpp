// The quillfort program as a browser runs it.
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "bridge/message.h"
#include "bridge/server.h"
#include "proc_test.h"

namespace quillfort {
namespace {

using testing::RunProgram;

// Path of the program under test. An unset variable gives an empty string, which SetUp turns into
// a failure, since a std::string must not be built from null.
std::string bin() {
  const char* b = std::getenv("QF_QUILLFORT_BIN");
  return b ? b : "";
}

// Removed with its contents when the owner goes, also after a failed ASSERT, because the fixture
// is still destroyed.
struct TempDir {
  std::string path = *base::MakeTempDir("quillfort-cmd");
  ~TempDir() { base::RemoveAll(path); }
};

// Builds the host's standard input: each request's encoded body behind its length as four bytes,
// lowest first. A body of 300 bytes (0x12c) gets the prefix 2c 01 00 00.
std::string frames(std::initializer_list<bridge::Request> rs) {
  std::string out;
  for (const auto& r : rs) {
    std::string body = bridge::EncodeRequest(r);
    uint32_t n = body.size();
    out.append({char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char(n >> 24)});
    out += body;
  }
  return out;
}

// The reverse of frames, for what the host wrote. The casts to uint8_t keep a length byte above
// 0x7f from being sign-extended into the higher bytes.
std::vector<bridge::Response> answers(const std::string& out) {
  std::vector<bridge::Response> rs;
  size_t pos = 0;
  while (pos + 4 <= out.size()) {
    uint32_t n = uint8_t(out[pos]) | uint8_t(out[pos + 1]) << 8 | uint8_t(out[pos + 2]) << 16 |
                 uint32_t(uint8_t(out[pos + 3])) << 24;
    bridge::Response r;
    EXPECT_TRUE(bridge::DecodeResponse(out.substr(pos + 4, n), r).ok());
    rs.push_back(r);
    pos += 4 + n;
  }
  // Fails for stray bytes at the end, which leave pos short of the size, and for a cut last
  // message, which carries pos beyond it.
  EXPECT_EQ(pos, out.size());
  return rs;
}

// Each test has a home of its own, and the environment points the program's configuration there,
// so the user's real data directory is not touched.
class Program : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bin().empty()) << "QF_QUILLFORT_BIN is not set"; }
  std::vector<std::string> env() const {
    return {"HOME=" + home.path, "XDG_CONFIG_HOME=" + home.path + "/cfg", "PATH=/usr/bin:/bin"};
  }
  TempDir home;
};

TEST_F(Program, WindowedPathWithoutADisplayFails) {
  // No DISPLAY in the environment: the window cannot open, and nothing is served.
  auto r = RunProgram({bin()}, env(), "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST_F(Program, HostModeInputEnds) {
  // The origin in any position selects host mode; other arguments are ignored.
  for (auto args : {std::vector<std::string>{bin(), "chrome-extension://abc/"},
                    std::vector<std::string>{bin(), "--parent-window=0", "chrome-extension://x"}}) {
    auto r = RunProgram(args, env(), "");
    // Input that ends between messages, here before the first, is a clean end.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Program, HostModeBadInput) {
  // The lengths are given explicitly because the strings hold zero bytes. The first is a bare
  // header, 0x00100001 = 1048577, one above 2^20, rejected with no body sent. The second promises
  // 16 bytes and delivers 4. The third is complete, but its body is an array where a request is an
  // object.
  struct Case {
    std::string input;
    std::string log;
  } cases[] = {
      {std::string("\x01\x00\x10\x00", 4), "host: a message of 1048577 bytes"},
      {std::string("\x10\x00\x00\x00{\"ty", 8), "host: unexpected EOF"},
      {std::string("\x02\x00\x00\x00[]", 6), "host: invalid json"},
  };
  for (const Case& c : cases) {
    auto r = RunProgram({bin(), "chrome-extension://abc/"}, env(), c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
  }
  // No configuration directory at all: status 1 and no output.
  auto r = RunProgram({bin(), "chrome-extension://abc/"}, {"PATH=/usr/bin:/bin"},
                      frames({{"status", "", ""}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The directory is looked up before anything is logged, so standard error is empty too, unlike
  // in the cases above.
  EXPECT_EQ(r.err, "");
}

// The test process plays the application: it serves the bridge in the directory the child will
// look in, and the child carries the requests from its standard input to it.
TEST_F(Program, HostModeForwardsToTheApplicationOfItsConfigurationDirectory) {
  struct Handler : bridge::Handler {
    base::Status Fill(const std::string&, const std::string&, std::string&,
                      std::string&) override {
      return base::Error("that login is not for this site");
    }
    base::Result<std::vector<bridge::Login>> Logins(const std::string&) override {
      return std::vector<bridge::Login>{{"7", "Mail", "ann"}};
    }
    void Show() override {}
    void Status(bool& l, bool& h) override { l = h = false; }
    base::Status Unlock() override { return {}; }
  };
  // Must match XDG_CONFIG_HOME in env(), or the host would look elsewhere and find no application.
  std::string dir = home.path + "/cfg/QuillFort";
  ASSERT_TRUE(base::MakeDirs(dir, 0700).ok());
  auto srv = bridge::Server::Serve(dir, std::make_shared<Handler>());
  ASSERT_TRUE(srv.ok());
  auto r = RunProgram({bin(), "chrome-extension://abc/"}, env(),
                      frames({{"status", "", ""}, {"logins", "https://a.example/", ""},
                              {"fill", "https://a.example/", "7"}}));
  EXPECT_EQ(r.status, 0) << r.err;
  // Answers are expected in the order of the requests, one for each.
  auto rs = answers(r.out);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_FALSE(rs[0].Locked);
  EXPECT_EQ(rs[1].Logins, (std::vector<bridge::Login>{{"7", "Mail", "ann"}}));
  // A handler's error reaches the browser as the text of an answer, and the host still ends with
  // status 0.
  EXPECT_EQ(rs[2].Error, "that login is not for this site");
  (*srv)->Close();

  // The application gone: listing is answered at once and starts nothing.
  r = RunProgram({bin(), "chrome-extension://abc/"}, env(),
                 frames({{"logins", "https://a.example/", ""}}));
  // A missing application is also an answer in the protocol, not a failure of the host.
  EXPECT_EQ(r.status, 0);
  rs = answers(r.out);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Error, "QuillFort is not running on this computer.");
  EXPECT_TRUE(rs[0].Locked);
}

// The host the browser starts holds logins in memory too: from its first step it has no core limit
// (and is not dumpable, which the start-up code's own test shows).
TEST_F(Program, HostModeHasNoCoreLimit) {
  struct Handler : bridge::Handler {
    // The core limit line of the host as Status found it. It stays empty if the host was not found
    // or never asked.
    std::string limits;
    base::Status Fill(const std::string&, const std::string&, std::string&, std::string&) override {
      return base::Status();
    }
    base::Result<std::vector<bridge::Login>> Logins(const std::string&) override { return std::vector<bridge::Login>{}; }
    void Show() override {}
    void Status(bool& l, bool& h) override {
      l = h = false;
      // The host waits for this answer: find it by its argument and read its limits.
      for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        // The arguments in cmdline are separated by zero bytes, so the whole content is searched.
        // Entries that are no process, or whose process has just ended, fail to read and are
        // skipped.
        auto cmd = base::ReadFile(e.path().string() + "/cmdline");
        if (!cmd.ok() || cmd->find("chrome-extension://core-check/") == std::string::npos) continue;
        std::istringstream in(base::ReadFile(e.path().string() + "/limits").value_or(""));
        for (std::string line; std::getline(in, line);) {
          if (line.rfind("Max core file size", 0) == 0) limits = line;
        }
      }
    }
    base::Status Unlock() override { return {}; }
  };
  std::string dir = home.path + "/cfg/QuillFort";
  ASSERT_TRUE(base::MakeDirs(dir, 0700).ok());
  // Kept here as well as in the server, so that the recorded line can be read after the server is
  // closed.
  auto h = std::make_shared<Handler>();
  auto srv = bridge::Server::Serve(dir, h);
  ASSERT_TRUE(srv.ok());
  // The origin differs from the other tests' so that the search through /proc finds this child.
  auto r = RunProgram({bin(), "chrome-extension://core-check/"}, env(), frames({{"status", "", ""}}));
  EXPECT_EQ(r.status, 0) << r.err;
  (*srv)->Close();
  std::istringstream words(h->limits);
  std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
  // Five words of name and unit surround the two limits, so the soft one is word 4 and the hard
  // one word 5. An empty line gives no words and stops the test here, before the indexing.
  ASSERT_EQ(w.size(), 7u) << h->limits;  // Max core file size <soft> <hard> bytes
  EXPECT_EQ(w[4], "0") << h->limits;
  EXPECT_EQ(w[5], "0") << h->limits;
}

}  // namespace
}  // namespace quillfort
