#include "ui/diag.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "access/access.h"
#include "base/files.h"
#include "base/json.h"
#include "base/net.h"
#include "base/trace.h"
#include "lake/duck.h"
#include "logring/logring.h"
#include "sync/announce.h"
#include "ui/routes_test.h"
#include "ui/server.h"

namespace vexil::ui {
namespace {

using namespace std::chrono_literals;

Recorder call(Server& s, const std::string& method, const std::string& target, const std::string& body = "") {
  return Serve(s.Handler(), method, target, body);
}

base::Json body(const Recorder& w) { return base::ParseJson(w.Body).value_or(base::Json()); }

// ---- The environment listing ------------------------------------------------------------------

TEST(EngineEnv, SecretsAreHiddenAndOnlyEngineNamesListed) {
  const std::string hidden = "(set, hidden)";
  base::Json got = engineEnv({
      "VEXIL_WIDEKEY_THREADS=4",
      "VEXIL_STORE_INIT=CREATE SECRET (TYPE s3, KEY_ID 'a', SECRET 'b')",
      "VEXIL_DUCKDB=/usr/bin/duckdb",
      "XVEXIL_SHOWN=no",
      "vexil_lower=no",
      "PATH=/bin",
      "VEXIL_S3_AUTH=basic abc",
      "VEXIL_CREDFILE=/etc/creds",
      "VEXIL_PRIVATE_DIR=/x",
      "VEXIL_api_token=t0k",
      "VEXIL_DB_PASSWD=pw",
      "VEXIL_EMBEDDER=http://ann:s3cret@10.0.0.2:11434/",
      "VEXIL_UPSTREAM=https://tok@example.test/path?q=a@b",
      "VEXIL_PLAIN_URL=http://10.0.0.2:11434/x@y",
      "VEXIL_TWICE=first",
      "VEXIL_TWICE=last",
      "VEXIL_NOEQUALS",
      "VEXIL_EQ=a=b",
  });
  std::map<std::string, std::string> want = {
      {"VEXIL_CREDFILE", hidden},
      {"VEXIL_DB_PASSWD", hidden},
      {"VEXIL_DUCKDB", "/usr/bin/duckdb"},
      {"VEXIL_EMBEDDER", "http://(hidden)@10.0.0.2:11434/"},
      {"VEXIL_EQ", "a=b"},
      {"VEXIL_NOEQUALS", ""},
      {"VEXIL_PLAIN_URL", "http://10.0.0.2:11434/x@y"},
      {"VEXIL_PRIVATE_DIR", hidden},
      {"VEXIL_S3_AUTH", hidden},
      {"VEXIL_STORE_INIT", hidden},
      {"VEXIL_TWICE", "last"},
      {"VEXIL_UPSTREAM", "https://(hidden)@example.test/path?q=a@b"},
      {"VEXIL_WIDEKEY_THREADS", hidden},
      {"VEXIL_api_token", hidden},
  };
  ASSERT_TRUE(got.is_array());
  ASSERT_EQ(got.size(), want.size()) << got.dump();
  size_t i = 0;
  for (const auto& [name, value] : want) {  // sorted by name, as the listing is
    EXPECT_EQ(got[i]["name"], name);
    EXPECT_EQ(got[i]["value"], value) << name;
    ++i;
  }
}

// ---- GPU reports ----------------------------------------------------------------------------------

class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("diag-tools");
    const char* p = std::getenv("PATH");
    oldPath_ = p != nullptr ? p : "";
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
    resetGPUCache();
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    resetGPUCache();
    (void)base::RemoveAll(dir_);
  }
  void script(const std::string& name, const std::string& body) {
    ASSERT_TRUE(base::WriteFile(dir_ + "/" + name, "#!/bin/sh\n" + body, 0755).ok());
  }
  std::string dir_, oldPath_;
};

