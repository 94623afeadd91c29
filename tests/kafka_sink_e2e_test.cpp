// The Kafka sink and the pipeline controls through a console process on loopback.
//
// Kafka: the simulator below stands in for the outside consumer. It pushes batches of two
// partitions to POST /api/ingest, resuming after every restart from GET /api/ingest/offsets (and
// re-sending a little of what was already applied, as a consumer that lost its place does), while
// the console process is killed with SIGKILL at random moments. At the end every (partition,
// offset) is in the table exactly once.
//
// Pipelines: the serving daemon's stand-in reads the stored pipelines from the same console and
// writes its state file; the placement route shows it running, a pause shows through it, and a
// stopped daemon is no daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/net.h"
#include "lake/duck.h"
#include "lake/tables/views.h"
#include "pipespec/store.h"
#include "repo/repo.h"
#include "tests/loopback_http.h"

namespace {

using namespace std::chrono_literals;
using base::Json;
using namespace vexil;

using qftest::Answer;
using qftest::httpDo;

Json parse(const std::string& s) {
  auto j = base::ParseJson(s);
  return j.ok() ? *j : Json();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("VEXIL_DUCKDB", QF_DUCKDB_BIN, 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    std::vector<char*> a;
    for (const auto& x : args) a.push_back(const_cast<char*>(x.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  return pid;
}

// The console's port once its node-state file names it (0 when it never does).
int consolePort(const std::string& dir, pid_t pid) {
  for (int i = 0; i < 600; ++i) {
    std::string s = base::ReadFile(dir + "/.vexil/node-state.json").value_or("");
    std::smatch m;
    if (std::regex_search(s, m, std::regex("\"ui\":\"http://127\\.0\\.0\\.1:([0-9]+)\"")) &&
        s.find("\"pid\":" + std::to_string(pid)) != std::string::npos) {
      return std::stoi(m[1]);
    }
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

class ConsoleProc {
 public:
  ConsoleProc(std::string dir, std::string log) : dir_(std::move(dir)), log_(std::move(log)) {}
  ~ConsoleProc() { kill(SIGKILL); }
  int start() {
    pid_ = spawn({QF_CONSOLE_NODE, dir_}, log_);
    port_ = consolePort(dir_, pid_);
    return port_;
  }
  void kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  std::string dir_, log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class SinkE2E : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *base::MakeTempDir("kafka-e2e"); }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  std::string dir_;
};

TEST_F(SinkE2E, ExactlyOnceAcrossKills) {
  const int batches = std::getenv("QF_KAFKA_BATCHES") ? std::atoi(std::getenv("QF_KAFKA_BATCHES")) : 200;
  constexpr int kPer = 5;
  const int64_t want = static_cast<int64_t>(batches / 2) * kPer;  // offsets per partition
  const std::string lib = dir_ + "/lib";
  ConsoleProc node(lib, dir_ + "/node.log");
  std::mt19937 rng(std::random_device{}());
  std::map<int, int64_t> next;  // what the simulator believes was committed
  int kills = 0, sent = 0, applied = 0;
  auto started = std::chrono::steady_clock::now();
  while (next[0] < want || next[1] < want) {
    ASSERT_LT(std::chrono::steady_clock::now() - started, 20min) << "the simulator made no way";
    if (node.pid() <= 0) {
      ASSERT_GT(node.start(), 0) << base::ReadFile(dir_ + "/node.log").value_or("");
      // Resume from the stored offsets.
      Json offs = parse(httpDo(node.port(), "GET", "/api/ingest/offsets?group=sim&topic=clicks").body);
      ASSERT_TRUE(offs["offsets"].is_array()) << offs.dump();
      for (const auto& o : offs["offsets"]) next[o["Partition"].get<int>()] = o["Next"].get<int64_t>();
    }
    // Every few batches a kill at a random moment of the batch being sent: before, inside or
    // after its commit.
    std::thread killer;
    if (std::uniform_int_distribution<int>(0, 5)(rng) == 0) {
      const pid_t victim = node.pid();
      const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(rng));
      killer = std::thread([victim, delay] {
        std::this_thread::sleep_for(delay);
        ::kill(victim, SIGKILL);
      });
    }
    const int p = next[0] <= next[1] ? 0 : 1;
    // Sometimes start two below the believed position: a replay the sink must skip.
    int64_t from = std::max<int64_t>(0, next[p] - (std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 2 : 0));
    Json recs = Json::array();
    for (int64_t off = from; off < std::min(from + kPer, want); ++off) {
      recs.push_back({{"partition", p}, {"offset", off}, {"timestamp", 1000 + off},
                      {"doc", {{"n", off % 3 == 0 ? Json("text") : Json(off)}, {"s", fmt::format("p{}o{}", p, off)}}}});
    }
    Json body = {{"group", "sim"}, {"topic", "clicks"}, {"target", "clicks"},
                 {"schema", Json::array({{{"name", "n"}, {"type", "BIGINT"}}, {{"name", "s"}, {"type", "VARCHAR"}}})},
                 {"records", recs}};
    ++sent;
    Answer a = httpDo(node.port(), "POST", "/api/ingest", body.dump());
    const bool killed = killer.joinable();
    if (killed) killer.join();
    if (a.status != 0) {
      // An answer is an acknowledgement, even when the node died right after sending it.
      Json res = parse(a.body);
      ASSERT_FALSE(res.contains("error")) << a.body;
      if (res["applied"] == true) ++applied;
      for (const auto& o : res["offsets"]) next[o["Partition"].get<int>()] = o["Next"].get<int64_t>();
    }
    if (a.status == 0 || killed) {
      // Gone: a batch without an answer counts as not acknowledged and is sent again after the
      // restart, from the offsets the node stored.
      node.kill(SIGKILL);
      ++kills;
    }
  }
  node.kill(SIGKILL);
  std::fprintf(stderr, "kafka e2e: %d batches sent, %d applied, %d kills\n", sent, applied, kills);

  lake::SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
    if (n == "VEXIL_DUCKDB") return std::string(QF_DUCKDB_BIN);
    return std::nullopt;
  });
  auto r = repo::Repo::Open(lib);
  ASSERT_TRUE(r.ok()) << r.status().message();
  auto out = lake::SqlRun(**r,
                          "SELECT count(*) AS n, count(DISTINCT _kafka_partition * 1000000000 + _kafka_offset) AS d, "
                          "count(n) AS typed, min(_kafka_offset) AS lo, max(_kafka_offset) AS hi FROM clicks",
                          true);
  ASSERT_TRUE(out.ok()) << out.status().message();
  Json row = parse(*out)[0];
  EXPECT_EQ(row["n"], 2 * want) << row.dump();
  EXPECT_EQ(row["d"], 2 * want);
  EXPECT_EQ(row["lo"], 0);
  EXPECT_EQ(row["hi"], want - 1);
  EXPECT_EQ(row["typed"].get<int64_t>(), 2 * (want - (want + 2) / 3));  // every third "n" was text
  (void)(*r)->Close();
  lake::SetEnvLookup(nullptr);
}

TEST_F(SinkE2E, DaemonStandInAndControls) {
  const std::string lib = dir_ + "/lib";
  {
    auto r = repo::Repo::Init(lib, "pipe-lib", "ops-node");
    ASSERT_TRUE(r.ok());
    lake::SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return std::string(QF_DUCKDB_BIN);
      return std::nullopt;
    });
    auto s = pipespec::SpecFromJson(parse(R"({"version":1,"name":"etl","nodes":[{"id":"s","type":"source","attrs":{"collection":"ev"}},
      {"id":"t","type":"target","attrs":{"collection":"out"}}],"links":[{"from":"s","to":"t"}]})"));
    ASSERT_TRUE(s.ok());
    auto saved = pipespec::Save(**r, *s);
    ASSERT_TRUE(saved.err.ok()) << saved.err.message();
    lake::SetEnvLookup(nullptr);
    (void)(*r)->Close();
  }
  ConsoleProc node(lib, dir_ + "/node.log");
  const int port = node.start();
  ASSERT_GT(port, 0);
  const pid_t daemon = spawn({QF_SERVE_DAEMON, std::to_string(port), lib}, dir_ + "/daemon.log");
  auto waitDaemon = [&](const std::function<bool(Json)>& ok) {
    Json last;
    for (int i = 0; i < 100; ++i) {
      last = parse(httpDo(port, "GET", "/api/pipeline/placement").body);
      if (ok(last)) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << last.dump();
    return false;
  };
  auto status = [](Json p) {
    Json d = p["self"]["daemon"];
    return d.is_object() && d["pipelines"].size() == 1 ? d["pipelines"][0]["status"].get<std::string>() : std::string();
  };
  EXPECT_TRUE(waitDaemon([&](Json p) { return status(p) == "running"; }));
  Answer a = httpDo(port, "POST", "/api/pipeline/control", R"({"name":"etl","action":"pause"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(waitDaemon([&](Json p) { return status(p) == "paused"; }));
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  EXPECT_TRUE(waitDaemon([](Json p) { return !p["self"].contains("daemon"); }));
}

}  // namespace
