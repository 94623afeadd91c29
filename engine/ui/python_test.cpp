/*
 * Sends requests through the server's handler and compares status codes, headers, bodies and the
 * state left on disk. Each test gets a fresh temporary directory, a faked environment and its own
 * server, but the install state behind the routes belongs to the process and carries over from
 * test to test. Installs copy from a release folder, which a test can swap for a folder of links
 * and then spoil. Since an install runs in the background, the helpers poll the status route until
 * it ends, and teardown does so too before it takes anything away.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "lake/duck.h"
#include "lake/envfake_test.h"
#include "lake/python/pyodide.h"
#include "pyhost/programs.h"
#include "repo/repo.h"
#include "ui/routes_test.h"
#include "ui/server.h"

namespace vexil::ui {
namespace {

namespace fs = std::filesystem;
using base::Json;

// A console without a library whose browser runtime lives in a directory of the test's own.
class PythonRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = *base::MakeTempDir("python-routes");
    // Only named here, not created; the tests start with no runtime directory.
    dir_ = tmp_ + "/runtime";
    env_ = {{"VEXIL_PYODIDE_DIR", dir_},
            {"VEXIL_PYTHON", "/usr/bin/python3"},
            {"VEXIL_PYTHON_DIR", tmp_ + "/python"},
            {"PATH", "/usr/bin:/bin"},
            {"HOME", tmp_}};
    // The lookup reads env_ at each call, so setEnv takes effect in the middle of a test. TearDown
    // must remove it before env_ and envMu_ go away.
    lake::SetEnvLookup(lake::testing::EnvFrom(env_, &envMu_));
  }
  void TearDown() override {
    // The order matters: a running install still uses the server, the environment and the
    // directory, so it has to end before they are taken down.
    waitInstalled();
    server_.reset();
    lake::SetEnvLookup(nullptr);
    lake::SetPyodideBaseForTest("");
    (void)base::RemoveAll(tmp_);
  }
  void setEnv(const std::string& k, const std::string& v) {
    // A job may be reading the environment at the same moment.
    std::lock_guard<std::mutex> l(envMu_);
    env_[k] = v;
  }
  Recorder call(const std::string& method, const std::string& target, const std::string& body = "",
                const std::map<std::string, std::string>& headers = {}) {
    return Serve(server_->Handler(), method, target, body, headers);
  }
  Json json(const Recorder& w) {
    return BodyJson(w);
  }
  Json browser() { return json(call("GET", "/api/python/status"))["browser"]; }
  // Waits for the install in flight, if any, and answers the browser status.
  Json waitInstalled() {
    // Lets TearDown call this even when a test has already dropped its server.
    if (!server_) return Json();
    // A hang guard only: an install copies and hashes some 13 MB, which a sanitised build on a busy
    // machine can take well over half a minute to do.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < end) {
      Json b = browser();
      if (!b.value("installing", false)) return b;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // ASSERT macros need a function that returns void, so the failure is recorded this way and an
    // empty answer returned.
    ADD_FAILURE() << "the install did not end";
    return Json();
  }
  Json install(const std::string& body = "") {
    Json started = json(call("POST", "/api/python/install", body));
    // An exact match: an answer with "already" would mean that an earlier install was still
    // running, and fails here.
    EXPECT_EQ(started, (Json{{"ok", true}})) << started.dump();
    return waitInstalled();
  }
  // A source folder linking the release's core files, for a test to doctor.
  std::string releaseCopy() {
    const std::string src = tmp_ + "/release/";
    // Puts the base back to the default before the folder it may point to is removed.
    lake::SetPyodideBaseForTest("");
    fs::remove_all(src);
    fs::create_directories(src);
    // Links save copying the large files, but writing through one would change the checkout's own
    // release. A test must therefore remove a link before it puts a file in its place.
    for (const auto& f : lake::pyodideCore()) fs::create_symlink(release_ + f.Name, src + f.Name);
    return src;
  }

  std::string tmp_, dir_;
  // Read when the fixture is built, before a test changes the base. File names are appended
  // directly, so it has to end with a slash.
  const std::string release_ = lake::pyodideBase();  // the checkout's copy of the release
  std::mutex envMu_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Server> server_ = std::make_unique<Server>();
};

TEST_F(PythonRoutes, InstallRunsOnceAtATimeAndReportsItsEnd) {
  // The lock file arrives through a pipe, so the install waits there until the test writes it.
  const std::string src = releaseCopy();
  fs::remove(src + "pyodide-lock.json");
  // Opening a pipe to read waits for a writer, which holds the install at a known point without
  // sleeps or timing.
  ASSERT_EQ(::mkfifo((src + "pyodide-lock.json").c_str(), 0600), 0);
  lake::SetPyodideBaseForTest(src);

  Json before = browser();
  EXPECT_EQ(before["installed"], false);
  EXPECT_EQ(before["version"], "314.0.7");
  EXPECT_EQ(before["dir"], dir_);
  EXPECT_EQ(before["defaultPackages"], Json::array());
  // The progress text belongs to the process, so it is empty only while no install has run in it
  // yet; this test comes first in the file.
  EXPECT_EQ(before["progress"], "");
  EXPECT_FALSE(before.contains("error"));

  // Neither the blank nor the number is a package name, so this asks for the core files alone.
  EXPECT_EQ(json(call("POST", "/api/python/install", "{\"packages\": [\" \", 5]}")), (Json{{"ok", true}}));
  EXPECT_EQ(base::CanonicalJson(json(call("POST", "/api/python/install"))), R"({"already":true,"ok":true})");
  Json during = browser();
  EXPECT_EQ(during["installing"], true);
  // Either text may show, depending on how far the job has come; it cannot get past the lock file.
  EXPECT_TRUE(during["progress"] == "starting" || during["progress"] == "fetching pyodide-lock.json") << during;
  {
    // This open waits in turn until the install opens the pipe to read. Closing the stream at the
    // end of the block gives the reader its end of file, so the wait below must stay outside the
    // block.
    std::ofstream fifo(src + "pyodide-lock.json", std::ios::binary);
    std::ifstream real(release_ + "pyodide-lock.json", std::ios::binary);
    fifo << real.rdbuf();
  }
  Json after = waitInstalled();
  EXPECT_EQ(after["installed"], true) << after;
  EXPECT_EQ(after["progress"], "installed");
  EXPECT_EQ(after["files"], 6);
  EXPECT_EQ(after["packages"], Json::array());  // blank and non-text names were dropped
  EXPECT_GT(after["bytes"].get<int64_t>(), 13'000'000);
  EXPECT_FALSE(after.contains("error"));
  // No further wait is needed: the job is marked done before the status stops saying that an
  // install runs.
  auto job = server_->jobCopy("python-install");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Status, "done");
}

TEST_F(PythonRoutes, FailedInstallsShowTheirCause) {
  struct Case {
    const char* name;
    std::string body;
    // Spoils the source folder before the install; null when the package list alone causes the
    // failure.
    std::function<void(const std::string& src)> doctor;
    std::string err;  // the error's beginning
  };
  // The last case names a package the lock knows, but the linked folder holds just the core files,
  // so its wheel cannot be opened.
  const std::vector<Case> cases = {
      {"tampered source file", "",
       [](const std::string& src) {
         // Removes the link first, so the write makes a new file and leaves the real release as it
         // is.
         fs::remove(src + "pyodide.js");
         ASSERT_TRUE(base::WriteFile(src + "pyodide.js", "console.log(1)\n").ok());
       },
       "pyodide.js: digest 3879a5d930ae, expected 3141b814715a (the release changed under its version; refusing)"},
      {"unknown package", R"({"packages": [" nosuch "]})", nullptr, "package \"nosuch\" is not in Pyodide 314.0.7"},
      {"unreachable package", R"({"packages": ["six"]})", nullptr, "six-1.17.0-py2.py3-none-any.whl: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = releaseCopy();
    if (c.doctor) c.doctor(src);
    lake::SetPyodideBaseForTest(src);
    Json b = install(c.body);
    EXPECT_EQ(b["installed"], false);
    EXPECT_EQ(b["progress"], "failed");
    // Compares the beginning only, since the open error goes on with text that is not fixed here.
    EXPECT_EQ(b.value("error", "").rfind(c.err, 0), 0u) << b;
    EXPECT_EQ(server_->jobCopy("python-install")->Status, "error");
    if (c.doctor) {
      EXPECT_FALSE(fs::exists(dir_ + "/pyodide.js")) << "the refused copy is removed";
    }
  }
  // A good install afterwards clears the error.
  lake::SetPyodideBaseForTest("");
  Json ok = install();
  EXPECT_EQ(ok["installed"], true);
  EXPECT_FALSE(ok.contains("error")) << ok;
}

TEST_F(PythonRoutes, RuntimeFilesAreServedOnlyWhenTheyAreTheRelease) {
  ASSERT_EQ(install()["installed"], true);
  const std::string mjs = *base::ReadFile(dir_ + "/pyodide.mjs");
  const int64_t n = int64_t(mjs.size());
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    int code;
    std::string type;  // "" : no content type
    std::string body;  // "*": not compared
    std::string contentRange;
  };
  // Written out rather than computed, so the test also pins the release's bytes; a new release
  // needs a new value.
  const std::string etag = "\"6f1d60f7bf529beb300f0f47983c921d3982363640ba20af0e38efdddbc66109\"";
  const std::string nf = "404 page not found\n";
  // The range cases count from n: with n = 100, "bytes=-5" is 95-99, "bytes=10-" is 10-99, and
  // "bytes=100-" starts one past the last byte and gets 416.
  const std::vector<Case> cases = {
      {"/pyodide/pyodide.mjs", {}, 200, "text/javascript", mjs, ""},
      {"/pyodide/pyodide.js", {}, 200, "text/javascript", "*", ""},
      {"/pyodide/pyodide.asm.wasm", {}, 200, "application/wasm", "*", ""},
      {"/pyodide/python_stdlib.zip", {}, 200, "application/zip", "*", ""},
      {"/pyodide/pyodide-lock.json", {}, 200, "application/json", "*", ""},
      {"/pyodide/pyodide.mjs", {{"range", "bytes=0-9"}}, 206, "text/javascript", mjs.substr(0, 10),
       "bytes 0-9/" + std::to_string(n)},
      {"/pyodide/pyodide.mjs", {{"range", "bytes=-5"}}, 206, "text/javascript", mjs.substr(mjs.size() - 5),
       fmt::format("bytes {}-{}/{}", n - 5, n - 1, n)},
      {"/pyodide/pyodide.mjs", {{"range", "bytes=10-"}}, 206, "text/javascript", mjs.substr(10),
       fmt::format("bytes 10-{}/{}", n - 1, n)},
      {"/pyodide/pyodide.mjs", {{"range", fmt::format("bytes={}-", n)}}, 416, "text/plain; charset=utf-8", "*",
       fmt::format("bytes */{}", n)},
      {"/pyodide/pyodide.mjs", {{"range", "bytes=0-9"}, {"if-range", "\"other\""}}, 200, "text/javascript", mjs, ""},
      {"/pyodide/pyodide.mjs", {{"if-none-match", etag}}, 304, "", "", ""},
      {"/pyodide/pyodide.mjs", {{"if-none-match", "\"x\", " + etag}}, 304, "", "", ""},
      {"/pyodide/pyodide.mjs", {{"if-modified-since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304, "", "", ""},
      {"/pyodide/pyodide.mjs", {{"if-modified-since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200, "text/javascript", mjs, ""},
      {"/pyodide/pyodide.mjs", {{"if-none-match", "\"x\""}, {"if-modified-since", "Fri, 01 Jan 2100 00:00:00 GMT"}},
       200, "text/javascript", mjs, ""},
      // Refusals: no name, a separator, a leading dot, names that are not the release's.
      {"/pyodide/", {}, 404, "text/plain; charset=utf-8", nf, ""},
      {"/pyodide/../x", {}, 404, "text/plain; charset=utf-8", nf, ""},
      {"/pyodide/%2e%2e%2fpyodide.mjs", {}, 404, "text/plain; charset=utf-8", nf, ""},
      {"/pyodide/a%5cpyodide.mjs", {}, 404, "text/plain; charset=utf-8", nf, ""},
      {"/pyodide/.pyodide.mjs", {}, 404, "text/plain; charset=utf-8", nf, ""},
      {"/pyodide/installed.json", {}, 404, "text/plain; charset=utf-8", nf, ""},
      {"/pyodide/extra.js", {}, 404, "text/plain; charset=utf-8", nf, ""},
      {"/pyodide/sub/pyodide.mjs", {}, 404, "text/plain; charset=utf-8", nf, ""},
  };
  // The file really exists in the runtime directory, so its 404 comes from its name not being the
  // release's, not from a failed open.
  ASSERT_TRUE(base::WriteFile(dir_ + "/extra.js", "alert(1)").ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + (c.headers.empty() ? "" : c.headers.begin()->first + ": " + c.headers.begin()->second));
    Recorder w = call("GET", c.target, "", c.headers);
    EXPECT_EQ(w.Code(), c.code);
    EXPECT_EQ(w.GetHeader("content-type"), c.type);
    if (c.body != "*") {
      EXPECT_EQ(w.Body, c.body);
    }
    EXPECT_EQ(w.GetHeader("content-range"), c.contentRange);
    if (c.code == 200 || c.code == 206 || c.code == 304) {
      EXPECT_EQ(w.GetHeader("cache-control"), "public, max-age=31536000, immutable");
    }
    if (c.code == 200 && c.type == "application/wasm") {
      EXPECT_EQ(w.Body, *base::ReadFile(dir_ + "/pyodide.asm.wasm"));
    }
  }
  EXPECT_EQ(call("GET", "/pyodide/pyodide.mjs").GetHeader("etag"), etag);
  EXPECT_EQ(call("HEAD", "/pyodide/pyodide.mjs").Body, "");
  EXPECT_EQ(call("POST", "/pyodide/pyodide.mjs").Code(), 404);
  // The JSON body shows that routePython passed the POST on; its own refusal would be plain text.
  EXPECT_EQ(call("POST", "/pyodide/pyodide.mjs").Body, R"({"error":"no such endpoint"})");

  // A file changed in place (same size), a link to the right bytes and a directory are refused.
  std::string changed = mjs;
  // Picks a byte that surely differs and keeps the size, so only the file's times and digest can
  // give the change away. The requests above have already stored this path as verified.
  changed[0] = changed[0] == 'x' ? 'y' : 'x';
  ASSERT_TRUE(base::WriteFile(dir_ + "/pyodide.mjs", changed).ok());
  EXPECT_EQ(call("GET", "/pyodide/pyodide.mjs").Code(), 404);
  ASSERT_TRUE(base::WriteFile(tmp_ + "/real.mjs", mjs).ok());
  fs::remove(dir_ + "/pyodide.mjs");
  // The bytes behind the link are right, so it is the link itself that gets refused.
  fs::create_symlink(tmp_ + "/real.mjs", dir_ + "/pyodide.mjs");
  EXPECT_EQ(call("GET", "/pyodide/pyodide.mjs").Code(), 404);
  fs::remove(dir_ + "/pyodide.mjs");
  fs::create_directory(dir_ + "/pyodide.mjs");
  // A directory can be opened for reading, so the regular file check is what refuses it.
  EXPECT_EQ(call("GET", "/pyodide/pyodide.mjs").Code(), 404);
  EXPECT_EQ(browser()["installed"], false);
  // The install mends it.
  fs::remove(dir_ + "/pyodide.mjs");
  ASSERT_EQ(install()["installed"], true);
  EXPECT_EQ(call("GET", "/pyodide/pyodide.mjs").Body, mjs);
}

TEST_F(PythonRoutes, HostStatusAndViews) {
  struct Case {
    std::string allow, timeout;
    int64_t secs;
  };
  // An empty timeout and "0" both give the default of 30 seconds; "2m" is 120, and " 7 " is
  // trimmed and read as seconds. Only the last case allows host Python, so only there is the
  // interpreter run.
  for (const Case& c : std::vector<Case>{{"", "", 30}, {"", "0", 30}, {"", "2m", 120}, {"1", " 7 ", 7}}) {
    setEnv("VEXIL_ALLOW_PYTHON", c.allow);
    setEnv("VEXIL_PYTHON_TIMEOUT", c.timeout);
    Json st = json(call("GET", "/api/python/status"));
    Json host = st["host"];
    EXPECT_EQ(host["allowed"], !c.allow.empty());
    EXPECT_EQ(host["python"], "/usr/bin/python3");
    EXPECT_EQ(host["from"], "VEXIL_PYTHON");
    EXPECT_EQ(host["timeoutSecs"], c.secs) << c.timeout;
    EXPECT_FALSE(host.contains("managed"));
    EXPECT_EQ(host.contains("version"), !c.allow.empty());
    if (!c.allow.empty()) {
      // Runs the machine's real /usr/bin/python3, so the test needs one and accepts whatever 3.x
      // version it has.
      EXPECT_TRUE(std::regex_match(host["version"].get<std::string>(), std::regex(R"(3\.\d+\.\d+)"))) << host;
      EXPECT_TRUE(host["packages"].is_object()) << host;
    }
    EXPECT_TRUE(st["gpu"].is_object());
    EXPECT_TRUE(st["browser"].is_object());
  }

  // The page's program template: the prelude and one-shot wrapper with both literals left in.
  Recorder pre = call("GET", "/api/python/prelude");
  EXPECT_EQ(pre.GetHeader("content-type"), "text/x-python; charset=utf-8");
  EXPECT_EQ(pre.Body, pyhost::browserProgramTemplate());
  EXPECT_NE(pre.Body.find("__VEXIL_API_LITERAL__"), std::string::npos);
  EXPECT_NE(pre.Body.find("__VEXIL_SRC_LITERAL__"), std::string::npos);
  // This marker must already be filled in by the server, unlike the two above, which are left for
  // the page.
  EXPECT_EQ(pre.Body.find("__VEXIL_BUNDLE_LIB__"), std::string::npos);

  // A managed interpreter shows its block.
  fs::create_directories(tmp_ + "/python/venv/bin");
  fs::create_symlink("/usr/bin/python3", tmp_ + "/python/venv/bin/python");
  ASSERT_TRUE(base::WriteFile(tmp_ + "/python/installed.json",
                              R"({"uv": "0.9", "version": "3.12", "pythonVersion": "3.12.4", "packages": ["pandas"],)"
                              R"( "installed": "2026-12-01T10:00:00Z"})")
                  .ok());
  // VEXIL_ALLOW_PYTHON is still "1" from the last case of the loop.
  Json managed = json(call("GET", "/api/python/status"))["host"]["managed"];
  EXPECT_EQ(base::CanonicalJson(managed),
            base::CanonicalJson(Json{{"version", "3.12.4"}, {"asked", "3.12"}, {"packages", {"pandas"}}, {"uv", "0.9"},
                                     {"installedAt", "2026-12-01T10:00:00Z"}, {"dir", tmp_ + "/python"}}));

  // Turned off again, because the check for permission comes before the one for a library; the
  // server has none yet.
  setEnv("VEXIL_ALLOW_PYTHON", "");
  EXPECT_EQ(json(call("GET", "/api/python/views")),
            (Json{{"error", "host Python is disabled on this node (VEXIL_ALLOW_PYTHON); direct reads run there"}}));
  // Allowed, over a library without tables: nothing to bind.
  setEnv("VEXIL_ALLOW_PYTHON", "1");
  repo::Options o;
  o.commit_sync = "off";
  auto lib = repo::Repo::Init(tmp_ + "/lib", "test-lib", "here", o);
  ASSERT_TRUE(lib.ok()) << lib.status().message();
  // A borrowed pointer: lib keeps ownership, so it is taken back to null below before the library
  // is closed.
  server_->Repo = lib->get();
  EXPECT_EQ(base::CanonicalJson(json(call("GET", "/api/python/views"))), R"({"encrypted":0,"skipped":[],"statements":[]})");
  server_->Repo = nullptr;
  (void)(*lib)->Close();
  EXPECT_EQ(call("GET", "/api/python/nothing").Code(), 404);
  // The path exists for POST only, so a GET falls through to the general 404 and starts nothing.
  EXPECT_EQ(call("GET", "/api/python/install").Code(), 404);
}

}  // namespace
}  // namespace vexil::ui