TEST_F(FakeTools, NvidiaSmiDevicesWithUnreadableFiguresAsZero) {
  // The fake answers only to the query the report asks for.
  script("nvidia-smi",
         "case \"$1 $2\" in\n"
         "'--query-gpu=name,driver_version,memory.total,memory.used,utilization.gpu,temperature.gpu,power.draw "
         "--format=csv,noheader,nounits') ;;\n"
         "*) exit 9 ;;\nesac\n"
         "printf 'NVIDIA A100-SXM4-40GB, 535.54.03, 40960, 1024, 7, 35, [N/A]\\n"
         "short, line\\n"
         " Tesla T4 , 470.1, 15360, 0, 0, 41, 27.50 \\n\\n'\n");
  auto [devs, found] = gpuNvidia();
  ASSERT_TRUE(found);
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(gpuDeviceJson(devs[0]).dump(),
            R"({"name":"NVIDIA A100-SXM4-40GB","vendor":"NVIDIA","driver":"535.54.03","memTotalMB":40960.0,)"
            R"("memUsedMB":1024.0,"utilPct":7.0,"tempC":35.0,"hasStats":true})");
  EXPECT_EQ(devs[1].Name, "Tesla T4");
  EXPECT_DOUBLE_EQ(devs[1].PowerW, 27.5);
  EXPECT_DOUBLE_EQ(devs[1].UtilPct, 0);

  // The console reports them once and keeps the report.
  Server s;
  auto g = body(call(s, "GET", "/api/debug"))["gpu"];
  EXPECT_EQ(g["present"], true);
  EXPECT_EQ(g["via"], "nvidia-smi");
  EXPECT_EQ(g["gpus"].size(), 2u);
  ::unlink((dir_ + "/nvidia-smi").c_str());
  EXPECT_EQ(gpuInfo().GPUs.size(), 2u);
}

TEST_F(FakeTools, FailingOrSilentToolsFindNothing) {
  // This host has neither tool of its own; a failing nvidia-smi counts as none.
  script("nvidia-smi", "echo 'GPU 0, 1, 2, 3, 4, 5, 6'\nexit 3\n");
  EXPECT_FALSE(gpuNvidia().second);
  EXPECT_FALSE(gpuDarwin().second);
  EXPECT_EQ(gpuReportJson(gpuInfo()).dump(), R"({"present":false,"gpus":[]})");

  auto slow = run(200ms, "/bin/sleep", {"30"});
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.status().message().find("killed"), std::string_view::npos);
  EXPECT_FALSE(run(1s, dir_ + "/absent", {}).ok());
  auto echo = run(2s, "/bin/echo", {"a b", "c"});
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(*echo, "a b c\n");
}

TEST_F(FakeTools, ToolSearchSkipsDirectories) {
  ASSERT_EQ(::mkdir((dir_ + "/qf-diag-tool").c_str(), 0755), 0);
  EXPECT_FALSE(tool("qf-diag-tool").second);
  EXPECT_FALSE(tool("../bin/sh").second);
  script("qf-diag-tool2", "exit 0\n");
  EXPECT_EQ(tool("qf-diag-tool2"), std::make_pair(dir_ + "/qf-diag-tool2", true));
}

TEST(SystemProfiler, CapturedOutput) {
  // As a MacBook with Apple silicon and an older Intel Mac with two GPUs answer.
  const std::string apple = R"({"SPDisplaysDataType":[{"_name":"kHW_AppleM2ProItem","spdisplays_mtlgpufamilysupport":
    "spdisplays_metal3","spdisplays_vendor":"sppci_vendor_Apple","sppci_bus":"spdisplays_builtin",
    "sppci_cores":"19","sppci_device_type":"spdisplays_gpu","sppci_model":"Apple M2 Pro"}]})";
  auto d = parseSystemProfiler(apple, 16384);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(gpuDeviceJson(d[0]).dump(),
            R"({"name":"Apple M2 Pro","vendor":"Apple","memTotalMB":16384.0,"cores":19,"hasStats":false})");

  const std::string intel = R"({"SPDisplaysDataType":[
    {"_name":"Intel UHD Graphics 630","spdisplays_vendor":"Intel","sppci_cores":12},
    {"_name":"AMD Radeon Pro 5500M","sppci_model":"","spdisplays_vendor":"sppci_vendor_AMD","sppci_cores":"many"},
    "not a device"]})";
  d = parseSystemProfiler(intel, 0);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Name, "Intel UHD Graphics 630");
  EXPECT_EQ(d[0].Vendor, "Intel");
  EXPECT_EQ(d[0].Cores, 0);
  EXPECT_EQ(d[1].Name, "AMD Radeon Pro 5500M");
  EXPECT_EQ(d[1].Vendor, "AMD");
  EXPECT_EQ(d[1].Cores, 0);

  for (const char* bad : {"", "not json", "[]", R"({"SPDisplaysDataType":{}})", R"({"other":[]})"}) {
    EXPECT_TRUE(parseSystemProfiler(bad, 1).empty()) << bad;
  }
}

