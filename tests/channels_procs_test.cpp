// Two engine nodes as separate host-program processes on loopback, driven through their consoles:
// messages with attachments pushed and pulled, and both nodes killed with SIGKILL and restarted
// while messages flow, every acknowledged send arriving exactly once.
//
// QF_CHANNELS_MESSAGES sets how many small messages the first run sends (2,000 by default).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/net.h"
#include "loopback_http.h"

namespace {

using base::Json;
using namespace std::chrono_literals;

// One host program in its directory; killed or stopped by its own id.
class Proc {
 public:
  Proc(std::string cwd, std::string log) : cwd_(std::move(cwd)), log_(std::move(log)) {}
  ~Proc() { Stop(); }
  // Returns right after the fork, before the child is ready, so callers wait with waitUp. It
  // overwrites pid_, so an earlier child must already have been reaped by Kill or Stop, or its id
  // would be lost.
  void Start(const std::vector<std::string>& args) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child leaves through _exit, which skips the exit handlers and stream buffers copied
      // from the test process: 126 for a failed chdir, 127 for a failed execve.
      if (::chdir(cwd_.c_str()) != 0) ::_exit(126);
      // Append mode keeps the output of the run before a kill, so a failure message shows both
      // lives of the node.
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<std::string> a = {QF_BRELMONT_BIN};
      a.insert(a.end(), args.begin(), args.end());
      std::vector<char*> argv;
      // The pointers refer into the strings of a, so a must be complete by now: growing it later
      // could move the strings. The env block below follows the same rule.
      for (auto& x : a) argv.push_back(x.data());
      argv.push_back(nullptr);
      // execve gets this list instead of the test's own environment, so nothing set in the
      // caller's shell reaches the node, and HOME points at its own directory.
      std::vector<std::string> env = {std::string("VEXIL_DUCKDB=") + QF_DUCKDB_BIN, "VEXIL_DUCKDB_RSS_MAX=0",
                                      "PATH=/usr/bin:/bin", "HOME=" + cwd_};
      std::vector<char*> envp;
      for (auto& x : env) envp.push_back(x.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  // The blocking waitpid reaps the child, so the process is gone on return and a new one can take
  // its directory and ports. Setting pid_ to -1 makes a later Stop do nothing.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // 400 polls of 50 ms give the node about 20 seconds to end after SIGTERM; after that Kill
    // forces it.
    for (int i = 0; i < 400; ++i) {
      // With WNOHANG, waitpid returns 0 while the child still runs and its id once it has ended
      // and been reaped.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    Kill();
  }
  std::string Log() const { return base::ReadFile(log_).value_or(""); }

 private:
  std::string cwd_, log_;
  pid_t pid_ = -1;
};

// status stays 0 when no HTTP response came back, and json stays null when the body doesn't parse,
// so callers check these before reading fields.
struct Answer {
  int status = 0;
  std::string body;
  Json json;
};

Answer call(int port, const std::string& method, const std::string& path, const std::string& body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}, std::chrono::seconds limit = 120s) {
  base::HttpRequest r;
  r.method = method;
  r.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  r.body = body;
  r.headers = std::move(headers);
  if (!body.empty()) r.headers.push_back({"Content-Type", "application/json"});
  r.timeout = limit;
  Answer a;
  auto got = base::HttpDo(base::Context::Background(), r);
  if (!got.ok()) return a;
  a.status = got->status;
  a.body = got->body;
  auto j = base::ParseJson(a.body);
  if (j.ok()) a.json = *j;
  return a;
}

// A refused connection gives status 0 and counts as one failed try. The pauses alone add up to two
// minutes (1200 times 100 ms); slow answers, up to 5 seconds each, lengthen that.
bool waitUp(int port) {
  for (int i = 0; i < 1200; ++i) {
    if (call(port, "GET", "/api/channels", "", {}, 5s).status == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// shas keeps the order in which the files were attached, since the tests compare it as a whole
// vector with the digests B reports.
struct Sent {
  std::string id;
  std::vector<std::string> shas;
};

class ChannelProcs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a socket whose peer was just killed would otherwise raise SIGPIPE and end the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    (void)base::InitCrypto();
    dir_ = *base::MakeTempDir("channels-procs");
    ASSERT_TRUE(base::MakeDirs(dir_ + "/a/ops-lib", 0700).ok());
    ASSERT_TRUE(base::MakeDirs(dir_ + "/b/ops-lib", 0700).ok());
    // The ports are chosen once per test and reused at every start, so a restarted node comes back
    // at the address its peer and the test already use.
    const std::vector<int> ports = qftest::FreePorts(4);
    ASSERT_EQ(ports.size(), 4u);
    pa = ports[0];
    ua = ports[1];
    pb = ports[2];
    ub = ports[3];
    a = std::make_unique<Proc>(dir_ + "/a/ops-lib", dir_ + "/a.log");
    b = std::make_unique<Proc>(dir_ + "/b/ops-lib", dir_ + "/b.log");
  }
  void TearDown() override {
    // Both processes are stopped before their directories go. After a failure the directory stays,
    // with the logs and node data.
    a.reset();
    b.reset();
    if (!HasFailure()) (void)base::RemoveAll(dir_);
  }
  void StartA() { a->Start({"ui", "--port", std::to_string(pa), "--ui-port", std::to_string(ua), "--node-name", "alpha"}); }
  // Serves only to restart B: its first start in the test uses "join" with A's invitation instead,
  // and the state in B's directory carries over.
  void StartB() { b->Start({"ui", "--port", std::to_string(pb), "--ui-port", std::to_string(ub), "--node-name", "beta"}); }

  // Sends one message through A's console; the answer's id when the console acknowledged it.
  std::optional<Sent> send(const std::string& ch, const std::string& to, int n, const std::vector<std::string>& files) {
    Json atts = Json::array();
    Sent s;
    for (size_t i = 0; i < files.size(); ++i) {
      atts.push_back(Json{{"name", fmt::format("f{}-{}.bin", n, i)}, {"data", base::Base64Encode(files[i])}});
      s.shas.push_back(base::Sha256Hex(files[i]));
    }
    Json body{{"channel", ch}, {"to", to}, {"body", Json{{"n", n}}}};
    if (!files.empty()) body["attachments"] = std::move(atts);
    Answer r = call(ua, "POST", "/api/channel/send", body.dump(), {}, 600s);
    // Anything but a 200 with an id counts as not acknowledged. The reason is kept in errors,
    // under a lock because several sender threads call this at once.
    if (r.status != 200 || !r.json.is_object() || !r.json.contains("id")) {
      std::lock_guard<std::mutex> l(errMu);
      errors.push_back(fmt::format("{} {}", r.status, r.body.substr(0, 300)));
      return std::nullopt;
    }
    s.id = r.json["id"];
    return s;
  }

  // Reads B's inbox until want ids arrived (or the limit passes): id -> (count, attachment digests).
  struct Got {
    int count = 0;
    std::vector<std::string> shas;
  };
  // cursor and got belong to the caller and carry over between calls: reading resumes after
  // cursor, and counts add up in got. Running into the limit isn't reported here; the caller finds
  // missing ids as a count of 0.
  void readB(const std::string& ch, int64_t& cursor, std::map<std::string, Got>& got, const std::set<std::string>& want,
             std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto missing = [&] {
      for (const auto& id : want)
        if (got.count(id) == 0) return true;
      return false;
    };
    while (missing() && std::chrono::steady_clock::now() < until) {
      Answer w = call(ub, "GET", fmt::format("/api/channel/wait?channel={}&after={}&timeout=5", ch, cursor), "", {}, 60s);
      // A failed or malformed answer leaves cursor where it was, so the next request asks for the
      // same messages and none is skipped.
      if (w.status != 200 || !w.json.contains("messages")) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      int64_t last = cursor;
      for (const Json& m : w.json["messages"]) {
        const int64_t rseq = m["rseq"];
        EXPECT_GT(rseq, last);  // each once, in RSeq order
        last = rseq;
        // The first sight of an id creates its entry with count 0, so the increment makes it 1; a
        // repeated delivery would make it 2 and fail the tests' checks.
        Got& g = got[m["_id"].get<std::string>()];
        ++g.count;
        if (m.contains("attachments")) {
          for (const Json& at : m["attachments"]) {
            g.shas.push_back(at["sha256"]);
            // An attachment must be listed by a path and its digest, without its content inline.
            EXPECT_FALSE(at.value("path", "").empty());
            EXPECT_FALSE(at.contains("data"));
          }
        }
      }
      cursor = w.json["cursor"];
    }
  }

  std::mutex errMu;
  std::vector<std::string> errors;
  std::string dir_;
  int pa = 0, ua = 0, pb = 0, ub = 0;
  std::unique_ptr<Proc> a, b;
};

TEST_F(ChannelProcs, PushPullKillAndRestart) {
  const char* env = std::getenv("QF_CHANNELS_MESSAGES");
  // The count must be at least 301 for message 300 to go out with the 16 MiB file, which the
  // download checks below ask B for.
  const int kMessages = env != nullptr ? std::atoi(env) : 2000;
  StartA();
  ASSERT_TRUE(waitUp(ua)) << a->Log();
  Answer inv = call(ua, "POST", "/api/invite", Json{{"host", fmt::format("127.0.0.1:{}", pa)}}.dump());
  ASSERT_EQ(inv.status, 200) << inv.body;
  b->Start({"join", inv.json["link"], "--port", std::to_string(pb), "--ui-port", std::to_string(ub), "--node-name",
            "beta"});
  ASSERT_TRUE(waitUp(ub)) << b->Log();
  const std::string A = call(ua, "GET", "/api/channels").json["node"];
  const std::string B = call(ub, "GET", "/api/channels").json["node"];
  ASSERT_EQ(A.size(), 64u);
  ASSERT_EQ(B.size(), 64u);
  ASSERT_NE(A, B) << a->Log() << "\n" << b->Log();
  // A's hellos reach B only once B synced; B knows A from the invitation. Wait until A knows B.
  ASSERT_EQ(call(ua, "POST", "/api/channel/open", Json{{"channel", "ops"}, {"from", B}}.dump()).json["ok"], true);
  Answer ob = call(ub, "POST", "/api/channel/open", Json{{"channel", "ops"}, {"from", "any"}}.dump());
  ASSERT_EQ(ob.json["ok"], true) << ob.body;

  // ---- Push: many small messages, some with 1 KiB, 10 MiB and exactly 16 MiB attachments ----
  std::mutex mu;
  std::vector<Sent> sent;
  std::string big16(16 << 20, '\0'), big10(10 << 20, '\0');
  // Bytes vary with their position, so lost or shifted parts change the content. Byte 1, for
  // example, is 2654435761 >> 13 = 324027, whose low eight bits are 187.
  for (size_t i = 0; i < big16.size(); ++i) big16[i] = char((i * 2654435761u) >> 13);
  for (size_t i = 0; i < big10.size(); ++i) big10[i] = char((i * 40503u) >> 7);
  std::atomic<int> next{0};
  std::atomic<int> refused{0};
  auto sender = [&](const std::string& ch, int upto) {
    for (;;) {
      // The atomic increment gives each number to exactly one thread. A thread stops at the first
      // number not below upto, so next must be set back to 0 before another batch.
      const int n = next++;
      if (n >= upto) return;
      std::vector<std::string> files;
      // Picks 7, 207, 407 and so on, ten of the default 2,000 messages. Message 7 carries 1024
      // times the letter h.
      if (n % 200 == 7) files.push_back(std::string(1024, char('a' + n % 26)));
      if (n == 100) files.push_back(big10);
      if (n == 300) files.push_back(big16);
      auto s = send(ch, B, n, files);
      // Taken only after send returns, so the requests themselves run in parallel and just the
      // bookkeeping is serialized.
      std::lock_guard<std::mutex> l(mu);
      if (s) {
        sent.push_back(*s);
      } else {
        ++refused;
      }
    }
  };
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < 16; ++i) ts.emplace_back(sender, "ops", kMessages);
    for (auto& t : ts) t.join();
  }
  // errors and sent can be read without their locks here because every sender thread has been
  // joined.
  ASSERT_EQ(refused.load(), 0) << fmt::format("{}", fmt::join(errors, "\n"));
  ASSERT_EQ(int(sent.size()), kMessages);
  std::map<std::string, Got> got;
  int64_t cursor = 0;
  std::set<std::string> want;
  for (const Sent& s : sent) want.insert(s.id);
  readB("ops", cursor, got, want, 600s);
  fmt::print(stderr, "{} messages sent and received in {:.1f} s\n", kMessages,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  for (const Sent& s : sent) {
    ASSERT_EQ(got[s.id].count, 1) << s.id << "\n" << a->Log() << "\n" << b->Log();
    EXPECT_EQ(got[s.id].shas, s.shas);
  }
  // B serves the 16 MiB file whole and a range of it; A's queue empties.
  const std::string sha16 = base::Sha256Hex(big16);
  Answer whole = call(ub, "GET", "/api/channel/file?sha256=" + sha16);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == big16);
  // Both ends of an HTTP byte range are inclusive, so 1000-1999 is 1000 bytes, matching
  // substr(1000, 1000).
  Answer part = call(ub, "GET", "/api/channel/file?sha256=" + sha16, "", {{"Range", "bytes=1000-1999"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == big16.substr(1000, 1000));
  auto queuesEmpty = [&](int port) {
    for (int i = 0; i < 600; ++i) {
      Answer l = call(port, "GET", "/api/channels");
      // Starting from is_object keeps a failed call, whose json is null, from passing as an empty
      // queue. After that a single channel with queued entries is enough to poll again, for about
      // a minute in all.
      bool empty = l.json.is_object();
      if (empty)
        for (const auto& [name, c] : l.json["channels"].items()) empty = empty && c["queued"].empty();
      if (empty) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  EXPECT_TRUE(queuesEmpty(ua));

  // ---- Pulled: B collects "pull" from A, so A never pushes it ----
  ASSERT_EQ(call(ua, "POST", "/api/channel/open", Json{{"channel", "pull"}, {"from", B}}.dump()).json["ok"], true);
  ASSERT_EQ(call(ub, "POST", "/api/channel/open",
                 Json{{"channel", "pull"}, {"from", "any"}, {"collect_from", A}}.dump()).json["ok"], true);
  sent.clear();
  // The senders share this counter, which the first batch left above its limit; without the reset
  // they would return at once. Numbers 0 to 99 follow, of which only 7 has an attachment.
  next = 0;
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back(sender, "pull", 100);
    for (auto& t : ts) t.join();
  }
  got.clear();
  want.clear();
  for (const Sent& s : sent) want.insert(s.id);
  int64_t pcursor = 0;
  readB("pull", pcursor, got, want, 300s);
  for (const Sent& s : sent) ASSERT_EQ(got[s.id].count, 1) << s.id;
  EXPECT_TRUE(queuesEmpty(ua));

  // ---- SIGKILL: A, then B, killed at random moments while sends flow; restarted ----
  std::mt19937 rng(uint32_t(::getpid()));
  sent.clear();
  got.clear();
  // Continues after the "ops" messages already read, so the cleared got fills only with messages
  // of this phase.
  int64_t kcursor = cursor;
  // Sends go through A's console in both rounds: killing A takes away the sending side, killing B
  // the receiving side.
  for (Proc* victim : {a.get(), b.get()}) {
    next = 0;
    std::atomic<bool> stop{false};
    std::thread ts([&] {
      // Sends until told to stop; those the console did not acknowledge are not counted.
      for (int n = 0; !stop; ++n) {
        std::vector<std::string> files;
        // Sizes and letters differ between messages: n = 3 attaches 1027 bytes of n, n = 13
        // attaches 1037 bytes of q.
        if (n % 10 == 3) files.push_back(std::string(1024 + n, char('k' + n % 7)));
        auto s = send("ops", B, 10'000 + n, files);
        if (s) {
          std::lock_guard<std::mutex> l(mu);
          sent.push_back(*s);
        } else {
          // While A is down each send fails quickly; the pause keeps the loop from spinning until
          // it is back.
          std::this_thread::sleep_for(50ms);
        }
      }
    });
    // Waits 500 to 3499 ms, so the kill lands at a different point of the traffic from run to run.
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + rng() % 3000));
    victim->Kill();
    std::this_thread::sleep_for(500ms);
    if (victim == a.get()) {
      StartA();
      ASSERT_TRUE(waitUp(ua)) << a->Log();
    } else {
      StartB();
      ASSERT_TRUE(waitUp(ub)) << b->Log();
    }
    // Leaves the sender running for another 500 to 1999 ms, so messages also flow after the
    // restart.
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + rng() % 1500));
    // The thread finishes the send it is in and is joined before the next round, so at most one
    // such thread adds to sent.
    stop = true;
    ts.join();
  }
  // Only acknowledged ids are waited for. A send whose answer was lost in the kill can still
  // arrive; it then appears in got and falls under the last duplicate check.
  want.clear();
  for (const Sent& s : sent) want.insert(s.id);
  readB("ops", kcursor, got, want, 600s);
  for (const Sent& s : sent) {
    ASSERT_EQ(got[s.id].count, 1) << s.id << "\n" << a->Log() << "\n" << b->Log();
    EXPECT_EQ(got[s.id].shas, s.shas);
  }
  // Nothing else arrived twice either.
  for (const auto& [id, g] : got) EXPECT_EQ(g.count, 1) << id;
  EXPECT_TRUE(queuesEmpty(ua));
}

}  // namespace
