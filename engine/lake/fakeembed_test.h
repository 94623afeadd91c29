// Runs the stand-in embedding server (testdata/fake-llama-server) from a private copy, for tests
// that need an outside embedder ("/api/embed") or a sidecar.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/net.h"

// POSIX leaves this declaration to the program; it is passed on so that the child inherits the
// test's environment.
extern char** environ;

namespace vexil::lake::testing {

// Runs the server as a child process, normally ready for requests once the constructor returns.
// Later exchange goes through files in its private directory: knobs are written to fake.json and
// received requests are read from record.jsonl.
class FakeEmbedServer {
 public:
  // Starts a copy of the stand-in in its own directory with the given knobs.
  explicit FakeEmbedServer(const base::Json& knobs = base::Json::object()) {
    dir_ = *base::MakeTempDir("fake-embed");
    auto src = base::ReadFile(std::string(QF_SOURCE_DIR_LAKE) + "/testdata/fake-llama-server");
    EXPECT_TRUE(src.ok());
    EXPECT_TRUE(base::WriteFile(dir_ + "/llama-server", *src, 0755).ok());
    // Written before the process starts, so the knobs are in place from its first request.
    Knobs(knobs);
    // Port 0 lets the system pick a free port. The listener is closed again so that the child can
    // bind that number.
    auto l = base::ListenTCP("127.0.0.1:0");
    port_ = (*l)->Port();
    (*l)->Close();
    std::vector<std::string> args = {"/usr/bin/python3", dir_ + "/llama-server", "--port", std::to_string(port_)};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      base::HttpRequest req;
      req.url = URL() + "/health";
      req.timeout = std::chrono::seconds(1);
      auto r = base::HttpDo(base::Context::Background(), req);
      // Connection errors are expected while the interpreter starts, so anything but a 200 just
      // leads to another try after 50 ms.
      if (r.ok() && r->status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the stand-in embedding server did not start";
  }
  ~FakeEmbedServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    (void)base::RemoveAll(dir_);
  }
  // Replaces the whole file, so knobs set earlier and missing from k are gone.
  void Knobs(const base::Json& k) { EXPECT_TRUE(base::WriteFile(dir_ + "/fake.json", k.dump(), 0644).ok()); }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // The POST bodies it received, in order.
  std::vector<base::Json> Posts() const {
    std::vector<base::Json> out;
    auto text = base::ReadFile(dir_ + "/record.jsonl");
    // No record file counts as no requests.
    if (!text.ok()) return out;
    size_t at = 0;
    while (at < text->size()) {
      size_t nl = text->find('\n', at);
      // On a last line without a newline, nl is npos and the oversized length is clamped by substr
      // to the end of the text.
      auto j = base::ParseJson(text->substr(at, nl - at));
      // Other methods, such as the health checks made at start, are left out, as are lines that do
      // not parse.
      if (j.ok() && j->value("method", "") == "POST") out.push_back((*j)["body"]);
      at = nl == std::string::npos ? text->size() : nl + 1;
    }
    return out;
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vexil::lake::testing
