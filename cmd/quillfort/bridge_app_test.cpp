/*
 * Runs browser requests through the real host loop and bridge server against an App in a temporary
 * home, and compares the raw JSON answers. The ask helper packs requests into one in-memory input
 * and unpacks the framed replies, which come back in request order. Further tests call the handler
 * directly before a vault exists and check that nothing starts without a data directory.
 */
#include "bridge_app.h"

#include <gtest/gtest.h>

#include <mutex>

#include "app_testing_test.h"
#include "base/log.h"
#include "bridge/fakes_test.h"
#include "bridge/host.h"
#include "bridge/register.h"

namespace quillfort {
namespace {

using namespace std::chrono_literals;
using bridge::Request;
using bridge::Response;
using bridge::testing::MemConn;
using testing::AddLogin;
using testing::CreateVault;
using testing::FastSeams;
using testing::Home;
using testing::WaitIdle;

// Sends requests through the host's loop to the App's bridge and returns the raw answers.
std::vector<std::string> ask(const std::string& dir, std::initializer_list<Request> rs) {
  MemConn in;
  {
    MemConn w;
    for (const Request& r : rs) EXPECT_TRUE(bridge::WriteMessage(w, r).ok());
    // What was written to w becomes the input the host reads.
    in.in = w.out;
  }
  MemConn out;
  base::Status st = bridge::RunHost(dir, in, out, nullptr);
  EXPECT_TRUE(st.ok()) << st.message();
  MemConn back(out.out);
  std::vector<std::string> answers;
  for (;;) {
    auto body = bridge::ReadFrame(back);
    // Running out of bytes makes ReadFrame fail, which ends the loop; a missing answer therefore
    // shows up as a short vector.
    if (!body.ok()) break;
    answers.push_back(*body);
  }
  return answers;
}

struct LogCapture {
  std::mutex mu;
  std::string text;
  LogCapture() {
    // Lines can come from the server's connection threads while the test reads the text, so both
    // sides take the mutex.
    base::SetLogSinkForTest([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      text.append(l);
      text += '\n';
    });
  }
  // The sink captured this object and has to be removed before the mutex and text are destroyed.
  ~LogCapture() { base::SetLogSinkForTest(nullptr); }
  std::string get() {
    std::lock_guard<std::mutex> g(mu);
    return text;
  }
};

TEST(BridgeApp, StatusBeforeAnyVaultIsLocked) {
  Home h;
  App a(FastSeams(), h.dir);
  bridgeApp b(a);
  // Both start at the opposite of the expected value, which proves that Status writes them.
  bool locked = false, hello = true;
  b.Status(locked, hello);
  EXPECT_TRUE(locked);
  EXPECT_FALSE(hello);
  std::string user, pw;
  EXPECT_EQ(b.Fill("x", "https://a.example/", user, pw).message(), "the vault is not open");
  auto list = b.Logins("https://a.example/");
  ASSERT_TRUE(list.ok());
  // Without a vault, Logins gives an empty list where Fill gives an error.
  EXPECT_TRUE(list->empty());
  a.shutdown();
}

TEST(BridgeApp, AnswersTheBrowserFromTheUnlockedVault) {
  // Declared before the App, so it is destroyed after it and lines logged during teardown still
  // find a live sink.
  LogCapture logs;
  Home h;
  int raised = 0;
  Seams s = FastSeams();
  s.raise = [&] { ++raised; };
  App a(s, h.dir);
  CreateVault(a);
  std::string mail = AddLogin(a, "Mail", "example.co.uk", "ann@example.co.uk", "s3cret-mail");
  std::string lower = AddLogin(a, "bank", "https://www.example.co.uk/", "bob", "s3cret-bank");
  std::string upper = AddLogin(a, "Bank", "https://login.example.co.uk", "carl", "s3cret-Bank");
  // Shares only "co.uk" with the page. That is a public suffix, not a site, so this login must not
  // match.
  std::string other = AddLogin(a, "Other", "https://other.co.uk/", "dan", "s3cret-other");
  std::string gone = AddLogin(a, "Gone", "example.co.uk", "eve", "s3cret-gone");
  ASSERT_TRUE(a.v->Delete(gone).ok());

  std::string manifests = base::JoinPath(h.root, "cfg");
  startBridge(a, bridge::HostDirs(manifests));
  ASSERT_TRUE(a.bridge);
  EXPECT_TRUE(base::FileExists(base::JoinPath(h.dir, "bridge.json")));
  EXPECT_TRUE(base::FileExists(manifests + "/chromium/NativeMessagingHosts/com.brelmont.quillfort.json"));

  const std::string page = "https://mail.example.co.uk/inbox";
  auto r = ask(h.dir, {{"status", "", ""},
                       {"logins", page, ""},
                       {"fill", page, mail},
                       {"fill", page, other},
                       {"fill", page, gone},
                       {"fill", page, "no-such-id"},
                       {"fill", "http://mail.example.co.uk/", lower},
                       {"frobnicate", "", ""}});
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0], R"({"locked":false})");
  // Byte order puts "B" (0x42) before "M" (0x4D) and "b" (0x62), hence Bank, Mail, bank. The
  // deleted login and the one for the other site are absent.
  EXPECT_EQ(r[1], R"({"locked":false,"logins":[)"
                  R"({"id":")" + upper + R"(","title":"Bank","username":"carl"},)"
                  R"({"id":")" + mail + R"(","title":"Mail","username":"ann@example.co.uk"},)"
                  R"({"id":")" + lower + R"(","title":"bank","username":"bob"}]})");
  EXPECT_EQ(r[2], R"({"locked":false,"username":"ann@example.co.uk","password":"s3cret-mail"})");
  // In turn another site, a deleted login, an unknown id, and an https login asked for from an
  // http page. The four answers are identical, so the browser cannot tell which case it hit.
  for (int i : {3, 4, 5, 6}) {
    EXPECT_EQ(r[i], R"({"error":"that login is not for this site","locked":false})") << i;
  }
  EXPECT_EQ(r[7], R"({"error":"unknown request","locked":false})");

