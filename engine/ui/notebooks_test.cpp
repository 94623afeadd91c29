// The notebook routes over a real library, and host Python cells through them with Debian's
// python3: one-shot runs, kernels with their queue, time limits, interrupts, variables, the limit
// on live kernels, idle reaping and the end of every kernel with the console.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "lake/duck.h"
#include "lake/envfake_test.h"
#include "lake/docs/members.h"
#include "lake/tables/replicate.h"
#include "repo/repo.h"
#include "ui/kernels.h"
#include "ui/routes_test.h"
#include "ui/server.h"

namespace vexil::ui {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Whether a process (or a zombie of it) is still there.
bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class NotebookRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("ui-nb");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "nb-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    lake::ResetMemberCaches();
    env_ = {{"VEXIL_PYTHON", "/usr/bin/python3"}, {"VEXIL_KERNEL_GRACE", "1"},
            // Cells that must end get 2 s; the rest room for a slow start on a busy machine.
            {"VEXIL_PYTHON_TIMEOUT", "30"},
            {"TMPDIR", dir_}, {"HOME", dir_}, {"PATH", "/usr/bin:/bin"},
            {"VEXIL_DUCKDB", QF_DUCKDB_BIN}, {"VEXIL_DUCKDB_RSS_MAX", "0"},
            // A secret of the node: no cell may see it.
            {"VEXIL_NODE_SECRET", "hunter2"}};
    lake::SetEnvLookup(lake::testing::EnvFrom(env_, &envMu_));
    s_ = std::make_unique<Server>();
    s_->Repo = r_.get();
    s_->Log = [this](std::string_view line) {
      std::lock_guard<std::mutex> l(envMu_);
      logged_.emplace_back(line);
    };
  }
  void TearDown() override {
    s_.reset();
    lake::SetEnvLookup(nullptr);
    lake::replicateFetchFn.Reset();
    if (r_) (void)r_->Close();
    lake::ResetMemberCaches();
    (void)base::RemoveAll(dir_);
  }
  void Env(const std::string& k, const std::string& v) {
    std::lock_guard<std::mutex> l(envMu_);
    env_[k] = v;
  }

  Recorder Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return Serve(s_->Handler(), method, target, body);
  }
  Json J(const std::string& method, const std::string& target, const std::string& body = "") {
    Recorder w = Do(method, target, body);
    EXPECT_EQ(w.Code(), 200) << target << " " << w.Body;
    return BodyJson(w);
  }
  Json Run(const std::string& notebook, const std::string& source, bool async = false) {
    Json b = Json::object();
    b["source"] = source;
    if (!notebook.empty()) b["notebook"] = notebook;
    if (async) b["async"] = true;
    return J("POST", "/api/kernel/run", b.dump());
  }
  // Polls a run until it is done (bounded), collecting the streamed output; polled is called after
  // each poll that found the run not yet done.
  Json Await(int64_t run, std::string* streamedOut = nullptr, std::string* streamedErr = nullptr,
             const std::function<void()>& polled = nullptr) {
    int64_t out = 0, err = 0;
    const auto guard = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < guard) {
      Json a = J("GET", fmt::format("/api/kernel/output?run={}&out={}&err={}", run, out, err));
      if (a.value("state", "") == "done") return a["result"];
      if (a.contains("out")) {
        if (streamedOut) *streamedOut += a["stdout"].get<std::string>();
        if (streamedErr) *streamedErr += a["stderr"].get<std::string>();
        out = a["out"].get<int64_t>();
        err = a["err"].get<int64_t>();
      }
      if (polled) polled();
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "run " << run << " did not end";
    return Json();
  }
  // Polls a run until its state is want; false if it ended first or the hang guard passed.
  bool AwaitState(int64_t run, const std::string& want) {
    const auto guard = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < guard) {
      const std::string st = J("GET", fmt::format("/api/kernel/output?run={}", run)).value("state", "");
      if (st == want) return true;
      if (st == "done" || st.empty()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Polls a run until its output so far holds text; false if it ended first or the hang guard passed.
  bool AwaitPrinted(int64_t run, const std::string& text) {
    const auto guard = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < guard) {
      Json a = J("GET", fmt::format("/api/kernel/output?run={}&out=0&err=0", run));
      if (a.contains("stdout") && a["stdout"].get<std::string>().find(text) != std::string::npos) return true;
      const std::string st = a.value("state", "");
      if (st == "done" || st.empty()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Polls until the notebook has a kernel: its pid, or 0 once the hang guard passed.
  int AwaitKernelPid(const std::string& notebook) {
    const auto guard = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < guard) {
      if (int pid = KernelPid(notebook)) return pid;
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }
  int KernelPid(const std::string& notebook) {
    Json k = J("GET", "/api/kernels");
    for (auto& row : k["kernels"])
      if (row["notebook"] == notebook) return row["pid"].get<int>();
    return 0;
  }

  std::string dir_;
  std::unique_ptr<repo::Repo> r_;
  std::mutex envMu_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> logged_;
  std::unique_ptr<Server> s_;
};

// ---- Storage and the answers that need no Python ---------------------------------------------------

TEST_F(NotebookRoutes, AnswersTable) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;
  };
  const std::string disabled =
      R"({"error":"Python execution is disabled. Restart the node with VEXIL_ALLOW_PYTHON=1 to run notebook Python cells."})";
  const std::string noRun = R"j({"error":"no such run (it finished more than ten minutes ago, or the node restarted)"})j";
  std::vector<Case> cases = {
      {"GET", "/api/notebooks", "", 200, R"({"notebooks":[]})"},
      {"GET", "/api/notebook?id=x", "", 200, R"({"error":"not found"})"},
      {"GET", "/api/notebook", "", 200, R"({"error":"not found"})"},
      {"POST", "/api/notebook/delete", R"({"id":5})", 400, R"({"error":"id required"})"},
      {"POST", "/api/notebook/delete", R"({"id":""})", 400, R"({"error":"id required"})"},
      {"POST", "/api/notebook/delete", "not json", 400, R"({"error":"id required"})"},
      {"POST", "/api/notebook/delete", R"({"id":"nope"})", 200, R"({"deleted":0,"ok":true})"},
      // Without VEXIL_ALLOW_PYTHON only the two routes that run cells refuse.
      {"POST", "/api/run/python", R"({"source":"1+1"})", 200, disabled},
      {"POST", "/api/kernel/run", R"({"source":"1+1","notebook":"n"})", 200, disabled},
      {"GET", "/api/kernel/output?run=abc", "", 200, noRun},
      {"GET", "/api/kernel/output?run=7&out=x&err=-1", "", 200, noRun},
      {"GET", "/api/kernel/vars?notebook=n", "", 200, R"({"kernel":false,"vars":[]})"},
      {"POST", "/api/kernel/interrupt", R"({"notebook":"n"})", 200, R"({"kernel":"none","ok":true})"},
      {"POST", "/api/kernel/restart", R"({"notebook":"n"})", 200, R"({"ok":true,"stopped":false})"},
      {"POST", "/api/kernel/restart", "[]", 200, R"({"ok":true,"stopped":false})"},
      {"GET", "/api/kernels", "", 200, R"({"idleSeconds":1800,"kernels":[],"max":4})"},
      {"GET", "/api/kernel/nothing", "", 404, R"({"error":"no such endpoint"})"},
      {"DELETE", "/api/notebook", "", 404, R"({"error":"no such endpoint"})"},
  };
  for (const auto& c : cases) {
    Recorder w = Do(c.method, c.target, c.body);
    EXPECT_EQ(w.Code(), c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(w.Body, c.want) << c.method << " " << c.target << " " << c.body;
  }
}

TEST_F(NotebookRoutes, SaveReadListDelete) {
  // Only a name: a fresh UUID, empty cells, no runtime; fields of another type count as missing.
  Json a = J("POST", "/api/notebook", R"({"name":"A","cells":"no","runtime":7})");
  ASSERT_TRUE(a.value("ok", false)) << a;
  const std::string id = a["id"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(J("GET", "/api/notebook?id=" + id).dump(),
            Json::parse(R"({"notebook":{"cells":[],"id":")" + id + R"(","name":"A","runtime":null}})").dump());

  // Saving again under the id replaces the cells; an empty name reads "untitled".
  const std::string cells = R"([{"type":"python","source":"x = 1"},{"type":"markdown","source":"# hi"}])";
  J("POST", "/api/notebook", R"({"id":")" + id + R"(","name":"","cells":)" + cells + R"(,"runtime":"host"})");
  Json got = J("GET", "/api/notebook?id=" + id)["notebook"];
  EXPECT_EQ(got["name"], "untitled");
  EXPECT_EQ(base::CanonicalJson(got["cells"]), base::CanonicalJson(*base::ParseJson(cells)));
  EXPECT_EQ(got["runtime"], "host");

  // A second notebook; rows carry the cell count. The lake's find answers documents without their
  // write time here, so no row has "ts" and the rows keep the order the find gave.
  Json b = J("POST", "/api/notebook", R"({"id":"given-id","name":"B","cells":[{}]})");
  EXPECT_EQ(b["id"], "given-id");
  Json list = J("GET", "/api/notebooks")["notebooks"];
  ASSERT_EQ(list.size(), 2u) << list;
  std::map<std::string, Json> rows;
  for (auto& row : list) rows[row["id"].get<std::string>()] = row;
  EXPECT_EQ(rows["given-id"].dump(), R"({"cells":1,"id":"given-id","name":"B"})");
  EXPECT_EQ(rows[id]["cells"], 2);
  EXPECT_EQ(rows[id]["name"], "untitled");

  EXPECT_EQ(J("POST", "/api/notebook/delete", R"({"id":"given-id"})").dump(), R"({"deleted":1,"ok":true})");
  EXPECT_EQ(J("GET", "/api/notebook?id=given-id").dump(), R"({"error":"not found"})");
  EXPECT_EQ(J("GET", "/api/notebooks")["notebooks"].size(), 1u);
}

TEST_F(NotebookRoutes, ListingFetchesMissingMembersAndFollows) {
  Json a = J("POST", "/api/notebook", R"({"name":"synced"})");
  const std::string id = a["id"].get<std::string>();
  // This node holds the collection's manifest but not its member, as a node that synced the
  // catalog and not yet the data.
  auto members = lake::MembersOf(*r_, "_vexil_notebooks");
  ASSERT_EQ(members.size(), 1u);
  const std::string path = r_->BlobPath(members[0]);
  const std::string away = dir_ + "/away";
  std::filesystem::rename(path, away);
  lake::ResetMemberCaches();
  int fetches = 0;
  lake::replicateFetchFn.Set([&](repo::Repo&, const std::string& hash, const base::Context&) -> base::Status {
    fetches++;
    if (hash != members[0]) return base::Error("unknown member");
    std::filesystem::rename(away, path);
    return {};
  });
  Json list = J("GET", "/api/notebooks");
  ASSERT_EQ(list["notebooks"].size(), 1u) << list;
  EXPECT_EQ(list["notebooks"][0]["name"], "synced");
  EXPECT_EQ(fetches, 1);
  EXPECT_TRUE(lake::IsFollowed(*r_, "_vexil_notebooks"));

  // Reading fetches too; when no peer has the member, the lake's message is the answer.
  std::filesystem::rename(path, away);
  lake::ResetMemberCaches();
  EXPECT_EQ(J("GET", "/api/notebook?id=" + id)["notebook"]["name"], "synced");
  EXPECT_EQ(fetches, 2);
  std::filesystem::rename(path, away);
  lake::ResetMemberCaches();
  lake::replicateFetchFn.Set(
      [&](repo::Repo&, const std::string&, const base::Context&) -> base::Status { return base::Error("no peer"); });
  Json failed = J("GET", "/api/notebooks");
  EXPECT_EQ(failed["notebooks"], Json::array());
  EXPECT_NE(failed.value("error", "").find("needs every member local"), std::string::npos) << failed;
  std::filesystem::rename(away, path);
}

// ---- Settings --------------------------------------------------------------------------------------

TEST(KernelSettings, Table) {
  struct Case {
    std::optional<std::string> max, idle, grace;
    int wantMax;
    std::chrono::nanoseconds wantIdle, wantGrace;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, 4, 30min, 5s},
      {"0", "90", "2s", 0, 90s, 2s},
      {" 7 ", "45m", "1h30m", 7, 45min, 90min},
      {"-1", "0", "-5s", 4, 30min, 5s},
      {"four", "soon", "", 4, 30min, 5s},
      {"2.5", "1.5s", "0s", 4, 1500ms, 5s},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::optional<std::string>> env = {
        {"VEXIL_KERNEL_MAX", c.max}, {"VEXIL_KERNEL_IDLE", c.idle}, {"VEXIL_KERNEL_GRACE", c.grace}};
    lake::SetEnvLookup(lake::testing::EnvFrom(env));
    EXPECT_EQ(kernelMax(), c.wantMax) << c.max.value_or("(none)");
    EXPECT_EQ(kernelIdle(), c.wantIdle) << c.idle.value_or("(none)");
    EXPECT_EQ(kernelGrace(), c.wantGrace) << c.grace.value_or("(none)");
  }
  lake::SetEnvLookup(nullptr);
}

// ---- Host Python through the routes ----------------------------------------------------------------

TEST_F(NotebookRoutes, OneShotCells) {
  Env("VEXIL_ALLOW_PYTHON", "1");
  // No notebook: one-shot, the last expression shown; the node's secret is not in the cell.
  Json v = Run("", "import os\nprint(os.environ.get('VEXIL_NODE_SECRET'))\n6*7");
  EXPECT_EQ(v["stdout"], "None\n42\n") << v;
  EXPECT_EQ(v["code"], 0);
  EXPECT_FALSE(v.contains("kernel"));

  Json raised = J("POST", "/api/run/python", R"j({"source":"def f():\n    raise ValueError('bad')\nf()"})j");
  EXPECT_EQ(raised["code"], 1);
  EXPECT_NE(raised["stderr"].get<std::string>().find("ValueError: bad"), std::string::npos) << raised;

  Env("VEXIL_PYTHON_TIMEOUT", "2");
  Json slow = Run("", "import time\ntime.sleep(30)");
  EXPECT_EQ(slow["code"], -1);
  EXPECT_NE(slow["stderr"].get<std::string>().find("[timed out after 2000 ms]"), std::string::npos) << slow;

  // With no kernels allowed a notebook's cells run one-shot too: nothing carries over.
  Env("VEXIL_PYTHON_TIMEOUT", "30");
  Env("VEXIL_KERNEL_MAX", "0");
  EXPECT_EQ(Run("nb", "x = 5")["code"], 0);
  Json missing = Run("nb", "x");
  EXPECT_EQ(missing["code"], 1);
  EXPECT_NE(missing["stderr"].get<std::string>().find("NameError"), std::string::npos) << missing;
  EXPECT_EQ(J("GET", "/api/kernels")["kernels"], Json::array());
}

TEST_F(NotebookRoutes, KernelKeepsStateAndReportsVariables) {
  Env("VEXIL_ALLOW_PYTHON", "1");
  Json first = Run("nb", "x = 5\nname = 'quill'");
  EXPECT_EQ(first["code"], 0) << first;
  ASSERT_TRUE(first["kernel"].is_object()) << first;
  EXPECT_EQ(first["kernel"]["runs"], 1);
  Json second = Run("nb", "x");
  EXPECT_EQ(second["stdout"], "5\n") << second;
  EXPECT_EQ(second["kernel"]["runs"], 2);
  EXPECT_EQ(second["kernel"]["pid"], first["kernel"]["pid"]);

  Json vars = J("GET", "/api/kernel/vars?notebook=nb");
  EXPECT_EQ(vars["kernel"], true);
  EXPECT_EQ(vars["busy"], false);
  EXPECT_TRUE(vars["at"].is_number());
  std::map<std::string, Json> byName;
  for (auto& v : vars["vars"]) byName[v["name"].get<std::string>()] = v;
  ASSERT_TRUE(byName.count("x")) << vars;
  EXPECT_EQ(byName["x"]["type"], "int");
  EXPECT_EQ(byName["x"]["value"], "5");
  EXPECT_EQ(byName["name"]["size"], "5 chars");

  // "async" as text is not the boolean: the run answers synchronously.
  Json sync = J("POST", "/api/kernel/run", R"({"source":"x + 1","notebook":"nb","async":"true"})");
  EXPECT_EQ(sync["stdout"], "6\n") << sync;

  // A cell's exit(3) ends the cell, not the kernel; a cell that kills its process gets the note.
  Json exited = Run("nb", "import sys\nsys.exit(3)");
  EXPECT_EQ(exited["code"], 3) << exited;
  EXPECT_TRUE(exited["kernel"].is_object());
  EXPECT_EQ(Run("nb", "x")["stdout"], "5\n");
  const int pid = KernelPid("nb");
  Json died = Run("nb", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)");
  EXPECT_EQ(died["code"], -1) << died;
  EXPECT_TRUE(died["kernel"].is_null());
  EXPECT_NE(died["stderr"].get<std::string>().find(
                "[the kernel died (exit -1); its state is gone. The next cell starts a new one]"),
            std::string::npos)
      << died;
  EXPECT_FALSE(alive(pid));
  Json fresh = Run("nb", "x");
  EXPECT_EQ(fresh["code"], 1);
  EXPECT_EQ(fresh["kernel"]["runs"], 1);
}

TEST_F(NotebookRoutes, AsyncRunsQueueAndStream) {
  Env("VEXIL_ALLOW_PYTHON", "1");
  Env("VEXIL_PYTHON_TIMEOUT", "120");
  // The first cell holds until the gate file appears (or a minute has passed).
  const std::string gate = dir_ + "/gate";
  Json a = Run("nb",
               "import os, sys, time\nprint('out-1')\nprint('err-1', file=sys.stderr)\n"
               "for _ in range(1200):\n    if os.path.exists(" + Json(gate).dump() + "):\n        break\n"
               "    time.sleep(0.05)\nprint('out-2')",
               true);
  ASSERT_EQ(a["state"], "queued") << a;
  Json b = Run("nb", "print('second')", true);
  ASSERT_TRUE(b["run"].is_number()) << b;
  EXPECT_GT(b["run"].get<int64_t>(), a["run"].get<int64_t>());
  // The kernel has finished no run yet: no variables and no report time.
  Json none = J("GET", "/api/kernel/vars?notebook=nb");
  EXPECT_EQ(none["kernel"], true);
  EXPECT_EQ(none["vars"], Json::array());
  EXPECT_FALSE(none.contains("at")) << none;

  // While the first runs, the second waits and the kernel row counts it.
  bool sawQueued = false;
  const auto guard = std::chrono::steady_clock::now() + 60s;
  while (!sawQueued && std::chrono::steady_clock::now() < guard) {
    Json second = J("GET", fmt::format("/api/kernel/output?run={}", b["run"].get<int64_t>()));
    Json k = J("GET", "/api/kernels");
    if (second["state"] == "queued" && k["kernels"].size() == 1 && k["kernels"][0]["queued"] == 1 &&
        k["kernels"][0]["state"] == "busy")
      sawQueued = true;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(sawQueued);

  // The gate opens once the first lines have been streamed.
  std::string out, err;
  Json first = Await(a["run"].get<int64_t>(), &out, &err, [&] {
    if (out.find("out-1") != std::string::npos && err.find("err-1") != std::string::npos)
      (void)base::WriteFile(gate, "");
  });
  EXPECT_NE(out.find("out-1"), std::string::npos) << out;
  EXPECT_NE(err.find("err-1"), std::string::npos) << err;
  EXPECT_EQ(first["stdout"], "out-1\nout-2\n");
  EXPECT_EQ(first["stderr"], "err-1\n");
  EXPECT_EQ(Await(b["run"].get<int64_t>())["stdout"], "second\n");
  Json rows = J("GET", "/api/kernels")["kernels"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["runs"], 2);
  EXPECT_EQ(rows[0]["queued"], 0);
  EXPECT_EQ(rows[0]["state"], "idle");
  EXPECT_GT(rows[0]["rssBytes"].get<int64_t>(), 0);
  EXPECT_EQ(rows[0]["gpuMemMB"], 0);

  // With nvidia-smi on the search path the row carries the kernel's GPU memory.
  const int pid = rows[0]["pid"].get<int>();
  std::filesystem::create_directories(dir_ + "/bin");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/gpu.csv", fmt::format("{}, 512\n99999999, 7\n", pid), 0644).ok());
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/bin/nvidia-smi", "#!/bin/sh\ncat " + dir_ + "/gpu.csv\n", 0755).ok());
  Env("PATH", dir_ + "/bin:/usr/bin:/bin");
  EXPECT_EQ(J("GET", "/api/kernels")["kernels"][0]["gpuMemMB"], 512);
}

TEST_F(NotebookRoutes, InterruptsAndTimeLimits) {
  Env("VEXIL_ALLOW_PYTHON", "1");
  Env("VEXIL_PYTHON_TIMEOUT", "30");
  ASSERT_EQ(Run("nb", "kept = 'yes'")["code"], 0);
  EXPECT_EQ(J("POST", "/api/kernel/interrupt", R"({"notebook":"nb"})")["kernel"], "idle");

  // A user interrupt: code 130, the traceback of cells only, the state kept; a second interrupt
  // of the same run starts nothing new (the cell takes a moment to stop, well within the grace).
  Env("VEXIL_KERNEL_GRACE", "20");
  Json loop = Run("nb",
                  "import time\ntry:\n    print('looping', flush=True)\n    while True:\n        pass\n"
                  "except KeyboardInterrupt:\n    time.sleep(1)\n    raise",
                  true);
  ASSERT_TRUE(AwaitPrinted(loop["run"].get<int64_t>(), "looping"));
  EXPECT_EQ(J("POST", "/api/kernel/interrupt", R"({"notebook":"nb"})")["kernel"], "interrupting");
  EXPECT_EQ(J("POST", "/api/kernel/interrupt", R"({"notebook":"nb"})")["kernel"], "interrupting");
  Json stopped = Await(loop["run"].get<int64_t>());
  EXPECT_EQ(stopped["code"], 130) << stopped;
  const std::string tb = stopped["stderr"].get<std::string>();
  EXPECT_NE(tb.find("KeyboardInterrupt"), std::string::npos) << tb;
  EXPECT_NE(tb.find("[interrupted; the kernel and its state are kept]"), std::string::npos) << tb;
  EXPECT_TRUE(stopped["kernel"].is_object());
  EXPECT_EQ(Run("nb", "kept")["stdout"], "'yes'\n");
  Env("VEXIL_KERNEL_GRACE", "1");

  // The time limit interrupts a runaway cell and keeps the kernel.
  Env("VEXIL_PYTHON_TIMEOUT", "2");
  Json limited = Run("nb", "while True:\n    pass");
  EXPECT_EQ(limited["code"], 130) << limited;
  EXPECT_NE(limited["stderr"].get<std::string>().find(
                "[timed out after 2s (VEXIL_PYTHON_TIMEOUT): the cell was interrupted; the kernel and its state are kept]"),
            std::string::npos)
      << limited;
  EXPECT_EQ(Run("nb", "kept")["stdout"], "'yes'\n");

  // A cell that ignores the interrupt is killed one grace after it, and its kernel with it.
  const int pid = KernelPid("nb");
  Json deaf = Run("nb", "import signal, time\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\ntime.sleep(60)");
  EXPECT_EQ(deaf["code"], -1) << deaf;
  EXPECT_TRUE(deaf["kernel"].is_null());
  EXPECT_NE(deaf["stderr"].get<std::string>().find("[timed out after 2s and did not stop within 1s of the interrupt; "
                                                   "the kernel was killed and its state is gone]"),
            std::string::npos)
      << deaf;
  EXPECT_FALSE(alive(pid));

  // A user interrupt that is ignored: killed after the grace with the killed reason.
  Env("VEXIL_PYTHON_TIMEOUT", "30");
  Json deaf2 = Run("nb",
                   "import signal, time\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\nprint('deaf', flush=True)\n"
                   "time.sleep(60)",
                   true);
  ASSERT_TRUE(AwaitPrinted(deaf2["run"].get<int64_t>(), "deaf"));
  EXPECT_EQ(J("POST", "/api/kernel/interrupt", R"({"notebook":"nb"})")["kernel"], "interrupting");
  Json killed = Await(deaf2["run"].get<int64_t>());
  EXPECT_EQ(killed["code"], -1) << killed;
  EXPECT_NE(killed["stderr"].get<std::string>().find(
                "[the cell did not stop within 1s of the interrupt (it is likely inside a C extension); the kernel was "
                "killed and its state is gone]"),
            std::string::npos)
      << killed;
}

TEST_F(NotebookRoutes, LimitOfLiveKernelsAndRestart) {
  Env("VEXIL_ALLOW_PYTHON", "1");
  Env("VEXIL_KERNEL_MAX", "2");
  auto named = [&](const std::string& nb, const std::string& name, const std::string& src) {
    Json b = Json::object();
    b["source"] = src;
    b["notebook"] = nb;
    b["name"] = name;
    return J("POST", "/api/kernel/run", b.dump());
  };
  EXPECT_EQ(named("n1", "zeta", "1")["code"], 0);
  EXPECT_EQ(named("n2", "", "1")["code"], 0);
  // A third notebook is refused, naming the held kernels sorted (a kernel without a name by its
  // notebook id); a notebook that has a kernel still runs.
  EXPECT_EQ(named("n3", "third", "1").dump(),
            Json({{"error",
                   "this node runs at most 2 kernels (VEXIL_KERNEL_MAX) and all are held: n2, zeta. Shut one down from "
                   "its notebook, or wait for the idle limit"}})
                .dump());
  EXPECT_EQ(named("n1", "zeta", "2")["code"], 0);
  Json async = Run("n3", "1", true);
  EXPECT_NE(async.value("error", "").find("at most 2 kernels"), std::string::npos) << async;

  // A restart frees a slot.
  const int pid = KernelPid("n2");
  EXPECT_EQ(J("POST", "/api/kernel/restart", R"({"notebook":"n2"})")["stopped"], true);
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(named("n3", "third", "1")["code"], 0);
  Json rows = J("GET", "/api/kernels")["kernels"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["notebook"], "n1");  // oldest first
  EXPECT_EQ(rows[1]["notebook"], "n3");
  EXPECT_EQ(rows[1]["name"], "third");
}

TEST_F(NotebookRoutes, ARestartEndsTheRunningCellAndTheQueuedOnes) {
  Env("VEXIL_ALLOW_PYTHON", "1");
  ASSERT_EQ(Run("nb", "x = 1")["code"], 0);
  Json running = Run("nb", "import time\ntime.sleep(60)", true);
  Json waiting = Run("nb", "x", true);
  ASSERT_TRUE(AwaitState(running["run"].get<int64_t>(), "running"));
  EXPECT_EQ(J("POST", "/api/kernel/restart", R"({"notebook":"nb"})")["stopped"], true);
  Json ended = Await(running["run"].get<int64_t>());
  EXPECT_EQ(ended["code"], -1) << ended;
  EXPECT_TRUE(ended["kernel"].is_null());
  EXPECT_EQ(Await(waiting["run"].get<int64_t>()).dump(),
            R"({"error":"the kernel was shut down while this cell waited; run it again"})");
  // The next cell starts a new kernel, without the old state.
  Json fresh = Run("nb", "x");
  EXPECT_EQ(fresh["code"], 1);
  EXPECT_EQ(fresh["kernel"]["runs"], 1);
}

TEST_F(NotebookRoutes, ASlowKernelStartHoldsUpNoOtherRoute) {
  Env("VEXIL_ALLOW_PYTHON", "1");
  Env("VEXIL_KERNEL_MAX", "1");
  // An interpreter slow to come up, as a large environment on a cold disk is: it says it began,
  // then holds until the gate file appears. Were the routes below held up by it, the gate would
  // never open and it would give up after a minute, failing the cells.
  const std::string began = dir_ + "/began", gate = dir_ + "/gate";
  const std::string slow = dir_ + "/slowpy";
  ASSERT_TRUE(base::WriteFileAtomic(slow,
                                    fmt::format("#!/bin/sh\n: > {0}\ni=0\nwhile [ ! -e {1} ]; do\n"
                                                "  i=$((i+1)); [ $i -gt 1200 ] && exit 1\n  sleep 0.05\ndone\n"
                                                "exec /usr/bin/python3 \"$@\"\n",
                                                began, gate),
                                    0755)
                  .ok());
  Env("VEXIL_PYTHON", slow);
  Json first, second;
  std::thread a([&] { first = J("POST", "/api/kernel/run", R"({"source":"1+1","notebook":"a","name":"Alpha"})"); });
  for (int i = 0; i < 3000 && !std::filesystem::exists(began); i++) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(began)) << "the interpreter was never started";
  // A second cell of the same notebook waits for that start rather than making a second kernel.
  std::thread a2([&] { second = J("POST", "/api/kernel/run", R"({"source":"2+2","notebook":"a"})"); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(J("GET", "/api/kernels")["kernels"], Json::array());
  EXPECT_EQ(J("POST", "/api/kernel/interrupt", R"({"notebook":"b"})")["kernel"], "none");
  EXPECT_EQ(J("GET", "/api/kernel/vars?notebook=b")["kernel"], false);
  // The slot being filled counts against the limit.
  Json refused = J("POST", "/api/kernel/run", R"({"source":"1","notebook":"b"})");
  EXPECT_NE(refused.value("error", "").find("all are held: Alpha."), std::string::npos) << refused;
  ASSERT_TRUE(base::WriteFile(gate, "").ok());
  a.join();
  a2.join();
  EXPECT_EQ(first["stdout"], "2\n") << first;
  EXPECT_EQ(second["stdout"], "4\n") << second;
  EXPECT_EQ(second["kernel"]["pid"], first["kernel"]["pid"]);
  EXPECT_EQ(J("GET", "/api/kernels")["kernels"].size(), 1u);
}

TEST_F(NotebookRoutes, IdleKernelsAreReaped) {
  Env("VEXIL_ALLOW_PYTHON", "1");
  Env("VEXIL_KERNEL_IDLE", "1");
  Json b = Json::object();
  b["source"] = "1";
  b["notebook"] = "nb";
  b["name"] = "Sales";
  ASSERT_EQ(J("POST", "/api/kernel/run", b.dump())["code"], 0);
  const int pid = KernelPid("nb");
  ASSERT_GT(pid, 0);
  auto reaped = [&] {
    std::lock_guard<std::mutex> l(envMu_);
    return std::find(logged_.begin(), logged_.end(), "kernel: reaped \"Sales\" after 1s idle") != logged_.end();
  };
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); !reaped() && std::chrono::steady_clock::now() < end;) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(reaped());
  EXPECT_TRUE(J("GET", "/api/kernels")["kernels"].empty());
  EXPECT_EQ(J("GET", "/api/kernels")["idleSeconds"], 1);
  EXPECT_FALSE(alive(pid));
}

TEST_F(NotebookRoutes, DoneRunsAreForgottenAfterTenMinutes) {
  Env("VEXIL_ALLOW_PYTHON", "1");
  base::FakeClock clock;
  s_->Clock = &clock;
  Json a = Run("nb", "1", true);
  const int64_t run = a["run"].get<int64_t>();
  EXPECT_EQ(Await(run)["stdout"], "1\n");
  // Readable for 600 s after it finished; forgotten once a later run is accepted after that.
  clock.Advance(599s);
  Await(Run("nb", "2", true)["run"].get<int64_t>());
  EXPECT_EQ(J("GET", fmt::format("/api/kernel/output?run={}", run))["state"], "done");
  clock.Advance(2s);
  EXPECT_EQ(J("GET", fmt::format("/api/kernel/output?run={}", run))["state"], "done");
  Await(Run("nb", "3", true)["run"].get<int64_t>());
  EXPECT_EQ(J("GET", fmt::format("/api/kernel/output?run={}", run)).dump(),
            R"j({"error":"no such run (it finished more than ten minutes ago, or the node restarted)"})j");
}

TEST_F(NotebookRoutes, KernelsEndWithTheConsole) {
  Env("VEXIL_ALLOW_PYTHON", "1");
  Env("VEXIL_PYTHON_TIMEOUT", "3600");
  ASSERT_EQ(Run("a", "1")["code"], 0);
  const int idlePid = KernelPid("a");
  // A busy kernel, a queued run behind it and an interrupt watcher waiting out its grace; the
  // cell, its time limit and the grace all outlast the hang guard below by far.
  Env("VEXIL_KERNEL_GRACE", "3600");
  Json busy = Run("b",
                  "import signal, time\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\nprint('deaf', flush=True)\n"
                  "time.sleep(7200)",
                  true);
  Json queued = Run("b", "1", true);
  ASSERT_TRUE(busy["run"].is_number() && queued["run"].is_number());
  const int busyPid = AwaitKernelPid("b");
  ASSERT_GT(busyPid, 0);
  ASSERT_TRUE(AwaitPrinted(busy["run"].get<int64_t>(), "deaf"));
  EXPECT_EQ(J("POST", "/api/kernel/interrupt", R"({"notebook":"b"})")["kernel"], "interrupting");
  const auto t0 = std::chrono::steady_clock::now();
  s_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 120s) << "ending the console waited for its kernels";
  EXPECT_FALSE(alive(idlePid));
  EXPECT_FALSE(alive(busyPid));
}

}  // namespace
}  // namespace vexil::ui
