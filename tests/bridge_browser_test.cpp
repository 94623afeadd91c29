// The browser bridge end to end: the built quillfort program run as a browser runs it, against a
// device program holding an App with a vault and its bridge, first driven directly (frames on its
// standard input and output) and then by a real Chromium with an unpacked extension. The test
// runs in a network namespace of its own with only loopback up (see CMakeLists.txt).
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/net.h"
#include "bridge/message.h"
#include "proc_test.h"

// Checks that login lookups and fills reach an unlocked vault through the host program, and that
// the wrong site, a locked vault and a stopped application each get their own answer. Scenario
// starts the device as a Child, fills its vault by line commands and turns the bridge on before a
// test body runs. One test then pipes length-prefixed requests into the host program and decodes
// its output. The other lets an extension send the same kinds of request and gathers what it posts
// in Receiver, whose thread shares a mutex-guarded map with the test. Both compare against the
// same expected Response values.
extern char** environ;

namespace quillfort {
namespace {

using namespace std::chrono_literals;
using bridge::Login;
using bridge::Request;
using bridge::Response;

// Unset and empty variables both come back as "", so callers need only test empty().
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct TempDir {
  std::string path = *base::MakeTempDir("qf-bridge-e2e");
  ~TempDir() { (void)base::RemoveAll(path); }
};

// A child process with pipes on its standard input and output, ended by its pid.
class Child {
 public:
  // argv[0] must be a path, because posix_spawn does not search PATH. The child gets exactly envv
  // and inherits nothing else from the test's environment. With an empty log its standard error
  // stays the test's own.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& envv,
        bool own_group = false, const std::string& log = "") {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of programs spawned later. If one of them held a
    // copy of this child's input pipe, closing in_ would no longer give the child end of input.
    // The dup2 actions below leave descriptors 0 and 1 open in the child, since the copies do not
    // carry the flag.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (!log.empty()) {
      posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group whose id is the child's own pid, which is why stop() can signal
    // the whole group with -pid_.
    if (own_group) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : envv) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    int rc = posix_spawn(&pid_, a[0], &fa, &attr, a.data(), e.data());
    EXPECT_EQ(rc, 0) << argv[0];
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent must drop the child's ends. While it held out[1] itself, read() in line() would
    // not see end of file after the child exits.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    group_ = own_group;
    // A failed spawn leaves no usable pid. With -1 stop() returns at once; otherwise waitpid and
    // kill would act on a process that is not this child.
    if (rc != 0) pid_ = -1;
  }
  ~Child() { stop(); }

  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // One line of output, or "" after the time limit.
  std::string line(std::chrono::seconds limit = 120s) {
    // The limit covers the whole call, not each read, so output trickling in without a newline
    // cannot extend it.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // One read may bring several lines, or part of one. With "ok\nscreen" in buf_, nl is 2, "ok"
      // is returned, three characters are erased and "screen" waits for the next call.
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // This has to come before poll(), where a negative timeout would mean waiting without limit.
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupting signal goes back to the top, where the time left is worked
      // out again.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = read(out_, b, sizeof b);
      // End of output and a read error give "" just as a timeout does, so a caller can't tell a
      // dead child from a slow one by the result.
      if (n <= 0) return "";
      buf_.append(b, n);
    }
  }
  std::string ask(const std::string& cmd) {
    send(cmd);
    return line();
  }
  // Waits for the child to end by itself for a while, then ends it.
  void stop(std::chrono::milliseconds grace = 0ms) {
    // Makes a second call harmless: pid_ is -1 after the first, so the destructor may follow an
    // explicit stop().
    if (pid_ <= 0) return;
    // End of input is the child's cue to finish by itself within the grace time. With the default
    // grace of zero, a child still running at the first check gets SIGTERM straight away.
    if (in_ >= 0) close(in_);
    in_ = -1;
    auto end = std::chrono::steady_clock::now() + grace;
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        kill(group_ ? -pid_ : pid_, SIGTERM);
        auto hard = std::chrono::steady_clock::now() + 5s;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
          // A child that ignores SIGTERM for five seconds is killed. The blocking waitpid then
          // reaps it, so no zombie is left behind.
          if (std::chrono::steady_clock::now() >= hard) {
            kill(group_ ? -pid_ : pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            break;
          }
          std::this_thread::sleep_for(20ms);
        }
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (group_) kill(-pid_, SIGKILL);  // whatever the browser left in its group
    if (out_ >= 0) close(out_);
    out_ = -1;
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool group_ = false;
  std::string buf_;
};