  // The log names the registrable domain only.
  std::string log = logs.get();
  EXPECT_NE(log.find("bridge: filled a login on example.co.uk"), std::string::npos) << log;
  for (const char* secret : {"s3cret", "ann@", "mail.example.co.uk", "inbox"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }

  // "show" asks the window thread for a raise.
  r = ask(h.dir, {{"show", "", ""}});
  EXPECT_EQ(r[0], R"({"locked":false})");
  // The request only posted the raise; it runs when this thread drains.
  a.Drain();
  EXPECT_EQ(raised, 1);

  a.lock();
  r = ask(h.dir, {{"logins", page, ""}, {"fill", page, mail}, {"status", "", ""}});
  // Once locked, a fill gets the same bare answer as a status request, with no logins and no error
  // text.
  EXPECT_EQ(r, (std::vector<std::string>{R"({"locked":true})", R"({"locked":true})",
                                          R"({"locked":true})"}));

  // Shutting down closes the server and takes its address away.
  a.shutdown();
  EXPECT_FALSE(base::FileExists(base::JoinPath(h.dir, "bridge.json")));
  r = ask(h.dir, {{"logins", page, ""}});
  // No server is left to ask, yet the host still replies and its loop ends with an ok status.
  EXPECT_EQ(r[0], R"({"error":"QuillFort is not running on this computer.","locked":true})");
}

TEST(BridgeApp, WithoutADataDirectoryNothingStarts) {
  Home h;
  App a(FastSeams(), h.dir);
  a.dataDir.clear();
  startBridge(a, bridge::HostDirs(base::JoinPath(h.root, "cfg")));
  EXPECT_FALSE(a.bridge);
  // startBridge returns before registering, so even the manifest directory is not created.
  EXPECT_FALSE(base::FileExists(base::JoinPath(h.root, "cfg")));
  a.shutdown();
}

}  // namespace
}  // namespace quillfort