// ---- Trace switches, memory and the snapshot --------------------------------------------------

TEST(DebugRoutes, TraceSwitchesFlipFlagsNotTheEnvironment) {
  using base::trace::Switch;
  const bool was[3] = {base::trace::On(Switch::Sync), base::trace::On(Switch::Pipe), base::trace::On(Switch::Pex)};
  auto envOf = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string("<unset>");
  };
  const std::string envPipeWas = envOf("VEXIL_PIPE_TRACE"), envPexWas = envOf("VEXIL_PEX_DEBUG");
  Server s;
  struct Case {
    std::string body;
    int code;
    std::string answer;
    std::string line;  // written to standard error
  };
  std::vector<Case> cases = {
      {R"({"name":"pipe","on":true})", 200, R"({"name":"pipe","on":true})", "debug: pipe trace on (from the page)\n"},
      {R"({"name":"pipe"})", 200, R"({"name":"pipe","on":false})", "debug: pipe trace off (from the page)\n"},
      {R"({"name":"sync","on":true})", 200, R"({"name":"sync","on":true})", "debug: sync trace on (from the page)\n"},
      {R"({"name":"pex","on":1})", 200, R"({"name":"pex","on":false})", "debug: pex trace off (from the page)\n"},
      {R"({"name":"pex","on":true})", 200, R"({"name":"pex","on":true})", "debug: pex trace on (from the page)\n"},
      {R"({"name":"PIPE","on":true})", 400, R"({"error":"unknown trace: PIPE"})", ""},
      {R"({"name":7,"on":true})", 400, R"({"error":"unknown trace: "})", ""},
      {"not json", 400, R"({"error":"unknown trace: "})", ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto w = call(s, "POST", "/api/debug/trace", c.body);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.Code(), c.code) << c.body;
    EXPECT_EQ(w.Body, c.answer) << c.body;
    EXPECT_EQ(err, c.line) << c.body;
  }
  // The readers see the switches; the environment is left as it was.
  EXPECT_TRUE(sync::TraceOn());
  EXPECT_FALSE(base::trace::On(Switch::Pipe));
  EXPECT_TRUE(base::trace::On(Switch::Pex));
  EXPECT_EQ(envOf("VEXIL_PIPE_TRACE"), envPipeWas);
  EXPECT_EQ(envOf("VEXIL_PEX_DEBUG"), envPexWas);
  EXPECT_EQ(body(call(s, "GET", "/api/debug"))["traces"].dump(), R"({"pex":true,"pipe":false,"sync":true})");

  base::trace::Set(Switch::Sync, was[0]);
  base::trace::Set(Switch::Pipe, was[1]);
  base::trace::Set(Switch::Pex, was[2]);
}

TEST(DebugRoutes, CollectionCountsAndReports) {
  Server s;
  const auto before = body(call(s, "GET", "/api/debug"));
  // Some garbage to hand back.
  { std::vector<std::string> junk(2000, std::string(4096, 'x')); }
  ::testing::internal::CaptureStderr();
  auto w = call(s, "POST", "/api/debug/gc");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "debug: garbage collected from the page\n");
  auto gc = body(w);
  for (const char* k : {"heapInuseBefore", "heapInuseAfter", "sysAfter"}) {
    EXPECT_TRUE(gc[k].is_number_unsigned()) << k << " " << w.Body;
  }
  EXPECT_GT(gc["sysAfter"].get<uint64_t>(), 0u);
  const auto after = body(call(s, "GET", "/api/debug"));
  EXPECT_EQ(after["numGC"].get<uint64_t>(), before["numGC"].get<uint64_t>() + 1);
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  EXPECT_LE(after["lastGCMs"].get<int64_t>(), nowMs);
  EXPECT_GT(after["lastGCMs"].get<int64_t>(), nowMs - 60'000);
}