// Builds the native messaging stream: each JSON body follows its length as four bytes, lowest
// first. A body of 300 bytes (0x12c) is preceded by 2c 01 00 00.
std::string frames(const std::vector<Request>& rs) {
  std::string out;
  for (const auto& r : rs) {
    std::string body = bridge::EncodeRequest(r);
    uint32_t n = body.size();
    out.append({char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char(n >> 24)});
    out += body;
  }
  return out;
}

std::vector<Response> answers(const std::string& out) {
  std::vector<Response> rs;
  size_t pos = 0;
  while (pos + 4 <= out.size()) {
    // The uint8_t casts stop a byte such as 0xc8 from being sign-extended where char is signed.
    // The top byte is widened to uint32_t first, so that shifting it by 24 cannot run into an
    // int's sign bit.
    uint32_t n = uint8_t(out[pos]) | uint8_t(out[pos + 1]) << 8 | uint8_t(out[pos + 2]) << 16 |
                 uint32_t(uint8_t(out[pos + 3])) << 24;
    Response r;
    // If the output was cut short, substr yields only the bytes present, and the decoder is given
    // that shortened body.
    EXPECT_TRUE(bridge::DecodeResponse(out.substr(pos + 4, n), r).ok());
    rs.push_back(r);
    pos += 4 + n;
  }
  return rs;
}

// The id of the login titled title in the device's "rows" line ("Title=Password@ID|...").
std::string idOf(const std::string& rows, const std::string& title) {
  size_t at = rows.find(title + "=");
  if (at == std::string::npos) return "";
  // The id starts after the first '@' past the title, so this relies on test passwords without an
  // '@'.
  size_t id = rows.find('@', at) + 1;
  // For the last row there is no '|', and find returns npos. The length npos - id is then far
  // larger than what remains, and substr stops at the end of the string.
  return rows.substr(id, rows.find('|', id) - id);
}

// The host is a subdomain of example.co.uk, the site saved for Mail, and unrelated to
// shop.example. So Mail should be offered here and Shop refused.
constexpr char kPage[] = "https://mail.example.co.uk/";

// A device with an unlocked vault of two logins and its bridge, under a home of its own.
class Scenario : public ::testing::Test {
 protected:
  // A failed ASSERT here makes googletest skip the test body but still run TearDown, which is why
  // TearDown checks device for null.
  void SetUp() override {
    ASSERT_FALSE(env("QF_QUILLFORT_BIN").empty());
    ASSERT_FALSE(env("QF_DEVICE_BIN").empty());
    envv = {"HOME=" + home.path, "XDG_CONFIG_HOME=" + home.path + "/cfg", "PATH=/usr/bin:/bin"};
    // The children's environment is built from scratch, so sanitizer settings have to be carried
    // over by hand.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (!env(keep).empty()) envv.push_back(std::string(keep) + "=" + env(keep));
    }
    dataDir = home.path + "/cfg/QuillFort";
    device = std::make_unique<Child>(std::vector<std::string>{env("QF_DEVICE_BIN")}, envv);
    ASSERT_NE(device->ask("home " + dataDir).find("screen="), std::string::npos);
    ASSERT_NE(device->ask("create correct horse battery").find("screen=6"), std::string::npos);
    // "err= " with the space matches an empty error field; any error text after the '=' would
    // break the match.
    ASSERT_NE(device->ask("save-site Mail ann@example.co.uk s3cret-mail example.co.uk")
                  .find("err= "), std::string::npos);
    ASSERT_NE(device->ask("save-site Shop ann s3cret-shop https://shop.example/").find("err= "),
              std::string::npos);
    std::string rows = device->ask("list");
    mailID = idOf(rows, "Mail");
    shopID = idOf(rows, "Shop");
    ASSERT_EQ(mailID.size(), 32u) << rows;
    ASSERT_EQ(shopID.size(), 32u) << rows;
    ASSERT_EQ(device->ask("bridge"), "bridge on");
  }
  void TearDown() override {
    if (device) device->stop(10s);
  }

  // Starts a new host process for each call and hands it the requests as one input. The extension
  // origin is passed as the first argument, as Chromium does when it launches a host.
  std::vector<Response> host(const std::vector<Request>& rs) {
    auto r = testing::RunProgram({env("QF_QUILLFORT_BIN"), "chrome-extension://abc/"}, envv,
                                 frames(rs));
    EXPECT_EQ(r.status, 0) << r.err;
    return answers(r.out);
  }

  Response loginsAnswer() const {
    Response r;
    r.Logins = {{mailID, "Mail", "ann@example.co.uk"}};
    return r;
  }
  Response fillAnswer() const {
    Response r;
    r.Username = "ann@example.co.uk";
    r.Password = "s3cret-mail";
    return r;
  }
  Response refusal() const {
    Response r;
    r.Error = "that login is not for this site";
    return r;
  }

  // Declared before device, so it is destroyed after it: the child has ended by the time its home
  // directory is removed.
  TempDir home;
  std::vector<std::string> envv;
  std::string dataDir;
  std::unique_ptr<Child> device;
  std::string mailID, shopID;
};

