// The console's transfer and join jobs between nodes on loopback: node A runs in this process
// (its console driven in-process, a transfer-tool seeder beside it), node B is the host program
// "brelmont ui" in a directory of the same name as A's library, started from a directory that
// also holds the transfer tool. B joins A through its console's join job, A pushes to its known
// peers, and B fetches a one-piece and a 40-piece blob through its console.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/net.h"
#include "node/node.h"
#include "node/testutil_test.h"
#include "repo/repo.h"
#include "tests/loopback_http.h"
#include "sync/server.h"
#include "ui/server.h"
#include "xfer/push.h"

namespace vexil {
namespace {

using namespace std::chrono_literals;
using node::testing::Bytes;
using node::testing::Lines;
using node::testing::TempDir;

using qftest::Answer;
using qftest::httpDo;

base::Json parse(const std::string& s) {
  auto j = base::ParseJson(s);
  return j.ok() ? *j : base::Json();
}

// The host program in cwd as a child process; stopped by its id.
class Brelmont {
 public:
  Brelmont(const std::string& bin, const std::string& cwd, const std::string& log) : cwd_(cwd) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<std::string> args = {bin, "ui", "--port", "0", "--ui-port", "0"};
      std::vector<char*> a;
      for (auto& x : args) a.push_back(x.data());
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
  }
  ~Brelmont() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 400; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The console's port once the node-state file names it (0 when it never does).
  int UIPort() {
    for (int i = 0; i < 600; ++i) {
      std::string s = base::ReadFile(cwd_ + "/.vexil/node-state.json").value_or("");
      std::smatch m;
      if (std::regex_search(s, std::regex("\"port\":[1-9]")) &&
          std::regex_search(s, m, std::regex("\"ui\":\"http://127\\.0\\.0\\.1:([0-9]+)\""))) {
        return std::stoi(m[1]);
      }
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  std::string cwd_;
};

// A job's record once it left "running" (polled through the console's job list).
base::Json waitJob(const std::function<Answer()>& jobs, const std::string& key, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  base::Json last;
  while (std::chrono::steady_clock::now() < until) {
    base::Json all = parse(jobs().body);
    if (all.is_object() && all.contains(key)) {
      last = all[key];
      if (last["status"] != "running") return last;
    }
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

int closedPort(const std::string& host) {
  auto l = base::ListenTCP(host + ":0");
  if (!l.ok()) return 0;
  int p = (*l)->Port();
  (void)(*l)->Close();
  return p;
}

TEST(ConsoleJobs, JoinPushAndFetchBetweenNodes) {
  signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  // The host program and the transfer tool side by side, as they are installed (hard links in the
  // build tree, which holds both).
  const std::string bin = fmt::format("{}/console-jobs-bin-{}", QF_TEST_WORK_DIR, ::getpid());
  ASSERT_TRUE(base::MakeDirs(bin, 0755).ok());
  struct RemoveBin {
    std::string path;
    ~RemoveBin() { (void)base::RemoveAll(path); }
  } removeBin{bin};
  for (const auto& [src, name] : {std::pair{std::string(QF_BRELMONT_BIN), "brelmont"},
                                  std::pair{std::string(QF_XFER_BIN), "brelmont-xfer"}}) {
    std::error_code ec;
    std::filesystem::create_hard_link(src, bin + "/" + name, ec);
    if (ec) std::filesystem::copy_file(src, bin + "/" + name, ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // A: a node of library "lib" in this process, with a transfer-tool seeder.
  Lines logA;
  node::Config cfg = node::testing::Desktop(dir.Sub("a"), "lib", "node-a", logA.Logger());
  auto started = node::Node::Start(cfg);
  ASSERT_TRUE(started.ok()) << started.status().message();
  std::unique_ptr<node::Node> a = std::move(started).value();
  repo::Repo& ra = a->Repo();
  // A announces the tool's port from the start; the seeder starts once A holds what B fetches.
  const int xferPort = closedPort("127.0.0.1");
  a->Server()->XferPort = xferPort;
  ui::Handler ha = a->APIServer().Handler();
  auto callA = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    ui::Request r = ui::Request::Make(method, path, body);
    ui::Recorder w;
    ha(r, w);
    return Answer{w.Code(), w.Body};
  };

  // B: the host program in a fresh directory named like A's library, joining through its console.
  const std::string bdir = dir.Sub("b/lib");
  ASSERT_TRUE(base::MakeDirs(bdir, 0755).ok());
  Brelmont b(bin + "/brelmont", bdir, dir.Sub("b.log"));
  const int bui = b.UIPort();
  ASSERT_GT(bui, 0) << base::ReadFile(dir.Sub("b.log")).value_or("");
  Answer inv = callA("POST", "/api/invite", fmt::format(R"({{"host":"127.0.0.1:{}"}})", a->Port()));
  ASSERT_EQ(inv.status, 200) << inv.body;
  const std::string link = parse(inv.body)["link"];
  Answer join = httpDo(bui, "POST", "/api/join", base::Json({{"link", link}}).dump());
  ASSERT_EQ(join.status, 200) << join.body;
  EXPECT_EQ(parse(join.body)["note"], "connecting to 127.0.0.1");
  auto jobsB = [&] { return httpDo(bui, "GET", "/api/jobs"); };
  base::Json joined = waitJob(jobsB, "join", 120s);
  ASSERT_EQ(joined["status"], "done") << joined.dump() << base::ReadFile(dir.Sub("b.log")).value_or("");
  EXPECT_EQ(joined["note"].get<std::string>().rfind("joined node-a (", 0), 0u) << joined.dump();

  // A knows B by now (B's hellos); a peer without a port and one that is down join the list.
  std::string bNode, bRes;
  for (int i = 0; i < 200 && bNode.empty(); ++i) {
    auto peers = ra.KnownPeers(0);
    if (peers.ok()) {
      for (const auto& p : *peers) {
        if (p.Port > 0) {
          bNode = p.NodeID;
          bRes = p.Res;
        }
      }
    }
    if (bNode.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(bNode.empty());
  // B's hellos carry its host's resource report.
  EXPECT_TRUE(std::regex_search(bRes, std::regex("^c=[0-9]+;l=[-0-9.]+;m=-?[0-9]+;d=[0-9]+;s=-1"))) << bRes;
  repo::PeerInfo zero;
  zero.NodeID = "node-without-port";
  zero.Host = "127.0.0.1";
  ASSERT_TRUE(ra.RememberPeer(zero).ok());
  repo::PeerInfo down;
  down.NodeID = "node-down";
  down.Host = "127.0.0.2";
  down.Port = closedPort("127.0.0.2");
  ASSERT_GT(down.Port, 0);
  ASSERT_TRUE(ra.RememberPeer(down).ok());

  // Push from A: B takes it, the port-0 peer is skipped, the down peer is the one failure.
  const std::string pushed = Bytes(300'000, 7);
  ASSERT_TRUE(base::WriteFile(dir.Sub("pushed.bin"), pushed).ok());
  repo::AddOpts po;
  po.Name = "pushed.bin";
  auto ph = ra.AddFileFull(dir.Sub("pushed.bin"), po);
  ASSERT_TRUE(ph.ok());
  Answer push = callA("POST", "/api/push", base::Json({{"hash", ph->Hash}}).dump());
  ASSERT_EQ(push.status, 200) << push.body;
  EXPECT_EQ(parse(push.body)["total"], 3);
  base::Json pj = waitJob([&] { return callA("GET", "/api/jobs"); }, "push:" + ph->Hash, 180s);
  EXPECT_EQ(pj["status"], "done") << pj.dump();
  EXPECT_EQ(pj["done"], 1) << pj.dump();
  EXPECT_EQ(pj["total"], 3);
  ASSERT_TRUE(pj["error"].is_string()) << pj.dump();
  const std::string perr = pj["error"];
  EXPECT_EQ(perr.rfind("127.0.0.2: ", 0), 0u) << perr;
  EXPECT_EQ(perr.find("; "), std::string::npos) << perr;  // one failure only
  EXPECT_NE(logA.CountPrefix("ui: pushed pushed.bin to 127.0.0.1"), 0) << "push not logged";

  // Fetch to B: a one-piece blob and a 40-piece one (through the transfer tool), byte-identical.
  std::vector<std::pair<std::string, std::string>> files = {{"one.bin", Bytes(200'000, 11)},
                                                            {"forty.bin", Bytes((39 << 20) + 12345, 13)}};
  std::vector<std::string> hashes;
  for (const auto& [name, data] : files) {
    ASSERT_TRUE(base::WriteFile(dir.Sub(name), data).ok());
    repo::AddOpts o;
    o.Name = name;
    auto h = ra.AddFileFull(dir.Sub(name), o);
    ASSERT_TRUE(h.ok());
    hashes.push_back(h->Hash);
  }
  auto fr = ra.FileRecord(hashes[1]);
  ASSERT_TRUE(fr.ok());
  ASSERT_EQ((fr->Length + fr->PieceLength - 1) / fr->PieceLength, 40);
  auto seeder = xfer::StartSeeder(ra, bin + "/brelmont-xfer", xferPort);
  ASSERT_TRUE(seeder.ok()) << seeder.status().message();
  // B learns the records by syncing with A through its console.
  Answer synced = httpDo(bui, "POST", "/api/sync", fmt::format(R"({{"host":"127.0.0.1","port":{}}})", a->Port()));
  ASSERT_EQ(synced.status, 200);
  ASSERT_FALSE(parse(synced.body)["synced"][0].contains("error")) << synced.body;
  // B knows A's tool port, so the 40-piece fetch goes to the tool first.
  bool toolKnown = false;
  for (const auto& row : parse(httpDo(bui, "GET", "/api/peers").body)) {
    if (row["port"] == a->Port()) toolKnown = row["xfer_port"] == xferPort;
  }
  EXPECT_TRUE(toolKnown);
  for (size_t i = 0; i < files.size(); ++i) {
    Answer f = httpDo(bui, "POST", "/api/fetch", base::Json({{"hash", hashes[i]}}).dump());
    ASSERT_EQ(f.status, 200) << f.body;
    base::Json fj = waitJob(jobsB, hashes[i], 240s);
    EXPECT_EQ(fj["status"], "done") << files[i].first << ": " << fj.dump();
    Answer blob = httpDo(bui, "GET", "/api/blob/" + hashes[i]);
    EXPECT_EQ(blob.status, 200);
    EXPECT_TRUE(blob.body == files[i].second) << files[i].first << ": " << blob.body.size() << " bytes";
    // Held now: a second fetch makes no job.
    EXPECT_EQ(httpDo(bui, "POST", "/api/fetch", base::Json({{"hash", hashes[i]}}).dump()).body, R"({"status":"done"})");
  }
  const std::string blog = base::ReadFile(dir.Sub("b.log")).value_or("");
  EXPECT_NE(blog.find("ui: fetched forty.bin"), std::string::npos) << blog;

  (*seeder)->Stop();
  ASSERT_TRUE(a->Stop(base::Context::Background()).ok());
}

}  // namespace
}  // namespace vexil