TEST(DebugRoutes, Snapshot) {
  auto dir = *base::MakeTempDir("diag-snap");
  lake::SetEnvLookup([&](const std::string& n) -> std::optional<std::string> {
    if (n == "VEXIL_EMBED_DIR") return dir;  // nothing installed there
    return std::nullopt;
  });
  Server s;
  s.WirePort = 4242;
  s.UIBind = "127.0.0.1:8080";
  s.Started = std::chrono::system_clock::now() - 90s;
  auto j = body(call(s, "GET", "/api/debug"));
  EXPECT_EQ(j["os"], "linux");
  EXPECT_EQ(j["arch"], "amd64");
  EXPECT_EQ(j["pid"], static_cast<int64_t>(::getpid()));
  EXPECT_EQ(j["wirePort"], 4242);
  EXPECT_EQ(j["uiBind"], "127.0.0.1:8080");
  EXPECT_GE(j["uptimeSec"].get<int64_t>(), 90);
  EXPECT_LT(j["uptimeSec"].get<int64_t>(), 200);
  EXPECT_GE(j["tasks"].get<int64_t>(), 1);
  EXPECT_GE(j["cpus"].get<int64_t>(), 1);
  EXPECT_NE(j["exe"].get<std::string>().find("vexil_ui_test"), std::string::npos);
  EXPECT_FALSE(j["toolchain"].get<std::string>().empty());
  EXPECT_TRUE(j["env"].is_array());
  EXPECT_EQ(j["embedder"].dump(), R"({"builtin":false,"configured":false,"loaded":[],"reachable":false})");
  Server fresh;
  EXPECT_EQ(body(call(fresh, "GET", "/api/debug"))["uptimeSec"], 0);
  lake::SetEnvLookup(nullptr);
  (void)base::RemoveAll(dir);
}

TEST(DebugRoutes, LogPagesAndDeclinedPaths) {
  logring::Ring ring(8);
  for (const char* l : {"one", "two", "three"}) ring.Add(l);
  Server s;
  s.LogRing = &ring;
  auto page = body(call(s, "GET", "/api/log?since=1&limit=1"));
  ASSERT_EQ(page["lines"].size(), 1u);
  EXPECT_EQ(page["lines"][0]["text"], "two");
  EXPECT_EQ(page["next"], 2);
  EXPECT_EQ(page["dropped"], false);
  EXPECT_EQ(page["installed"], logring::Installed());
  // Numbers that do not parse count as 0.
  EXPECT_EQ(body(call(s, "GET", "/api/log?since=-1&limit=x"))["lines"].size(), 3u);
  auto none = body(call(s, "GET", "/api/log?since=3"));
  EXPECT_EQ(none["lines"].dump(), "[]");
  EXPECT_EQ(none["next"], 3);

  struct Case {
    std::string method, path;
    int code;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"POST", "/api/log", 404, R"({"error":"unknown debug endpoint"})"},
      {"GET", "/api/debug/nothing", 404, R"({"error":"unknown debug endpoint"})"},
      {"GET", "/api/debug/gc", 404, R"({"error":"unknown debug endpoint"})"},
      {"POST", "/api/debug", 404, R"({"error":"unknown debug endpoint"})"},
      {"POST", "/api/debug/tasks", 404, R"({"error":"unknown debug endpoint"})"},
      {"POST", "/api/sqlserve", 404, R"({"error":"no such endpoint"})"},
  };
  for (const auto& c : cases) {
    auto w = call(s, c.method, c.path);
    EXPECT_EQ(w.Code(), c.code) << c.method << " " << c.path;
    EXPECT_EQ(w.Body, c.answer) << c.method << " " << c.path;
  }
}

// ---- The task dump --------------------------------------------------------------------------------