TEST_F(Scenario, HostProgramAgainstTheRunningApplication) {
  // The application's own registration admits only the production extension.
  auto manifest = base::ReadFile(home.path +
                                 "/cfg/chromium/NativeMessagingHosts/com.brelmont.quillfort.json");
  ASSERT_TRUE(manifest.ok());
  EXPECT_NE(manifest->find("chrome-extension://pnkdfcomfablnmodllopjbjglbllgndp/"),
            std::string::npos);

  // Four requests go through one process, so this also checks that answers keep the order of the
  // requests. The last one uses a valid id on a page of another site.
  auto r = host({{"status", "", ""}, {"logins", kPage, ""}, {"fill", kPage, mailID},
                 {"fill", kPage, shopID}});
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], Response{});
  EXPECT_EQ(r[1], loginsAnswer());
  EXPECT_EQ(r[2], fillAnswer());
  EXPECT_EQ(r[3], refusal());

  ASSERT_NE(device->ask("lock").find("screen=5"), std::string::npos);
  r = host({{"logins", kPage, ""}});
  ASSERT_EQ(r.size(), 1u);
  Response locked;
  locked.Locked = true;
  EXPECT_EQ(r[0], locked);

  // The command's reply comes first, then the wait for the process to exit; only after that is the
  // absence of bridge.json checked. The host run that follows must still exit with status 0 and
  // answer in a normal frame.
  ASSERT_EQ(device->ask("stop").rfind("stopped", 0), 0u);
  device->stop(10s);
  device.reset();
  EXPECT_FALSE(base::FileExists(dataDir + "/bridge.json"));
  r = host({{"logins", kPage, ""}});
  ASSERT_EQ(r.size(), 1u);
  Response notRunning;
  notRunning.Error = "QuillFort is not running on this computer.";
  notRunning.Locked = true;
  EXPECT_EQ(r[0], notRunning);
}

// ---- A real browser ---------------------------------------------------------------------------

// An RSA key's public half in DER, which fixes the extension's id.
std::string makePublicKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) return "";
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, hence OPENSSL_free below. The private
  // half is dropped, as an unpacked extension is not signed.
  int n = i2d_PUBKEY(key, &der);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), n) : "";
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

// The id Chromium gives an extension with this key: the first 32 hex digits of its SHA-256,
// each written with the letters a to p.
std::string extensionID(const std::string& der) {
  std::string hex = base::Sha256Hex(der).substr(0, 32);
  // Digits 0 to 9 become a to j, and hex a to f become k to p, so "3f" turns into "dp".
  for (char& c : hex) c = static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
  return hex;
}

