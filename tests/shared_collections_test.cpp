// Collections written on two nodes, as two `brelmont` processes on loopback use them: A runs
// `brelmont ui`, B joins it with `brelmont join`, and both write through their consoles.
//
// - The Kafka sink ingests on A, then on B, then on A again: each node reads the offsets the other
//   stored (fetching the offsets collection's members it lacks) and skips what was applied there.
// - An update on A changes a document that B wrote.
// - A find over a collection written on B is refused on A (a query fetches nothing), and the
//   console's members fetch job brings the members with its progress; then the find answers.
// - "Keep here" follows the collection on the host program and the table list says so.
// - An update refused on A while B, the only holder, is down goes through once a round with B
//   succeeds after B is back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "repo/testutil_test.h"
#include "tests/loopback_http.h"

namespace {

using namespace std::chrono_literals;
using base::Json;
using qftest::Answer;
using qftest::httpDo;

Json parse(const std::string& s) {
  auto j = base::ParseJson(s);
  return j.ok() ? *j : Json();
}

// A `brelmont` process in cwd with the arguments; its output goes to log.
class Brelmont {
 public:
  Brelmont(const std::string& cwd, std::vector<std::string> args, const std::string& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<std::string> env = {"VEXIL_DUCKDB=" + std::string(QF_DUCKDB_BIN), "ASAN_OPTIONS=detect_leaks=0",
                                      "PATH=/usr/bin:/bin", "HOME=" + cwd};
      args.insert(args.begin(), QF_BRELMONT_BIN);
      std::vector<char*> a, e;
      for (auto& x : args) a.push_back(x.data());
      a.push_back(nullptr);
      for (auto& x : env) e.push_back(x.data());
      e.push_back(nullptr);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
  }
  ~Brelmont() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Waits (bounded) until the console on port answers its status.
bool answers(int port) {
  for (int i = 0; i < 600; ++i) {
    if (httpDo(port, "GET", "/api/status", "", 5s).status == 200) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

Json post(int port, const std::string& path, const Json& body) {
  return parse(httpDo(port, "POST", path, body.dump()).body);
}

Json ingest(int port, int64_t from, int64_t to) {
  Json recs = Json::array();
  for (int64_t off = from; off < to; ++off)
    recs.push_back({{"partition", 0}, {"offset", off}, {"doc", {{"_id", fmt::format("o{}", off)}, {"n", off}}}});
  return post(port, "/api/ingest",
              {{"group", "g"}, {"topic", "clicks"}, {"target", "clicks"}, {"mode", "collection"}, {"records", recs}});
}

// Syncs both nodes until check holds (bounded).
template <typename F>
bool syncUntil(int a, int b, F check) {
  for (int i = 0; i < 60; ++i) {
    (void)httpDo(b, "POST", "/api/sync", "{}");
    (void)httpDo(a, "POST", "/api/sync", "{}");
    if (check()) return true;
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

int64_t nextOffset(int port) {
  Json o = parse(httpDo(port, "GET", "/api/ingest/offsets?group=g&topic=clicks").body);
  if (!o.contains("offsets") || !o["offsets"].is_array()) return -1;
  for (const auto& x : o["offsets"])
    if (x.value("Partition", -1) == 0) return x.value("Next", int64_t{-1});
  return -1;
}

TEST(SharedCollections, TwoHostProgramsWriteInTurn) {
  signal(SIGPIPE, SIG_IGN);
  vexil::repo::testing::TempDir dir;
  const std::vector<int> ports = qftest::FreePorts(4);
  ASSERT_EQ(ports.size(), 4u);
  const int wireA = ports[0], uiA = ports[1], wireB = ports[2], uiB = ports[3];
  const std::string dirA = dir.Sub("a/shelf"), dirB = dir.Sub("b/shelf");
  ASSERT_TRUE(base::MakeDirs(dirA, 0755).ok());
  ASSERT_TRUE(base::MakeDirs(dirB, 0755).ok());

  Brelmont a(dirA, {"ui", "--port", std::to_string(wireA), "--ui-port", std::to_string(uiA), "--node-name", "a"},
             dir.Sub("a.log"));
  ASSERT_TRUE(answers(uiA)) << base::ReadFile(dir.Sub("a.log")).value_or("");
  std::string link;
  {
    const std::string cmd = fmt::format("cd '{}' && env VEXIL_DUCKDB=x ASAN_OPTIONS=detect_leaks=0 '{}' invite 127.0.0.1:{}",
                                        dirA, QF_BRELMONT_BIN, wireA);
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) link += buf;
    if (p != nullptr) ::pclose(p);
    while (!link.empty() && (link.back() == '\n' || link.back() == '\r')) link.pop_back();
  }
  ASSERT_EQ(link.rfind("vexil://", 0), 0u) << link;
  auto b = std::make_unique<Brelmont>(
      dirB, std::vector<std::string>{"join", link, "--port", std::to_string(wireB), "--ui-port", std::to_string(uiB),
                                     "--node-name", "b"},
      dir.Sub("b.log"));
  ASSERT_TRUE(answers(uiB)) << base::ReadFile(dir.Sub("b.log")).value_or("");

  // The sink on A, then on B (which re-sends two records A applied), then on A again.
  Json first = ingest(uiA, 0, 5);
  ASSERT_FALSE(first.contains("error")) << first.dump();
  ASSERT_TRUE(syncUntil(uiA, uiB, [&] {
    Json t = parse(httpDo(uiB, "GET", "/api/tables").body);
    for (const auto& c : t.value("collections", Json::array()))
      if (c.value("name", "") == "clicks") return true;
    return false;
  })) << "B never saw A's collection";
  Json second = ingest(uiB, 3, 8);
  ASSERT_FALSE(second.contains("error")) << second.dump();
  EXPECT_EQ(second.value("skipped", -1), 2) << second.dump();
  EXPECT_EQ(second.value("records", -1), 3) << second.dump();
  EXPECT_EQ(nextOffset(uiB), 8);
  ASSERT_TRUE(syncUntil(uiA, uiB, [&] {
    Json t = parse(httpDo(uiA, "GET", "/api/tables").body);
    for (const auto& c : t.value("collections", Json::array()))
      if (c.value("name", "") == "clicks" && c.value("local", 0) < c.value("members", 0)) return true;
    return false;
  })) << "A never saw B's writes";
  Json third = ingest(uiA, 6, 10);
  ASSERT_FALSE(third.contains("error")) << third.dump();
  EXPECT_EQ(third.value("skipped", -1), 2) << third.dump();
  EXPECT_EQ(nextOffset(uiA), 10);

  // B writes a document; A's update reads it (fetching B's member) and changes it.
  Json put = post(uiB, "/api/doc/put", {{"collection", "users"}, {"documents", Json::array({{{"_id", "u1"}, {"n", 1}}})}});
  ASSERT_FALSE(put.contains("error")) << put.dump();
  auto seenOnA = [&](const std::string& coll) {
    return syncUntil(uiA, uiB, [&] {
      Json t = parse(httpDo(uiA, "GET", "/api/tables").body);
      for (const auto& c : t.value("collections", Json::array()))
        if (c.value("name", "") == coll && c.value("members", 0) > 0) return true;
      return false;
    });
  };
  ASSERT_TRUE(seenOnA("users"));
  Json upd = post(uiA, "/api/doc/update",
                  {{"collection", "users"}, {"filter", {{"_id", "u1"}}}, {"update", {{"$set", {{"n", 2}}}}}});
  ASSERT_FALSE(upd.contains("error")) << upd.dump();
  Json found = post(uiA, "/api/doc/find", {{"collection", "users"}, {"filter", Json::object()}});
  ASSERT_TRUE(found.contains("documents")) << found.dump();
  ASSERT_EQ(found["documents"].size(), 1u) << found.dump();
  EXPECT_EQ(found["documents"][0].value("n", 0), 2);

  // A query fetches nothing: the refusal stands until the members fetch job has run.
  Json put2 = post(uiB, "/api/doc/put", {{"collection", "notes"}, {"documents", Json::array({{{"_id", "n1"}}})}});
  ASSERT_FALSE(put2.contains("error")) << put2.dump();
  ASSERT_TRUE(seenOnA("notes"));
  Json refused = post(uiA, "/api/doc/find", {{"collection", "notes"}, {"filter", Json::object()}});
  EXPECT_NE(refused.value("error", "").find("needs every member local"), std::string::npos) << refused.dump();
  Json job = post(uiA, "/api/fetch", {{"table", "notes"}});
  ASSERT_EQ(job.value("status", ""), "running") << job.dump();
  EXPECT_GT(job.value("total", 0), 0) << "the job knows the bytes it fetches: " << job.dump();
  Json done;
  for (int i = 0; i < 240; ++i) {
    Json jobs = parse(httpDo(uiA, "GET", "/api/jobs").body);
    done = jobs.value("members:notes", Json());
    if (done.is_object() && done.value("status", "") != "running") break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_EQ(done.value("status", ""), "done") << done.dump();
  EXPECT_EQ(done.value("done", -1), done.value("total", -2)) << done.dump();
  EXPECT_EQ(done.value("note", ""), "1 of 1 member(s) fetched") << done.dump();
  Json transfers = parse(httpDo(uiA, "GET", "/api/transfers").body);
  ASSERT_TRUE(transfers.is_array()) << transfers.dump();
  bool listed = false;
  for (const auto& t : transfers)
    if (t.value("id", "") == "members:notes" && t.value("done", 0) == t.value("total", -1) && t.value("total", 0) > 0)
      listed = true;
  EXPECT_TRUE(listed) << transfers.dump();
  Json now = post(uiA, "/api/doc/find", {{"collection", "notes"}, {"filter", Json::object()}});
  EXPECT_FALSE(now.contains("error")) << now.dump();
  // Nothing left to fetch: the route says done without a job.
  EXPECT_EQ(post(uiA, "/api/fetch", {{"table", "notes"}}).dump(), R"({"status":"done"})");

  // "Keep here" on the host program: followed, and the table list says so.
  Json kept = post(uiA, "/api/table/replicate", {{"table", "users"}});
  EXPECT_NE(kept.value("msg", "").find("kept on this node"), std::string::npos) << kept.dump();
  Json t = parse(httpDo(uiA, "GET", "/api/tables").body);
  EXPECT_EQ(t.value("canKeep", false), true) << t.dump();
  bool followed = false;
  for (const auto& c : t.value("collections", Json::array()))
    if (c.value("name", "") == "users") followed = c.value("followed", false);
  EXPECT_TRUE(followed) << t.dump();
  Json off = post(uiA, "/api/table/replicate", {{"table", "users"}, {"keep", false}});
  EXPECT_FALSE(off.contains("error")) << off.dump();
  t = parse(httpDo(uiA, "GET", "/api/tables").body);
  for (const auto& c : t.value("collections", Json::array())) {
    if (c.value("name", "") == "users") {
      EXPECT_FALSE(c.value("followed", true)) << c.dump();
    }
  }

  // B writes tasks and stops before A fetches the member: A's update is refused and says when it
  // asks again. B comes back; the first update after one sync round with B is accepted, not one
  // a miss window (five minutes) later.
  Json put3 = post(uiB, "/api/doc/put", {{"collection", "tasks"}, {"documents", Json::array({{{"_id", "t1"}, {"done", false}}})}});
  ASSERT_FALSE(put3.contains("error")) << put3.dump();
  ASSERT_TRUE(seenOnA("tasks"));
  b.reset();
  const Json markDone = {{"collection", "tasks"}, {"filter", {{"_id", "t1"}}}, {"update", {{"$set", {{"done", true}}}}}};
  for (int i = 0; i < 2; ++i) {
    Json cut = post(uiA, "/api/doc/update", markDone);
    EXPECT_NE(cut.value("error", "").find("needs every member local"), std::string::npos) << cut.dump();
    EXPECT_NE(cut.value("error", "").find("asked for again in "), std::string::npos) << cut.dump();
  }
  b = std::make_unique<Brelmont>(
      dirB, std::vector<std::string>{"ui", "--port", std::to_string(wireB), "--ui-port", std::to_string(uiB),
                                     "--node-name", "b"},
      dir.Sub("b.log"));
  ASSERT_TRUE(answers(uiB)) << base::ReadFile(dir.Sub("b.log")).value_or("");
  Json round = post(uiA, "/api/sync", Json{{"host", "127.0.0.1"}, {"port", wireB}});
  ASSERT_EQ(round.value("synced", Json::array()).size(), 1u) << round.dump();
  ASSERT_FALSE(round["synced"][0].contains("error")) << round.dump();
  Json healed = post(uiA, "/api/doc/update", markDone);
  EXPECT_FALSE(healed.contains("error")) << "the first update after a round with the holder: " << healed.dump();
  EXPECT_EQ(healed.value("modified", -1), 1) << healed.dump();
}

}  // namespace