TEST(DebugRoutes, TaskDumpNamesThisRequestAndGroupsTwins) {
  // The twins park in a read of a pipe: a call made only there, so once both are inside it their
  // stacks are the same. (A wait on a condition variable shares its system call with the mutex
  // taken on each wake-up, so it could not tell the two apart.)
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<pid_t> parked;
  auto park = [&](const char* name) {
    pthread_setname_np(pthread_self(), name);
    {
      std::lock_guard<std::mutex> lk(mu);
      parked.push_back(::gettid());
    }
    cv.notify_all();
    char c;
    (void)!::read(gate[0], &c, 1);
  };
  std::thread a(park, "qf-twin-a"), b(park, "qf-twin-b");
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return parked.size() == 2; });
  }
  for (pid_t t : parked) {
    for (int i = 0; i < 2000; ++i) {
      auto sc = base::ReadFile(fmt::format("/proc/self/task/{}/syscall", t));
      if (sc.ok() && sc->rfind("0 ", 0) == 0) break;
      std::this_thread::sleep_for(1ms);
    }
  }
  Server s;
  auto w = call(s, "GET", "/api/debug/tasks");
  ::close(gate[1]);  // both reads end
  a.join();
  b.join();
  ::close(gate[0]);

  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.GetHeader("content-type"), "text/plain; charset=utf-8");
  const std::string& d = w.Body;
  int tasks = 0, distinct = 0;
  ASSERT_EQ(std::sscanf(d.c_str(), "%d tasks, %d distinct stacks\n", &tasks, &distinct), 2) << d;
  EXPECT_GE(tasks, 3);
  EXPECT_LT(distinct, tasks);
  // This request's thread comes first, marked, with a stack of its own.
  const std::string self = fmt::format("\n\n1 task: {} \"", ::gettid());
  size_t at = d.find(self);
  ASSERT_NE(at, std::string::npos) << d;
  const size_t eol = d.find('\n', at + 2);
  EXPECT_EQ(d.substr(eol - 15, 15), " (this request)") << d.substr(at, eol - at);
  EXPECT_EQ(d.find("(this request)"), eol - 14);
  EXPECT_EQ(d.compare(eol + 1, 5, "  #0 "), 0);
  EXPECT_LT(at, d.find("qf-twin-a"));
  // The two parked threads share one stack and answered with it.
  size_t twins = d.find("2 tasks:");
  ASSERT_NE(twins, std::string::npos) << d;
  std::string line = d.substr(twins, d.find('\n', twins) - twins);
  EXPECT_NE(line.find("\"qf-twin-a\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"qf-twin-b\""), std::string::npos) << line;
  EXPECT_EQ(d.compare(d.find('\n', twins) + 1, 5, "  #0 "), 0) << d.substr(twins, 200);
  EXPECT_EQ(d.find("did not answer"), std::string::npos) << d;
}

// ---- The SQL-serving probe ------------------------------------------------------------------------

// Runs in a network namespace of its own, so only what the test listens on answers.
TEST(SQLServe, ProbesTheTwoLoopbackPorts) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
      std::fprintf(stderr, "no network namespace here\n");
      ::_exit(3);
    }
    Server s;
    EXPECT_EQ(call(s, "GET", "/api/sqlserve").Body, R"({"flight":false,"flightPort":47820,"pg":false,"pgPort":5433})");
    auto l = base::ListenTCP("127.0.0.1:5433");
    EXPECT_TRUE(l.ok());
    EXPECT_EQ(call(s, "GET", "/api/sqlserve").Body, R"({"flight":false,"flightPort":47820,"pg":true,"pgPort":5433})");
    if (l.ok()) (void)(*l)->Close();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "this machine gives no network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the failures above";
}

// ---- The embedder report --------------------------------------------------------------------------

// An Ollama-style server on loopback answering fixed bodies by path.
class StubEmbedder {
 public:
  explicit StubEmbedder(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    l_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    t_ = std::thread([this] {
      while (true) {
        auto c = l_->Accept();
        if (!c.ok()) return;
        serve(**c);
      }
    });
  }
  ~StubEmbedder() {
    (void)l_->Close();
    t_.join();
  }
  int Port() const { return l_->Port(); }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }

 private:
  void serve(base::Conn& c) {
    std::string in;
    char buf[4096];
    size_t head = std::string::npos;
    while ((head = in.find("\r\n\r\n")) == std::string::npos) {
      auto n = c.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      in.append(buf, *n);
    }
    size_t len = 0;
    if (size_t cl = in.find("Content-Length: "); cl != std::string::npos) len = std::stoul(in.substr(cl + 16));
    while (in.size() < head + 4 + len) {
      auto n = c.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      in.append(buf, *n);
    }
    const std::string line = in.substr(0, in.find("\r\n"));
    std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    while (path.rfind("//", 0) == 0) path.erase(0, 1);
    {
      std::lock_guard<std::mutex> lk(mu_);
      seen_.push_back(line + (in.find("Authorization: Basic ") != std::string::npos ? " (with user)" : ""));
    }
    auto it = answers_.find(path);
    if (it == answers_.end()) return (void)c.Close();  // a dropped connection
    const std::string out = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        it->second.size(), it->second);
    (void)c.Write(out.data(), out.size());
    (void)c.Close();
  }

  std::map<std::string, std::string> answers_;
  std::unique_ptr<base::Listener> l_;
  std::thread t_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class Embedder : public ::testing::Test {
 protected:
  void use(const std::string& url) {
    url_ = url;
    lake::SetEnvLookup([this](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_EMBEDDER") return url_;
      if (n == "VEXIL_EMBED_MODEL") return std::string("nomic-embed-text");
      return std::nullopt;
    });
  }
  void TearDown() override { lake::SetEnvLookup(nullptr); }
  std::string url_;
};

