// The console's libraries family between engine nodes on loopback: node A (in this process) looks
// at node B's library as a guest, with and without a summary of its catalog, and joins it by running
// the host program, which leaves a node of B's library running beside A with a console that
// answers. Then, in a network namespace of its own, a join finds every port of its range taken.
#include <gtest/gtest.h>
#include <sched.h>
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
#include "hostres/nodestate.h"
#include "invite/invite.h"
#include "node/node.h"
#include "node/testutil_test.h"
#include "repo/repo.h"
#include "tests/loopback_http.h"
#include "ui/server.h"

namespace vexil {
namespace {

using namespace std::chrono_literals;
using base::Json;
using node::testing::Bytes;
using node::testing::Lines;
using node::testing::TempDir;

Json parse(const std::string& s) {
  auto j = base::ParseJson(s);
  return j.ok() ? *j : Json();
}

// Stops the node a library directory's node-state file names, on every way out of the test.
struct StopByState {
  std::string dir;
  ~StopByState() {
    auto [state, present] = hostres::ReadNodeState(dir);
    if (!present || state.Pid <= 0) return;
    ::kill(state.Pid, SIGTERM);
    for (int i = 0; i < 200 && ::kill(state.Pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (::kill(state.Pid, 0) == 0) ::kill(state.Pid, SIGKILL);
  }
};

TEST(LibraryE2E, PeekAndJoinAnotherLibrary) {
  signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  Lines logA, logB;
  // B: library "photos" with a few files, one a collection member by name.
  auto sb = node::Node::Start(node::testing::Desktop(dir.Sub("b/photos"), "photos", "node-b", logB.Logger()));
  ASSERT_TRUE(sb.ok()) << sb.status().message();
  std::unique_ptr<node::Node> b = std::move(sb).value();
  for (const auto& [name, size] : std::vector<std::pair<std::string, size_t>>{
           {"beach.jpg", 3000}, {"hills.jpg", 2000}, {"albums.collection.delta.parquet", 500}}) {
    ASSERT_TRUE(base::WriteFile(dir.Sub(name), Bytes(size, static_cast<uint32_t>(size))).ok());
    repo::AddOpts o;
    o.Name = name;
    ASSERT_TRUE(b->Repo().AddFileFull(dir.Sub(name), o).ok());
  }
  const std::string bID = b->Repo().Config().NodeID;
  auto secret = invite::Issue(dir.Sub("b/photos"));
  ASSERT_TRUE(secret.ok());
  const std::string link = invite::FormatFull("127.0.0.1", b->Port(), "photos", bID, "", *secret);

  // A: library "home"; its console joins with the host program.
  auto sa = node::Node::Start(node::testing::Desktop(dir.Sub("a"), "home", "node-a", logA.Logger()));
  ASSERT_TRUE(sa.ok()) << sa.status().message();
  std::unique_ptr<node::Node> a = std::move(sa).value();
  a->APIServer().JoinBin = QF_BRELMONT_BIN;
  ui::Handler ha = a->APIServer().Handler();
  auto call = [&](const std::string& method, const std::string& path, const Json& body) {
    ui::Request r = ui::Request::Make(method, path, body.is_null() ? "" : body.dump());
    ui::Recorder w;
    ha(r, w);
    return qftest::Answer{w.Code(), w.Body};
  };

  // A guest with the link looks, and with "catalog" gets the summary of B's catalog.
  qftest::Answer peek = call("POST", "/api/library/peek", Json{{"link", link}});
  ASSERT_EQ(peek.status, 200) << peek.body;
  Json p = parse(peek.body);
  EXPECT_EQ(p["library"], "photos");
  EXPECT_EQ(p["peer_node"], bID);
  EXPECT_EQ(p["peer_name"], "node-b");
  EXPECT_FALSE(p.contains("catalog"));
  qftest::Answer withCatalog = call("POST", "/api/library/peek", Json{{"link", link}, {"catalog", true}});
  ASSERT_EQ(withCatalog.status, 200) << withCatalog.body;
  Json c = parse(withCatalog.body)["catalog"];
  ASSERT_TRUE(c.is_object()) << withCatalog.body;
  EXPECT_EQ(c["kinds"]["file"], 2) << c.dump();
  EXPECT_EQ(c["kinds"]["member"], 1) << c.dump();
  EXPECT_EQ(c["collections"], Json::parse(R"([{"bytes":500,"members":1,"name":"albums.collection"}])"));
  EXPECT_EQ(c["top_files"][0]["name"], "beach.jpg");
  EXPECT_EQ(c["bytes_by_kind"]["file"], 5000);
  EXPECT_GE(c["nodes_in_vector"].get<int>(), 1);
  // The expected node id is proven: a link naming another node at B's address is refused though
  // its invitation is good, and a guest without an invitation is refused too.
  qftest::Answer wrongID = call(
      "POST", "/api/library/peek",
      Json{{"link", invite::FormatFull("127.0.0.1", b->Port(), "photos", std::string(64, 'e'), "", *secret)}});
  EXPECT_EQ(wrongID.status, 502) << wrongID.body;
  qftest::Answer noInvite = call("POST", "/api/library/peek",
                                 Json{{"library", "photos"}, {"address", fmt::format("127.0.0.1:{}", b->Port())},
                                      {"node_id", bID}});
  EXPECT_EQ(noInvite.status, 502) << noInvite.body;
  // This very node, named by its id and library, is dialled at its own sync port whatever the
  // address says.
  qftest::Answer self = call("POST", "/api/library/peek",
                             Json{{"library", "home"}, {"address", "203.0.113.1:9"},
                                  {"node_id", a->Repo().Config().NodeID}});
  ASSERT_EQ(self.status, 200) << self.body;
  EXPECT_EQ(parse(self.body)["peer_node"], a->Repo().Config().NodeID);

  // The join runs the host program in a directory beside A's and ends "done".
  StopByState stopJoined{dir.Sub("photos")};
  qftest::Answer join = call("POST", "/api/library/join", Json{{"link", link}});
  ASSERT_EQ(join.status, 200) << join.body;
  Json j = parse(join.body);
  EXPECT_EQ(j["dir"], dir.Sub("photos"));
  Json rec;
  for (int i = 0; i < 1200; ++i) {
    rec = parse(call("GET", "/api/jobs", Json()).body)["join:photos"];
    if (rec.is_object() && rec["status"] != "running") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(rec["status"], "done") << rec.dump();
  EXPECT_EQ(rec["code"], j["ui"]);
  EXPECT_NE(rec["note"].get<std::string>().find("node running as process"), std::string::npos) << rec.dump();
  // The new node's console answers at the address the job names, on B's library.
  std::smatch m;
  const std::string code = rec["code"];
  ASSERT_TRUE(std::regex_match(code, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/")));
  qftest::Answer status = qftest::httpDo(std::stoi(m[1]), "GET", "/api/status", "", 30s);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(parse(status.body)["library"], "photos");
  auto [state, present] = hostres::ReadNodeState(dir.Sub("photos"));
  ASSERT_TRUE(present);
  EXPECT_EQ(state.Port, j["port"].get<int>());

  ASSERT_TRUE(a->Stop(base::Context::Background()).ok());
  ASSERT_TRUE(b->Stop(base::Context::Background()).ok());
}

// Every port of the wire range taken, in a network namespace that only this child process has:
// the join answers 500 and starts nothing.
TEST(LibraryE2E, NoFreePortsForTheNewNode) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto report = [&](const std::string& text) {
      (void)!::write(fds[1], text.data(), text.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNET) != 0) report("skip: no network namespace here");
    std::vector<std::unique_ptr<base::Listener>> taken;
    for (int port = 47910; port <= 47989; ++port) {
      auto l = base::ListenTCP(fmt::format("0.0.0.0:{}", port));
      if (!l.ok()) report("setup: " + l.status().message());
      taken.push_back(std::move(l).value());
    }
    auto r = repo::Repo::Init(dir.Sub("lib"), "home", "here");
    if (!r.ok()) report("setup: " + r.status().message());
    std::string out;
    {
      ui::Server s;
      s.Repo = r->get();
      s.JoinBin = "/bin/true";
      ui::Request req = ui::Request::Make(
          "POST", "/api/library/join", R"({"library":"other","address":"127.0.0.1:1","node_id":")" + std::string(64, 'c') + "\"}");
      ui::Recorder w;
      s.Handler()(req, w);
      out = fmt::format("{} {}", w.Code(), w.Body);
    }
    (void)(*r)->Close();
    report(out);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  if (got.rfind("skip: ", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got, R"(500 {"error":"no free ports in the 479x0 / 75xx ranges"})");
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("other")));
}

}  // namespace
}  // namespace vexil