// Collects what the extension posts: one body per path.
class Receiver {
 public:
  Receiver() {
    // Port 0 lets the system pick a free port, which Port() then reports for the worker script.
    ln_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    t_ = std::thread([this] { loop(); });
  }
  ~Receiver() {
    // Closing comes first: it makes Accept fail, which ends loop(). Joining before that would
    // hang.
    ln_->Close();
    t_.join();
  }
  int Port() const { return ln_->Port(); }
  bool WaitFor(const std::vector<std::string>& paths, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> l(mu_);
        // The worker posts /error when a step throws, so waiting longer would be pointless.
        if (got_.count("/error")) return false;
        bool all = true;
        for (const auto& p : paths) all = all && got_.count(p);
        if (all) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::map<std::string, std::string> Got() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }

 private:
  // Serves one connection at a time and one request on each. The lock is taken only to store a
  // body, so WaitFor and Got are not held up by a slow connection.
  void loop() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c.ok()) return;
      (*c)->SetDeadline(base::DeadlineIn(10s));
      std::string req;
      char b[4096];
      size_t head_end = std::string::npos;
      size_t want = 0;
      for (;;) {
        auto n = (*c)->Read(b, sizeof b);
        if (!n.ok()) break;
        req.append(b, *n);
        if (head_end == std::string::npos && (head_end = req.find("\r\n\r\n")) != std::string::npos) {
          std::string lower = req.substr(0, head_end);
          for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
          size_t cl = lower.find("content-length:");
          // 15 is the length of "content-length:", and strtoul skips the space after it. Without
          // the header want stays 0, and the request counts as complete at the blank line.
          want = cl == std::string::npos ? 0 : std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
        }
        if (head_end != std::string::npos && req.size() >= head_end + 4 + want) break;
      }
      if (head_end == std::string::npos) continue;
      size_t sp1 = req.find(' ');
      std::string method = req.substr(0, sp1);
      // In "POST /logins HTTP/1.1" sp1 is 4 and the next space is at 12, so the length is 12 - 4 -
      // 1 = 7, giving "/logins".
      std::string path = req.substr(sp1 + 1, req.find(' ', sp1 + 1) - sp1 - 1);
      std::string reply =
          "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"
          "Access-Control-Allow-Headers: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)(*c)->Write(reply);
      (*c)->Close();
      // A CORS preflight (OPTIONS) gets the same permissive reply but is not recorded. A second
      // POST to a path replaces the first body.
      if (method == "POST") {
        std::lock_guard<std::mutex> l(mu_);
        got_[path] = req.substr(head_end + 4, want);
      }
    }
  }

  std::unique_ptr<base::Listener> ln_;
  std::thread t_;
  std::mutex mu_;
  std::map<std::string, std::string> got_;
};

// Takes bare JSON without a length prefix: Chromium has already removed the framing before the
// extension sees a message.
Response parse(const std::string& json) {
  Response r;
  EXPECT_TRUE(bridge::DecodeResponse(json, r).ok()) << json;
  return r;
}