TEST_F(Embedder, ReportFromAnOutsideServer) {
  StubEmbedder stub({
      {"/api/version", R"({"version":"0.5.7"})"},
      {"/api/ps", R"({"models":[{"name":"nomic-embed-text:latest","size":314572800,"size_vram":209715200,
        "expires_at":"2026-12-15T14:00:00Z","details":{"family":"nomic-bert","parameter_size":"137M",
        "quantization_level":"F16"}},{"name":"cpu-only","size":0,"size_vram":0}]})"},
      {"/api/embed", R"({"embeddings":[[0.123456,-1,2.5,0.00004,9]]})"},
  });
  use(fmt::format("http://ann:s3cret@127.0.0.1:{}//", stub.Port()));
  Server s;
  auto e = body(call(s, "GET", "/api/debug"))["embedder"];
  EXPECT_EQ(e.dump(), fmt::format(R"({{"builtin":false,"configured":true,"loaded":[)"
                                  R"({{"expiresAt":"2026-12-15T14:00:00Z","family":"nomic-bert","gpuPct":66,)"
                                  R"("name":"nomic-embed-text:latest","params":"137M","quant":"F16","sizeMB":300,)"
                                  R"("vramMB":200}},{{"gpuPct":0,"name":"cpu-only","sizeMB":0,"vramMB":0}}],)"
                                  R"("model":"nomic-embed-text","reachable":true,"url":"http://(hidden)@127.0.0.1:{}//",)"
                                  R"("version":"0.5.7"}})",
                                  stub.Port()))
      << e.dump();
  auto seen = stub.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "GET /api/version HTTP/1.1 (with user)");
  EXPECT_EQ(seen[1], "GET /api/ps HTTP/1.1 (with user)");

  // The test embedding: blank text embeds the fox sentence.
  for (const char* b : {R"({"text":"   "})", "{}", R"({"text":5})"}) {
    auto t = body(call(s, "POST", "/api/debug/embed", b));
    EXPECT_EQ(t["text"], "the quick brown fox jumps over the lazy dog") << b;
    EXPECT_EQ(t["dims"], 5) << t.dump();
    EXPECT_EQ(t["head"], "0.1235, -1.0000, 2.5000, 0.0000") << t.dump();
    EXPECT_EQ(t["model"], "nomic-embed-text");
    EXPECT_TRUE(t["ms"].is_number_integer());
    EXPECT_FALSE(t.contains("error"));
  }
  EXPECT_EQ(body(call(s, "POST", "/api/debug/embed", R"({"text":" cat "})"))["text"], " cat ");
}

TEST_F(Embedder, FailuresBecomePartOfTheReport) {
  // Answers its version but drops the model listing and the embedding.
  StubEmbedder half(std::map<std::string, std::string>{{"/api/version", "not json"}});
  use(fmt::format("http://ann:s3cret@127.0.0.1:{}", half.Port()));
  Server s;
  auto e = body(call(s, "GET", "/api/debug"))["embedder"];
  EXPECT_EQ(e["reachable"], true);
  EXPECT_FALSE(e.contains("version"));
  ASSERT_TRUE(e.contains("error")) << e.dump();
  EXPECT_EQ(e["loaded"].dump(), "[]");
  auto t = body(call(s, "POST", "/api/debug/embed", R"({"text":"x"})"));
  ASSERT_TRUE(t.contains("error")) << t.dump();
  EXPECT_FALSE(t.contains("dims"));

  // Nobody listening: unreachable, with the reason, and never the password.
  int port = half.Port();
  {
    auto l = base::ListenTCP("127.0.0.1:0");
    port = (*l)->Port();
    (void)(*l)->Close();
  }
  use(fmt::format("http://ann:s3cret@127.0.0.1:{}", port));
  e = body(call(s, "GET", "/api/debug"))["embedder"];
  EXPECT_EQ(e["reachable"], false);
  EXPECT_TRUE(e.contains("error")) << e.dump();
  t = body(call(s, "POST", "/api/debug/embed"));
  EXPECT_TRUE(t.contains("error"));
  for (const auto& j : {e, t}) EXPECT_EQ(j.dump().find("s3cret"), std::string::npos) << j.dump();
}

// ---- Access routes --------------------------------------------------------------------------------

TEST(AccessRoutes, WithoutAGuard) {
  Server s;
  for (const auto& [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/access"}, {"POST", "/api/access"}, {"POST", "/api/access/unban"}, {"DELETE", "/api/access/x"}}) {
    auto w = call(s, m, p, R"({"allow":["10.0.0.1"]})");
    EXPECT_EQ(w.Code(), 200) << m << " " << p;
    EXPECT_EQ(w.Body, R"({"error":"this node has no access guard"})") << m << " " << p;
  }
}

TEST(AccessRoutes, PolicyEditsAndUnban) {
  auto dir = *base::MakeTempDir("diag-access");
  const std::string path = dir + "/access.json";
  ASSERT_TRUE(base::WriteFile(path, R"({"ratePerMinute": 1})").ok());
  Server s;
  auto guard = std::make_shared<access::Guard>(path);
  s.Access = guard;

  auto st = body(call(s, "GET", "/api/access"));
  EXPECT_EQ(st["path"], path);
  EXPECT_EQ(st["policy"]["ratePerMinute"], 1);

  // A ban to lift: two new connections in a minute from one address.
  for (int i = 0; i < 3; ++i) {
    auto a = guard->Admit("10.9.0.7:4000");
    if (a.Release) a.Release();
  }
  ASSERT_TRUE(body(call(s, "GET", "/api/access"))["bans"].contains("10.9.0.7"));
  // A host of another type unbans nothing.
  EXPECT_TRUE(body(call(s, "POST", "/api/access/unban", R"({"host":7})"))["bans"].contains("10.9.0.7"));
  auto un = call(s, "POST", "/api/access/unban", R"({"host":"10.9.0.7"})");
  EXPECT_EQ(un.Code(), 200);
  EXPECT_FALSE(body(un)["bans"].contains("10.9.0.7")) << un.Body;

  // The body replaces the whole policy; fields of other types count as missing.
  auto w = call(s, "POST", "/api/access",
                R"({"allow":["10.1.0.0/16","",5,"loopback"],"deny":"10.2.0.1","maxConnsPerIP":3.9,)"
                R"("ratePerMinute":1e12,"banMinutes":-2.7,"note":7})");
  EXPECT_EQ(w.Code(), 200);
  auto p = body(w)["policy"];
  EXPECT_EQ(p["allow"].dump(), R"(["10.1.0.0/16","loopback"])") << w.Body;
  EXPECT_EQ(p["deny"].dump(), "[]");
  EXPECT_EQ(p["maxConnsPerIP"], 3);
  EXPECT_EQ(p["ratePerMinute"], 2147483647);
  EXPECT_EQ(p["banMinutes"], -2);
  EXPECT_FALSE(p.contains("note") && p["note"] != "");
  auto saved = access::ParsePolicy(*base::ReadFile(path));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->MaxConnsPerIP, 3);
  EXPECT_EQ(saved->Allow.size(), 2u);

  // Refused bodies leave the policy as it was.
  const std::string before = *base::ReadFile(path);
  struct Case {
    std::string body;
    std::string errorStart;
  };
  for (const auto& c : std::vector<Case>{
           {"[1,2]", "invalid JSON body (or larger than the 1048576-byte limit)"},
           {R"({"allow":"x")", "invalid JSON body"},
           {R"({"deny":["not an address"],"note":"keep"})", ""},
       }) {
    auto r = call(s, "POST", "/api/access", c.body);
    EXPECT_EQ(r.Code(), 200) << c.body;
    auto j = body(r);
    ASSERT_TRUE(j.contains("error")) << c.body << " -> " << r.Body;
    EXPECT_EQ(j["error"].get<std::string>().rfind(c.errorStart, 0), 0u) << r.Body;
    EXPECT_EQ(*base::ReadFile(path), before) << c.body;
  }

  for (const auto& [m, p2] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/access/unban"}, {"DELETE", "/api/access"}, {"GET", "/api/access/other"}, {"GET", "/api/accessx"}}) {
    auto r = call(s, m, p2);
    EXPECT_EQ(r.Code(), 404) << m << " " << p2;
    EXPECT_EQ(r.Body, R"({"error":"unknown access endpoint"})") << m << " " << p2;
  }
  (void)base::RemoveAll(dir);
}