TEST_F(Scenario, ChromiumExtensionThroughTheHost) {
  const std::string chromium = "/usr/bin/chromium";
  ASSERT_TRUE(base::FileExists(chromium)) << "scripts/setup installs chromium";
  Receiver recv;

  // The unpacked extension: its manifest's key fixes its id.
  std::string der = makePublicKey();
  ASSERT_FALSE(der.empty());
  std::string id = extensionID(der);
  std::string ext = home.path + "/extension";
  ASSERT_TRUE(base::MakeDirs(ext, 0700).ok());
  base::Json m = base::Json::object();
  m["manifest_version"] = 3;
  m["name"] = "QuillFort bridge test";
  m["version"] = "1";
  m["key"] = base::Base64Encode(der);
  m["permissions"] = base::Json::array({"nativeMessaging"});
  // Match patterns without a port cover every port, so the receiver's random one is allowed.
  m["host_permissions"] = base::Json::array({"http://127.0.0.1/*"});
  m["background"] = base::Json{{"service_worker", "worker.js"}};
  ASSERT_TRUE(base::WriteFile(ext + "/manifest.json", m.dump()).ok());
  // The values are spliced unescaped between single quotes, so none may contain a quote or
  // backslash. sendNativeMessage starts a host process for each message, while viaPort sends two
  // through one process, covering both ways of use. The reject on disconnect matters only before
  // all answers are in, since a settled promise ignores it.
  std::string worker = R"(
const RECEIVER = 'http://127.0.0.1:)" + std::to_string(recv.Port()) + R"(';
const HOST = 'com.brelmont.quillfort';
const PAGE = ')" + std::string(kPage) + R"(';
const MAIL = ')" + mailID + R"(';
const SHOP = ')" + shopID + R"(';
async function post(path, value) {
  await fetch(RECEIVER + path, {method: 'POST', body: JSON.stringify(value)});
}
function viaPort(messages) {
  return new Promise((resolve, reject) => {
    const port = chrome.runtime.connectNative(HOST);
    const got = [];
    port.onMessage.addListener((m) => {
      got.push(m);
      if (got.length === messages.length) { port.disconnect(); resolve(got); }
    });
    port.onDisconnect.addListener(() => reject(new Error('disconnected: ' +
        (chrome.runtime.lastError ? chrome.runtime.lastError.message : ''))));
    for (const m of messages) port.postMessage(m);
  });
}
(async () => {
  try {
    await post('/status', await chrome.runtime.sendNativeMessage(HOST, {type: 'status'}));
    await post('/logins', await chrome.runtime.sendNativeMessage(HOST, {type: 'logins', url: PAGE}));
    await post('/fill', await chrome.runtime.sendNativeMessage(HOST, {type: 'fill', url: PAGE, id: MAIL}));
    const both = await viaPort([{type: 'logins', url: PAGE}, {type: 'fill', url: PAGE, id: SHOP}]);
    await post('/port', both);
  } catch (e) {
    await post('/error', String(e));
  }
})();
)";
  ASSERT_TRUE(base::WriteFile(ext + "/worker.js", worker).ok());

  // The browser's profile, with a host manifest that names the built program and admits only
  // this extension (the application's own registration admits only the production one).
  std::string profile = home.path + "/profile";
  base::Json hm = base::Json::object();
  // This name, the manifest's file name and HOST in the worker must agree, or Chromium won't find
  // the host.
  hm["name"] = "com.brelmont.quillfort";
  hm["description"] = "QuillFort test host";
  hm["path"] = env("QF_QUILLFORT_BIN");
  hm["type"] = "stdio";
  // The origin needs its trailing slash, and the id must be the one derived from the key in the
  // extension's manifest.
  hm["allowed_origins"] = base::Json::array({"chrome-extension://" + id + "/"});
  ASSERT_TRUE(base::MakeDirs(profile + "/NativeMessagingHosts", 0700).ok());
  ASSERT_TRUE(base::WriteFile(profile + "/NativeMessagingHosts/com.brelmont.quillfort.json",
                              hm.dump()).ok());

  std::string log = home.path + "/chromium.log";
  // Chromium starts helper processes, so it gets its own group and stop() can end them together.
  // Its standard error goes to the log, which is printed if the answers don't arrive.
  Child browser({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--password-store=basic",
                 "--user-data-dir=" + profile, "--disable-extensions-except=" + ext,
                 "--load-extension=" + ext, "about:blank"},
                envv, /*own_group=*/true, log);
  bool done = recv.WaitFor({"/status", "/logins", "/fill", "/port"}, 90s);
  // The browser is stopped before any ASSERT can leave the test, and before its log is read.
  browser.stop();
  auto got = recv.Got();
  ASSERT_TRUE(done) << "error: " << got["/error"] << "\n" << base::ReadFile(log).value_or("");

  // The same answers as the host program gave when driven directly.
  EXPECT_EQ(parse(got["/status"]), Response{});
  EXPECT_EQ(parse(got["/logins"]), loginsAnswer());
  EXPECT_EQ(parse(got["/fill"]), fillAnswer());
  auto both = base::ParseJson(got["/port"]);
  // Must be fatal, because the lines below index both elements.
  ASSERT_TRUE(both.ok() && both->is_array() && both->size() == 2) << got["/port"];
  EXPECT_EQ(parse((*both)[0].dump()), loginsAnswer());
  EXPECT_EQ(parse((*both)[1].dump()), refusal());
}

}  // namespace
}  // namespace quillfort