// A policy that would shut out the address the request comes from is saved only when confirmed.
TEST(AccessRoutes, ASaveThatShutsOutTheAskerNeedsAConfirm) {
  auto dir = *base::MakeTempDir("diag-access");
  const std::string path = dir + "/access.json";
  Server s;
  s.Access = std::make_shared<access::Guard>(path);
  auto from = [&](const std::string& remote, const std::string& b) {
    Request r = Request::Make("POST", "/api/access", b);
    r.RemoteAddr = remote;
    Recorder w;
    s.Handler()(r, w);
    EXPECT_EQ(w.Code(), 200) << b;
    return body(w);
  };
  struct Case {
    std::string remote, body;
    std::string refusal;  // "" when the policy is saved without a confirm
  };
  for (const auto& c : std::vector<Case>{
           {"10.77.0.1:50000", R"({"deny":["10.77.0.1"]})",
            "this rule would deny the address you are using (10.77.0.1, denied by 10.77.0.1); the console would "
            "stop answering you"},
           {"10.77.0.1:50000", R"({"deny":["lan"]})",
            "this rule would deny the address you are using (10.77.0.1, denied by lan); the console would stop "
            "answering you"},
           {"[fd00::7]:50000", R"({"deny":["fd00::/8"]})",
            "this rule would deny the address you are using (fd00::7, denied by fd00::/8); the console would stop "
            "answering you"},
           {"10.77.0.1:50000", R"({"allow":["192.168.0.0/16"]})",
            "this rule would deny the address you are using (10.77.0.1, not on the allow list); the console would "
            "stop answering you"},
           {"10.77.0.1:50000", R"({"deny":["10.77.0.1"],"confirm":"yes"})",
            "this rule would deny the address you are using (10.77.0.1, denied by 10.77.0.1); the console would "
            "stop answering you"},
           // An entry that does not read is the answer, as the save gives it.
           {"10.77.0.1:50000", R"({"deny":["lan","nonsense"]})",
            "not an address, CIDR, alias (loopback, lan, tailscale) or node:<id>: \"nonsense\""},
           {"10.77.0.1:50000", R"({"deny":["10.77.0.2"],"allow":["10.77.0.1"]})", ""},
           {"127.0.0.1:50000", R"({"deny":["loopback"],"allow":["10.0.0.1"]})", ""},
           {"", R"({"deny":["lan"]})", ""},
       }) {
    ASSERT_TRUE(s.Access->Save({}).ok());
    auto j = from(c.remote, c.body);
    if (c.refusal.empty()) {
      EXPECT_FALSE(j.contains("error")) << c.remote << " " << c.body << " -> " << j.dump();
      EXPECT_NE(j["policy"]["allow"].size() + j["policy"]["deny"].size(), 0u) << c.body;
      continue;
    }
    EXPECT_EQ(base::JsonText(j, "error"), c.refusal) << c.remote << " " << c.body;
    const bool lockout = c.refusal.rfind("this rule", 0) == 0;
    EXPECT_EQ(j.contains("locksOut"), lockout) << j.dump();
    auto kept = s.Access->Policy();
    EXPECT_TRUE(kept.Allow.empty() && kept.Deny.empty()) << c.body;
  }
  // Confirmed, it is saved as asked: the asker knows that the console stops answering them.
  auto j = from("10.77.0.1:50000", R"({"deny":["lan"],"confirm":true})");
  EXPECT_FALSE(j.contains("error")) << j.dump();
  EXPECT_EQ(s.Access->Policy().Deny, std::vector<std::string>{"lan"});
  EXPECT_EQ(s.Access->Admit("10.77.0.1:50001").Reason, "denied by lan");
  (void)base::RemoveAll(dir);
}

}  // namespace
}  // namespace vexil::ui
